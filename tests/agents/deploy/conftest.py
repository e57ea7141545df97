import asyncio
import socket
import threading
import types

import pytest

import CorvantisIntegratedModule as cim


class StubLink:
    """The agent link's surface a deployment touches, recording server starts and stops.

    `connect_to_agent` makes a real loopback TCP connection (to a listener of its own,
    whatever the host asked for), registers it in `remote_agents` and returns it; the
    accepted ends stay in `far_ends` so that a test can reset a peer. Hosts in `refuse`
    (or every host with `refuse_all`) get None. `_send_message` records, `_receive_message`
    answers from `replies` (agent id -> list of replies)."""

    MSG_TYPES = {"PREDICT_REQUEST": 1, "PREDICT_RESPONSE": 2}
    instances = []

    def __init__(self):
        self.security_level = cim.SecurityLevel.STAGING
        self.auth_token = "link-own-token"
        self.secret_key = "link-own-sign"
        self.running = False
        self.port = 7000
        self.remote_agents = {}
        self.calls = []
        self.fail_start = None
        self.connects = []
        self.refuse = set()
        self.refuse_all = False
        self.trusted = []
        self.sent = []
        self.replies = {}
        self.far_ends = {}
        self.alive = []
        self.pings = 0
        self._listener = None
        self._lock = threading.Lock()
        StubLink.instances.append(self)

    def connect_to_agent(self, host, port):
        with self._lock:
            self.connects.append((host, port, threading.current_thread() is threading.main_thread()))
            if self.refuse_all or host in self.refuse:
                return None
            if self._listener is None:
                self._listener = socket.socket()
                self._listener.bind(("127.0.0.1", 0))
                self._listener.listen()
            sock = socket.create_connection(self._listener.getsockname())
            far, _ = self._listener.accept()
            agent_id = f"agent-{len(self.connects)}"
            self.far_ends[agent_id] = far
            self.remote_agents[agent_id] = {"host": host, "port": port, "sock": sock, "trust": 1.0}
            return sock

    def add_trusted_agent(self, agent_id, agent_token):
        self.trusted.append((agent_id, agent_token))

    def _send_message(self, sock, message):
        self.sent.append((sock, dict(message)))
        return True

    def _receive_message(self, sock):
        for agent_id, info in self.remote_agents.items():
            if info.get("sock") is sock and self.replies.get(agent_id):
                return self.replies[agent_id].pop(0)
        return None

    def broadcast_ping(self):
        self.pings += 1
        return list(self.alive)

    def close(self):
        for info in self.remote_agents.values():
            if info.get("sock") is not None:
                info["sock"].close()
        for far in self.far_ends.values():
            far.close()
        if self._listener is not None:
            self._listener.close()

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
def close_stub_links():
    yield
    for link in StubLink.instances:
        link.close()
    StubLink.instances = []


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


@pytest.fixture
def sleeps(monkeypatch):
    """asyncio.sleep that records each delay, runs `hook(delay)` first and, for the delays
    in `fast` (every delay when `fast` is None), only yields to the loop."""
    real = asyncio.sleep
    rec = types.SimpleNamespace(calls=[], hook=None, fast=None, real=real)

    async def fake(delay, result=None):
        rec.calls.append(delay)
        if rec.hook is not None:
            rec.hook(delay)
        await real(0 if rec.fast is None or delay in rec.fast else delay)
        return result

    monkeypatch.setattr(asyncio, "sleep", fake)
    return rec


def reset(sock):
    """Close `sock` with an RST, so that its peer's end loses its peer address."""
    import struct
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


async def settle(tasks):
    """Cancel and await background tasks a test started."""
    for t in tasks:
        t.cancel()
    return await asyncio.gather(*tasks, return_exceptions=True)
