import sys
import types

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def widths(model):
    return [(layer.input_size, layer.output_size) for layer in model.layers]


@pytest.mark.parametrize(
    "kwargs, shape, line",
    [
        # the formula's own example keeps its 896 units
        (dict(input_dim=256, output_dim=7), [(256, 896), (896, 896), (896, 7)], "[INFO] MLP is using regular Dense layers."),
        # hashed titles with nine classes: the formula's 4608 would cost 26 million weights
        (dict(input_dim=1024, output_dim=9), [(1024, 630), (630, 630), (630, 9)], "regular Dense"),
        (dict(input_dim=40, output_dim=5), [(40, 100), (100, 100), (100, 5)], "regular Dense"),
        (dict(input_dim=10, output_dim=3, hidden_layers=[64, 32]), [(10, 64), (64, 32), (32, 3)], "regular Dense"),
        (dict(input_dim=6, output_dim=2, use_qat=True), [(6, 6), (6, 6), (6, 2)], "Fake-Quantization"),
    ],
)
def test_initialize_mlp_model_sizes(pipe, capsys, kwargs, shape, line):
    assert pipe.initialize_mlp_model(**kwargs) is None
    assert line in capsys.readouterr().out
    assert widths(pipe.model3) == shape
    kind = "QATDense" if kwargs.get("use_qat") else "Dense"
    assert {type(layer).__name__ for layer in pipe.model3.layers} == {kind}


def test_initialize_mlp_model_qat_config_handed_over(pipe):
    qcfg = cim.QuantConfig(w_bits=4)
    pipe.initialize_mlp_model(input_dim=4, output_dim=2, use_qat=True, qcfg=qcfg)
    assert all(layer.qcfg is qcfg for layer in pipe.model3.layers)


def test_initialize_mlp_model_ready_layers_and_second_call(pipe, capsys):
    layers = [cim.Dense(4, 5), cim.Dense(5, 3), cim.Dense(3, 2)]
    pipe.initialize_mlp_model(input_dim=4, output_dim=2, total_layers=layers, use_qat=True)
    assert "[>] Total MLP Hidden layers: 3" in capsys.readouterr().out
    assert list(pipe.model3.layers) == layers
    first = pipe.model3
    pipe.initialize_mlp_model(input_dim=9, output_dim=9)
    assert "[>] MLP Model is already initialized." in capsys.readouterr().out
    assert pipe.model3 is first


def test_initialize_mlp_model_errors_leave_model3(pipe):
    with pytest.raises(ValueError, match=r"\[>\] All samples are missing, Cannot initialize MLP Model!"):
        pipe.initialize_mlp_model()
    with pytest.raises(TypeError):
        pipe.initialize_mlp_model(input_dim=5)  # the hidden width cannot be derived
    assert pipe.model3 is None


@pytest.mark.parametrize("use_qat", [False, True])
def test_initialize_mlp_model_draws_from_the_seed_given(pipe, use_qat):
    def first_weights(seed):
        pipe.model3 = None
        pipe.initialize_mlp_model(input_dim=6, output_dim=3, hidden_layers=[5], use_qat=use_qat,
                                  **({} if seed == "default" else {"seed": seed}))
        pipe.model3.train(np.eye(6)[:3], np.eye(3), epochs=1, lr=0.0)  # draws the weights, moves none
        return [np.array(layer.W) for layer in pipe.model3.layers]
    assert [layer.seed for layer in (pipe.initialize_mlp_model(input_dim=4, output_dim=2, hidden_layers=[3], seed=7)
                                     or pipe.model3.layers)] == [7, 8]
    default, seven, again = first_weights("default"), first_weights(7), first_weights(np.int64(7))
    assert all(np.array_equal(a, b) for a, b in zip(default, first_weights(None)))
    assert all(np.array_equal(a, b) for a, b in zip(seven, again))
    assert not any(np.array_equal(a, b) for a, b in zip(default, seven))


@pytest.mark.parametrize("seed, error, text", [
    ("7", TypeError, "Argument 'seed' has incorrect type (expected int, got str)"),
    (7.0, TypeError, "Argument 'seed' has incorrect type (expected int, got float)"),
    (True, TypeError, "Argument 'seed' has incorrect type (expected int, got bool)"),
    (-1, ValueError, "seed must be a non-negative integer, got -1"),
])
def test_initialize_mlp_model_refuses_a_seed_no_generator_takes(pipe, seed, error, text):
    with pytest.raises(error) as caught:
        pipe.initialize_mlp_model(input_dim=4, output_dim=2, hidden_layers=[3], seed=seed)
    assert str(caught.value) == text
    assert pipe.model3 is None


def test_initialize_mlp_model_from_titles(pipe, rules):
    titles = ["main.py - Code", "app.py", "Inbox - Mail", "mail (2)", "Firefox", "chrome tab"] * 3
    label_map = {k: i for i, k in enumerate(["code", "mail", "web", "d", "e", "f", "g"])}
    pipe.initialize_mlp_model(titles, rules, label_map, input_dim=3)
    assert widths(pipe.model3)[0][0] == 256 and widths(pipe.model3)[-1][1] == 7


def test_initialize_mlp_model_refuses_a_map_with_gaps(pipe, rules):
    titles = ["main.py - Code", "Inbox - Mail", "Firefox"] * 3
    with pytest.raises(ValueError, match=r"indices are \[0, 4, 5\].*for example \{'code': 0, 'mail': 1, 'web': 2\}"):
        pipe.initialize_mlp_model(titles, rules, {"code": 0, "mail": 4, "web": 5}, input_dim=3)
    assert pipe.model3 is None


@pytest.mark.parametrize("a, b, expected", [
    (256, 7, 896), (5, 3, 7), (0, 9, 0), (256.0, 7, 896), (300, 7, 1050), (1024, 9, 4608), (1024, 2, 1024),
    (10**9, 2, 10**9), (7, 1.5, 5),
])
def test_automatic_parameterization_follows_its_formula(pipe, a, b, expected):
    width = pipe.automatic_parameterization(a, b)
    assert width == expected and type(width) is int


@pytest.mark.parametrize("a, b, expected", [
    (256, 7, 896), (5, 3, 7),
    # beyond about a million hidden weights: the widest network within them
    (1024, 9, 630), (1024, 2, 632), (256, 8, 900),
])
def test_network_built_without_hidden_widths_keeps_to_the_weight_budget(pipe, a, b, expected):
    pipe.initialize_mlp_model(input_dim=a, output_dim=b)
    assert widths(pipe.model3) == [(a, expected), (expected, expected), (expected, b)]


def test_automatic_parameterization_refuses_missing_sizes(pipe):
    with pytest.raises(TypeError):
        pipe.automatic_parameterization(None, 3)


def blobs(n_classes, per_class=40, dim=6, seed=0):
    rng = np.random.default_rng(seed)
    centers = rng.normal(0, 4, (n_classes, dim))
    X = np.vstack([c + rng.normal(0, 0.5, (per_class, dim)) for c in centers])
    y = np.repeat(np.arange(n_classes), per_class)
    return X, y


@pytest.mark.parametrize("n_classes", [2, 4])
def test_train_mlp_model_on_blobs(pipe, capsys, n_classes):
    X, y = blobs(n_classes)
    pipe.initialize_mlp_model(input_dim=6, output_dim=n_classes, hidden_layers=[16])
    assert pipe.train_mlp_model(X=X, y=y, train_epochs=150, lr=0.05, verbose=False) is True
    out = capsys.readouterr().out
    assert "[>] One-hot encoded: y_train (" in out
    acc = (pipe.model3.prediction(X).argmax(axis=1) == y).mean()
    assert acc > 0.95


def test_train_mlp_model_text_inputs(pipe, capsys):
    X = np.array(["[0.1 0.2", "...", "0.3]"])
    pipe.model3 = None
    with pytest.raises(RuntimeError, match="no MLP to train"):
        pipe.train_mlp_model(X="[1 2 3 4 5 6]", y="[0 1 0 1 0 1]", train_epochs=1)
    out = capsys.readouterr().out
    assert "[🔍] Processing X and y samples for Training..." in out
    assert "Warning: Only" not in out
    assert "[>] MLP Model is None! cannot train MLP!" in out
    with pytest.raises(RuntimeError, match="no MLP to train"):
        pipe.train_mlp_model(X=X, y=np.array(["0", "1", "0"]), train_epochs=1)
    assert "[⚠️] Warning: Only 3 samples provided." in capsys.readouterr().out


def test_train_mlp_model_zero_samples(pipe, capsys):
    with pytest.raises(ValueError, match=r"^train_mlp_model needs at least 2 samples .* got 0: "):
        pipe.train_mlp_model(X=np.zeros((0, 4)), y=np.zeros(0))
    assert "X has zero samples" not in capsys.readouterr().out  # refused before any step


def test_train_mlp_model_missing_samples(pipe):
    with pytest.raises(ValueError, match="All samples cannot be None"):
        pipe.train_mlp_model(X=np.zeros((5, 2)))


def test_train_mlp_model_derivation_road(pipe, capsys, rules):
    titles = [
        "main.py - Code", "app.py editor", "utils.py code", "setup.py - Code",
        "Inbox - Mail", "mail (3) unread", "Sent - Mail", "mail archive",
        "news - Firefox", "chrome new tab", "Firefox docs", "chrome settings",
    ] * 2
    label_map = {"code": 0, "mail": 1, "web": 2}
    pipe.initialize_mlp_model(input_dim=256, output_dim=3, hidden_layers=[32])
    assert pipe.train_mlp_model(titles, rules, label_map, X=np.zeros((3, 3)), train_epochs=200, lr=0.1, verbose=False)
    assert sorted(set(pipe.intents)) == ["code", "mail", "web"]  # the encoder saw (title, label) pairs
    probs = pipe.mlp_predict(["main.py - Code", "Inbox - Mail", "Firefox docs"])
    assert probs.argmax(axis=1).tolist() == [0, 1, 2]


def test_train_mlp_model_training_failure(pipe, capsys):
    class Broken:
        layers = []

        def train(self, *a, **k):
            raise RuntimeError("boom")

    pipe.model3 = Broken()
    X, y = blobs(2, per_class=10)
    with pytest.raises(RuntimeError, match="boom"):
        pipe.train_mlp_model(X=X, y=y.astype(float) + 0.5, task="Regression")
    captured = capsys.readouterr()
    assert "[>] MLP Training Failed due to: boom" in captured.out
    assert "RuntimeError: boom" in captured.err


def test_train_mlp_model_onehot_refused(pipe, capsys):
    pipe.model3 = cim.MLP.from_sizes(6, [4], 2)
    X, y = blobs(3, per_class=10)
    pipe.train_mlp_model(X=X, y=y, train_epochs=1, verbose=False)
    out = capsys.readouterr().out
    assert "[⚠️] y-onehot encoding fails: y_train labels span 0..2 but there are only 2 classes" in out


def test_train_fits_tfidf(pipe, capsys):
    pipe._get_num_classes = lambda label_map=None, mlp_probs=None: 0
    texts = [f"title number {i} word{i % 4}" for i in range(20)]
    assert pipe.train(texts, [i % 2 for i in range(20)]) is None
    out = capsys.readouterr().out.splitlines()
    assert out[:3] == ["", "🚀 Separate Modular MLP Pipeline:", " Samples: 20"]
    assert out[-1] == "✅ Done Training MLP Model! "
    assert pipe.X.shape[0] == 20 and pipe.vocab_size == pipe.X.shape[1]


# Cross-validation -------------------------------------------------------------------------


@pytest.fixture
def recorder(monkeypatch):
    calls = []

    class Recorder:
        def log_scalar(self, tag, value, step=None):
            calls.append((tag, step))

    module = types.ModuleType("corvantis_diagnostics")
    module.get_recorder = lambda name: calls.append(("name", name)) or Recorder()
    monkeypatch.setitem(sys.modules, "corvantis_diagnostics", module)
    return calls


def test_k_fold_logs_and_keeps_model3(pipe, capsys, recorder):
    X, y = blobs(3, per_class=10)
    pipe.initialize_mlp_model(input_dim=6, output_dim=3, hidden_layers=[8])
    before = pipe.model3
    weights = [layer.W.copy() if layer.W is not None else None for layer in before.layers]
    res = pipe.k_fold_cross_validate(X, np.eye(3)[y], 6, 3, k=3, epochs=200, lr=0.1)
    assert list(res) == ["fold_accuracies", "mean_accuracy", "std_accuracy", "confusion_matrix"]
    assert pipe.model3 is before
    for w, layer in zip(weights, before.layers):
        assert (w is None and layer.W is None) or np.array_equal(w, layer.W)
    assert recorder == [("name", "kfold_memory"), ("mlp/kfold_accuracy", 0), ("mlp/kfold_accuracy", 1),
                        ("mlp/kfold_accuracy", 2), ("mlp/kfold_mean_accuracy", None), ("mlp/kfold_std_accuracy", None)]
    assert res["confusion_matrix"].sum() == 30
    assert res["mean_accuracy"] > 0.8
    out = capsys.readouterr().out
    assert "[=] Fold 3/3: accuracy=" in out and "[=] K-Fold CV complete: " in out


def test_k_fold_without_diagnostics_and_model(pipe, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "corvantis_diagnostics", None)  # import fails
    X, y = blobs(2, per_class=3)
    res = pipe.k_fold_cross_validate(X, y, 6, 2, k=5, epochs=5, lr=0.01)
    out = capsys.readouterr().out
    assert "reduced k from 5 to 3" in out and "[=] Fold 3/5: accuracy=" in out
    assert pipe.model3 is None and len(res["fold_accuracies"]) == 3


def test_evaluate_with_larger_label_map(pipe, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "corvantis_diagnostics", None)
    X, y = blobs(5, per_class=20)
    seen = {}
    real = pipe.k_fold_cross_validate

    def spy(X, y, input_dim, n_classes, **kw):
        seen.update(y_shape=np.asarray(y).shape, input_dim=input_dim, n_classes=n_classes)
        return real(X, y, input_dim, n_classes, epochs=20, lr=0.05, **kw)

    pipe.k_fold_cross_validate = spy
    pipe._get_num_classes = lambda label_map=None, mlp_probs=None: 5
    res = pipe.evaluate_mlp_performance(X, y, {k: i for i, k in enumerate("abcdefg")}, k=2)
    out = capsys.readouterr().out
    assert seen == {"y_shape": (100, 7), "input_dim": 6, "n_classes": 7}
    assert "n_classes mismatch — model reports 7, y data implies 5" in out
    assert "========= MLP Performance Evaluation Summary ============" in out
    assert res["confusion_matrix"].shape == (7, 7)


def test_evaluate_failure_answers_none(pipe, capsys):
    pipe._get_num_classes = lambda label_map=None, mlp_probs=None: 0
    assert pipe.evaluate_mlp_performance(np.zeros((4, 2)), [], {}) is None
    assert "[>] k fold cross validate error: " in capsys.readouterr().out
