"""The combined weight road: the LSTM record with its engine calibration, each model saved
and loaded on its own, refused records that change nothing, and the native module."""
import json

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

KEYS = ["lstm_W", "lstm_b", "Wy", "by", "residual_mean", "residual_std", "quantiles", "n_samples", "saved_at"]


def lstm_state(pipe):
    net, eng = pipe.network_model, pipe.lstm_engine
    return (net.cell.W.copy(), net.cell.b.copy(), None if net.Wy is None else net.Wy.copy(), net.by.copy(),
            eng.residual_mean, eng.residual_std, dict(eng.quantiles), eng.n_samples)


def assert_same(a, b):
    for x, y in zip(a, b):
        if isinstance(x, np.ndarray) or isinstance(y, np.ndarray):
            assert x is not None and y is not None and np.array_equal(x, y)
        else:
            assert x == y


def scramble(pipe):
    net, eng = pipe.network_model, pipe.lstm_engine
    net.cell.W = net.cell.W * 0 + 3.0
    net.cell.b = net.cell.b * 0 - 1.0
    net.Wy = net.Wy * 0 + 2.0
    net.by = net.by + 9.0
    eng.residual_mean, eng.residual_std, eng.quantiles, eng.n_samples = 5.0, 6.0, {0.5: (0.0, 0.0)}, 99


def test_round_trip_restores_network_engine_and_the_other_models(store, pipe, kit, capsys):
    saved = lstm_state(pipe)
    tf_W_o, mlp_W = pipe.model2.W_o.copy(), pipe.model3.layers[0].W.copy()
    store.save_weights("mem", "Pipeline")
    out = capsys.readouterr().out
    assert out.rstrip().endswith("[||] All Weights dictionary saved!")

    text = kit.raw_weights(store, "Pipeline")
    stored = json.loads(text)
    assert list(stored) == KEYS and text.startswith('{"lstm_W": [[')
    assert stored["quantiles"] == {"0.9": [-1.0, 1.0], "0.95": [-2.0, 2.5]} and stored["n_samples"] == 7

    scramble(pipe)
    pipe.model2.W_o = pipe.model2.W_o * 0
    pipe.model3.layers[0].W = pipe.model3.layers[0].W * 0
    found, record, tf_archive, mlp_record = store.load_weights("mem")
    out = capsys.readouterr().out
    assert found is True and record["saved_at"] == stored["saved_at"]
    assert_same(lstm_state(pipe), saved)
    assert pipe.lstm_engine.quantiles == {0.9: (-1.0, 1.0), 0.95: (-2.0, 2.5)}
    assert np.array_equal(pipe.model2.W_o, tf_W_o) and np.array_equal(tf_archive["W_o"], tf_W_o)
    assert np.array_equal(pipe.model3.layers[0].W, mlp_W) and "mlp_layer_blob" in mlp_record
    assert "[=] Transformer weights loaded: True" in out
    assert f"[=] Weights loaded for mem  (saved at {stored['saved_at']})" in out


BASE = {"residual_mean": 0.25, "residual_std": 0.5, "quantiles": {"0.9": [-1.0, 1.0]}, "n_samples": 7}


@pytest.mark.parametrize("change, expect", [
    ({"Wy": None}, {"Wy": None}),
    ({"quantiles": {}}, {"quantiles": {}}),
    ({"quantiles": {"0.95": [1, 2]}}, {"quantiles": {0.95: (1.0, 2.0)}}),
    ({"residual_mean": None, "residual_std": None, "n_samples": None},
     {"residual_mean": 0.0, "residual_std": 1.0, "n_samples": 11}),
    ({"residual_mean": "drop", "residual_std": "drop", "n_samples": "drop", "quantiles": "drop"},
     {"residual_mean": 0.0, "residual_std": 1.0, "n_samples": 11, "quantiles": {}}),
], ids=["Wy-null", "no-quantiles", "level-0.95", "nulls", "missing-keys"])
def test_record_edge_cases(store, pipe, kit, capsys, change, expect):
    net = pipe.network_model
    record = {"lstm_W": net.cell.W.tolist(), "lstm_b": net.cell.b.tolist(), "Wy": net.Wy.tolist(),
              "by": net.by.tolist(), **BASE, "saved_at": "2026-01-02T03:04:05"}
    for k, v in change.items():
        if v == "drop":
            del record[k]
        else:
            record[k] = v
    kit.put_row(store, "mem", "Pipeline", json.dumps(record))
    pipe.lstm_engine.n_samples = 11
    found, rec, _, _ = store.load_weights("mem")
    assert found is True
    got = {"Wy": net.Wy, **{k: getattr(pipe.lstm_engine, k) for k in ("residual_mean", "residual_std",
                                                                        "quantiles", "n_samples")}}
    for k, v in expect.items():
        assert got[k] == v if v is not None else got[k] is None, k


def test_empty_lstm_W_leaves_the_network_and_still_loads_the_others(store, pipe, kit, capsys):
    store.save_transformer_weights("mem")
    store.save_mlp_weights(None, "mem")
    kit.put_row(store, "mem", "Pipeline", json.dumps({"lstm_W": [], "saved_at": "then"}))
    before = lstm_state(pipe)
    found, rec, tf, mlp = store.load_weights("mem")
    assert "[MEMORY] LSTM Memory is None, cannot load any Memory." in capsys.readouterr().out
    assert found is True and rec == {"lstm_W": [], "saved_at": "then"}
    assert tf is not None and mlp is not None
    assert_same(lstm_state(pipe), before)


@pytest.mark.parametrize("engine", ["uncalibrated", "absent"])
def test_engine_without_calibration_saves_nulls(store, pipe, kit, capsys, engine):
    pipe.lstm_engine = cim.LSTMEngine(pipe, pipe.network_model, n_samples=9) if engine == "uncalibrated" else None
    store.save_weights("mem", "Pipeline")
    stored = json.loads(kit.raw_weights(store, "Pipeline"))
    assert stored["residual_mean"] is None and stored["residual_std"] is None and stored["quantiles"] == {}
    assert stored["n_samples"] is None
    pipe.lstm_engine = kit.calibrated_engine(pipe, pipe.network_model)
    pipe.lstm_engine.n_samples = 12
    found, rec, _, _ = store.load_weights("mem")
    assert found is True and pipe.lstm_engine.n_samples == 12 and pipe.lstm_engine.quantiles == {}


def test_each_model_saves_on_its_own(store, pipe, kit, capsys):
    pipe.model2 = None
    store.save_weights("mem", "Pipeline")
    out = capsys.readouterr().out
    assert "[>] No Transformer to save -> the Transformer weights are skipped." in out
    assert "Cant save" not in out and "All Weights dictionary saved" not in out
    assert [t for _, t, _ in kit.rows(store)] == ["Pipeline", "mlp", "pipeline_state"]

    pipe.model2, pipe.network_model = kit.transformer(), None
    store.save_weights("mem", "Pipeline")
    assert "[>] No LSTM network to save" in capsys.readouterr().out
    assert [t for _, t, a in kit.rows(store) if a] == ["Pipeline", "transformer", "mlp", "pipeline_state"]


def test_load_without_an_lstm_row_still_restores_transformer_and_mlp(store, pipe, capsys):
    store.save_transformer_weights("mem")
    store.save_mlp_weights(None, "mem")
    W_o, W0 = pipe.model2.W_o.copy(), pipe.model3.layers[0].W.copy()
    pipe.model2.W_o = W_o * 0
    pipe.model3.layers[0].W = W0 * 0
    found, rec, tf, mlp = store.load_weights("mem")
    out = capsys.readouterr().out
    # Something was restored, and the answer says what was not there.
    assert (found, rec) == (True, None) and tf is not None and mlp is not None
    assert store.last_restore["restored"] == ["transformer", "mlp"]
    assert store.last_restore["missing"] == ["pipeline_state", "lstm"]
    assert "[-] No Saved Weight found: mem" in out and "[=] No saved weights for mem" in out
    assert np.array_equal(pipe.model2.W_o, W_o) and np.array_equal(pipe.model3.layers[0].W, W0)


@pytest.mark.parametrize("spoil", [
    lambda rec, kit, pipe: rec.update({k: v for k, v in zip(
        ("lstm_W", "lstm_b", "Wy"), (lambda n: (n.cell.W.tolist(), n.cell.b.tolist(), n.Wy.tolist()))(
            kit.lstm_network(pipe, hidden=6)))}),
    lambda rec, kit, pipe: rec.update(by=[1.0, 2.0, 3.0]),
    lambda rec, kit, pipe: rec.update(by="not numbers"),
    lambda rec, kit, pipe: rec.update(quantiles={"0.9": [1.0]}),
], ids=["other-hidden-size", "by-length", "by-text", "quantile-pair"])
def test_refused_lstm_record_changes_nothing(store, pipe, kit, capsys, spoil):
    store.save_weights("mem", "Pipeline")
    forget_saves(store)  # the newest row of each kind is read, as in a file of an earlier release
    rec = json.loads(kit.raw_weights(store, "Pipeline"))
    spoil(rec, kit, pipe)
    kit.put_row(store, "mem", "Pipeline", json.dumps(rec))
    scramble(pipe)
    before = lstm_state(pipe)
    W_o = pipe.model2.W_o = pipe.model2.W_o * 0
    assert store.load_weights("mem") == (False, None, None, None)
    assert "[!] Cant load any Weights due to: " in capsys.readouterr().out
    assert "lstm" in store.last_restore["refused"] and store.last_restore["restored"] == []
    assert_same(lstm_state(pipe), before)
    assert np.array_equal(pipe.model2.W_o, W_o)  # nor any other record of the save


def forget_saves(store):
    import sqlite3
    with sqlite3.connect(store.get_database_path()) as c:
        c.execute("DELETE FROM weight_storage WHERE model_type = 'pipeline_state'")


def test_unbuilt_output_layer_takes_a_stored_Wy_of_its_own_shape(store, pipe, kit, capsys):
    store.save_weights("mem", "Pipeline")
    saved_Wy = pipe.network_model.Wy.copy()
    pipe.network_model = kit.lstm_network(pipe, built=False)
    assert store.load_weights("mem")[0] is True
    assert np.array_equal(pipe.network_model.Wy, saved_Wy)


class FakeWeights:
    """The native weight module: keeps what it is given, or fails every call."""

    def __init__(self, fail=False, answer=None):
        self.fail, self.answer, self.calls, self.kept = fail, answer, [], {}

    def _call(self, name, *args):
        self.calls.append((name, args))
        if self.fail:
            raise RuntimeError(f"{name} unavailable")

    def save_lstm_weights(self, db, name, text):
        self._call("save_lstm_weights", db, name, text)
        self.kept[name] = text

    def load_lstm_weights(self, db, name):
        self._call("load_lstm_weights", db, name)
        return self.answer if self.answer is not None else self.kept.get(name)

    def save_transformer_weights(self, db, name, blob):
        self._call("save_transformer_weights", db, name, blob)
        self.kept[("tf", name)] = blob

    def load_transformer_weights(self, db, name):
        self._call("load_transformer_weights", db, name)
        return self.kept.get(("tf", name))


def use_native(monkeypatch, fake):
    monkeypatch.setattr(cim, "_NATIVE_STORAGE_AVAILABLE", True)
    monkeypatch.setattr(cim, "wc", fake, raising=False)


def test_native_lstm_save_and_load(store, pipe, kit, monkeypatch, capsys):
    fake = FakeWeights()
    use_native(monkeypatch, fake)
    store.save_weights("mem", "Pipeline")
    name, (db, memory, text) = fake.calls[0]
    assert (name, db, memory) == ("save_lstm_weights", store.get_database_path(), "mem")
    assert json.loads(text) == json.loads(kit.raw_weights(store, "Pipeline"))  # the table row is written too
    saved = lstm_state(pipe)
    scramble(pipe)
    assert store.load_weights("mem")[0] is True
    assert_same(lstm_state(pipe), saved)
    assert "[+] LSTM weights loaded through the native weight storage." in capsys.readouterr().out


def test_native_lstm_failure_falls_back_and_its_empty_answer_is_final(store, pipe, kit, monkeypatch, capsys):
    use_native(monkeypatch, FakeWeights(fail=True))
    store.save_weights("mem", "Pipeline")
    assert "[!] Native LSTM weight save failed" in capsys.readouterr().out
    saved = lstm_state(pipe)
    scramble(pipe)
    assert store.load_weights("mem")[0] is True
    assert_same(lstm_state(pipe), saved)

    # An answer that is not of the save being restored gives way to the save's own row...
    use_native(monkeypatch, FakeWeights(answer=""))
    scramble(pipe)
    assert store.load_weights("mem")[0] is True and "lstm" in store.last_restore["restored"]
    assert_same(lstm_state(pipe), saved)
    assert "[=] The native LSTM weights are not of this save" in capsys.readouterr().out
    # ...and without a save naming its rows, the native answer is final.
    forget_saves(store)
    scramble(pipe)
    found, rec, *_ = store.load_weights("mem")
    assert rec is None and "lstm" in store.last_restore["missing"]
    assert "[=] No saved weights for mem" in capsys.readouterr().out


def test_native_flag_that_cannot_be_read_ends_the_load(store, monkeypatch):
    class Flag:
        def __bool__(self):
            raise RuntimeError("flag unreadable")

    monkeypatch.setattr(cim, "_NATIVE_STORAGE_AVAILABLE", Flag())
    with pytest.raises(RuntimeError, match="flag unreadable"):
        store.load_weights("mem")
