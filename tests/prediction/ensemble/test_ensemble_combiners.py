"""The dynamic and attention-weighted combinations and the anisotropy score, against their
formulas written with NumPy, with their edge cases and the optional-kernel road."""
import math

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

GRADIENT_LINE = ("[!] Cant calculate anisotropy due to: Shape of array too small to calculate a numerical "
                 "gradient, at least (edge_order + 1) elements are required.")


def aniso_reference(x, threshold=0.45):
    """Main road where every axis has 2+ entries, else the difference run of the block."""
    x = np.asarray(x, dtype=float)
    if x.ndim and min(x.shape) >= 2:
        g = np.gradient(x)
        mags = np.linalg.norm(np.stack(g if x.ndim > 1 else [g], axis=-1), axis=-1) if x.ndim > 1 \
            else np.array([np.linalg.norm(g)])
        mags = mags[np.isfinite(mags)]
        if mags.size == 0:
            return 0.0
        v = np.std(mags) / (np.mean(mags) + 1e-5)
    else:
        run = x[:10, :10].ravel()
        if run.size < 2:
            return threshold
        d = np.abs(np.gradient(run))
        with np.errstate(invalid="ignore", divide="ignore"):
            v = np.std(d) / np.mean(d) + 1e-5
    return v if np.isfinite(v) else threshold


def dynamic_reference(t, m, attn, counts, threshold=0.45, lstm=None, hint=0.0):
    B, nt = t.shape
    nm = m.shape[1]
    nl = 0 if lstm is None else lstm.shape[1]
    n = max(nt, nm, nl)
    flat = np.full((B, 1), 0.5) if attn is None else (
        np.asarray(attn, float).reshape(B, -1) if np.ndim(attn) > 1 else np.tile(np.ravel(attn), (B, 1)))
    hints = np.full(B, float(hint)) if np.ndim(hint) == 0 else np.asarray(hint, float)

    def aligned(r):
        v = np.zeros(n)
        v[:len(r)] = r
        return v / (v.sum() + 1e-8)

    out = np.zeros((B, n))
    for i in range(B):
        tr, mr = aligned(t[i]), aligned(m[i])
        tp, mp = np.argmax(t[i]), np.argmax(m[i])
        a = flat[i]
        focus = np.std(a) if a.size > 1 else 0.5
        growth = 1 / (1 + np.exp(-focus))
        an = aniso_reference(a.reshape(1, -1), threshold)
        trans_cf = growth + ((1 - focus) + growth) * an * focus
        ent = -np.sum(m[i] * np.log(m[i] + 1e-8))
        factor = 2.0 if tp == mp else 1.3
        tw = trans_cf * factor / 2
        mw = 1 / (1 + ent) * np.mean(counts) * factor / 2
        if lstm is None:
            total = tw + mw + 1e-8
            out[i] = tw / total * tr + mw / total * mr
        else:
            la = 1.0 if np.argmax(lstm[i]) in (tp, mp) else threshold
            lw = hints[i] * (1 + la) / 2
            total = tw + mw + lw + 1e-8
            out[i] = tw / total * tr + mw / total * mr + lw / total * aligned(lstm[i])
    return out


def attention_reference(t, m, attn, counts, aniso):
    B = t.shape[0]
    n = max(t.shape[1], m.shape[1])

    def aligned(r):
        v = np.zeros(n)
        v[:len(r)] = r
        return v / (v.sum() + 1e-8)

    out = np.zeros((B, n))
    for i in range(B):
        if i < len(attn):
            a = np.ravel(attn[i]) / np.sum(attn[i])
            trust = 1 - (-np.sum(a * np.log(a + 1e-8)) / np.log(a.size))
        elif len(attn):
            s = 1 / (1 + np.exp(-np.ravel(attn[-1])))
            trust = np.mean((1 - np.exp(-s)) * (1 - aniso))
        else:
            trust = 0.5
        out[i] = trust * aligned(t[i]) + (1 - trust) * np.mean(counts) * aligned(m[i])
    return out


def softmax_attention(rng, shape):
    w = np.exp(rng.standard_normal(shape) * 2)
    return w / w.sum(axis=-1, keepdims=True)


@pytest.fixture
def kernels(monkeypatch):
    """Turn the optional-kernel road on; `install(name, fn)` binds a kernel on the package."""
    monkeypatch.setattr(cim, "_OPT_AVAILABLE", True)
    return lambda name, fn: monkeypatch.setattr(cim, name, fn, raising=False)


# ---------------------------------------------------------------- dynamic

@pytest.mark.parametrize("with_lstm", [False, True])
@pytest.mark.parametrize("attn_shape", [None, (5, 2, 3, 3), (4,), (5, 1)])
def test_dynamic_matches_the_numpy_formulas(ensemble, printed, with_lstm, attn_shape):
    rng = np.random.default_rng(7)
    t, m, l = rng.dirichlet(np.ones(3), 5), rng.dirichlet(np.ones(4), 5), rng.dirichlet(np.ones(2), 5)
    ensemble.pipeline.model3.pred_counts = np.array([2.0, 3.0, 1.0, 4.0])
    attn = None if attn_shape is None else softmax_attention(rng, attn_shape)
    hint = rng.random(5)
    got = ensemble._dynamic_weighted_ensemble(t, m, attn, "ids", lstm_probs=l if with_lstm else None,
                                              lstm_weight_hint=hint)
    want = dynamic_reference(t, m, attn, [2.0, 3.0, 1.0, 4.0], lstm=l if with_lstm else None, hint=hint)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
    out = printed()
    assert out[0] == f"🔄 Aligning classes: trans=3 mlp=4 lstm={2 if with_lstm else 0} → 4"
    # a one-entry attention row cannot be differentiated: one line per sample, threshold used
    assert out[1:] == [GRADIENT_LINE] * (5 if attn_shape in (None, (5, 1)) else 0)


def test_dynamic_uniform_attention_row_stays_finite(ensemble):
    t = np.array([[0.7, 0.3], [0.2, 0.8]])
    attn = np.array([[0.25, 0.25, 0.25, 0.25], [0.1, 0.2, 0.3, 0.4]])
    got = ensemble._dynamic_weighted_ensemble(t, t, attn, None)
    assert np.isfinite(got).all()
    np.testing.assert_allclose(got, dynamic_reference(t, t, attn, [1, 1, 1]))


@pytest.mark.parametrize("mlp, attn", [
    (np.full((2, 3), 1 / 3), None),                 # fewer MLP rows than samples
    (np.full((3, 3), 1 / 3), np.ones((2, 5))),      # attention count not a multiple of 3
])
def test_dynamic_failure_returns_a_copy_of_the_mlp_rows(ensemble, printed, mlp, attn):
    t = np.full((3, 3), 1 / 3)
    got = ensemble._dynamic_weighted_ensemble(t, mlp, attn, None)
    out = printed()
    assert out[-1].startswith("[!] Cant do ensemble prediction due ensemble prediction due to: ")
    assert out[-1].endswith(", returning MLP probabilities")
    np.testing.assert_array_equal(got, mlp)
    assert got is not mlp


def test_dynamic_surplus_mlp_rows_are_ignored(ensemble):
    got = ensemble._dynamic_weighted_ensemble(np.full((2, 3), 1 / 3), np.full((4, 3), 1 / 3), None, None)
    assert got.shape == (2, 3)


def test_dynamic_without_mlp_counters_counts_them_uniform(ensemble):
    ensemble.pipeline.model3.pred_counts = None              # nothing counted yet
    uncounted = ensemble._dynamic_weighted_ensemble(np.array([[0.2, 0.8]]), np.array([[0.6, 0.4]]), None, None)
    ensemble.pipeline.model3.pred_counts = np.ones(2)
    counted = ensemble._dynamic_weighted_ensemble(np.array([[0.2, 0.8]]), np.array([[0.6, 0.4]]), None, None)
    np.testing.assert_allclose(uncounted, counted)


def test_dynamic_kernel_road(ensemble, kernels, printed):
    calls = []
    kernels("optimized_dynamic_weighted_ensemble", lambda *a: calls.append(a) or "kernel result")
    t = np.array([[0.2, 0.8]])
    assert ensemble._dynamic_weighted_ensemble(t, [0.5, 0.5], None, None, lstm_weight_hint=0.3) == "kernel result"
    assert printed() == ["🔄 Aligning classes: trans=2 mlp=2 lstm=0 → 2",
                         "[+] Using Optimized Dynamic weighted ensemble Method."]
    (tk, mk, attn, lstm, hints, thr, has_lstm, counts), = calls
    np.testing.assert_array_equal(mk, [[0.5, 0.5]])
    np.testing.assert_array_equal(attn, [[0.5]])
    np.testing.assert_array_equal(lstm, [[0.0]])
    np.testing.assert_array_equal(hints, [0.3])
    assert (thr, has_lstm, counts) == (0.45, False, 1.0)
    assert all(a.flags.c_contiguous and a.dtype == np.float64 for a in (tk, mk, attn, lstm, hints))


def test_dynamic_kernel_failure_takes_the_array_road(ensemble, kernels, printed):
    def broken(*args):
        raise RuntimeError("no device")
    kernels("optimized_dynamic_weighted_ensemble", broken)
    kernels("optimized_anisotropy", lambda a: 0.2)
    t = np.array([[0.2, 0.8], [0.9, 0.1]])
    attn = np.array([[0.1, 0.9], [0.5, 0.5]])
    got = ensemble._dynamic_weighted_ensemble(t, t, attn, None)
    assert printed()[2] == ("[=] Error in optimized dynamic weighted ensemble: no device, "
                            "using regular dynamic ensemble method.")
    # the per-sample anisotropy now comes from the kernel: 0.2 for both samples
    focus = np.std(attn, axis=1)
    growth = 1 / (1 + np.exp(-focus))
    tw = (growth + ((1 - focus) + growth) * 0.2 * focus) * 2 / 2
    mw = 1 / (1 - np.sum(t * np.log(t + 1e-8), axis=1))
    want = (tw / (tw + mw + 1e-8))[:, None] * t / (1 + 1e-8) + (mw / (tw + mw + 1e-8))[:, None] * t / (1 + 1e-8)
    np.testing.assert_allclose(got, want)


# ---------------------------------------------------------------- attention-weighted

def test_attention_absent_is_the_plain_average(ensemble):
    got = ensemble._attention_weighted_ensemble(np.array([[0.2, 0.8]]), np.array([[0.6, 0.4]]), None)
    np.testing.assert_allclose(got, [[0.4, 0.6]])


def test_attention_real_batch_matches_the_formula_and_trust_stays_in_range(ensemble):
    rng = np.random.default_rng(3)
    t, m = rng.dirichlet(np.ones(3), 4), rng.dirichlet(np.ones(5), 4)
    attn = softmax_attention(rng, (4, 2, 6, 6))
    ensemble.pipeline.model3.pred_counts = np.array([1.0, 2.0])
    got = ensemble._attention_weighted_ensemble(t, m, attn)
    aniso = ensemble.anisotropy_measurement(attn)
    np.testing.assert_allclose(got, attention_reference(t, m, attn, [1.0, 2.0], aniso), rtol=1e-12)
    assert got.shape == (4, 5) and (got >= 0).all()


@pytest.mark.parametrize("attn, trust", [
    (np.full((1, 4), 0.25), 0.0),               # uniform: no trust in the Transformer
    (np.array([[1.0, 0.0, 0.0, 0.0]]), 1.0),    # peaked: full trust
    (np.full((1, 4), 3.0), 0.0),                # uniform at any scale
])
def test_attention_trust_from_entropy(ensemble, attn, trust):
    ensemble.pipeline.model3.pred_counts = np.array([2.0])
    t, m = np.array([[0.9, 0.1]]), np.array([[0.2, 0.8]])
    got = ensemble._attention_weighted_ensemble(t, m, attn)
    want = trust * t / (1 + 1e-8) + (1 - trust) * 2.0 * m / (1 + 1e-8)
    np.testing.assert_allclose(got, want, atol=1e-6)


def test_attention_zero_counters_keep_only_the_transformer_share(ensemble):
    ensemble.pipeline.model3.pred_counts = np.zeros(3)
    t = np.array([[0.9, 0.1]])
    got = ensemble._attention_weighted_ensemble(t, np.array([[0.2, 0.8]]), np.array([[0.7, 0.3]]))
    a = np.array([0.7, 0.3])
    trust = 1 + np.sum(a * np.log(a + 1e-8)) / np.log(2)
    np.testing.assert_allclose(got, trust * t / (1 + 1e-8))


@pytest.mark.parametrize("attn", [[np.array([0.3, 0.7])], []])
def test_attention_rows_past_the_entries(ensemble, attn):
    t, m = np.array([[0.9, 0.1], [0.4, 0.6], [0.5, 0.5]]), np.array([[0.2, 0.8]] * 3)
    got = ensemble._attention_weighted_ensemble(t, m, attn)
    aniso = ensemble.anisotropy_measurement(attn)
    np.testing.assert_allclose(got, attention_reference(t, m, attn, [1, 1, 1], aniso))
    assert got.shape == (3, 2) and np.isfinite(got).all()


def test_attention_empty_batch(ensemble):
    got = ensemble._attention_weighted_ensemble(np.zeros((0, 3)), np.zeros((0, 4)), np.zeros((0, 2, 2)))
    assert got.shape == (0, 4)


@pytest.mark.parametrize("attn, error", [(0.6, TypeError), ([np.array([])], ValueError)])
def test_attention_unusable_entries_raise(ensemble, attn, error):
    with pytest.raises(error):
        ensemble._attention_weighted_ensemble(np.array([[0.5, 0.5]]), np.array([[0.5, 0.5]]), attn)


# ---------------------------------------------------------------- anisotropy

@pytest.mark.parametrize("x, expected, line", [
    (np.array([[0.7]]), 0.45, GRADIENT_LINE),
    (np.array([[0.2, 0.9]]), 1e-5, None),
    (np.array([[0.5, 0.5]]), 0.45, None),
    (np.full((3, 4), 2.0), 0.0, None),
    (np.array([1.0, 5.0, 2.0]), 0.0, None),
    (np.full((2, 3), np.nan), 0.0, None),
    (3.0, 0.45, None),
    (np.array([4.0]), 0.45, "[!] Cant calculate anisotropy due to: too many indices for array: "
                            "array is 1-dimensional, but 2 were indexed"),
    (["some", "texts"], 0.45, "[!] Cant calculate anisotropy due to: list indices must be integers or slices, "
                              "not tuple"),
])
def test_anisotropy_edges(ensemble, printed, x, expected, line):
    assert ensemble.anisotropy_measurement(x) == pytest.approx(expected, abs=1e-12)
    assert printed() == ([line] if line else [])


@pytest.mark.parametrize("shape", [(4, 5), (3, 2, 6), (1, 3, 12), (2, 2, 3, 3)])
def test_anisotropy_matches_the_gradient_formula(ensemble, shape):
    x = np.random.default_rng(len(shape)).random(shape)
    assert ensemble.anisotropy_measurement(x) == pytest.approx(aniso_reference(x), rel=1e-12)


def test_anisotropy_kernel_road(ensemble, kernels):
    seen = []
    kernels("optimized_anisotropy", lambda a: seen.append(a) or 0.123)
    assert ensemble.anisotropy_measurement(np.ones((2, 3, 4), dtype=np.float32)) == 0.123
    assert ensemble.anisotropy_measurement([1, 2, 3]) == 0.123
    assert [a.shape for a in seen] == [(2, 12), (3, 1)]
    assert all(a.dtype == np.float64 for a in seen)
    with pytest.raises(IndexError):
        ensemble.anisotropy_measurement(2.0)
