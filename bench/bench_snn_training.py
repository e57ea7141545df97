"""One epoch of spiking-network training and one Monte-Carlo prediction, against the same
loops written in NumPy with the formulas of bench_spiking.py.

Run on demand: python bench/bench_snn_training.py
"""
import contextlib
import io
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_spiking as ref  # noqa: E402  (the NumPy formulas)

import CorvantisIntegratedModule as C  # noqa: E402

N, F, CLASSES, T, HIDDEN, BATCH = 2000, 32, 3, 20, 64, 32
N_PRED, PASSES = 500, 20


def data():
    rng = np.random.default_rng(0)
    y = rng.integers(0, CLASSES, N)
    centres = rng.random((CLASSES, F))
    X = np.clip(centres[y] + rng.normal(0, 0.15, (N, F)), 0.0, 1.0)
    return X, y


def numpy_epoch(X, y):
    """Split, encode and train one epoch with the NumPy network, then evaluate like the driver."""
    rng = np.random.default_rng(0)
    net = ref.NumpyNet(dict(F=F, H=HIDDEN, C=CLASSES), rng)
    idx = rng.permutation(len(X))
    n_train = int(0.72 * len(X))
    tr, te = idx[:n_train], idx[n_train:]
    order = rng.permutation(tr)
    for s in range(0, len(order), BATCH):
        b = order[s:s + BATCH]
        spikes = (rng.random((T, len(b), F)) < X[b]).astype(np.float64)
        net.train_step(spikes, y[b], lr=0.002, max_norm=5.0)
    for part in (te, tr):
        spikes = (rng.random((T, len(part), F)) < X[part]).astype(np.float64)
        _, s = ref.np_lif_fwd(spikes, net.W1, net.b1)
        logits = ref.np_ro_fwd(s, net.W2, net.b2).mean(0)
        np.mean(logits.argmax(1) == y[part])
    return net


def numpy_predict(net, X):
    rng = np.random.default_rng(1)
    probs = []
    for _ in range(PASSES):
        spikes = (rng.random((T,) + X.shape) < X).astype(np.float64)
        _, s = ref.np_lif_fwd(spikes, net.W1, net.b1)
        mask = (rng.random((1, X.shape[0], HIDDEN)) >= 0.2) / 0.8
        logits = ref.np_ro_fwd(s * mask, net.W2, net.b2).mean(0)
        z = logits - logits.max(1, keepdims=True)
        e = np.exp(z)
        probs.append(e / e.sum(1, keepdims=True))
    p = np.stack(probs)
    return p.mean(0), p.std(0)


def timed(fn):
    t0 = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        out = fn()
    return time.perf_counter() - t0, out


def main():
    X, y = data()
    label_map = {f"c{i}": i for i in range(CLASSES)}
    ours_train, (enc, net, _, _) = timed(lambda: C.train_snn_network(
        X, y, label_map=label_map, epochs=1, batch_size=BATCH, n_steps=T, n_hidden=HIDDEN))
    np_train, np_net = timed(lambda: numpy_epoch(X, y))
    Xp = X[:N_PRED]
    ours_pred, _ = timed(lambda: C.snn_predict(Xp, y[:N_PRED], label_map=label_map, encoder=enc, net=net,
                                                max_print_threshold=0))
    np_pred, _ = timed(lambda: numpy_predict(np_net, Xp))
    print(f"one epoch of train_snn_network, {N} x {F}, T {T}, hidden {HIDDEN}, batch {BATCH}")
    print(f"  ours {ours_train * 1e3:9.1f} ms  NumPy {np_train * 1e3:9.1f} ms  ({np_train / ours_train:5.1f}x)")
    print(f"snn_predict over {N_PRED} rows, {PASSES} Monte-Carlo passes (plus one plain pass)")
    print(f"  ours {ours_pred * 1e3:9.1f} ms  NumPy {np_pred * 1e3:9.1f} ms  ({np_pred / ours_pred:5.1f}x)")


if __name__ == "__main__":
    main()
