import logging
from datetime import datetime

import pytest

import CorvantisIntegratedModule as cim

LOGGER = "CorvantisIntegratedModule"


def make_message(mid, mtype="work", **fields):
    return cim.Message(mid, mtype, "tester", "queue", None, datetime.now(), **fields)


@pytest.fixture
def msg():
    return make_message


@pytest.fixture
def logs(caplog):
    """Every record of the module logger, from any thread; `logs.texts(level)` lists messages."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)

    class Logs:
        def texts(self, level=None):
            return [r.getMessage() for r in caplog.records
                    if r.name == LOGGER and (level is None or r.levelname == level)]

    return Logs()
