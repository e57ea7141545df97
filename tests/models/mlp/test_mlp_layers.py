"""Dense, QATDense, SoftmaxOutput and AdamOptimizer."""
import copy
import pickle

import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import (Activation, ActObserver, AdamOptimizer, Dense, GeometricWeightShaping,
                                       QATDense, QuantConfig, SoftmaxOutput)

BIG = 1e12  # a clip value that never acts


def he_normal(seed, n_in, n_out):
    return np.random.default_rng(seed).normal(0.0, np.sqrt(2.0 / n_in), size=(n_in, n_out))


# ---- Dense: construction, sizing, input preparation ----------------------------------------

@pytest.mark.parametrize("output_size", [0, -2, None])
def test_dense_needs_positive_output_size(output_size):
    with pytest.raises(ValueError, match=r"^Dense needs a positive output_size \(number of units\)$"):
        Dense(4, output_size)
    with pytest.raises(ValueError, match="positive output_size"):
        Dense(input_size=4, output_size=output_size)


@pytest.mark.parametrize("given, units", [("3", 3), (3.7, 3), (5, 5)])
def test_dense_sizes_are_converted_with_int(given, units):
    layer = Dense("6", given)
    assert (layer.input_size, layer.output_size) == (6, units)
    assert layer.b.shape == (1, units) and not layer.b.any()


@pytest.mark.parametrize("name, error", [("softmax", AttributeError), ("tanh", AttributeError), (3, TypeError)])
def test_dense_activation_needs_a_derivative_companion(name, error):
    with pytest.raises(error):
        Dense(2, 2, activation=name)


def test_dense_constructor_state():
    layer = Dense(None, 3, seed=5, activation="relu", init="geo", lr=0.02)
    assert list(vars(layer)) == [
        "input_size", "output_size", "seed", "init", "lr", "fit_input", "_warned_fit", "W", "b", "special_weight",
        "params_shape", "params", "opt", "grads", "x", "z", "a", "activation_name", "activation",
        "activation_derivative"]
    assert layer.activation is Activation.relu and layer.activation_derivative is Activation.relu_derivative
    assert layer.special_weight is None and layer.parameter_count() == 0
    linear = Dense(4, 2, activation="")
    assert linear.activation is None and linear.activation_derivative is None
    assert isinstance(linear.special_weight, GeometricWeightShaping)
    assert (linear.special_weight.input_size, linear.special_weight.output_size) == (4, 2)


def test_first_batch_sizes_an_open_layer_and_draws_he_normal_weights():
    layer = Dense(None, 3, seed=11)
    x = np.random.default_rng(0).normal(size=(5, 7))
    out = layer.forward(x)
    assert layer.input_size == 7 and out.shape == (5, 3)
    np.testing.assert_array_equal(layer.W, he_normal(11, 7, 3))
    assert layer.W.flags.c_contiguous and layer.W.dtype == np.float64
    assert layer.params["W1"] is layer.W and layer.params["b1"] is layer.b
    assert layer.params_shape == {"W1": (7, 3), "b1": (1, 3)}
    assert isinstance(layer.opt, AdamOptimizer) and layer.opt.lr == 0.001 and layer.opt.weight_decay == 1e-4
    assert (layer.special_weight.input_size, layer.special_weight.output_size) == (7, 3)
    assert layer.parameter_count() == 24
    np.testing.assert_allclose(out, x @ layer.W + layer.b)
    assert layer.a is layer.z  # linear layer: the output is the pre-activation itself


def test_equal_seed_and_shape_give_equal_weights():
    a, b = Dense(4, 3, seed=2), Dense(4, 3, seed=2)
    a.forward(np.ones((1, 4)))
    b.forward(np.ones((1, 4)))
    np.testing.assert_array_equal(a.W, b.W)
    first = a.W.copy()
    a._init_weights(None)
    np.testing.assert_array_equal(a.W, first)


@pytest.mark.parametrize("input_size, x, shape", [
    (6, np.arange(6.0), (1, 6)),
    (1, np.arange(6.0), (6, 1)),
    (None, np.arange(6.0), (1, 6)),
    (12, np.zeros((2, 3, 4)), (2, 12)),
    (3, "[1 2 3]", (1, 3)),
    (3, [[1, 2, 3]], (1, 3)),
])
def test_prepare_input_shapes(input_size, x, shape):
    out = Dense(input_size, 2)._prepare_input(x)
    assert out.shape == shape and out.dtype == np.float64


def test_first_layer_fits_columns_and_warns_once(capsys):
    layer = Dense(8, 3)
    layer.fit_input = True
    wide = np.arange(50.0).reshape(5, 10)
    out = layer.forward(wide)
    np.testing.assert_allclose(out, wide[:, :8] @ layer.W + layer.b)
    narrow = np.ones((5, 6))
    layer.forward(narrow)
    padded = np.hstack([narrow, np.zeros((5, 2))])
    np.testing.assert_allclose(layer.z, padded @ layer.W + layer.b)
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["[⚠️] Dense: input has 10 features but the first layer expects 8 - truncating "
                     "This is a harmless warning -> (weights are left untouched)."]
    assert layer._warned_fit is True


@pytest.mark.parametrize("cols", [10, 6])
def test_inner_layer_rejects_other_widths(cols):
    layer = Dense(8, 3)
    with pytest.raises(ValueError, match=rf"^\[>\] Dense layer expects 8 input features but received {cols}\. "
                                         r"Its input_size must equal the previous layer's output_size\.$"):
        layer.forward(np.ones((5, cols)))


def test_build_after_weights_exist():
    layer = Dense(None, 3)
    assert layer.build(8) is layer
    layer.forward(np.ones((2, 8)))
    assert layer.build(8) is layer and layer.W.shape == (8, 3)
    with pytest.raises(ValueError, match=r"^\[=\] Dense already has weights \(8, 3\); cannot rebuild with "
                                         r"input_size=9$"):
        layer.build(9)


def test_weights_replaced_with_a_wrong_shape_are_refused():
    layer = Dense(4, 2)
    layer.W = np.zeros((3, 2))
    with pytest.raises(ValueError, match=r"^\[>\] Dense weights \(3, 2\) do not match \(4, 2\)$"):
        layer.forward(np.ones((1, 4)))


def test_replaced_weights_are_used_after_init_optimizer():
    layer = Dense(2, 2)
    layer.forward(np.ones((1, 2)))
    layer.W = np.eye(2)
    layer._init_optimizer()
    assert layer.params["W1"] is layer.W
    np.testing.assert_allclose(layer.forward(np.array([[2.0, 3.0]])), [[2.0, 3.0]])


# ---- Dense: backward -------------------------------------------------------------------

def numeric_grad(f, arr, eps=1e-6):
    g = np.zeros_like(arr)
    for idx in np.ndindex(arr.shape):
        old = arr[idx]
        arr[idx] = old + eps
        up = f()
        arr[idx] = old - eps
        down = f()
        arr[idx] = old
        g[idx] = (up - down) / (2 * eps)
    return g


@pytest.mark.parametrize("activation", ["relu", "sigmoid", None])
def test_dense_backward_matches_finite_differences(activation):
    rng = np.random.default_rng(3)
    layer = Dense(4, 3, seed=1, activation=activation)
    x = rng.normal(size=(5, 4))
    r = rng.normal(size=(5, 3))
    act = {"relu": lambda z: np.maximum(z, 0), "sigmoid": lambda z: 1 / (1 + np.exp(-z)), None: lambda z: z}
    loss = lambda: float(np.sum(act[activation](x @ layer.W + layer.b) * r))
    layer.forward(x)
    W0 = layer.W.copy()
    dx, grads = layer.backward(r, clip_value=BIG)
    assert grads is layer.grads and set(grads) == {"W1", "b1"}
    np.testing.assert_allclose(grads["W1"], numeric_grad(loss, layer.W), rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(grads["b1"], numeric_grad(loss, layer.b), rtol=1e-5, atol=1e-7)
    np.testing.assert_allclose(dx, numeric_grad(loss, x), rtol=1e-5, atol=1e-7)
    np.testing.assert_array_equal(layer.W, W0)  # backward never moves weights


def test_relu_backward_is_zero_where_the_preactivation_is_not_positive():
    layer = Dense(1, 2, activation="relu")
    layer.W = np.array([[1.0, -1.0]])
    layer._init_optimizer()
    layer.forward(np.array([[2.0], [0.0]]))
    dx, grads = layer.backward(np.ones((2, 2)), clip_value=BIG)
    np.testing.assert_allclose(dx, [[1.0], [0.0]])  # only the unit with z = 2 passes
    np.testing.assert_allclose(grads["b1"], [[1.0, 0.0]])


@pytest.mark.parametrize("clip_value", [100.0, 1.0, 6.0])
def test_backward_clips_the_joint_norm(clip_value):
    layer = Dense(1, 1)
    layer.W = np.array([[0.5]])
    layer._init_optimizer()
    layer.forward(np.array([[3.0]]))
    dx, grads = layer.backward(np.array([[2.0]]), clip_value=clip_value, lr=9.0, perf_score=-4.0, momentum=0.1)
    norm = np.sqrt(6.0 ** 2 + 2.0 ** 2)
    scale = clip_value / (norm + 1e-5) if norm > clip_value else 1.0
    np.testing.assert_allclose(grads["W1"], [[6.0 * scale]], rtol=1e-14)
    np.testing.assert_allclose(grads["b1"], [[2.0 * scale]], rtol=1e-14)
    np.testing.assert_allclose(dx, [[1.0]])  # dx is never scaled


def test_backward_checks_its_input():
    layer = Dense(3, 2)
    with pytest.raises(RuntimeError, match=r"^\[=\] Dense\.backward called before forward$"):
        layer.backward(np.ones((1, 2)))
    layer.forward(np.ones((1, 3)))
    dx, _ = layer.backward(np.ones(2))  # one row, given flat
    assert dx.shape == (1, 3)
    with pytest.raises(ValueError, match=r"^\[=\] Dense\.backward: incoming gradient \(1, 3\) does not match "
                                         r"this layer's output \(1, 2\)$"):
        layer.backward(np.ones((1, 3)))
    single = Dense(3, 1)
    single.forward(np.ones((4, 3)))
    with pytest.raises(ValueError, match="incoming gradient"):
        single.backward(np.ones(4))  # one value per row must come as a column
    assert single.backward(np.ones((4, 1)))[0].shape == (4, 3)


# ---- Dense: pickling -------------------------------------------------------------------

def test_setstate_fills_missing_attributes_with_defaults():
    layer = Dense.__new__(Dense)
    layer.__setstate__({"input_size": 2, "output_size": 1, "seed": 0, "W": None, "b": np.zeros((1, 1)),
                        "activation": None, "activation_derivative": None})
    assert (layer.init, layer.lr, layer.fit_input, layer._warned_fit) == ("auto", 0.001, False, False)
    assert layer.grads is None and layer.x is None and layer.z is None and layer.a is None
    live = Dense(2, 1, init="geo", lr=0.5)
    live.__setstate__({"fit_input": True})  # a live object takes a state too
    assert (live.fit_input, live.init, live.lr) == (True, "geo", 0.5)


def test_layers_pickle_with_their_activation_references():
    layer = Dense(None, 4, seed=3, activation="relu")
    layer.fit_input = True
    layer.forward(np.ones((2, 6)))
    layer.forward(np.ones((2, 5)))
    for clone in (pickle.loads(pickle.dumps(layer)), copy.deepcopy(layer)):
        assert clone.activation is Activation.relu and clone.activation_derivative is Activation.relu_derivative
        assert clone._warned_fit is True
        np.testing.assert_array_equal(clone.W, layer.W)
        x = np.arange(6.0).reshape(1, 6)
        np.testing.assert_array_equal(clone.forward(x), layer.forward(x))
    assert layer.activation is Activation.relu  # pickling leaves the live layer alone


# ---- QATDense ----------------------------------------------------------------------------

def test_qat_layer_without_config_computes_like_dense():
    q, d = QATDense(4, 3, seed=9, activation="relu"), Dense(4, 3, seed=9, activation="relu")
    assert isinstance(q, Dense) and q.qcfg.enabled is False
    assert (q.in_obs.bits, q.in_obs.momentum, q.in_obs.lo, q.in_obs.hi) == (8, 0.9, None, None)
    assert q.update_obs is True and q._Wq is None and q._xmask is None
    x = np.random.default_rng(1).normal(size=(3, 4))
    np.testing.assert_array_equal(q.forward(x), d.forward(x))
    assert q._Wq is q.W and q._xmask is None
    assert q.parameter_count() == d.parameter_count() == 15


def ref_act_quant(x, lo, hi, bits=8):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    levels = 2 ** bits - 1
    scale = max(hi - lo, 1e-12) / levels
    zp = np.round(-lo / scale)
    q = np.clip(np.round(x / scale) + zp, 0, levels)
    return (q - zp) * scale, ((x >= lo) & (x <= hi)).astype(x.dtype)


def test_qat_forward_and_straight_through_backward():
    layer = QATDense(3, 2, seed=4)
    layer.set_qcfg(QuantConfig())
    first = np.array([[-2.0, 0.5, 6.0], [1.0, 3.0, -0.25]])
    layer.forward(first)
    assert (layer.in_obs.lo, layer.in_obs.hi) == (-2.0, 6.0)
    xq, mask = ref_act_quant(first, -2.0, 6.0)
    np.testing.assert_allclose(layer.x, xq)
    np.testing.assert_array_equal(layer._xmask, np.ones_like(first))
    scale = np.max(np.abs(layer.W)) / 127
    np.testing.assert_allclose(layer._Wq, np.round(layer.W / scale) * scale)

    second = np.array([[-1.0, 16.0, 2.0], [7.5, 0.0, 3.0]])
    layer.forward(second)
    assert layer.in_obs.lo == pytest.approx(-1.9) and layer.in_obs.hi == pytest.approx(7.0)
    xq, mask = ref_act_quant(second, -1.9, 7.0)
    np.testing.assert_allclose(layer.x, xq)
    np.testing.assert_array_equal(layer._xmask, mask)
    assert mask[0, 1] == 0 and mask[1, 0] == 0
    np.testing.assert_allclose(layer.x[0, 1], 201 * 8.9 / 255)  # top of the grid

    da = np.random.default_rng(2).normal(size=(2, 2)) * 1e-3
    dx, grads = layer.backward(da, lr=5.0, perf_score=0.0, momentum=0.0)
    np.testing.assert_allclose(dx, (da @ layer._Wq.T) * mask)
    np.testing.assert_allclose(grads["W1"], layer.x.T @ da)
    assert dx[0, 1] == 0 and dx[1, 0] == 0


def test_qat_set_qcfg_restarts_the_observer_and_keeps_the_weights():
    layer = QATDense(2, 2)
    layer.set_qcfg(QuantConfig())
    layer.forward(np.array([[1.0, 2.0]]))
    W, opt = layer.W, layer.opt
    cfg = QuantConfig(a_bits=4, act_momentum=0.5)
    assert layer.set_qcfg(cfg) is None
    assert layer.qcfg is cfg
    assert (layer.in_obs.bits, layer.in_obs.momentum, layer.in_obs.lo, layer.in_obs.hi) == (4, 0.5, None, None)
    assert layer.W is W and layer.opt is opt


def test_layers_sharing_a_config_follow_its_switch():
    cfg = QuantConfig()
    a, b = QATDense(3, 2, qcfg=cfg), QATDense(3, 2, seed=1, qcfg=cfg)
    x = np.array([[0.3, -0.2, 0.9]])
    a.forward(x)
    b.forward(x)
    assert a._Wq is not a.W and b._Wq is not b.W
    cfg.enabled = False
    a.forward(x)
    b.forward(x)
    assert a._Wq is a.W and b._Wq is b.W and a._xmask is None


@pytest.mark.parametrize("per_channel", [False, True])
def test_qat_weight_grid(per_channel):
    layer = QATDense(3, 2, qcfg=QuantConfig(per_channel=per_channel))
    layer.forward(np.ones((1, 3)))
    layer.W = np.array([[1.0, 0.01], [-0.5, 0.02], [0.25, -0.03]])
    layer._init_optimizer()
    layer.forward(np.ones((1, 3)))
    amax = np.max(np.abs(layer.W), axis=0) if per_channel else np.max(np.abs(layer.W))
    expected = np.round(layer.W / (amax / 127)) * (amax / 127)
    np.testing.assert_allclose(layer._Wq, expected)
    assert np.max(np.abs(layer._Wq)) == 1.0


def test_qat_keyword_only_config_and_early_backward():
    with pytest.raises(TypeError):
        QATDense(3, 2, 0, None, "auto", 0.001, QuantConfig())
    layer = QATDense(output_size=2, input_size=3, qcfg=QuantConfig(w_bits=2))
    assert layer.qcfg.w_bits == 2
    with pytest.raises(RuntimeError, match="called before forward"):
        layer.backward(np.ones((1, 2)))


# ---- SoftmaxOutput -----------------------------------------------------------------------

def test_softmax_output():
    s = SoftmaxOutput()
    marker = object()
    assert s.backward(marker) is marker
    out = s.forward(np.array([[1.0, 1.0, 1.0], [0.0, 1.0, 2.0]]))
    assert out is s.out
    np.testing.assert_allclose(out[0], [1 / 3] * 3)
    e = np.exp([0.0, 1.0, 2.0] - np.max([0.0, 1.0, 2.0]))
    np.testing.assert_allclose(out[1], e / e.sum())


def test_softmax_output_uses_the_activation_in_the_namespace(monkeypatch):
    class Stub:
        @staticmethod
        def softmax(x):
            return "stubbed"
    monkeypatch.setattr(cim, "Activation", Stub)
    assert SoftmaxOutput().forward(np.zeros((1, 2))) == "stubbed"


# ---- AdamOptimizer -----------------------------------------------------------------------

def adam_ref(p, g, m, v, t, lr, b1=0.9, b2=0.999, eps=1e-8):
    m = b1 * m + (1 - b1) * g
    v = b2 * v + (1 - b2) * g ** 2
    return p - lr * (m / (1 - b1 ** t)) / (np.sqrt(v / (1 - b2 ** t)) + eps), m, v


def test_adam_first_step_moves_about_lr_against_the_gradient():
    W = np.array([[1.0, -2.0], [0.5, 0.0]])
    b = np.zeros((1, 2))
    opt = AdamOptimizer({"W1": W.shape, "b1": b.shape}, lr=0.01)
    params = {"W1": W, "b1": b}
    g = np.array([[0.3, -4.0], [1e-3, 2.0]])
    expected, m, v = adam_ref(W.copy(), g, 0, 0, 1, 0.01)
    out = opt.step(params, {"W1": g, "b1": np.ones((1, 2))})
    assert out is params and params["W1"] is W and params["b1"] is b  # updated in place
    np.testing.assert_allclose(W, expected)
    np.testing.assert_allclose(W - np.array([[1.0, -2.0], [0.5, 0.0]]), -0.01 * np.sign(g), rtol=1e-4)
    np.testing.assert_allclose(opt.m["W1"], m)
    np.testing.assert_allclose(opt.v["W1"], v)
    assert opt.t == 1


@pytest.mark.parametrize("norm, clip_norm, scale", [(10.0, 5.0, 0.5), (5.0, 5.0, 1.0), (10.0, None, 1.0)])
def test_adam_clips_each_tensor_by_itself(norm, clip_norm, scale):
    g = np.array([[0.6, 0.8]]) * norm
    opt = AdamOptimizer({"W1": (1, 2)})
    opt.step({"W1": np.zeros((1, 2))}, {"W1": g}, clip_norm=clip_norm)
    np.testing.assert_allclose(opt.m["W1"], 0.1 * g * scale)
    np.testing.assert_allclose(g, np.array([[0.6, 0.8]]) * norm)  # the caller's gradient is untouched


def test_adam_step_counter_lr_override_and_empty_gradients():
    opt = AdamOptimizer({"W1": (1, 1)}, lr=0.1)
    params = {"W1": np.zeros((1, 1))}
    assert opt.step(params, {}) is params and opt.t == 1 and params["W1"][0, 0] == 0
    opt.step(params, {"W1": np.array([[1.0]])}, lr=0.5)
    assert opt.lr == 0.1
    expected, _, _ = adam_ref(np.zeros((1, 1)), np.array([[1.0]]), 0, 0, 2, 0.5)
    np.testing.assert_allclose(params["W1"], expected)


def test_adam_late_key_uses_the_shared_counter():
    opt = AdamOptimizer({"W1": (1, 1)}, lr=1.0)
    for _ in range(9):
        opt.step({}, {})
    p = {"W1": np.zeros((1, 1)), "late": np.zeros((1, 1))}
    opt.step(p, {"late": np.array([[2.0]])})
    assert opt.t == 10
    expected, _, _ = adam_ref(np.zeros((1, 1)), np.array([[2.0]]), 0, 0, 10, 1.0)
    np.testing.assert_allclose(p["late"], expected)
    assert p["late"][0, 0] == pytest.approx(-0.4845, abs=1e-4)


def test_adam_decoupled_weight_decay_on_every_key():
    W, b = np.full((2, 2), 2.0), np.full((1, 2), 1.0)
    opt = AdamOptimizer({"W1": (2, 2), "b1": (1, 2)}, lr=0.1, weight_decay=0.5)
    opt.step({"W1": W, "b1": b}, {"W1": np.zeros((2, 2)), "b1": np.zeros((1, 2))})
    np.testing.assert_allclose(W, 2.0 - 0.1 * 0.5 * 2.0)  # zero gradient: decay only
    np.testing.assert_allclose(b, 1.0 - 0.1 * 0.5 * 1.0)
    for wd in (0.0, -1.0):
        P = np.ones((1, 1))
        AdamOptimizer({"W1": (1, 1)}, weight_decay=wd).step({"W1": P}, {"W1": np.zeros((1, 1))})
        assert P[0, 0] == 1.0


def test_adam_stale_buffers_are_reset_and_the_shared_block_updated(capsys):
    P = np.ones((6, 4))
    opt = AdamOptimizer({"W1": (6, 4)}, lr=0.01, weight_decay=0.1, amsgrad=True)
    g = np.full((4, 4), 0.5)
    opt.step({"W1": P}, {"W1": g})
    lines = capsys.readouterr().out.splitlines()
    assert lines == [
        '[⚠️] Adam: "m" buffer for "W1" stale shape (6, 4) != expected (4, 4) — reinitializing to zeros',
        '[⚠️] Adam: "v" buffer for "W1" stale shape (6, 4) != expected (4, 4) — reinitializing to zeros']
    assert opt.m["W1"].shape == opt.v["W1"].shape == opt.v_max["W1"].shape == (4, 4)
    decayed = 1.0 - 0.01 * 0.1
    np.testing.assert_allclose(P[4:], decayed)  # outside the block: decay only
    np.testing.assert_allclose(P[:4], decayed - 0.01, rtol=1e-6)


def test_adam_amsgrad_keeps_the_running_maximum():
    opt = AdamOptimizer({"W1": (1, 1)}, lr=0.01, amsgrad=True)
    p = {"W1": np.zeros((1, 1))}
    opt.step(p, {"W1": np.array([[3.0]])})
    v_after_big = opt.v["W1"].copy()
    opt.step(p, {"W1": np.array([[0.0]])})
    np.testing.assert_allclose(opt.v_max["W1"], v_after_big)
    assert opt.v["W1"][0, 0] < v_after_big[0, 0]


def test_adam_pickles():
    opt = AdamOptimizer({"W1": (2, 1)}, lr=0.3)
    opt.step({"W1": np.zeros((2, 1))}, {"W1": np.ones((2, 1))})
    clone = pickle.loads(pickle.dumps(opt))
    assert (clone.t, clone.lr) == (1, 0.3)
    np.testing.assert_array_equal(clone.m["W1"], opt.m["W1"])


# ---- the matrix products behind the layers ---------------------------------------------------

@pytest.fixture(params=[(True, False), (False, False), (True, True)], ids=["chosen", "one-thread", "portable"])
def product_build(request):
    threads, portable = request.param
    cim._core._mlp_use_threads(threads)
    cim._core._mlp_portable_gemm(portable)
    yield
    cim._core._mlp_use_threads(True)
    cim._core._mlp_portable_gemm(False)


@pytest.mark.parametrize("rows", [1, 3, 1500])
def test_large_and_small_products_match_numpy(product_build, rows):
    rng = np.random.default_rng(rows)
    layer = Dense(70, 64, activation="relu")
    x = rng.normal(size=(rows, 70))
    a = layer.forward(x)
    np.testing.assert_allclose(layer.z, x @ layer.W + layer.b, rtol=1e-12, atol=1e-12)
    np.testing.assert_array_equal(a, np.maximum(layer.z, 0))
    da = rng.normal(size=(rows, 64)) * 1e-5
    dx, grads = layer.backward(da, clip_value=BIG)
    dz = da * (layer.z > 0)
    np.testing.assert_allclose(grads["W1"], x.T @ dz, rtol=1e-10, atol=1e-15)
    np.testing.assert_allclose(grads["b1"], dz.sum(axis=0, keepdims=True), rtol=1e-10, atol=1e-15)
    np.testing.assert_allclose(dx, dz @ layer.W.T, rtol=1e-10, atol=1e-15)
    strided = x[:, ::2]  # a view with a row stride wider than its width
    narrow = Dense(35, 8)
    np.testing.assert_allclose(narrow.forward(strided), strided @ narrow.W + narrow.b, rtol=1e-12, atol=1e-12)


def test_products_repeat_exactly():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(3000, 70))
    layer = Dense(70, 64)
    first = layer.forward(x).copy()
    dW = layer.backward(np.ones((3000, 64)), clip_value=BIG)[1]["W1"].copy()
    for _ in range(3):
        np.testing.assert_array_equal(layer.forward(x), first)
        np.testing.assert_array_equal(layer.backward(np.ones((3000, 64)), clip_value=BIG)[1]["W1"], dW)


def test_relu_keeps_nan_like_numpy():
    layer = Dense(1, 1, activation="relu")
    layer.W = np.array([[1.0]])
    layer._init_optimizer()
    out = layer.forward(np.array([[np.nan], [-np.inf], [np.inf], [-2.0], [3.0]]))
    np.testing.assert_array_equal(out, np.maximum(np.array([[np.nan], [-np.inf], [np.inf], [-2.0], [3.0]]), 0))


def _large_product_in_child(queue):
    layer = Dense(70, 64, seed=1)
    x = np.random.default_rng(5).normal(size=(3000, 70))
    out = layer.forward(x)
    queue.put(float(np.abs(out - (x @ layer.W + layer.b)).max()))


def _thread_sanitizer_loaded():
    with open("/proc/self/maps") as maps:
        return "libtsan" in maps.read()


# ThreadSanitizer supports threads started after a fork on a best-effort basis only ("dup thread
# with used id" now and then): the thread sanitizer's run leaves this case to the others.
@pytest.mark.skipif(_thread_sanitizer_loaded(), reason="threads after a fork are best effort under ThreadSanitizer")
def test_large_products_work_in_a_forked_child():
    import multiprocessing
    Dense(70, 64).forward(np.random.default_rng(4).normal(size=(3000, 70)))  # helpers started here
    ctx = multiprocessing.get_context("fork")
    queue = ctx.Queue()
    child = ctx.Process(target=_large_product_in_child, args=(queue,))
    child.start()
    child.join(timeout=60)
    if child.is_alive():
        child.kill()
        pytest.fail("a large product hung in the forked child")
    assert child.exitcode == 0 and queue.get(timeout=5) < 1e-9
