"""The network container, its reductions, the losses and the training step."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def make_net(seed=0, reduction="mean", noise=0.0, dropout=None, hidden=(6,), n_in=5, n_out=3):
    rng = np.random.default_rng(seed)
    layers, width = [], n_in
    for h in hidden:
        layers.append(cim.LIFDenseLayer(width, h, rng=rng, weight_scale=3.0))
        if dropout is not None:
            layers.append(cim.SpikeDropout(dropout, rng=rng))
        width = h
    layers.append(cim.ReadoutLayer(width, n_out, rng=rng))
    return cim.SNNNetwork(layers, readout_reduction=reduction, input_noise_std=noise, rng=rng)


# ---- reductions --------------------------------------------------------------------------------

def test_reductions_and_their_gradients():
    h = np.zeros((6, 1, 2))
    h[:, 0, 0] = [1, 3, 5, 2, 5, 0]   # plateau at steps 2 and 4
    h[:, 0, 1] = [0, -1, -2, -3, -4, -9]
    g = np.array([[2.0, -1.0]])
    net = make_net()
    net.readout_reduction = "mean"
    np.testing.assert_allclose(net._reduce_readout(h), h.mean(0))
    np.testing.assert_allclose(net._expand_grad(g, h).sum(0), g)
    net.readout_reduction = "last"
    np.testing.assert_array_equal(net._reduce_readout(h), h[-1])
    e = net._expand_grad(g, h)
    assert not e[:-1].any() and (e[-1] == g).all()
    net.readout_reduction = "max"
    np.testing.assert_array_equal(net._reduce_readout(h), [[5, 0]])
    e = net._expand_grad(g, h)
    assert e[2, 0, 0] == 2.0 and e[4, 0, 0] == 0.0 and e[0, 0, 1] == -1.0
    assert np.count_nonzero(e) == 2


@pytest.mark.parametrize("mode", ["mean", "last", "max"])
def test_one_step_reductions_agree(mode):
    net = make_net(reduction=mode)
    h = np.random.default_rng(1).normal(size=(1, 3, 4))
    g = np.random.default_rng(2).normal(size=(3, 4))
    np.testing.assert_array_equal(net._reduce_readout(h), h[0])
    np.testing.assert_array_equal(net._expand_grad(g, h)[0], g)


def test_unknown_reduction_fails_at_forward_after_the_layers_ran():
    net = make_net(reduction="sum")
    x = np.ones((3, 2, 5))
    with pytest.raises(ValueError) as err:
        net.forward(x)
    assert str(err.value) == "[=] unknown readout_reduction sum"
    assert net._last_mem_hist.shape == (3, 2, 3)


def test_backward_before_forward_and_bad_last_layer():
    with pytest.raises(AttributeError):
        make_net().backward(np.zeros((2, 3)))
    with pytest.raises(AssertionError, match="last layer must be a ReadoutLayer"):
        cim.SNNNetwork([cim.LIFDenseLayer(2, 2)])
    with pytest.raises(IndexError):
        cim.SNNNetwork([])


# ---- forward and backward against the transcription ------------------------------------------------

@pytest.mark.parametrize("mode", ["mean", "last", "max"])
def test_network_matches_reference(ref, mode):
    net = make_net(seed=4, reduction=mode, hidden=(7, 5))
    lif1, lif2, ro = net.layers
    rng = np.random.default_rng(9)
    x = (rng.random((8, 4, 5)) < 0.5) * 1.0
    logits = net.forward(x)
    mh1, s1 = ref.lif_forward(x, lif1.W, lif1.b, 0.9, 1.0)
    mh2, s2 = ref.lif_forward(s1, lif2.W, lif2.b, 0.9, 1.0)
    trace = ref.readout_forward(s2, ro.W, ro.b, 0.9)
    red = {"mean": trace.mean(0), "last": trace[-1], "max": trace.max(0)}[mode]
    np.testing.assert_allclose(logits, red, rtol=1e-12)
    g = rng.normal(size=logits.shape)
    gx = net.backward(g)
    gt = np.zeros_like(trace)
    if mode == "mean":
        gt[:] = g / trace.shape[0]
    elif mode == "last":
        gt[-1] = g
    else:
        idx = trace.argmax(0)
        for b in range(g.shape[0]):
            for c in range(g.shape[1]):
                gt[idx[b, c], b, c] = g[b, c]
    gi, gW, _ = ref.readout_backward(s2, gt, ro.W, ro.b, 0.9)
    np.testing.assert_allclose(ro.grad_W, gW, rtol=1e-10, atol=1e-12)
    gi, gW, _ = ref.lif_backward(s1, mh2, gi, lif2.W, lif2.b, 0.9, 1.0, ref.fast_sg)
    np.testing.assert_allclose(lif2.grad_W, gW, rtol=1e-10, atol=1e-12)
    gi, gW, _ = ref.lif_backward(x, mh1, gi, lif1.W, lif1.b, 0.9, 1.0, ref.fast_sg)
    np.testing.assert_allclose(lif1.grad_W, gW, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(gx, gi, rtol=1e-10, atol=1e-12)


def test_readout_weight_gradient_by_finite_differences():
    net = make_net(seed=3, hidden=(6,))
    x = (np.random.default_rng(0).random((6, 4, 5)) < 0.5) * 1.0
    y = np.array([0, 1, 2, 1])
    loss_of = lambda: cim.softmax_cross_entropy(net.forward(x), y)[0]
    _, g = cim.softmax_cross_entropy(net.forward(x), y)
    net.backward(g)
    ro = net.layers[-1]
    analytic = ro.grad_W.copy()
    h = 1e-6
    for i, j in [(0, 0), (2, 1), (5, 2)]:
        ro.W[i, j] += h
        up = loss_of()
        ro.W[i, j] -= 2 * h
        down = loss_of()
        ro.W[i, j] += h
        assert analytic[i, j] == pytest.approx((up - down) / (2 * h), rel=1e-5, abs=1e-9)


def test_modes_noise_and_predict():
    net = make_net(noise=0.5, dropout=0.3)
    drop = net.layers[1]
    x = np.ones((4, 3, 5))
    a, b = net.forward(x), net.forward(x)
    assert not np.allclose(a, b)
    assert (x == 1).all()
    preds, logits = net.predict(x)
    assert net.training is False and drop.training is False
    assert preds.shape == (3,) and preds.dtype.kind == "i"
    np.testing.assert_array_equal(preds, logits.argmax(1))
    np.testing.assert_array_equal(net.forward(x), logits)   # no jitter, no dropout after predict
    vals, logits = net.predict(x, task="regression")
    np.testing.assert_array_equal(vals, logits[:, 0])
    assert net.predict(x, task="regresion")[0].dtype.kind == "i"
    net.train()
    assert net.training is True and drop.training is True
    assert not hasattr(net.layers[0], "training")


def test_firing_rates_skip_dropout_and_unrun_layers():
    net = make_net(hidden=(6, 4), dropout=0.2)
    assert net.firing_rates() == []
    net.forward(np.ones((5, 2, 5)))
    rates = net.firing_rates()
    assert len(rates) == 2
    assert rates[0] == pytest.approx(net.layers[0]._cache["spike_hist"].mean())


def test_layers_is_the_callers_list_and_default_rng_unseeded():
    layers = [cim.ReadoutLayer(2, 2)]
    net = cim.SNNNetwork(layers)
    assert net.layers is layers
    assert isinstance(net.rng, np.random.Generator)
    assert isinstance(net.utility, cim.SNNUtility)
    given = np.random.default_rng(0)
    assert cim.SNNNetwork(layers, rng=given).rng is given


# ---- losses ----------------------------------------------------------------------------------

def test_cross_entropy_values():
    B, C = 4, 5
    loss, g = cim.softmax_cross_entropy(np.zeros((B, C)), np.array([0, 1, 2, 4]))
    assert loss == pytest.approx(np.log(C))
    assert g[0, 0] == pytest.approx((1 / C - 1) / B) and g[0, 1] == pytest.approx(1 / C / B)
    z = np.random.default_rng(0).normal(size=(B, C))
    y = np.array([3, 0, 4, 1])
    l1, g1 = cim.softmax_cross_entropy(z + 1000.0, y)
    l2, g2 = cim.softmax_cross_entropy(z, y)
    assert np.isfinite(l1) and l1 == pytest.approx(l2)
    np.testing.assert_allclose(g1, g2, atol=1e-12)
    l3, g3 = cim.softmax_cross_entropy(z, np.eye(C)[y])
    assert l3 == pytest.approx(l2)
    np.testing.assert_allclose(g3, g2)
    with pytest.raises(IndexError):
        cim.softmax_cross_entropy(z, np.array([0, 1, 2, 5]))


def test_mse_values():
    loss, g = cim.mse_loss(np.array([[1.0, 2.0]]), np.array([[1.0, 2.0]]))
    assert loss == 0.0 and not g.any()
    loss, g = cim.mse_loss(np.array([3.0]), np.array([1.0]))
    assert loss == 4.0 and g.tolist() == [4.0]
    loss, g = cim.mse_loss(np.array([[1.0, 3.0]]), np.array([0.0]))
    assert loss == pytest.approx(5.0) and g.tolist() == [[1.0, 3.0]]


# ---- training step ---------------------------------------------------------------------------

class RecordingOptimizer:
    def __init__(self, log):
        self.log = log

    def zero_grad(self, layers):
        self.log.append(("zero_grad", [l.grad_W.copy() for l in layers if hasattr(l, "grad_W")]))
        for l in layers:
            for g in l.parameters()[1].values():
                g.fill(0.0)

    def step(self, layers):
        self.log.append(("step", [(l.grad_W.copy(), None if l.grad_b is None else l.grad_b.copy())
                                  for l in layers if hasattr(l, "grad_W")]))


def test_train_step_order_penalty_and_clipping():
    net = make_net(seed=2)
    x = (np.random.default_rng(1).random((5, 3, 5)) < 0.5) * 1.0
    y = np.array([0, 2, 1])
    net.eval()
    ref_net = make_net(seed=2)
    ref_net.forward(x)
    ref_loss, ref_grad = cim.softmax_cross_entropy(ref_net.forward(x), y)
    ref_net.backward(ref_grad)
    lam = 0.1
    log = []
    loss, logits = net.train_step(x, y, RecordingOptimizer(log), max_grad_norm=0.5, l2_lambda=lam)
    assert net.training is True
    assert [e[0] for e in log] == ["zero_grad", "step"]
    reg = sum((l.W ** 2).sum() for l in ref_net.layers)
    assert loss == pytest.approx(ref_loss + 0.5 * lam * reg)
    # penalty on weights only, then clipping of everything by one factor
    raw = [(l.grad_W + lam * l.W, l.grad_b) for l in ref_net.layers]
    norm = np.sqrt(sum((gw ** 2).sum() + (gb ** 2).sum() for gw, gb in raw))
    factor = 0.5 / (norm + 1e-6)
    for (gw, gb), (sw, sb) in zip(raw, log[1][1]):
        np.testing.assert_allclose(sw, gw * factor, rtol=1e-9)
        np.testing.assert_allclose(sb, gb * factor, rtol=1e-9)
    np.testing.assert_allclose(logits, ref_net.forward(x))


def test_train_step_returns_logits_from_before_the_update_and_any_loss():
    net = make_net(seed=5)
    x = np.ones((4, 2, 5))
    before = net.forward(x)
    calls = []
    def loss_fn(logits, labels):
        calls.append(labels)
        return 1.5, np.ones_like(logits)
    loss, logits = net.train_step(x, "tag", cim.SGD(lr=1.0), loss_fn=loss_fn, l2_lambda=-1.0)
    assert loss == 1.5 and calls == ["tag"]
    np.testing.assert_array_equal(logits, before)
    assert not np.allclose(net.forward(x), before)
    with pytest.raises(ValueError, match="unpack"):
        net.train_step(x, None, cim.SGD(), loss_fn=lambda a, b: (1.0,))


def test_train_step_default_loss_is_bound_at_class_creation(monkeypatch):
    import inspect
    default = inspect.signature(cim.SNNNetwork.train_step).parameters["loss_fn"]
    assert default.default is not inspect.Parameter.empty
    monkeypatch.setattr(cim, "softmax_cross_entropy", lambda *a: 1 / 0)
    net = make_net()
    loss, _ = net.train_step(np.ones((2, 3, 5)), np.array([0, 1, 2]), cim.SGD())
    assert np.isfinite(loss)


def test_seeded_training_lowers_the_loss_and_repeats():
    def run(seed):
        rng = np.random.default_rng(seed)
        X = rng.random((48, 8))
        y = (X[:, 0] > X[:, 1]).astype(int) + (X[:, 2] > 0.5)
        layers = [cim.LIFDenseLayer(8, 24, rng=rng, weight_scale=2.0), cim.SpikeDropout(0.2, rng=rng),
                  cim.ReadoutLayer(24, 3, rng=rng)]
        net = cim.SNNNetwork(layers, rng=rng)
        opt = cim.Adam(lr=0.02)
        spikes = (rng.random((12, 48, 8)) < X).astype(float)
        losses = [net.train_step(spikes, y, opt, max_grad_norm=5.0)[0] for _ in range(40)]
        return losses, net.layers[0].W.copy()

    l1, w1 = run(11)
    l2, w2 = run(11)
    assert l1 == l2 and np.array_equal(w1, w2)
    assert np.mean(l1[-5:]) < 0.8 * l1[0]
