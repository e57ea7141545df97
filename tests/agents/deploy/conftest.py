import asyncio
import types

import pytest

import CorvantisIntegratedModule as cim


class StubLink:
    """The agent link's surface a deployment touches, recording server starts and stops."""

    def __init__(self):
        self.security_level = cim.SecurityLevel.STAGING
        self.auth_token = "link-own-token"
        self.secret_key = "link-own-sign"
        self.running = False
        self.port = 7000
        self.remote_agents = {}
        self.calls = []
        self.fail_start = None

    def start_server(self):
        self.calls.append("start")
        if self.fail_start:
            raise self.fail_start
        self.running = True

    def stop_server(self):
        self.calls.append("stop")
        self.running = False


class StubPipeline:
    """The pipeline attributes a deployment and its managers read."""

    def __init__(self):
        self.memory_name = "mem-a"
        self.autonomous = False
        self.security_level = None
        self.distribution = StubLink()
        self.timeout = 120
        self.confidence_threshold = 0.45
        self.use_transformer = False
        self.error_decay = 0.85
        self.intents = None
        self.knn_tf = None
        self.model2 = None
        self.model3 = None
        self.single = []
        self.single_result = None
        self.ensemble = types.SimpleNamespace(explainer=types.SimpleNamespace(supervised_learning=True))

    def predict_single(self, text):
        self.single.append(text)
        if self.single_result is not None:
            return self.single_result
        return {"prediction": f"label-{text}", "confidence": 0.8}

    async def predict_async_await(self, text, timeout=30):
        return [0.2, 0.8, f"label-{text}"]


class StubPeerAgent:
    """Stand-in fallback agent: keeps its construction arguments."""

    instances = []

    def __init__(self, peer_id, port=5000, secret_key=None, manager=None, pipeline=None):
        if not isinstance(secret_key, str):
            raise TypeError("secret_key must be text")
        self.peer_id, self.port, self.secret_key = peer_id, port, secret_key
        self.manager, self.pipeline = manager, pipeline
        self.running = False
        self.stops = 0
        StubPeerAgent.instances.append(self)

    def stop_server(self):
        self.stops += 1


@pytest.fixture(autouse=True)
def quiet_cpu(monkeypatch):
    # The manager's start refuses on a busy host; its resource gate is tested with the manager.
    import psutil
    monkeypatch.setattr(psutil, "cpu_percent", lambda interval=None: 5.0)


@pytest.fixture
def env(tmp_path, monkeypatch):
    """Working folder, a small labels file by absolute path, and a stand-in fallback agent."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.delenv("DISCOVERY_SECRET", raising=False)
    monkeypatch.setattr(cim, "ConsecutivePeerAgent", StubPeerAgent, raising=False)
    StubPeerAgent.instances = []
    labels = tmp_path / "labels.csv"
    labels.write_text("title,label\nopen report,work\nplay chess,game\n")
    return types.SimpleNamespace(path=tmp_path, labels=str(labels))


@pytest.fixture
def make_deployment(env):
    def make(pipeline=None, **kw):
        pipe = pipeline if pipeline is not None else StubPipeline()
        kw.setdefault("security_level", "DEVELOPMENT")
        kw.setdefault("enable_peers", False)
        return cim.CohesiveAgentDeployment(pipe, "mem", env.labels, "title", "label", **kw)

    return make
