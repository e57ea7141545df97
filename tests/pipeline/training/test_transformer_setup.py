import numpy as np
import pytest

import CorvantisIntegratedModule as cim

TITLES = ["main.py - Code", "app.py editor", "Inbox - Mail", "mail (3) unread", "news - Firefox", "chrome tab",
          "utils.py code", "Sent - Mail", "Firefox docs", "chrome settings"] * 2
LABEL_MAP = {"code": 0, "mail": 1, "web": 2}


@pytest.mark.parametrize(
    "vocab_size, num_classes",
    [(1, 1), (None, None), (0, 0), (40, 5)],
)
def test_sizes_from_data(pipe, rules, vocab_size, num_classes):
    pipe.initialize_transformer_model(TITLES, rules, dict(LABEL_MAP), vocab_size=vocab_size, num_classes=num_classes,
                                      d_model=8, n_heads=2, task="Classification")
    model = pipe.model2
    assert 1 < pipe.vocab_size <= 70  # the TF-IDF vocabulary was refitted
    assert model.token_embedding.shape[0] == (vocab_size if vocab_size and vocab_size > 1 else pipe.vocab_size)
    assert model.output.shape[1] == (num_classes if num_classes and num_classes > 1 else 3)
    assert model.task == "classification" and model.input_kind == "features"


@pytest.mark.parametrize("vocab_size, num_classes", [(0, 3), (5, 0)])
def test_guard_without_data(pipe, vocab_size, num_classes):
    with pytest.raises(Warning, match=r"\[>\] number of classes or vocab size cannot be less than 1\."):
        pipe.initialize_transformer_model(vocab_size=vocab_size, num_classes=num_classes)
    assert pipe.model2 is None


def test_created_once(pipe, capsys):
    pipe.initialize_transformer_model(vocab_size=20, num_classes=3, d_model=8, n_heads=2, task="Regression")
    first = pipe.model2
    assert first.task == "regression"
    pipe.initialize_transformer_model(vocab_size=50, num_classes=7)
    assert "[>] Transformer model is already initialized." in capsys.readouterr().out
    assert pipe.model2 is first and first.output.shape[1] == 3


class FakeTransformer:
    def __init__(self, fail_times=0, fail_regression=False):
        self.fail_times = fail_times
        self.fail_regression = fail_regression
        self.calls = []
        self.output = np.zeros((8, 3))

    def train(self, seq, y, epochs=None, mode=None, lr=None, embedded=None, batch_size=None):
        self.calls.append(("train", np.asarray(seq).shape, np.asarray(y).shape, mode, embedded))
        if self.fail_times:
            self.fail_times -= 1
            raise RuntimeError("first attempt fails")

    def train_regression(self, X_train, y_train, X_val, y_val, epochs=None, lr=None, batch_size=None):
        self.calls.append(("regression", X_train.shape))
        if self.fail_regression:
            raise ValueError("bad regression")


def test_errors_and_no_transformer(pipe, capsys):
    with pytest.raises(ValueError, match="All samples cannot be None"):
        pipe.train_transformer(X=np.zeros((5, 2)))
    X = np.random.default_rng(0).random((30, 4))
    y = np.arange(30) % 3
    with pytest.raises(RuntimeError, match="no Transformer to train"):
        pipe.train_transformer(X=X, y=y)
    assert "[>] Transformer model is None! cannot Train Transformer!" in capsys.readouterr().out


@pytest.mark.parametrize(
    "X, y, n",
    [
        ("[0.5 1.5 2.5 3.5 4.5 5.5]", "[0 1 0 1 0 1]", 6),
        (np.array(["[0.5", "1.5", "...", "2.5]", "3.5", "4.5"]), np.array(["0", "1", "0", "1", "0"]), 5),
    ],
)
def test_text_inputs(pipe, capsys, X, y, n):
    pipe.model2 = FakeTransformer()
    pipe.train_transformer(X=X, y=y, task="Regression")
    out = capsys.readouterr().out
    assert "Warning: Only" not in out
    assert pipe.model2.calls[0][0] == "regression"


def test_few_and_zero_samples(pipe, capsys):
    pipe.model2 = FakeTransformer()
    pipe.train_transformer(X=np.zeros((4, 2)), y=np.array([0.1, 0.2, 0.3, 0.4]), task="regression")
    assert "[⚠️] Warning: Only 4 samples provided." in capsys.readouterr().out
    # A regression measures each epoch on held-out rows: fewer than 4 are refused before anything.
    with pytest.raises(ValueError, match=r"^train_transformer needs at least 4 samples .* got 0: "):
        pipe.train_transformer(X=np.zeros((0, 12)), y=np.zeros(0), task="regression")
    assert "X has zero samples" not in capsys.readouterr().out


def test_embedded_retry(pipe):
    pipe.model2 = FakeTransformer(fail_times=1)
    X = np.random.default_rng(0).random((30, 4))
    pipe.train_transformer(X=X, y=np.arange(30) % 3, d_model=8, mode="Fixed_Backward")
    assert [c[4] for c in pipe.model2.calls] == [True, False]
    assert pipe.model2.calls[0][3] == "fixed_backward"
    assert pipe.model2.calls[0][1][2] == 8 and pipe.model2.input_kind == "features"
    pipe.model2 = FakeTransformer(fail_times=2)
    with pytest.raises(RuntimeError, match="first attempt fails"):
        pipe.train_transformer(X=X, y=np.arange(30) % 3, d_model=8)


def test_regression_failure_reported(pipe, capsys):
    pipe.model2 = FakeTransformer(fail_regression=True)
    with pytest.raises(ValueError, match="bad regression"):
        pipe.train_transformer(X=np.random.default_rng(0).random((30, 4)), y=np.linspace(0, 1, 30), task="regression")
    captured = capsys.readouterr()
    assert "[>] Transformer Training failed due to: bad regression" in captured.out
    assert "ValueError: bad regression" in captured.err


def test_classification_from_titles(pipe, capsys, rules):
    pipe.initialize_transformer_model(TITLES, rules, dict(LABEL_MAP), d_model=8, n_heads=2)
    pipe.train_transformer(TITLES, rules, dict(LABEL_MAP), d_model=8, train_epochs=2, lr=0.05)
    out = capsys.readouterr().out
    assert "[>] Training Transformer for classification task..." in out
    assert sorted(set(pipe.intents)) == ["code", "mail", "web"]
    assert pipe.model2.input_kind == "features"


@pytest.fixture
def setup_pipe(pipe):
    pipe.transformer_d_model = 8
    pipe.transformer_heads = 2
    return pipe


def test_model_setup_class_count_from_distinct_labels(setup_pipe, capsys):
    X = np.random.default_rng(0).random((40, 5))
    y = np.array([0, 2, 2, 5] * 10)
    setup_pipe.initialize_model_setup(X, y, label_map={})
    assert "Cannot initialize" not in capsys.readouterr().out
    assert setup_pipe.model3.layers[-1].output_size == 3
    assert setup_pipe.model2.output.shape[1] == 3 and setup_pipe.model2.input_kind == "features"
    assert setup_pipe.vocab_size == 1


def test_model_setup_from_titles(setup_pipe, capsys, rules):
    setup_pipe.initialize_model_setup(titles=TITLES, rules=rules, label_map={"code": 0, "mail": 1, "web": 2, "x": 3})
    out = capsys.readouterr().out
    assert "[🔄] Creating automatic X samples because X is not provided manually." in out
    assert setup_pipe.vocab_size > 1
    assert setup_pipe.model3.layers[0].input_size == 256 and setup_pipe.model3.layers[-1].output_size == 4
    assert setup_pipe.model2.output.shape[1] == 4 and setup_pipe.model2.task == "classification"


def test_model_setup_keeps_existing_transformer(setup_pipe, capsys):
    existing = FakeTransformer()
    setup_pipe.model2 = existing
    setup_pipe.initialize_model_setup(np.random.default_rng(0).random((20, 3)), np.arange(20) % 2, label_map={"a": 0, "b": 1})
    assert setup_pipe.model2 is existing


@pytest.mark.parametrize(
    "kwargs, text",
    [(dict(label_map={}), "[>] Cannot initialize Model due to: "), (dict(X=np.zeros(0), y=np.zeros(0), label_map={"a": 0}), "Cannot initialize")],
)
def test_model_setup_failure_handler(setup_pipe, capsys, kwargs, text):
    setup_pipe.initialize_model_setup(**kwargs)
    assert text in capsys.readouterr().out
    assert setup_pipe.model2 is None


def test_model_setup_regression(setup_pipe):
    X = np.random.default_rng(1).random((30, 4))
    setup_pipe.initialize_model_setup(X, np.linspace(0, 1, 30) + 0.01, label_map={"v": 0}, len_feature=4)
    assert setup_pipe.model2.task == "regression" and setup_pipe.model2.output.shape[1] == 1
