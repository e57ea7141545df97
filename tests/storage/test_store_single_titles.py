"""The record each single title leaves reaches the store: the writer, woken once per burst of
records, writes them without a save point (also after it went back to waiting), a save writes
whatever is still queued, and a program that ends without closing anything writes the rest."""
import contextlib
import io
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

TITLES = [t for t, _ in make_titles(90, 21)]


@pytest.fixture
def folder(exit_store, tmp_path, monkeypatch):
    """A copy of the saved 3-class pipeline's folder, the working folder of the test."""
    saved, _, _ = exit_store
    for name in os.listdir(saved):
        if name.endswith((".db", ".db-wal")):
            shutil.copy(os.path.join(saved, name), tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    return tmp_path


def records(folder):
    """Per-request records in the file, read by a connection of its own (no save point)."""
    (db,) = [n for n in os.listdir(folder) if n.endswith(".db")]
    con = sqlite3.connect(str(folder / db))
    try:
        return con.execute("SELECT COUNT(*) FROM model_storage WHERE model_type = 'prediction'").fetchone()[0]
    finally:
        con.close()


def restored(name):
    p = cim.IntegratedPipeline(memory_name=name)
    p.autonomous = True
    assert p.load_model_memory()[0]
    p.storage.request_history_limit = 100000
    return p


def test_every_single_title_is_written_by_the_writer_and_at_a_save(folder, exit_store):
    _, _, name = exit_store
    with contextlib.redirect_stdout(io.StringIO()):
        p = restored(name)
        start = records(folder)
        asked = 0
        # Bursts apart: the writer has gone back to waiting before each one, and a record of
        # the burst has to wake it.
        for burst in (TITLES[:20], TITLES[20:21], TITLES[21:45]):
            for t in burst:
                p.predict_single(t)
            asked += len(burst)
            deadline = time.monotonic() + 120  # a bound for a stalled writer, not a speed
            while records(folder) - start < asked and time.monotonic() < deadline:
                time.sleep(0.02)
            assert records(folder) - start == asked
        for t in TITLES[45:]:
            p.predict_single(t)
        p.storage.flush()
    assert records(folder) - start == len(TITLES)


def test_records_of_single_titles_queued_at_exit_are_written(folder, exit_store):
    _, _, name = exit_store
    start = records(folder)
    script = textwrap.dedent(f"""
        import contextlib, io, sys
        with contextlib.redirect_stdout(io.StringIO()):
            import CorvantisIntegratedModule as cim
            p = cim.IntegratedPipeline(memory_name={name!r})
            p.autonomous = True
            assert p.load_model_memory()[0]
            p.storage.request_history_limit = 100000
            for t in {TITLES!r}:
                p.predict_single(t)
        # ends here: no save, no flush, no shutdown
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    assert records(folder) - start == len(TITLES)
