import os
import time

import pytest


def pytest_configure(config):
    # Tests that need the machine to themselves (the whole demonstration, whose async manager
    # refuses to start on a fully busy machine) run after the parallel run: `make test` runs
    # `-m "not serial"` on every core, then `-m serial` alone.
    config.addinivalue_line("markers", "serial: needs the machine to itself; run apart from the parallel run")


@pytest.fixture(autouse=True, scope="session")
def db_dir(tmp_path_factory):
    """The model store's database lives in a temporary folder for the whole session, so no
    test writes beside the package (subprocesses inherit the setting)."""
    folder = tmp_path_factory.mktemp("db")
    before = os.environ.get("CIM_DB_DIR")
    os.environ["CIM_DB_DIR"] = str(folder)
    yield folder
    if before is None:
        os.environ.pop("CIM_DB_DIR", None)
    else:
        os.environ["CIM_DB_DIR"] = before


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Run a test in a temporary working directory (tests that write files)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


class FakeClock:
    """A wall clock that stands still until a test moves `t`."""

    def __init__(self, start):
        self.t = start

    def __call__(self):
        return self.t


@pytest.fixture
def wall_clock(monkeypatch):
    """Factory: `wall_clock(start)` replaces time.time with a FakeClock starting at `start`."""

    def install(start):
        clock = FakeClock(start)
        monkeypatch.setattr(time, "time", clock)
        return clock

    return install
