"""Cosine similarities: direct, against a stored record, printed vectors and odd shapes."""
import numpy as np
import pytest

SHAPE_LINE = ("[-] No similarity due to inhomogenous shapes and failed attempts to find subsets, "
              "returning low similarity score.")


@pytest.mark.parametrize("a, b, expected", [
    ([1, 0], [1, 0], 1.0),
    ([1, 0], [0, 1], 0.0),
    ([1, 0], [-1, 0], -1.0),
    (np.array([1.0, 0.0]), np.array([1.0, 0.0]), 1.0),
    (np.str_("[3 4]"), np.array([3.0, 4.0]), 1.0),
    (np.array(["[1 2 ... NaN 3]"]), np.array([1.0, 2.0, 3.0]), 1.0),
    (np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0]), 0.5976),
])
def test_robust_similarity(pipe, a, b, expected):
    assert pipe.cosine_robust_similarity(a, b) == pytest.approx(expected, abs=1e-4)


def test_robust_similarity_edges(pipe, capsys):
    for scalar in (5, 2.5, True, np.float64(1.0)):
        assert pipe.cosine_robust_similarity(scalar, [1, 2]) == 0.0
    assert "single scalar" in capsys.readouterr().out
    assert pipe.cosine_robust_similarity(np.zeros((2, 3)), np.zeros((4, 5))) == 0.1
    assert capsys.readouterr().out.strip() == SHAPE_LINE
    np.testing.assert_array_equal(pipe.cosine_robust_similarity(np.array([[1, 2, 2.0]]), np.array([1, 2, 2.0])), [1.0])
    # A zero vector has no direction: similar to nothing, never NaN (native and array roads).
    for a, b in ((np.zeros(3), np.ones(3)), (np.zeros(3), np.zeros(3)), ([0, 0], [0, 0]),
                 (np.zeros((1, 3)), np.zeros(3)), (np.zeros(3, dtype=np.float32), np.zeros(3))):
        assert pipe.cosine_robust_similarity(a, b) == 0.0
    with pytest.raises(ValueError):
        pipe.cosine_robust_similarity(np.array(["1 NULL"]), np.ones(2))


@pytest.mark.parametrize("a, record, expected", [
    ([3.0, 4.0], ([3.0, 4.0], "label"), 1.0),
    ([3.0, 4.0], (np.str_("[3 4]"), "label"), 1.0),
    ([1.0, 0.0], ([1.0, 0.0, 5.0], "l"), 0.1961),
    ([[1, 0, 0], [0, 1, 0]], ([[0, 1], [1, 0]], "l"), 0.0),
    ([[1, 0, 0], [0, 1, 0]], ([[1, 0], [0, 1]], "l"), 0.5),
    (np.eye(2), (np.eye(2), "l"), 0.25),
])
def test_similarity_against_a_stored_record(pipe, a, record, expected):
    assert pipe.cosine_similarity(a, record) == pytest.approx(expected, abs=1e-4)


def test_similarity_failures_give_zero_with_a_line(pipe, capsys):
    assert pipe.cosine_similarity([3.0, 4.0], ("[3 4]", "l")) == 0.0
    assert capsys.readouterr().out.startswith("[!] Cant calculate cosine similarity: ")
    assert pipe.cosine_similarity([1.0, 2.0, 3.0], ([1.0, 2.0], "l")) == 0.0
    assert capsys.readouterr().out.strip() == SHAPE_LINE


def test_kernel_road(pipe, fake_kernels):
    make, calls = fake_kernels
    make("optimized_cosine_similarity", 0.42)
    assert pipe.cosine_robust_similarity(np.ones((2, 3)), np.ones(6)) == 0.42
    x, y = calls["optimized_cosine_similarity"][0]
    assert x.shape == (6,) and y.shape == (6,) and x.dtype == np.float64
    with pytest.raises(AttributeError):
        pipe.cosine_robust_similarity([1.0, 2.0], [1.0, 2.0])
