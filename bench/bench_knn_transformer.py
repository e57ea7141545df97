"""One forward pass of the KNN-memory Transformer against the plain Transformer's.

B = 32 windows of S = 20 tokens, d_model 32, 4 heads, a memory of 4,000 entries per head
(keys and values the model itself projected). Prints both times, their ratio (aim: at most
10x) and the nearest-neighbour searches per second of the memory pass.
Run: python bench/bench_knn_transformer.py
"""
import os
import time

import numpy as np

import CorvantisIntegratedModule as cim

B, S, D, H, ENTRIES, VOCAB = 32, 20, 32, 4, 4000, 1000


def best_of(fn, repeat=15):
    fn()
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times), float(np.median(times))


def cpu_per_call(fn, repeat=15):
    """Processor time of all threads per call (independent of how busy the machine is)."""
    fn()
    t = time.process_time()
    for _ in range(repeat):
        fn()
    return (time.process_time() - t) / repeat


def main():
    rng = np.random.default_rng(0)
    np.random.seed(0)
    plain = cim.Transformer(VOCAB, d_model=D, n_heads=H, num_classes=7)
    np.random.seed(0)
    knn = cim.KNNAugmentedTransformer(VOCAB, d_model=D, n_heads=H, num_classes=7, memory_capacity=ENTRIES)

    # Fill every head with keys and values of the model's own projections.
    knn.memory_read_enabled = False
    while min(knn.memory._count) < ENTRIES:
        knn.forward(rng.integers(1, VOCAB, size=(B, S)), training=False)
        knn.memory.write(knn.cache["K"], knn.cache["V"])
    knn.memory_read_enabled = True

    ids = rng.integers(1, VOCAB, size=(B, S))
    plain_best, plain_med = best_of(lambda: plain.forward(ids, training=False))
    knn_best, knn_med = best_of(lambda: knn.forward(ids, training=False))
    knn.memory_read_enabled = False
    off_best, _ = best_of(lambda: knn.forward(ids, training=False))
    knn.memory_read_enabled = True
    searches = B * H * S
    # The retrieval alone, as the attention block runs it.
    knn.forward(ids, training=False)
    Q = knn.cache["Q"]
    ret_best, _ = best_of(lambda: knn.memory.retrieve(Q))
    plain_cpu = cpu_per_call(lambda: plain.forward(ids, training=False))
    knn_cpu = cpu_per_call(lambda: knn.forward(ids, training=False))
    ret_cpu = cpu_per_call(lambda: knn.memory.retrieve(Q))
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")

    print(f"KNN-memory Transformer forward, B={B} S={S} D={D} H={H}, {ENTRIES} entries per head, "
          f"k={knn.memory_k}, {os.cpu_count()} cores, load average {load:.1f}")
    print(f"  plain Transformer forward   best {plain_best * 1e3:8.3f} ms  median {plain_med * 1e3:8.3f} ms")
    print(f"  memory variant forward      best {knn_best * 1e3:8.3f} ms  median {knn_med * 1e3:8.3f} ms")
    print(f"  memory variant, reads off   best {off_best * 1e3:8.3f} ms")
    print(f"  retrieval alone             best {ret_best * 1e3:8.3f} ms")
    print(f"  ratio memory / plain        {knn_best / plain_best:8.2f}x  (aim: at most 10x)")
    print(f"  searches per second         {searches / knn_best:12,.0f}  ({searches} per pass)")
    print(f"  processor time per pass     plain {plain_cpu * 1e3:.3f} ms, memory variant {knn_cpu * 1e3:.3f} ms "
          f"(retrieval {ret_cpu * 1e3:.3f} ms, {ret_cpu / searches * 1e6:.2f} us per search)")


if __name__ == "__main__":
    main()
