"""Model store: parsing stored array texts and retrieving memories by type."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Pipe:
    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        return 0


@pytest.fixture
def store(in_tmp):
    return cim.ModelStorage(Pipe(), "mem", str(in_tmp / "store.db"))


NAN, INF = float("nan"), float("inf")

ARRAYS = [
    ("[1, 2, 3]", [1, 2, 3]),
    ("[1,2,3]", [1, 2, 3]),
    ("[[1, 2], [3, 4]]", [[1, 2], [3, 4]]),
    ("[true, false]", [1, 0]),
    ("[]", np.zeros((0,))),
    ("[1, 2,]", [1, 2]),
    ("[(1, 2), (3, 4)]", [[1, 2], [3, 4]]),
    ("[1 2 3]", [1, 2, 3]),
    ("[1. 2. 3.]", [1, 2, 3]),
    ("[[1 2]\n [3 4]]", [1, 2, 3, 4]),
    ("[ 1.5E-5 -2 +3 ]", [1.5e-5, -2, 3]),
    # exponents as NumPy prints them
    ("[1e-05 2.0]", [1e-5, 2.0]),
    ("[1e-05 2e-03]", [1e-5, 2e-3]),
    (str(np.array([1e-5, 2.0], dtype=np.float32)), [1e-5, 2.0]),
    (str(np.array([[2.5e12, -3e-7], [0.0, 1.0]])), [2.5e12, -3e-7, 0.0, 1.0]),
    ("[[1, 2], [3]]", [1, 2, 3]),
    ("[1, nan, inf]", [1, NAN, INF]),
    ("[0.125,\r\n 0.5]", [0.125, 0.5]),
]

TEXTS = [
    # labels and plain numbers are not array literals
    ("42", "42"),
    ("3.5", "3.5"),
    ("1,000", "1,000"),
    ("nan, inf", "nan, inf"),
    (",", ","),
    ("1E-5 -2 +3", "1E-5 -2 +3"),
    ("2024-01-05", "2024-01-05"),
    ("[1, 2, 3", "[1, 2, 3"),
    # bracketed texts that are not numbers
    ("[0.1 0.2 ... 0.9]", "[0.1 0.2 ... 0.9]"),
    ("[e e]", "[e e]"),
    ("[1e 2]", "[1e 2]"),
    ('["alpha", "beta"]', '["alpha", "beta"]'),
    ('[1, {"a": 1}]', '[1, {"a": 1}]'),
    ("(1, 2)", "(1, 2)"),
    ("hello\nworld", "helloworld"),
    ("  a   b  ", "a b"),
    (" \t\n ", ""),
]


@pytest.mark.parametrize("text, expected", ARRAYS)
def test_array_literals_become_float32_arrays(store, text, expected):
    got = store._parse_array_string(text)
    assert isinstance(got, np.ndarray) and got.dtype == np.float32
    np.testing.assert_array_equal(got, np.asarray(expected, dtype=np.float32))


@pytest.mark.parametrize("text, expected", TEXTS)
def test_other_texts_stay_text(store, text, expected):
    assert store._parse_array_string(text) == expected


@pytest.mark.parametrize("value", [7, None, [1, 2], ""])
def test_non_text_and_empty_text_are_returned_as_given(store, value):
    assert store._parse_array_string(value) is value


def test_pipeline_retrieval_converts_texts_and_keeps_structure(store, capsys):
    assert store.memory_retrieval("mem", "Pipeline") == {}
    assert store.memory_retrieval("mem") == {}
    assert capsys.readouterr().out.count("[-] No memory found: mem") == 2

    store.save_model_dict("mem", {"x": "[1, 2, 3]", "n": 5, "label": "42", "a": None,
                                  "items": ["[1 2]", 3, None], "t": (1, "x"), "deep": {"y": "[4.5]", "z": None}},
                          type="Pipeline")
    got = store.memory_retrieval("mem", "Pipeline")
    assert list(got) == ["x", "n", "label", "items", "t", "deep"]
    np.testing.assert_array_equal(got["x"], np.float32([1, 2, 3]))
    assert got["n"] == 5 and got["label"] == "42" and got["t"] == [1, "x"]
    assert isinstance(got["items"], list) and got["items"][1:] == [3, None]
    np.testing.assert_array_equal(got["items"][0], np.float32([1, 2]))
    assert list(got["deep"]) == ["y"]

    store.save_model_dict("empty", {}, type="Pipeline")
    capsys.readouterr()
    assert store.memory_retrieval("empty", "Pipeline") == {}
    assert "No memory found" not in capsys.readouterr().out


def test_printed_arrays_with_small_entries_come_back_as_arrays(store):
    # An array that reached the store in its printed text writes small entries with an exponent.
    probs = np.array([[1e-05, 0.99999], [0.25, 0.75]])
    store.save_model_dict("mem", {"probs": str(probs), "row": str(np.float32([3e-08, 1.0]))}, type="Pipeline")
    got = store.memory_retrieval("mem", "Pipeline")
    np.testing.assert_allclose(got["probs"], probs.ravel().astype(np.float32), rtol=1e-6)
    np.testing.assert_allclose(got["row"], np.float32([3e-08, 1.0]), rtol=1e-6)


@pytest.mark.parametrize("type_func, save", [
    ("Transformer", lambda s: s.save_model_dict("mem", {"w": "[0.5 0.5]"}, type="Transformer")),
    ("Node", lambda s: s.save_nodes_dict("mem", {"w": "[0.5 0.5]"}, 1)),
])
def test_retrieval_dispatches_by_type(store, type_func, save):
    save(store)
    got = store.memory_retrieval("mem", type_func)
    np.testing.assert_array_equal(got["w"], np.float32([0.5, 0.5]))
    assert store.memory_retrieval("mem", "Pipeline") == {}


def test_peer_retrieval_gives_a_pair(store, capsys):
    assert store.memory_retrieval("mem", "Peer") == (None, None)
    assert "Two pass" not in capsys.readouterr().out
    store.id_history.append("someone-else")
    store.save_peer_needs_dict("mem", {"p": "[0.1 0.9]"}, ["[1 0]"], ["me"])
    got = store.memory_retrieval("mem", "Peer")
    assert isinstance(got, tuple) and len(got) == 2
    np.testing.assert_array_equal(got[0]["p"], np.float32([0.1, 0.9]))
    np.testing.assert_array_equal(got[1][0], np.float32([1, 0]))
    assert "|| Two pass utility converting." in capsys.readouterr().out.splitlines()
    store.id_history.append("me")
    assert store.memory_retrieval("mem", "Peer") == (None, None)


def test_verbose_summary(store, capsys):
    store.save_model_dict("mem", {"k": [1, 2, 3, 4, 5, 6, 7], "five": [1, 2, 3, 4, 5], "arr": "[[1, 2, 3], [4, 5, 6]]",
                                  "d": {"a": 1, "b": 2}, "s": "word", "list_of_arrays": ["[1 2]"]},
                          type="Pipeline")
    capsys.readouterr()
    store.memory_retrieval("mem", "Pipeline", verbose=True)
    out = capsys.readouterr().out.splitlines()
    start = out.index("[=] Retrieved memory: mem")
    assert out[start + 1:] == [
        "  k: list of 7 items",
        *[f"    [{i}]: <class 'int'>" for i in range(5)],
        "    ... and 2 more items",
        "  five: list of 5 items",
        *[f"    [{i}]: <class 'int'>" for i in range(5)],
        "  arr: array shape (2, 3), dtype=float32",
        "  d: dict with 2 keys",
        "  s: <class 'str'>",
        "  list_of_arrays: list of 1 items",
        "    [0]: array shape (2,)",
    ]


def test_convertables_utility_modes(store, capsys):
    assert store._convertables_utility("m", ["[1]"], None, "firstpass")[0].dtype == np.float32
    assert store._convertables_utility("m", {"a": 1}, {"b": 2}, "Pipeline") == ({"a": 1}, None)
    assert store._convertables_utility("m", None, None, "TwoPass") == (None, None)
    store._convertables_utility("m", [1, 2], {"b": 2}, "TwoPass", True)
    assert capsys.readouterr().out.splitlines() == [
        "|| Two pass utility converting.", "[=] Retrieved memory: m", "[!] Result is not a dict: <class 'list'>",
        "[!] Result length: 2", "[=] Retrieved secondary memory: m_secondary", "  b: <class 'int'>"]
