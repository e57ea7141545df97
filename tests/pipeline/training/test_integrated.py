import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Store:
    def __init__(self, loaded, state=None):
        self.loaded = loaded
        self.state = state
        self.asked = []

    def load_pipeline_state(self, name):
        return self.state is not None, self.state

    def load_weights(self, name):
        self.asked.append(name)
        return self.loaded, None, None, None


class Cache:
    def __init__(self, similarity=None):
        self.similarity = similarity
        self.cache = {}

    def lookup(self, x_mlp=None, input_ids=None):
        return None if self.similarity is None else {"similarity": self.similarity}


@pytest.fixture
def full_pipe(pipe):
    p = pipe
    p.transformer_d_model, p.transformer_heads, p.transformer_lr = 8, 2, 0.1
    p.transformer_training_epochs, p.mlp_training_epochs, p.mlp_lr = 2, 30, 0.05
    p.use_transformer, p.use_lstm = True, False
    p.max_ram_allowed = 150
    p.final_conf_score, p.freeze_learning, p.peer_assistance_threshold = 0.0, False, 0.0
    p.accurate_cache_lookup = Cache()
    p.storage = Store(False)
    p.model_memory_gate = lambda ids, x, i=1: None  # nothing remembered
    p.dropout_rate, p.lstm_engine, p.cache, p.lstm_n_samples = 0.1, None, {}, 0
    p.lstm_training_epochs, p.lstm_lr = 2, 0.05
    p.trained = False
    p.initialize_lstm_model(input_size=1, hidden_size=4, output_size=1, seed=0)
    return p


def blobs(n_classes=3, per_class=12, dim=6, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 3, (n_classes, dim))
    X = np.vstack([c + rng.normal(0, 0.3, (per_class, dim)) for c in centers])
    return np.abs(X), np.repeat(np.arange(n_classes), per_class)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(rules=[("a", "a")], label_map={"a": 0}), "[>] X, y and title samples cannot be empty! "),
        (dict(X=np.zeros((5, 2)), y=np.zeros(5)), "[>] Label map cannot be empty for a proper Prediction! "),
    ],
)
def test_argument_errors(full_pipe, kwargs, message):
    with pytest.raises(ValueError) as err:
        full_pipe.integrated_training(**kwargs)
    assert str(err.value) == message


@pytest.fixture
def recorded_driver(full_pipe):
    """The training driver replaced by a recorder that, as the driver does, trains the MLP (one
    epoch): an entry whose MLP never trained raises."""
    calls = []

    def driver(**kw):
        calls.append(kw)
        full_pipe.model3.train(kw["X_provided"], kw["y_true"], epochs=1, verbose=False)

    full_pipe.transformer_utilities = driver
    return calls


@pytest.mark.parametrize("state", [None, {"attributes": {"label_map": {"a": 0, "b": 1, "c": 2}}},
                                   {"attributes": {"label_map": {"a": 0, "b": 1, "c": 2}},
                                    "training_data": {"models": "0" * 32, "data": "0" * 64}}])
def test_a_save_that_cannot_show_this_data_never_stands_in_for_training(full_pipe, capsys, recorded_driver, state):
    # No save, a save that records no digest of its data (an earlier release's), a save of
    # other data: the call trains, and the store's weights are never loaded.
    full_pipe.storage = Store(True, state)
    X, y = blobs()
    full_pipe.integrated_training(X, y, label_map={"a": 0, "b": 1, "c": 2})
    out = capsys.readouterr().out
    assert "Training is skipped" not in out and len(recorded_driver) == 1
    assert full_pipe.storage.asked == []
    if state is not None:
        why = "were trained on other data than this call's" if "training_data" in state else \
            "does not show which data it was trained on"
        assert why in out


@pytest.mark.parametrize("similarity", [0.95, 1.0])
def test_cache_match_does_not_skip(full_pipe, capsys, recorded_driver, similarity):
    full_pipe.accurate_cache_lookup = Cache(similarity)
    X, y = blobs()
    full_pipe.integrated_training(X, y, label_map={"a": 0, "b": 1, "c": 2})
    out = capsys.readouterr().out
    assert "Training is skipped" not in out and "[>] Initiating Training..." in out
    assert full_pipe.trained is False and len(recorded_driver) == 1
    kw = recorded_driver[0]
    assert kw["train_mode"] == "classification" and kw["y_true"].shape[1] == 3  # one-hot training targets


def test_fresh_transformer_follows_the_data(full_pipe, recorded_driver):
    old = cim.Transformer(vocab_size=5, d_model=8, n_heads=2, num_classes=1, task="regression")
    full_pipe.model2 = old
    X, y = blobs()
    full_pipe.integrated_training(X, y, label_map={"a": 0, "b": 1, "c": 2, "d": 3})
    new = full_pipe.model2
    assert new is not old
    assert new.output.shape[1] == 4 and new.input_kind == "features" and new.task == "classification"


def test_failure_is_reported(full_pipe, capsys):
    def broken_driver(**kw):
        raise AttributeError("no driver")

    full_pipe.transformer_utilities = broken_driver
    X, y = blobs()
    with pytest.raises(AttributeError):
        full_pipe.integrated_training(X, y, label_map={"a": 0, "b": 1, "c": 2})
    captured = capsys.readouterr()
    assert "[>] Training failed: " in captured.out and "AttributeError" in captured.err


def test_end_to_end_on_feature_rows(full_pipe, capsys):
    X, y = blobs(per_class=15)
    full_pipe.integrated_training(X, y, label_map={"a": 0, "b": 1, "c": 2})
    captured = capsys.readouterr()
    assert "[>] Training failed" not in captured.out, captured.err[-3000:]
    assert "[>] All Model Trained!" in captured.out
    assert full_pipe.model2.input_kind == "features"
    assert full_pipe.model3.layers[-1].output_size == 3


def test_driver_needs_targets(full_pipe):
    with pytest.raises(ValueError, match="y_true samples is None and datasets is not provided"):
        full_pipe.transformer_utilities(X_provided=np.zeros((5, 2)))


def test_driver_stops_when_unsuitable(full_pipe, capsys):
    full_pipe.freeze_learning = True
    X, y = blobs()
    full_pipe.transformer_utilities(X_provided=X, y_true=y, label_map={"a": 0, "b": 1, "c": 2})
    out = capsys.readouterr().out
    assert out.rstrip().endswith("[=] No suitable condition for training!")
    assert full_pipe.model2 is None and full_pipe.model3 is None


def test_driver_generation_road(full_pipe, capsys, rules):
    titles = ["main.py - Code", "app.py editor", "Inbox - Mail", "mail (3) unread", "news - Firefox", "chrome tab",
              "utils.py code", "Sent - Mail", "Firefox docs", "chrome settings"] * 2
    datasets = [(t, lab) for t, lab in zip(titles, ["code", "code", "mail", "mail", "web", "web", "code", "mail",
                                                     "web", "web"] * 2)]
    full_pipe.model2 = cim.Transformer(vocab_size=200, d_model=8, n_heads=2, num_classes=3)
    full_pipe.intents = ["code", "mail"]  # the encoder has seen labelled texts: a classification hint
    full_pipe.transformer_utilities(rules=rules, datasets=titles, y_true=np.arange(20) % 3,
                                    label_map={"code": 0, "mail": 1, "web": 2})
    out = capsys.readouterr().out
    assert "[>] All Model Trained!" in out
    assert full_pipe.model3.layers[0].input_size == 256  # the texts' hashed rows
    assert "Transformer Training not allowed" in out or full_pipe.model2.input_kind == "tokens"
    del datasets


@pytest.mark.parametrize("bad", [-1, 3], ids=["negative", "past the map"])
def test_class_indices_outside_the_map_are_refused(full_pipe, recorded_driver, bad):
    X, y = blobs()
    y = y.copy()
    y[4] = bad
    with pytest.raises(ValueError, match=f"class index {bad}, outside the label map's 0..2"):
        full_pipe.integrated_training(X, y, label_map={"a": 0, "b": 1, "c": 2})
    assert recorded_driver == [] and full_pipe.model3 is None


def test_label_map_is_kept_as_the_pipelines_own_copy(full_pipe, recorded_driver):
    X, y = blobs()
    label_map = {"c": 2, "a": 0, "b": 1}
    full_pipe.integrated_training(X, y, label_map=label_map)
    assert full_pipe.label_map == label_map and full_pipe.label_map is not label_map
