"""CME and anisotropy scores: the formulas' worked values, the fallbacks and the kernel road."""
import numpy as np
import pytest

FLOOR = 1.0 - 0.45 + 0.00001


@pytest.mark.parametrize("x, expected", [
    ([[1], [2], [3], [4]], 0.868349),
    ([[1, 2], [3, 4]], 3.175478),
    (np.zeros((3, 3)), FLOOR),
    (np.full((4, 1), 7.0), FLOOR),
])
def test_cme_values(pipe, capsys, x, expected):
    assert pipe.CME_Encoder(x) == pytest.approx(expected, abs=1e-6)
    assert capsys.readouterr().out == ""


def test_cme_empty_and_failing_inputs(pipe, capsys):
    assert pipe.CME_Encoder(np.zeros((0, 3))) == 0.45
    assert "X size is 0" in capsys.readouterr().out
    # A single value has no samples (a number, None, a mapping): the normalised value, silently.
    for single in (np.float64(3.0), None, {"a": 1}):
        assert pipe.CME_Encoder(single) == pytest.approx(FLOOR)
        assert capsys.readouterr().out == ""
    assert np.isnan(pipe.CME_Encoder([[1.0, np.nan], [3.0, 4.0]]))


def test_cme_reads_the_threshold_at_each_call(pipe):
    pipe.confidence_threshold = 0.2
    assert pipe.CME_Encoder(np.zeros((3, 3))) == pytest.approx(0.80001)


@pytest.mark.parametrize("x, expected", [
    ([[1, 2], [3, 4]], 0.0),
    ([[0, 0, 0], [0, 1, 0], [0, 0, 0]], 1.118009),
    (np.full((3, 3), np.nan), 0.0),
    (np.array([[1.0], [2.0], [4.0], [7.0]]), 0.395295),     # scored on the column's differences
    (np.array([[1.0], [2.0], [3.0], [4.0]]), 0.00001),
    (np.ones((4, 1)), 0.45),
])
def test_anisotropy_values(pipe, x, expected):
    assert pipe.anisotropy_measurement(x) == pytest.approx(expected, abs=1e-6)


def gradient_anisotropy(x):
    """The formula: per entry the length of its axis gradients, std / (mean + 1e-5) of the finite ones."""
    lengths = np.sqrt(sum(g * g for g in np.gradient(np.asarray(x, dtype=np.float64))))
    finite = lengths[np.isfinite(lengths)]
    return finite.std() / (finite.mean() + 0.00001)


# Float rows (the features built from titles) are scored on their float64 values, read where
# they are; an entry that is not finite leaves out the lengths it reaches.
@pytest.mark.parametrize("shape, spoilt", [((7, 5), None), ((3, 4, 6), None), ((6, 9), (2, 3))],
                         ids=["rows", "three-axes", "with-inf"])
def test_anisotropy_of_float_rows_is_that_of_their_float64_values(pipe, shape, spoilt):
    x = np.random.default_rng(3).random(shape).astype(np.float32)
    if spoilt:
        x[spoilt] = np.inf
    got = pipe.anisotropy_measurement(x)
    assert got == pipe.anisotropy_measurement(x.astype(np.float64))
    assert got == pytest.approx(gradient_anisotropy(x), rel=1e-12)


# A single value has no gradient: the threshold stands in, and nothing is reported as an error.
@pytest.mark.parametrize("x", [5, np.array([2.0])], ids=["number", "one-element"])
def test_anisotropy_of_one_value_falls_back_silently(pipe, capsys, x):
    assert pipe.anisotropy_measurement(x) == 0.45
    assert "Cant calculate" not in capsys.readouterr().out


def test_kernel_road_receives_float64_shapes_and_results_pass_unchanged(pipe, fake_kernels):
    make, calls = fake_kernels
    make("optimized_cme_encoder", [1.0, 3.0])
    sentinel = object()
    make("optimized_anisotropy", sentinel)
    x = np.arange(12, dtype=np.int32).reshape(3, 4)
    assert pipe.CME_Encoder(x) == 2.0                       # a list result is reduced to its mean
    assert pipe.anisotropy_measurement(x) is sentinel
    (a,), = calls["optimized_cme_encoder"]
    (col,), = calls["optimized_anisotropy"]
    assert a.shape == (3, 4) and a.dtype == np.float64
    assert col.shape == (12, 1) and col.dtype == np.float64
    np.testing.assert_array_equal(col.ravel(), x.ravel())


def test_failing_cme_kernel_ends_in_the_fallback(pipe, fake_kernels, capsys):
    make, _ = fake_kernels
    make("optimized_cme_encoder", RuntimeError("boom"))
    assert pipe.CME_Encoder(np.ones((3, 4))) == pytest.approx(FLOOR)
    assert "boom" in capsys.readouterr().out
