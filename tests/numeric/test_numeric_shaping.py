"""GeometricWeightShaping: spectral encoders and the two shaping methods."""
import pickle

import numpy as np
import pytest

from CorvantisIntegratedModule import GeometricWeightShaping


@pytest.fixture
def shaper():
    return GeometricWeightShaping(5, 3)


def varied(n=12, d=4, seed=0):
    return np.random.default_rng(seed).normal(size=(n, d)) * np.arange(1, d + 1)


def test_constructor_state_and_pickle():
    g = GeometricWeightShaping(output_size=2, input_size=7)
    assert vars(g) == {"input_size": 7, "output_size": 2}
    assert vars(pickle.loads(pickle.dumps(g))) == vars(g)
    with pytest.raises(TypeError):
        GeometricWeightShaping(3)


# ------------------------------------------------------------------ spectral_signature

def ref_signature(X, k=5):
    ev = np.sort(np.linalg.eigvalsh(np.cov(X, rowvar=False, ddof=1)))[::-1]
    return ev[:k] / (ev.sum() + 1e-8)


def test_signature_of_varied_matrix(shaper, capsys):
    X = varied(6, 3)
    s = shaper.spectral_signature(X, None)
    assert s.shape == (3,) and np.all(np.diff(s) <= 0) and 0.999 < s.sum() < 1
    np.testing.assert_allclose(s, ref_signature(X), rtol=1e-10)
    np.testing.assert_allclose(shaper.spectral_signature(X, None, k=2), ref_signature(X, 2), rtol=1e-10)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("rows", [
    np.vstack([np.linspace(-1, 2, 300), np.cos(np.arange(300.0))]),  # two wide rows: a rank-one covariance
    np.array([[1.0, 5.0, -2.0], [4.0, 1.0, 0.5]]),
    np.array([[3.0, 3.0], [3.0, 3.0]]),  # no spread at all
])
def test_signature_of_two_rows(shaper, rows):
    np.testing.assert_allclose(shaper.spectral_signature(rows, None, k=4), ref_signature(rows, 4), rtol=1e-9,
                               atol=1e-12)


@pytest.mark.parametrize("noise, cols, message", [
    (np.arange(8.0), 2, None),
    (np.arange(3.0), 4, None),
    (np.ones((11, 2)) * np.arange(11)[:, None] ** 2, 3, "[⚠️] spectral_signature: row count mismatch, truncated to 8 rows"),
])
def test_signature_attaches_noise_to_one_column(shaper, capsys, noise, cols, message):
    X = np.arange(8.0) ** 1.5
    s = shaper.spectral_signature(X[:, None], noise)
    if noise.ndim == 1 and len(noise) == 8:
        full = np.column_stack([X, noise])
    elif noise.ndim == 1:
        full = np.hstack([X[:, None], np.tile(noise, (8, 1))])
    else:
        full = np.hstack([X[:, None], noise[:8]])
    assert full.shape[1] == cols
    np.testing.assert_allclose(s, ref_signature(full), rtol=1e-9, atol=1e-15)
    assert capsys.readouterr().out == ("" if message is None else message + "\n")


def test_signature_degenerate_paths(shaper, capsys):
    np.testing.assert_array_equal(shaper.spectral_signature(np.ones((1, 4)), None), np.zeros(5))
    assert capsys.readouterr().out == (
        "[⚠️] spectral_signature: only 1 sample(s), cannot compute covariance — returning zeros\n")
    np.testing.assert_array_equal(shaper.spectral_signature(np.full((6, 3), 2.0), None), np.zeros(3))
    assert capsys.readouterr().out == ""
    # A matrix with several columns never looks at the noise.
    X = varied()
    np.testing.assert_array_equal(shaper.spectral_signature(X, None), shaper.spectral_signature(X, np.ones(99)))


def test_similarity(shaper):
    a, b = varied(10, 3), varied(10, 6, seed=1)
    noise = np.ones((10, 3))
    assert shaper.spectral_similarity(a, a, noise) == 1.0
    sa, sb = ref_signature(a), ref_signature(b)
    want = np.exp(-np.linalg.norm(sa[:3] - sb[:3]))
    assert shaper.spectral_similarity(a, b, noise) == pytest.approx(want, rel=1e-9)


# ------------------------------------------------------------------ eigenvalue_encoder

def ref_encoder(shaper, x):
    """The encoder's formula, drawing from the global generator in the same order."""
    eps = 1e-5
    raw = np.asarray(x)
    cmr = 1.0 / (1.0 + np.exp(-shaper.CME_Encoder(raw))) + eps
    mag = np.mean(np.linalg.norm(raw, axis=-1))
    if raw.ndim > 2:
        raw = raw.reshape(raw.shape[0], -1)
    aniso = shaper.anisotropy_measurement(raw)
    noise = np.random.uniform(0, mag, raw.shape)
    X = np.vstack((raw, noise))
    if X.shape[1] == 1:
        X = np.hstack((raw, noise))
    ev = np.linalg.eigh(np.cov(X, rowvar=False))[0][::-1]
    energy = np.cumsum(ev) / np.sum(ev)
    ec = np.std(1.0 / (1.0 + np.exp(-energy)))
    k = np.searchsorted(energy, 0.9) + 1
    trA = k / (1.0 - aniso) + eps
    trB = (0.5 + ec) / (1.0 + trA ** 2)
    trC = (1 / 6 + cmr) / (1.0 - trB ** 2) + eps
    if np.isnan(trC) or np.isinf(trC):
        trC = (trB ** 2 - 1.0) * aniso + eps
        if np.isnan(trC) or np.isinf(trC):
            trC = 1.0 - cmr
    fp = np.random.uniform(min(trC, 0), max(trC, 0), X.shape)
    return k, fp, noise


@pytest.mark.parametrize("x", [varied(12, 4), varied(9, 1), np.random.default_rng(2).normal(size=(6, 3, 2)),
                               np.arange(20.0).reshape(10, 2) ** 2])
def test_eigenvalue_encoder_matches_formula(shaper, x):
    np.random.seed(11)
    k, fp, noise = shaper.eigenvalue_encoder(x)
    np.random.seed(11)
    with np.errstate(all="ignore"):
        rk, rfp, rnoise = ref_encoder(shaper, x)
    assert k == rk and isinstance(k, np.integer) and k >= 1
    np.testing.assert_array_equal(noise, rnoise)
    np.testing.assert_allclose(fp, rfp, rtol=1e-9)
    n = x.shape[0]
    assert noise.shape == (n, int(np.prod(x.shape[1:])))
    assert fp.shape == ((n, 2) if noise.shape[1] == 1 else (2 * n, noise.shape[1]))


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_eigenvalue_encoder_zero_matrix(shaper):
    # No spectrum: the noise scale falls back twice, to 1 - CMR.
    k, fp, noise = shaper.eigenvalue_encoder(np.zeros((5, 3)))
    cmr = 1.0 / (1.0 + np.exp(-0.0)) + 1e-5
    assert k == 1 and np.all(noise == 0) and fp.shape == (10, 3)
    assert np.all((fp >= 0) & (fp < 1.0 - cmr)) and fp.max() > 0


# ------------------------------------------------------------------ shaping

@pytest.mark.parametrize("x", [varied(20, 6), varied(8, 2), np.random.default_rng(3).random((7, 2, 3)),
                               [[1.0, 2.0, 4.0], [2.0, 0.5, 1.0], [3.0, 3.0, 0.0]]])
def test_shaping_shapes_and_range(shaper, x):
    w = shaper.weight_shaping(x)
    assert w.shape == (5, 3) and w.dtype == np.float64
    assert np.all(w >= 0) and np.all(w < 1)
    assert w.max() > 0.99
    assert shaper.corvantis_weight_shaping(np.asarray(x).reshape(len(x), -1)).shape == (5, 3)


def test_shaping_differs_between_calls_and_repeats_from_numpys_seed(shaper):
    x = varied()
    np.random.seed(11)
    first, second = shaper.weight_shaping(x), shaper.weight_shaping(x, type="ignored")
    assert not np.array_equal(first, second)
    # Every draw is NumPy's process-wide generator's: seeding it repeats the matrices (they
    # start a Transformer's output projection and an LSTM's readout).
    np.random.seed(11)
    np.testing.assert_array_equal(shaper.weight_shaping(x), first)
    np.random.seed(12)
    a = shaper.corvantis_weight_shaping(x)
    np.random.seed(12)
    np.testing.assert_array_equal(shaper.corvantis_weight_shaping(x), a)


class Capture(GeometricWeightShaping):
    def corvantis_weight_shaping(self, x):
        self.seen = np.array(x)
        return np.full((self.input_size, self.output_size), 4.0)


def test_shaping_cleans_input_through_the_object():
    g = Capture(2, 2)
    out = g.weight_shaping(np.array([[np.nan, 1.0], [np.inf, -np.inf], [2.0, 3.0]]))
    np.testing.assert_array_equal(g.seen, [[0.0, 1.0], [1e99, -1e99], [2.0, 3.0]])
    np.testing.assert_allclose(out, 4.0 / (4.0 + 1e-5))


@pytest.mark.parametrize("x", [np.full((4, 3), 2.0), np.zeros((4, 3)), np.array([[np.nan, np.nan], [0.0, 0.0]])])
def test_constant_input_is_replaced_by_global_draw(x):
    g = Capture(2, 2)
    np.random.seed(5)
    g.weight_shaping(x)
    np.random.seed(5)
    np.testing.assert_array_equal(g.seen, np.random.uniform(0, 1, size=np.shape(x)))


def test_shaping_rejects_non_arrays(shaper):
    with pytest.raises(AttributeError):
        shaper.weight_shaping((1.0, 2.0))
    with pytest.raises(Exception):
        shaper.weight_shaping([[1.0]])
