"""Fake quantisation, the activation observer, the survival report and weight loading."""
import copy
import dataclasses
import pickle

import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import ActObserver, QuantConfig, describe, fake_quant_weight, load_into_qat_layers

W = np.array([[0.5, -1.0], [0.1, 0.0]])


def test_quant_config_is_a_plain_dataclass():
    assert dataclasses.is_dataclass(QuantConfig)
    assert [(f.name, f.default) for f in dataclasses.fields(QuantConfig)] == [
        ("enabled", True), ("w_bits", 8), ("a_bits", 8), ("per_channel", False), ("act_momentum", 0.9)]
    q = QuantConfig(False, 4)
    assert repr(q) == "QuantConfig(enabled=False, w_bits=4, a_bits=8, per_channel=False, act_momentum=0.9)"
    assert q == QuantConfig(enabled=False, w_bits=4) and q != QuantConfig()
    assert QuantConfig.__module__ == "CorvantisIntegratedModule"
    with pytest.raises(TypeError):
        hash(q)
    assert bool(QuantConfig(enabled=False))
    assert pickle.loads(pickle.dumps(q)) == q


def ref_fake_quant(w, bits, per_channel=False):
    qmax = 2 ** (bits - 1) - 1
    amax = np.max(np.abs(w), axis=0, keepdims=True) if per_channel else np.max(np.abs(w))
    scale = np.maximum(amax, 1e-12) / qmax
    return np.clip(np.round(w / scale), -qmax, qmax) * scale


@pytest.mark.parametrize("w, bits, per_channel, expected", [
    (W, 2, False, [[0, -1], [0, 0]]),
    (W, 8, False, np.array([[64, -127], [13, 0]]) / 127),
    (W, 2, True, [[0.5, -1.0], [0.0, 0.0]]),
    (np.zeros((2, 3)), 4, False, np.zeros((2, 3))),
    # zero column stays zero; -1 / (2/7) = -3.5 rounds to the even -4
    (np.array([[0.0, 2.0], [0.0, -1.0]]), 4, True, [[0.0, 2.0], [0.0, -4 * 2 / 7]]),
])
def test_fake_quant_weight_values(w, bits, per_channel, expected):
    before = w.copy()
    got = fake_quant_weight(w, bits, per_channel)
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=0)
    np.testing.assert_array_equal(w, before)


@pytest.mark.parametrize("shape, bits, per_channel", [((16, 8), 8, False), ((16, 8), 4, True), ((5,), 3, True),
                                                        ((3, 4, 2), 6, True), ((7, 7), 2, False)])
def test_fake_quant_weight_matches_formula(shape, bits, per_channel):
    w = np.random.default_rng(1).normal(size=shape)
    np.testing.assert_array_equal(fake_quant_weight(w, bits, per_channel=per_channel), ref_fake_quant(w, bits, per_channel))


@pytest.mark.parametrize("bits", [1, 0])
def test_fake_quant_weight_refuses_widths_without_a_grid(bits):
    with pytest.raises(ValueError, match="bits"):
        fake_quant_weight(W, bits)


# ------------------------------------------------------------------ observer

def test_observer_running_range():
    o = ActObserver(8)
    assert (o.bits, o.momentum, o.lo, o.hi) == (8, 0.9, None, None)
    assert o.__doc__ == "Tracks an EMA of min/max and fake-quantizes asymmetrically to `bits`."
    o._update(np.array([-1.0, 0.3, 1.0]))
    assert (o.lo, o.hi) == (-1.0, 1.0)
    o._update(np.array([[-2.0, 3.0]]))
    assert o.lo == pytest.approx(-1.1) and o.hi == pytest.approx(1.2)
    with pytest.raises(ValueError):
        o._update(np.array([]))
    assert o.lo == pytest.approx(-1.1)


def test_observer_fake_quant_levels():
    o = ActObserver(8)
    o.lo, o.hi = -1.0, 3.0
    x = np.array([0.0, 5.0, 3.0, -1.0, -2.0])
    out, mask = o.fake_quant(x, update=False)
    s = 4 / 255
    np.testing.assert_allclose(out, [0.0, 191 * s, 191 * s, -64 * s, -64 * s], rtol=1e-15)
    assert out[0] == 0.0
    np.testing.assert_array_equal(mask, [1, 0, 1, 1, 0])
    assert mask.dtype == x.dtype


@pytest.mark.parametrize("x", [np.random.default_rng(2).normal(size=(6, 5)) * 3, np.linspace(2, 6, 9),
                               np.arange(-4, 9).astype(np.float32)])
def test_observer_matches_formula(x):
    o = ActObserver(4, momentum=0.5)
    out, mask = o.fake_quant(x, True)
    lo, hi = min(float(x.min()), 0.0), max(float(x.max()), 0.0)
    levels = 2 ** 4 - 1
    scale = max(hi - lo, 1e-12) / levels
    zp = np.round(-lo / scale)
    np.testing.assert_allclose(out, (np.clip(np.round(x / scale) + zp, 0, levels) - zp) * scale, rtol=1e-6)
    np.testing.assert_array_equal(mask, ((x >= lo) & (x <= hi)).astype(x.dtype))


def test_positive_range_is_widened_to_zero():
    o = ActObserver(8)
    o.fake_quant(np.array([2.0, 6.0]), True)
    out, mask = o.fake_quant(np.array([-1.0, 3.0]), False)
    assert (o.lo, o.hi) == (2.0, 6.0)  # stored range stays unwidened
    assert out[0] == 0.0 and mask[0] == 0.0 and mask[1] == 1.0


def test_observer_first_call_without_update_still_observes():
    o = ActObserver(8)
    o.fake_quant(np.array([-1.0, 1.0]), update=False)
    assert (o.lo, o.hi) == (-1.0, 1.0)
    o.fake_quant(np.array([-5.0, 5.0]), update=False)
    assert (o.lo, o.hi) == (-1.0, 1.0)
    with pytest.raises(TypeError):
        o.fake_quant(np.array([1.0]))  # update is required


def test_observer_reset_and_state():
    o = ActObserver(8)
    o._update(np.array([1.0, 2.0]))
    o.reset()
    assert (o.bits, o.lo, o.hi) == (8, None, None)
    o._update(np.array([1.0, 2.0]))
    o.reset(4)
    assert (o.bits, o.lo, o.hi) == (4, None, None)
    o.momentum = 0.5
    o.extra = "kept"
    clone = pickle.loads(pickle.dumps(o))
    assert vars(clone) == vars(o)
    assert vars(copy.deepcopy(o)) == vars(o)


def test_observer_update_goes_through_the_object():
    class Counting(ActObserver):
        def __init__(self, bits):
            super().__init__(bits)
            self.updates = 0

        def _update(self, x):
            self.updates += 1
            super()._update(x)

    o = Counting(8)
    o.fake_quant(np.ones(3), True)
    o.fake_quant(np.ones(3), False)
    assert o.updates == 1


# ------------------------------------------------------------------ describe

def test_describe_line(capsys):
    describe([W])
    assert capsys.readouterr().out == (
        "[LAYERS] layer 1: shape=(2, 2) || std=0.552 || min=-1.00 || max=+0.50 || frac>0=0.50"
        " | nonzero@w8=0.75 | nonzero@w4=0.75 | nonzero@w2=0.25\n")


@pytest.mark.parametrize("ws, bits, lines", [
    ([], (8, 4, 2), []),
    ([W], (2,), ["[LAYERS] layer 1: shape=(2, 2) || std=0.552 || min=-1.00 || max=+0.50 || frac>0=0.50"
                 " | nonzero@w2=0.25"]),
    ([np.zeros((2, 3))], (8, 4, 2), ["[LAYERS] layer 1: shape=(2, 3) || std=0.000 || min=+0.00 || max=+0.00"
                                     " || frac>0=0.00 | nonzero@w8=0.00 | nonzero@w4=0.00 | nonzero@w2=0.00"]),
    ([np.ones((1, 1)), -np.ones((2, 1))], (8, 2), [
        "[LAYERS] layer 1: shape=(1, 1) || std=0.000 || min=+1.00 || max=+1.00 || frac>0=1.00"
        " | nonzero@w8=1.00 | nonzero@w2=1.00",
        "[LAYERS] layer 2: shape=(2, 1) || std=0.000 || min=-1.00 || max=-1.00 || frac>0=0.00"
        " | nonzero@w8=1.00 | nonzero@w2=1.00"]),
])
def test_describe_cases(capsys, ws, bits, lines):
    describe(ws, bits)
    assert capsys.readouterr().out.splitlines() == lines


def test_describe_survival_matches_formula(capsys):
    w = np.random.default_rng(4).normal(size=(30, 20))
    describe([w], bits=(3, 5))
    line = capsys.readouterr().out
    for b in (3, 5):
        s = np.abs(w).max() / (2 ** (b - 1) - 1)
        assert f"nonzero@w{b}={np.mean(np.round(np.abs(w) / s) >= 1):.2f}" in line


# ------------------------------------------------------------------ load_into_qat_layers

class Layer:
    def __init__(self, input_size, output_size, with_b=True, with_opt=True):
        self.input_size, self.output_size = input_size, output_size
        self.W = None
        if with_b:
            self.b = "old"
        self.rebuilt = 0
        if with_opt:
            self._init_optimizer = self._rebuild

    def _rebuild(self):
        self.rebuilt += 1
        self.seen = (self.W.shape, self.b.shape if hasattr(self, "b") else None)


class Model:
    def __init__(self, layers):
        self.layers = layers


def test_load_into_qat_layers(capsys):
    X = np.random.default_rng(0).normal(size=(64, 4))
    model = Model([Layer(4, 8), Layer(5, 3)])
    assert load_into_qat_layers(model, X, verbose=False) is model
    assert capsys.readouterr().out == ""
    ws = cim.calibrated_init([4, 8, 3], X, 0)
    for layer, w in zip(model.layers, ws):
        assert layer.W.flags.c_contiguous and layer.W.dtype == np.float64
        np.testing.assert_array_equal(layer.W, w)
        np.testing.assert_array_equal(layer.b, np.zeros((1, w.shape[1])))
        assert layer.rebuilt == 1 and layer.seen == (w.shape, (1, w.shape[1]))
    assert model.layers[1].W.shape == (8, 3)


def test_load_into_qat_layers_verbose_seed_and_options(capsys):
    X = np.random.default_rng(0).normal(size=(32, 3))
    bare = Layer(3, 2, with_b=False, with_opt=False)
    model = load_into_qat_layers(Model([bare]), X, seed=7, base="uniform")
    np.testing.assert_array_equal(bare.W, cim.calibrated_init([3, 2], X, 7, base="uniform")[0])
    assert not hasattr(bare, "b") and bare.rebuilt == 0
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith("[LAYERS] layer 1: shape=(3, 2)")


def test_load_into_qat_layers_leaves_model_on_error():
    model = Model([Layer(4, 2)])
    with pytest.raises(ValueError, match=r"X must be \(n, 4\), got \(10, 3\)"):
        load_into_qat_layers(model, np.ones((10, 3)))
    assert model.layers[0].W is None and model.layers[0].b == "old"
    with pytest.raises(IndexError):
        load_into_qat_layers(Model([]), np.ones((10, 3)))
