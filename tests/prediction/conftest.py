"""Stand-ins shared by the prediction roads' tests: models answering fixed rows per input and
recording what they were given, recording services, and the label map they agree on. Tests
reach them through the `kit` fixture; the road folders build their pipelines from them."""
import threading
import time
import types

import numpy as np
import pytest

LABELS = {"work": 0, "game": 1, "chat": 2}
CSV = "title,label\nopen report,work\nplay chess,game\ncall mom,chat\n"


class Overlap:
    """Counts calls in flight across the stand-in models; records any overlap."""

    def __init__(self):
        self.lock = threading.Lock()
        self.active = 0
        self.overlaps = 0

    def __enter__(self):
        with self.lock:
            self.active += 1
            if self.active > 1:
                self.overlaps += 1
        time.sleep(0.0005)  # let other threads run while "inside" the model

    def __exit__(self, *exc):
        with self.lock:
            self.active -= 1


class StandInMLP:
    """Answers a fixed row per input row, chosen by the row's first value; records inputs."""

    def __init__(self, table, overlap=None):
        self.table = np.asarray(table, dtype=float)
        self.layers = [type("L", (), {"b": np.zeros((1, self.table.shape[1]))})()]
        self.error_counts = np.zeros(self.table.shape[1])
        self.seen = []
        self.overlap = overlap or Overlap()

    def forward(self, X, y=None, **kw):
        with self.overlap:
            X = np.asarray(X, dtype=float)
            self.seen.append((X.copy(), None if y is None else np.asarray(y).copy()))
            keys = np.rint(X[:, 0]).astype(int) % len(self.table)
            return self.table[keys].copy()


class StandInTransformer:
    """Answers a fixed row per sample, chosen by its first token id; records what it was given."""

    def __init__(self, table, overlap=None, fail=None, d_model=4, input_kind=None):
        self.table = np.asarray(table, dtype=float)
        self.d_model = d_model
        self.output = np.zeros((d_model, self.table.shape[1]))
        self.seen = []
        self.fail = list(fail or [])
        self.overlap = overlap or Overlap()
        if input_kind:
            self.input_kind = input_kind

    def CME_Encoder(self, x):
        return 0.5

    def forward(self, input_ids, CME=None, embedded=False, **kw):
        with self.overlap:
            a = np.asarray(input_ids)
            assert kw.get("training") is False, "prediction must not run in training mode"
            self.seen.append((a.copy(), embedded))
            if self.fail:
                raise self.fail.pop(0)
            flat = a.reshape(a.shape[0], -1)
            keys = np.rint(flat[:, 0]).astype(int) % len(self.table)
            return self.table[keys].copy(), [np.zeros((2, 2)) for _ in range(a.shape[0])]

    def predict_rows(self, input_ids):
        """The rows a pass over these ids answers, outside any road."""
        a = np.asarray(input_ids)
        return self.table[np.rint(a.reshape(a.shape[0], -1)[:, 0]).astype(int) % len(self.table)].copy()


class Recorder:
    """A stand-in pipeline service: returns `result` (or calls it) and records its calls."""

    def __init__(self, result):
        self.result = result
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if callable(self.result):
            return self.result(*args, **kwargs)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def hashed_rows(texts, label_map=None):
    """Stand-in text preparation: one row per text, its first value the word count."""
    rows = np.array([[float(len(str(t).split())), 1.0, 0.0] for t in texts])
    return [str(t) for t in texts], rows


@pytest.fixture
def overlap():
    return Overlap()


def dress(p, overlap):
    """Give a pipeline the stand-in vocabulary, models and text services the roads reach."""
    p.vocab = {"[PAD]": 0, "[UNK]": 1, "open": 2, "report": 3, "play": 4, "chess": 5, "call": 6, "mom": 7}
    p.vocab_size = len(p.vocab)
    p.texts, p.intents, p.reverse_map = ["kept"], ["kept"], {0: "kept"}
    p.model3 = StandInMLP([[0.8, 0.1, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]], overlap)
    p.model2 = StandInTransformer([[0.2, 0.1, 0.7], [0.7, 0.2, 0.1], [0.1, 0.7, 0.2],
                                   [0.3, 0.3, 0.4], [0.6, 0.3, 0.1], [0.2, 0.6, 0.2],
                                   [0.1, 0.2, 0.7], [0.5, 0.4, 0.1]], overlap)
    p.ensemble = None
    p.data_preparation = Recorder(hashed_rows)
    p.mlp_training_features = Recorder(lambda rules, ds, label_map=None: (
        list(ds), np.array([i % 3 for i in range(len(ds))]), 3, 3))
    p._validate_onehot = Recorder(lambda y, context="train()", mode=None: np.asarray(y).ndim == 1)
    p.predict_proba = Recorder(np.array([[0.2, 0.5, 0.3]]))
    return p


@pytest.fixture
def kit():
    """The stand-ins and the label map, for tests that build their own."""
    return types.SimpleNamespace(labels=dict(LABELS), csv=CSV, Recorder=Recorder, MLP=StandInMLP,
                                 Transformer=StandInTransformer, hashed_rows=hashed_rows, dress=dress)
