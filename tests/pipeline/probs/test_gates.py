"""Memory gates: stored answers served only for the input they were stored with."""
import numpy as np
import pytest


def test_probability_gate_needs_equal_ids_or_matching_features(pipe, capsys):
    ids = np.array([[3, 4, 5]])
    pipe.memory = {"TP": (ids, np.array([[0.2, 0.8]])), "MP": (np.array([[1.0, 0.0]]), np.array([[0.6, 0.4]]))}
    np.testing.assert_array_equal(pipe.model_probability_gate(ids, np.array([[0.0, 1.0]])), [[0.2, 0.8]])
    # other ids, similar features: the feature side answers
    np.testing.assert_array_equal(pipe.model_probability_gate(np.array([[9, 9, 9]]), np.array([[2.0, 0.0]])),
                                  [[0.6, 0.4]])
    # similar ids are not equal ids; dissimilar features: nothing
    assert pipe.model_probability_gate(np.array([[3, 4, 6]]), np.array([[0.0, 1.0]])) is None
    assert "🔄 No Matching Probability!" in capsys.readouterr().out


def test_prediction_gate_prefers_the_mlp_side_and_keeps_supervised_keys(pipe, capsys):
    ids = np.array([[1, 2]])
    pipe.memory = {"TW": (ids, np.array([[1.0, 0.0]])), "MW": (np.array([[0.5, 0.5]]), np.array([[0.0, 1.0]])),
                   "supervised_memory": (None, "label"), "junk": (None, 1)}
    out = pipe.model_memory_gate(ids, np.array([[0.5, 0.5]]))
    np.testing.assert_array_equal(out, [[0.0, 1.0]])
    assert "supervised_memory" in pipe.memory and "junk" not in pipe.memory
    assert "[!] Removing corrupted entry junk: Tuple contains None at position 0" in capsys.readouterr().out


def test_stored_text_and_silence_past_position_three(pipe, capsys):
    pipe.memory = {"TP": ([[7, 7]], "[0.2, 0.8]")}
    np.testing.assert_array_equal(pipe.model_probability_gate([[7, 7]], None, i=5), [0.2, 0.8])
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("memory, classes, expected", [
    (np.ones((4, 3)) / 3, 3, (4, 3)),
    (np.ones((4, 3)) / 3, 5, None),
    (np.ones(3) / 3, 3, (1, 3)),
    (np.ones(3) / 3, 4, None),
    (np.ones((2, 3, 4)), 4, None),
])
def test_array_memory(pipe, models, memory, classes, expected):
    FakeTransformer, _, _ = models
    pipe.model2 = FakeTransformer(np.ones((1, classes)))
    pipe.memory = memory
    out = pipe.model_probability_gate([[1]], [[1.0]])
    assert (out is None) if expected is None else out.shape == expected


def test_list_and_other_memories(pipe, capsys):
    pipe.memory = [np.array([0.1, 0.9])]
    np.testing.assert_array_equal(pipe.model_probability_gate([[1]], [[1.0]]), [0.1, 0.9])
    pipe.memory = [([1.0, 0.0], [0.3, 0.7]), (3, [1, 0])]
    np.testing.assert_allclose(pipe.model_memory_gate([1.0, 0.0], None), [0.3, 0.7])
    pipe.memory = None
    assert pipe.model_memory_gate([1], [1]) is None
    assert "[!] No matching memory types!" in capsys.readouterr().out


def test_gate_from_list(pipe, capsys):
    memory = [(3, [1.0]), ([1.0, 0.0], [0.0]), ([1.0, 0.01], [1.0])]
    np.testing.assert_array_equal(pipe._gate_from_list(memory, [1.0, 0.0], None), [0.0])   # first match wins
    out = capsys.readouterr().out
    assert "[!] Skipping corrupted entry — stored_x is scalar: 3" in out
    assert pipe._gate_from_list(["x", 1], [1.0], None) is None
    with pytest.raises(TypeError, match="memory"):
        pipe._gate_from_list((), [1.0], None)


@pytest.mark.parametrize("value, expected", [
    ("[1, 2.5]", [1.0, 2.5]),
    ("[1 2]", None),
    ("1 2 3", [1.0, 2.0, 3.0]),
    ("", None),
    ([[1, 2], [3]], None),
    ({"a": 1}, None),
    (np.int64(3), None),
    (np.float64(3.0), [3.0]),
    (np.array([]), None),
])
def test_to_numpy_array(pipe, value, expected):
    out = pipe._to_numpy_array(value)
    if expected is None:
        assert out is None
    else:
        np.testing.assert_allclose(out, expected)


def test_a_memory_found_clean_is_judged_again_once_it_or_the_class_count_changes(pipe, capsys):
    ids = np.array([[1, 2]])
    classes = {"n": 2}
    pipe._get_num_classes = lambda: classes["n"]
    pipe.memory = {"TW": (ids, np.array([[1.0, 0.0]])), "row": np.array([0.5, 0.5])}
    for _ in range(3):
        np.testing.assert_array_equal(pipe.model_memory_gate(ids, None), [[1.0, 0.0]])
    pipe.memory["junk"] = (None, 1)                       # changed after clean sweeps
    pipe.model_memory_gate(ids, None)
    assert "junk" not in pipe.memory
    pipe.memory = {"TW": (ids, np.array([[1.0, 0.0]])), "bad": (np.array([np.nan]), np.array([[1.0, 0.0]])),
                   "row": np.array([0.5, 0.5])}          # another dict
    pipe.model_memory_gate(ids, None)
    assert set(pipe.memory) == {"TW", "row"}
    pipe.model_memory_gate(ids, None)
    classes["n"] = 3                                      # the same dict, judged for other classes
    pipe.model_memory_gate(ids, None)
    assert set(pipe.memory) == {"TW"}
    assert "[!] Removing corrupted entry row: Unexpected array shape: (2,) for 3 classes" in capsys.readouterr().out
