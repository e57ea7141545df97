"""Model store: repair of loaded dictionaries, and database faults that must not read as 'absent'."""
import sqlite3
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Pipe:
    def __init__(self, n=0):
        self.n = n

    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        if isinstance(self.n, Exception):
            raise self.n
        return self.n


@pytest.fixture
def store(in_tmp):
    return cim.ModelStorage(Pipe(), "mem", str(in_tmp / "store.db"))


WRAPPED = "wrapped"

REPAIRS = [
    # (data, class count, expected, line)
    (None, 3, {}, None),
    ([0.2, 0.3, 0.5], 3, WRAPPED, "[!] List appears to be probabilities, wrapping"),
    ([1, 2, 3, 4], 3, {}, "[!] Shape mismatch: got 4, expected 3 — repairing"),
    ([1, 2, 3, 4], 0, WRAPPED, None),
    (["a", "b", "c"], 3, ["a", "b", "c"], None),
    ([1] * 10 + ["x"], 0, [1] * 10 + ["x"], None),   # not probabilities after all: kept, not lost
    ([], 3, [], None),
    ("text", 3, "text", None),
    ({"p": [1, 2, 3], "two": [1] * 6, "bad": [1] * 4}, 3, {"p": [1, 2, 3], "two": [1] * 6},
     "[!] Suspicious shape for key bad: (4,), expected 3 — removing"),
    ({"cube": [[[1]]], "m": [[1, 2], [3, 4], [5, 6]]}, 3, {"m": [[1, 2], [3, 4], [5, 6]]},
     "[!] Corrupted value for key cube (ndim=3), removing"),
    ({"none": None, "s": "x", "t": (1, 2, 3, 4), "d": {"a": 1}, "n": 5}, 3,
     {"s": "x", "t": (1, 2, 3, 4), "d": {"a": 1}, "n": 5}, None),
    # pairs of stored input and result, and features with a label, survive whatever their parts' shapes
    ({"TW": [[[1, 2, 3]], [[0.1, 0.2, 0.7]]], "MW": [[[1, 2, 3, 4, 5]], [[0.1, 0.2, 0.7]]],
      "supervised_memory": [[0.5, 0.1, 0.2, 0.4], "label"], "ragged": [[1, 2], [3]]}, 3,
     {"TW": [[[1, 2, 3]], [[0.1, 0.2, 0.7]]], "MW": [[[1, 2, 3, 4, 5]], [[0.1, 0.2, 0.7]]],
      "supervised_memory": [[0.5, 0.1, 0.2, 0.4], "label"], "ragged": [[1, 2], [3]]}, None),
    ({"a": [1, 2, 3, 4], "b": [[[1]]]}, RuntimeError("no models"), {"a": [1, 2, 3, 4]},
     "[!] Could not determine num_classes: no models"),
]


@pytest.mark.parametrize("data, n, expected, line", REPAIRS)
def test_validate_and_repair(store, capsys, data, n, expected, line):
    store.pipeline = Pipe(n)
    capsys.readouterr()
    got = store._validate_and_repair(data, "mem")
    if expected is WRAPPED:
        assert list(got) == ["_cached_probs"]
        assert got["_cached_probs"].dtype == np.float64
        np.testing.assert_array_equal(got["_cached_probs"], np.array(data, dtype=np.float64))
    else:
        assert got == expected and type(got) is type(expected)
    out = capsys.readouterr().out
    if line:
        assert line in out.splitlines()


def test_class_count_from_the_data_without_a_pipeline(store, capsys):
    del store.pipeline
    assert store._validate_and_repair({"first": [0.1, 0.9], "second": [1, 2, 3], "x": [1, 2, 3, 4]}) == {
        "first": [0.1, 0.9], "x": [1, 2, 3, 4]}
    assert "[!] Suspicious shape for key second: (3,), expected 2 — removing" in capsys.readouterr().out


@pytest.mark.parametrize("stored, expected", [
    ("null", {}),
    ('{"a": 1}', {"a": 1}),
    ("[0.5, 0.5]", WRAPPED),
    ("not json", None),
    (None, None),
])
def test_load_model_dict_decodes_and_repairs_the_newest_active_row(store, capsys, stored, expected):
    store.pipeline = Pipe(2)
    con = sqlite3.connect(store.db_path)
    con.execute("INSERT INTO model_storage (memory_name, model_data, is_active) VALUES ('mem', '{}', 1)")
    con.execute("INSERT INTO model_storage (memory_name, model_data, is_active) VALUES ('mem', ?, 1)", (stored,))
    con.commit()
    con.close()
    got = store.load_model_dict("mem")
    if expected is WRAPPED:
        np.testing.assert_array_equal(got["_cached_probs"], [0.5, 0.5])
    else:
        assert got == expected
    if expected is None:
        assert "[!] Error loading model dict: " in capsys.readouterr().out


@pytest.fixture
def locked(store):
    """Another connection holds the write lock for the whole test."""
    store.save_model_dict("mem", {"a": 1}, type="Pipeline")
    store.save_model_dict("mem", {"a": 1}, type="Transformer")
    store.save_peer_needs_dict("mem", 1, 1, [])
    store.save_nodes_dict("mem", {}, 1)
    store.save_accurate_cache_dict("mem", {})
    con = sqlite3.connect(store.db_path)
    con.execute("BEGIN EXCLUSIVE")
    yield store
    con.rollback()
    con.close()


READS = {
    "memory_exists": (lambda s: s.memory_exists("mem", type="Pipeline"), True),
    "load_model_dict": (lambda s: s.load_model_dict("mem"), {"a": 1}),
    "load_transformer_dict": (lambda s: s.load_transformer_dict("mem"), {"a": 1}),
    "load_peer_request_dict": (lambda s: s.load_peer_request_dict("mem", []), (1, 1)),
    "load_agent_id": (lambda s: s.load_agent_id("mem"), []),
    "_load_node_dict": (lambda s: s._load_node_dict("mem"), {}),
    "load_accurate_cache": (lambda s: s.load_accurate_cache("mem"), {}),
}


def test_a_writer_holding_the_database_blocks_saves_not_reads(locked, capsys):
    # Write-ahead log: the reads answer from the last commit while another connection
    # writes; the save waits out the busy timeout and says the database is locked.
    with ThreadPoolExecutor(len(READS) + 1) as pool:
        saved = pool.submit(locked.save_model_dict, "mem", {"a": 2}, type="Pipeline")
        outcomes = dict(zip(READS, pool.map(lambda read: read[0](locked), READS.values())))
        assert saved.result() is None
    assert outcomes == {name: expected for name, (_, expected) in READS.items()}
    assert "[-] Cant save model memory due to: database is locked" in capsys.readouterr().out


def test_missing_file_or_table_is_reported_and_no_file_is_created(store, in_tmp, capsys):
    import os
    os.remove(store.db_path)
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        store.load_model_dict("mem")
    with pytest.raises(sqlite3.OperationalError):
        store.memory_exists("mem")
    with pytest.raises(sqlite3.OperationalError):
        store.save_model_dict("mem", {"a": 1})
    assert not os.path.exists(store.db_path) and list(in_tmp.iterdir()) == []

    sqlite3.connect(store.db_path).close()
    with pytest.raises(sqlite3.OperationalError, match="no such table: node_storage"):
        store._load_node_dict("mem")
    assert "[!] Error handling node dict: no such table: node_storage" in capsys.readouterr().out


def test_existence_check_by_type(store, capsys):
    store.save_nodes_dict("mem", {}, 1)
    assert store.memory_exists("mem", type="Node") is True
    assert store.memory_exists("mem", type="Pipeline") is False
    assert store.memory_exists("mem", type="node") is False  # an unlisted type reads the model table
    assert store.memory_exists("mem") is False
    store.save_model_dict("gone", {"a": 1}, type="Transformer")
    store.fix_corrupted_memory("gone")
    assert store.memory_exists("gone", type="Transformer") is False
    out = capsys.readouterr().out.splitlines()
    assert out.count("|| Retrieved Memory: mem") == 4 and "|| Retrieved Attention: gone" in out
    assert store.memory_exists(["not", "bindable"]) is False
    assert "[!] Unexpected error in handling memory: Error binding parameter 1: type 'list' is not supported" in \
        capsys.readouterr().out
