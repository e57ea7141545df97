"""The advanced hybrid road beside the regular and single-pass roads and a TF-IDF + logistic
regression peer, on the same seeded titles, training and pipeline as
bench_prediction_roads.py: single-title latency (median, p95), batch throughput, held-out
accuracy and the ratios to the peer.

    PYTHONPATH=src python3 bench/bench_advanced_road.py
"""
import contextlib
import os
import sys
import tempfile

import numpy as np
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_prediction_roads as roads  # noqa: E402
import CorvantisIntegratedModule as cim  # noqa: E402

SINGLE, BATCH = 100, 600


def main():
    titles, labels, rules = roads.seeded_titles()
    names = sorted(set(labels))
    label_map = {n: i for i, n in enumerate(names)}
    y = np.array([label_map[l] for l in labels])
    tr_t, te_t, tr_y, te_y = train_test_split(titles, y, test_size=0.2, stratify=y, random_state=roads.SEED)
    os.chdir(tempfile.mkdtemp(prefix="bench_advanced_"))
    with open("labels.csv", "w") as f:
        f.write("title,label\n" + "".join(f"{t},{names[c]}\n" for t, c in zip(tr_t[:50], tr_y[:50])))
    null = open(os.devnull, "w")
    with contextlib.redirect_stdout(null):
        pipe, setup = roads.build_pipeline(tr_t, tr_y, label_map, rules, None)
        # no verified answers stored: every call predicts
        pipe.accurate_cache_lookup = type("NoCache", (), {"add_verified": lambda self, *a, **k: None,
                                                          "lookup": lambda self, **k: None})()
        pipe.performance_result = 1.0
        mlp = pipe.model3

        def predict_proba(ids, X, type="Hybrid", embedded=True):
            # the hybrid contract with the embedded flag honoured: sequences or token ids
            m = np.asarray(mlp.forward(X), dtype=float)
            t = pipe.model2.forward(np.asarray(ids), embedded=embedded, training=False)[0]
            return 0.5 * (m + np.asarray(t, dtype=float))

        pipe.predict_proba = predict_proba
        manager = cim.PipelinePredictionManager(pipe, "labels.csv")
    print(f"set-up: {setup}")
    print(f"data: {len(titles)} titles, {len(names)} classes, train {len(tr_t)}, held out {len(te_t)}")

    tfidf = TfidfVectorizer()
    clf = LogisticRegression(max_iter=1000)
    clf.fit(tfidf.fit_transform(tr_t), tr_y)
    single, batch, batch_y = list(te_t[:SINGLE]), list(te_t[:BATCH]), te_y[:BATCH]

    import statistics
    import time

    def time_single(fn):
        lat, answers = [], []
        for t in single:
            t0 = time.perf_counter()
            answers.append(fn(t))
            lat.append(time.perf_counter() - t0)
        return statistics.median(lat), float(np.percentile(lat, 95)), answers

    def time_batch(fn, repeats=3):
        best, out = float("inf"), None
        for _ in range(repeats):
            t0 = time.perf_counter()
            out = fn()
            best = min(best, time.perf_counter() - t0)
        return best, out

    def accuracy(records):
        return float(np.mean([label_map.get(r.get("predicted"), -1) == c for r, c in zip(records, batch_y)])) \
            if records else 0.0

    rows = {}
    med, p95, _ = time_single(lambda t: clf.predict_proba(tfidf.transform([t])))
    dt, pb = time_batch(lambda: clf.predict_proba(tfidf.transform(batch)))
    rows["peer"] = (med, p95, BATCH / dt, float(np.mean(pb.argmax(1) == batch_y)))
    with contextlib.redirect_stdout(null), contextlib.redirect_stderr(null):
        med, p95, _ = time_single(lambda t: manager.regular_prediction_method([t], label_map, rules))
        dt, out = time_batch(lambda: manager.regular_prediction_method(batch, label_map, rules))
        rows["regular"] = (med, p95, BATCH / dt, accuracy(out))
        med, p95, _ = time_single(lambda t: manager.advanced_prediction_method([t], label_map, rules))
        dt, out = time_batch(lambda: manager.advanced_prediction_method(batch, label_map, rules))
        rows["advanced"] = (med, p95, BATCH / dt, accuracy(out[0]))
    peer_med, _, peer_tp, _ = rows["peer"]
    print(f"{'road':10s} {'median ms':>10s} {'p95 ms':>9s} {'titles/s':>10s} {'accuracy':>9s} "
          f"{'lat/peer':>9s} {'tp/peer':>8s}")
    for name, (med, p95, tp, acc) in rows.items():
        print(f"{name:10s} {med * 1e3:10.3f} {p95 * 1e3:9.3f} {tp:10.1f} {acc:9.3f} "
              f"{med / peer_med:9.2f} {tp / peer_tp:8.3f}")
    med, _, tp, acc = rows["advanced"]
    print("aims for the advanced road: latency <= 60x the peer's, throughput >= 0.05x, accuracy >= regular's")
    print(f"  latency {'met' if med / peer_med <= 60 else 'MISSED'} ({med / peer_med:.1f}x), "
          f"throughput {'met' if tp / peer_tp >= 0.05 else 'MISSED'} ({tp / peer_tp:.3f}x), "
          f"accuracy {'met' if acc >= rows['regular'][3] else 'MISSED'} ({acc:.3f} vs {rows['regular'][3]:.3f})")


if __name__ == "__main__":
    main()
