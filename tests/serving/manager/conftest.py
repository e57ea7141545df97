import asyncio
import logging
import threading
import types

import psutil
import pytest

import CorvantisIntegratedModule as cim


class StubPipeline:
    """A pipeline whose asynchronous prediction has a settable delay and failure."""

    def __init__(self, distribution=None):
        self.delay = 0.0
        self.fail = None
        self.script = []          # per-call outcomes: an exception raises, anything else falls through
        self.calls = []
        self.distribution = distribution
        self.autonomous = False
        self.ensemble = types.SimpleNamespace(explainer=types.SimpleNamespace(supervised_learning=True))

    async def predict_async_await(self, text, timeout=30):
        self.calls.append(text)
        if self.script:
            outcome = self.script.pop(0)
            if isinstance(outcome, BaseException):
                raise outcome
        if self.delay:
            await asyncio.sleep(self.delay)
        if self.fail:
            raise self.fail
        return [0.25, 0.75, text]


class StubLink:
    """The agent link's advanced request, recording what it was given."""

    def __init__(self):
        self.calls = []
        self.delay = 0.0

    async def request_advanced_prediction_async(self, manager, use_transformer=False, agent_id=None,
                                                test_titles=None, label_map=None, rules=None, X=None, y=None,
                                                timeout=30, callback=None):
        self.calls.append(dict(manager=manager, use_transformer=use_transformer, agent_id=agent_id,
                               test_titles=test_titles, label_map=label_map, rules=rules, X=X, y=y,
                               timeout=timeout))
        if self.delay:
            await asyncio.sleep(self.delay)
        return ([{"index": 0}], "label-a", 0.9)


@pytest.fixture
def quick_cpu(monkeypatch):
    # The processor sample takes a second on the real library; the gate's arithmetic is the same.
    monkeypatch.setattr(psutil, "cpu_percent", lambda interval=None: 5.0)


@pytest.fixture
def make_manager(in_tmp, quick_cpu):
    made = []

    def build(level=cim.SecurityLevel.DEVELOPMENT, pipeline=None, prediction_manager="PM", **kwargs):
        m = cim.PipelineAsyncManager(pipeline if pipeline is not None else StubPipeline(StubLink()),
                                     prediction_manager, security_level=level, **kwargs)
        m.config.max_cpu_percent = 100
        made.append(m)
        return m

    yield build
    for m in made:
        m.stop(timeout=2, force=True)


@pytest.fixture
def module_log(caplog):
    caplog.set_level(logging.DEBUG, logger="CorvantisIntegratedModule")
    return caplog


@pytest.fixture
def mh():
    import types

    def messages(caplog, level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == "CorvantisIntegratedModule" and (level is None or r.levelno == level)]

    def named(name):
        return [t for t in threading.enumerate() if t.name == name and t.is_alive()]

    return types.SimpleNamespace(messages=messages, named=named, StubPipeline=StubPipeline, StubLink=StubLink)
