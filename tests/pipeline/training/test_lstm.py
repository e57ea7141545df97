import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.mark.parametrize(
    "arr, expected",
    [(7, 7.0), ([1, 2, 3], 3.0), ([[1, 2], [3, 4]], 3.0), (np.arange(6).reshape(2, 3, 1), 3.0),
     (np.arange(4).reshape(2, 2, 1, 1), 2.0)],
)
def test_get_last_scalar(pipe, arr, expected):
    assert pipe._get_last_scalar(arr) == expected


def test_get_last_scalar_empty(pipe):
    with pytest.raises(IndexError):
        pipe._get_last_scalar([])


class FakeEngine:
    def predict(self, x_seq, label_bins=None, confidence_level=0.9):
        self.asked = (x_seq, label_bins, confidence_level)
        return {"prediction": [0.0, 0.5], "mc_mean": [0.25], "interval_low": [-0.5], "interval_high": [1.0],
                "mc_std": [0.5], "overall": 0.7}


def test_predict_unnormalized(pipe):
    config = cim.NormalizationConfig(["a", "target"], "target", np.array([0.0, 10.0]), np.array([1.0, 2.0]))
    engine = FakeEngine()
    out = pipe.predict_unnormalized(engine, [[0.1]], config, confidence_level=0.95, label_bins={"Low": (0, 1)})
    assert engine.asked == ([[0.1]], {"Low": (0, 1)}, 0.95)
    np.testing.assert_allclose(out["prediction_original"], [10.0, 11.0])
    np.testing.assert_allclose(out["mc_mean_original"], [10.5])
    np.testing.assert_allclose(out["interval_low_original"], [9.0])
    np.testing.assert_allclose(out["interval_high_original"], [12.0])
    np.testing.assert_allclose(out["mc_std_original"], [1.0])
    assert list(out)[-5:] == ["prediction_original", "mc_mean_original", "interval_low_original",
                              "interval_high_original", "mc_std_original"]
    with pytest.raises(Warning, match="Config is None"):
        pipe.predict_unnormalized(engine, [[0.1]], None)


MODELS = "c" * 32   # the identity of the models the verified answers below were confirmed under


class FakeCache:
    def __init__(self, entries):
        self.cache = {f"k{i}": e for i, e in enumerate(entries)}


@pytest.fixture
def pipe(pipe):
    pipe._answer_models = MODELS
    return pipe


def entry(hits, conf, pred="label", width=3, fill=None, models=MODELS):
    e = {"confidence": conf, "prediction": pred, "x_mlp": np.full(width, conf if fill is None else fill),
         "_answer_models": models}
    if hits is not None:
        e["hit_count"] = hits
    return e


def test_set_lstm_samples_tops_up_from_verified_answers(pipe, capsys):
    pipe.accurate_cache_lookup = FakeCache(
        [entry(3, 0.7), entry(0, 0.99), entry(3, 0.9), entry(4, 0.1, pred=2), entry(None, 0.95)])
    X, Y = pipe.set_lstm_samples(np.zeros((8, 3)), np.zeros(8))
    out = capsys.readouterr().out
    assert "[=] Only 8 samples — augmenting from accurate_cache (has 5 verified entries)" in out
    assert "[=] Augmented to 10 samples using 2 verified cache entries" in out
    assert X.shape == (10, 3) and Y.tolist() == [0] * 8 + [2, 0.9]  # 4 hits first, then the more confident
    X, Y = pipe.set_lstm_samples(np.zeros((9, 3)), np.zeros(9))
    assert X.shape == (10, 3) and Y[-1] == 2


@pytest.mark.parametrize(
    "n, augment, entries, printed",
    [
        (10, True, [entry(3, 0.7)], None),
        (5, False, [entry(3, 0.7)], None),
        (5, np.bool_(False), [entry(3, 0.7)], None),
        (5, True, [], None),
        (5, True, [entry(0, 0.7)], "[=] No suitable cache entries found for augmentation"),
        # confirmed under other models, or under none an older store could name
        (5, True, [entry(3, 0.7, models="d" * 32)], "[=] No suitable cache entries found for augmentation"),
        (5, True, [entry(3, 0.7, models=None)], "[=] No suitable cache entries found for augmentation"),
    ],
)
def test_set_lstm_samples_without_augmentation(pipe, capsys, n, augment, entries, printed):
    pipe.accurate_cache_lookup = FakeCache(entries)
    X, Y = pipe.set_lstm_samples(np.zeros((n, 3)), np.zeros(n), use_cache_augmentation=augment)
    out = capsys.readouterr().out
    assert X.shape == (n, 3)
    assert ("augment" in out.lower()) == (printed is not None and "augment" in printed.lower())
    if printed:
        assert printed in out
    assert out.endswith(f"[=] Successfully set up LSTM Samples:\n[=] X.shape: ({n}, 3)\n[=] Y.shape: ({n},)\n")


@pytest.mark.parametrize(
    "x_shape, y_shape, x_out, y_out",
    [((4, 4, 5, 6), (4,), (4, 120), (4,)), ((4, 4, 5), (4, 2, 3), (4, 4, 5), (4, 6))],
)
def test_set_lstm_samples_bounds_dimensions(pipe, x_shape, y_shape, x_out, y_out):
    pipe.accurate_cache_lookup = FakeCache([])
    X, Y = pipe.set_lstm_samples(np.zeros(x_shape), np.zeros(y_shape))
    assert X.shape == x_out and Y.shape == y_out


def test_set_lstm_samples_fallback(pipe, capsys):
    pipe.accurate_cache_lookup = FakeCache([entry(2, 0.5, width=8)])
    X, Y = pipe.set_lstm_samples(np.zeros((6, 5, 8)), np.zeros(6))
    out = capsys.readouterr().out
    assert "[!] Error in seeting LSTM Samples: " in out
    assert X.shape == (6, 5, 8, 1) and Y.shape == (6, 1)
    assert "[=] Successfully set up LSTM Samples:" in out


@pytest.fixture
def lstm_pipe(pipe):
    pipe.peer_assistance_threshold = 0.0
    pipe.dropout_rate = 0.1
    pipe.lstm_engine = None
    pipe.lstm_n_samples = 0
    pipe.cache = {}
    pipe.network_model = pipe.scrapper_model = None
    return pipe


def test_train_lstm_needs_models(lstm_pipe, capsys):
    with pytest.raises(Warning, match=r"LSTM Network model is not initialized! $"):
        lstm_pipe.train_lstm(raw_X=np.zeros((10, 3, 1)), raw_Y=np.zeros(10))
    lstm_pipe.network_model = object()
    with pytest.raises(Warning, match=r"LSTM Engine Model is not initialized! $"):
        lstm_pipe.train_lstm(raw_X=np.zeros((10, 3, 1)), raw_Y=np.zeros(10))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("n, n_display, rows", [(10, 5, 1), (20, 5, 3), (30, 2, 2)])
def test_train_lstm_small_data(lstm_pipe, capsys, n, n_display, rows):
    lstm_pipe.initialize_lstm_model(input_size=1, hidden_size=8, output_size=1, seed=3)
    assert isinstance(lstm_pipe.scrapper_model, cim.LSTMEngine)
    rng = np.random.default_rng(0)
    X, Y = rng.random((n, 4, 1)), rng.random((n, 4))
    lstm_pipe.train_lstm(raw_X=X, raw_Y=Y, n_display=n_display, train_epochs=2, lr=0.05)
    out = capsys.readouterr().out
    assert "[🔍] Preparing data" not in out
    report = out.split("[= LSTM INSIGHT =] Per-sample confidence report:\n")[1].split("[=+=]")[0].splitlines()
    assert report[0].startswith("[*] #    ") and report[1] == "  " + "─" * 100
    assert len(report) - 2 == rows
    assert set(lstm_pipe.cache) == {"label_bins", "lstm_result"}
    assert set(lstm_pipe.cache["label_bins"]) == {"Low", "Moderate", "High", "Extreme"}
    engine = lstm_pipe.lstm_engine
    assert engine.model is lstm_pipe.network_model and engine.n_samples == lstm_pipe.lstm_n_samples
    lstm_pipe.train_lstm(raw_X=X, raw_Y=Y, n_display=n_display, train_epochs=1)
    assert lstm_pipe.lstm_engine is engine


@pytest.fixture
def setup_pipe(lstm_pipe):
    lstm_pipe.use_transformer = False
    lstm_pipe.lstm_training_epochs = 2
    lstm_pipe.lstm_lr = 0.05
    lstm_pipe.initialize_lstm_model(input_size=1, hidden_size=8, output_size=1, seed=1)
    return lstm_pipe


@pytest.mark.parametrize("n, rows", [(10, 2), (20, 3)])
def test_lstm_setup_inference_report(setup_pipe, capsys, n, rows):
    rng = np.random.default_rng(2)
    old_engine = setup_pipe.lstm_engine = object()
    setup_pipe.lstm_setup_inference(rng.random((n, 4, 1)), rng.random((n, 4)))
    out = capsys.readouterr().out
    assert out.startswith("\n" + "=" * 55 + "\n===== LSTM SETUP INFERENCE =====\n")
    report = out.split("Per-sample confidence report:\n")[1].split("[=+=]")[0].splitlines()
    assert len(report[0]) == 104 and len(report) - 2 == rows
    assert setup_pipe.lstm_engine is not old_engine
    assert setup_pipe.lstm_engine.model is setup_pipe.network_model
    assert set(setup_pipe.cache) == {"label_bins", "lstm_result"}


def test_lstm_setup_inference_without_training(setup_pipe, capsys):
    rng = np.random.default_rng(2)
    setup_pipe.cache["lstm_result"] = "before"
    setup_pipe.lstm_setup_inference(rng.random((10, 4, 1)), rng.random((10, 4)), training=False)
    out = capsys.readouterr().out
    assert "[= FIT =] Fitting Short Term Memory..." in out and "Per-sample" not in out
    assert setup_pipe.cache["lstm_result"] == "before" and "label_bins" in setup_pipe.cache
    assert isinstance(setup_pipe.lstm_engine, cim.LSTMEngine)
    assert setup_pipe.lstm_engine.n_samples == setup_pipe.lstm_n_samples


class FakeEnsemble:
    def __init__(self, fail=False):
        self.fail = fail

    def predict_ensemble(self, input_ids, X_mlp, y_true, method="dynamic", embedded=False):
        if self.fail:
            raise RuntimeError("no ensemble")
        assert method == "dynamic"
        n = len(X_mlp)
        return np.tile([0.1, 0.3, 0.6], (n, 1)), {}


class FakeMLP:
    def prediction(self, X):
        return np.tile([0.5, 0.25, 0.25], (len(X), 1))


@pytest.mark.parametrize(
    "fail, Y, expected",
    [
        (False, [0, 2, 1], [0.1, 0.6, 0.3]),
        (False, np.eye(3)[[2, 2, 0]], [0.6, 0.6, 0.1]),
        (True, [0, 1, 5], [0.5, 0.25, 0.0]),
    ],
)
def test_ensemble_confidence_for_true_class(pipe, fail, Y, expected):
    pipe.ensemble = FakeEnsemble(fail)
    pipe.model3 = FakeMLP()
    out = pipe._get_ensemble_confidence_for_true_class(np.zeros((3, 4)), Y, [[1, 2]] * 3)
    assert out.shape == (3, 1) and out.dtype == np.float64
    np.testing.assert_allclose(out.ravel(), expected)


def test_lstm_setup_inference_targets_from_ensemble(setup_pipe):
    setup_pipe.use_transformer = True
    seen = []
    setup_pipe._get_ensemble_confidence_for_true_class = lambda X, Y, ids: seen.append(ids) or np.full((len(X), 1), 0.7)
    rng = np.random.default_rng(3)
    setup_pipe.lstm_setup_inference(rng.random((10, 4, 1)), rng.random((10, 4)), input_ids=[[1]] * 10, training=False)
    assert seen == [[[1]] * 10]
