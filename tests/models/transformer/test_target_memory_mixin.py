"""TargetMemoryMixin: fingerprint, pooled representations, fitting with the switch-off
rule, stale detection and the byte form."""
import hashlib
import io
import json

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def regression_model(seed=0):
    np.random.seed(seed)
    return cim.Transformer(5, d_model=16, n_heads=2, num_classes=1, n_features=2, task="regression")


@pytest.fixture(scope="module")
def windows():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4, 2))
    return X, X[:, :, 0].mean(1) * 2


def test_class_state_and_method_order():
    assert cim.Transformer.__mro__[1] is cim.TargetMemoryMixin
    names = [k for k in vars(cim.TargetMemoryMixin) if not k.startswith("__") and k != "_pybind11_conduit_v1_"]
    assert names == ["target_memory", "target_memory_cfg", "target_memory_fp", "_param_fingerprint", "_pooled",
                     "fit_target_memory", "predict_with_memory", "target_memory_to_bytes",
                     "target_memory_from_bytes"]
    assert cim.TargetMemoryMixin.target_memory is None
    m = regression_model()
    assert (m.target_memory, m.target_memory_cfg, m.target_memory_fp) == (None, None, None)


PARAMS = ["input_proj", "input_proj_bias", "token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed",
          "W_k_fixed", "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift",
          "output", "output_bias"]


def test_fingerprint_is_sha1_of_the_parameters():
    m = regression_model()
    fp = m._param_fingerprint()
    h = hashlib.sha1()
    for name in PARAMS:
        h.update(np.ascontiguousarray(getattr(m, name), dtype=np.float64).tobytes())
    assert fp == h.hexdigest() and len(fp) == 40
    m.W_o = m.W_o.astype(np.float32).astype(np.float64)
    m2_fp = m._param_fingerprint()
    m.W_o = m.W_o.astype(np.float32)  # float32 weights hash as their float64 values
    assert m._param_fingerprint() == m2_fp


@pytest.mark.parametrize("name", PARAMS)
def test_every_parameter_reaching_the_pooled_rows_changes_the_fingerprint(name):
    m = regression_model()
    fp = m._param_fingerprint()
    getattr(m, name).reshape(-1)[0] += 1e-3
    assert m._param_fingerprint() != fp


def test_pooled_batches_in_order(windows):
    X, _ = windows
    m = regression_model()
    calls = []
    real = m.forward_continuous

    def spy(batch, training=True, attn_dropout=0.1, ffn_dropout=0.1):
        calls.append((len(batch), training, attn_dropout, ffn_dropout))
        return real(batch, training=training, attn_dropout=attn_dropout, ffn_dropout=ffn_dropout)

    m.forward_continuous = spy
    big = np.concatenate([X, X[:-43]])  # 557 rows: 256, 256, 45
    outs, pooled = m._pooled(big, batch_size=256)
    assert calls == [(256, False, 0.0, 0.0), (256, False, 0.0, 0.0), (45, False, 0.0, 0.0)]
    del m.forward_continuous
    one, p1 = m._pooled(big[300:301])
    np.testing.assert_allclose(pooled[300], p1[0], rtol=1e-12)
    np.testing.assert_allclose(outs[300], one[0], rtol=1e-12)
    assert pooled.shape == (557, 16) and outs.shape == (557, 1)
    with pytest.raises(ValueError):
        m._pooled(np.zeros((0, 4, 2)))


@pytest.mark.parametrize("n_train, n_val, fitted", [(19, 10, False), (30, 4, False), (20, 5, True)])
def test_too_few_samples(windows, capsys, n_train, n_val, fitted):
    X, y = windows
    m = regression_model()
    cfg = m.fit_target_memory(X[:n_train], y[:n_train], X[100:100 + n_val], y[100:100 + n_val])
    out = capsys.readouterr().out
    assert (cfg is not None) == fitted
    assert ("target memory skipped: too few samples" in out) == (not fitted)
    if not fitted:
        assert m.target_memory is None
        m.fit_target_memory(X[:n_train], y[:n_train], X[:n_val], y[:n_val], verbose=False)
        assert capsys.readouterr().out == ""


def test_fit_corrects_the_model_and_survives_bytes(windows, capsys):
    X, y = windows
    m = regression_model()
    cfg = m.fit_target_memory(X[:200], y[:200], X[200:], y[200:])
    out = capsys.readouterr().out
    assert list(cfg) == ["k", "temperature", "lam", "input_mode"] and cfg is m.target_memory_cfg
    assert cfg["lam"] > 0 and cfg["input_mode"] == "continuous" and isinstance(cfg["k"], int)
    assert out.startswith("[=] target memory ON | val MSE: model=") and out.rstrip().endswith("| 200 entries")
    model_only, feats = m._pooled(X[200:])
    expect = (1 - cfg["lam"]) * model_only[:, 0] + cfg["lam"] * m.target_memory.predict(
        feats, k=cfg["k"], temperature=cfg["temperature"])
    pred = m.predict_with_memory(X[200:])
    np.testing.assert_allclose(pred, expect, rtol=1e-12)
    assert np.mean((pred - y[200:]) ** 2) < np.mean((model_only[:, 0] - y[200:]) ** 2) * 0.5

    blob = m.target_memory_to_bytes()
    z = np.load(io.BytesIO(blob), allow_pickle=False)
    assert list(z.keys()) == ["keys", "targets", "mu", "sd", "meta"]
    meta = json.loads(str(z["meta"]))
    assert meta == {"task": "regression", "n_classes": None, "cfg": cfg, "fp": m.target_memory_fp}
    assert z["targets"].dtype == np.float64

    fresh = regression_model()  # the same weights
    assert fresh.target_memory_from_bytes(blob) is True
    np.testing.assert_allclose(fresh.predict_with_memory(X[200:]), pred, rtol=1e-12)

    other = regression_model(seed=1)
    assert other.target_memory_from_bytes(blob) is False
    assert "built from different weights -> disabled; refit it." in capsys.readouterr().out
    assert other.target_memory_cfg == dict(cfg, lam=0.0) and other.target_memory_fp == m.target_memory_fp
    np.testing.assert_allclose(other.predict_with_memory(X[200:]), other._pooled(X[200:])[0][:, 0])


def test_stale_memory_falls_back_to_the_model(windows, capsys):
    X, y = windows
    m = regression_model()
    m.fit_target_memory(X[:200], y[:200], X[200:], y[200:], verbose=False)
    m.ln2_shift = m.ln2_shift + 0.01  # a parameter outside the attention and FFN weights
    for _ in range(2):
        pred = m.predict_with_memory(X[200:])
        assert "target memory is stale" in capsys.readouterr().out
        np.testing.assert_allclose(pred, m._pooled(X[200:])[0][:, 0])


def test_switch_off_rule(windows, capsys):
    X, y = windows
    m = regression_model()
    cfg = m.fit_target_memory(X[:200], y[:200], X[200:], y[200:], min_gain=1.0)
    assert cfg == {"k": 8, "temperature": 0.5, "lam": 0.0, "input_mode": "continuous"}
    out = capsys.readouterr().out
    assert "OFF (did not beat the model on validation)" in out and "k=8 T=0.5 lam=0.0" in out
    assert m.target_memory is not None
    m.W_o = m.W_o + 1.0  # off: no fingerprint check, no stale line
    np.testing.assert_allclose(m.predict_with_memory(X[200:]), m._pooled(X[200:])[0][:, 0])
    assert capsys.readouterr().out == ""


def test_classification_labels_as_indices_or_rows(windows):
    X, _ = windows
    labels = (X[:, 0, 0] > 0).astype(int) + (X[:, 1, 1] > 0)
    np.random.seed(0)
    a = cim.Transformer(5, d_model=16, n_heads=2, num_classes=3, n_features=2)
    b_fp = a._param_fingerprint()
    ca = a.fit_target_memory(X[:200], labels[:200], X[200:], labels[200:], verbose=False)
    keys_a = a.target_memory.keys.copy()
    cb = a.fit_target_memory(X[:200], np.eye(3)[labels[:200]], X[200:], np.eye(3)[labels[200:]], verbose=False)
    assert ca == cb and a.target_memory.n_classes == 3 and a._param_fingerprint() == b_fp
    np.testing.assert_array_equal(a.target_memory.keys, keys_a)
    probs = a.predict_with_memory(X[200:210])
    assert probs.shape == (10, 3) and np.allclose(probs.sum(1), 1)
    z = np.load(io.BytesIO(a.target_memory_to_bytes()))
    assert z["targets"].dtype == np.int64 and json.loads(str(z["meta"]))["n_classes"] == 3


def test_no_memory_and_pickled_archives(windows):
    X, _ = windows
    m = regression_model()
    assert m.target_memory_to_bytes() is None
    assert m.predict_with_memory(X[:5]).shape == (5,)
    buf = io.BytesIO()
    np.savez_compressed(buf, keys=np.zeros((2, 16)), targets=np.array([object(), 1], dtype=object),
                        mu=np.zeros(16), sd=np.ones(16), meta=np.array(json.dumps(
                            {"task": "regression", "n_classes": None, "cfg": {}, "fp": "0" * 40})))
    with pytest.raises(ValueError):
        m.target_memory_from_bytes(buf.getvalue())
    assert m.target_memory is None
