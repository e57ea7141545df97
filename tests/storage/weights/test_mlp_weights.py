"""The MLP weight record: layers in a compressed archive, descriptors and counters; a
restore refuses a record that does not fit and then changes nothing."""
import base64
import io
import json

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def weights(m):
    return [(None if l.W is None else l.W.copy(), l.b.copy(), l.input_size) for l in m.layers]


def same_weights(a, b):
    return all((x[0] is None and y[0] is None or np.array_equal(x[0], y[0])) and np.array_equal(x[1], y[1])
               and x[2] == y[2] for x, y in zip(a, b))


def test_record_layout_and_round_trip(store, pipe, kit, capsys):
    m = pipe.model3
    m.error_counts, m.pred_counts, m.error_decay = np.array([1, 2, 3]), np.array([4.0, 5.0, 6.0]), 0.9
    saved = weights(m)
    store.save_mlp_weights(None, "mem")
    rec = json.loads(kit.raw_weights(store, "mlp"))
    assert list(rec) == ["mlp_layer_meta", "mlp_layer_blob", "mlp_error_counts", "mlp_pred_counts",
                         "mlp_error_decay"]
    assert rec["mlp_layer_meta"] == [
        {"input_size": 4, "output_size": 5, "has_W": True, "kind": "Dense", "activation": "relu"},
        {"input_size": 5, "output_size": 3, "has_W": True, "kind": "Dense", "activation": None}]
    archive = np.load(io.BytesIO(base64.b64decode(rec["mlp_layer_blob"])), allow_pickle=False)
    assert archive.files == ["W0", "b0", "W1", "b1"]
    assert (rec["mlp_error_counts"], rec["mlp_error_decay"]) == ([1.0, 2.0, 3.0], 0.9)

    old = [l.W for l in m.layers]
    for l in m.layers:
        l.W = l.W * 0
    m.error_counts = m.pred_counts = None
    loaded, record = store.load_mlp_weights("mem")
    assert loaded is True and record == rec
    assert "[+] All MLP Weights are loaded!" in capsys.readouterr().out
    assert same_weights(weights(m), saved)
    for layer, before in zip(m.layers, old):
        assert layer.opt is None and layer.W.flags.owndata and not np.shares_memory(layer.W, before)
    assert m.error_counts.dtype == np.float64 and m.error_counts.tolist() == [1.0, 2.0, 3.0]
    assert m.forward(np.random.default_rng(5).normal(size=(2, 4))).shape == (2, 3)  # the layers rebuild their optimisers


@pytest.mark.parametrize("saved_sizes, live_sizes, message, unchanged", [
    (None, None, "no saved layers, or model not built yet", True),
    ((4, [5, 6], 3), (4, [5], 3), "layer count 3 != 2", True),
    ((4, [5], 3), (4, [5], 2), "layer 1: saved (5, 3) vs built (5,2)", True),
], ids=["empty-layers", "count", "last-layer-shape"])
def test_refused_records_change_nothing(store, pipe, kit, capsys, saved_sizes, live_sizes, message, unchanged):
    pipe.model3 = cim.MLP() if saved_sizes is None else kit.mlp(saved_sizes, seed=1)
    if saved_sizes is None:
        # No restore takes a network without layers, so its save raises; the record is written by hand.
        with pytest.raises(ValueError, match="no layers"):
            store.save_mlp_weights(None, "mem")
        kit.put_row(store, "mem", "mlp", json.dumps(store._serialize_mlp(pipe.model3)))
    else:
        store.save_mlp_weights(None, "mem")
    if live_sizes is not None:
        pipe.model3 = kit.mlp(live_sizes, seed=2)
    before = weights(pipe.model3)
    loaded, record = store.load_mlp_weights("mem")
    assert loaded is False and record is not None
    assert f"[>] MLP Weights not loaded: {message}" in capsys.readouterr().out
    assert same_weights(weights(pipe.model3), before)


def test_unbuilt_layer_leaves_a_gap_and_keeps_its_weights(store, pipe, kit, capsys):
    m = kit.mlp((4, [5, 6], 3), seed=1)
    m.layers[1].W = None
    pipe.model3 = m
    store.save_mlp_weights(None, "mem")
    rec = json.loads(kit.raw_weights(store, "mlp"))
    assert [d["has_W"] for d in rec["mlp_layer_meta"]] == [True, False, True]
    assert rec["mlp_layer_meta"][1] == {"input_size": 5, "output_size": 6, "has_W": False, "kind": "Dense",
                                        "activation": "relu"}
    assert np.load(io.BytesIO(base64.b64decode(rec["mlp_layer_blob"]))).files == ["W0", "b0", "W2", "b2"]

    target = kit.mlp((4, [5, 6], 3), seed=3)
    middle = target.layers[1].W.copy()
    pipe.model3 = target
    assert store.load_mlp_weights("mem")[0] is True
    assert np.array_equal(target.layers[1].W, middle)
    assert np.array_equal(target.layers[2].W, m.layers[2].W)


def test_layer_of_unset_input_size_takes_the_saved_rows(store, pipe, kit, capsys):
    store.save_mlp_weights(None, "mem")
    saved = pipe.model3.layers[0].W.copy()
    target = kit.mlp((7, [5], 3))
    target.layers[0].input_size = None
    pipe.model3 = target
    assert store.load_mlp_weights("mem")[0] is True
    assert target.layers[0].input_size == 4 and np.array_equal(target.layers[0].W, saved)


@pytest.mark.parametrize("stored, rebuilt", [
    ([], True),                    # a manager's counters that knew no class
    ([1.0, 2.0], True),            # another class count
    ([[1.0, 2.0, 3.0]], True),     # not one row per class
    ([1.0, 2.0, 3.0], False),      # fits: taken as stored
], ids=["empty", "two", "matrix", "fits"])
def test_counters_of_other_classes_are_rebuilt_and_said(store, pipe, kit, in_tmp, capsys, stored, rebuilt):
    m = pipe.model3
    m.error_counts, m.pred_counts = np.array(stored), np.array(stored)
    store.save_weights("mem")
    want = m.forward(np.ones((2, 4)))
    other = kit.Pipe()
    other.network_model = kit.lstm_network(other, built=False)
    other_store = cim.ModelStorage(other, "mem", str(in_tmp / "weights.db"))
    capsys.readouterr()
    assert other_store.load_weights("mem")[0] is True
    out = capsys.readouterr().out
    report = other_store.last_restore
    assert report["refused"] == {} and "mlp" in report["restored"]
    np.testing.assert_array_equal(other.model3.forward(np.ones((2, 4))), want)
    expected = [0.0, 0.0, 0.0] if rebuilt else stored
    assert other.model3.error_counts.tolist() == expected and other.model3.pred_counts.tolist() == expected
    if rebuilt:
        assert "error_counts" in report["rebuilt"]["mlp"] and "pred_counts" in report["rebuilt"]["mlp"]
        assert "rebuilt as zeros" in out
    else:
        assert report["rebuilt"] == {}
    # The single MLP load takes the same record the same way.
    other.model3.error_counts = None
    assert other_store.load_mlp_weights("mem")[0] is True
    assert other.model3.error_counts.tolist() == expected


def test_non_finite_counters_are_refused(store, pipe, kit, capsys):
    pipe.model3.error_counts = np.array([1.0, np.nan, 0.0])
    with pytest.raises(ValueError, match="non-finite"):  # a save its restore would refuse
        store.save_mlp_weights(None, "mem")
    assert "[-] Cant save Weights due to: " in capsys.readouterr().out
    assert not [t for _, t, _ in kit.rows(store) if t == "mlp"]
    kit.put_row(store, "mem", "mlp", json.dumps(store._serialize_mlp(pipe.model3), default=list))
    assert store.load_mlp_weights("mem") == (False, None)
    assert "non-finite" in capsys.readouterr().out


def test_null_counters_replace_held_ones_and_null_decay_keeps_the_held_one(store, pipe, capsys):
    store.save_mlp_weights(None, "mem")
    m = pipe.model3
    m.error_counts, m.pred_counts, m.error_decay = np.ones(3), np.ones(3), 0.7
    assert store.load_mlp_weights("mem")[0] is True
    assert m.error_counts is None and m.pred_counts is None and m.error_decay == 0.7


@pytest.mark.parametrize("weights_text, line", [
    ('{"layers": ["Dense(4, 5)"]}', "[>] Legacy MLP row (layer represent strings, no weights)"),
    ("not json", "[!] Cant load MLP Weights due to: "),
    ('{"mlp_layer_meta": [{"has_W": true}, {"has_W": true}], "mlp_layer_blob": "AAAA"}',
     "[!] Cant load MLP Weights due to: "),
], ids=["legacy", "not-json", "blob-not-an-archive"])
def test_unreadable_rows_answer_false_none(store, pipe, kit, capsys, weights_text, line):
    kit.put_row(store, "mem", "mlp", weights_text)
    before = weights(pipe.model3)
    assert store.load_mlp_weights("mem") == (False, None)
    assert line in capsys.readouterr().out
    assert same_weights(weights(pipe.model3), before)


@pytest.mark.parametrize("counters", [{"mlp_error_counts": [[1, 2], [3]]}, {"mlp_pred_counts": ["a", "b"]}],
                         ids=["ragged", "text"])
def test_bad_counters_leave_layers_and_counters_as_they_were(store, pipe, kit, capsys, counters):
    store.save_mlp_weights(None, "mem")
    rec = json.loads(kit.raw_weights(store, "mlp"))
    rec.update(counters)
    kit.put_row(store, "mem", "mlp", json.dumps(rec))
    m = pipe.model3
    for l in m.layers:
        l.W = l.W * 0
    m.error_counts = np.full(3, 2.0)
    before = weights(m)
    assert store.load_mlp_weights("mem") == (False, None)
    assert "[!] Cant load MLP Weights due to: " in capsys.readouterr().out
    assert same_weights(weights(m), before) and m.error_counts.tolist() == [2.0, 2.0, 2.0]


def test_pickled_members_are_refused(store, pipe, kit, capsys):
    buf = io.BytesIO()
    np.savez_compressed(buf, W0=np.array([{"evil": 1}], dtype=object), b0=np.zeros((1, 5)))
    rec = {"mlp_layer_meta": [{"input_size": 4, "output_size": 5, "has_W": True},
                              {"input_size": 5, "output_size": 3, "has_W": False}],
           "mlp_layer_blob": base64.b64encode(buf.getvalue()).decode()}
    kit.put_row(store, "mem", "mlp", json.dumps(rec))
    assert store.load_mlp_weights("mem") == (False, None)
    assert "allow_pickle" in capsys.readouterr().out


def test_save_under_another_type_keeps_the_mlp_row(store, kit, capsys):
    store.save_mlp_weights(None, "mem")
    store.save_mlp_weights(None, "mem", "other")
    assert kit.rows(store) == [("mem", "mlp", 1), ("mem", "other", 1)]
    assert store.load_mlp_weights("mem")[0] is True


def test_without_model3_save_raises_and_load_builds_one(store, pipe, kit, capsys):
    store.save_mlp_weights(None, "mem")
    saved, x = pipe.model3, np.random.default_rng(2).normal(size=(3, 4))
    pipe.model3 = None
    with pytest.raises(AttributeError):
        store.save_mlp_weights(None, "mem")
    assert len(kit.rows(store)) == 1
    assert store.load_mlp_weights("mem")[0] is True
    assert "[||] MLP built from the stored record." in capsys.readouterr().out
    assert isinstance(pipe.model3, cim.MLP) and pipe.model3 is not saved
    assert np.array_equal(pipe.model3.forward(x), saved.forward(x))
    assert store.load_mlp_weights("nothing") == (False, None)
    assert "[=] No saved MLP weights for nothing" in capsys.readouterr().out


@pytest.mark.parametrize("call", [lambda s: s.save_mlp_weights(None, None), lambda s: s.load_mlp_weights(b"mem")])
def test_memory_name_must_be_text(store, kit, call):
    with pytest.raises(TypeError, match="memory_name"):
        call(store)
    assert kit.rows(store) == []
