"""Serving latency of one title: `predict_single` and the advanced road, with the store's growth.

Seeded window titles (bench/title_data.py, seed 0): the pipeline (autonomous, no peers, its
model store on a SQLite file in a temporary folder, which is also the working folder) is
trained with `integrated_training` on the hashed rows of TRAIN titles; then
(a) `predict_single` p50 over SINGLE calls beside scikit-learn TF-IDF (word 1-2-grams +
    character 2-5-grams) + LogisticRegression predicting one title (ratio: project / peer);
(b) `PipelinePredictionManager.advanced_prediction_method` on one title, ADV calls one after
    another: p50 of the first and of the last WINDOW calls (ratio last / first; aim <= 1.2);
(c) growth of the database file per served call, measured after a save point (the store's
    queued per-request rows written) and a checkpoint of its write-ahead log: over all calls
    and over the second half of the advanced-road calls (where a bounded history is flat);
(d) `predict_single`'s CPU per call: a pipeline of the README's recipe (a 64-wide MLP on the
    hashed rows of the TRAIN titles through `integrated_training`), saved once, is restored in
    a child process per turn, which times CPU_CALLS answers after 50 warm ones: the process's
    CPU time (every thread: the caller, the request batcher, the store's writer, the pools)
    and the wall time, per call. With BENCH_BEFORE set to another build's package folder (the
    folder holding its `CorvantisIntegratedModule`), that build answers on the same saved state
    in turns alternated with this one (3 each), each child on its own copy of the store, and
    the ratios of the medians close the rows. BENCH_CPU_ONLY=1 runs (d) alone.
The pipeline's console lines are discarded.

    python bench/bench_serving_latency.py
    BENCH_ADV_CALLS=2000 BENCH_WINDOW=200 python bench/bench_serving_latency.py
    BENCH_BEFORE=/path/to/other/src BENCH_CPU_ONLY=1 python bench/bench_serving_latency.py
"""
import asyncio
import contextlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

with contextlib.redirect_stdout(open(os.devnull, "w")):
    import CorvantisIntegratedModule as cim
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_pipeline, make_union

sys.path.insert(0, os.path.dirname(__file__))
from title_data import make_titles  # noqa: E402

TRAIN = int(os.environ.get("BENCH_TRAIN", "600"))
SINGLE = int(os.environ.get("BENCH_SINGLE_CALLS", "300"))
ADV = int(os.environ.get("BENCH_ADV_CALLS", "10000"))
WINDOW = int(os.environ.get("BENCH_WINDOW", "1000"))
CPU_CALLS = int(os.environ.get("BENCH_CPU_CALLS", "3000"))
CPU_NAME = "bench_single_cpu"


# Keyword rules for the roads that label titles by rules (one per kind of window).
RULES = [("Code", "code editor"), ("Browser", "web page"), ("Mail", "mail"), ("Chat", "chat"),
         ("docx", "document"), ("xlsx", "spreadsheet"), ("Player", "media"), ("bash", "terminal"),
         ("Files", "file manager"), ("Game", "game")]


def p50(fn, args):
    times = []
    for a in args:
        t0 = time.perf_counter()
        fn(a)
        times.append(time.perf_counter() - t0)
    return statistics.median(times), times


def db_bytes(path):
    """Size of the database once its write-ahead log (if any) is folded back into it."""
    import sqlite3
    con = sqlite3.connect(path)
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.close()
    return sum(os.path.getsize(p) for p in (path, path + "-wal") if os.path.exists(p))


def flush(p):
    """A save point: the store writes the per-request records it still queues."""
    store = p.storage
    if hasattr(store, "flush"):
        store.flush()


def titles():
    data = make_titles(TRAIN + 500, 0)
    train, held = data[:TRAIN], data[TRAIN:]
    labels = sorted({l for _, l in data})
    return train, [t for t, _ in held], {l: i for i, l in enumerate(labels)}


def cpu_state(folder):
    """The README's recipe trained and saved in `folder`, for the turns of (d) to restore."""
    train, _, label_map = titles()
    os.chdir(folder)
    os.environ["CIM_DB_DIR"] = folder
    with contextlib.redirect_stdout(open(os.devnull, "w")):
        np.random.seed(0)
        p = cim.IntegratedPipeline(memory_name=CPU_NAME)
        p.autonomous = True
        p.mlp_training_epochs, p.transformer_training_epochs = 60, 2
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
        X = p.data_preparation([t for t, _ in train])[1]
        p.integrated_training(X=X, y=np.array([label_map[l] for _, l in train]), label_map=label_map)
        p.save_weights(CPU_NAME)
        flush(p)
        asyncio.run(p.shutdown())


def cpu_child(folder):
    """One turn of (d) in this process: the saved state restored, CPU_CALLS answers timed."""
    os.chdir(folder)
    os.environ["CIM_DB_DIR"] = folder
    _, probe, _ = titles()
    with contextlib.redirect_stdout(open(os.devnull, "w")):
        p = cim.IntegratedPipeline(memory_name=CPU_NAME)
        p.autonomous = True
        assert p.load_model_memory()[0]
        for t in probe[:50]:  # warm: threads, pools and caches started
            p.predict_single(t)
        flush(p)
        calls = [probe[i % len(probe)] for i in range(CPU_CALLS)]
        c0, w0 = time.process_time(), time.perf_counter()
        for t in calls:
            p.predict_single(t)
        cpu, wall = time.process_time() - c0, time.perf_counter() - w0
        flush(p)
    print(json.dumps({"cpu": cpu / CPU_CALLS, "wall": wall / CPU_CALLS, "module": cim.__file__}))


def cpu_turn(saved, src):
    """A turn of (d) in a child on the build under `src` (None: this one), on its own copy of the
    store (its file and its log)."""
    work = tempfile.mkdtemp(prefix="bench_single_cpu_")
    try:
        for name in os.listdir(saved):
            if name.endswith((".db", ".db-wal")):
                shutil.copy(os.path.join(saved, name), work)
        here = os.path.dirname(os.path.dirname(os.path.abspath(cim.__file__)))
        env = dict(os.environ, BENCH_CPU_CHILD=work,
                   PYTHONPATH=os.pathsep.join([src or here] + [v for v in [os.environ.get("PYTHONPATH")] if v]))
        done = subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"a turn on {src or here} failed:\n{done.stderr[-2000:]}")
        return json.loads(done.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(work, ignore_errors=True)


def single_cpu():
    saved = tempfile.mkdtemp(prefix="bench_single_state_")
    try:
        cpu_state(saved)
        before = os.environ.get("BENCH_BEFORE")
        print(f"(d) predict_single per call, {CPU_CALLS} calls per turn; CPU of every thread of the process")
        builds = [("before", before), ("this", None)] if before else [("this", None)]
        turns = {label: [] for label, _ in builds}
        for _ in range(3 if before else 1):
            for label, src in builds:
                turns[label].append(cpu_turn(saved, src))
    finally:
        shutil.rmtree(saved, ignore_errors=True)
    med = {k: (statistics.median(m["cpu"] for m in v), statistics.median(m["wall"] for m in v))
           for k, v in turns.items()}
    print(f"{'build':<8} {'CPU us/call':>11} {'wall us/call':>12}  module")
    for label, _ in builds:
        print(f"{label:<8} {med[label][0] * 1e6:>11.1f} {med[label][1] * 1e6:>12.1f}  {turns[label][0]['module']}")
    if before:
        print(f"this/before: CPU per call {med['this'][0] / med['before'][0]:.2f}x, wall "
              f"{med['this'][1] / med['before'][1]:.2f}x (3 alternated turns each, medians)")


def main():
    if os.environ.get("BENCH_CPU_CHILD"):
        cpu_child(os.environ["BENCH_CPU_CHILD"])
        return
    if os.environ.get("BENCH_CPU_ONLY"):
        single_cpu()
        return
    train, probe, label_map = titles()

    # Peer: TF-IDF word + character n-grams with logistic regression, one title per call.
    peer = make_pipeline(make_union(TfidfVectorizer(ngram_range=(1, 2)),
                                    TfidfVectorizer(analyzer="char_wb", ngram_range=(2, 5))),
                         LogisticRegression(max_iter=1000))
    peer.fit([t for t, _ in train], [l for _, l in train])
    peer_p50, _ = p50(lambda t: peer.predict([t]), probe[:SINGLE])

    tmp = tempfile.mkdtemp()
    os.chdir(tmp)
    os.environ["CIM_DB_DIR"] = tmp
    db = os.path.join(tmp, "activity_log.db")
    sink = open(os.devnull, "w")
    with contextlib.redirect_stdout(sink):
        import ssl
        p = cim.IntegratedPipeline(ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER),
                                   client_ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT),
                                   secret_key="k" * 64, memory_name="bench_serving")
        p.autonomous = True
        p.transformer_training_epochs, p.mlp_training_epochs, p.lstm_training_epochs = 2, 60, 2
        link = p.distribution
        if not hasattr(link, "_handle_peer_agent_request"):
            link._handle_peer_agent_request = lambda probs, attn, ids, type=None, agreement=False: probs
        X = p.data_preparation([t for t, _ in train])[1]
        y = np.array([label_map[l] for _, l in train])
        t0 = time.perf_counter()
        p.integrated_training(X=X, y=y, label_map=label_map)
        fit = time.perf_counter() - t0
        with open("labels.csv", "w") as f:
            f.write("title,label\n" + "".join(f"\"{t}\",{l}\n" for t, l in train[:50]))
        manager = cim.PipelinePredictionManager(p, "labels.csv")
        p.label_map = label_map

        flush(p)
        size0 = db_bytes(db)
        p.predict_single(probe[0])  # first call starts the batch thread
        single_p50, _ = p50(p.predict_single, probe[:SINGLE])
        flush(p)
        size1 = db_bytes(db)

        check = manager.advanced_prediction_method([probe[0]], label_map, RULES)
        assert check[1] in label_map, check
        calls = [probe[i % len(probe)] for i in range(ADV)]
        half = ADV // 2
        _, adv_times = p50(lambda t: manager.advanced_prediction_method([t], label_map, RULES), calls[:half])
        flush(p)
        size_half = db_bytes(db)
        _, more = p50(lambda t: manager.advanced_prediction_method([t], label_map, RULES), calls[half:])
        adv_times += more
        flush(p)
        size2 = db_bytes(db)
        try:
            asyncio.run(p.shutdown())
        except Exception:  # noqa: BLE001 - a bench reports, it does not stop here
            pass

    first = statistics.median(adv_times[:WINDOW])
    last = statistics.median(adv_times[-WINDOW:])
    print(f"titles: train {TRAIN}, pipeline fit {fit:.1f} s")
    print(f"{'entry':<40} {'p50 ms':>9} {'peer ms':>9} {'ratio':>7}")
    print(f"{'predict_single vs TF-IDF+LogReg':<40} {single_p50 * 1e3:>9.3f} {peer_p50 * 1e3:>9.3f} "
          f"{single_p50 / peer_p50:>7.2f}")
    print(f"advanced road, {ADV} calls: first {WINDOW} p50 {first * 1e3:.3f} ms, last {WINDOW} p50 "
          f"{last * 1e3:.3f} ms, ratio {last / first:.2f} (aim <= 1.2)")
    print(f"database growth: predict_single {(size1 - size0) / (SINGLE + 1):.0f} B/call, "
          f"advanced road {(size2 - size1) / ADV:.0f} B/call over all {ADV} calls, "
          f"{(size2 - size_half) / (ADV - half):.0f} B/call over the last {ADV - half} (file {size2 / 1e6:.2f} MB)")
    single_cpu()


if __name__ == "__main__":
    main()
