"""Per-request records (the memory after a prediction, node registries): queued off the
caller's path, written at save points and at exit, bounded per memory; whole-model saves stay
one durable transaction each, also when the process is killed."""
import hashlib
import json
import os
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def db(in_tmp):
    return str(in_tmp / "store.db")


@pytest.fixture
def pipe(db):
    """A bare pipeline whose memory writers reach a real store."""
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.memory_name = "mem"
    p.memory = None
    p.trained = False
    p._memory_lock = threading.RLock()
    p.storage = cim.ModelStorage(p, "mem", db)
    return p


def query(db, sql, *args):
    con = sqlite3.connect(db)
    try:
        return con.execute(sql, args).fetchall()
    finally:
        con.close()


def predict(p, i):
    p.modular_prediction_saving(np.array([[i, i + 1]]), np.full((1, 2), float(i)), np.array([[float(i), 1.0]]))


def test_the_file_is_a_write_ahead_log_with_an_active_row_index(pipe, db):
    assert query(db, "PRAGMA journal_mode") == [("wal",)]
    cols = [r[2] for r in query(db, "PRAGMA index_info(model_storage_active)")]
    assert cols == ["memory_name", "model_type", "is_active"]


def test_a_save_retires_only_the_active_row(pipe, db):
    con = sqlite3.connect(db)
    con.executescript("CREATE TABLE touched (n INTEGER);"
                      "CREATE TRIGGER count_updates AFTER UPDATE ON model_storage "
                      "BEGIN INSERT INTO touched VALUES (1); END;")
    con.close()
    for i in range(30):
        pipe.storage.save_model_dict("mem", {"v": i}, type="Pipeline")
    # one retired row per save after the first, not the whole history each time
    assert query(db, "SELECT COUNT(*) FROM touched") == [(29,)]


def test_predictions_reach_the_file_at_a_save_point_in_order(pipe, db):
    for i in range(20):
        predict(pipe, i)
    assert pipe.storage.flush() >= 0
    rows = query(db, "SELECT model_type, is_active, model_data FROM model_storage WHERE memory_name = 'mem' "
                     "ORDER BY id")
    assert len(rows) == 20 and {r[0] for r in rows} == {"prediction"}
    assert [r[1] for r in rows] == [0] * 19 + [1]
    assert json.loads(rows[-1][2])["TW"] == [[[19, 20]], [[19.0, 1.0]]]


def test_a_direct_save_is_never_overtaken_by_queued_records(pipe, db):
    for i in range(10):
        predict(pipe, i)
    rid = pipe.storage.save_model_dict("mem", {"whole": 1}, type="Pipeline", model_type="mlp")
    pipe.storage.flush()
    active = query(db, "SELECT id, model_type FROM model_storage WHERE memory_name = 'mem' AND is_active = 1")
    assert active == [(rid, "mlp")]
    # a load right after queued writes sees the newest of them, without an explicit flush
    predict(pipe, 42)
    assert pipe.storage.load_model_dict("mem")["TW"][1] == [[42.0, 1.0]]


def test_per_request_history_is_bounded_and_whole_model_rows_are_kept(pipe, db):
    pipe.storage.request_history_limit = 5
    pipe.storage.save_model_dict("mem", {"whole": 1}, type="Pipeline", model_type="mlp")
    for i in range(40):
        predict(pipe, i)
    pipe.storage.flush()
    counts = dict(query(db, "SELECT model_type, COUNT(*) FROM model_storage WHERE memory_name = 'mem' "
                            "GROUP BY model_type"))
    assert counts == {"mlp": 1, "prediction": 5}
    newest = query(db, "SELECT model_data FROM model_storage WHERE is_active = 1")
    assert json.loads(newest[0][0])["TW"][1] == [[39.0, 1.0]]


@pytest.mark.parametrize("limit", [0, -3, 2.5, "10", True, None, 10**30],
                         ids=["zero", "negative", "float", "text", "bool", "none", "huge"])
def test_a_bad_history_setting_is_refused_when_set_and_records_go_on(pipe, db, capsys, limit):
    with pytest.raises(ValueError, match="request_history_limit must be a positive int"):
        pipe.storage.request_history_limit = limit
    assert pipe.storage.request_history_limit == 1000
    predict(pipe, 1)
    pipe.storage.flush()
    assert query(db, "SELECT COUNT(*) FROM model_storage")[0][0] >= 1


def test_a_store_that_overrides_the_save_is_called_directly(db):
    calls = []

    class Store(cim.ModelStorage):
        def save_model_dict(self, *args, **kwargs):
            calls.append(args)
            return super().save_model_dict(*args, **kwargs)

    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.memory_name, p.memory, p._memory_lock = "mem", None, threading.RLock()
    p.storage = Store(p, "mem", db)
    predict(p, 3)
    assert len(calls) == 1 and calls[0][3] == "prediction"
    # written at once by the override's own call: no flush needed
    assert query(db, "SELECT COUNT(*) FROM model_storage WHERE is_active = 1") == [(1,)]


def test_concurrent_writers_and_savers_leave_one_active_row(pipe, db):
    def writer():
        for i in range(25):
            predict(pipe, i)

    def saver():
        for i in range(10):
            pipe.storage.save_model_dict("mem", {"v": i}, type="Pipeline", model_type="mlp")

    threads = [threading.Thread(target=writer) for _ in range(4)] + [threading.Thread(target=saver)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    pipe.storage.flush()
    assert query(db, "SELECT COUNT(*) FROM model_storage WHERE memory_name = 'mem'") == [(110,)]
    assert query(db, "SELECT COUNT(*) FROM model_storage WHERE is_active = 1") == [(1,)]


CHILD = textwrap.dedent("""
    import contextlib, io, os, sys, threading
    import numpy as np
    with contextlib.redirect_stdout(io.StringIO()):
        import CorvantisIntegratedModule as cim
    db, mode = sys.argv[1], sys.argv[2]
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.memory_name, p.memory, p._memory_lock = "mem", None, threading.RLock()
    with contextlib.redirect_stdout(io.StringIO()):
        p.storage = cim.ModelStorage(p, "mem", db)
    out = os.fdopen(1, "w", buffering=1)
    i = 0
    while True:
        with contextlib.redirect_stdout(io.StringIO()):
            p.modular_prediction_saving([i], [float(i)], [[float(i)]])
            if mode == "exit" and i == 49:
                break
            if i % 5 == 4:
                rid = p.storage.save_model_dict("mem", {"saved": i}, type="Pipeline", model_type="mlp")
        if mode == "kill" and i % 5 == 4:
            out.write(f"{i} {rid}\\n")
        i += 1
""")


def run_child(db, mode):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", CHILD, db, mode], stdout=subprocess.PIPE, text=True, env=env)


def test_records_queued_at_exit_are_written(db, pipe):
    child = run_child(db, "exit")
    assert child.wait(timeout=60) == 0
    rows = query(db, "SELECT model_data, is_active FROM model_storage WHERE model_type = 'prediction' ORDER BY id")
    assert len(rows) == 50 and json.loads(rows[-1][0])["MW"][0] == [49] and rows[-1][1] == 1


def test_saves_survive_kill_9(db, pipe):
    rng = np.random.default_rng(0)
    for _ in range(5):
        child = run_child(db, "kill")
        reported = []
        while len(reported) < rng.integers(3, 12):
            line = child.stdout.readline()
            assert line, "the child ended early"
            reported.append(tuple(map(int, line.split())))
        time.sleep(float(rng.uniform(0.0, 0.02)))
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        assert query(db, "PRAGMA integrity_check") == [("ok",)]
        i, rid = reported[-1]
        # a save that returned is on disk, and so is every record queued before it
        row = query(db, "SELECT model_data FROM model_storage WHERE id = ?", rid)
        assert json.loads(row[0][0]) == {"saved": i}
        before = query(db, "SELECT model_data FROM model_storage WHERE model_type = 'prediction' AND id < ? "
                           "ORDER BY id DESC LIMIT 1", rid)
        assert json.loads(before[0][0])["MW"][0] == [i]
        assert query(db, "SELECT COUNT(*) FROM model_storage WHERE is_active = 1") == [(1,)]


def row_key(rows):
    """The key a record keeps in place of a feature row: the SHA-256 of its shape and float64 values."""
    rows = np.ascontiguousarray(rows, dtype=np.float64)
    head = f"{rows.shape[0]}x{rows.shape[1]}:".encode()
    return "sha256:" + hashlib.sha256(head + (rows + 0.0).tobytes()).hexdigest()


def test_a_prediction_record_keeps_the_title_key_and_answer_not_the_feature_rows(pipe, db):
    features = np.linspace(0.0, 1.0, 1024).reshape(1, -1)
    ids = np.array([[5, 9, 2, 0]])
    answer = np.array([[0.25, 0.75]])
    pipe.modular_prediction_saving(ids, features, answer)
    pipe.modular_probability_saving(ids, features, np.array([[0.5, 0.5]]))
    pipe.memory["supervised_memory"] = (np.array([[1.0, 2.0]]), "mail")
    pipe.modular_prediction_saving(ids, features, answer)
    # the memory itself keeps every pair; the record only what the gates read after a restart:
    # the token ids, and the feature row's key in place of its 1024 numbers (the console's last
    # lesson, the person's answer, is not written with every answer)
    assert set(pipe.memory) == {"TW", "MW", "TP", "MP", "supervised_memory"}
    pipe.storage.flush()
    text = query(db, "SELECT model_data FROM model_storage WHERE is_active = 1")[0][0]
    assert len(text) < 500
    stored = json.loads(text)
    key = row_key(features)
    assert stored == {"TW": [[[5, 9, 2, 0]], [[0.25, 0.75]]], "MW": [key, [[0.25, 0.75]]],
                      "TP": [[[5, 9, 2, 0]], [[0.5, 0.5]]], "MP": [key, [[0.5, 0.5]]]}


@pytest.mark.parametrize("ids, answer", [
    (np.array([[1, 2]], dtype=np.int32), np.array([[1.0, 0.0]])),
    (np.array([[3]], dtype=np.uint8), np.array([[np.nan, np.inf, -np.inf, -0.0]])),
    (np.array([[7]]), np.array([[0.1, 1e-7, 3e38]], dtype=np.float32)),
    (np.array(4), np.array([0.5, 1e16, 123456789.0])),
    # not two numeric arrays: written as a direct save writes it
    ([1, 2], np.array([[0.5, 0.5]])),
    (np.array([["a"]]), np.array([[0.5, 0.5]])),
], ids=["int32 ids", "uint8 ids, special floats", "float32 answer", "0-d ids", "list ids", "text ids"])
def test_record_numbers_read_back_as_a_direct_save_writes_them(pipe, db, ids, answer):
    pipe.modular_prediction_saving(ids, np.ones((1, 3)), answer)
    pipe.storage.flush()
    stored = json.loads(query(db, "SELECT model_data FROM model_storage WHERE is_active = 1")[0][0])
    direct = json.loads(json.dumps([ids.tolist() if isinstance(ids, np.ndarray) else ids, answer.tolist()]))
    # same values and the same kinds of numbers (ints stay ints, floats stay floats)
    assert json.dumps(stored["TW"]) == json.dumps(direct)
    # the feature row is kept as its key, whatever the ids are
    assert json.dumps(stored["MW"]) == json.dumps([row_key(np.ones((1, 3))), direct[1]])


def test_a_look_up_answers_from_queued_records_while_another_writer_holds_the_file(pipe, db):
    assert pipe.storage.memory_exists("mem", type="Pipeline") is False
    holder = sqlite3.connect(db, timeout=0)
    holder.execute("BEGIN IMMEDIATE")          # the store's writer cannot write meanwhile
    try:
        predict(pipe, 1)
        assert pipe.storage.memory_exists("mem", type="Pipeline") is True
        assert pipe.storage.memory_exists("other", type="Pipeline") is False
        assert query(db, "SELECT COUNT(*) FROM model_storage") == [(0,)]
    finally:
        holder.rollback()
        holder.close()
    pipe.storage.flush()
    assert pipe.storage.memory_exists("mem", type="Pipeline") is True
    assert query(db, "SELECT COUNT(*) FROM model_storage") == [(1,)]


OLD_SCHEMA = """
CREATE TABLE model_storage (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_name TEXT, model_version TEXT,
    model_type TEXT, model_data TEXT, model_binary BLOB, trained_on TEXT, metadata TEXT,
    is_active INTEGER DEFAULT 0, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX model_storage_active ON model_storage (memory_name, model_type, is_active);
"""


def test_a_file_made_before_the_retention_indexes_is_read_and_kept_bounded(in_tmp):
    db = str(in_tmp / "old.db")
    con = sqlite3.connect(db)
    con.executescript(OLD_SCHEMA)
    con.executemany("INSERT INTO model_storage (memory_name, model_type, model_data, is_active) VALUES (?, ?, ?, ?)",
                    [("mem", "prediction", json.dumps({"TW": [[i], [[0.5, 0.5]]]}), int(i == 29)) for i in range(30)])
    con.execute("INSERT INTO model_storage (memory_name, model_type, model_binary, is_active) VALUES "
                "('mem', 'mlp', x'00', 1)")
    con.commit()
    con.close()
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.memory_name, p.memory, p._memory_lock = "mem", None, threading.RLock()
    p.storage = cim.ModelStorage(p, "mem", db)
    assert p.storage.load_model_dict("mem")["TW"][0] == [29]
    p.storage.request_history_limit = 10
    for i in range(3):
        predict(p, 100 + i)
    p.storage.flush()
    counts = dict(query(db, "SELECT model_type, COUNT(*) FROM model_storage GROUP BY model_type"))
    assert counts == {"prediction": 10, "mlp": 1}
    assert query(db, "SELECT COUNT(*) FROM model_storage WHERE is_active = 1 AND model_binary IS NULL") == [(1,)]
    assert p.storage.load_model_dict("mem")["TW"][1] == [[102.0, 1.0]]
    names = {r[0] for r in query(db, "SELECT name FROM sqlite_master WHERE type = 'index'")}
    assert {"model_storage_name_active", "model_storage_request_rows"} <= names
