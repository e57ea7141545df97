"""The accelerated-kernel road: taken when the package flag says so, errors reach the caller."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import Activation, GeometricWeightShaping
from CorvantisIntegratedModule._core import _numeric_methods as M


class FakeKernel:
    def __init__(self, result=0.123, error=None):
        self.calls, self.result, self.error = [], result, error

    def __call__(self, *args):
        self.calls.append(args)
        if self.error:
            raise self.error
        return self.result


class StubTransformer:
    attn_dropout_rate = 0.0

    def _sanitize_string_chars(self, x):
        return x


@pytest.fixture
def kernels(monkeypatch):
    fakes = {name: FakeKernel() for name in ("optimized_cme_encoder", "optimized_anisotropy", "optimized_softmax_2d")}
    for name, fake in fakes.items():
        monkeypatch.setattr(cim, name, fake, raising=False)
    monkeypatch.setattr(cim, "_OPT_AVAILABLE", True)
    return fakes


ANISO = {
    "mlp": lambda x: M.MLP_anisotropy_measurement(object(), x),
    "shaper": lambda x: GeometricWeightShaping(2, 2).anisotropy_measurement(x),
    "transformer": lambda x: M.Transformer_anisotropy_measurement(StubTransformer(), x),
}
CME = {
    "mlp": lambda x: M.MLP_CME_Encoder(object(), x),
    "shaper": lambda x: GeometricWeightShaping(2, 2).CME_Encoder(x),
    "transformer": lambda x: M.Transformer_CME_Encoder(StubTransformer(), x),
}


@pytest.mark.parametrize("copy", sorted(ANISO))
@pytest.mark.parametrize("x, shape", [(np.arange(5), (5, 1)), (np.ones((4, 3, 2), dtype=np.float32), (4, 6)),
                                      ([[1, 2], [3, 4]], (2, 2))])
def test_anisotropy_kernel_receives_folded_float64(kernels, copy, x, shape):
    assert ANISO[copy](x) == 0.123
    (arg,), = kernels["optimized_anisotropy"].calls
    assert arg.dtype == np.float64 and arg.shape == shape


@pytest.mark.parametrize("copy", sorted(CME))
def test_cme_kernel_only_for_two_dimensions(kernels, copy):
    assert CME[copy](np.ones((3, 4))) == 0.123
    (arg,), = kernels["optimized_cme_encoder"].calls
    assert arg.dtype == np.float64 and arg.shape == (3, 4)
    x3 = np.random.default_rng(0).normal(size=(2, 3, 4))
    assert CME[copy](x3) != 0.123
    assert len(kernels["optimized_cme_encoder"].calls) == 1


@pytest.mark.parametrize("copy, expected", [("mlp", "nan"), ("shaper", "nan"), ("transformer", None)])
def test_non_finite_kernel_cme(kernels, copy, expected):
    kernels["optimized_cme_encoder"].result = np.float64("nan")
    v = CME[copy](np.ones((3, 4)))
    assert v is None if expected is None else np.isnan(v)


def test_softmax_kernel_takes_every_input(kernels):
    fake = kernels["optimized_softmax_2d"]
    fake.result = "as returned"
    assert Activation.softmax([1, 2, 3]) == "as returned"
    (arg,), = fake.calls
    assert arg.dtype == np.float64 and arg.shape == (3,)


@pytest.mark.parametrize("call", [
    lambda: ANISO["mlp"](np.ones((3, 3))),
    lambda: ANISO["transformer"](np.ones((3, 3))),
    lambda: CME["shaper"](np.ones((3, 3))),
    lambda: CME["transformer"](np.ones((3, 3))),
    lambda: Activation.softmax(np.ones((2, 2))),
])
def test_kernel_errors_reach_the_caller(kernels, call):
    for fake in kernels.values():
        fake.error = RuntimeError("kernel failed")
    with pytest.raises(RuntimeError, match="kernel failed"):
        call()


def test_flag_false_keeps_the_array_road(kernels, monkeypatch):
    monkeypatch.setattr(cim, "_OPT_AVAILABLE", False)
    assert ANISO["mlp"]([[1, 2], [3, 4]]) == pytest.approx(1 / 3 + 1e-5)
    np.testing.assert_allclose(Activation.softmax(np.zeros((1, 2))), [[0.5, 0.5]])
    assert all(not fake.calls for fake in kernels.values())
