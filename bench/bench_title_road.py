"""Title classification: the pipeline's MLP road against scikit-learn text classifiers.

4,000 synthetic window titles (bench/title_data.py, seed 0), one seeded stratified 80/20
split. (a) the pipeline: `mlp_training_features` on the training pairs, `initialize_mlp_model`
with one hidden layer of HIDDEN units, `train_mlp_model` (EPOCHS epochs, rate LR), then
`mlp_predict` on the held-out titles; (b) TfidfVectorizer + LogisticRegression;
(c) TfidfVectorizer + MLPClassifier with the same hidden width and epochs. Accuracy,
training time and prediction throughput (titles/s, features included) with ratios.
The pipeline's console lines go to an in-memory buffer.
"""
import contextlib
import io
import os
import sys
import time
import warnings

import numpy as np

with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim
from sklearn.exceptions import ConvergenceWarning
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier

sys.path.insert(0, os.path.dirname(__file__))
from title_data import make_titles  # noqa: E402

N, SEED = 4000, 0
HASH_DIM = int(os.environ.get("BENCH_HASH_DIM", "1024"))
HIDDEN = int(os.environ.get("BENCH_HIDDEN", "64"))
EPOCHS, LR = int(os.environ.get("BENCH_EPOCHS", "200")), float(os.environ.get("BENCH_LR", "0.1"))


def bare_pipeline():
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.hashing_vectorizer = None
    p.n_hash_dim = HASH_DIM
    p.tfidf = TfidfVectorizer(max_features=70)
    p.vocab_size = 1
    p.model2 = p.model3 = None
    p.texts = p.intents = p.reverse_map = None
    p.vocab, p.manager = {}, None
    p._PAD_IDX, p._UNK_IDX = 0, 1
    p._SPECIAL_TOKENS = {"[PAD]": 0, "[UNK]": 1}
    p.max_seq_len = 16
    return p


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main():
    data = make_titles(N, SEED)
    titles = np.array([t for t, _ in data], dtype=object)
    labels = np.array([lab for _, lab in data])
    tr_t, te_t, tr_y, te_y = train_test_split(titles, labels, test_size=0.2, stratify=labels, random_state=SEED)
    tr_t, te_t = list(tr_t), list(te_t)
    label_map = {lab: i for i, lab in enumerate(sorted(set(labels)))}
    te_idx = np.array([label_map[v] for v in te_y])
    rows = []

    # (a) this road
    p = bare_pipeline()
    sink = io.StringIO()

    def road_train():
        with contextlib.redirect_stdout(sink):
            X, y, n_classes, input_dim = p.mlp_training_features(None, list(zip(tr_t, tr_y)), label_map=label_map)
            p.initialize_mlp_model(input_dim=input_dim, output_dim=n_classes, hidden_layers=[HIDDEN])
            ok = p.train_mlp_model(X=X, y=y, train_epochs=EPOCHS, lr=LR, momentum=0.9, verbose=False)
        assert ok, sink.getvalue()[-2000:]

    _, t_train = timed(road_train)
    with contextlib.redirect_stdout(sink):
        probs, t_pred = timed(lambda: p.mlp_predict(te_t))
    rows.append(("pipeline MLP road (hashing)", (probs.argmax(axis=1) == te_idx).mean(), t_train, len(te_t) / t_pred))

    # (b) TF-IDF + LogisticRegression
    vec = TfidfVectorizer()
    lr_model = LogisticRegression(max_iter=1000)
    _, t_train = timed(lambda: lr_model.fit(vec.fit_transform(tr_t), tr_y))
    pred, t_pred = timed(lambda: lr_model.predict(vec.transform(te_t)))
    rows.append(("TF-IDF + LogisticRegression", (pred == te_y).mean(), t_train, len(te_t) / t_pred))

    # (c) TF-IDF + MLPClassifier, same width and epochs
    vec2 = TfidfVectorizer()
    mlp = MLPClassifier(hidden_layer_sizes=(HIDDEN,), max_iter=EPOCHS, random_state=SEED)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        _, t_train = timed(lambda: mlp.fit(vec2.fit_transform(tr_t), tr_y))
    pred, t_pred = timed(lambda: mlp.predict(vec2.transform(te_t)))
    rows.append(("TF-IDF + MLPClassifier", (pred == te_y).mean(), t_train, len(te_t) / t_pred))

    print(f"{N} titles, {len(te_t)} held out; hashing width {p.hashing_vectorizer.n_features}; "
          f"hidden {HIDDEN}, epochs {EPOCHS}, lr {LR} (MLPClassifier stopped after {mlp.n_iter_} epochs)")
    print(f"{'road':32} {'accuracy':>9} {'train s':>9} {'predict titles/s':>17}")
    for name, acc, tt, thr in rows:
        print(f"{name:32} {acc:9.4f} {tt:9.3f} {thr:17.0f}")
    a, b, c = rows
    print(f"accuracy vs LogisticRegression: {a[1] / b[1]:.3f} (aim >= 1)")
    print(f"training time vs MLPClassifier: {a[2] / c[2]:.3f} (aim <= 1)")
    print(f"prediction throughput vs TF-IDF + LogisticRegression: {a[3] / b[3]:.3f} (aim >= 0.5)")


if __name__ == "__main__":
    main()
