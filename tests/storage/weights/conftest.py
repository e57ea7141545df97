"""A stand-in pipeline holding real models, and a store on a temporary database file."""
import sqlite3
import threading
import types

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Pipe:
    """What the model store reaches through `pipeline`: the models, nothing else."""

    confidence_threshold = 0.45

    def __init__(self):
        self.network_model = None
        self.lstm_engine = None
        self.model2 = None
        self.model3 = None
        self.knn_tf = None
        self._memory_lock = threading.RLock()

    def CME_Encoder(self, x):
        return 0.0


def lstm_network(pipe, hidden=4, seed=0, built=True):
    net = cim.LSTMNetwork(pipe, 3, hidden, 2, seed)
    if built:
        net.forward(np.ones((5, 3)))  # builds the output layer
    return net


def calibrated_engine(pipe, net):
    engine = cim.LSTMEngine(pipe, net, n_samples=7)
    engine.residual_mean, engine.residual_std = 0.25, 0.5
    engine.quantiles = {0.9: (-1.0, 1.0), 0.95: (-2.0, 2.5)}
    return engine


def mlp(sizes=(4, [5], 3), seed=0):
    m = cim.MLP.from_sizes(*sizes)
    m.forward(np.random.default_rng(seed).normal(size=(2, sizes[0])))
    return m


def transformer(vocab=30, d_model=8, classes=3, n_features=None, seed=0):
    np.random.seed(seed)
    return cim.Transformer(vocab, d_model=d_model, n_heads=2, num_classes=classes, n_features=n_features)


@pytest.fixture
def pipe():
    p = Pipe()
    p.network_model = lstm_network(p)
    p.lstm_engine = calibrated_engine(p, p.network_model)
    p.model2 = transformer()
    p.model3 = mlp()
    return p


@pytest.fixture
def store(in_tmp, pipe):
    return cim.ModelStorage(pipe, "mem", str(in_tmp / "weights.db"))


def rows(store, table="weight_storage"):
    """(memory_name, model_type, is_active) of every row, in id order."""
    with sqlite3.connect(store.get_database_path()) as c:
        return c.execute(f"SELECT memory_name, model_type, is_active FROM {table} ORDER BY id").fetchall()


def raw_weights(store, model_type, table="weight_storage"):
    with sqlite3.connect(store.get_database_path()) as c:
        return c.execute(f"SELECT weights FROM {table} WHERE model_type IS ? AND is_active = 1 ORDER BY id DESC",
                         (model_type,)).fetchone()[0]


def put_row(store, memory_name, model_type, weights, table="weight_storage"):
    with sqlite3.connect(store.get_database_path()) as c:
        c.execute(f"INSERT INTO {table} (memory_name, model_type, weights, is_active) VALUES (?, ?, ?, 1)",
                  (memory_name, model_type, weights))


@pytest.fixture
def kit():
    """The builders and table helpers above, for tests that need more than the fixtures."""
    return types.SimpleNamespace(Pipe=Pipe, lstm_network=lstm_network, calibrated_engine=calibrated_engine,
                                 mlp=mlp, transformer=transformer, rows=rows, raw_weights=raw_weights,
                                 put_row=put_row)
