"""STDP learning and the spike encoders against the same formulas in NumPy.

Run on demand: python bench/bench_stdp.py
"""
import time

import numpy as np

import CorvantisIntegratedModule as C
from timing import best

T, B = 20, 32


def np_stdp(W, pre, post, a_plus=0.01, a_minus=0.012, d=np.exp(-1 / 20)):
    tp, tq = np.zeros((pre.shape[1], pre.shape[2])), np.zeros((post.shape[1], post.shape[2]))
    dW = np.zeros_like(W)
    for t in range(pre.shape[0]):
        tp = d * tp + pre[t]
        tq = d * tq + post[t]
        dW += a_plus * (tp.T @ post[t])
        dW -= a_minus * (pre[t].T @ tq)
    W += dW / pre.shape[1]
    np.clip(W, 0.0, 1.0, out=W)
    return dW / pre.shape[1]


def np_poisson(x, rng):
    return (rng.random((T,) + x.shape) < np.clip(x, 0.0, 1.0)).astype(np.float64)


def np_rate(x):
    xc = np.clip(x, 1e-6, 1.0)
    phase = np.cumsum(np.repeat(xc[None], T, axis=0), axis=0)
    return (np.floor(phase) > np.floor(phase - xc)).astype(np.float64)


def np_latency(x, tau=1.0, threshold=1e-3):
    xc = np.clip(x, threshold, 1.0)
    st = np.clip(tau * np.log(1.0 / xc), 0, T - 1).astype(int)
    out = np.zeros((T,) + x.shape)
    b, f = np.meshgrid(np.arange(x.shape[0]), np.arange(x.shape[1]), indexing="ij")
    out[st, b, f] = 1.0
    return out


def row(name, ours, ref):
    print(f"  {name:38s} ours {ours * 1e3:8.3f} ms  NumPy {ref * 1e3:8.3f} ms  ({ref / ours:5.1f}x)")


def main():
    rng = np.random.default_rng(0)
    print(f"STDP apply without memory, T {T}, B {B}")
    for n in (64, 256):
        pre = (rng.random((T, B, n)) < 0.2).astype(np.float64)
        post = (rng.random((T, B, n)) < 0.2).astype(np.float64)
        W1 = rng.random((n, n))
        W2 = W1.copy()
        learner = C.STDPLearner(n, n)
        row(f"{n}x{n} weights", best(lambda: learner.apply(W1, pre, post), 20),
            best(lambda: np_stdp(W2, pre, post), 20))

    print("STDP apply with a memory (k 8, capacity 8000), 64x64, T 20, B 32")
    n = 64
    pre = (rng.random((T, B, n)) < 0.2).astype(np.float64)
    post = (rng.random((T, B, n)) < 0.2).astype(np.float64)
    W = rng.random((n, n))
    learner = C.STDPLearner(n, n)
    learner.memory_spike = C.PerSpikeTimingMemory(capacity=8000, k=8)
    learner.memory_write_enabled = True
    for _ in range(20):   # fill the slots a little
        learner.apply(W, pre, post)
    memory = learner.memory_spike
    t0 = time.perf_counter()
    reps = 20
    for _ in range(reps):
        learner.apply(W, pre, post)
    per_call = (time.perf_counter() - t0) / reps
    searches = sum(1 for c in memory._count[:B] if c > 0)
    print(f"  {per_call * 1e3:8.3f} ms per call, 1 retrieve per call, {searches} slot searches per call "
          f"(k 8, beam 50), slot sizes {memory._count[0]}")

    print(f"Encoders on (32, 64), T {T}")
    x = rng.random((32, 64))
    g1, g2 = np.random.default_rng(1), np.random.default_rng(1)
    pe = C.PoissonEncoder(T, rng=g1)
    row("Poisson", best(lambda: pe.encode(x), 50), best(lambda: np_poisson(x, g2), 50))
    re = C.RateEncoder(T)
    row("Rate", best(lambda: re.encode(x), 50), best(lambda: np_rate(x), 50))
    le = C.LatencyEncoder(T)
    row("Latency", best(lambda: le.encode(x), 50), best(lambda: np_latency(x), 50))


if __name__ == "__main__":
    main()
