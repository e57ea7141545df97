"""Optimisers, gradient clipping, the network utilities and threshold homeostasis."""
import gc

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Layer:
    """A bare layer with the protocol: parameters name -> array."""

    def __init__(self, **arrays):
        self.params = {k: np.asarray(v[0], dtype=float) for k, v in arrays.items()}
        self.grads = {k: None if v[1] is None else np.asarray(v[1], dtype=float) for k, v in arrays.items()}

    def parameters(self):
        return self.params, self.grads


# ---- Adam ------------------------------------------------------------------------------------

def test_adam_first_step_moves_by_lr_against_the_sign():
    layer = Layer(W=([[1.0, 2.0, 3.0]], [[0.5, -2.0, 0.0]]), b=([0.0], None))
    opt = cim.Adam(lr=0.1)
    opt.step([layer, cim.SpikeDropout()])
    np.testing.assert_allclose(layer.params["W"], [[0.9, 2.1, 3.0]], atol=1e-7)
    assert layer.params["b"].tolist() == [0.0]
    key = (id(layer), "W")
    assert opt._t == {key: 1}
    np.testing.assert_allclose(opt._m[key], 0.1 * np.array([[0.5, -2.0, 0.0]]))
    assert (id(layer), "b") not in opt._m


def test_adam_matches_the_formula_over_steps_with_a_late_parameter():
    rng = np.random.default_rng(0)
    p0 = rng.normal(size=(3, 2))
    layer = Layer(W=(p0.copy(), None))
    opt = cim.Adam(lr=0.01, betas=[0.8, 0.9], eps=1e-6, weight_decay=0.1)
    opt.step([layer])
    assert opt._t == {}
    p, m, v = p0.copy(), np.zeros_like(p0), np.zeros_like(p0)
    for t in range(1, 4):
        g = rng.normal(size=(3, 2))
        layer.grads["W"] = g.copy()
        opt.step([layer])
        g2 = g + 0.1 * p
        m = 0.8 * m + 0.2 * g2
        v = 0.9 * v + 0.1 * g2 * g2
        p -= 0.01 * (m / (1 - 0.8 ** t)) / (np.sqrt(v / (1 - 0.9 ** t)) + 1e-6)
        np.testing.assert_allclose(layer.params["W"], p, rtol=1e-12)
    assert opt._t[(id(layer), "W")] == 3
    with pytest.raises(ValueError, match="unpack"):
        cim.Adam(betas=(0.9,))


# ---- SGD -------------------------------------------------------------------------------------

def test_sgd_plain_momentum_and_decay():
    layer = Layer(W=([1.0, -1.0], [0.5, 0.5]))
    opt = cim.SGD(lr=0.1)
    opt.step([layer])
    np.testing.assert_allclose(layer.params["W"], [0.95, -1.05])
    assert opt._velocity == {}
    opt.momentum, opt.weight_decay = 0.9, 0.5
    opt.step([layer])
    v1 = -0.1 * (np.array([0.5, 0.5]) + 0.5 * np.array([0.95, -1.05]))
    np.testing.assert_allclose(layer.params["W"], np.array([0.95, -1.05]) + v1)
    p1 = layer.params["W"].copy()
    opt.step([layer])
    v2 = 0.9 * v1 - 0.1 * (np.array([0.5, 0.5]) + 0.5 * p1)
    np.testing.assert_allclose(layer.params["W"], p1 + v2)
    np.testing.assert_allclose(opt._velocity[(id(layer), "W")], v2)


def test_step_does_not_clear_and_zero_grad_keeps_the_arrays():
    layer = cim.LIFDenseLayer(2, 2, rng=np.random.default_rng(0))
    layer.grad_W[...] = 1.0
    w0 = layer.W.copy()
    held = layer.grad_W
    opt = cim.SGD(lr=0.5)
    opt.step([layer])
    opt.step([layer])
    np.testing.assert_allclose(layer.W, w0 - 1.0)
    opt.zero_grad([layer, cim.SpikeDropout()])
    assert held is layer.grad_W and not held.any()


def test_state_does_not_pass_to_a_new_layer_with_a_recycled_id():
    opt = cim.Adam(lr=0.1)
    for _ in range(20):
        layer = Layer(W=(np.zeros(3), np.ones(3)))
        opt.step([layer])
        # every layer's first update is a first update: a move of almost exactly lr
        np.testing.assert_allclose(layer.params["W"], -0.1, rtol=1e-6)
        del layer
        gc.collect()
    live = [Layer(W=(np.zeros(2), np.ones(2)))]
    opt.step(live)
    assert len(opt._t) == 1 and opt._t[(id(live[0]), "W")] == 1
    sgd = cim.SGD(lr=0.1, momentum=0.9)
    for _ in range(20):
        layer = Layer(W=(np.zeros(3), np.ones(3)))
        sgd.step([layer])
        np.testing.assert_allclose(layer.params["W"], -0.1)
        del layer
        gc.collect()


def test_errors_propagate_after_earlier_updates():
    good = Layer(W=([1.0], [1.0]))
    bad = Layer(W=([1.0], [1.0]))
    del bad.grads["W"]
    with pytest.raises(KeyError):
        cim.SGD(lr=1.0).step([good, bad])
    assert good.params["W"].tolist() == [0.0]


# ---- clipping and utilities ---------------------------------------------------------------------

def clip_layers():
    return [Layer(W=(np.zeros(1), [3.0])), Layer(W=(np.zeros(2), [0.0, 4.0]), b=(np.zeros(1), None))]


@pytest.mark.parametrize("max_norm, norm, factor", [
    (1.0, 5.0, 1 / (5 + 1e-6)),
    (5.0, 5.0, 1.0),            # equal norm: not scaled
    (10.0, 5.0, 1.0),
    (0.0, 5.0, 0.0),
])
def test_clip_grad_norm(max_norm, norm, factor):
    layers = clip_layers()
    got = cim.SNNUtility().clip_grad_norm(layers, max_norm)
    assert got == pytest.approx(norm)
    assert layers[0].grads["W"][0] == pytest.approx(3.0 * factor)
    assert layers[1].grads["W"][1] == pytest.approx(4.0 * factor)


def test_clip_nan_empty_and_negative_limit():
    u = cim.SNNUtility()
    layers = [Layer(W=(np.zeros(2), [np.nan, 1.0]))]
    assert np.isnan(u.clip_grad_norm(layers, 1.0))
    assert layers[0].grads["W"][1] == 1.0
    assert u.clip_grad_norm([cim.SpikeDropout(), Layer(W=([1.0], None))], 1.0) == 0.0
    layers = clip_layers()
    with pytest.raises(ValueError, match="max_norm"):
        u.clip_grad_norm(layers, -1.0)
    assert layers[1].grads["W"][1] == 4.0


def test_utilities():
    u = cim.SNNUtility()
    a, b = u.seed_everything(7), u.seed_everything(7)
    assert a.random() == b.random()
    x1 = np.random.random()
    u.seed_everything(7)
    assert np.random.random() == x1
    assert u.one_hot([2, 0], 3).tolist() == [[0, 0, 1], [1, 0, 0]]
    assert u.one_hot([2, 0], 3).dtype == np.float64
    assert u.accuracy([1, 2, 3], [1, 2, 0]) == pytest.approx(2 / 3)
    with pytest.warns(RuntimeWarning):
        assert np.isnan(u.accuracy([], []))
    with pytest.raises(IndexError):
        u.one_hot([3], 3)


# ---- homeostasis ---------------------------------------------------------------------------

def lif_with_rate(rate, threshold=1.0, cells=20):
    layer = cim.LIFDenseLayer(1, 1)
    hist = np.zeros((1, 1, cells))
    hist[0, 0, : int(round(rate * cells))] = 1.0
    layer._cache = {"spike_hist": hist}
    layer.threshold = threshold
    return layer


@pytest.mark.parametrize("rate, factor", [(0.15, 1.025), (0.3, 1.05), (0.0, 0.95), (0.05, 0.975), (0.1, 1.0)])
def test_homeostasis_factor_table(rate, factor):
    layer = lif_with_rate(rate)
    cim.ThresholdHomeostasis().step([layer])
    assert layer.threshold == pytest.approx(factor)
    assert type(layer.threshold) is float


def test_homeostasis_clamp_skips_and_repeats():
    h = cim.ThresholdHomeostasis()
    high, low = lif_with_rate(0.1, threshold=50.0), lif_with_rate(0.1, threshold=0.01)
    fresh, readout = cim.LIFDenseLayer(2, 2), cim.ReadoutLayer(2, 2)
    fresh.threshold = 3.0
    h.step([high, low, fresh, readout])
    assert (high.threshold, low.threshold, fresh.threshold) == (10.0, 0.1, 3.0)
    busy = lif_with_rate(0.3)
    h.step([busy])
    h.step([busy])
    assert busy.threshold == pytest.approx(1.05 ** 2)
    zero_target = cim.ThresholdHomeostasis(target_rate=0.0)
    a, b = lif_with_rate(0.05), lif_with_rate(0.0)
    zero_target.step([a, b])
    assert a.threshold == pytest.approx(1.05) and b.threshold == 1.0
    h.step([])


def test_homeostasis_keeps_threshold_of_an_empty_history():
    layer = cim.LIFDenseLayer(2, 3)
    layer.threshold = 0.7
    layer.forward(np.zeros((0, 4, 2)))
    cim.ThresholdHomeostasis().step([layer])
    assert layer.threshold == 0.7
