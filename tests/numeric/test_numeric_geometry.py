"""CME encoders and anisotropy scores of the three classes that carry them."""
import warnings

import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import GeometricWeightShaping
from CorvantisIntegratedModule._core import _numeric_methods as M

EMPTY_MSG = "[!] X size is 0, CME Will be replaced by minimum confidence threshold"


class StubTransformer:
    """Duck-typed Transformer: the attributes and methods the score copies reach."""

    def __init__(self, attn_dropout_rate=0.0):
        self.attn_dropout_rate = attn_dropout_rate

    def _sanitize_string_chars(self, x):
        if isinstance(x, str):
            return np.fromstring(x.replace("[", "").replace("]", "").strip(), sep=" ", dtype=np.float64)
        return x

    def CME_Encoder(self, x):
        return M.Transformer_CME_Encoder(self, x)

    def anisotropy_measurement(self, x):
        return M.Transformer_anisotropy_measurement(self, x)


class StubMLP:
    pass


def mlp_cme(x):
    return M.MLP_CME_Encoder(StubMLP(), x)


def mlp_aniso(x):
    return M.MLP_anisotropy_measurement(StubMLP(), x)


def gws():
    return GeometricWeightShaping(4, 3)


# ------------------------------------------------------------------ reference formulas

def ref_lastaxis_cme(X, G, eps=0.0):
    X = np.asarray(X, dtype=np.float64)
    g = np.gradient(np.asarray(G, dtype=np.float64), axis=-1)
    return np.log1p(np.mean(np.linalg.norm(X, axis=-1)) + eps) * np.log1p(np.mean(np.linalg.norm(g, axis=-1)) + eps)


def ref_allaxes_cme(X):
    X = np.asarray(X, dtype=np.float64)
    return np.log1p(np.mean(np.linalg.norm(X, axis=-1))) * np.log1p(np.mean(np.linalg.norm(np.gradient(X), axis=-1)))


def ref_aniso(x):
    G = np.gradient(np.asarray(x, dtype=np.float64))
    val = [np.linalg.norm(g) for g in G]
    return np.std(val) / np.mean(val) + 1e-5


ROWS = np.array([[0.0, 1, 2], [0, 2, 4]])
VEC = np.array([1.0, 2, 4, 8])


@pytest.mark.parametrize("name, fn, x, expected", [
    ("mlp 2x3", mlp_cme, ROWS, 1.8836189707661468),
    ("transformer 2x3", lambda x: StubTransformer().CME_Encoder(x), ROWS, 1.8836360000620296),
    ("shaper 2x3", lambda x: gws().CME_Encoder(x), ROWS, 1.807686834738668),
    ("transformer 1-D", lambda x: StubTransformer().CME_Encoder(x), VEC, 4.283563),
    ("shaper 1-D", lambda x: gws().CME_Encoder(x), VEC, 4.283548),
    ("mlp column", mlp_cme, VEC.reshape(4, 1), np.log1p(3.75) * np.log1p(5.315073)),
    ("shaper column", lambda x: gws().CME_Encoder(x), VEC.reshape(4, 1), np.log1p(3.75) * np.log1p(5.315073)),
    ("mlp zeros", mlp_cme, np.zeros((3, 3)), 0.0),
    ("shaper zeros", lambda x: gws().CME_Encoder(x), np.zeros((3, 3)), 0.0),
    ("transformer zeros", lambda x: StubTransformer().CME_Encoder(x), np.zeros((3, 3)), 1.000009999900001e-05),
    ("transformer text", lambda x: StubTransformer().CME_Encoder(x), "[1 2 4 8]", 4.283563),
])
def test_cme_values(name, fn, x, expected):
    v = fn(x)
    assert isinstance(v, np.float64)
    assert v == pytest.approx(expected, rel=1e-6)


@pytest.mark.parametrize("shape", [(6, 5), (2, 2), (3, 4, 5), (2, 3, 2), (2, 2, 3, 4)])
def test_cme_copies_follow_their_formulas(shape):
    x = np.random.default_rng(sum(shape)).normal(size=shape)
    assert mlp_cme(x) == pytest.approx(ref_lastaxis_cme(x, x), rel=1e-12)
    assert StubTransformer().CME_Encoder(x) == pytest.approx(ref_lastaxis_cme(x, x, 1e-5) + 1e-5, rel=1e-12)
    assert gws().CME_Encoder(x) == pytest.approx(ref_allaxes_cme(x), rel=1e-12)


def test_cme_single_row_and_folded_token_axis():
    row = np.array([[3.0, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8]])
    assert mlp_cme(row) == pytest.approx(ref_lastaxis_cme(row, row), rel=1e-12)
    # The shaper's gradient over both axes fails on one row: the first 10 features feed
    # the gradient term, all features the magnitude term.
    block = row[:, :10].ravel()
    ref = np.log1p(np.linalg.norm(row)) * np.log1p(np.linalg.norm(np.gradient(block)))
    assert gws().CME_Encoder(row) == pytest.approx(ref, rel=1e-12)
    # A 3-D batch whose feature axis has one entry: the gradient runs along the sequence.
    x = np.random.default_rng(1).normal(size=(3, 4, 1))
    ref = np.log1p(np.mean(np.abs(x)) + 1e-5) * np.log1p(
        np.mean(np.linalg.norm(np.gradient(x.reshape(3, 4), axis=-1), axis=-1)) + 1e-5) + 1e-5
    assert StubTransformer().CME_Encoder(x) == pytest.approx(ref, rel=1e-12)


@pytest.mark.parametrize("fn, x, exc", [
    (mlp_cme, VEC, IndexError),                      # 1-D has no second shape entry
    (mlp_cme, [[1.0, 2.0], [3.0, 4.0]], AttributeError),  # a list has no shape
    (lambda x: StubTransformer().CME_Encoder(x), VEC.reshape(4, 1), ValueError),
    (lambda x: gws().CME_Encoder(x), np.array([[5.0]]), ValueError),
    (mlp_cme, 3.0, TypeError),
])
def test_cme_errors_reach_the_caller(fn, x, exc):
    with pytest.raises(exc):
        fn(x)


@pytest.mark.parametrize("fn, expected", [
    (mlp_cme, 0.0),
    (lambda x: gws().CME_Encoder(x), 0.0),
    (lambda x: StubTransformer(0.1).CME_Encoder(x), 0.1),
])
@pytest.mark.parametrize("x", [[], np.zeros((0, 4))])
def test_cme_empty_input(capsys, fn, expected, x):
    assert fn(x) == expected
    assert capsys.readouterr().out == EMPTY_MSG + "\n"


def test_transformer_cme_text_without_numbers_is_empty(capsys):
    assert StubTransformer(0.25).CME_Encoder("[]") == 0.25
    assert capsys.readouterr().out.count(EMPTY_MSG) == 1


def test_cme_nan_passes_through():
    x = np.array([[1.0, np.nan], [2.0, 3.0]])
    assert np.isnan(mlp_cme(x)) and np.isnan(gws().CME_Encoder(x))


# ------------------------------------------------------------------ anisotropy

def transformer_aniso(x):
    return StubTransformer().anisotropy_measurement(x)


ANISO_FUNCS = [mlp_aniso, lambda x: gws().anisotropy_measurement(x), transformer_aniso]


@pytest.mark.parametrize("fn", ANISO_FUNCS)
@pytest.mark.parametrize("x, expected", [
    ([[1, 2], [3, 4]], 1 / 3 + 1e-5),
    (np.array([[0.0, 1, 2]] * 3), 1 + 1e-5),
    (np.array([[1.0, 2, 4, 7]]), 0.3952947),
    (ROWS, 0.10103051443364379),
    (VEC, 0.5020832639036555),
])
def test_anisotropy_values(fn, x, expected):
    v = fn(x)
    assert isinstance(v, np.float64)
    assert v == pytest.approx(expected, rel=1e-6)


def test_anisotropy_fallback_uses_leading_block():
    row = np.arange(15, dtype=np.float64) ** 2
    ref = np.std(np.abs(np.gradient(row[:10]))) / np.mean(np.abs(np.gradient(row[:10]))) + 1e-5
    assert mlp_aniso(row[None, :]) == pytest.approx(ref, rel=1e-12)
    # The Transformer folds (12, 1, 12) to 12 x 12 before cutting its 10 x 10 block; the
    # other copies cut x[:10, :1] from the array as it came, 120 values.
    x = np.random.default_rng(3).normal(size=(12, 1, 12))

    def score(v):
        g = np.abs(np.gradient(v))
        return np.std(g) / np.mean(g) + 1e-5

    assert transformer_aniso(x) == pytest.approx(score(x.reshape(12, 12)[:10, :10].ravel()), rel=1e-12)
    assert mlp_aniso(x) == pytest.approx(score(x[:10, :1].ravel()), rel=1e-12)


@pytest.mark.parametrize("fn", ANISO_FUNCS)
def test_anisotropy_text_and_constant(fn):
    with warnings.catch_warnings():
        warnings.simplefilter("error")          # no spread to measure: NaN, quietly
        assert np.isnan(fn(np.full((3, 3), 7.0)))
    if fn is transformer_aniso:
        assert fn("[1 2 4 8]") == pytest.approx(0.5020832639036555, rel=1e-9)


@pytest.mark.parametrize("fn", ANISO_FUNCS)
@pytest.mark.parametrize("x", [np.array([[5.0]]), np.array([1.0]), np.zeros((0,)), []])
def test_anisotropy_errors_reach_the_caller(fn, x):
    with pytest.raises(Exception):
        fn(x)


# ------------------------------------------------------------------ gradient parity

@pytest.mark.parametrize("shape", [(2,), (7,), (2, 2), (5, 3), (2, 6), (3, 2, 4), (2, 2, 2), (4, 3, 2, 5),
                                   (2, 2, 2, 2)])
def test_gradient_parity_through_anisotropy_and_energy(shape):
    x = np.random.default_rng(len(shape) * 10 + shape[0]).normal(size=shape) * 3
    assert mlp_aniso(x) == pytest.approx(ref_aniso(x), rel=1e-12)
    if len(shape) > 1:
        assert gws().CME_Encoder(x) == pytest.approx(ref_allaxes_cme(x), rel=1e-12)
    assert StubTransformer().CME_Encoder(x) == pytest.approx(ref_lastaxis_cme(x, x, 1e-5) + 1e-5, rel=1e-12)


def test_integer_and_strided_inputs_match_float_copies():
    x = np.arange(24).reshape(4, 6) ** 2
    assert mlp_aniso(x) == pytest.approx(ref_aniso(x), rel=1e-12)
    assert mlp_aniso(x.T) == pytest.approx(ref_aniso(x.T), rel=1e-12)
    assert gws().CME_Encoder(x[:, ::2]) == pytest.approx(ref_allaxes_cme(x[:, ::2]), rel=1e-12)


def test_model_classes_carry_these_scores():
    """The model classes bind the same scores as their own methods."""
    if not hasattr(cim, "Transformer"):
        pytest.skip("Transformer not built yet")
    t = cim.Transformer(50, attn_dropout=0.1)
    assert t.CME_Encoder(ROWS) == pytest.approx(1.8836360000620296, rel=1e-12)
    assert t.CME_Encoder([]) == 0.1
    assert t.anisotropy_measurement(ROWS) == pytest.approx(0.10103051443364379, rel=1e-12)
    w = np.full((2, 2, 4, 4), 0.25)
    assert t.attention_quality_computing(w, CME=2.0) == pytest.approx(0.029804, abs=1e-6)
    if hasattr(cim, "MLP"):
        assert cim.MLP.CME_Encoder(None, ROWS) == pytest.approx(1.8836189707661468, rel=1e-12)
        assert cim.MLP.anisotropy_measurement(None, ROWS) == pytest.approx(0.10103051443364379, rel=1e-12)
