"""Calibrated weight initialisation and its helpers."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import (_cme_and_anisotropy, _layer, _principal_directions, _scalar, _uniform_layer,
                                       calibrated_init)


def data(n=200, d=6, seed=0):
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(n, 2))
    mix = rng.normal(size=(2, d))
    return base @ mix + 0.1 * rng.normal(size=(n, d))


def ref_cme_aniso(X):
    try:
        G0, G1 = np.gradient(X)
        mvm = np.mean(np.concatenate([np.linalg.norm(G0, axis=1), np.linalg.norm(G1, axis=1)]))
        norms = [np.linalg.norm(G0), np.linalg.norm(G1)]
        aniso = np.std(norms) / (np.mean(norms) + 1e-12)
    except ValueError:
        mvm, aniso = 0.0, 0.0
    return np.log1p(np.mean(np.linalg.norm(X, axis=1))) * np.log1p(mvm), aniso


@pytest.mark.parametrize("X", [data(), data(7, 3, 1), np.arange(12.0).reshape(3, 4) ** 1.5, np.ones((1, 5)),
                               np.ones((5, 1)) * 3, np.full((4, 4), 2.5)])
def test_cme_and_anisotropy(X):
    cme, aniso = _cme_and_anisotropy(X)
    assert type(cme) is float and type(aniso) is float
    want = ref_cme_aniso(X)
    assert (cme, aniso) == pytest.approx(want, rel=1e-12, abs=1e-15)


@pytest.mark.parametrize("X", [np.ones((1, 5)), np.ones((5, 1)), np.full((4, 4), 2.5)])
def test_cme_and_anisotropy_degenerate_is_zero(X):
    cme, aniso = _cme_and_anisotropy(X)
    assert aniso == 0.0 and (cme == 0.0 or X.shape[0] > 1 and X.shape[1] > 1 and cme == 0.0)


# ------------------------------------------------------------------ principal directions

def test_principal_directions_spectrum_matches_numpy():
    X = data(300, 7)
    V, k = _principal_directions(X)
    cov = np.atleast_2d(np.cov(X - X.mean(axis=0, keepdims=True), rowvar=False))
    ev = np.clip(np.linalg.eigh(cov)[0][::-1], 0, None)
    assert k == max(1, min(7, int(np.searchsorted(np.cumsum(ev / (ev.sum() + 1e-12)), 0.9) + 1)))
    np.testing.assert_allclose(V.T @ V, np.eye(7), atol=1e-12)
    np.testing.assert_allclose(cov @ V, V * ev, atol=1e-10)  # columns are eigenvectors, strongest first


def test_principal_directions_cases():
    V, k = _principal_directions(np.ones((1, 4)))
    assert k == 4 and np.array_equal(V, np.eye(4))
    t = np.linspace(0, 1, 20)
    V, k = _principal_directions(np.column_stack([t, 2 * t + 1, np.full(20, 3.0)]))
    assert k == 1
    np.testing.assert_allclose(np.abs(V[:, 0]), np.array([1, 2, 0]) / np.sqrt(5), atol=1e-12)
    V, k = _principal_directions(np.full((6, 3), 1.5))
    assert k == 3
    with pytest.raises(IndexError):
        _principal_directions(np.ones(5))


# ------------------------------------------------------------------ uniform layer

@pytest.mark.parametrize("last, llv, target", [(False, 1.0, 2.0), (True, 0.5, 0.5)])
def test_uniform_layer_matches_formula(last, llv, target):
    X = data(50, 4)
    W, info = _uniform_layer(X, 3, np.random.default_rng(9), last=last, last_layer_var=llv)
    assert info == {"base": "uniform"}
    ref = np.random.default_rng(9).uniform(-1.0, 1.0, size=(4, 3))
    ref *= np.sqrt(target / (np.mean((X @ ref) ** 2) + 1e-12))
    np.testing.assert_allclose(W, ref, rtol=1e-12)
    assert np.mean((X @ W) ** 2) == pytest.approx(target, rel=1e-9)


def test_uniform_layer_keywords_are_required():
    with pytest.raises(TypeError):
        _uniform_layer(data(), 3, np.random.default_rng(0))
    with pytest.raises(TypeError):
        _uniform_layer(data(), 3, np.random.default_rng(0), True, 1.0)


# ------------------------------------------------------------------ geometric layer

def ref_gain(X, gain_slope):
    cme = ref_cme_aniso(X)[0]
    cme_ref = ref_cme_aniso(np.random.default_rng(0).standard_normal(X.shape))[0]
    return 1.0 + gain_slope * np.tanh(cme - cme_ref)


def test_layer_without_alignment_is_the_calibrated_gaussian_draw():
    X = data(80, 5)
    rng = np.random.default_rng(3)
    W, info = _layer(X, 7, rng, last=False, gain_slope=0.2, last_layer_var=1.0, align=False)
    twin = np.random.default_rng(3)
    Wr = twin.standard_normal((5, 7))
    _, k = _principal_directions(X)
    twin.standard_normal((k, 7))  # both draws are taken whatever align is
    assert rng.random() == twin.random()
    gain = ref_gain(X, 0.2)
    Wr = Wr / (Wr.std() + 1e-12)
    Wr *= np.sqrt(2.0 * gain ** 2 / (np.mean((X @ Wr) ** 2) + 1e-12))
    np.testing.assert_allclose(W, Wr, rtol=1e-10)
    assert list(info) == ["cme", "aniso", "k", "gain"]
    assert info["aniso"] == 0.0 and info["k"] == k and type(info["gain"]) is float
    assert info["cme"] == pytest.approx(ref_cme_aniso(X)[0], rel=1e-12)
    assert info["gain"] == pytest.approx(gain, rel=1e-12)


@pytest.mark.parametrize("last, gain_slope, llv", [(False, 0.0, 1.0), (True, 0.0, 0.7), (True, 0.3, 1.0)])
def test_layer_mixes_principal_directions_and_calibrates(last, gain_slope, llv):
    X = data(120, 6, seed=4)
    W, info = _layer(X, 9, np.random.default_rng(1), last=last, gain_slope=gain_slope, last_layer_var=llv,
                     align=True)
    assert W.shape == (6, 9)
    assert info["aniso"] == pytest.approx(np.clip(ref_cme_aniso(X)[1], 0, 0.95), rel=1e-12)
    target = (llv if last else 2.0) * ref_gain(X, gain_slope) ** 2
    assert np.mean((X @ W) ** 2) == pytest.approx(target, rel=1e-9)
    if gain_slope == 0.0:
        assert info["gain"] == 1.0
    # Outside the span of the first k principal directions only the isotropic draw remains.
    twin = np.random.default_rng(1)
    Wr = twin.standard_normal((6, 9))
    Wr = Wr / (Wr.std() + 1e-12)
    V, k = _principal_directions(X)
    Vk = V[:, :k]
    outside_w = W - Vk @ (Vk.T @ W)
    outside_r = Wr - Vk @ (Vk.T @ Wr)
    c = np.sum(outside_w * outside_r) / np.sum(outside_r * outside_r)
    assert c > 0
    np.testing.assert_allclose(outside_w, c * outside_r, atol=1e-10)


def test_layer_reads_scores_from_the_package(monkeypatch):
    monkeypatch.setattr(cim, "_cme_and_anisotropy", lambda X: (0.0, 2.5))
    _, info = _layer(data(), 4, np.random.default_rng(0), last=True, gain_slope=0.2, last_layer_var=1.0, align=True)
    assert info["aniso"] == 0.95 and info["gain"] == 1.0


def test_layer_zero_input_and_arguments():
    W, _ = _layer(np.zeros((10, 3)), 2, np.random.default_rng(0), last=False, gain_slope=0.0, last_layer_var=1.0,
                  align=False)
    twin = np.random.default_rng(0).standard_normal((3, 2))
    np.testing.assert_allclose(W, twin / (twin.std() + 1e-12) * np.sqrt(2.0 / 1e-12), rtol=1e-9)
    with pytest.raises(TypeError):
        _layer(data(), 4, np.random.default_rng(0), last=True, gain_slope=0.2, last_layer_var=1.0)
    with pytest.raises(ValueError):
        _layer(np.ones(5), 4, np.random.default_rng(0), last=True, gain_slope=0.2, last_layer_var=1.0, align=True)


# ------------------------------------------------------------------ calibrated_init

def test_calibrated_init_repeats_for_a_seed():
    X = data(300, 6)
    a = calibrated_init([6, 16, 8, 3], X, 5)
    b = calibrated_init([6, 16, 8, 3], X, 5)
    c = calibrated_init([6, 16, 8, 3], X, 6)
    assert [w.shape for w in a] == [(6, 16), (16, 8), (8, 3)]
    assert all(np.array_equal(x, y) for x, y in zip(a, b))
    assert not np.array_equal(a[0], c[0])


def test_calibrated_init_samples_rows_in_order():
    X = data(41, 4)
    full = calibrated_init([4, 3], X, 2, max_samples=41)
    assert all(np.array_equal(x, y) for x, y in zip(full, calibrated_init([4, 3], X, 2, max_samples=100)))
    sampled = calibrated_init([4, 3], X, 2, max_samples=40)
    idx = np.sort(np.random.default_rng(2 + 12345).choice(41, 40, replace=False))
    same = calibrated_init([4, 3], X[idx], 2, max_samples=40)
    assert np.array_equal(sampled[0], same[0])


@pytest.mark.parametrize("kw, bases", [
    ({}, "geometric"),
    ({"bits": 2}, "uniform"),
    ({"bits": 3}, "geometric"),
    ({"bits": 4, "flat_max_bits": 4}, "uniform"),
    ({"base": "uniform", "bits": 8}, "uniform"),
    ({"base": "geometric", "bits": 1}, "geometric"),
])
def test_calibrated_init_base_choice(kw, bases):
    ws, infos = calibrated_init([6, 5, 2], data(), return_info=True, **kw)
    assert [i["base"] for i in infos] == [bases, bases]
    if bases == "uniform":
        assert infos == [{"base": "uniform"}] * 2
    else:
        assert list(infos[0]) == ["cme", "aniso", "k", "gain", "base"]


def test_uniform_base_calibrates_every_layer():
    X = data(100, 6)
    ws = calibrated_init([6, 10, 7, 3], X, base="uniform", last_layer_var=0.4)
    h = X
    for i, w in enumerate(ws):
        z = h @ w
        assert np.mean(z ** 2) == pytest.approx(0.4 if i == 2 else 2.0, rel=1e-9)
        h = np.maximum(z, 0.0)


def test_geometric_without_alignment_reports_zero_aniso():
    _, infos = calibrated_init([6, 5, 2], data(), align=False, return_info=True)
    assert [i["aniso"] for i in infos] == [0.0, 0.0]


def test_calibrated_init_single_size():
    assert calibrated_init([4], np.ones((3, 4))) == []
    assert calibrated_init([4], np.ones((3, 4)), return_info=True) == ([], [])


@pytest.mark.parametrize("sizes, X, kw, exc, msg", [
    ([4, 2], np.ones((10, 3)), {}, ValueError, r"X must be \(n, 4\), got \(10, 3\)"),
    ([4, 2], np.ones(4), {}, ValueError, r"X must be \(n, 4\), got \(4,\)"),
    ([3, 2], np.ones((5, 3)), {"base": "AUTO"}, ValueError, "base must be 'auto', 'geometric' or 'uniform'"),
    ([3, 2], np.ones((5, 3)), {"base": None}, ValueError, "base must be"),
    ([3, 2], np.array([[1.0, np.nan, 2.0]] * 4), {"base": "uniform"}, RuntimeError,
     r"non-finite weights in layer 0; check X for NaN/inf or constant columns"),
])
def test_calibrated_init_errors(sizes, X, kw, exc, msg):
    with pytest.raises(exc, match=msg):
        calibrated_init(sizes, X, **kw)


def test_calibrated_init_signature():
    with pytest.raises(TypeError):
        calibrated_init([3, 2], np.ones((5, 3)), 0, 0.2)  # only three positional arguments
    with pytest.raises(TypeError):
        calibrated_init([3, 2])


# ------------------------------------------------------------------ _scalar

@pytest.mark.parametrize("v, expected", [
    (np.float64(0.5), 0.5),
    (np.array([3]), 3),
    (np.array([[1, 2]]), [[1, 2]]),
    (np.array([]), []),
    (np.array(2.5), 2.5),
    (np.bool_(True), True),
    (np.int64(7), 7),
])
def test_scalar(v, expected):
    got = _scalar(v)
    assert got == expected and type(got) is type(expected)


def test_scalar_passes_other_objects_through():
    s = "text"
    assert _scalar(s) is s
