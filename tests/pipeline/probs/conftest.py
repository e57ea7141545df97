import os
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class FakeTransformer:
    """Answers fixed rows per call and records what it was asked."""

    def __init__(self, rows, d_model=4, input_kind=None):
        self.rows = np.asarray(rows, dtype=float)
        self.d_model = d_model
        self.output = np.zeros((d_model, self.rows.shape[1]))
        self.calls = []
        if input_kind:
            self.input_kind = input_kind

    def predict(self, ids, embedded=False):
        self.calls.append((np.asarray(ids).shape, embedded))
        n = len(ids)
        probs = np.array(self.rows[:n] if len(self.rows) >= n else np.resize(self.rows, (n, self.rows.shape[1])))
        return probs.argmax(axis=1), probs, None

    def forward(self, ids, embedded=False):
        return self.predict(ids, embedded)[1], {}


class FakeMLP:
    def __init__(self, rows):
        self.rows = np.asarray(rows, dtype=float)
        self.layers = [type("L", (), {"b": np.zeros((1, self.rows.shape[1]))})()]
        self.calls = 0

    def forward(self, X):
        self.calls += 1
        n = len(X)
        return np.array(self.rows[:n] if len(self.rows) >= n else np.resize(self.rows, (n, self.rows.shape[1])))


class Refuse:
    """A model that must not be asked."""
    layers = None

    def predict(self, *a, **k):
        raise AssertionError("the model was asked")

    forward = predict


@pytest.fixture
def models():
    return FakeTransformer, FakeMLP, Refuse


@pytest.fixture
def pipe(in_tmp):
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.memory_name = "mem"
    p.storage = cim.ModelStorage(p, "mem", db_path=os.path.join(str(in_tmp), "store.db"))
    p.memory = {}
    p._memory_lock = threading.RLock()
    p.agent_id = 42
    p.temporary_id = []
    p.use_transformer = True
    p.autonomous = True
    p.final_conf_score = 0.0
    p.confidence_threshold = 0.45
    p.peer_assistance_threshold = 0.0
    p.temperature = 1.0
    p.model2 = None
    p.model3 = None
    p.manager = None
    p.vocab = {}
    p._prob_save_count = 0
    return p
