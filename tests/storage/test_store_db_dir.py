"""CIM_DB_DIR: the folder of the model store's database for an installed package, read
when a store is built."""
import os
import sqlite3

import pytest

import CorvantisIntegratedModule as cim

PACKAGE_DIR = os.path.dirname(os.path.abspath(cim.__file__))


class Pipe:
    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        return 0


def test_the_database_lives_in_the_chosen_folder(tmp_path, monkeypatch, capsys):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("CIM_DB_DIR", "chosen")  # relative to the working folder of the build
    (work / "chosen").mkdir()
    store = cim.ModelStorage(Pipe(), "mem")
    db = work / "chosen" / "activity_log.db"
    assert store.get_database_path() == str(db)
    assert capsys.readouterr().out.splitlines()[-3:] == [f"Running as script, path: {work / 'chosen'}",
                                                         f"Looking for database at: {db}", "Database exists: True"]
    store.save_model_dict("mem", {"k": 1}, type="Pipeline")
    # Read again from elsewhere: the folder was fixed when the store was built.
    monkeypatch.chdir(tmp_path)
    assert store.load_model_dict("mem") == {"k": 1}
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT COUNT(*) FROM model_storage").fetchone() == (1,)


@pytest.mark.parametrize("db_path", ["../escaped.db", "sub/../../escaped.db"])
def test_a_relative_path_stays_inside_the_chosen_folder(tmp_path, monkeypatch, db_path):
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    with pytest.raises(ValueError, match="leads outside the database directory"):
        cim.ModelStorage(Pipe(), "mem", db_path)
    assert list(tmp_path.parent.glob("escaped.db")) == []


def test_a_folder_that_does_not_exist_is_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path / "missing"))
    with pytest.raises(ValueError, match="CIM_DB_DIR names no existing folder"):
        cim.ModelStorage(Pipe(), "mem")
    assert not (tmp_path / "missing").exists()


def test_an_empty_setting_means_the_package_folder(tmp_path, monkeypatch, capsys):
    monkeypatch.setenv("CIM_DB_DIR", "")
    target = tmp_path / "abs.db"  # absolute, so nothing is written beside the package
    store = cim.ModelStorage(Pipe(), "mem", str(target))
    capsys.readouterr()
    store.get_database_path()
    assert capsys.readouterr().out.splitlines()[0] == f"Running as script, path: {PACKAGE_DIR}"
