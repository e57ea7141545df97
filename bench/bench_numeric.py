"""Numeric building blocks against the same formulas in plain NumPy.

Times the CME encoders (MLP and weight-shaper copies), the anisotropy score and
calibrated_init on float64 inputs of (256, 64) and (4096, 70), and prints the ratio
numpy_time / native_time (above 1: the native road is faster).
"""
import timeit

import numpy as np

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule._core import _numeric_methods as M

SHAPES = [(256, 64), (4096, 70)]
SIZES_TAIL = [64, 32, 10]


# ---------------------------------------------------------------- NumPy formulas

def np_cme_mlp(x):
    X = np.asarray(x)
    g = np.gradient(x, axis=-1)
    return np.log1p(np.mean(np.linalg.norm(X, axis=-1))) * np.log1p(np.mean(np.linalg.norm(g, axis=-1)))


def np_cme_shaper(x):
    X = np.asarray(x)
    g = np.gradient(x)
    return np.log1p(np.mean(np.linalg.norm(X, axis=-1))) * np.log1p(np.mean(np.linalg.norm(g, axis=-1)))


def np_anisotropy(x):
    val = [np.linalg.norm(v) for v in np.gradient(x)]
    return np.std(val) / np.mean(val) + 1e-5


def np_cme_and_anisotropy(X):
    try:
        G0, G1 = np.gradient(X)
        mean_vec_mag = np.mean(np.concatenate([np.linalg.norm(G0, axis=1), np.linalg.norm(G1, axis=1)]))
        norms = np.array([np.linalg.norm(G0), np.linalg.norm(G1)])
        aniso = float(np.std(norms) / (np.mean(norms) + 1e-12))
    except ValueError:
        mean_vec_mag, aniso = 0.0, 0.0
    x_mag = np.mean(np.linalg.norm(X, axis=1))
    return float(np.log1p(x_mag) * np.log1p(mean_vec_mag)), aniso


def np_principal_directions(X):
    n, d = X.shape
    if n < 2:
        return np.eye(d), d
    Xc = X - X.mean(axis=0, keepdims=True)
    cov = np.atleast_2d(np.cov(Xc, rowvar=False))
    ev, V = np.linalg.eigh(cov)
    ev = np.clip(ev[::-1], 0, None)
    V = V[:, ::-1]
    p = ev / (ev.sum() + 1e-12)
    k = int(np.searchsorted(np.cumsum(p), 0.9) + 1)
    return V, max(1, min(d, k))


def np_layer(X, fan_out, rng, last, gain_slope, last_layer_var, align):
    n, d = X.shape
    cme, aniso = np_cme_and_anisotropy(X)
    aniso = float(np.clip(aniso, 0.0, 0.95)) if align else 0.0
    V, k = np_principal_directions(X)
    W_rand = rng.standard_normal((d, fan_out))
    W_align = V[:, :k] @ rng.standard_normal((k, fan_out))
    W_rand /= W_rand.std() + 1e-12
    W_align /= W_align.std() + 1e-12
    W = np.sqrt(1.0 - aniso) * W_rand + np.sqrt(aniso) * W_align
    cme_ref, _ = np_cme_and_anisotropy(np.random.default_rng(0).standard_normal(X.shape))
    gain = 1.0 + gain_slope * np.tanh(cme - cme_ref)
    z = X @ W
    target = (last_layer_var if last else 2.0) * gain ** 2
    W *= np.sqrt(target / (np.mean(z ** 2) + 1e-12))
    return W


def np_calibrated_init(sizes, X, seed=0, gain_slope=0.2, last_layer_var=1.0, max_samples=4096):
    X = np.asarray(X, dtype=np.float64)
    if X.shape[0] > max_samples:
        idx = np.sort(np.random.default_rng(seed + 12345).choice(X.shape[0], max_samples, replace=False))
        X = X[idx]
    rng = np.random.default_rng(seed)
    h, Ws = X, []
    for i in range(len(sizes) - 1):
        last = i == len(sizes) - 2
        W = np_layer(h, sizes[i + 1], rng, last, gain_slope, last_layer_var, True)
        if not np.all(np.isfinite(W)):
            raise RuntimeError(f"non-finite weights in layer {i}")
        Ws.append(W)
        if not last:
            h = np.maximum(h @ W, 0.0)
    return Ws


# ---------------------------------------------------------------- timing

def best(fn, budget=0.4):
    fn()
    n = 1
    while True:
        t = timeit.timeit(fn, number=n)
        if t > 0.05:
            break
        n *= 4
    reps = max(3, int(budget / t))
    return min(timeit.repeat(fn, number=n, repeat=min(reps, 15))) / n


def row(name, shape, t_np, t_native):
    print(f"{name:<22} {str(shape):<11} numpy {t_np * 1e6:10.1f} us   native {t_native * 1e6:10.1f} us"
          f"   ratio {t_np / t_native:6.2f}x")


def main():
    shaper = cim.GeometricWeightShaping(4, 4)
    print(f"numpy {np.__version__}; ratio = numpy time / native time")
    for shape in SHAPES:
        x = np.random.default_rng(0).normal(size=shape)
        assert np.isclose(M.MLP_CME_Encoder(None, x), np_cme_mlp(x), rtol=1e-10)
        assert np.isclose(shaper.CME_Encoder(x), np_cme_shaper(x), rtol=1e-10)
        assert np.isclose(M.MLP_anisotropy_measurement(None, x), np_anisotropy(x), rtol=1e-10)
        row("CME (MLP copy)", shape, best(lambda: np_cme_mlp(x)), best(lambda: M.MLP_CME_Encoder(None, x)))
        row("CME (shaper copy)", shape, best(lambda: np_cme_shaper(x)), best(lambda: shaper.CME_Encoder(x)))
        row("anisotropy", shape, best(lambda: np_anisotropy(x)),
            best(lambda: M.MLP_anisotropy_measurement(None, x)))
        sizes = [shape[1]] + SIZES_TAIL
        row("calibrated_init", shape, best(lambda: np_calibrated_init(sizes, x), 1.0),
            best(lambda: cim.calibrated_init(sizes, x), 1.0))


if __name__ == "__main__":
    main()
