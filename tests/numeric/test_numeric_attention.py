"""Attention-quality scores of the Transformer (the plain one and the robust one)."""
import numpy as np
import pytest

from CorvantisIntegratedModule._core import _numeric_methods as M

EPS = 1e-5


class StubTransformer:
    attn_dropout_rate = 0.0

    def _sanitize_string_chars(self, x):
        return x

    def CME_Encoder(self, x):
        return M.Transformer_CME_Encoder(self, x)

    def anisotropy_measurement(self, x):
        return M.Transformer_anisotropy_measurement(self, x)

    def attention_quality_computing(self, attn_weights, CME=None, mask=None):
        return M.Transformer_attention_quality_computing(self, attn_weights, CME, mask)

    def robust_attention_quality_computing(self, attn_weights, CME=None, mask=None):
        return M.Transformer_robust_attention_quality_computing(self, attn_weights, CME, mask)


class Recorder(StubTransformer):
    """A subclass whose robust score is reached through the object."""

    def __init__(self):
        self.calls = []

    def robust_attention_quality_computing(self, attn_weights, CME=None, mask=None):
        self.calls.append((np.array(attn_weights), CME, mask))
        return 0.42


def ref_quality(w, CME=None):
    """The even-shape score, written from its formula."""
    b, h, s, L = w.shape
    grads = np.gradient(w)
    norms = np.linalg.norm(np.stack([g.ravel() for g in grads]), axis=1)
    if CME is None:
        CME = np.log(1 + np.linalg.norm(w) / w.size) * np.log(1 + norms.mean())
    cmr = 1 / (1 + np.exp(-float(CME)))
    aniso = norms.std() / (norms.mean() + EPS)
    flat = w.reshape(b * h * s, s)
    ent = np.mean(np.sum(-flat * np.log(flat + EPS), axis=1))
    q = (1 - cmr) + EPS * aniso
    score = q * (1 - ent / np.log(s + EPS)) + q * flat.max(axis=1).mean() + aniso * np.clip(flat.var() * s, 0, 1)
    return float(np.clip(score, 0, 1))


def ref_robust(w, CME, aniso):
    s = w.shape[2]
    ent = -np.sum(w * np.log(w + EPS), axis=-1)
    cmr = 1 / (1 + np.exp(-CME))
    q = (1 - cmr) + EPS * aniso
    score = q * (1 - ent.mean() / np.log(s)) + q * w.max(axis=-1).mean() + aniso * np.clip(w.var() * s, 0, 1)
    return np.clip(score, 0, 1)


def identity_attention():
    return np.broadcast_to(np.eye(2), (2, 2, 2, 2)).copy()


@pytest.mark.parametrize("weights, CME, expected", [
    (np.full((2, 2, 4, 4), 0.25), None, 0.125015),
    (np.full((2, 2, 4, 4), 0.25), 2.0, 0.029804),
    (identity_attention(), None, 1.0),
])
def test_quality_values(weights, CME, expected):
    v = StubTransformer().attention_quality_computing(weights, CME)
    assert type(v) is float
    assert v == pytest.approx(expected, abs=1e-6)


def test_identity_attention_intermediates():
    w = identity_attention()
    norms = [np.linalg.norm(g) for g in np.gradient(w)]
    assert norms == pytest.approx([0, 0, 4, 4])
    cme = np.log1p(np.linalg.norm(w) / w.size) * np.log1p(np.mean(norms))
    assert cme == pytest.approx(0.178831, abs=1e-6)


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_quality_matches_formula_on_softmax_weights(seed):
    rng = np.random.default_rng(seed)
    logits = rng.normal(size=(2, 4, 6, 6)) * 2
    w = np.exp(logits) / np.exp(logits).sum(-1, keepdims=True)
    assert StubTransformer().attention_quality_computing(w) == pytest.approx(ref_quality(w), abs=1e-12)
    assert StubTransformer().attention_quality_computing(w, CME=0.7) == pytest.approx(ref_quality(w, 0.7), abs=1e-12)


@pytest.mark.parametrize("shape", [(1, 2, 4, 4), (2, 3, 4, 4), (2, 2, 5, 5)])
def test_odd_shapes_go_to_the_robust_score_with_masked_weights(shape):
    rng = np.random.default_rng(0)
    w = rng.random(shape)
    w /= w.sum(-1, keepdims=True)
    mask = np.ones((shape[0], 1, 1, shape[3]))
    mask[..., -1] = 0
    t = Recorder()
    assert t.attention_quality_computing(w, CME=1.5, mask=mask) == 0.42
    (got, cme, got_mask), = t.calls
    masked = w * mask
    masked = masked / (masked.sum(-1, keepdims=True) + EPS)
    assert np.allclose(got, masked, rtol=0, atol=1e-15)
    assert cme == 1.5 and got_mask is mask


def test_mask_zeroing_a_row_keeps_it_zero():
    w = np.full((2, 2, 4, 4), 0.25)
    mask = np.ones((2, 2, 4, 4))
    mask[0, 0, 1, :] = 0
    masked = w * mask
    masked = masked / (masked.sum(-1, keepdims=True) + EPS)
    v = StubTransformer().attention_quality_computing(w, mask=mask)
    assert v == pytest.approx(ref_quality(masked), abs=1e-12)


@pytest.mark.parametrize("weights, exc", [
    (np.ones((2, 4, 4)), ValueError),          # three dimensions
    (np.ones((2, 2, 4, 2)) / 2, ValueError),   # key length differs from seq_len
    (np.ones((0, 2, 4, 4)), ValueError),       # no gradient on an empty axis
])
def test_quality_errors_reach_the_caller(weights, exc):
    with pytest.raises(exc):
        StubTransformer().attention_quality_computing(weights)


# ------------------------------------------------------------------ robust score

def test_robust_score_follows_formula_and_uses_the_objects_scores():
    rng = np.random.default_rng(5)
    w = rng.random((1, 3, 5, 5))
    w /= w.sum(-1, keepdims=True)
    t = StubTransformer()
    v = t.robust_attention_quality_computing(w)
    assert isinstance(v, np.float64)
    cme = t.CME_Encoder(w)
    aniso = t.anisotropy_measurement(w)
    assert v == pytest.approx(ref_robust(w, cme, aniso), abs=1e-12)
    # A given CME is used directly.
    assert t.robust_attention_quality_computing(w, CME=3.0) == pytest.approx(ref_robust(w, 3.0, aniso), abs=1e-12)


def test_robust_score_reaches_overridden_scores():
    class Custom(StubTransformer):
        def CME_Encoder(self, x):
            return 0.0

        def anisotropy_measurement(self, x):
            return 0.0

    w = np.full((1, 1, 4, 4), 0.25)
    # CMR 0.5, no anisotropy: 0.5 * norm_entropy + 0.5 * 0.25
    ent = -4 * 0.25 * np.log(0.25 + EPS)
    assert Custom().robust_attention_quality_computing(w) == pytest.approx(0.5 * (1 - ent / np.log(4)) + 0.125)


def test_robust_one_hot_rows_with_zero_cme_score_one():
    w = np.zeros((1, 1, 3, 3))
    w[0, 0, [0, 1, 2], [2, 0, 1]] = 1
    assert StubTransformer().robust_attention_quality_computing(w, CME=0.0) == 1.0


def test_robust_rejects_three_dimensions():
    with pytest.raises(ValueError):
        StubTransformer().robust_attention_quality_computing(np.ones((2, 3, 3)))
