"""A whole save restored into other pipelines: one without models, one whose models have other
sizes, a store holding only some records, and damaged records."""
import json
import sqlite3
from pathlib import Path

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

TF_ARRAYS = ["token_embedding", "W_q", "W_o", "ffn1", "output", "output_bias"]


def saved(store, pipe, capsys):
    pipe.vocab = {"[PAD]": 0, "[UNK]": 1, "mail": 2}
    pipe.reverse_map = {0: "code", 1: "mail", 2: "chat"}
    pipe.label_map = {"code": 0, "mail": 1, "chat": 2}
    pipe.n_hash_dim = 4
    pipe.memory = {"MW": (np.arange(8.0).reshape(2, 4), np.eye(3)[:2]), "TW": ([1, 2], (0.5, np.float32(2.5))),
                   "local": (np.arange(8.0).reshape(2, 4), ([1, 2], (0.5, np.float32(2.5))))}
    pipe.model2.alpha = 0.375
    pipe.model2.input_kind = "features"
    store.save_weights("mem", model_type="Pipeline")
    capsys.readouterr()


@pytest.fixture
def fresh_pipe(kit):
    def make():
        p = kit.Pipe()
        p.network_model = kit.lstm_network(p, built=False)
        return p
    return make


def probs(p, x):
    return p.model3.forward(x), p.model2.forward(np.array([[2, 3, 4]]), training=False)[0]


def test_a_pipeline_without_models_gets_them_back(store, pipe, in_tmp, capsys, fresh_pipe, kit):
    saved(store, pipe, capsys)
    x = np.random.default_rng(1).normal(size=(3, 4))
    want_mlp, want_tf = probs(pipe, x)
    other = fresh_pipe()
    loaded = cim.ModelStorage(other, "mem", str(in_tmp / "weights.db")).load_weights("mem")
    out = capsys.readouterr().out
    assert loaded[0] is True, out
    assert isinstance(other.model2, cim.Transformer) and isinstance(other.model3, cim.MLP)
    assert other.lstm_engine is not None and other.lstm_engine.residual_mean == 0.25
    for k in TF_ARRAYS:
        np.testing.assert_array_equal(getattr(other.model2, k), getattr(pipe.model2, k))
    assert other.model2.input_kind == "features" and other.model2.alpha == 0.375
    got_mlp, got_tf = probs(other, x)
    np.testing.assert_array_equal(got_mlp, want_mlp)
    np.testing.assert_array_equal(got_tf, want_tf)
    assert other.reverse_map == {0: "code", 1: "mail", 2: "chat"} and other.label_map == pipe.label_map
    assert other.n_hash_dim == 4 and other.vocab == pipe.vocab
    # The memory travels with its values' types; the answer pairs of models that nothing names
    # (built by hand here, never through a training entry) are not taken as answers.
    assert "MW" not in other.memory and "TW" not in other.memory
    rows, (ids, answer) = other.memory["local"]
    np.testing.assert_array_equal(rows, pipe.memory["MW"][0])
    assert ids == [1, 2] and answer[0] == 0.5
    assert isinstance(answer, tuple) and answer[1].dtype == np.float32


@pytest.mark.parametrize("which", ["transformer", "mlp"])
def test_models_of_other_sizes_are_refused_and_unchanged(store, pipe, in_tmp, capsys, which, fresh_pipe, kit):
    saved(store, pipe, capsys)
    other = fresh_pipe()
    other.model2 = kit.transformer(d_model=4) if which == "transformer" else kit.transformer()
    other.model3 = kit.mlp((4, [7], 3)) if which == "mlp" else kit.mlp()
    before = {k: np.copy(getattr(other.model2, k)) for k in TF_ARRAYS}
    w_before = np.copy(other.model3.layers[0].W)
    other_store = cim.ModelStorage(other, "mem", str(in_tmp / "weights.db"))
    loaded = other_store.load_weights("mem")
    out = capsys.readouterr().out
    assert loaded == (False, None, None, None)  # one refused record keeps the whole save out
    report = other_store.last_restore
    assert which in report["refused"] and report["restored"] == [], out
    assert "refused" in out and which in out
    assert not hasattr(other, "reverse_map") and not hasattr(other, "memory") and other.lstm_engine is None
    if which == "transformer":
        for k in TF_ARRAYS:
            np.testing.assert_array_equal(getattr(other.model2, k), before[k])
        assert "shape" in report["refused"]["transformer"]
    else:
        np.testing.assert_array_equal(other.model3.layers[0].W, w_before)


def test_a_store_with_some_records_restores_those_and_names_the_rest(store, pipe, in_tmp, capsys, fresh_pipe, kit):
    pipe.model3 = kit.mlp()
    store.save_mlp_weights(pipe.model3, "mem")
    other = fresh_pipe()
    other_store = cim.ModelStorage(other, "mem", str(in_tmp / "weights.db"))
    loaded = other_store.load_weights("mem")
    capsys.readouterr()
    assert loaded[0] is True and other.model3 is not None and other.model2 is None
    assert other_store.last_restore == {"restored": ["mlp"], "missing": ["pipeline_state", "lstm", "transformer"],
                                        "refused": {}, "rebuilt": {}, "save": None}
    empty = cim.ModelStorage(fresh_pipe(), "nothing", str(in_tmp / "weights.db"))
    assert empty.load_weights("nothing")[0] is False
    assert empty.last_restore["restored"] == []


def spoil(db, model_type, fn):
    with sqlite3.connect(db) as c:
        (rid, w), = c.execute("SELECT id, weights FROM weight_storage WHERE model_type = ? AND is_active = 1",
                              (model_type,)).fetchall()
        c.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (fn(w), rid))


def state_spoiler(path, value):
    def fn(text):
        rec = json.loads(text)
        node = rec
        for k in path[:-1]:
            node = node[k]
        node[path[-1]] = value
        return json.dumps(rec)
    return fn


def mlp_bias_spoiler(text):
    import base64, io
    rec = json.loads(text)
    arrays = dict(np.load(io.BytesIO(base64.b64decode(rec["mlp_layer_blob"]))))
    arrays["b1"] = np.zeros((1, 2))
    buf = io.BytesIO()
    np.savez_compressed(buf, **arrays)
    rec["mlp_layer_blob"] = base64.b64encode(buf.getvalue()).decode()
    return json.dumps(rec)


@pytest.mark.parametrize("kind, model_type, fn", [
    ("pipeline_state", "pipeline_state", lambda t: t[: len(t) // 2]),
    ("pipeline_state", "pipeline_state", state_spoiler(["state", "memory"], {"__a": [1, 2], "dtype": "<f8",
                                                                              "shape": [3]})),
    ("pipeline_state", "pipeline_state", state_spoiler(["state", "memory"], {"__a": [1], "dtype": "|O",
                                                                              "shape": [1]})),
    ("pipeline_state", "pipeline_state", state_spoiler(["format"], 99)),
    ("mlp", "mlp", mlp_bias_spoiler),
    ("mlp", "mlp", lambda t: t.replace('"mlp_layer_blob": "', '"mlp_layer_blob": "AAAA')),
    ("transformer", "transformer", lambda b: b[: len(b) // 2]),
], ids=["state-cut", "state-ragged-array", "state-object-dtype", "state-format", "mlp-bias", "mlp-blob",
        "transformer-cut"])
def test_a_damaged_record_is_refused_by_name_and_applies_nothing(store, pipe, in_tmp, capsys, kind, model_type, fn, fresh_pipe, kit):
    saved(store, pipe, capsys)
    spoil(store.get_database_path(), model_type, fn)
    other = fresh_pipe()
    other.model2, other.model3 = kit.transformer(seed=5), kit.mlp(seed=5)
    other.memory = {"kept": 1}
    other.vocab = {"kept": 0}
    tf_before = {k: np.copy(getattr(other.model2, k)) for k in TF_ARRAYS}
    mlp_before = [np.copy(layer.W) for layer in other.model3.layers]
    other_store = cim.ModelStorage(other, "mem", str(in_tmp / "weights.db"))
    loaded = other_store.load_weights("mem")
    capsys.readouterr()
    report = other_store.last_restore
    assert loaded[0] is False and kind in report["refused"] and report["restored"] == []
    # Nothing of the save is applied, whichever record was refused.
    assert other.memory == {"kept": 1} and other.vocab == {"kept": 0} and other.lstm_engine is None
    for k in TF_ARRAYS:
        np.testing.assert_array_equal(getattr(other.model2, k), tf_before[k])
    for layer, W in zip(other.model3.layers, mlp_before):
        np.testing.assert_array_equal(layer.W, W)


# The benchmark's saver, small: LSTM hidden, Transformer vocabulary, width, heads, classes, MLP inputs, saves.
KILLED_SAVER = Path(__file__).resolve().parents[3] / "bench" / "killed_saver.py"
SAVER_SIZES = ("4", "30", "8", "2", "3", "4", "10000")


def saved_round(pipe):
    """The save a restored pipeline came from, asserting that every part agrees on it."""
    rounds = {"state": pipe.memory["round"], "mlp": pipe.model3.layers[0].W[0, 0], "transformer": pipe.model2.W_o[0, 0],
              "lstm": pipe.network_model.by[0]}
    assert len(set(rounds.values())) == 1, f"a restore mixed saves: {rounds}"
    return pipe.memory["round"]


def test_a_save_killed_at_any_moment_leaves_whole_records(in_tmp, fresh_pipe, capsys):
    import os
    import signal
    import subprocess
    import sys
    import time

    db = str(in_tmp / "killed.db")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    rng = np.random.default_rng(7)
    for round_ in range(4):
        child = subprocess.Popen([sys.executable, str(KILLED_SAVER), db, *SAVER_SIZES], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=env, text=True)
        try:
            lines = iter(child.stderr.readline, "")
            assert any(line.startswith("saved") for line in lines), f"round {round_}: no save"
            time.sleep(float(rng.uniform(0.0, 0.05)))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=30)
            child.stderr.close()
        other = fresh_pipe()
        store = cim.ModelStorage(other, "mem", db)
        assert store.last_restore is None
        assert store.load_weights("mem")[0] is True
        capsys.readouterr()
        assert store.last_restore["refused"] == {}, store.last_restore
        assert set(store.last_restore["restored"]) == {"pipeline_state", "lstm", "transformer", "mlp"}
        assert isinstance(saved_round(other), int)
        with sqlite3.connect(db) as c:
            (state,), = c.execute("SELECT weights FROM weight_storage WHERE model_type = 'pipeline_state' "
                                  "AND is_active = 1").fetchall()
        assert store.last_restore["save"]["id"] == json.loads(state)["save"]["id"]


def test_a_fitted_target_memory_travels_and_a_dropped_one_stays_dropped(store, pipe, in_tmp, capsys, fresh_pipe):
    rng = np.random.default_rng(0)
    pipe.model2 = cim.Transformer(5, d_model=16, n_heads=2, num_classes=1, n_features=2, task="regression")
    X, y = rng.normal(size=(40, 4, 2)), rng.normal(size=40)
    pipe.model2.fit_target_memory(X[:30], y[:30], X[30:], y[30:])
    blob = pipe.model2.target_memory_to_bytes()
    store.save_weights("mem", "Pipeline")
    other = fresh_pipe()
    other_store = cim.ModelStorage(other, "mem", str(in_tmp / "weights.db"))
    assert other_store.load_weights("mem")[0] is True
    assert "target_memory" in other_store.last_restore["restored"]
    assert other.model2.target_memory_to_bytes() == blob

    pipe.model2 = cim.Transformer(5, d_model=16, n_heads=2, num_classes=1, n_features=2, task="regression")
    store.save_weights("mem", "Pipeline")
    again = fresh_pipe()
    again_store = cim.ModelStorage(again, "mem", str(in_tmp / "weights.db"))
    again_store.load_weights("mem")
    capsys.readouterr()
    assert "target_memory" not in again_store.last_restore["restored"]
    assert getattr(again.model2, "target_memory", None) is None


def lstm_answers(net):
    return net.forward(np.linspace(0.0, 1.0, 5).reshape(5, 1))[0]


@pytest.mark.parametrize("prepare, rebuilt", [
    (lambda p: None, True),                                          # the constructor's own network
    (lambda p: p.initialize_lstm_model(hidden_size=8), False),       # the caller's sizes
    (lambda p: p.network_model.forward(np.ones((3, 1))), False),     # the default, already used
    (lambda p: setattr(p, "network_model", None), True),             # no network at all
], ids=["default", "caller-sized", "default-used", "none"])
def test_only_a_network_built_by_default_takes_the_saved_lstm_sizes(in_tmp, monkeypatch, capsys, prepare, rebuilt):
    monkeypatch.setenv("CIM_DB_DIR", str(in_tmp))
    db = str(in_tmp / "lstm.db")
    first = cim.IntegratedPipeline(memory_name="small")
    first.initialize_lstm_model(hidden_size=4)
    want = lstm_answers(first.network_model)
    cim.ModelStorage(first, "small", db).save_weights("small")
    other = cim.IntegratedPipeline(memory_name="small")
    prepare(other)
    net = other.network_model
    store = cim.ModelStorage(other, "small", db)
    capsys.readouterr()
    loaded = store.load_weights("small")
    out = capsys.readouterr().out
    if rebuilt:
        assert loaded[0] is True and "lstm" in store.last_restore["restored"], out
        assert other.network_model is not net and other.network_model.cell.hidden_size == 4
        assert other.scrapper_model.model is other.network_model
        np.testing.assert_array_equal(lstm_answers(other.network_model), want)
        assert "[||] LSTM network built from the stored record." in out
    else:
        assert loaded[0] is False and other.network_model is net, out
        assert "initialize_lstm_model(input_size=1, hidden_size=4, output_size=1)" in store.last_restore["refused"]["lstm"]
