"""The pipeline's feature layer against the same formulas in NumPy and scikit-learn.

CME and anisotropy on a seeded 1,000 x 70 float64 matrix, the cosine of two 70-long
vectors (against a NumPy dot-and-norm and scikit-learn's cosine_similarity on one pair),
and the coercion entry on a float64 2-D array (against numpy.asarray). Prints each ratio
reference_time / native_time (above 1: the native road is faster).
"""
import contextlib
import io
import timeit

import numpy as np
from sklearn.metrics.pairwise import cosine_similarity as sk_cosine

with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim


def np_cme(X, ct=0.45):
    X = np.squeeze(np.asarray(X))
    g = np.gradient(X)
    cme = np.log(1 + np.linalg.norm(X)) * np.log(1 + np.linalg.norm(g))
    return cme if cme > 1e-5 else 1.0 - ct + 1e-5


def np_anisotropy(x, ct=0.45):
    x = np.squeeze(np.asarray(x))
    norms = np.linalg.norm(np.stack(np.gradient(x), axis=-1), axis=-1)
    v = norms[np.isfinite(norms)]
    a = np.std(v) / (np.mean(v) + 1e-5)
    return a if np.isfinite(a) else ct


def np_cosine(a, b):
    return np.clip(np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b)), -1.0, 1.0)


def best(fn, number):
    return min(timeit.repeat(fn, number=number, repeat=5)) / number


def main():
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.confidence_threshold = 0.45
    rng = np.random.default_rng(0)
    X = rng.standard_normal((1000, 70))
    a, b = rng.standard_normal(70), rng.standard_normal(70)
    assert abs(p.CME_Encoder(X) - np_cme(X)) < 1e-9
    assert abs(p.anisotropy_measurement(X) - np_anisotropy(X)) < 1e-9
    assert abs(p.cosine_robust_similarity(a, b) - sk_cosine(a[None], b[None])[0, 0]) < 1e-12

    rows = [
        ("CME_Encoder 1000x70", best(lambda: np_cme(X), 50), best(lambda: p.CME_Encoder(X), 50), "NumPy", 3.0),
        ("anisotropy_measurement 1000x70", best(lambda: np_anisotropy(X), 50),
         best(lambda: p.anisotropy_measurement(X), 50), "NumPy", 3.0),
        ("cosine_robust_similarity 70", best(lambda: np_cosine(a, b), 2000),
         best(lambda: p.cosine_robust_similarity(a, b), 2000), "NumPy dot/norm", None),
        ("cosine_robust_similarity 70", best(lambda: sk_cosine(a[None], b[None]), 500),
         best(lambda: p.cosine_robust_similarity(a, b), 2000), "scikit-learn", 10.0),
        ("_safe_to_2d_float 1000x70", best(lambda: np.asarray(X), 20000),
         best(lambda: p._safe_to_2d_float(X), 20000), "numpy.asarray", 0.5),
    ]
    print(f"{'operation':34s} {'reference':>15s} {'ref µs':>10s} {'native µs':>10s} {'ratio':>8s}  aim")
    for name, ref, nat, ref_name, aim in rows:
        ratio = ref / nat
        aim_text = "" if aim is None else (f">= {aim:g}x " + ("met" if ratio >= aim else "MISSED"))
        print(f"{name:34s} {ref_name:>15s} {ref * 1e6:10.2f} {nat * 1e6:10.2f} {ratio:7.2f}x  {aim_text}")


if __name__ == "__main__":
    main()
