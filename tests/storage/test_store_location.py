"""Model store: where the database lives, its schema, and the table set-up dialogue."""
import io
import os
import sqlite3
import sys

import pytest

import CorvantisIntegratedModule as cim


class Pipe:
    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        return 0


@pytest.fixture
def unpack_dir(tmp_path, monkeypatch):
    """The store locates its file in the unpack directory; the test runs elsewhere."""
    home = tmp_path / "unpacked"
    work = tmp_path / "work"
    home.mkdir()
    work.mkdir()
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "_MEIPASS", str(home), raising=False)
    monkeypatch.chdir(work)
    return home


SCHEMA = {
    "model_storage": [("model_version", "TEXT"), ("model_type", "TEXT"), ("model_data", "TEXT"),
                      ("model_binary", "BLOB"), ("trained_on", "TEXT"), ("metadata", "TEXT")],
    "model_attn_storage": [("model_type", "TEXT"), ("model_data", "TEXT")],
    "agent_attn_storage": [("model_type", "TEXT"), ("model_attn_data", "TEXT"),
                           ("model_target_pred", "TEXT"), ("agent_id", "TEXT")],
    "node_storage": [("model_type", "TEXT"), ("node_data", "TEXT"), ("node_id", "TEXT")],
    "weight_storage": [("model_type", "TEXT"), ("weights", "TEXT")],
    "accurate_cache_storage": [("cache", "TEXT")],
    "hnsw_weight_storage": [("model_type", "TEXT"), ("weights", "TEXT")],
    "head_memory_storage": [("model_type", "TEXT"), ("weights", "TEXT")],
}

SETUP_LINES = [
    "|| Update Saved to database! ", "|| Update Attention Saved to database! ",
    "|| Update Agent Saved to database! ", "|| Update Node Saved to database! ",
    "|| Update Agent Saved to database! ", "|| Update cached to database! ",
    "|| Update Agent Saved to database! ", "|| Update Agent Saved to database! ",
]


def test_construction_creates_the_eight_tables_beside_the_package_not_in_the_working_dir(unpack_dir, capsys):
    store = cim.ModelStorage(Pipe(), "mem")
    db = unpack_dir / "activity_log.db"
    assert db.exists()
    assert not (unpack_dir.parent / "work" / "activity_log.db").exists()
    assert list(vars(store)) == ["pipeline", "db_path", "memory_name", "id_history"]
    assert store.db_path == "activity_log.db" and store.id_history == []

    lines = capsys.readouterr().out.splitlines()
    assert lines[:3] == [f"Running as EXE, temp path: {unpack_dir}", f"Looking for database at: {db}",
                         "Database exists: False"]
    assert [l for l in lines if l.startswith("|| Update")] == SETUP_LINES
    assert lines.count("Database exists: True") == 8  # seven later set-ups and the existence check
    assert "|| Found Matched ID from memory: mem!" not in lines

    con = sqlite3.connect(db)
    objects = con.execute("SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'").fetchall()
    # each table with the index its loads find active rows through; the tables of per-request
    # records also with the ones their retire and retention statements search, the weight
    # tables with the one their saves' retire statements search
    request_tables = ("model_storage", "model_attn_storage", "agent_attn_storage", "node_storage")
    weight_tables = ("weight_storage", "hnsw_weight_storage", "head_memory_storage")
    assert sorted(objects) == sorted([("table", t) for t in SCHEMA] + [("index", f"{t}_active") for t in SCHEMA]
                                     + [("index", f"{t}_{kind}") for t in request_tables
                                        for kind in ("name_active", "request_rows")]
                                     + [("index", f"{t}_name_active") for t in weight_tables])
    for table, own in SCHEMA.items():
        info = con.execute(f"PRAGMA table_info({table})").fetchall()
        cols = [(c[1], c[2]) for c in info]
        assert cols == [("id", "INTEGER"), ("memory_name", "TEXT"), *own,
                        ("is_active", "INTEGER"), ("created_at", "TIMESTAMP")]
        defaults = {c[1]: c[4] for c in info}
        assert defaults["is_active"] == "0" and defaults["created_at"] == "CURRENT_TIMESTAMP"
    con.close()

    # A second store on the same file finds every table and says so again.
    cim.ModelStorage(Pipe(), "other")
    assert [l for l in capsys.readouterr().out.splitlines() if l.startswith("|| Update")] == SETUP_LINES


def test_one_file_for_every_operation_whatever_the_working_directory(unpack_dir, tmp_path, monkeypatch):
    store = cim.ModelStorage(Pipe(), "mem", "sub.db")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    store.save_model_dict("mem", {"k": [1, 2]}, type="Pipeline")
    # A store built from another working directory reads what the first one wrote.
    again = cim.ModelStorage(Pipe(), "mem", "sub.db")
    assert again.load_model_dict("mem") == {"k": [1, 2]}
    assert again.get_database_path() == str(unpack_dir / "sub.db")
    assert list(elsewhere.iterdir()) == [] and list((tmp_path / "work").iterdir()) == []


def test_script_road_names_the_package_directory_and_keeps_an_absolute_path(in_tmp, capsys, monkeypatch):
    monkeypatch.delenv("CIM_DB_DIR", raising=False)  # the package directory, as when nothing is set
    target = in_tmp / "abs.db"
    store = cim.ModelStorage(Pipe(), "mem", str(target))
    capsys.readouterr()
    assert store.get_database_path() == str(target)
    out = capsys.readouterr().out.splitlines()
    assert out == [f"Running as script, path: {os.path.dirname(os.path.abspath(cim.__file__))}",
                   f"Looking for database at: {target}", "Database exists: True"]


@pytest.mark.parametrize("db_path, error", [
    ("../escaped.db", ValueError),
    ("a/../../escaped.db", ValueError),
    (42, TypeError),
])
def test_a_db_path_that_cannot_be_kept_in_its_folder_is_refused(unpack_dir, db_path, error):
    with pytest.raises(error):
        cim.ModelStorage(Pipe(), "mem", db_path)
    assert not (unpack_dir.parent / "escaped.db").exists()


def test_constructor_arguments():
    with pytest.raises(TypeError):
        cim.ModelStorage(Pipe())
    with pytest.raises(TypeError):
        cim.ModelStorage(Pipe(), "a", "b.db", "extra")


@pytest.fixture
def not_a_database(in_tmp):
    bad = in_tmp / "bad.db"
    bad.write_bytes(b"this is not a database file" * 100)
    return bad


def test_setup_without_a_console_raises_naming_the_file(not_a_database, monkeypatch, capsys):
    monkeypatch.setattr(sys, "stdin", io.StringIO(""))
    monkeypatch.setattr("builtins.input", lambda *_: pytest.fail("prompted without a console"))
    with pytest.raises(sqlite3.DatabaseError) as info:
        cim.ModelStorage(Pipe(), "mem", str(not_a_database))
    assert str(not_a_database) in str(info.value) and "model_storage" in str(info.value)
    assert "|| Cant Update Database: file is not a database" in capsys.readouterr().out


class Console(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("answer", ["", "answered.db"])
def test_setup_dialogue_on_a_console(not_a_database, in_tmp, monkeypatch, capsys, answer):
    prompts = []
    monkeypatch.setattr(sys, "stdin", Console())
    monkeypatch.setattr("builtins.input", lambda p: prompts.append(p) or answer)
    # The existence check then meets the same unreadable file and reports it.
    with pytest.raises(sqlite3.DatabaseError):
        cim.ModelStorage(Pipe(), "mem", str(not_a_database))
    assert prompts == ["|| Insert Database filepath: "] * 8
    out = capsys.readouterr().out
    assert out.count("|| Cant Update Database: ") == 8
    assert out.count("|| Skipping Database Modification...") == (8 if answer == "" else 0)
    if answer:
        con = sqlite3.connect(in_tmp / answer)
        tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
        con.close()
        assert set(SCHEMA) <= tables


def test_a_prompted_path_may_not_leave_the_working_directory(not_a_database, monkeypatch):
    monkeypatch.setattr(sys, "stdin", Console())
    monkeypatch.setattr("builtins.input", lambda p: "../outside.db")
    with pytest.raises(ValueError):
        cim.ModelStorage(Pipe(), "mem", str(not_a_database))
    assert not (not_a_database.parent.parent / "outside.db").exists()


@pytest.mark.parametrize("stored, expected", [
    (["agent-1", "agent-2"], ["agent-1", "agent-2"]),
    ("solo", ["solo"]),
    (None, []),
])
def test_id_history_is_the_stored_agent_ids_as_a_list(in_tmp, capsys, stored, expected):
    db = str(in_tmp / "ids.db")
    cim.ModelStorage(Pipe(), "mem", db).save_peer_needs_dict("mem", [0.5], [1], stored)
    capsys.readouterr()
    store = cim.ModelStorage(Pipe(), "mem", db)
    assert store.id_history == expected and isinstance(store.id_history, list)
    out = capsys.readouterr().out
    assert "|| Found Matched ID from memory: mem!" in out
    assert f"[+] Retrieved Agent ID of mem: result: ({__import__('json').dumps(stored)!r},)" in out
