"""A short tour of what is built: window titles classified by an MLP on TF-IDF features,
by a Transformer on token ids, and the LSTM engine's confidence record on a short series.
Everything it writes goes to a temporary folder."""
import os
import tempfile

import numpy as np
from sklearn.feature_extraction.text import TfidfVectorizer

import CorvantisIntegratedModule as cim

TITLES = [
    ("Inbox - Mail - Mozilla Firefox", "browser"),
    ("GitHub - Pull requests - Google Chrome", "browser"),
    ("Wikipedia, the free encyclopedia - Firefox", "browser"),
    ("YouTube - Google Chrome", "browser"),
    ("main.cpp - project - Visual Studio Code", "editor"),
    ("README.md - notes - Visual Studio Code", "editor"),
    ("untitled.py - IDLE editor", "editor"),
    ("settings.json - Code editor", "editor"),
    ("Terminal - bash - root@host", "terminal"),
    ("zsh - ~/work - Terminal", "terminal"),
    ("PowerShell - Administrator terminal", "terminal"),
    ("ssh user@server - Terminal", "terminal"),
]
LABELS = sorted({label for _, label in TITLES})


class _StandInPipeline:
    """What the model store asks of the pipeline, until the pipeline exists."""

    def _sanitize_for_storage(self, value):
        return value

    def _get_num_classes(self, *args, **kwargs):
        return len(LABELS)


def main():
    texts = [t for t, _ in TITLES]
    y = np.array([LABELS.index(label) for _, label in TITLES])
    onehot = np.eye(len(LABELS))[y]

    print("== MLP on TF-IDF features")
    vec = TfidfVectorizer(max_features=70)
    X = vec.fit_transform(texts).toarray()
    np.random.seed(0)
    mlp = cim.MLP.from_sizes(X.shape[1], [32], len(LABELS), seed=0, lr=0.01)
    mlp.train(X, onehot, epochs=300, lr=0.01, verbose=False)
    probe = ["Stack Overflow - Mozilla Firefox", "utils.cpp - Visual Studio Code", "bash - Terminal"]
    probs = np.asarray(mlp.prediction(vec.transform(probe).toarray()))
    for text, row in zip(probe, probs):
        print(f"  {text!r:40} -> {LABELS[int(np.argmax(row))]} ({row.max():.1%})")

    print("== Transformer on token ids")
    vocab = {w: i + 1 for i, w in enumerate(sorted({w for t in texts for w in t.lower().split()}))}
    ids = [[vocab[w] for w in t.lower().split()] for t in texts]
    np.random.seed(0)
    model = cim.Transformer(len(vocab) + 1, d_model=16, n_heads=2, num_classes=len(LABELS))
    model.train(ids, list(onehot), epochs=40, lr=0.01)
    probe_ids = [[vocab.get(w, 0) for w in t.lower().split()] for t in probe]
    _, tprobs, _ = model.predict(probe_ids)  # (class ids, probabilities, attention weights)
    for text, row in zip(probe, tprobs):
        print(f"  {text!r:40} -> {LABELS[int(np.argmax(row))]} ({row.max():.1%})")

    print("== Model store")
    with tempfile.TemporaryDirectory() as folder:
        store = cim.ModelStorage(_StandInPipeline(), "demo_memory", db_path=os.path.join(folder, "activity_log.db"))
        store.save_model_dict("demo_memory", {"labels": LABELS, "probs": probs})
        print("  stored memory found again:", store.memory_exists("demo_memory"))


if __name__ == "__main__":
    main()
