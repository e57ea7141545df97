import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def test_initialize_knn_transformer_builds_two_models(manager, pipeline, capsys):
    old = object()
    pipeline.model2 = old
    knn = manager.initialize_knn_transformer(num_classes=5)
    assert capsys.readouterr().out.splitlines() == ["[>] kNN Transformer has been initialized with memory: 10000"]
    assert knn is pipeline.knn_tf and isinstance(knn, cim.KNNAugmentedTransformer)
    assert isinstance(pipeline.model2, cim.Transformer) and pipeline.model2 is not old and pipeline.model2 is not knn
    for model in (pipeline.model2, knn):
        assert model.d_model == 32 and model.n_heads == 4 and model.output.shape == (32, 5)
    assert knn.memory_capacity == 10000 and knn.memory_k == 8


def test_initialize_knn_transformer_class_count_from_labels(manager, pipeline):
    manager.initialize_knn_transformer(d_model=8, n_heads=2)
    assert pipeline.knn_tf.output.shape == (8, len(manager.label_map))
    manager.label_map = {}
    before = (pipeline.model2, pipeline.knn_tf)
    with pytest.raises(ValueError, match="num_classes"):
        manager.initialize_knn_transformer()
    assert (pipeline.model2, pipeline.knn_tf) == before


class RecordingMLP:
    def __init__(self, shape):
        self.calls = []
        self.shape = shape

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return np.full(self.shape, float(len(self.calls)))


class RecordingTransformer:
    def __init__(self):
        self.calls = []

    def forward_continuous(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return np.full((4, 2), float(len(self.calls))), "attention"


def test_run_mc_dropout_mlp(manager, pipeline):
    pipeline.model3 = RecordingMLP((4, 1))
    X, y = np.zeros((4, 3)), np.zeros(4)
    out = manager.run_mc_dropout("mlp", X, y, input_ids=[1], label_bin="b", CME=0.3, use_embedded=False,
                                 n_samples=3)
    assert out.shape == (3, 4, 1) and out[:, 0, 0].tolist() == [1.0, 2.0, 3.0]
    assert all(a[0] is X and a[1] is y and kw == {"mode": "regression"} for a, kw in pipeline.model3.calls)


def test_run_mc_dropout_transformer_keeps_first_element(manager, pipeline):
    pipeline.model2 = RecordingTransformer()
    X = np.zeros((4, 3))
    out = manager.run_mc_dropout("trans", X, None, n_samples=2)
    assert out.shape == (2, 4, 2)
    assert pipeline.model2.calls == [((X,), {"training": False, "attn_dropout": 0.1, "ffn_dropout": 0.1})] * 2


@pytest.mark.parametrize("model, n, printed", [("lstm", 3, True), ("MLP", 3, True), ("mlp", 0, False)])
def test_run_mc_dropout_without_passes_fails(manager, pipeline, capsys, model, n, printed):
    pipeline.model3 = RecordingMLP((2, 1))
    with pytest.raises(ValueError, match="need at least one array"):
        manager.run_mc_dropout(model, np.zeros((2, 2)), None, n_samples=n)
    assert ("[>] Invalid model type!" in capsys.readouterr().out) is printed
    assert pipeline.model3.calls == []


class FakeKNN:
    """Records the training and forward calls; forward answers fixed probabilities."""

    def __init__(self, probs):
        self.probs = np.asarray(probs, dtype=float)
        self.calls = []

    def train(self, **kwargs):
        self.calls.append(("train", (), kwargs))

    def train_regression(self, *args, **kwargs):
        self.calls.append(("train_regression", args, kwargs))

    def forward(self, **kwargs):
        self.calls.append(("forward", (), kwargs))
        return self.probs, "attention"


class KNNPipeline:
    def __init__(self, knn):
        self.knn_tf = knn
        self.seen = []

    def CME_Encoder(self, x):
        self.seen.append(("CME", np.array(x)))
        return 0.25

    def _features_to_sequence(self, x):
        x = np.asarray(x, dtype=float)
        seq = (x.reshape(-1, 1) if x.ndim == 1 else x)[:, None, :]
        self.seen.append(("seq", seq))
        return seq


@pytest.fixture
def knn_manager(manager):
    manager.pipeline = KNNPipeline(FakeKNN([[0.2, 0.8], [0.6, 0.4]]))
    return manager


def test_knn_inference_labels_the_batch(knn_manager, capsys):
    X = np.arange(10.0).reshape(5, 2)
    probs, attn, label = knn_manager.knn_forward_inference(X, [0, 1, 0, 1, 0], label_map={"news": 0, "mail": 1})
    assert label == "mail" and attn == "attention" and probs is knn_manager.pipeline.knn_tf.probs
    out = capsys.readouterr().out.splitlines()
    assert out[-1] == "[=] kNN Augmented Transformer Prediction: mail with probability 60.00%"
    name, _, kwargs = knn_manager.pipeline.knn_tf.calls[-1]
    assert name == "forward" and kwargs["CME"] == 0.25 and kwargs["embedded"] is True
    # the forward pass reads every row, the CME only the training part
    assert kwargs["input_ids"].shape == (5, 1, 2)
    assert knn_manager.pipeline.seen[0][1].shape[0] < 5


def test_knn_inference_unknown_class_and_no_label_map(knn_manager, capsys):
    X = np.arange(10.0).reshape(5, 2)
    assert knn_manager.knn_forward_inference(X, [0] * 5, label_map={"news": 0})[2] == "Unknown"
    probs, attn, label = knn_manager.knn_forward_inference(X, [0] * 5)
    assert label is None and attn == "attention"
    assert capsys.readouterr().out.splitlines()[-1] == (
        "[⚠️] > label_map is None, returning kNN Transformer probabilities without any label mapping...")


@pytest.mark.parametrize(
    "X, y, seen_X, lines",
    [
        ("[1.5 2.0 3.25]", "[0 1 0]", [[1.5], [2.0], [3.25]],
         ["[⚠️] Warning: Only 3 samples provided. Consider providing more samples for better prediction accuracy!"]),
        (np.array(["1.5", "...", "2.5"]), np.array(["[0", "1]"]), [[1.5], [2.5]], []),
        (np.array([b"[1.5", b"...", b"2.5]"]), np.array([0, 1]), [[1.5], [2.5]], []),
        (np.zeros((0, 5)), np.zeros(1), [[0.0] * 5],
         ["[⚠️] Warning: X has zero samples in the total shapes, X shapes: (0, 5). Creating an empty array with "
          "shape (1, n_features) for processing.."]),
    ],
    ids=["string", "text-array", "bytes-array", "zero-rows"],
)
def test_knn_inference_converts_input(knn_manager, capsys, X, y, seen_X, lines):
    knn_manager.knn_forward_inference(X, y, label_map={"news": 0, "mail": 1})
    out = capsys.readouterr().out.splitlines()
    for line in lines:
        assert line in out
    np.testing.assert_array_equal(knn_manager.pipeline.seen[-1][1][:, 0, :], seen_X)


@pytest.mark.parametrize(
    "X, y, message",
    [
        (None, [1], "[!] Some Sample is None or missing!"),
        (np.array(["1.5", "abc"]), [0, 1], "could not convert string to float: 'abc'"),
        (np.zeros(0), [], "tuple index out of range"),
    ],
)
def test_knn_inference_failure_triple(knn_manager, capsys, X, y, message):
    assert knn_manager.knn_forward_inference(X, y) == ([], [], None)
    captured = capsys.readouterr()
    assert f"[>] Error initating kNN forward Inference: {message}" in captured.out.splitlines()
    assert captured.err.splitlines()[-1].endswith(message)


def test_knn_inference_label_map_not_a_mapping(knn_manager, capsys):
    assert knn_manager.knn_forward_inference(np.ones((5, 2)), [0] * 5, label_map=[]) == ([], [], None)
    assert "[>] Error initating kNN forward Inference: " in capsys.readouterr().out


def test_knn_inference_without_model(manager, capsys):
    manager.pipeline = KNNPipeline(None)
    with pytest.raises(ValueError, match=r"^\[>\] kNN Transformer instance is None!"):
        manager.knn_forward_inference(np.ones((5, 2)), [0] * 5)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("task, call", [("classification", "train"), ("regression", "train_regression")])
def test_knn_training(knn_manager, capsys, task, call):
    X = np.arange(40.0).reshape(20, 2)
    y = np.array([0, 1] * 10)
    model = knn_manager.knn_forward_inference(X, y, task=task, training=True, train_epochs=3, batch_size=4,
                                              train_mode="full", lr=0.5)
    assert model is knn_manager.pipeline.knn_tf
    parts = knn_manager._prepare_train_val_split(X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)
    name, args, kwargs = model.calls[-1]
    assert name == call
    if call == "train":
        assert set(kwargs) == {"input_ids_list", "y_true_list", "epochs", "mode", "lr", "embedded", "batch_size"}
        np.testing.assert_array_equal(kwargs["input_ids_list"][:, 0, :], parts[0])
        np.testing.assert_array_equal(kwargs["y_true_list"], parts[2])
        assert (kwargs["epochs"], kwargs["mode"], kwargs["lr"], kwargs["embedded"], kwargs["batch_size"]) == (
            3, "full", 0.5, True, 4)
    else:
        for got, want in zip(args, (parts[0], parts[2], parts[4], parts[5])):
            np.testing.assert_array_equal(got, want)
        assert kwargs == {"epochs": 3, "lr": 0.5, "batch_size": 4}
    assert "[>] Starting kNN Augmented Transformer Training..." in capsys.readouterr().out


def test_knn_road_with_real_models(manager, capsys):
    pipe = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    pipe.knn_tf = None
    pipe.model2 = None
    pipe.confidence_threshold = 0.45
    manager.pipeline = pipe
    manager.initialize_knn_transformer(num_classes=2, d_model=8, n_heads=2)
    X = np.random.default_rng(0).normal(size=(20, 6))
    y = np.array([0, 1] * 10)
    probs, attn, label = manager.knn_forward_inference(X, y, label_map={"news": 0, "mail": 1})
    assert probs.shape == (20, 2) and label in ("news", "mail")
    np.testing.assert_allclose(probs.sum(axis=1), 1.0)
    assert manager.knn_forward_inference(X, y, training=True, train_epochs=1) is pipe.knn_tf
    assert "[>] Error initating" not in capsys.readouterr().out
