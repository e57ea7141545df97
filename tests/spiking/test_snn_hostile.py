"""Hostile calls on the spiking toolkit: rebound optimiser state, hyper-parameters and loss
gradients that would turn every weight into NaN, extreme logits, absurd sample counts and NaN
probabilities. Each refusal leaves the learned state as it was."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Layer:
    def __init__(self):
        self.params = {"W": np.array([[1.0, -2.0], [0.5, 3.0]])}
        self.grads = {"W": np.array([[0.1, 0.2], [-0.3, 0.4]])}

    def parameters(self):
        return self.params, self.grads


def small_net(seed=0):
    rng = np.random.default_rng(seed)
    layers = [cim.LIFDenseLayer(3, 4, rng=rng, weight_scale=3.0), cim.ReadoutLayer(4, 2, rng=rng)]
    return cim.SNNNetwork(layers, rng=rng)


def weights(net):
    return [layer.W.copy() for layer in net.layers]


def run_child(code):
    """Runs `code` in a fresh interpreter (a crash there must not take the test run down)."""
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=120, env=env)


# ---- optimiser state a caller rebinds --------------------------------------------------------

@pytest.mark.parametrize("opt", ["SGD(lr=0.1, momentum=0.9)", "Adam()"], ids=["sgd", "adam"])
@pytest.mark.parametrize("attr, value", [("_owners", "[1, 2]"), ("_owners", "None"), ("_owners", "'text'"),
                                         ("state", "[(1, 2)]")], ids=["owners-list", "owners-none",
                                                                      "owners-str", "state-list"])
def test_rebound_optimiser_state_is_refused_in_a_child(opt, attr, value):
    state = "_velocity" if opt.startswith("SGD") else "_m"
    name = state if attr == "state" else attr
    code = f"""
        import numpy as np, CorvantisIntegratedModule as cim
        class L:
            def __init__(self):
                self.p = {{"W": np.ones((2, 2))}}; self.g = {{"W": np.full((2, 2), 0.5)}}
            def parameters(self):
                return self.p, self.g
        layer = L()
        opt = cim.{opt}
        opt.step([layer])
        before = layer.p["W"].copy()
        setattr(opt, {name!r}, {value})
        try:
            opt.step([layer])
        except TypeError as e:
            print("TypeError:", e)
        print("unchanged" if np.array_equal(before, layer.p["W"]) else "moved")
    """
    done = run_child(code)
    assert done.returncode == 0, done.stderr
    assert f"TypeError: attribute '{name}' must be a dict, got" in done.stdout
    assert "unchanged" in done.stdout


# ---- hyper-parameters that would make every weight NaN ---------------------------------------

@pytest.mark.parametrize("kwargs, message", [
    (dict(betas=(1.0, 0.999)), r"betas\[0\] must be in \[0.0, 1.0\), got 1.0"),
    (dict(betas=(0.9, 1.0)), r"betas\[1\] must be in \[0.0, 1.0\), got 1.0"),
    (dict(betas=(-0.1, 0.9)), r"betas\[0\]"),
    (dict(betas=(float("nan"), 0.9)), r"betas\[0\]"),
    (dict(lr=float("inf")), r"lr must be a finite number, got inf"),
    (dict(eps=-1e-8), r"eps must be a finite number >= 0.0"),
], ids=["beta1-one", "beta2-one", "beta1-negative", "beta1-nan", "lr-inf", "eps-negative"])
def test_adam_refuses_hyper_parameters_that_break_the_step(kwargs, message):
    with pytest.raises(ValueError, match=message):
        cim.Adam(**kwargs)


@pytest.mark.parametrize("make, attr, value", [
    (lambda: cim.Adam(), "beta1", 1.0),
    (lambda: cim.Adam(), "beta2", 1.0),
    (lambda: cim.Adam(), "lr", float("nan")),
    (lambda: cim.SGD(lr=0.1), "lr", float("nan")),
    (lambda: cim.SGD(lr=0.1, momentum=0.9), "momentum", float("inf")),
    (lambda: cim.SGD(lr=0.1), "weight_decay", float("nan")),
], ids=["adam-beta1", "adam-beta2", "adam-lr", "sgd-lr", "sgd-momentum", "sgd-decay"])
def test_a_rebound_hyper_parameter_is_refused_before_any_weight_moves(make, attr, value):
    opt, layer = make(), Layer()
    opt.step([layer])
    before = layer.params["W"].copy()
    setattr(opt, attr, value)
    with pytest.raises(ValueError, match=attr):
        opt.step([layer])
    np.testing.assert_array_equal(layer.params["W"], before)


# ---- training step and losses -----------------------------------------------------------------

@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_train_step_refuses_a_non_finite_loss_gradient(bad):
    net = small_net()
    x = (np.random.default_rng(1).random((5, 2, 3)) < 0.5).astype(float)
    opt = cim.Adam(lr=0.01)
    net.train_step(x, np.array([0, 1]), opt)  # a sound step first: the optimiser has state
    before, state = weights(net), {k: v.copy() for k, v in opt._m.items()}

    def loss(logits, labels):
        grad = np.zeros_like(logits)
        grad[0, 0] = bad
        return 1.0, grad

    with pytest.raises(ValueError, match="loss gradient is not finite"):
        net.train_step(x, np.array([0, 1]), opt, loss_fn=loss)
    for w, w0 in zip(weights(net), before):
        np.testing.assert_array_equal(w, w0)
    assert opt._m.keys() == state.keys() and all(np.array_equal(opt._m[k], state[k]) for k in state)


@pytest.mark.parametrize("logits, labels, loss", [
    ([[1e308, -1e308, 0.0]], [0], 0.0),
    ([[1e308, -1e308, 0.0]], [[1.0, 0.0, 0.0]], 0.0),
    ([[-1e308, 1e308, 0.0]], [0], np.inf),
    ([[0.0, 0.0]], [1], np.log(2.0)),
], ids=["extreme-index", "extreme-onehot", "extreme-wrong", "plain"])
def test_softmax_cross_entropy_of_extreme_logits(logits, labels, loss):
    value, grad = cim.softmax_cross_entropy(np.array(logits), np.array(labels))
    assert value == pytest.approx(loss)
    assert np.all(np.isfinite(grad))


# ---- diagnostics ------------------------------------------------------------------------------

class CountingEncoder:
    calls = 0

    def encode(self, x):
        CountingEncoder.calls += 1
        return np.ones((2,) + np.shape(x))


@pytest.mark.parametrize("n, error", [(0, ValueError), (-5, ValueError), (10**9, ValueError), (2.5, TypeError),
                                      (True, TypeError)], ids=["zero", "negative", "huge", "float", "bool"])
def test_mc_confidence_bounds_its_sample_count_before_running(n, error):
    net = small_net()
    net.eval()
    CountingEncoder.calls = 0
    with pytest.raises(error, match="n_samples"):
        cim.mc_confidence(net, CountingEncoder(), np.zeros((2, 3)), n_samples=n)
    assert CountingEncoder.calls == 0 and net.training is False


@pytest.mark.parametrize("fn", [cim.expected_calibration_error, cim.reliability_diagram_data],
                         ids=["ece", "reliability"])
def test_calibration_refuses_nan_probabilities(fn):
    probs = np.array([[0.9, 0.1], [np.nan, np.nan], [0.2, 0.8]])
    with pytest.raises(ValueError, match=r"probs must not hold NaN \(row 1\)"):
        fn(probs, np.array([0, 1, 1]))
    assert cim.expected_calibration_error(np.array([[0.9, 0.1], [0.2, 0.8]]), np.array([0, 1])) >= 0.0


# ---- refusals name the argument and what it got -----------------------------------------------

@pytest.mark.parametrize("call, error, text", [
    (lambda: cim.mse_loss(np.ones(3), None), TypeError, "target"),
    (lambda: cim.mse_loss("abc", np.ones(3)), (TypeError, ValueError), "pred"),
    (lambda: cim.softmax_probs(np.ones((2, 3)), None), TypeError, "temperature must be a number, got NoneType"),
    (lambda: cim.softmax_probs(np.ones((2, 3)), "1"), TypeError, "temperature must be a number, got str"),
    (lambda: cim.predict_with_confidence(np.ones((2, 3)), temperature={}), TypeError,
     "temperature must be a number, got dict"),
    (lambda: cim.dynamic_test_size(np.array([0, 1, 1]), None), TypeError, "min_val_per_class must be a number"),
    (lambda: cim.dynamic_test_size(np.array([0, 1, 1]), 5, "0.1"), TypeError, "min_frac must be a number, got str"),
    (lambda: cim.SNNNetwork({0: cim.ReadoutLayer(2, 2)}), TypeError, "layers must be a list of layers .* got dict"),
    (lambda: cim.SNNNetwork("layers"), TypeError, "got str"),
    (lambda: cim.SpikeDropout(p=1.0), AssertionError, r"p must satisfy 0.0 <= p < 1.0, got 1.0"),
    (lambda: cim.blend(np.ones(2), np.zeros(2), None), TypeError, "lam must be a number or an array of numbers"),
    (lambda: cim.blend(np.ones(2), np.zeros(2), [0.5]), TypeError, "lam must be a number .* got list"),
    (lambda: cim.SNNUtility().accuracy(1.0, "x"), TypeError, r"preds \(float\) and labels \(str\)"),
], ids=["mse-target", "mse-pred", "softmax-none", "softmax-str", "confidence-dict", "test-size-min",
        "test-size-frac", "network-dict", "network-str", "dropout-p", "blend-lam", "blend-lam-list", "accuracy-labels"])
def test_refusals_name_the_argument(call, error, text):
    with pytest.raises(error, match=text):
        call()


# ---- training on features that are not finite --------------------------------------------------

def _snn_training(X, y, net, hidden):
    return cim.train_snn_network(X, y, net=net, hidden_layer=hidden, label_map={"a": 0, "b": 1}, epochs=1,
                                 n_steps=2)


def _stdp(X, y, net, hidden):
    return cim.stdp_pretrain(hidden, cim.PoissonEncoder(2, rng=np.random.default_rng(1)), X,
                             np.random.default_rng(2), n_steps=2, batch_size=2)


@pytest.mark.parametrize("entry, arg", [(_snn_training, "X"), (_snn_training, "y"), (_stdp, "X_unlabeled")],
                         ids=["train_snn_network X", "train_snn_network y", "stdp_pretrain"])
@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "inf", "-inf"])
def test_a_training_on_values_that_are_not_finite_is_refused_before_any_weight_moves(entry, arg, bad):
    rng = np.random.default_rng(0)
    X, y = rng.random((12, 3)), np.array([0, 1] * 6)
    if arg == "y":
        y = y.astype(float)
        y[4] = bad
    else:
        X[4, 2] = bad
    net = small_net()
    hidden = net.layers[0]
    before = weights(net)
    with pytest.raises(ValueError, match=rf"^{arg} holds a non-finite value \({bad} at \[4(, 2)?\]\)"):
        entry(X, y, net, hidden)
    for got, want in zip(weights(net), before):
        np.testing.assert_array_equal(got, want)
