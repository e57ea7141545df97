"""Memory gates: stored answers served only for the input they were stored with."""
import hashlib

import numpy as np
import pytest


def test_probability_gate_needs_the_titles_own_feature_row(pipe, capsys):
    ids = np.array([[3, 4, 5]])
    pipe.memory = {"TP": (ids, np.array([[0.2, 0.8]])), "MP": (np.array([[1.0, 0.0]]), np.array([[0.6, 0.4]]))}
    # equal ids and the stored row: the token side wins, as between the two sides
    np.testing.assert_array_equal(pipe.model_probability_gate(ids, np.array([[1.0, 0.0]])), [[0.2, 0.8]])
    # other ids, the same row (up to scale): the feature side answers
    np.testing.assert_array_equal(pipe.model_probability_gate(np.array([[9, 9, 9]]), np.array([[2.0, 0.0]])),
                                  [[0.6, 0.4]])
    # equal ids with another row are another title; similar ids are not equal ids
    assert pipe.model_probability_gate(ids, np.array([[0.0, 1.0]])) is None
    assert pipe.model_probability_gate(np.array([[3, 4, 6]]), np.array([[0.0, 1.0]])) is None
    assert "🔄 No Matching Probability!" in capsys.readouterr().out


# Rows of hashed n-grams of different titles reach these cosines: none is the stored title.
@pytest.mark.parametrize("cosine", [0.8, 0.83, 0.9, 0.99, 0.9999])
@pytest.mark.parametrize("gate, token_key, row_key", [
    ("model_memory_gate", "TW", "MW"),
    ("model_probability_gate", "TP", "MP"),
])
def test_a_near_row_is_not_the_stored_title(pipe, gate, token_key, row_key, cosine):
    stored = np.zeros((1, 8))
    stored[0, 0] = 1.0
    near = np.zeros((1, 8))
    near[0, 0], near[0, 1] = cosine, np.sqrt(1 - cosine ** 2)
    ids = np.ones((1, 4), dtype=np.int64)   # an empty vocabulary: every word is the unknown id
    pipe.memory = {token_key: (ids, np.array([[0.9, 0.1]])), row_key: (stored, np.array([[0.9, 0.1]]))}
    assert getattr(pipe, gate)(ids, near, i=5) is None
    np.testing.assert_array_equal(getattr(pipe, gate)(ids, stored.copy(), i=5), [[0.9, 0.1]])


@pytest.mark.parametrize("ids, answered", [
    ([[3, 4, 5, 0]], True),      # known words
    ([[3, 1, 5, 0]], False),     # an unknown word: titles differing in that word share these ids
    ([[1, 1, 0, 0]], False),     # an empty vocabulary
    ([[0, 0, 0, 0]], False),     # no word at all
])
def test_token_ids_stored_without_their_row_answer_only_when_they_name_a_title(pipe, ids, answered):
    ids = np.array(ids)
    pipe.memory = {"TW": (ids, np.array([[0.3, 0.7]]))}
    out = pipe.model_memory_gate(ids, np.array([[0.5, 0.5]]), i=5)
    assert (out is not None) == answered


def test_a_restored_feature_key_is_compared_by_the_row_it_names(pipe, in_tmp, monkeypatch):
    """A record keeps the key of the feature row: the restored gate answers that row only."""
    import contextlib
    import io
    import CorvantisIntegratedModule as cim
    monkeypatch.setenv("CIM_DB_DIR", str(in_tmp))
    with contextlib.redirect_stdout(io.StringIO()):
        first = cim.IntegratedPipeline(memory_name="keys")
        row = np.random.default_rng(3).random((1, 64))
        first.modular_prediction_saving(np.ones((1, 4), dtype=np.int64), row, np.array([[0.25, 0.75]]))
        first.storage.flush()
        again = cim.IntegratedPipeline(memory_name="keys")
    again._get_num_classes = lambda: 2
    key = again.memory["MW"][0]
    assert isinstance(key, str) and key.startswith("sha256:")
    other = row.copy()
    other[0, 5] += 1e-3
    for x2, expected in ((row, [[0.25, 0.75]]), (row.astype(np.float32), None), (other, None), (row[:, :32], None)):
        out = again.model_memory_gate(np.ones((1, 4), dtype=np.int64), x2, i=5)
        assert (out is None) if expected is None else np.array_equal(out, expected)
    for d in (first, again):
        with contextlib.redirect_stdout(io.StringIO()):
            d.distribution.stop()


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
    pipe.memory = [([0.6, 0.8], [0.3, 0.7]), (3, [1, 0])]
    np.testing.assert_allclose(pipe.model_memory_gate([0.6, 0.8], None), [0.3, 0.7])
    pipe.memory = None
    assert pipe.model_memory_gate([1], [1]) is None
    assert "[!] No matching memory types!" in capsys.readouterr().out


def test_gate_from_list(pipe, capsys):
    memory = [(3, [1.0]), ([0.6, 0.81], [2.0]), ([0.6, 0.8], [0.3, 0.7]), ([0.6, 0.8], [0.9, 0.1])]
    np.testing.assert_allclose(pipe._gate_from_list(memory, [0.6, 0.8], None), [0.3, 0.7])   # first match wins
    # A matching entry whose answer is no row of probabilities is passed over.
    memory = [([0.6, 0.8], [0.0]), ([0.6, 0.8], [2.0, -1.0]), ([0.6, 0.8], [1.0])]
    np.testing.assert_array_equal(pipe._gate_from_list(memory, [0.6, 0.8], None), [1.0])
    out = capsys.readouterr().out
    assert "[!] Skipping corrupted entry — stored_x is scalar: 3" in out
    assert pipe._gate_from_list(["x", 1], [1.0], None) is None
    with pytest.raises(TypeError, match="memory"):
        pipe._gate_from_list((), [1.0], None)


@pytest.mark.parametrize("cosine", [0.775, 0.8, 0.9, 0.9999])
def test_a_list_entry_answers_only_its_own_title(pipe, cosine):
    """Hashed rows of other titles reach these cosines: a list entry answers its own row only."""
    stored = np.zeros((1, 8))
    stored[0, 0] = 0.5
    stored[0, 2] = 0.25
    near = stored.copy()
    near[0, 0], near[0, 1] = 0.5 * cosine, 0.5 * np.sqrt(1 - cosine ** 2)
    gaming = [0.0, 0.0, 0.0, 1.0]
    pipe.memory = [(stored[0].tolist(), gaming)]          # a flat stored row, asked by a one-row matrix
    assert pipe.model_memory_gate(near, None, i=5) is None
    np.testing.assert_array_equal(pipe.model_memory_gate(stored.copy(), None, i=5), gaming)


@pytest.mark.parametrize("stored, asked, answered", [
    ("key", "row", True),                        # a restored row's key names that row
    ("key", "other row", False),
    ([[3, 4, 5, 0]], [[3, 4, 5, 0]], True),      # token ids of known words
    ([[3, 1, 5, 0]], [[3, 1, 5, 0]], False),     # an unknown word: titles differing in it share these ids
])
def test_a_list_entry_by_key_or_by_ids(pipe, stored, asked, answered):
    row = np.random.default_rng(5).random((1, 16))
    rows = {"row": row, "other row": row + 1e-3}
    if stored == "key":   # the form a record keeps a feature row in
        stored = "sha256:" + hashlib.sha256(b"1x16:" + row.astype("<f8").tobytes()).hexdigest()
    asked = rows.get(asked, asked) if isinstance(asked, str) else np.array(asked)
    pipe.memory = [(stored, [0.2, 0.8])]
    out = pipe._gate_from_list(pipe.memory, asked, None)
    assert (out is not None) == answered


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
    ids = np.array([[3, 2]])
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


@pytest.mark.parametrize("gate, token_key, row_key", [
    ("model_memory_gate", "TW", "MW"),
    ("model_probability_gate", "TP", "MP"),
])
def test_a_title_answered_meanwhile_on_another_thread_never_lends_its_answer(pipe, gate, token_key, row_key):
    """Another thread's road stores its title's pair while this gate reads the memory: the gate
    answers with the pair it began with (its own title's), never a row of one title with the
    answer of the other."""
    mine, other = np.eye(6)[[0]], np.eye(6)[[3]]
    pipe.memory = {token_key: (mine.copy(), np.array([[0.9, 0.1]])), row_key: (mine.copy(), np.array([[0.9, 0.1]]))}
    real = pipe.cosine_robust_similarity
    written = []

    def compare_while_another_title_is_stored(a, b):
        if not written:  # what a writer on another thread does under the memory's lock, mid-read
            written.append(True)
            with pipe._memory_lock:
                pipe.memory[token_key] = (other.copy(), np.array([[0.2, 0.8]]))
                pipe.memory[row_key] = (other.copy(), np.array([[0.2, 0.8]]))
        return real(a, b)

    pipe.cosine_robust_similarity = compare_while_another_title_is_stored
    np.testing.assert_array_equal(getattr(pipe, gate)(mine.copy(), mine.copy(), i=5), [[0.9, 0.1]])
    assert written
