"""Storage sanitising and the memory verdicts, with their exact texts."""
import collections
import datetime

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class MLPStub:
    def __init__(self, classes):
        self.layers = [type("L", (), {"b": np.zeros((1, classes))})()]


@pytest.fixture
def pipe():
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.model2 = None
    p.model3 = None
    p.manager = None
    p.vocab = {}
    return p


@pytest.mark.parametrize("value, expected, line", [
    ("  ...  ", None, ""),
    ("abc...", "abc", '[⚠️] _sanitize_for_storage: stripped "..." from string: "abc......" → "abc"'),
    ("......", None, "stripped"),
    ("two ... words", "two  words", "stripped"),
    ("  plain  ", "  plain  ", ""),
    ((1, "...", 2), (1, 2), ""),
    ([1, Ellipsis], [1], "found literal Ellipsis"),
    (["......"], [None], "stripped"),
    ({"a": "......", "b": None, "...": 1, 5: 2}, {"b": None, 5: 2}, "dropping key"),
])
def test_sanitize(pipe, capsys, value, expected, line):
    assert pipe._sanitize_for_storage(value) == expected
    out = capsys.readouterr().out
    assert (line in out) if line else out == ""


def test_sanitize_arrays_types_and_depth(pipe, capsys):
    arr = np.ones(3)
    assert pipe._sanitize_for_storage(arr) is arr
    cleaned = pipe._sanitize_for_storage(np.array([1, Ellipsis, 3], dtype=object))
    assert cleaned.dtype == np.float64 and cleaned.tolist() == [1.0, 0.0, 3.0]
    assert type(pipe._sanitize_for_storage(collections.OrderedDict(a=1))) is dict
    Point = collections.namedtuple("Point", "x y")
    assert type(pipe._sanitize_for_storage(Point(1, 2))) is tuple
    def wrap(value, times):
        for _ in range(times):
            value = [value]
        return value

    assert pipe._sanitize_for_storage(wrap(1, 11)) == wrap(None, 11)      # the value inside eleven lists
    assert "max depth 10 reached" in capsys.readouterr().out
    assert pipe._sanitize_for_storage([1, 2], _max_depth=0) == [None, None]


@pytest.mark.parametrize("memory, K, verdict", [
    ({}, 3, (False, "Empty dict (no memory yet)", None)),
    (np.ones(3), 3, (False, "Valid probability array", None)),
    (np.ones((0, 3)), 3, (False, "Valid probability matrix", None)),
    (np.ones(0), 0, (False, "Valid probability array", None)),
    (np.ones(0), 2, (True, "Empty array", "Clear and reinitialize")),
    (np.ones((2, 5)), 3, (True, "Unexpected array shape: (2, 5) for 3 classes", "Clear memory and retrain model")),
    ("[0.2 0.3 0.5]", 3, (False, "Valid probability array", None)),
    ("[0.2 0.3 0.5]", 4, (True, "Unexpected array shape: (3,) for 4 classes", "Clear memory and retrain model")),
    (np.array(["[0.1 0.2 ... 0.7]"]), 3, (False, "Valid probability array", None)),
    (0.5, 3, (True, "Memory is None", "Initialize new memory dict")),
    (np.float32(0.5), 3, (False, "Valid scalar probability", None)),
    (np.float32(1.5), 3, (True, "Scalar value 1.5 out of [0,1] range", "Clear and reinitialize")),
    (np.array(0.25), 3, (False, "Valid scalar probability", None)),
    (b"x", 3, (True, "Unexpected memory type: bytes", "Clear and reinitialize memory")),
    (np.bool_(True), 3, (True, "Unexpected memory type: bool_", "Clear and reinitialize memory")),
    ({5: 1}, 3, (True, "Dict has numeric key: 5", "Likely deserialization error, clear memory")),
    ({"k" * 101: 1}, 3, (True, "Dict has very long key (101 chars)", "Possible corruption, clear memory")),
    ({"TP": np.ones((1, 4))}, 3, (True, "Array shape (1, 4) doesn't match 3 classes in key 'TP'",
                                  "Hybrid feature stored incorrectly, clear entry")),
    ({"TP": np.ones((1, 4))}, 0, (False, "Valid dict structure", None)),
    ({"TW": (np.array([1, 2]), np.ones((1, 3)))}, 3, (False, "Valid dict structure", None)),
    ({"TW": (np.array([1, 2]), np.array([np.nan]))}, 3,
     (True, "Corrupted tuple value at key 'TW': Tuple array at position 1 contains NaN or Inf values",
      "Clear this memory entry")),
    # Texts and objects where numbers belong are judged, never handed to NumPy's isfinite.
    ({"MW": (np.ones((1, 3)), np.array([["a", "b", "c"]]))}, 3,
     (True, "Corrupted tuple value at key 'MW': Tuple array at position 1 is not numeric (dtype <U1)",
      "Clear this memory entry")),
    ({"MW": np.array(["a", "b", "c"])}, 3,
     (True, "Array in key 'MW' is not numeric (dtype <U1)", "Corrupted values, clear entry")),
    ({"MW": np.array([0.5, "a", None], dtype=object)}, 3,
     (True, "Array in key 'MW' is not numeric (dtype object)", "Corrupted values, clear entry")),
    (np.array(["a", "b", "c"]), 3, (True, "Array is not numeric (dtype <U1)", "Clear and reinitialize")),
    (np.array("a"), 3, (True, "Array is not numeric (dtype <U1)", "Clear and reinitialize")),
    (np.array([1 / 3] * 3, dtype=object), 3, (True, "Array is not numeric (dtype object)", "Clear and reinitialize")),
])
def test_is_memory_corrupted(pipe, memory, K, verdict):
    assert pipe.is_memory_corrupted(memory, K) == verdict


@pytest.mark.parametrize("memory, verdict", [
    ((1,), (True, "Single-element tuple — likely wrapping error", "Unwrap or clear entry")),
    ((), (True, "Single-element tuple — likely wrapping error", "Unwrap or clear entry")),
    ((np.array([1]), np.array([0.5])), (False, "Valid tuple memory entry (len=2)", None)),
    ((1, 2, None), (True, "Tuple contains None at position 2", "Clear this memory entry")),
    ((1, 2, 3, 4, None), (False, "Valid tuple memory entry (len=5)", None)),
    (("a\x07b", 1), (True, "Tuple string at position 0 contains 1 non-printable characters",
                     "Clear this memory entry")),
    (("a\n\t\r", 1), (False, "Valid tuple memory entry (len=2)", None)),
    (("x" * 2000, 1), (False, "Valid tuple memory entry (len=2)", None)),
    (("x" * 2001, 1), (True, "Tuple string at position 0 is suspiciously long (2001 chars)",
                       "Clear this memory entry")),
    ((1, {}), (True, "Tuple contains unexpected type dict at position 1", "Need to Clear this memory entry")),
    ((1, np.bool_(True), datetime.datetime.now()), (False, "Valid tuple memory entry (len=3)", None)),
    ((1, float("inf")), (True, "Tuple contains non-finite scalar at position 1", "Clear this memory entry")),
    # Every float width and layout is judged as NumPy's isfinite judges it; a masked value is not read.
    ((np.array([1, 2]), np.array([0.5, np.inf], dtype=np.float32)),
     (True, "Tuple array at position 1 contains NaN or Inf values", "Clear this memory entry")),
    ((np.array([np.nan, 0.5], dtype=np.float16), np.ones(3)),
     (True, "Tuple array at position 0 contains NaN or Inf values", "Clear this memory entry")),
    ((np.array([[0.5, 1.0], [np.nan, 2.0]]).T[0], np.ones(3)),
     (True, "Tuple array at position 0 contains NaN or Inf values", "Clear this memory entry")),
    ((np.array([[0.5, np.nan], [1.0, 2.0]]).T[0], np.ones(3)), (False, "Valid tuple memory entry (len=2)", None)),
    ((np.ma.array([0.5, np.nan], mask=[False, True]), np.ones(3)), (False, "Valid tuple memory entry (len=2)", None)),
    ((np.array([2**63 - 1], dtype=np.int64), np.array([True])), (False, "Valid tuple memory entry (len=2)", None)),
    ((1, []), (True, "Tuple contains empty sequence at position 1", "Clear this memory entry")),
    ((np.ones(3), np.array([["a", "b", "c"]])),
     (True, "Tuple array at position 1 is not numeric (dtype <U1)", "Clear this memory entry")),
    ((np.array([1.0, None, "x"], dtype=object), np.ones(3)),
     (True, "Tuple array at position 0 is not numeric (dtype object)", "Clear this memory entry")),
    ((np.ones(3), [["a", "b"], [0.5]]), (False, "Valid tuple memory entry (len=2)", None)),
])
def test_tuple_validator(pipe, memory, verdict):
    assert pipe._validate_tuple_memory(memory, 3) == verdict


@pytest.mark.parametrize("memory, verdict", [
    ([], (True, "Empty list", "Initialize new memory dict")),
    ([0.2, 0.3, 0.5], (False, "Valid probability list", None)),
    ([0.2, 1.2, 0.5], (True, "Suspicious list contents — type: float", "Inspect memory contents")),
    ([1.0] * 300, (True, "Hybrid feature list (length 300, expected 3) stored as memory", "Clear memory and retrain")),
    ([[1, 2], [3, 4]], (False, "Valid memory entries list", None)),
    ([[1, None]], (True, "List contains corrupted entry: Tuple contains None at position 1", "Clear this memory entry")),
    ([np.ones(3), np.ones((2, 3))], (False, "Valid list of probability arrays", None)),
    ([np.ones(4)], (True, "List contains arrays with mismatched shapes", "Clear and retrain")),
    ([(np.ones(3), np.array(["a", "b", "c"]))],
     (True, "List contains corrupted entry: Tuple array at position 1 is not numeric (dtype <U1)",
      "Clear this memory entry")),
])
def test_list_validator(pipe, memory, verdict):
    assert pipe._validate_list_memory(memory, 3) == verdict


def test_exact_types_and_the_property_step(pipe, capsys):
    Pair = collections.namedtuple("Pair", "a b")
    with pytest.raises(TypeError, match="memory"):
        pipe._validate_tuple_memory(Pair(1, 2), 3)
    pipe.model3 = MLPStub(4)
    assert pipe.is_memory_corrupted([0.1, 0.2, 0.7]) == (True, "Memory is None", "Initialize new memory dict")
    assert "Memory length is not tied" in capsys.readouterr().out
    pipe.model3 = None
    assert pipe.is_memory_corrupted([0.1, 0.2, 0.7], 3)[1] == "Valid probability list"
