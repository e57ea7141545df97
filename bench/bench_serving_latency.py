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
    and over the second half of the advanced-road calls (where a bounded history is flat).
The pipeline's console lines are discarded.

    python bench/bench_serving_latency.py
    BENCH_ADV_CALLS=2000 BENCH_WINDOW=200 python bench/bench_serving_latency.py
"""
import asyncio
import contextlib
import os
import statistics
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


def main():
    data = make_titles(TRAIN + 500, 0)
    train, held = data[:TRAIN], data[TRAIN:]
    labels = sorted({l for _, l in data})
    label_map = {l: i for i, l in enumerate(labels)}
    probe = [t for t, _ in held]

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


if __name__ == "__main__":
    main()
