"""The Transformer weight archive: 19 entries in a compressed BLOB row, checked against the
live model before any is assigned; the native module first when it is there."""
import io

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

KEYS = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "proj", "proj_bias", "W_q_fixed", "W_k_fixed",
        "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output",
        "output_bias"]
ATTRS = [{"proj": "input_proj", "proj_bias": "input_proj_bias"}.get(k, k) for k in KEYS]


def params(model):
    return {a: None if getattr(model, a) is None else getattr(model, a).copy() for a in ATTRS}


def assert_params(model, expected):
    for a, v in expected.items():
        got = getattr(model, a)
        if v is None:
            assert got is None, a
        else:
            assert got.dtype == v.dtype and np.array_equal(got, v), a


def archive_of(arrays):
    buf = io.BytesIO()
    np.savez_compressed(buf, **arrays)
    return buf.getvalue()


@pytest.mark.parametrize("n_features", [None, 5], ids=["no-projection", "projection"])
def test_round_trip(store, pipe, kit, capsys, n_features):
    pipe.model2 = kit.transformer(n_features=n_features, seed=1)
    saved = params(pipe.model2)
    store.save_transformer_weights("mem")
    assert capsys.readouterr().out.endswith("[||] Transformer weights saved!\n")
    pipe.model2 = kit.transformer(n_features=None if n_features else 5, seed=2)
    loaded, archive = store.load_transformer_weights("mem")
    assert loaded is True and list(archive) == KEYS
    assert "[||] Transformer weights loaded!" in capsys.readouterr().out
    assert_params(pipe.model2, saved)


def test_absent_projection_is_stored_as_empty_float_entries(store, kit):
    store.save_transformer_weights("mem")
    raw = kit.raw_weights(store, "transformer")
    assert isinstance(raw, bytes)
    npz = np.load(io.BytesIO(raw), allow_pickle=False)
    assert npz.files == KEYS
    assert (npz["proj"].shape, npz["proj"].dtype, npz["proj_bias"].shape) == ((0, 0), np.float64, (0,))


def test_two_saves_load_the_newer(store, pipe, kit, capsys):
    store.save_transformer_weights("mem")
    pipe.model2.W_o = pipe.model2.W_o + 1.0
    newer = pipe.model2.W_o.copy()
    store.save_transformer_weights("mem")
    assert [a for _, t, a in kit.rows(store)] == [0, 1]
    pipe.model2.W_o = newer * 0
    store.load_transformer_weights("mem")
    assert np.array_equal(pipe.model2.W_o, newer)


def test_larger_vocabulary_and_class_count_are_applied(store, pipe, kit, capsys):
    pipe.model2 = kit.transformer(vocab=50, classes=5)
    saved = params(pipe.model2)
    store.save_transformer_weights("mem")
    pipe.model2 = kit.transformer(vocab=30, classes=3, seed=4)
    assert store.load_transformer_weights("mem")[0] is True
    assert_params(pipe.model2, saved)
    assert pipe.model2.token_embedding.shape == (50, 8) and pipe.model2.output_bias.shape == (5,)


def spoil_missing(arrays):
    del arrays["ffn1"]


def spoil_output_bias(arrays):
    arrays["output_bias"] = np.zeros(7)


def spoil_half_projection(arrays):
    arrays["proj"] = np.zeros((5, 8))


def spoil_pickled(arrays):
    arrays["W_o"] = np.array([{"x": 1}], dtype=object)


@pytest.mark.parametrize("spoil", [spoil_missing, spoil_output_bias, spoil_half_projection, spoil_pickled],
                         ids=["missing-key", "output-bias-length", "half-projection", "pickled-entry"])
def test_refused_archives_change_nothing(store, pipe, kit, capsys, spoil):
    store.save_transformer_weights("mem")
    arrays = dict(np.load(io.BytesIO(kit.raw_weights(store, "transformer"))))
    spoil(arrays)
    kit.put_row(store, "mem", "transformer", archive_of(arrays))
    before = params(pipe.model2)
    assert store.load_transformer_weights("mem") == (False, None)
    assert "[!] Transformer weight load failed: " in capsys.readouterr().out
    assert_params(pipe.model2, before)


def test_archive_of_another_width_is_refused(store, pipe, kit, capsys):
    pipe.model2 = kit.transformer(d_model=16)
    store.save_transformer_weights("mem")
    pipe.model2 = kit.transformer(d_model=8, seed=3)
    before = params(pipe.model2)
    assert store.load_transformer_weights("mem") == (False, None)
    assert "has shape (30, 16)" in capsys.readouterr().out
    assert_params(pipe.model2, before)


def test_W_q_without_rows_is_incomplete(store, pipe, kit, capsys):
    arrays = {k: np.zeros((0, 8)) for k in KEYS}
    arrays["W_q"] = np.zeros((0, 8, 4))
    kit.put_row(store, "mem", "transformer", archive_of(arrays))
    before = params(pipe.model2)
    loaded, archive = store.load_transformer_weights("mem")
    assert loaded is True and archive["W_q"].shape == (0, 8, 4)
    assert "[>] Transformer weights are not loaded due to incomplete data." in capsys.readouterr().out
    assert_params(pipe.model2, before)


def test_without_model2(store, pipe, kit, capsys):
    store.save_transformer_weights("mem")
    saved = pipe.model2
    pipe.model2 = None
    with pytest.raises(AttributeError):
        store.save_transformer_weights("mem")
    assert len(kit.rows(store)) == 1
    # A pipeline without a Transformer gets one shaped as the archive says.
    assert store.load_transformer_weights("mem")[0] is True
    assert "[||] Transformer built from the stored archive." in capsys.readouterr().out
    ids = np.array([[1, 2, 3]])
    assert (pipe.model2.n_heads, pipe.model2.d_model) == (saved.n_heads, saved.d_model)
    assert np.array_equal(pipe.model2.forward(ids, training=False)[0], saved.forward(ids, training=False)[0])
    assert store.load_transformer_weights("nothing") == (False, None)
    assert "[=] No saved transformer weights for nothing" in capsys.readouterr().out


class FakeNative:
    def __init__(self, fail=False, answer=None):
        self.fail, self.answer, self.calls = fail, answer, []

    def save_transformer_weights(self, db, name, blob):
        self.calls.append(("save", db, name))
        if self.fail:
            raise RuntimeError("native save down")
        self.answer = blob

    def load_transformer_weights(self, db, name):
        self.calls.append(("load", db, name))
        if self.fail:
            raise RuntimeError("native load down")
        return self.answer


@pytest.mark.parametrize("native, save_line, rows_after_save, load_line", [
    (None, "[=] Native weight storage unavailable", 1, None),
    (FakeNative(), "[||] Transformer weights saved through the native weight storage.", 0,
     "[+] Transformer weights data loaded through the native weight storage."),
    (FakeNative(fail=True), "[!] Native Transformer weight save failed, writing the database directly: "
     "native save down", 1, "[=] native load down, reading the Transformer weights from the database."),
], ids=["absent", "present", "failing"])
def test_native_road(store, pipe, kit, monkeypatch, capsys, native, save_line, rows_after_save, load_line):
    if native is not None:
        monkeypatch.setattr(cim, "_NATIVE_STORAGE_AVAILABLE", True)
        monkeypatch.setattr(cim, "wc", native, raising=False)
    saved = params(pipe.model2)
    store.save_transformer_weights("mem")
    out = capsys.readouterr().out
    assert save_line in out
    assert ("[||] Transformer weights saved!" in out) == bool(rows_after_save)
    assert len(kit.rows(store)) == rows_after_save
    pipe.model2 = kit.transformer(seed=9)
    assert store.load_transformer_weights("mem")[0] is True
    out = capsys.readouterr().out
    if load_line:
        assert load_line in out
    else:
        assert "native weight storage" not in out
    assert_params(pipe.model2, saved)
    if native is not None:
        assert native.calls[0][1] == store.get_database_path()


def test_native_answer_that_is_no_archive_falls_back_to_the_table(store, pipe, kit, monkeypatch, capsys):
    store.save_transformer_weights("mem")
    saved = params(pipe.model2)
    monkeypatch.setattr(cim, "_NATIVE_STORAGE_AVAILABLE", True)
    monkeypatch.setattr(cim, "wc", FakeNative(answer=b"not an archive"), raising=False)
    pipe.model2 = kit.transformer(seed=9)
    assert store.load_transformer_weights("mem")[0] is True
    assert_params(pipe.model2, saved)
