"""The prediction manager's three roads (regular, single-pass and advanced hybrid) against a
TF-IDF + logistic regression peer, in one run on the same seeded window titles and the same
trained models: single-title latency (median and p95 over 200 held-out titles, one per call),
batch throughput (600 held-out titles in one call), held-out accuracy, and the ratios to the
peer.

The pipeline's MLP is trained directly on the hashed title rows the text preparation gives
(150 epochs); the Transformer is a real, untrained one; the pipeline services outside the
prediction roads (text preparation, rule targets, hybrid probabilities) stand in with the
same contracts, and the verified-answer cache holds nothing, so every call predicts.

    PYTHONPATH=src python3 bench/bench_prediction_roads.py
"""
import contextlib
import io
import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np
from sklearn.feature_extraction.text import HashingVectorizer, TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import CorvantisIntegratedModule as cim  # noqa: E402

N_TITLES, SEED, SINGLE, BATCH = 3000, 7, 200, 600
N_HASH = 256


def seeded_titles():
    """The shared generator when the bench folder has it, else a local one of the same kind."""
    try:
        import title_data  # noqa: F401
        titles, labels = title_data.make_titles(N_TITLES, seed=SEED)
        rules = title_data.make_rules() if hasattr(title_data, "make_rules") else None
        if rules is not None:
            return list(titles), list(labels), rules
    except Exception:
        pass
    rng = np.random.default_rng(SEED)
    words = {
        "browser": ["chrome", "firefox", "tab", "search", "news", "homepage"],
        "editor": ["code", "vim", "project", "main.py", "debug", "function"],
        "mail": ["inbox", "outlook", "message", "reply", "draft", "thunderbird"],
        "chat": ["slack", "discord", "channel", "dm", "thread", "teams"],
        "media": ["youtube", "video", "spotify", "playlist", "movie", "player"],
        "office": ["excel", "sheet", "report", "slides", "word", "document"],
    }
    filler = ["the", "new", "window", "untitled", "home", "page", "-", "2024", "final", "my"]
    labels_all = sorted(words)
    titles, labels = [], []
    for _ in range(N_TITLES):
        lab = labels_all[rng.integers(len(labels_all))]
        k = rng.integers(1, 3)
        toks = list(rng.choice(words[lab], size=k, replace=False)) + list(rng.choice(filler, size=rng.integers(1, 4)))
        if rng.random() < 0.15:  # some titles borrow a keyword of another class
            other = labels_all[rng.integers(len(labels_all))]
            toks.append(rng.choice(words[other]))
        rng.shuffle(toks)
        titles.append(" ".join(toks))
        labels.append(lab)
    rules = {w: lab for lab, ws in words.items() for w in ws}
    return titles, labels, rules


def build_pipeline(train_titles, train_y, label_map):
    cls = cim.IntegratedPipeline
    C = len(label_map)
    p = cls.__new__(cls)
    p.confidence_threshold = 0.45
    p._PAD_IDX, p._UNK_IDX = 0, 1
    p._SPECIAL_TOKENS = {"[PAD]": 0, "[UNK]": 1}
    vocab = {"[PAD]": 0, "[UNK]": 1}
    for t in train_titles:
        for w in t.lower().split():
            vocab.setdefault(w, len(vocab))
    p.vocab, p.vocab_size, p.max_seq_len = vocab, len(vocab), 16
    p.texts = p.intents = p.reverse_map = None
    p.use_transformer = True
    p.manager = None
    p.cache = {}
    p.ensemble = None
    p.lstm_engine = None
    p.error_decay = 0.85
    p.autonomous = True
    p.performance_result = 1.0
    # no verified answers stored: every call predicts
    p.accurate_cache_lookup = type("NoCache", (), {"add_verified": lambda self, *a, **k: None,
                                                   "lookup": lambda self, **k: None})()
    hv = HashingVectorizer(n_features=N_HASH, norm="l2", alternate_sign=False)

    def data_preparation(titles, labels=None, include_labels=False):
        texts = [str(t) for t in titles]
        return texts, hv.transform(texts).toarray()

    def mlp_training_features(rules_, dataset, label_map=None):
        X = hv.transform(dataset).toarray()
        y = np.array([label_map.get(next((rules_[w] for w in d.lower().split() if w in rules_), None), 0)
                      for d in dataset])
        return X, y, C, X.shape[1]

    def validate_onehot(y_true, context="train()", mode=None):
        return np.asarray(y_true).ndim == 1

    mlp = cim.MLP.from_sizes(N_HASH, [64], C, seed=0)
    Xtr = hv.transform(train_titles).toarray()
    with contextlib.redirect_stdout(io.StringIO()):
        mlp.train(Xtr, np.eye(C)[train_y], epochs=150, lr=0.01, verbose=False)
    p.model3 = mlp
    p.model2 = cim.Transformer(len(vocab), d_model=32, n_heads=4, num_classes=C)

    def hybrid_probs(ids, X, embedded=False):
        # the hybrid contract: one probability row per input, the MLP's and Transformer's
        # mean; token ids or, with `embedded`, sequences of vectors
        m = np.asarray(mlp.forward(X), dtype=float)
        t, _ = p.model2.forward(np.asarray(ids), embedded=embedded, training=False)
        return 0.5 * (m + np.asarray(t, dtype=float))

    p.data_preparation = data_preparation
    p.mlp_training_features = mlp_training_features
    p._validate_onehot = validate_onehot
    p.hybrid_prediction = lambda rules_, ids, ds, X=None, y=None, use_embedded=True: hybrid_probs(
        ids, X, np.ndim(ids) == 3)
    p.predict_proba = lambda ids, X, type="Hybrid", embedded=True: hybrid_probs(ids, X, np.ndim(ids) == 3)
    return p, ("real MLP (hashed rows, trained) and real untrained Transformer; "
               "text preparation, rule targets and hybrid probabilities stand in")


def percentile(xs, q):
    return float(np.percentile(np.asarray(xs), q))


def main():
    titles, labels, rules = seeded_titles()
    names = sorted(set(labels))
    label_map = {n: i for i, n in enumerate(names)}
    y = np.array([label_map[l] for l in labels])
    tr_t, te_t, tr_y, te_y = train_test_split(titles, y, test_size=0.2, stratify=y, random_state=SEED)
    workdir = tempfile.mkdtemp(prefix="bench_roads_")
    os.chdir(workdir)
    with open("labels.csv", "w") as f:
        f.write("title,label\n" + "".join(f"{t},{names[c]}\n" for t, c in zip(tr_t[:50], tr_y[:50])))
    null = open(os.devnull, "w")
    with contextlib.redirect_stdout(null):
        pipe, setup = build_pipeline(tr_t, tr_y, label_map)
        manager = cim.PipelinePredictionManager(pipe, "labels.csv")
    print(f"set-up: {setup}")
    print(f"data: {len(titles)} titles, {len(names)} classes, train {len(tr_t)}, held out {len(te_t)}")

    tfidf = TfidfVectorizer()
    clf = LogisticRegression(max_iter=1000)
    clf.fit(tfidf.fit_transform(tr_t), tr_y)
    peer = lambda ts: clf.predict_proba(tfidf.transform(ts))  # noqa: E731

    single = list(te_t[:SINGLE])
    batch = list(te_t[:BATCH])
    batch_y = te_y[:BATCH]

    def time_single(fn):
        lat = []
        answers = []
        for t in single:
            t0 = time.perf_counter()
            answers.append(fn(t))
            lat.append(time.perf_counter() - t0)
        return statistics.median(lat), percentile(lat, 95), answers

    def time_batch(fn, repeats=5):
        """Best of a few runs (the machine is shared), and the last answer."""
        best, out = float("inf"), None
        for _ in range(repeats):
            t0 = time.perf_counter()
            out = fn()
            best = min(best, time.perf_counter() - t0)
        return best, out

    rows = {}
    # peer
    med, p95, ans = time_single(lambda t: peer([t]))
    dt, pb = time_batch(lambda: peer(batch))
    rows["peer"] = (med, p95, BATCH / dt, float(np.mean(pb.argmax(1) == batch_y)))

    with contextlib.redirect_stdout(null), contextlib.redirect_stderr(null):
        # regular road
        med, p95, _ = time_single(lambda t: manager.regular_prediction_method([t], label_map, rules))
        dt, out = time_batch(lambda: manager.regular_prediction_method(batch, label_map, rules))
        acc = float(np.mean([label_map.get(r["predicted"], -1) == c for r, c in zip(out, batch_y)])) if out else 0.0
        rows["regular"] = (med, p95, BATCH / dt, acc)
        # single-pass road: one answer per call, so its accuracy is over the single-title calls
        med, p95, ans = time_single(lambda t: manager.simple_pass_prediction(pipe, [t], label_map, rules))
        dt, _ = time_batch(lambda: manager.simple_pass_prediction(pipe, batch, label_map, rules))
        acc = float(np.mean([label_map.get(a[0], -1) == c for a, c in zip(ans, te_y[:SINGLE])]))
        rows["single-pass"] = (med, p95, BATCH / dt, acc)
        # advanced road: its own records when it answers itself, the regular road's when it
        # falls back (counted, so a fallback cannot pass for the road's own figure)
        fell_back = []

        def advanced(titles_):
            out = manager.advanced_prediction_method(titles_, label_map, rules)
            records = out[0] if isinstance(out[0], list) else [out[0]]
            fell_back.append(not records or "sec_predicted" not in records[0])
            return out

        med, p95, _ = time_single(lambda t: advanced([t]))
        dt, out = time_batch(lambda: advanced(batch))
        acc = float(np.mean([label_map.get(r.get("predicted"), -1) == c for r, c in zip(out[0], batch_y)]))
        rows["advanced"] = (med, p95, BATCH / dt, acc)

    peer_med, _, peer_tp, _ = rows["peer"]
    print(f"{'road':12s} {'median ms':>10s} {'p95 ms':>9s} {'titles/s':>10s} {'accuracy':>9s} "
          f"{'lat/peer':>9s} {'tp/peer':>8s}")
    for name, (med, p95, tp, acc) in rows.items():
        print(f"{name:12s} {med * 1e3:10.3f} {p95 * 1e3:9.3f} {tp:10.1f} {acc:9.3f} "
              f"{med / peer_med:9.2f} {tp / peer_tp:8.3f}")
    # What one Transformer pass over the batch costs on its own: over token rows (the regular
    # and single-pass roads make one) and over the titles' embedded sequences (the advanced
    # road makes two: its own pass and the hybrid probabilities').
    ids = np.array([pipe.encode(t, pipe.vocab, 16) for t in batch])
    with contextlib.redirect_stdout(null):
        t_tf, _ = time_batch(lambda: pipe.model2.forward(ids, training=False))
        seqs = pipe.sequence_encoding(batch, label_map=label_map)
        t_emb, _ = time_batch(lambda: pipe.model2.forward(seqs, embedded=True, training=False))
    print(f"one Transformer pass over the {BATCH} batch titles: token ids {t_tf * 1e3:.1f} ms, embedded "
          f"sequences {np.shape(seqs)} {t_emb * 1e3:.1f} ms (the peer's whole batch: "
          f"{BATCH / rows['peer'][2] * 1e3:.1f} ms)")
    print(f"advanced calls answered by the regular road after a failure: {sum(fell_back)} of {len(fell_back)}")
    aims = {"regular": (30, 0.1), "single-pass": (30, 0.1), "advanced": (60, 0.05)}
    print("aims: single-title latency <= 30x the peer's and batch throughput >= 0.1x for the regular and "
          "single-pass roads; <= 60x and >= 0.05x for the advanced road, with accuracy not below the regular road's")
    for name, (lat_aim, tp_aim) in aims.items():
        med, _, tp, acc = rows[name]
        line = (f"  {name}: latency {'met' if med / peer_med <= lat_aim else 'MISSED'} ({med / peer_med:.1f}x), "
                f"throughput {'met' if tp / peer_tp >= tp_aim else 'MISSED'} ({tp / peer_tp:.3f}x)")
        if name == "advanced":
            line += (f", accuracy {'met' if acc >= rows['regular'][3] else 'MISSED'} "
                     f"({acc:.3f} vs {rows['regular'][3]:.3f})")
        print(line)


if __name__ == "__main__":
    main()
