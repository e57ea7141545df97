"""HNSW build time, queries per second and recall@10 against hnswlib at the same settings.

Run on demand: python bench/bench_hnsw.py  (hnswlib is an optional peer: pip install hnswlib)
"""
import time

import numpy as np

import CorvantisIntegratedModule as C

N, NQ, K = 10_000, 1_000, 10
M, EF_CONSTRUCTION, EF = 16, 100, 100


def truth(X, Q, k):
    sq = (X ** 2).sum(1)
    return np.argsort(sq[None, :] - 2.0 * Q @ X.T, axis=1, kind="stable")[:, :k]


def recall(found, true):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, true)]))


def ours(X, Q):
    t0 = time.perf_counter()
    idx = C.HNSW(X.shape[1], M=M, ef_construction=EF_CONSTRUCTION, seed=0)
    for x in X:
        idx.insert(x)
    build = time.perf_counter() - t0
    t0 = time.perf_counter()
    found = [[i for i, _ in idx.search(q, k=K, ef=EF)] for q in Q]
    qps = len(Q) / (time.perf_counter() - t0)
    return build, qps, found


def peer(X, Q):
    import hnswlib

    t0 = time.perf_counter()
    p = hnswlib.Index(space="l2", dim=X.shape[1])
    p.init_index(max_elements=len(X), M=M, ef_construction=EF_CONSTRUCTION, random_seed=0)
    p.set_num_threads(1)
    p.add_items(X, np.arange(len(X)), num_threads=1)
    build = time.perf_counter() - t0
    p.set_ef(EF)
    t0 = time.perf_counter()
    found = [p.knn_query(q[None, :], k=K, num_threads=1)[0][0].tolist() for q in Q]
    qps = len(Q) / (time.perf_counter() - t0)
    return build, qps, found


def per_head(dim):
    # A KNN-memory forward pass: B x H x S searches in one retrieve.
    rng = np.random.default_rng(1)
    B, H, S = 32, 4, 16
    mem = C.PerHeadMemory(H, dim, capacity=4000, memory_k=8)
    keys = rng.random((63, H, 64, dim))
    mem.write(keys, keys)
    Q = rng.random((B, H, S, dim))
    mem.retrieve(Q)
    t0 = time.perf_counter()
    reps = 5
    for _ in range(reps):
        mem.retrieve(Q)
    dt = (time.perf_counter() - t0) / reps
    return B * H * S / dt


def main():
    for dim in (8, 64):
        rng = np.random.default_rng(dim)
        X = rng.random((N, dim), dtype=np.float32)
        Q = rng.random((NQ, dim), dtype=np.float32)
        true = truth(X.astype(np.float64), Q.astype(np.float64), K)
        print(f"== dim {dim}: {N} vectors, {NQ} queries, k={K}, M={M}, ef_construction={EF_CONSTRUCTION}, ef={EF}")
        b, q, f = ours(X, Q)
        r_ours, q_ours = recall(f, true), q
        print(f"   HNSW      build {b:7.2f} s   {q:9.0f} queries/s   recall@10 {r_ours:.4f}")
        try:
            b, q, f = peer(X, Q)
        except ImportError:
            print("   hnswlib   not installed (pip install hnswlib to compare)")
        else:
            r_peer = recall(f, true)
            print(f"   hnswlib   build {b:7.2f} s   {q:9.0f} queries/s   recall@10 {r_peer:.4f}")
            print(f"   ratio     queries/s {q_ours / q:.2f} of hnswlib, recall {r_ours - r_peer:+.4f}")
        print(f"   PerHeadMemory.retrieve (32x4x16 queries, 4000 keys per head): {per_head(dim):9.0f} searches/s")


if __name__ == "__main__":
    main()
