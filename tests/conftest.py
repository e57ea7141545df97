import time

import pytest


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
