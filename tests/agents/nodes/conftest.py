import sqlite3
from types import SimpleNamespace

import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def make_master():
    """Factory of stand-in pipelines with the four attributes the registry reads; the
    defaults are those of a freshly constructed pipeline."""

    def build(confidence_threshold=0.45, final_conf_score=0.0, temperature=1.0, agreement=False):
        return SimpleNamespace(confidence_threshold=confidence_threshold, final_conf_score=final_conf_score,
                               temperature=temperature, agreement=agreement)

    return build


@pytest.fixture
def master(make_master):
    return make_master()


@pytest.fixture
def db_file(in_tmp):
    return str(in_tmp / "nodes.db")


@pytest.fixture
def store(db_file, master):
    return cim.ModelStorage(master, "mem", db_file)


@pytest.fixture
def registry(store, master):
    """Factory: a QueryNode on the real store; the master and other arguments can be replaced."""

    def build(pipeline=None, memory_name="mem", **kwargs):
        return cim.QueryNode(master if pipeline is None else pipeline, memory_name, store, **kwargs)

    return build


@pytest.fixture
def node_rows(db_file, store):
    """(node_id, is_active) of every stored population row of a memory name, oldest first, as
    a reader of the file sees them after a save point (node saves are queued records)."""

    def read(memory_name="mem"):
        store.flush()
        with sqlite3.connect(db_file) as con:
            return con.execute("SELECT node_id, is_active FROM node_storage WHERE memory_name = ? ORDER BY id",
                               (memory_name,)).fetchall()

    return read
