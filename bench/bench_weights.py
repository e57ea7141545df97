"""Model store: save and load of a per-head memory (4 heads x 4,000 rows of width 8) and of a
Transformer archive (vocabulary 5,000, width 32), each beside a plain-Python reference that
does the same with json, sqlite3 and numpy.savez_compressed/load and assigns the same fields.

Then a whole trained pipeline (4,000 seeded titles from bench/title_data.py, hashed rows,
an MLP of one hidden layer of 64 units, the Transformer at two epochs): `save_weights` and a
restore into a pipeline without models (`load_model_memory`), beside joblib.dump/load of a
TF-IDF + LogisticRegression model trained on the same titles and joblib.dump/load of the
pipeline's own pickle export (`safe_pickle_save_with_feedback` of its Transformer and MLP;
the LSTM network holds its pipeline and does not pickle).

Then kill -9 rounds: a child process saves a pipeline's models and state over and over (every
part of save i carries i), is killed at a random moment, and a fresh pipeline restores the file:
the share of restores that equal one complete save (every part from the same save i, and the
save the restore names is that file's newest).

Then repeated saves: the README recipe's pipeline (27 titles) saved 30 times and a 4,800-title
pipeline saved 100 times under one memory name, each save's cost at save 1 beside save N: bytes
the process read and wrote (/proc/self/io rchar/wchar, SQLite's own reads and writes of the
store file and its journal) and the CPU time, as means over saves 2-11 and over the last ten,
and how much the store file grows a save. A save's cost must not grow with the saves before it.

Run on demand: python bench/bench_weights.py (BENCH_WEIGHTS_PARTS=models|pipeline|killed|repeated
for one part; BENCH_KILL_ROUNDS sets the number of kill rounds, 50 by default;
BENCH_REPEATED_SAVES="titles:saves,..." the repeated-save runs, "27:30,4800:100" by default)
"""
import builtins
import contextlib
import io
import json
import os
import sqlite3
import tempfile
import time

import sys

import joblib
import numpy as np

with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as C

sys.path.insert(0, os.path.dirname(__file__))
from title_data import make_titles  # noqa: E402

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


# ---- a whole trained pipeline -------------------------------------------------------------

TITLES, PIPE_REPEAT = 4000, 7


def median_time(fn, setup=None, repeat=PIPE_REPEAT):
    times = []
    for _ in range(repeat):
        if setup:
            setup()
        with contextlib.redirect_stdout(io.StringIO()):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
    return sorted(times)[repeat // 2]


def whole_pipeline():
    from sklearn.feature_extraction.text import TfidfVectorizer
    from sklearn.linear_model import LogisticRegression
    from sklearn.pipeline import make_pipeline

    data = make_titles(TITLES, 0)
    titles = [t for t, _ in data]
    labels = [lab for _, lab in data]
    label_map = {lab: i for i, lab in enumerate(sorted(set(labels)))}
    old = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        os.environ["CIM_DB_DIR"] = tmp
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                p = C.IntegratedPipeline(memory_name="bench_restart")
                p.autonomous = True
                p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 30, 0.1, 2
                p.label_map = label_map
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
                X = p.data_preparation(titles)[1]
                p.integrated_training(X=X, y=np.array([label_map[v] for v in labels]), label_map=label_map)
                fresh = C.IntegratedPipeline(memory_name="bench_restart")

            def unbuilt():
                fresh.model2 = fresh.model3 = fresh.lstm_engine = None

            def restore():
                assert fresh.load_model_memory()[0]

            t_save = median_time(lambda: p.save_weights("bench_restart"))
            t_restore = median_time(restore, setup=unbuilt)

            sk = make_pipeline(TfidfVectorizer(), LogisticRegression(max_iter=1000)).fit(titles, labels)
            sk_path = os.path.join(tmp, "sk.joblib")
            t_sk_dump = median_time(lambda: joblib.dump(sk, sk_path))
            t_sk_load = median_time(lambda: joblib.load(sk_path))

            export_path = os.path.join(tmp, "export.pkl")
            # The LSTM network holds its pipeline (sockets, locks, the store): it does not pickle,
            # so the export carries the Transformer and the MLP.
            models = {"model2": p.model2, "model3": p.model3}
            real_input = builtins.input
            builtins.input = lambda prompt="": export_path
            try:
                t_pk_dump = median_time(lambda: p.safe_pickle_save_with_feedback(models, None))
            finally:
                builtins.input = real_input
            assert os.path.exists(export_path), "the pickle export wrote nothing"
            t_pk_load = median_time(lambda: joblib.load(export_path))
            db_bytes = os.path.getsize(os.path.join(tmp, "activity_log.db"))
            export_bytes = os.path.getsize(export_path)
        finally:
            os.chdir(old)
    print()
    print(f"whole pipeline, {TITLES} titles (store file {db_bytes / 1e6:.1f} MB, "
          f"pickle export {export_bytes / 1e6:.1f} MB)")
    print(f"{'operation':34s} {'ms':>9s} {'ratio to ours':>14s}")
    for label, t, ours in (("pipeline save_weights", t_save, t_save),
                           ("joblib.dump TF-IDF + LogReg", t_sk_dump, t_save),
                           ("pickle export dump (joblib)", t_pk_dump, t_save),
                           ("pipeline restore (no models)", t_restore, t_restore),
                           ("joblib.load TF-IDF + LogReg", t_sk_load, t_restore),
                           ("pickle export load (joblib)", t_pk_load, t_restore)):
        print(f"{label:34s} {t * 1e3:9.1f} {ours / t:14.2f}")
    print(f"restore vs joblib.load of TF-IDF + LogReg: {t_restore / t_sk_load:.2f}x (aim <= 2)")


# ---- kill -9 during whole-pipeline saves ---------------------------------------------------

# The saver's sizes: LSTM hidden, Transformer vocabulary, width, heads, classes, MLP inputs, saves.
KILLED_SAVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "killed_saver.py")
SAVER_SIZES = ("16", "2000", "32", "4", "4", "1024", "1000000")


class FreshPipe:
    knn_tf = None
    model2 = None
    model3 = None
    lstm_engine = None

    def __init__(self):
        import threading
        self._memory_lock = threading.RLock()
        self.network_model = C.LSTMNetwork(self, 3, 16, 2, 0)


def killed_saves():
    import random
    import signal
    import subprocess

    rounds = int(os.environ.get("BENCH_KILL_ROUNDS", "50"))
    rng = random.Random(7)
    whole = mixed = refused = 0
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        for r in range(rounds):
            db = os.path.join(tmp, f"killed{r}.db")
            child = subprocess.Popen([sys.executable, KILLED_SAVER, db, *SAVER_SIZES], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, env=env, text=True)
            try:
                for line in iter(child.stderr.readline, ""):
                    if line.startswith("saved"):
                        break
                time.sleep(rng.uniform(0.0, 0.6))
            finally:
                child.send_signal(signal.SIGKILL)
                child.wait()
                child.stderr.close()
            p = FreshPipe()
            with contextlib.redirect_stdout(io.StringIO()):
                store = C.ModelStorage(p, "mem", db)
                ok = store.load_weights("mem")[0]
            report = getattr(store, "last_restore", None) or {}
            if not ok or report.get("refused"):
                refused += 1
                continue
            try:
                parts = {p.memory["round"], float(p.model3.layers[0].W[0, 0]), float(p.model2.W_o[0, 0]),
                         float(p.network_model.by[0])}
            except Exception:
                parts = {None, -1}
            if len(parts) == 1:
                whole += 1
            else:
                mixed += 1
    print()
    print(f"kill -9 during whole-pipeline saves, {rounds} rounds:")
    print(f"  restores equal to one complete save: {whole} of {rounds} ({100.0 * whole / rounds:.0f}%; aim 100%)")
    print(f"  restores mixed from two saves:       {mixed}")
    print(f"  restores refused:                    {refused}")


# ---- repeated whole saves under one memory name ---------------------------------------------

README_TITLES = ([(f"{f}.py - {w} - Code", "code") for f in ("main", "utils", "app") for w in ("api", "plan", "notes")]
                 + [(f"Re: {w} - {n}@mail.test - Mail", "mail") for w in ("budget", "plan", "notes")
                    for n in ("ana", "ben", "jo")]
                 + [(f"{n}, {m} - Messenger", "chat") for n in ("ana", "ben", "jo") for m in ("chen", "eli", "gus")])


def io_counters():
    with open("/proc/self/io") as f:
        fields = dict(line.split(": ") for line in f.read().splitlines())
    return int(fields["rchar"]), int(fields["wchar"])


def repeated_saves(n_titles, saves):
    data = README_TITLES if n_titles == len(README_TITLES) else make_titles(n_titles, 0)
    label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
    old = os.getcwd()
    per_save = []
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        os.environ["CIM_DB_DIR"] = tmp
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                np.random.seed(0)
                p = C.IntegratedPipeline(memory_name="repeated")
                p.autonomous = True
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
                X = p.data_preparation([t for t, _ in data])[1]
                p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in data]), label_map=label_map)
            db = os.path.join(tmp, "activity_log.db")
            for _ in range(saves):
                r0, w0 = io_counters()
                c0 = time.process_time()
                with contextlib.redirect_stdout(io.StringIO()):
                    p.save_weights("repeated")
                c1 = time.process_time()
                r1, w1 = io_counters()
                per_save.append((r1 - r0, w1 - w0, c1 - c0))
            with contextlib.closing(sqlite3.connect(db)) as c:
                rows = c.execute("SELECT COUNT(*), SUM(is_active) FROM weight_storage WHERE memory_name = 'repeated'"
                                 ).fetchone()
            # The store checkpoints its journal into the file in steps: the growth per save is the mean.
            with contextlib.closing(sqlite3.connect(db)) as c:
                c.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            file_mb = os.path.getsize(db) / 1e6
        finally:
            os.chdir(old)
    # Save 1 retires nothing; from save 2 on each save retires the rows of the save before it.
    # The store's journal is copied into the file every few saves (a checkpoint, some MB), so
    # a window's mean is compared: saves 2-11 against the last ten.
    def mean(window, k):
        return sum(v[k] for v in window) / len(window)

    early, late = per_save[1:11], per_save[-10:]
    print()
    print(f"{n_titles} titles, {saves} whole saves under one memory name (store file {file_mb:.1f} MB, "
          f"{rows[0]} weight rows kept, {rows[1]} active; {file_mb / saves:.2f} MB a save)")
    print(f"{'per save':20s} {'save 1':>8s} {'saves 2-11':>11s} {f'saves {saves - 9}-{saves}':>13s} {'ratio':>7s}")
    for label, k, scale in (("bytes read (MB)", 0, 1e-6), ("bytes written (MB)", 1, 1e-6), ("CPU (ms)", 2, 1e3)):
        a, b, n = per_save[0][k] * scale, mean(early, k) * scale, mean(late, k) * scale
        print(f"{label:20s} {a:8.2f} {b:11.2f} {n:13.2f} {n / b if b else float('nan'):7.2f}")


def repeated():
    runs = os.environ.get("BENCH_REPEATED_SAVES", "27:30,4800:100")
    for run in runs.split(","):
        n_titles, saves = (int(v) for v in run.split(":"))
        repeated_saves(n_titles, saves)


if __name__ == "__main__":
    if os.environ.get("BENCH_WEIGHTS_PARTS", "all") in ("all", "models"):
        main()
    if os.environ.get("BENCH_WEIGHTS_PARTS", "all") in ("all", "pipeline"):
        whole_pipeline()
    if os.environ.get("BENCH_WEIGHTS_PARTS", "all") in ("all", "killed"):
        killed_saves()
    if os.environ.get("BENCH_WEIGHTS_PARTS", "all") in ("all", "repeated"):
        repeated()
