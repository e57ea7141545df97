import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

import CorvantisIntegratedModule as cim


class StandInPipeline:
    """The attributes and operations of the pipeline that the explainer reads."""

    def __init__(self):
        self.confidence_threshold = 0.45
        self.reverse_map = {0: "work", 1: "break", 2: "game"}
        self.show_explainability_details = True
        self.autonomous = False
        self.final_conf_score = 0.0
        self.tfidf = TfidfVectorizer(max_features=70).fit(
            ["open the quarterly report", "take a coffee break", "play a game of chess"])
        self.n_hash_dim = 256
        self.use_transformer = True
        self.model2 = None

    def anisotropy_measurement(self, x):
        g = np.gradient(np.asarray(x, dtype=float).ravel())
        return float(np.std(np.abs(g)) / (np.mean(np.abs(g)) + 1e-8))


@pytest.fixture
def pipeline():
    return StandInPipeline()


@pytest.fixture
def explainer(pipeline):
    return cim.ExplainabilityModule(pipeline, None)


@pytest.fixture
def feedback_calls(explainer):
    """Stands in for the console feedback loop and records its calls."""
    calls = []
    explainer.analyze_with_feedback = lambda *args, **kwargs: calls.append((args, kwargs)) or False
    return calls


def _softmax_attention(shape, seed=0):
    w = np.random.default_rng(seed).random(shape)
    return w / w.sum(axis=-1, keepdims=True)


@pytest.fixture
def make_attention():
    """Factory: random attention weights whose rows over the keys sum to 1."""
    return _softmax_attention


def _lstm_record(**overrides):
    rec = {
        "prediction": np.array([0.4]),
        "mc_mean": np.array([0.4]),
        "mc_std": np.array([0.02, 0.0125]),
        "mc_confidence": np.array([0.5, 0.8]),
        "gate_uncertainty": np.array([0.5, 0.25]),
        "interval_low": np.array([0.0, 0.1]),
        "interval_high": np.array([1.0, 0.9]),
        "label_confidence": {"Low": 0.2, "High": 0.5, "Moderate": 0.5},
        "overall": np.float64(0.65),
    }
    rec.update(overrides)
    return rec


@pytest.fixture
def make_lstm_record():
    """Factory: an LSTM confidence record, fields replaced by keyword."""
    return _lstm_record
