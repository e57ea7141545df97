"""Stored answers belong to the models that made them: a retraining, or a restore of another
training under the same name, leaves no stored answer of the models before it in force, and
every road answers as the current models do."""
import contextlib
import io
import json
import sqlite3
import textwrap

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

BASE = ([(f"{f}.py - {w} - Code", "code") for f in ("main", "utils", "app") for w in ("api", "plan", "notes")]
        + [(f"Re: {w} - {n}@mail.test - Mail", "mail") for w in ("budget", "plan", "notes") for n in ("ana", "ben", "jo")]
        + [(f"{n}, {m} - Messenger", "chat") for n in ("ana", "ben", "jo") for m in ("chen", "eli", "gus")])
TEAMS = [(f"{w} - Teams", "chat") for w in ("standup", "weekly sync", "ana chat", "design review", "retro",
                                             "sync notes", "planning", "1:1 ben", "all hands")]
MAP = {"mail": 0, "code": 1, "chat": 2}
ASKED = "weekly sync - Teams"


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def models_rows(p, titles):
    """What the models answer for the titles with nothing stored (the memory left as it was)."""
    kept = p.memory
    p.memory = {}
    try:
        return np.asarray(quiet(p.prediction_batch, titles), dtype=float)
    finally:
        p.memory = kept


def gate_rows(p, title):
    X = np.asarray(quiet(p.data_preparation, [title])[1], dtype=float)
    ids = X if getattr(p.model2, "input_kind", None) == "features" else np.array([p.encode(title, p.vocab, p.max_seq_len)])
    return quiet(p.model_memory_gate, ids, X, i=5), quiet(p.model_probability_gate, ids, X, i=5)


@pytest.fixture
def trained(in_tmp, monkeypatch):
    monkeypatch.setenv("CIM_DB_DIR", str(in_tmp))
    p = quiet(cim.IntegratedPipeline, memory_name="retrain")
    p.autonomous = True
    quiet(p.integrated_training, titles=BASE, label_map=dict(MAP))
    yield p
    quiet(p.distribution.stop)


def test_a_retraining_leaves_no_answer_of_the_models_before(trained):
    p = trained
    quiet(p.predict_single, ASKED)                       # stores the first models' answer
    quiet(p.prediction_batch, [ASKED])
    quiet(p.predict_proba, np.array([p.encode(ASKED, p.vocab, p.max_seq_len)]),
          np.asarray(quiet(p.data_preparation, [ASKED])[1], dtype=float))
    assert all(g is not None for g in gate_rows(p, ASKED)), "the gates recall the stored answer before"
    quiet(p.integrated_training, titles=BASE + TEAMS, label_map=dict(MAP))   # "... - Teams" is chat now

    # the gates hold nothing for the title until the new models answered it
    assert gate_rows(p, ASKED) == (None, None)
    fresh = models_rows(p, [ASKED])
    mlp = np.asarray(p.model3.forward(np.asarray(quiet(p.data_preparation, [ASKED])[1], dtype=float)))
    assert fresh.argmax() == mlp.argmax() == MAP["chat"]
    single = quiet(p.predict_single, ASKED)
    np.testing.assert_allclose(single["probabilities"], fresh[0], rtol=0, atol=1e-9)
    assert single["prediction"] == "chat"
    np.testing.assert_allclose(quiet(p.prediction_batch, [ASKED]), fresh, rtol=0, atol=1e-9)
    # what the new models stored answers again, under the new models
    stored, _ = gate_rows(p, ASKED)
    assert stored is not None and np.asarray(stored).reshape(-1).argmax() == MAP["chat"]


@pytest.mark.parametrize("entry", ["train_mlp_model", "initialize_lstm_model"])
def test_every_training_entry_drops_the_stored_answers(trained, entry):
    p = trained
    quiet(p.prediction_batch, [ASKED])
    assert gate_rows(p, ASKED)[0] is not None
    p.memory["supervised_memory"] = (np.ones((1, 3)), "chat")    # not an answer pair: it stays
    if entry == "train_mlp_model":
        X = np.asarray(quiet(p.data_preparation, [t for t, _ in BASE])[1], dtype=float)
        y = np.array([MAP[label] for _, label in BASE])
        assert quiet(p.train_mlp_model, X=X, y=y, label_map=dict(MAP), train_epochs=5)
    else:
        quiet(p.initialize_lstm_model, input_size=1, hidden_size=4, output_size=1)
    assert gate_rows(p, ASKED)[0] is None
    assert not [k for k in p.memory if k[:2] in ("TW", "MW", "TP", "MP")]
    assert "supervised_memory" in p.memory


@pytest.mark.parametrize("road", ["predict_single", "prediction_batch"])
def test_an_answer_of_models_retrained_on_another_thread_meanwhile_is_not_stored(trained, road):
    """A training that ends on another thread while a road computes its answer: the answer is
    the caller's, but it is not stored as the new models' answer."""
    import threading
    p = trained
    X = np.asarray(quiet(p.data_preparation, [t for t, _ in BASE + TEAMS])[1], dtype=float)
    y = np.array([MAP[label] for _, label in BASE + TEAMS])
    stores = []

    def retrain_first(name):
        stock = getattr(p, name)

        def store(*args):
            if not stores:
                other = threading.Thread(target=quiet, args=(p.train_mlp_model,),
                                         kwargs=dict(X=X, y=y, label_map=dict(MAP), train_epochs=5))
                other.start()
                other.join()
            stores.append(name)
            return stock(*args)
        return store

    for name in ("modular_prediction_saving", "modular_probability_saving"):
        setattr(p, name, retrain_first(name))
    quiet(getattr(p, road), ASKED if road == "predict_single" else [ASKED])
    assert stores, "the road stored nothing"
    assert not [k for k in p.memory if k[:2] in ("TW", "MW", "TP", "MP")]
    assert gate_rows(p, ASKED) == (None, None)


def test_a_save_that_names_no_models_restores_without_its_stored_answers(trained, in_tmp):
    """A save of an earlier release records no model identity: it restores whole, and neither its
    answer pairs nor the request record's, whose models nothing shows, are taken as answers."""
    p = trained
    quiet(p.prediction_batch, [ASKED])
    quiet(p.save_weights, "retrain")
    p.storage.flush()
    db = p.storage.get_database_path()
    con = sqlite3.connect(db)
    rid, text = con.execute("SELECT id, weights FROM weight_storage WHERE model_type = 'pipeline_state' "
                            "AND is_active = 1").fetchone()
    rec = json.loads(text)
    assert isinstance(rec.pop("answer_models"), str)
    con.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (json.dumps(rec), rid))
    con.commit()
    con.close()

    again = quiet(cim.IntegratedPipeline, memory_name="retrain")
    again.autonomous = True
    assert quiet(again.load_model_memory)[0]
    assert not again.storage.last_restore["refused"]
    assert "pipeline_state" in again.storage.last_restore["restored"]
    assert not [k for k in again.memory if k[:2] in ("TW", "MW", "TP", "MP")]
    np.testing.assert_allclose(quiet(again.prediction_batch, [ASKED]), models_rows(p, [ASKED]), rtol=0, atol=1e-9)
    quiet(again.distribution.stop)


# Two trainings on the same titles with their classes numbered differently, saved in turn under
# one name; each role runs in a new process and writes what it answered.
ROLES = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    out, role = sys.argv[1], sys.argv[2]
    BASE = (
        [(f"{f}.py - {w} - Code", "code") for f in ("main", "utils", "app") for w in ("api", "plan", "notes")]
        + [(f"Re: {w} - {n}@mail.test - Mail", "mail") for w in ("budget", "plan", "notes") for n in ("ana", "ben", "jo")]
        + [(f"{n}, {m} - Messenger", "chat") for n in ("ana", "ben", "jo") for m in ("chen", "eli", "gus")])
    ASK = ["server.py - api - Code", "Re: invoice - ana@mail.test - Mail", "ben, eli - Messenger"]
    MAPS = {"A": {"mail": 0, "code": 1, "chat": 2}, "B": {"chat": 0, "mail": 1, "code": 2}}
    log = io.StringIO()
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        if role in MAPS:
            p = cim.IntegratedPipeline(memory_name="train" + role)
            p.autonomous = True
            p.integrated_training(titles=BASE, label_map=dict(MAPS[role]))
            p.save_weights("shared")
        else:
            p = cim.IntegratedPipeline(memory_name="shared")
            p.autonomous = True
            assert p.load_model_memory()[0]
        rows = np.asarray(p.prediction_batch(ASK), dtype=float)
        single = [p.predict_single(t)["prediction"] for t in ASK]
        p.memory = {}
        models = np.asarray(p.prediction_batch(ASK), dtype=float)
        p.storage.flush()
        p.distribution.stop()
    names = {i: n for n, i in p.label_map.items()}
    with open(out + ".json", "w") as f:
        json.dump({"rows": rows.tolist(), "models": models.tolist(), "single": single,
                   "named": [names[int(i)] for i in rows.argmax(axis=1)], "label_map": p.label_map,
                   "save": (p.storage.last_restore or {}).get("save")}, f)
    """
)


def test_a_restore_of_another_training_under_the_same_name_answers_with_it(run_role):
    def role(name, tag):
        return run_role(ROLES, tag, name)[1]

    a = role("A", "a")
    first = role("restore", "first")                   # answers A's way and records those answers
    assert first["label_map"] == {"mail": 0, "code": 1, "chat": 2}
    b = role("B", "b")
    second = role("restore", "second")                 # restores B: A's recorded answers must not stay
    assert second["label_map"] == {"chat": 0, "mail": 1, "code": 2}
    assert second["save"]["id"] != first["save"]["id"]
    for who, own in ((first, a), (second, b)):
        # the restored models answer as the trained ones, to the ensemble's seeded noise
        np.testing.assert_allclose(who["rows"], who["models"], rtol=0, atol=1e-5)
        np.testing.assert_allclose(who["rows"], own["models"], rtol=0, atol=1e-5)
        assert who["named"] == who["single"] == ["code", "mail", "chat"]
