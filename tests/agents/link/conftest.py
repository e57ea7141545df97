import pytest

import CorvantisIntegratedModule as cim


class StandInQueryNode:
    """Stands in for the query-node registry: records how the link built it."""

    def __init__(self, pipeline, memory_name, storage):
        self.args = (pipeline, memory_name, storage)


class StandInPipeline:
    pass


@pytest.fixture
def make_link(in_tmp, monkeypatch):
    """Factory for agent links built in a temporary working directory."""
    monkeypatch.setattr(cim, "QueryNode", StandInQueryNode, raising=False)

    def make(pipeline=None, **kwargs):
        return cim.AgentDistributedInference(pipeline or StandInPipeline(), "store", "mem", **kwargs)

    return make


@pytest.fixture
def logs(caplog):
    import logging

    caplog.set_level(logging.DEBUG, logger="CorvantisIntegratedModule")

    class Logs:
        def texts(self, level=None):
            return [r.getMessage() for r in caplog.records
                    if r.name == "CorvantisIntegratedModule" and (level is None or r.levelname == level)]

    return Logs()
