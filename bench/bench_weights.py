"""Model store: save and load of a per-head memory (4 heads x 4,000 rows of width 8) and of a
Transformer archive (vocabulary 5,000, width 32), each beside a plain-Python reference that
does the same with json, sqlite3 and numpy.savez_compressed/load and assigns the same fields.

Run on demand: python bench/bench_weights.py
"""
import contextlib
import io
import json
import os
import sqlite3
import tempfile
import time

import numpy as np

import CorvantisIntegratedModule as C

HEADS, ROWS, WIDTH = 4, 4000, 8
VOCAB, D_MODEL = 5000, 32
REPEAT = 11
KEYS = ["token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "proj", "proj_bias", "W_q_fixed", "W_k_fixed",
        "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output",
        "output_bias"]


class Pipe:
    model2 = None
    knn_tf = None


def timed(ours, ref):
    """Median times of the two, run alternately so that both meet the same machine load."""
    a, b = [], []
    for _ in range(REPEAT):
        for fn, times in ((ours, a), (ref, b)):
            with contextlib.redirect_stdout(io.StringIO()):
                t0 = time.perf_counter()
                fn()
                times.append(time.perf_counter() - t0)
    return sorted(a)[REPEAT // 2], sorted(b)[REPEAT // 2]


# ---- plain-Python reference ------------------------------------------------------------

def ref_save(db, table, name, model_type, weights):
    with contextlib.closing(sqlite3.connect(db)) as c:
        c.execute(f"INSERT INTO {table} (memory_name, model_type, weights, is_active) VALUES (?, ?, ?, ?)",
                  (name, model_type, weights, 1))
        c.execute(f"UPDATE {table} SET is_active = 0 WHERE memory_name = ? AND id != last_insert_rowid()", (name,))
        c.commit()


def ref_load(db, table, name):
    with contextlib.closing(sqlite3.connect(db)) as c:
        return c.execute(f"SELECT weights FROM {table} WHERE memory_name = ? AND is_active = 1 "
                         "ORDER BY id DESC LIMIT 1", (name,)).fetchone()[0]


def ref_save_heads(db, mem):
    ref_save(db, "head_memory_storage", "ref", "memory_head", json.dumps(mem.to_dict(), separators=(", ", ": ")))


def ref_load_heads(db, mem):
    d = json.loads(ref_load(db, "head_memory_storage", "ref"))
    indices = []
    for h in d["indices"]:
        idx = C.HNSW(h["dim"], M=h["M"], ef_construction=h["ef_construction"], metric=h["metric"], seed=h["seed"])
        idx.dim, idx.M, idx.ef_construction, idx.metric, idx.seed = (h["dim"], h["M"], h["ef_construction"],
                                                                     h["metric"], h["seed"])
        idx.vectors = [np.asarray(v, dtype=np.float32) for v in h["vectors"]]
        idx.neighbors = [[set(level) for level in node] for node in h["neighbors"]]
        idx.max_level_of = h["max_level_of"]
        idx.entry_point, idx.max_level = h["entry_point"], h["max_level"]
        version, state, gauss = h["rng_state"]
        idx._rng.setstate((version, tuple(state), gauss))
        indices.append(idx)
    mem.n_heads, mem.head_dim, mem.capacity, mem.memory_k = d["n_heads"], d["head_dim"], d["capacity"], d["k"]
    mem.metric, mem.evict_batch, mem.seed, mem._head_seeds = d["metric"], d["evict_batch"], d["seed"], d["head_seeds"]
    mem.indices = indices
    mem.values = [[np.asarray(v, dtype=np.float64) for v in head] for head in d["values"]]
    mem._count = d["count"]


def ref_save_tf(db, model):
    arrays = {}
    for k in KEYS:
        v = getattr(model, {"proj": "input_proj", "proj_bias": "input_proj_bias"}.get(k, k))
        arrays[k] = np.zeros((0, 0) if k == "proj" else (0,)) if v is None else v
    buf = io.BytesIO()
    np.savez_compressed(buf, **arrays)
    ref_save(db, "weight_storage", "ref", "transformer", buf.getvalue())


def ref_load_tf(db, model):
    npz = np.load(io.BytesIO(ref_load(db, "weight_storage", "ref")), allow_pickle=False)
    for k in KEYS:
        v = npz[k]
        setattr(model, {"proj": "input_proj", "proj_bias": "input_proj_bias"}.get(k, k), None if v.size == 0 else v)


# ---- run -------------------------------------------------------------------------------

def main():
    rng = np.random.default_rng(0)
    mem = C.PerHeadMemory(HEADS, WIDTH, capacity=ROWS, memory_k=8, seed=0)
    for _ in range(ROWS // 500):
        mem.write(rng.normal(size=(1, HEADS, 500, WIDTH)), rng.normal(size=(1, HEADS, 500, WIDTH)))
    np.random.seed(0)
    model = C.Transformer(VOCAB, d_model=D_MODEL, n_heads=4, num_classes=10)

    with tempfile.TemporaryDirectory() as tmp:
        pipe = Pipe()
        pipe.model2 = model
        with contextlib.redirect_stdout(io.StringIO()):
            store = C.ModelStorage(pipe, "bench", os.path.join(tmp, "bench.db"))
        db = store.get_database_path()
        target_mem = C.PerHeadMemory(HEADS, WIDTH)
        ref_mem = C.PerHeadMemory(HEADS, WIDTH)
        rows = [
            ("per-head save", lambda: store.save_memory_head("bench", memory=mem), lambda: ref_save_heads(db, mem)),
            ("per-head load", lambda: store.load_head_memory_setup("bench", memory=target_mem),
             lambda: ref_load_heads(db, ref_mem)),
            ("transformer save", lambda: store.save_transformer_weights("bench"), lambda: ref_save_tf(db, model)),
            ("transformer load", lambda: store.load_transformer_weights("bench"), lambda: ref_load_tf(db, model)),
        ]
        print(f"{'operation':18s} {'store (ms)':>11s} {'reference (ms)':>15s} {'ratio':>7s}")
        for label, ours, ref in rows:
            a, b = timed(ours, ref)
            print(f"{label:18s} {a * 1e3:11.1f} {b * 1e3:15.1f} {a / b:7.2f}")
        assert target_mem.to_dict() == mem.to_dict() == ref_mem.to_dict()


if __name__ == "__main__":
    main()
