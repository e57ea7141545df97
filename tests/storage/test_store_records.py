"""Model store: saving and loading record dictionaries under the active-row rule."""
import json
import logging
import sqlite3
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Pipe:
    def __init__(self, n=0):
        self.n = n
        self.sanitised = []

    def _sanitize_for_storage(self, obj):
        self.sanitised.append(obj)
        return obj

    def _get_num_classes(self):
        return self.n


@pytest.fixture
def db(in_tmp):
    return str(in_tmp / "store.db")


@pytest.fixture
def store(db):
    return cim.ModelStorage(Pipe(), "mem", db)


def rows(db, table, name):
    con = sqlite3.connect(db)
    out = con.execute(f"SELECT id, is_active FROM {table} WHERE memory_name = ? ORDER BY id", (name,)).fetchall()
    con.close()
    return out


# (table, save(store, name, value), load(store, name))
KINDS = {
    "pipeline": ("model_storage",
                 lambda s, n, v: s.save_model_dict(n, v, type="Pipeline", model_type="probs"),
                 lambda s, n: s.load_model_dict(n)),
    "attention": ("model_attn_storage",
                  lambda s, n, v: s.save_model_dict(n, v, type="Transformer", model_type="attention"),
                  lambda s, n: s.load_transformer_dict(n)),
    "peer": ("agent_attn_storage",
             lambda s, n, v: s.save_peer_needs_dict(n, v, [0.25, 0.75], ["agent-x"]),
             lambda s, n: s.load_peer_request_dict(n, [])[0]),
    "node": ("node_storage",
             lambda s, n, v: s.save_nodes_dict(n, v, 7),
             lambda s, n: s._load_node_dict(n)),
    "cache": ("accurate_cache_storage",
              lambda s, n, v: s.save_accurate_cache_dict(n, v),
              lambda s, n: s.load_accurate_cache(n)),
}


@pytest.mark.parametrize("kind", KINDS)
def test_round_trip_and_active_row_rule(db, store, kind):
    table, save, load = KINDS[kind]
    assert load(store, "mem") is None
    save(store, "mem", {"version": 1, "probs": [0.1, 0.9]})
    save(store, "other", {"version": "other"})
    save(store, "mem", {"version": 2, "probs": [0.3, 0.7]})

    history = rows(db, table, "mem")
    assert [active for _, active in history] == [0, 1]
    assert rows(db, table, "other")[0][1] == 1
    # A fresh store on the same file (a restart) reads the newest active row.
    restarted = cim.ModelStorage(Pipe(), "mem", db)
    assert load(restarted, "mem") == {"version": 2, "probs": [0.3, 0.7]}
    assert load(restarted, "other") == {"version": "other"}


def test_model_dict_save_returns_ids_and_tables_by_memory_type(db, store, capsys):
    first = store.save_model_dict("mem", {"a": 1}, type="Pipeline", model_type="probs")
    second = store.save_model_dict("mem", {"a": 2}, type="Pipeline", model_type="prediction")
    lower = store.save_model_dict("mem", {"a": 3}, type="transformer")
    attn = store.save_model_dict("mem", {"a": 4}, type="Transformer")
    assert first < second < lower
    assert "✅ Memory 'mem' saved as dict (ID: 1)" in capsys.readouterr().out
    con = sqlite3.connect(db)
    assert con.execute("SELECT model_type, is_active FROM model_storage ORDER BY id").fetchall() == [
        ("probs", 0), ("prediction", 0), ("mlp", 1)]
    assert con.execute("SELECT id, model_type, is_active FROM model_attn_storage").fetchall() == [(attn, "mlp", 1)]
    con.close()
    assert store.load_model_dict("mem") == {"a": 3}


def test_values_are_stored_whole_and_come_back_as_what_they_were(db, store):
    big = np.arange(2500, dtype=np.float64) / 7
    record = {"big": big, "pair": (np.array([[1, 2]]), "label"), "i": np.int64(3), "f": np.float32(0.5),
              "b": np.bool_(True), "nan": float("nan"), "text": "keep"}
    store.save_model_dict("mem", record, type="Pipeline")
    store.save_peer_needs_dict("mem", big, {"probs": np.ones((2, 2))}, ["a"])
    store.save_nodes_dict("mem", {"x_mlp": big}, 1)
    store.save_accurate_cache_dict("mem", {"q": {"x_mlp": big, "n": np.int32(4)}})

    con = sqlite3.connect(db)
    stored = json.loads(con.execute("SELECT model_data FROM model_storage").fetchone()[0], parse_constant=float)
    con.close()
    assert stored["big"] == big.tolist() and stored["pair"] == [[[1, 2]], "label"]
    assert stored["i"] == 3 and stored["f"] == 0.5 and stored["b"] is True and stored["text"] == "keep"

    loaded = store.load_model_dict("mem")
    assert np.isnan(loaded["nan"]) and loaded["big"] == big.tolist()
    assert store.load_peer_request_dict("mem", []) == (big.tolist(), {"probs": [[1.0, 1.0], [1.0, 1.0]]})
    assert store._load_node_dict("mem") == {"x_mlp": big.tolist()}
    assert store.load_accurate_cache("mem") == {"q": {"x_mlp": big.tolist(), "n": 4}}


def test_model_dict_is_sanitised_through_the_pipeline_and_a_bad_key_writes_nothing(db, store, capsys):
    store.save_model_dict("mem", {"a": [1]}, type="Pipeline")
    assert store.pipeline.sanitised == [{"a": [1]}]
    capsys.readouterr()
    with pytest.raises(TypeError):
        store.save_model_dict("mem", {(1, 2): "tuple key"}, type="Pipeline")
    with pytest.raises(TypeError):
        store.save_nodes_dict("mem", {(1, 2): "tuple key"}, 1)
    assert capsys.readouterr().out.count("saved") == 0
    assert rows(db, "model_storage", "mem") == [(1, 1)]
    assert rows(db, "node_storage", "mem") == []


def test_node_and_cache_rows(db, store):
    store.save_nodes_dict("reg", {1: "node-1", 2: {"trust": 0.5}}, 2, model_type="Other")
    store.save_nodes_dict("reg", {3: "node-3"}, 3)
    store.save_accurate_cache_dict("c", {}, model_type="ignored")
    con = sqlite3.connect(db)
    assert con.execute("SELECT model_type, node_id, is_active FROM node_storage ORDER BY id").fetchall() == [
        ("Other", "2", 0), ("Node", "3", 1)]
    assert con.execute("SELECT cache FROM accurate_cache_storage").fetchall() == [("{}",)]
    con.close()
    assert store._load_node_dict("reg") == {"3": "node-3"}
    assert store.load_accurate_cache("c") == {}


@pytest.mark.parametrize("given, skipped", [
    ([], False),
    (["agent-b"], True),          # any id of the stored history excludes the record
    (["agent-z"], False),
    ([None], False),              # None matches only a stored null
    ([7], True),                  # a number is compared with the stored text form
])
def test_peer_request_skips_records_written_by_the_callers_agents(store, given, skipped):
    store.save_peer_needs_dict("mem", [0.2, 0.8], [1], ["agent-a", "agent-b", "7"])
    expected = (None, None) if skipped else ([0.2, 0.8], [1])
    assert store.load_peer_request_dict("mem", given) == expected


@pytest.mark.parametrize("ids", [("agent-a",), "agent-a", None])
def test_peer_request_needs_a_list_of_ids(store, capsys, ids):
    store.save_peer_needs_dict("mem", [1], [1], [])
    assert store.load_peer_request_dict("mem", ids) == (None, None)
    assert "|| Cant load peer request memory due to: " in capsys.readouterr().out


def test_peer_save_defaults(db, store):
    store.save_peer_needs_dict("mem", {"a": 1}, None, ["x"])
    con = sqlite3.connect(db)
    assert con.execute("SELECT model_type, model_attn_data, model_target_pred, agent_id FROM agent_attn_storage"
                       ).fetchall() == [("Pipeline", '{"a": 1}', "null", '["x"]')]
    con.close()


def test_binary_rows_are_retired_and_selected_by_model_type(db, store, caplog):
    store.save_model_dict("m", {"dict": True}, type="Pipeline")
    a = store.save_model_binary({"obj": "mlp-1"}, "m")
    b = store.save_model_binary({"obj": "mlp-2"}, "m", "mlp")
    c = store.save_model_binary(["lstm"], "m", model_type="lstm")
    assert a < b < c
    con = sqlite3.connect(db)
    assert con.execute("SELECT model_type, model_binary IS NOT NULL, is_active FROM model_storage ORDER BY id"
                       ).fetchall() == [("mlp", 0, 1), ("mlp", 1, 0), ("mlp", 1, 1), ("lstm", 1, 1)]
    con.close()
    assert store.load_model_binary("m") == ["lstm"]
    assert store.load_model_binary("m", "mlp") == {"obj": "mlp-2"}
    assert store.load_model_binary("m", "tree") is None and store.load_model_binary("none") is None
    # Binary rows and the memory dictionary do not retire one another.
    assert store.load_model_dict("m") == {"dict": True}
    store.save_model_dict("m", {"dict": 2}, type="Pipeline")
    assert store.load_model_binary("m", "mlp") == {"obj": "mlp-2"}

    with caplog.at_level(logging.ERROR, logger="CorvantisIntegratedModule"):
        assert store.save_model_binary(threading.Lock(), "m") is None
    assert any(r.getMessage().startswith("[-] Error handling: ") for r in caplog.records)
    assert store.load_model_binary("m", "mlp") == {"obj": "mlp-2"}


def test_whole_pipeline_rows_and_clearing(db, store, capsys):
    first = store.save_complete_pipeline("pipe", {"weights": np.array([1.5, 2.5]), "name": "p"})
    second = store.save_complete_pipeline("pipe", {"b": 1, "a": 2})
    assert second > first
    con = sqlite3.connect(db)
    got = con.execute("SELECT model_type, model_data, metadata, is_active FROM model_storage ORDER BY id").fetchall()
    assert got == [("pipeline", '{"weights": [1.5, 2.5], "name": "p"}', '{"components": ["weights", "name"]}', 1),
                   ("pipeline", '{"b": 1, "a": 2}', '{"components": ["b", "a"]}', 1)]
    con.close()
    assert "✅ Integrated pipeline 'pipe' saved" in capsys.readouterr().out

    for save in (lambda: store.save_model_dict("mem", {"a": 1}, type="Pipeline"),
                 lambda: store.save_model_dict("mem", {"a": 1}, type="Transformer"),
                 lambda: store.save_nodes_dict("mem", {}, 1),
                 lambda: store.save_accurate_cache_dict("mem", {}),
                 lambda: store.save_peer_needs_dict("mem", 1, 1, [])):
        save()
    assert store.fix_corrupted_memory("mem") is True
    assert store.fix_corrupted_memory("never-saved") is True
    assert "[✅] Cleared corrupted memory for mem" in capsys.readouterr().out
    assert store.memory_exists("mem", type="Pipeline") is False
    assert store.memory_exists("mem", type="Transformer") is False
    for kind in ("Node", "Accurate-Cache", "Peer"):
        assert store.memory_exists("mem", type=kind) is True


@pytest.mark.parametrize("kind", KINDS)
def test_a_failed_save_rolls_back_and_releases_the_database(db, store, capsys, kind):
    table, save, load = KINDS[kind]
    save(store, "mem", {"v": 1})
    con = sqlite3.connect(db)
    con.execute(f"CREATE TRIGGER refuse BEFORE UPDATE ON {table} "
                "BEGIN SELECT RAISE(ABORT, 'retiring refused'); END")
    con.commit()
    result = save(store, "mem", {"v": 2})
    assert "retiring refused" in capsys.readouterr().out
    assert result is None
    assert rows(db, table, "mem") == [(1, 1)]  # the insert went back with the failed retire
    con.execute("DROP TRIGGER refuse")
    con.commit()
    # Nothing is left holding the database: another writer gets in at once.
    con.execute("BEGIN IMMEDIATE")
    con.rollback()
    con.close()
    save(store, "mem", {"v": 3})
    assert load(store, "mem") == {"v": 3}


@pytest.mark.parametrize("kind", KINDS)
def test_concurrent_saves_leave_exactly_one_active_row(db, store, kind):
    table, save, load = KINDS[kind]
    with ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda i: save(store, "mem", {"v": i}), range(40)))
    history = rows(db, table, "mem")
    assert len(history) == 40
    active = [rid for rid, a in history if a == 1]
    assert active == [history[-1][0]]
    assert load(store, "mem") is not None
