"""The ensemble's attention records on a pipeline trained the README's way (hashed rows and class
indices, so no reverse map), with its Transformer weighted: every admitted prediction is
explained by class name, the batch record is queued and written by the store's writer thread
in its compact form, one history setting on the pipeline's store bounds it, and the attention
gate of a predictor built afterwards (in this process or the next) answers from it."""
import ast
import contextlib
import io
import json
import os
import sqlite3
import subprocess
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

LABELLED = ([(f"{f}.py - {w} - Code", "code") for f in ("main", "utils", "app") for w in ("api", "plan", "notes")]
            + [(f"Re: {w} - {n}@mail.test - Mail", "mail") for w in ("budget", "plan", "notes")
               for n in ("ana", "ben", "jo")]
            + [(f"{n}, {m} - Messenger", "chat") for n in ("ana", "ben", "jo") for m in ("chen", "eli", "gus")])
LABEL_MAP = {"mail": 0, "code": 1, "chat": 2}
NEW_TITLES = [t for t, _ in make_titles(120, 5)]


@pytest.fixture(scope="module")
def recipe(tmp_path_factory):
    folder = tmp_path_factory.mktemp("attention_records")
    before = os.environ.get("CIM_DB_DIR")
    os.environ["CIM_DB_DIR"] = str(folder)
    np.random.seed(0)
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            p = cim.IntegratedPipeline(memory_name="attention_records")
            p.autonomous = True
            p.transformer_training_epochs = 4
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(LABEL_MAP), hidden_layers=[64])
            X = p.data_preparation([t for t, _ in LABELLED])[1]
            p.integrated_training(X=X, y=np.array([LABEL_MAP[lab] for _, lab in LABELLED]), label_map=LABEL_MAP)
        assert p.reverse_map == {i: lab for lab, i in LABEL_MAP.items()}  # kept in step with the map
        yield p, folder
    finally:
        if "p" in locals():
            with contextlib.redirect_stdout(io.StringIO()):
                p.distribution.stop()
        if before is None:
            os.environ.pop("CIM_DB_DIR", None)
        else:
            os.environ["CIM_DB_DIR"] = before


class Admit:
    """The node admission, granted every time: each ensemble pass then runs its report."""

    def _establish_node_connection(self, node):
        return True


@pytest.fixture
def weighted(recipe, monkeypatch):
    """The recipe's pipeline with its Transformer weighted and every pass admitted; its store
    files found where the module's pipeline keeps them."""
    p, folder = recipe
    monkeypatch.setattr(sys, "frozen", False, raising=False)
    monkeypatch.setenv("CIM_DB_DIR", str(folder))
    monkeypatch.setattr(p.ensemble, "member_weights", {"transformer": 0.5, "mlp": 0.5, "lstm": 0.0})
    monkeypatch.setattr(p.ensemble, "query_node", Admit())
    monkeypatch.setattr(p, "show_explainability_details", True)
    yield p
    p.storage.flush()
    p.ensemble.storage.flush()
    for store in (p.storage, p.ensemble.storage):
        store.__dict__.pop("_request_history_limit", None)


def attention_rows(p):
    p.ensemble.storage.flush()
    with contextlib.closing(sqlite3.connect(p.ensemble.storage.get_database_path())) as con:
        return [r[0] for r in con.execute("SELECT model_data FROM model_attn_storage WHERE memory_name = ? "
                                          "ORDER BY id", (p.ensemble.memory_name,))]


def rows_in_file(p):
    with contextlib.closing(sqlite3.connect(p.ensemble.storage.get_database_path(), timeout=0)) as con:
        return con.execute("SELECT COUNT(*) FROM model_attn_storage").fetchone()[0]


def clear_attention_rows(p):
    p.ensemble.storage.flush()
    with contextlib.closing(sqlite3.connect(p.ensemble.storage.get_database_path())) as con:
        con.execute("DELETE FROM model_attn_storage")
        con.commit()


def test_every_admitted_prediction_is_explained_by_class_name(weighted, capsys):
    p = weighted
    for title in NEW_TITLES[:40]:
        assert p.predict_single(title)["prediction"] in LABEL_MAP
    p.prediction_batch(NEW_TITLES[40:60])
    out, err = capsys.readouterr()
    assert "Cant get explainability" not in out and "AttributeError" not in err and "Traceback" not in err, err[-2000:]
    summaries = [ast.literal_eval(line.split("Distribution: ", 1)[1]) for line in out.splitlines()
                 if line.startswith("   Distribution: ")]
    assert len(summaries) >= 20  # titles not answered from a stored answer go through the ensemble
    assert all(set(s) <= set(LABEL_MAP) and s for s in summaries), summaries[:5]


def test_a_batch_record_is_queued_off_the_caller_and_written_compact_at_a_save_point(weighted):
    p = weighted
    clear_attention_rows(p)
    titles = NEW_TITLES[60:72]
    holder = sqlite3.connect(p.ensemble.storage.get_database_path(), timeout=0)
    holder.execute("BEGIN IMMEDIATE")  # nothing can be written to the file meanwhile
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            rows = p.prediction_batch(titles)
        assert rows.shape == (len(titles), len(LABEL_MAP))
        kept = p.ensemble.memory["TA"]  # this process keeps the batch as it came
        whole = kept[4]
        assert whole.ndim == 4 and whole[0].size > 256
        assert rows_in_file(p) == 0
    finally:
        holder.rollback()
        holder.close()
    (text,) = attention_rows(p)
    texts, ids, mlp, trans, attn = json.loads(text)["TA"]
    # the titles the ensemble was asked about (a title answered from a stored answer is not)
    assert texts == list(kept[0]) and set(texts) <= set(titles) and len(texts) >= len(titles) // 2
    assert len(text) < 16 * 1024 * len(texts)
    attn = np.asarray(attn)
    assert attn.shape[0] == len(texts) and attn[0].size <= 256
    # the mean over heads and query positions, what the words under the peaks are read from
    np.testing.assert_allclose(attn.mean(axis=(1, 2)), whole.mean(axis=(1, 2)), rtol=1e-6, atol=1e-9)
    np.testing.assert_array_equal(mlp, kept[2])

    # A predictor built afterwards on the same file finds the batch and answers its stored rows.
    with contextlib.redirect_stdout(io.StringIO()):
        again = cim.WeightedEnsemblePredictor(p, p.distribution, p.memory_name)
        found = again.attention_memory_gate(None, kept[1])
    assert found[0] == texts
    np.testing.assert_array_equal(found[1], kept[2])
    np.testing.assert_allclose(np.asarray(found[3]), attn)


def test_attention_of_models_retrained_on_another_thread_meanwhile_is_not_stored(weighted, monkeypatch):
    import threading
    p = weighted
    p.ensemble.memory.pop("TA", None)
    clear_attention_rows(p)
    stock, calls = p.ensemble.modular_attention_saving, []

    def retrained_meanwhile(*args):
        calls.append(args)
        other = threading.Thread(target=p.initialize_lstm_model, kwargs=dict(input_size=1, hidden_size=4, output_size=1))
        other.start()
        other.join()
        return stock(*args)

    monkeypatch.setattr(p.ensemble, "modular_attention_saving", retrained_meanwhile)
    with contextlib.redirect_stdout(io.StringIO()):
        p.prediction_batch(NEW_TITLES[100:106])
    assert calls and "TA" not in p.ensemble.memory and attention_rows(p) == []


def test_one_setting_on_the_pipeline_store_bounds_the_ensemble_records(weighted):
    p = weighted
    clear_attention_rows(p)
    p.storage.request_history_limit = 3
    assert p.ensemble.storage.request_history_limit == 3
    with contextlib.redirect_stdout(io.StringIO()):
        for i in range(7):
            p.prediction_batch(NEW_TITLES[72 + 2 * i:74 + 2 * i])
    assert len(attention_rows(p)) == 3
    # a setting of the ensemble's own store is its own
    p.ensemble.storage.request_history_limit = 5
    assert (p.ensemble.storage.request_history_limit, p.storage.request_history_limit) == (5, 3)


RESTARTED = """
import contextlib, io, json, sys
import CorvantisIntegratedModule as cim
with contextlib.redirect_stdout(io.StringIO()):
    p = cim.IntegratedPipeline(memory_name=sys.argv[1])
    memory = p.ensemble.memory
    p.distribution.stop()
print(json.dumps(list(memory["TA"][0]) if "TA" in memory else None))
"""


def test_a_pipeline_restored_from_another_name_keeps_its_records_under_its_own(weighted, monkeypatch):
    p = weighted
    clear_attention_rows(p)
    with contextlib.redirect_stdout(io.StringIO()):
        p.prediction_batch(NEW_TITLES[20:26])
        p.save_weights(p.memory_name)
    saver_rows = attention_rows(p)
    assert saver_rows
    with contextlib.redirect_stdout(io.StringIO()):
        restored = cim.IntegratedPipeline(memory_name="attention_restorer")
    try:
        restored.autonomous = True
        with contextlib.redirect_stdout(io.StringIO()):
            report = restored.storage.load_weights(p.memory_name)
        assert report[0] and restored.storage.last_restore["refused"] == {}
        assert restored.ensemble.memory_name == "attention_restorer"
        monkeypatch.setattr(restored.ensemble, "member_weights", {"transformer": 0.5, "mlp": 0.5, "lstm": 0.0})
        monkeypatch.setattr(restored.ensemble, "query_node", Admit())
        restored.show_explainability_details = True
        with contextlib.redirect_stdout(io.StringIO()):
            restored.prediction_batch(NEW_TITLES[26:32])
        asked = list(restored.ensemble.memory["TA"][0])
        assert asked and len(attention_rows(restored)) == 1
        assert attention_rows(p) == saver_rows  # the saver's own rows, untouched
    finally:
        with contextlib.redirect_stdout(io.StringIO()):
            restored.distribution.stop()
    done = subprocess.run([sys.executable, "-c", RESTARTED, "attention_restorer"], env=dict(os.environ), timeout=120,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == asked


CHILD = """
import contextlib, io, sys
import numpy as np
import CorvantisIntegratedModule as cim
with contextlib.redirect_stdout(io.StringIO()):
    p = cim.IntegratedPipeline(memory_name="exit_records")
    rng = np.random.default_rng(0)
    attn = rng.random((2, 4, 64, 64))
    attn /= attn.sum(axis=-1, keepdims=True)
    ids = np.array([[1, 2, 3, 0], [4, 5, 6, 7]])
    p.ensemble.modular_attention_saving(ids, ["first", "second"], np.array([[0.2, 0.8], [0.7, 0.3]]),
                                        np.array([[0.4, 0.6], [0.9, 0.1]]), attn)
    np.save(sys.argv[1], attn)
"""


def test_a_record_queued_at_exit_is_written_and_answers_the_next_process(tmp_path, pipeline, link):
    env = dict(os.environ, CIM_DB_DIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "attn.npy")], env=env, timeout=120,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    whole = np.load(tmp_path / "attn.npy")
    with contextlib.redirect_stdout(io.StringIO()):
        restarted = cim.WeightedEnsemblePredictor(pipeline, link, "exit_records")
        texts, mlp, trans, attn = restarted.attention_memory_gate(None, np.array([[1, 2, 3, 0], [4, 5, 6, 7]]))
    assert texts == ["first", "second"]
    np.testing.assert_array_equal(trans, [[0.4, 0.6], [0.9, 0.1]])
    attn = np.asarray(attn)
    assert attn.shape == (2, 4, 1, 64)  # each head's attention over the keys, averaged over queries
    np.testing.assert_allclose(attn[:, :, 0], whole.mean(axis=2), rtol=1e-6)
