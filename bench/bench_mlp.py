"""MLP against scikit-learn's MLPClassifier on the same seeded data.

2,000 rows of 70 TF-IDF-like features (sparse, non-negative, unit length), 5 classes,
one hidden layer of 64 units. Figures: full-batch training time per epoch and the latency
of a single-row class-probability call. Run: python bench/bench_mlp.py
"""
import contextlib
import io
import statistics
import time
import warnings

import numpy as np
from sklearn.exceptions import ConvergenceWarning
from sklearn.neural_network import MLPClassifier

import CorvantisIntegratedModule as cim

ROWS, FEATURES, HIDDEN, CLASSES = 2000, 70, 64, 5
EPOCHS = 60
SINGLE_CALLS = 3000


def tfidf_like(rng):
    centers = rng.gamma(0.6, 1.0, size=(CLASSES, FEATURES))
    y = rng.integers(0, CLASSES, size=ROWS)
    X = rng.gamma(0.6, 1.0, size=(ROWS, FEATURES)) + 0.5 * centers[y]
    X *= rng.random((ROWS, FEATURES)) < 0.25
    X /= np.linalg.norm(X, axis=1, keepdims=True) + 1e-12
    return X, y


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


def time_ours(X, Y):
    def run():
        mlp = cim.MLP.from_sizes(FEATURES, [HIDDEN], CLASSES, seed=0)
        mlp.train(X, Y, epochs=EPOCHS, lr=0.01, verbose=False)
    return best_of(run, 5)


def time_sklearn(X, y):
    def run():
        clf = MLPClassifier(hidden_layer_sizes=(HIDDEN,), solver="adam", batch_size=ROWS, shuffle=False,
                            max_iter=EPOCHS, tol=0.0, n_iter_no_change=10**9, random_state=0)
        clf.fit(X, y)
    return best_of(run, 5)


def latency(fn, x):
    fn(x)
    samples = []
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(SINGLE_CALLS):
            fn(x)
        samples.append((time.perf_counter() - t0) / SINGLE_CALLS)
    return min(samples)


def main():
    warnings.simplefilter("ignore", ConvergenceWarning)
    rng = np.random.default_rng(7)
    X, y = tfidf_like(rng)
    Y = np.eye(CLASSES)[y]

    with contextlib.redirect_stdout(io.StringIO()):
        ours_best, ours_med = time_ours(X, Y)
        cim._core._mlp_use_threads(False)
        eigen_best, _ = time_ours(X, Y)
        cim._core._mlp_use_threads(True)
    sk_best, sk_med = time_sklearn(X, y)

    mlp = cim.MLP.from_sizes(FEATURES, [HIDDEN], CLASSES, seed=0)
    with contextlib.redirect_stdout(io.StringIO()):
        mlp.train(X, Y, epochs=50, lr=0.01, verbose=False)
    clf = MLPClassifier(hidden_layer_sizes=(HIDDEN,), solver="adam", batch_size=ROWS, max_iter=50,
                        random_state=0).fit(X, y)
    row = X[:1].copy()
    ours_lat = latency(mlp.prediction, row)
    sk_lat = latency(clf.predict_proba, row)

    per = lambda t: t / EPOCHS * 1e3
    print(f"data: {ROWS} x {FEATURES}, hidden {HIDDEN}, classes {CLASSES}; full-batch epochs, best of 5; "
          f"products built for {cim._core._kernel_isa()['mlp']}")
    print(f"epoch   ours {per(ours_best):8.3f} ms (median {per(ours_med):.3f})   "
          f"one thread {per(eigen_best):8.3f} ms   sklearn {per(sk_best):8.3f} ms (median {per(sk_med):.3f})")
    print(f"epoch   speed-up vs sklearn: {sk_best / ours_best:5.2f}x   (one thread: {sk_best / eigen_best:5.2f}x)")
    print(f"1-row   ours {ours_lat * 1e6:8.2f} us   sklearn {sk_lat * 1e6:8.2f} us   "
          f"lower latency: {sk_lat / ours_lat:5.2f}x")


if __name__ == "__main__":
    main()
