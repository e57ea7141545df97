"""Weight rows of every kind: one active row per memory name and kind, target-memory rows
kept apart from LSTM rows, and concurrent saves."""
import sqlite3
import threading
from pathlib import Path

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

TABLES = ("weight_storage", "hnsw_weight_storage", "head_memory_storage")


def kind_of(table, model_type):
    if table == "hnsw_weight_storage":
        return "hnsw"
    if table == "head_memory_storage":
        return "heads"
    return {"mlp": "mlp", "transformer": "transformer", "target_memory": "target",
            "pipeline_state": "state"}.get(model_type, "lstm")


def snapshot(store):
    out = {}
    with sqlite3.connect(store.get_database_path()) as c:
        for t in TABLES:
            for id_, name, mtype, active in c.execute(f"SELECT id, memory_name, model_type, is_active FROM {t}"):
                out[(t, id_)] = (kind_of(t, mtype), name, active)
    return out


def small_index():
    idx = cim.HNSW(4, M=4, seed=1)
    for v in np.random.default_rng(0).normal(size=(10, 4)):
        idx.insert(v)
    return idx


def small_memory():
    mem = cim.PerHeadMemory(2, 4, capacity=50, memory_k=3, seed=1)
    mem.write(np.random.default_rng(1).normal(size=(1, 2, 5, 4)), np.random.default_rng(2).normal(size=(1, 2, 5, 4)))
    return mem


@pytest.fixture
def saves():
    idx, mem = small_index(), small_memory()
    return {
        "lstm": lambda s, n: s.save_weights(n, "Pipeline"),
        "mlp": lambda s, n: s.save_mlp_weights(None, n),
        "transformer": lambda s, n: s.save_transformer_weights(n),
        "target": lambda s, n: s.save_target_memory_row(n, b"target bytes"),
        "hnsw": lambda s, n: s.save_hnsw_memory(n, index=idx),
        "heads": lambda s, n: s.save_memory_head(n, memory=mem),
    }


@pytest.mark.parametrize("kind", ["lstm", "mlp", "transformer", "target", "hnsw", "heads"])
def test_a_save_retires_only_the_older_rows_of_its_name_and_kind(store, pipe, saves, capsys, kind):
    for name in ("mem", "other"):
        for save in saves.values():
            save(store, name)
    before = snapshot(store)
    # The LSTM save also stores the Transformer and the MLP; without them only its own row is written.
    if kind == "lstm":
        pipe.model2 = pipe.model3 = None
    saves[kind](store, "mem")
    saves[kind](store, "mem")
    after = snapshot(store)

    new = sorted(set(after) - set(before), key=lambda k: k[1])
    # The combined save stores the pipeline's state beside the LSTM row, under its own kind.
    retired = {(kind, "mem")} | ({("state", "mem")} if kind == "lstm" else set())
    if kind == "lstm":
        state = [k for k in new if after[k][0] == "state"]
        assert [after[k] for k in state] == [("state", "mem", 0), ("state", "mem", 1)]
        new = [k for k in new if k not in state]
    assert len(new) == 2 and all(after[k][:2] == (kind, "mem") for k in new)
    assert [after[k][2] for k in new] == [0, 1]
    for key, (k, name, active) in before.items():
        expected = 0 if (k, name) in retired else active
        assert after[key] == (k, name, expected), key


@pytest.mark.parametrize("first, second", [(None, "Pipeline"), ("Pipeline", None), ("Pipeline", "Pipeline")])
def test_lstm_rows_of_null_and_pipeline_type_retire_one_another(store, kit, capsys, first, second):
    store.save_weights("mem", first)
    store.pipeline.network_model.by = np.array([0.5, -0.5])
    store.save_weights("mem", second)
    lstm = [(t, a) for n, t, a in kit.rows(store) if t not in ("mlp", "transformer", "pipeline_state")]
    assert lstm == [(first, 0), (second, 1)]
    assert store._load_weights("mem")["by"] == [0.5, -0.5]


def test_target_rows_and_lstm_rows_keep_apart(store, capsys):
    store.save_target_memory_row("mem", b"before")
    store.save_weights("mem", "Pipeline")
    assert store.load_target_memory_row("mem") == b"before"
    store.save_target_memory_row("mem", b"after")
    record = store._load_weights("mem")
    assert isinstance(record, dict) and "lstm_W" in record
    assert store.load_target_memory_row("mem") == b"after"
    found, rec, *_ = store.load_weights("mem")
    assert found and rec["lstm_W"] == record["lstm_W"]


@pytest.mark.parametrize("blob", [b"\x00\xffkeys", b"", bytearray(b"\x01\x02")], ids=["bytes", "empty", "bytearray"])
def test_target_row_round_trip(store, blob):
    assert store.load_target_memory_row("mem") is None
    store.save_target_memory_row("mem", b"older")
    store.save_target_memory_row("mem", blob)
    got = store.load_target_memory_row("mem")
    assert type(got) is bytes and got == bytes(blob)
    assert store.load_target_memory_row("elsewhere") is None


@pytest.mark.parametrize("blob", ["text", None, 5])
def test_target_row_refuses_what_is_not_bytes(store, kit, blob):
    with pytest.raises(TypeError, match="bytes-like"):
        store.save_target_memory_row("mem", blob)
    assert kit.rows(store) == []


def test_target_rows_hold_a_fitted_target_memory(store, capsys):
    rng = np.random.default_rng(0)
    model = cim.Transformer(5, d_model=16, n_heads=2, num_classes=1, n_features=2, task="regression")
    X, y = rng.normal(size=(40, 4, 2)), rng.normal(size=40)
    model.fit_target_memory(X[:30], y[:30], X[30:], y[30:])
    blob = model.target_memory_to_bytes()
    store.save_target_memory_row("mem", blob)
    restored = cim.Transformer(5, d_model=16, n_heads=2, num_classes=1, n_features=2, task="regression")
    for name in ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed",
                 "W_o", "ffn1", "ffn2", "output", "output_bias", "input_proj", "input_proj_bias"):
        setattr(restored, name, getattr(model, name).copy())
    assert restored.target_memory_from_bytes(store.load_target_memory_row("mem")) is True


def test_concurrent_saves_leave_one_active_row_per_kind(store, saves, capsys):
    errors = []

    def worker(kind):
        try:
            for _ in range(3):
                saves[kind](store, "mem")
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in list(saves) * 2]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    active = {}
    for kind, name, is_active in snapshot(store).values():
        active[kind] = active.get(kind, 0) + is_active
    assert active == {**{k: 1 for k in saves}, "state": 1}


# Counts every row an UPDATE of is_active touches in the weight tables, whatever the value.
COUNT_RETIRES = "CREATE TABLE rows_retired (n INTEGER); INSERT INTO rows_retired VALUES (0);" + "".join(
    f"CREATE TRIGGER count_{t} AFTER UPDATE OF is_active ON {t} BEGIN UPDATE rows_retired SET n = n + 1; END;"
    for t in TABLES)


@pytest.mark.parametrize("kind, rows_per_save", [("lstm", 4), ("mlp", 1), ("transformer", 1), ("target", 1),
                                                 ("hnsw", 1), ("heads", 1)])
def test_a_save_touches_as_many_rows_after_many_saves_as_after_one(store, saves, capsys, kind, rows_per_save):
    db = store.get_database_path()
    with sqlite3.connect(db) as c:
        c.executescript(COUNT_RETIRES)

    def retired():
        with sqlite3.connect(db) as c:
            return c.execute("SELECT n FROM rows_retired").fetchone()[0]

    touched = []
    for _ in range(12):
        saves[kind](store, "other")  # another name's history grows alongside
        before = retired()
        saves[kind](store, "mem")
        touched.append(retired() - before)
    # The first save has nothing to retire; each later one retires the rows of the save before it.
    assert touched == [0] + [rows_per_save] * 11
    # Earlier saves stay as history rows, one save's rows active.
    kinds = {}
    for (table, _), (k, name, active) in snapshot(store).items():
        if name == "mem":
            kinds.setdefault(k, []).append(active)
    assert sum(len(v) for v in kinds.values()) == 12 * rows_per_save
    assert all(sum(v) == 1 for v in kinds.values()), kinds


def test_an_older_store_gains_the_index_its_saves_find_active_rows_through(in_tmp, pipe):
    db = str(in_tmp / "older.db")
    cim.ModelStorage(pipe, "mem", db)
    with sqlite3.connect(db) as c:
        for t in TABLES:
            c.execute(f"DROP INDEX {t}_name_active")
    cim.ModelStorage(pipe, "mem", db)
    with sqlite3.connect(db) as c:
        names = {r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type = 'index'")}
        assert {f"{t}_name_active" for t in TABLES} <= names
        for t in TABLES:
            assert [r[2] for r in c.execute(f"PRAGMA index_info({t}_name_active)")] == ["memory_name", "is_active"]


def readme_reclaim(memory_name):
    """The README's statements that delete a memory name's retired rows and compact the file."""
    readme = (Path(__file__).resolve().parents[3] / "README.md").read_text()
    return readme.split("```sql\n", 1)[1].split("```", 1)[0].replace("'my_titles'", f"'{memory_name}'")


def test_the_readme_reclaim_removes_history_and_keeps_what_restores_read(store, pipe, kit, capsys):
    for name in ("mem", "other"):
        for step in range(3):
            pipe.model3.layers[0].W[0, 0] = step
            store.save_weights(name, "Pipeline")
            store.save_hnsw_memory(name, index=small_index())
    whole = pipe.model3.layers[0].W.copy()
    pipe.model3.layers[0].W[0, 0] = 9.0
    store.save_mlp_weights(None, "mem")  # retires the MLP row the whole save's state still names
    other_before = {k: v for k, v in snapshot(store).items() if v[1] == "other"}
    db = store.get_database_path()
    with sqlite3.connect(db) as c:
        c.executescript(readme_reclaim("mem"))

    after = snapshot(store)
    mem_rows = sorted(v for v in after.values() if v[1] == "mem")
    # The active row of each kind and the MLP row the state names; the other name untouched.
    assert mem_rows == sorted([("lstm", "mem", 1), ("transformer", "mem", 1), ("state", "mem", 1), ("mlp", "mem", 1),
                               ("mlp", "mem", 0), ("hnsw", "mem", 1)])
    assert {k: v for k, v in after.items() if v[1] == "other"} == other_before
    fresh = kit.Pipe()
    restored = cim.ModelStorage(fresh, "mem", db)
    assert restored.load_weights("mem")[0] is True and restored.last_restore["refused"] == {}
    assert np.array_equal(fresh.model3.layers[0].W, whole)
