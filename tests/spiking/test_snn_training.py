"""Assembly, split and minibatches, STDP pre-training, the training and prediction drivers."""
import numpy as np
import pytest
from sklearn.model_selection import train_test_split

import CorvantisIntegratedModule as cim


# ---- split and minibatches -------------------------------------------------------------------

def labels_with(counts):
    return np.concatenate([np.full(c, i) for i, c in enumerate(counts)])


@pytest.mark.parametrize("counts, kw, size", [
    ((20, 30, 50), {}, 0.25),
    ((8, 92), {}, 0.3),
    ((100, 100), {}, 0.1),
    ((40, 60), {"min_val_per_class": 10}, 0.25),
])
def test_dynamic_test_size(counts, kw, size):
    got = cim.dynamic_test_size(labels_with(counts), **kw)
    assert type(got) is float and got == pytest.approx(size)


def test_split_of_100_rows_against_a_direct_call():
    X = np.arange(200.0).reshape(100, 2)
    y = labels_with((50, 50))
    parts = cim._prepare_train_val_split(X=X, y=y, random_state=7)
    X_train, X_test, y_train, y_test, X_val, y_val = parts
    assert (len(X_train), len(X_test), len(X_val)) == (72, 10, 18)
    assert np.bincount(y_test).tolist() == [5, 5]
    rest_X, want_test, rest_y, _ = train_test_split(X, y, test_size=0.1, stratify=y, random_state=7)
    want_train, want_val, _, _ = train_test_split(rest_X, rest_y, test_size=0.2, random_state=42)
    np.testing.assert_array_equal(X_test, want_test)
    np.testing.assert_array_equal(X_train, want_train)
    np.testing.assert_array_equal(X_val, want_val)
    one_col = cim._prepare_train_val_split(np.arange(100.0), y.reshape(-1, 1))
    assert one_col[0].shape[1] == 1 and one_col[2].ndim == 1


def test_split_notices(capsys):
    y = labels_with((6, 4))
    cim._prepare_train_val_split(np.zeros((12, 2)), y)
    out = capsys.readouterr().out
    assert out.startswith("[⚠️] X/y sample count mismatch: X=12, y=10 — aligning to shorter length.")
    parts = cim._prepare_train_val_split(np.ones((3, 2)), [0, 1, 0])
    assert capsys.readouterr().out == ("[⚠️] Only 3 samples — too few for a train/val split, returning all data "
                                       "as training set, no validation\n")
    assert parts[0].shape == (3, 2) and [p.shape for p in parts[1:] if p is not parts[2]] == [(0, 2), (0,), (0, 2), (0,)]
    assert parts[3].dtype == np.float64
    cim._prepare_train_val_split(np.zeros((40, 1)), labels_with((39, 1)))
    assert "[⚠️] Cannot stratify: class(es) with length: 1 have fewer than 2 samples" in capsys.readouterr().out
    cim._prepare_train_val_split(np.zeros((40, 1)), np.zeros(40))
    assert "class(es) with length: 0 have" in capsys.readouterr().out


def test_split_failure_becomes_warning():
    with pytest.raises(Warning) as err:
        cim._prepare_train_val_split(np.zeros((6, 2)), [0, 0, 1, 1, 2, 2])
    assert str(err.value).startswith("[⚠️] train_test_split failed even without stratify: ")
    assert str(err.value).endswith("make sure to have Y samples with proper shapes!")


def test_minibatches_are_lazy_and_ordered():
    X, y = np.arange(20).reshape(10, 2), np.arange(10)
    batches = list(cim.iterate_minibatches(X, y, 4, None, shuffle=False))
    assert [b[1].tolist() for b in batches] == [[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]
    np.testing.assert_array_equal(batches[2][0], X[8:])
    rng = np.random.default_rng(3)
    it = cim.iterate_minibatches(X, y, 3, rng)
    untouched = np.random.default_rng(3)
    assert rng.random() == untouched.random()   # nothing was drawn before the first batch
    a = [b[1].tolist() for b in cim.iterate_minibatches(X, y, 3, np.random.default_rng(1))]
    b = [b[1].tolist() for b in cim.iterate_minibatches(X, y, 3, np.random.default_rng(1))]
    assert a == b and sorted(sum(a, [])) == list(range(10))
    del it
    with pytest.raises(ValueError):
        next(cim.iterate_minibatches(X, y, 0, rng))


# ---- assembly and pre-training ---------------------------------------------------------------

def test_build_and_initialize(capsys):
    net, hidden = cim.build_snn_network(10, 32, 3, np.random.default_rng(0))
    lif, drop, ro = net.layers
    assert hidden is lif and (lif.in_features, lif.out_features, lif.decay, lif.threshold) == (10, 32, 0.95, 0.1)
    assert drop.p == 0.2 and (ro.in_features, ro.out_features, ro.decay) == (32, 3, 0.95)
    assert net.readout_reduction == "mean" and net.input_noise_std == 0.0
    twin, _ = cim.build_snn_network(10, 32, 3, np.random.default_rng(0))
    np.testing.assert_array_equal(twin.layers[2].W, ro.W)
    net, hidden, util = cim.initialize_snn_network(n_in=8, n_classes=4)
    assert (hidden.in_features, hidden.out_features, net.layers[2].out_features) == (8, 64, 4)
    assert isinstance(util, cim.SNNUtility)
    assert capsys.readouterr().out == "[>] Initialized SNN Network with hidden dim: 64\n"
    X = np.random.default_rng(1).random((100, 5))
    y = labels_with((50, 50))
    _, hidden, _ = cim.initialize_snn_network(X, y, {"a": 0, "b": 1, "c": 2}, n_in=8)
    assert hidden.in_features == 5
    capsys.readouterr()
    assert cim.initialize_snn_network(X, y) == (None, None, None)
    assert capsys.readouterr().out.startswith("[>] Error initializing SNN Network and hidden layer: ")


def test_stdp_pretrain_zero_steps_and_bounds():
    layer = cim.LIFDenseLayer(4, 3, rng=np.random.default_rng(9))
    W = layer.W
    rng = np.random.default_rng(5)
    enc = cim.PoissonEncoder(5, rng=np.random.default_rng(6))
    assert cim.stdp_pretrain(layer, enc, np.random.default_rng(0).random((10, 4)), rng, n_steps=0) is layer
    assert layer.W is W
    np.testing.assert_array_equal(W, np.random.default_rng(5).uniform(0.0, 0.4, (4, 3)))
    cim.stdp_pretrain(layer, enc, np.random.default_rng(0).random((3, 4)), rng, n_steps=4, batch_size=8)
    assert ((W >= 0.0) & (W <= 1.0)).all()
    assert layer._cache["spike_hist"].shape == (5, 8, 3)


# ---- training driver -----------------------------------------------------------------------------

def blobs(n=240, seed=0):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 3, n)
    centres = np.array([[0.9, 0.1, 0.1, 0.1], [0.1, 0.9, 0.1, 0.1], [0.1, 0.1, 0.9, 0.9]])
    X = np.clip(centres[y] + rng.normal(0, 0.05, (n, 4)), 0, 1)
    return X, y


def test_classification_run_beats_chance_and_predicts(capsys):
    X, y = blobs()
    label_map = {"a": 0, "b": 1, "c": 2}
    enc, net, report, warnings = cim.train_snn_network(X, y, label_map=label_map, epochs=6, n_hidden=24,
                                                       lr=0.01, n_steps=10, unsupervised_stdp=True,
                                                       pretrain_steps=2)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("[=] After STDP pretraining: hidden layer mean firing rate = ")
    assert lines[1].startswith("[=] Dead neurons: ") and lines[2].startswith("[=] Neuron firing rates - min: ")
    epoch_lines = [l for l in lines if l.startswith("[=] Epoch ")]
    assert len(epoch_lines) == 6 and epoch_lines[0].startswith("[=] Epoch  1 || train_loss=")
    assert "  train_acc=" in epoch_lines[0] and "% || hidden_threshold=" in epoch_lines[0]
    last_acc = float(epoch_lines[-1].split("test_acc=")[1].split("%")[0])
    assert last_acc > 50.0
    assert isinstance(enc, cim.PoissonEncoder) and [e["index"] for e in report] == [0, 2]
    records = cim.snn_predict(X[:12], y[:12], label_map=label_map, encoder=enc, net=net, max_print_threshold=2)
    out = capsys.readouterr().out.splitlines()
    assert len(records) == 12 and records[0]["n_samples"] == 20
    assert "[>] Displaying 2 predictions over 12 samples..." in out
    assert sum(l.startswith("[>] Sample ") for l in out) == 2


def test_no_epochs_still_reports(capsys):
    X, y = blobs(60)
    enc, net, report, warnings = cim.train_snn_network(X, y, label_map={"a": 0}, epochs=0, n_hidden=8)
    assert len(report) == 2 and net.layers[2].out_features == 3
    assert not any(l.startswith("[=] Epoch") for l in capsys.readouterr().out.splitlines())


def test_regression_scalers_and_prediction():
    rng = np.random.default_rng(2)
    X = rng.random(40)                      # one feature per sample
    y = 3.0 * X + 1.0
    enc, net, _, _ = cim.train_snn_network(X, y, task="regression", epochs=1, n_hidden=8, n_steps=5)
    sc = net.regression_scalers
    assert list(sc) == ["lo", "span", "y_mu", "y_sd"]
    train = y[:28]
    np.testing.assert_allclose(sc["y_mu"], [train.mean()])
    np.testing.assert_allclose(sc["y_sd"], [train.std() + 1e-9])
    assert sc["lo"] == pytest.approx(X[:28].min())
    out = cim.snn_predict(X[:12], None, task="regression", encoder=enc, net=net)
    assert list(out) == ["prediction", "std"] and out["prediction"].shape == (12,)
    with pytest.raises(ValueError, match="regression_scalers"):
        cim._snn_predict_regression(X, cim.SNNNetwork([cim.ReadoutLayer(1, 1)]), enc)
    with pytest.raises(ValueError, match="X has 40 samples but y has 39"):
        cim.train_snn_network(X, y[:-1], task="regression", epochs=0)


class StandInNet:
    """Trains nothing; its readout output is known: column j holds value j for every sample."""

    def __init__(self, k):
        self.k = k
        self.layers = []
        self.training = True

    def train(self):
        self.training = True

    def eval(self):
        self.training = False

    def train_step(self, spikes, labels, optimizer, loss_fn=None, max_grad_norm=None):
        return 0.0, None

    def predict(self, spikes, task="classification"):
        out = np.tile(np.arange(self.k, dtype=float), (spikes.shape[1], 1))
        return out[:, 0], out


def test_multi_target_regression_reads_each_readout_column(capsys):
    rng = np.random.default_rng(0)
    X = rng.random((20, 2))
    y = np.stack([rng.normal(5, 1, 20), rng.normal(-3, 2, 20)], axis=1)
    hidden = cim.LIFDenseLayer(2, 4)
    hidden.forward(np.zeros((1, 1, 2)))
    net = StandInNet(2)
    cim.train_snn_network(X, y, net=net, hidden_layer=hidden, task="regression", epochs=1, n_steps=2)
    line = [l for l in capsys.readouterr().out.splitlines() if l.startswith("[=] Epoch")][0]
    sc = net.regression_scalers
    y_test = y[17:]
    pred = np.arange(2.0) * sc["y_sd"] + sc["y_mu"]
    want = np.sqrt(np.mean((pred - y_test) ** 2))
    assert f"test_rmse={want:,.1f}" in line


# ---- prediction driver -------------------------------------------------------------------------

def test_predict_inputs_and_guard(capsys):
    X, y = blobs(60)
    enc, net, _, _ = cim.train_snn_network(X, y, label_map={"a": 0, "b": 1, "c": 2}, epochs=1, n_hidden=8,
                                           n_steps=4)
    capsys.readouterr()
    with pytest.raises(AttributeError, match="Missing Samples"):
        cim.snn_predict(None, y)
    text = str(X[:3].ravel().tolist()).replace(",", "")
    logits = cim.snn_predict(text, None, encoder=enc, net=net)
    out = capsys.readouterr().out
    assert "[⚠️] Warning: Only 3 samples provided." in out and "Label map is Missing" in out
    assert logits.shape == (3, 3)
    arr = np.array([str(v) for v in X[:10].ravel()] + ["..."])
    assert len(cim.snn_predict(arr, None, encoder=enc, net=net, label_map={})) == 10
    assert "Warning: Only" not in capsys.readouterr().out
    with pytest.raises(ValueError, match="13 values"):
        cim.snn_predict(np.array([str(v) for v in range(13)]), None, encoder=enc, net=net)
    got = cim.snn_predict(X[:10], None, encoder=None, net=net, label_map={"a": 0})
    assert got == (None, 0.0)
    err = capsys.readouterr()
    assert "[⚠️] Error occured during SNN prediction: " in err.out and "AttributeError" in err.err
