import os

import pytest


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Run a test in a temporary working directory (tests that write files)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
