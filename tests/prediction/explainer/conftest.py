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


class FeedbackPipeline(StandInPipeline):
    """Adds what the feedback learning reaches: label table, real MLPs, hashed features."""

    def __init__(self, width=32):
        super().__init__()
        from sklearn.feature_extraction.text import HashingVectorizer
        import threading
        self.label_map = {"break": 0, "game": 1, "work": 2}
        self.reverse_map = {v: k for k, v in self.label_map.items()}
        self.intents = ["work", "break", "work", "game", "work"]
        self.hashing = HashingVectorizer(n_features=width, alternate_sign=False, norm="l2")
        self.model3 = cim.MLP.from_sizes(width, [8], 3, seed=1)
        self.model3.lr = 0.05
        self.mlp = cim.MLP()
        self.focused_mlp = cim.MLP()
        self.transformer_d_model = 4
        self.transformer_training_epochs = 3
        self.vocab = {"[PAD]": 0, "[UNK]": 1, "report": 2}
        self.memory = {}
        self._memory_lock = threading.RLock()
        self.saved = []
        # Rows of each class the models know, as a training keeps them for lessons.
        kept = {"break": ["take a coffee break", "lunch break outside", "short break walk"],
                "game": ["play a game of chess", "board game night", "puzzle game level"],
                "work": ["open the quarterly report", "budget sheet review", "meeting notes draft"]}
        self.lesson_rehearsal = {
            "X": self.hashing.transform([t for ts in kept.values() for t in ts]).toarray(),
            "labels": [lab for lab, ts in kept.items() for _ in ts]}

    def data_preparation(self, titles, labels=None, include_labels=False):
        texts = [str(t) for t in titles]
        return texts, self.hashing.transform(texts).toarray()

    def encode(self, sentence, vocab, max_len=6):
        ids = [vocab.get(w, 1) for w in sentence.lower().split()][:max_len]
        return ids + [0] * (max_len - len(ids))

    def _features_to_sequence(self, X_provided, d_model, min_seq_len=3, mode="chunk"):
        X = np.atleast_2d(np.asarray(X_provided, dtype=float))
        pad = (-X.shape[1]) % d_model
        return np.pad(X, ((0, 0), (0, pad))).reshape(len(X), -1, d_model)

    def _should_train_transformer(self, sequence_inputs, X_raw, min_seq_len, min_anisotropy, min_samples,
                                  ram_headroom_mb):
        return len(X_raw) >= min_samples, "too few samples"

    def transformer_pooled_features(self, sequence_inputs):
        s = np.asarray(sequence_inputs)
        return np.concatenate([s.mean(axis=1), s.max(axis=1), s.std(axis=1)], axis=-1)

    def CME_Encoder(self, x):
        return 0.5

    def modular_prediction_saving(self, X, X2, output):
        self.memory["TW"] = (X, output)
        self.memory["MW"] = (X2, output)
        self.saved.append((X, X2, output))


@pytest.fixture
def feedback_pipeline():
    return FeedbackPipeline()


@pytest.fixture
def learner(feedback_pipeline):
    return cim.ExplainabilityModule(feedback_pipeline, None)


@pytest.fixture
def answers(monkeypatch):
    """Replace the console: `answers(["skip", ...])`; the prompts shown are recorded."""
    import builtins

    def install(lines):
        it = iter(lines)
        prompts = []

        def fake_input(prompt=""):
            prompts.append(prompt)
            try:
                return next(it)
            except StopIteration:
                raise EOFError
        monkeypatch.setattr(builtins, "input", fake_input)
        return prompts

    return install
