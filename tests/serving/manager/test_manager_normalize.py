import types

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def manager(make_manager):
    return make_manager()


@pytest.mark.parametrize("raw, expected", [
    (None, (None, 0.0, "predict() returned None (error was swallowed)")),
    (([{"i": 0}], "L", 0.87), ("L", 0.87, None)),
    (([], None, 0.9), (None, 0.0, "no label produced")),
    ((1, 2, 3, 4), (None, 0.0, "unrecognised result type: tuple")),
    ([1, "L", 0.5], (None, 0.0, "unrecognised result type: list")),
    ({"prediction": "A", "predicted": "B", "confidence": 0.6}, ("A", 0.6, None)),
    ({"predicted": "B"}, ("B", 0.0, None)),
    ({"prediction": None, "predicted": "B"}, (None, 0.0, "no label produced")),
    ({"success": False}, (None, 0.0, "handler reported failure")),
    ({"success": False, "error": None}, (None, 0.0, "None")),
    ({"success": 0, "prediction": "A"}, ("A", 0.0, None)),
    ({"error": "E", "prediction": "A"}, (None, 0.0, "E")),
    ({"prediction": "A", "confidence": [0.25, 0.75]}, ("A", 0.5, None)),
    ({"prediction": "A", "confidence": "high"}, ("A", 0.0, None)),
    ({"prediction": "A", "confidence": [[0.1], [0.2, 0.3]]}, ("A", 0.0, None)),
    ({"prediction": np.array(["only"])}, ("only", 0.0, None)),
    ({"prediction": np.int64(3), "confidence": np.float32(0.5)}, (3, 0.5, None)),
    (np.array([0.2, 0.8]), (None, 0.0, "unrecognised result type: ndarray")),
])
def test_normalize_prediction(manager, raw, expected):
    got = manager._normalize_prediction(raw)
    assert got == expected and type(got[1]) is float
    if got[0] is not None:
        assert type(got[0]) is type(expected[0])


@pytest.mark.parametrize("vocab, y, words, intents, expected", [
    (300, [0, 1, 2, 1, 0] * 20, False, None, "classification"),
    (300, [0, 1, 1, 0, 2], False, None, "regression"),
    (300, [0, 1, 1, 0, 2], True, None, "classification"),
    (None, [0.5, 1.5, 2.5] * 40, True, None, "classification"),
    (None, [0.5, 1.5, 2.5] * 40, False, None, "regression"),
    (1, [0, 1, 1, 0, 2], False, "no intents attribute read", "classification"),
    (300, list(range(60)) * 166 + list(range(4)), False, None, "regression"),
    (300, list(range(60)) * 166 + list(range(4)), False, ["a", "b"], "classification"),
    (300, [0, 1, 1, 0, 2], False, ["a", "b"], "classification"),
    (300, [[0.0, np.nan]] * 50, True, None, "classification"),
])
def test_infer_target_type(manager, vocab, y, words, intents, expected):
    if intents == "no intents attribute read":
        manager.pipeline = types.SimpleNamespace()
    else:
        manager.pipeline.intents = intents
    assert manager.infer_target_type(vocab, y, words=words) == expected


def test_infer_target_type_errors(manager):
    manager.pipeline.intents = None
    with pytest.raises(ZeroDivisionError):
        manager.infer_target_type(300, [])
    with pytest.raises(TypeError):
        manager.infer_target_type(300, ["a", "b"])
    manager.pipeline = types.SimpleNamespace()
    with pytest.raises(AttributeError):
        manager.infer_target_type(300, [1, 2])
