import numpy as np
import pytest

WARN = "[⚠️] {} had shape {}, expected (5,) - resetting it."


@pytest.fixture
def five(manager):
    manager.label_map = {c: i for i, c in enumerate("abcde")}
    manager.pred_counts = np.zeros(5)
    manager.error_counts = np.zeros(5)
    return manager


@pytest.mark.parametrize(
    "value, kept, warned_shape",
    [
        (np.arange(5), True, None),
        (np.ones(4), False, "(4,)"),
        (np.ones((5, 1)), False, "(5, 1)"),
        (None, False, None),
        (["a", "b"], False, None),
        ("missing", False, None),
    ],
    ids=["int-array", "length-4", "column", "none", "strings", "missing"],
)
def test_repair_counters(five, capsys, value, kept, warned_shape):
    if isinstance(value, str):
        del five.pred_counts
    else:
        five.pred_counts = value
    five._repair_class_counters(5)
    out = capsys.readouterr().out.splitlines()
    assert five.pred_counts.dtype == np.float64 and five.pred_counts.shape == (5,)
    assert five.pred_counts.tolist() == (list(range(5)) if kept else [0.0] * 5)
    assert out == ([WARN.format("pred_counts", warned_shape)] if warned_shape else [])


def test_single_call_counts_and_ages(five):
    five.pipeline.error_decay = 0.9
    probs = np.array([0.1, 0.2, 0.3, 0.2, 0.2]) * 2
    out = five.calibration_penalized_check(probs, 2)
    assert out is probs
    assert five.pred_counts.tolist() == [0, 0, 1, 0, 0] and five.error_counts.tolist() == [0] * 5
    np.testing.assert_allclose(probs, [0.1, 0.2, 0.3, 0.2, 0.2])


def test_penalty_worked_values(five):
    five.label_map = {"a": 0, "b": 1}
    five.pipeline.error_decay = 0.5
    five.pred_counts = np.zeros(2)
    five.error_counts = np.array([2.0, 0.0])
    arrays = (five.pred_counts, five.error_counts)
    probs = five.calibration_penalized_check(np.array([0.5, 0.5]), [0])
    rep = 1.0 / (1.0 + 1.0 / 1.00000001)
    np.testing.assert_allclose(probs, [0.5 * rep / (0.5 * rep + 0.5), 0.5 / (0.5 * rep + 0.5)])
    assert probs[0] == pytest.approx(1 / 3, abs=1e-3)
    # the counters are aged and counted in place
    assert five.pred_counts is arrays[0] and five.error_counts is arrays[1]
    assert five.error_counts.tolist() == [1.0, 0.0] and five.pred_counts.tolist() == [1.0, 0.0]


def test_decay_comes_from_pipeline_at_each_call(five):
    five.error_counts = np.full(5, 2.0)
    five.pred_counts = np.full(5, 4.0)
    five.decay = 0.1
    five.pipeline.error_decay = 0.5
    five.calibration_penalized_check(np.full(5, 0.2), [])
    assert five.error_counts.tolist() == [1.0] * 5 and five.pred_counts.tolist() == [2.0] * 5


def test_ignored_and_repeated_indices(five):
    five.pipeline.error_decay = 1.0
    five.calibration_penalized_check(np.full(5, 0.2), np.array([-1, 5, 7, 1, 1, 4]))
    assert five.pred_counts.tolist() == [0, 2, 0, 0, 1]


@pytest.mark.parametrize(
    "probs, index, line, result",
    [
        (np.full(5, 0.2), "x", "[!] Cant check and calibrate probs based on penalty due to: ", [0.2] * 5),
        (None, 1, "[!] Warning final probabilities is None! returning the None probabilities...", None),
        (np.array([1e-9, 0, 0, 0, 0]), 0, None, [1e-9, 0, 0, 0, 0]),
    ],
    ids=["string-index", "none", "tiny-total"],
)
def test_penalty_edge_cases(five, capsys, probs, index, line, result):
    five.pipeline.error_decay = 0.5
    five.pred_counts = np.full(5, 2.0)
    out = five.calibration_penalized_check(probs, index)
    printed = capsys.readouterr().out
    assert (out is None) if result is None else out.tolist() == result
    assert (line in printed) if line else printed == ""
    assert five.pred_counts[1:].tolist() == [1.0] * 4


def test_matrix_rows_penalised_by_class(five):
    five.pipeline.error_decay = 1.0
    five.pred_counts = np.array([0.0, 1.0, 0, 0, 0])
    five.error_counts = np.array([0.0, 1.0, 0, 0, 0])
    probs = np.array([[0.2, 0.2, 0.2, 0.2, 0.2], [0.1, 0.5, 0.1, 0.1, 0.2], [0.0] * 5])
    five.calibration_penalized_check(probs, [])
    rep = 1.0 / (1.0 + 1.0 / 1.00000001)
    for before, row in zip(([0.2] * 5, [0.1, 0.5, 0.1, 0.1, 0.2]), probs[:2]):
        want = np.array(before) * [1, rep, 1, 1, 1]
        np.testing.assert_allclose(row, want / want.sum())
    assert probs[2].tolist() == [0.0] * 5
