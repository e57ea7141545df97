"""Spike function, leaky integrate-and-fire and readout layers, spike dropout."""
import subprocess
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


# ---- worked values ---------------------------------------------------------------------------

@pytest.mark.parametrize("op, eps, x, want", [
    ("fast", 1e-5, 0.0, 1.00001),
    ("fast", 1e-5, 0.04, 0.25001),
    ("fast", 1e-5, -0.04, 0.25001),
    ("fast", 1e-5, 1.0, 1 / 676 + 1e-5),
    ("fast", 1e-5, -1.0, 1 / 676 + 1e-5),
    ("atan", 1e-5, 0.0, 2.0 / 2.00001),
    ("atan", 1e-5, 1.0, 0.0919996),
    ("atan", 1e-5, -1.0, 0.0919996),
    ("fast", 0.0, 0.5, 1 / (1 + 12.5) ** 2),
    ("atan", 0.0, 0.5, 2.0 / (2 * (1 + (np.pi / 2) ** 2))),
])
def test_surrogate_values(op, eps, x, want):
    hs = cim.HeaviSide(eps)
    fn = hs.fast_sigmoid_surrogate if op == "fast" else hs.atan_surrogate
    got = fn(np.array([x]))
    assert got.dtype == np.float64
    assert got[0] == pytest.approx(want, rel=1e-6)


def test_heaviside_edges_and_inputs_unchanged():
    hs = cim.HeaviSide()
    x = np.array([0.0, -0.0, np.nan, -1e-300, 2.0])
    before = x.copy()
    assert hs.heaviside(x).tolist() == [1.0, 1.0, 0.0, 0.0, 1.0]
    np.testing.assert_array_equal(x, before)
    assert hs.heaviside(np.array([True, False])).dtype == np.float64
    assert hs.heaviside(np.array([[3, -2]])).tolist() == [[1.0, 0.0]]
    assert hs.fast_sigmoid_surrogate(x=np.zeros(2), k=1.0).tolist() == [1.00001, 1.00001]


def one_neuron(cls, w, **kw):
    layer = cls(1, 1, use_bias=False, **kw)
    layer.W[...] = w
    return layer


def test_lif_worked_example_and_two_step_backward():
    layer = one_neuron(cim.LIFDenseLayer, 0.6)
    out = layer.forward(np.ones((6, 1, 1)))
    np.testing.assert_allclose(layer._cache["mem_hist"].ravel(), [0.6, 1.14, 0.626, 1.1634, 0.64706, 1.182354])
    assert out.ravel().tolist() == [0, 1, 0, 1, 0, 1]
    assert out is layer._cache["spike_hist"]

    layer.forward(np.ones((2, 1, 1)))
    gi = layer.backward(np.array([0.0, 1.0]).reshape(2, 1, 1))
    # dL/dI at t=1 and t=0 (the reset term enters at t=0 though no spike happened there)
    np.testing.assert_allclose(gi.ravel() / 0.6, [0.0440447, 0.0493927], rtol=1e-5)
    assert layer.grad_W[0, 0] == pytest.approx(0.0934375, rel=1e-5)


def test_readout_geometric_trace_and_last_step_backward():
    layer = one_neuron(cim.ReadoutLayer, 1.0)
    np.testing.assert_allclose(layer.forward(np.ones((4, 1, 1))).ravel(), [1.0, 1.9, 2.71, 3.439])
    layer.forward(np.ones((3, 1, 1)))
    gi = layer.backward(np.array([0.0, 0.0, 1.0]).reshape(3, 1, 1))
    np.testing.assert_allclose(gi.ravel(), [0.81, 0.9, 1.0])
    assert layer.grad_W[0, 0] == pytest.approx(2.71)


# ---- against the NumPy transcription ------------------------------------------------------------

@pytest.mark.parametrize("bias", [True, False])
@pytest.mark.parametrize("surrogate", ["fast", "atan", "python"])
@pytest.mark.parametrize("T, B, Fin, Fout", [(1, 1, 1, 1), (7, 3, 5, 4), (12, 6, 9, 2)])
def test_lif_matches_reference(ref, bias, surrogate, T, B, Fin, Fout):
    rng = np.random.default_rng(T * 100 + Fin)
    layer = cim.LIFDenseLayer(Fin, Fout, decay=0.8, threshold=0.7, use_bias=bias, rng=rng, weight_scale=2.0)
    if bias:
        layer.b[...] = rng.normal(size=Fout) * 0.3
    if surrogate == "fast":
        layer.surrogate_kwargs["k"] = 7.0
        sg = lambda x: ref.fast_sg(x, k=7.0)
    elif surrogate == "atan":
        layer.surrogate_fn = layer.heaviside.atan_surrogate
        layer.surrogate_kwargs["alpha"] = 3.0
        layer.heaviside.eps = 0.01
        sg = lambda x: ref.atan_sg(x, alpha=3.0, eps=0.01)
    else:
        calls = []
        def sg_py(x, width):
            calls.append(x.shape)
            return 1.0 / (1.0 + width * x * x)
        layer.surrogate_fn = sg_py
        layer.surrogate_kwargs["width"] = 4.0
        sg = lambda x: 1.0 / (1.0 + 4.0 * x * x)
    x = (rng.random((T, B, Fin)) < 0.6) * 1.0 + rng.normal(size=(T, B, Fin)) * 0.2
    go = rng.normal(size=(T, B, Fout))
    out = layer.forward(x, record_rate=True)
    mh, sh = ref.lif_forward(x, layer.W, layer.b, 0.8, 0.7)
    np.testing.assert_allclose(layer._cache["mem_hist"], mh, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(out, sh)
    np.testing.assert_allclose(layer.last_firing_rate, sh.mean(axis=(0, 1)))
    assert layer._cache["input_spikes"] is x
    gi = layer.backward(go)
    rgi, rgW, rgb = ref.lif_backward(x, mh, go, layer.W, layer.b, 0.8, 0.7, sg)
    np.testing.assert_allclose(gi, rgi, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(layer.grad_W, rgW, rtol=1e-10, atol=1e-12)
    if bias:
        np.testing.assert_allclose(layer.grad_b, rgb, rtol=1e-10, atol=1e-12)
    else:
        assert layer.b is None and layer.grad_b is None and list(layer.parameters()[0]) == ["W"]
    if surrogate == "python":
        assert calls == [(B, Fout)] * T
    # a second backward recomputes, it does not add up
    first = layer.grad_W.copy()
    layer.backward(go)
    np.testing.assert_array_equal(layer.grad_W, first)


@pytest.mark.parametrize("bias", [True, False])
def test_readout_matches_reference(ref, bias):
    rng = np.random.default_rng(3)
    layer = cim.ReadoutLayer(6, 4, decay=0.7, use_bias=bias, rng=rng)
    if bias:
        layer.b[...] = rng.normal(size=4)
    x = rng.random((9, 5, 6))
    gh = rng.normal(size=(9, 5, 4))
    np.testing.assert_allclose(layer.forward(x), ref.readout_forward(x, layer.W, layer.b, 0.7), rtol=1e-12)
    gi = layer.backward(gh)
    rgi, rgW, rgb = ref.readout_backward(x, gh, layer.W, layer.b, 0.7)
    np.testing.assert_allclose(gi, rgi, rtol=1e-12)
    np.testing.assert_allclose(layer.grad_W, rgW, rtol=1e-12)
    if bias:
        np.testing.assert_allclose(layer.grad_b, rgb, rtol=1e-12)


def test_weights_drawn_in_one_request_from_the_callers_generator():
    a, b = np.random.default_rng(5), np.random.default_rng(5)
    layer = cim.LIFDenseLayer(4, 3, weight_scale=2.0, rng=a)
    limit = 2.0 * np.sqrt(1 / 4)
    np.testing.assert_array_equal(layer.W, b.uniform(-limit, limit, (4, 3)))
    assert a.random() == b.random()  # the caller's generator advanced by exactly that draw
    r1 = cim.ReadoutLayer(4, 3, rng=np.random.default_rng(1), memory_min_neighbors=1)
    r2 = cim.ReadoutLayer(4, 3, rng=np.random.default_rng(1), memory_min_neighbors=9)
    np.testing.assert_array_equal(r1.W, r2.W)
    assert not hasattr(layer, "training") and not hasattr(r1, "training")
    assert not hasattr(layer, "last_firing_rate")
    params, grads = layer.parameters()
    assert params["W"] is layer.W and grads["W"] is layer.grad_W and grads["b"] is layer.grad_b


def test_surrogate_kwargs_shared_by_reference_and_empty_mapping_replaced():
    kw = {"k": 5.0}
    layer = cim.LIFDenseLayer(2, 2, surrogate_kwargs=kw)
    assert layer.surrogate_kwargs is kw
    empty = {}
    assert cim.LIFDenseLayer(2, 2, surrogate_kwargs=empty).surrogate_kwargs is not empty
    x = np.ones((3, 1, 2))
    layer.forward(x)
    layer.backward(np.ones((3, 1, 2)))
    g5 = layer.grad_W.copy()
    kw["k"] = 50.0
    layer.backward(np.ones((3, 1, 2)))
    assert not np.allclose(layer.grad_W, g5)


def test_empty_time_axis():
    layer = cim.LIFDenseLayer(3, 2)
    out = layer.forward(np.zeros((0, 4, 3)), record_rate=True)
    assert out.shape == (0, 4, 2)
    assert np.isnan(layer.last_firing_rate).all() and layer.last_firing_rate.shape == (2,)
    gi = layer.backward(np.zeros((0, 4, 2)))
    assert gi.shape == (0, 4, 3)
    assert not layer.grad_W.any() and not layer.grad_b.any()


def test_cached_input_is_the_callers_array():
    layer = cim.LIFDenseLayer(2, 2, rng=np.random.default_rng(0))
    x = np.ones((2, 1, 2))
    layer.forward(x)
    layer.backward(np.ones((2, 1, 2)))
    g1 = layer.grad_W.copy()
    x *= 2.0
    layer.backward(np.ones((2, 1, 2)))
    np.testing.assert_allclose(layer.grad_W, 2 * g1)


@pytest.mark.parametrize("cls", [cim.LIFDenseLayer, cim.ReadoutLayer])
def test_layer_errors_leave_state(cls):
    layer = cls(3, 2)
    grad_W = layer.grad_W
    with pytest.raises(TypeError):
        layer.backward(np.zeros((2, 1, 2)))
    assert layer.grad_W is grad_W
    with pytest.raises(ValueError, match="not enough values to unpack"):
        layer.forward(np.zeros((2, 3)))
    x = np.zeros((2, 1, 3))
    layer.forward(x)
    with pytest.raises(ValueError, match="matmul"):
        layer.forward(np.zeros((2, 1, 4)))
    assert layer._cache["input_spikes"] is x
    with pytest.raises(ValueError, match="not enough values to unpack"):
        layer.backward(np.zeros((2, 2)))


def test_unknown_surrogate_keyword_fails_at_first_step_after_reset():
    layer = cim.LIFDenseLayer(2, 2, surrogate_kwargs={"alpha": 1.0})
    layer.forward(np.ones((2, 1, 2)))
    layer.grad_W[...] = 7.0
    with pytest.raises(TypeError):
        layer.backward(np.ones((2, 1, 2)))
    assert not layer.grad_W.any()


def test_python_surrogate_failure_keeps_the_finished_steps(ref):
    rng = np.random.default_rng(2)
    layer = cim.LIFDenseLayer(3, 2, use_bias=False, rng=rng)
    x = rng.random((4, 2, 3))
    go = rng.normal(size=(4, 2, 2))
    layer.forward(x)
    seen = []
    def flaky(v):
        seen.append(1)
        if len(seen) == 3:
            raise RuntimeError("surrogate failed")
        return np.ones_like(v)
    layer.surrogate_fn = flaky
    with pytest.raises(RuntimeError):
        layer.backward(go)
    # steps 3 and 2 finished: their weight gradient is kept
    mh = layer._cache["mem_hist"]
    _, full, _ = ref.lif_backward(x, mh, go, layer.W, None, 0.9, 1.0, np.ones_like)
    _, tail, _ = ref.lif_backward(x[2:], mh[2:], go[2:], layer.W, None, 0.9, 1.0, np.ones_like)
    np.testing.assert_allclose(layer.grad_W, tail)
    assert not np.allclose(layer.grad_W, full)


class MyLIF(cim.LIFDenseLayer):
    pass


def test_subclasses_are_layers():
    layer = MyLIF(2, 3)
    assert isinstance(layer, cim.LIFDenseLayer)
    assert layer.forward(np.ones((2, 1, 2))).shape == (2, 1, 3)


# ---- dropout -------------------------------------------------------------------------------------

class CountingRng:
    def __init__(self, seed):
        self.gen = np.random.default_rng(seed)
        self.sizes = []

    def random(self, size):
        self.sizes.append(size)
        return self.gen.random(size)


def test_dropout_mask_is_locked_over_time_and_uses_b_times_f_draws():
    rng = CountingRng(0)
    layer = cim.SpikeDropout(0.5, rng=rng)
    x = np.ones((6, 4, 5))
    out = layer.forward(x)
    assert rng.sizes == [(1, 4, 5)]
    u = np.random.default_rng(0).random((1, 4, 5))
    np.testing.assert_array_equal(layer._mask, (u >= 0.5) / 0.5)
    np.testing.assert_array_equal(out, np.broadcast_to(layer._mask, x.shape))
    assert set(np.unique(out)) <= {0.0, 2.0}
    g = layer.backward(np.full((6, 4, 5), 3.0))
    np.testing.assert_array_equal(g, 3.0 * np.broadcast_to(layer._mask, x.shape))
    # the second forward's mask rules the next backward
    layer.forward(x)
    second = layer._mask
    np.testing.assert_array_equal(layer.backward(np.ones_like(x)), np.broadcast_to(second, x.shape))
    assert layer.parameters() == ({}, {})


@pytest.mark.parametrize("p, training", [(0.0, True), (0.3, False)])
def test_dropout_identity_without_draws(p, training):
    rng = CountingRng(0)
    layer = cim.SpikeDropout(p, rng=rng)
    layer.training = training
    x = np.ones((2, 3, 4))
    assert layer.forward(x) is x
    assert layer._mask is None and rng.sizes == []
    g = np.ones((2, 3, 4))
    assert layer.backward(g) is g


def test_dropout_default_scale_and_bad_rank():
    layer = cim.SpikeDropout(rng=np.random.default_rng(1))
    out = layer.forward(np.ones((1, 50, 20)))
    assert set(np.unique(out)) == {0.0, 1.25}
    with pytest.raises(ValueError, match="unpack"):
        layer.forward(np.ones((3, 4)))


@pytest.mark.parametrize("p", [-0.1, 1.0, 1.5])
def test_dropout_rate_assertion(p):
    with pytest.raises(AssertionError) as err:
        cim.SpikeDropout(p)
    assert str(err.value) == f"p must satisfy 0.0 <= p < 1.0, got {p!r}"


def test_assertions_skipped_under_optimize_flag():
    code = (
        "import CorvantisIntegratedModule as c\n"
        "d = c.SpikeDropout(1.5)\n"
        "n = c.SNNNetwork([c.LIFDenseLayer(2, 2)])\n"
        "print('ok', d.p, len(n.layers))\n"
    )
    r = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                       env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().splitlines()[-1] == "ok 1.5 1"
