"""Peer connection, status, broadcast and the peer-assistance console, over a stand-in link."""
import asyncio
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Link:
    use_async = False

    def __init__(self, trust=1.0, alive=(), votes=None, connect=True):
        self.remote_agents = {"local": {"trust": 1.0}, "peer-1": {"trust": 0.5}}
        self.query_node = type("QN", (), {"peer_trust": trust})()
        self.alive, self.votes, self.connect = list(alive), votes or {}, connect
        self.calls = []

    def connect_to_agent(self, host, port):
        self.calls.append(("connect", host, port))
        if host == "boom":
            raise ConnectionError("refused")
        return object() if self.connect else None

    def get_queue_stats(self):
        return {"queued": 0}

    def broadcast(self, message_type, payload, timeout):
        self.calls.append(("broadcast", threading.get_ident(), timeout))
        return ["peer-1"]

    def _handle_peer_agent_request(self, probs, attn, ids, type, agreement):
        self.calls.append(("handoff", type))
        return probs * 0 + 0.5

    def broadcast_ping(self):
        return self.alive

    def start_server(self):
        self.calls.append(("start_server",))

    def request_prediction_method(self, agent, intent):
        self.calls.append(("predict", agent, intent))
        return f"{agent}:{intent}"

    def request_ensemble_vote(self, agent, intent):
        return self.votes.get(agent)

    def print_network_status(self):
        self.calls.append(("status",))

    def report_failure(self, agent, task, reason):
        self.calls.append(("failure", agent, task, reason))


def make_pipe(link, **attrs):
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.distribution = link
    p.autonomous = False
    p.external_peer_enabled = False
    p.confidence_threshold = 0.45
    p.intents = ["mail"]
    p.agent_id = "agent-A"
    for k, v in attrs.items():
        setattr(p, k, v)
    return p


def test_connect_peers():
    link = Link()
    p = make_pipe(link)
    assert p.connect_peers([]) == []
    out = p.connect_peers([("a", 1), ("boom", 2)])
    assert out == [{"host": "a", "port": 1, "success": True},
                   {"host": "boom", "port": 2, "success": False, "error": "refused"}]
    link.connect = False
    assert p.connect_peers([("a", 1)])[0] == {"host": "a", "port": 1, "success": False}
    for bad, error in ((("a", 1),), TypeError), ([["a", 1]], TypeError), ([("a", 1, 2)], ValueError), \
            ([None], TypeError):
        with pytest.raises(error):
            p.connect_peers(bad)
    p.distribution = None
    with pytest.raises(RuntimeError, match="Distributed inference not initialized"):
        p.connect_peers([("a", 1)])


def test_network_status_and_broadcast():
    link = Link()
    p = make_pipe(link)
    assert p.get_network_status() == {"status": "active", "connected_agents": 2, "queue_stats": {"queued": 0},
                                      "mode": "sync"}
    with pytest.raises(TypeError, match="message_type"):
        p.broadcast_to_peers(1, {})
    with pytest.raises(TypeError, match="payload"):
        p.broadcast_to_peers("x", [])

    async def run():
        return threading.get_ident(), await p.broadcast_to_peers("hello", {"a": 1})

    loop_thread, result = asyncio.run(run())
    assert result == ["peer-1"] and link.calls[-1][1] != loop_thread and link.calls[-1][2] == 10
    p.distribution = None
    assert p.get_network_status() == {"status": "not_initialized"}
    with pytest.raises(RuntimeError, match="Distributed inference not initialized"):
        asyncio.run(p.broadcast_to_peers("x", {}))


def scripted(monkeypatch, answers):
    feed = iter(answers)
    prompts = []

    def fake_input(prompt):
        prompts.append(prompt)
        return next(feed)

    monkeypatch.setattr("builtins.input", fake_input)
    return prompts


PROBS = np.array([[0.2, 0.8]])


@pytest.mark.parametrize("answers, expected_line, handoffs", [
    (["1"], "=== IN-DEVICE PEER REQUEST INITIATED ===", [("handoff", "DevicePeer")]),
    (["N"], "|| Skipping Peer connections, returning previous probs", []),
    ([" 1"], "[-] Invalid choice! returning previous probs", []),
    (["3"], "[-] Invalid choice! returning previous probs", []),
    (["2", ""], "[-] Invalid Choice... returning previous probs.", []),
    (["2", "10.0.0.9", "2"], "[=+=] Successfully connected", [("handoff", "ExternalPeer")]),
])
def test_console_answers(monkeypatch, capsys, answers, expected_line, handoffs):
    link = Link()
    p = make_pipe(link)
    scripted(monkeypatch, answers)
    out = p._handle_distributed_connections(PROBS, None, None, False)
    assert expected_line in capsys.readouterr().out
    assert [c for c in link.calls if c[0] == "handoff"] == handoffs
    assert ("start_server",) not in link.calls
    if answers == ["2", ""]:
        assert ("failure", "agent-A", "processing", "InvalidChoice") in link.calls
    if not handoffs:
        assert out is PROBS


def test_autonomous_and_worker_threads_never_prompt(monkeypatch):
    prompts = scripted(monkeypatch, [])
    link = Link(trust=0.1, alive=["peer-1"])
    p = make_pipe(link, autonomous=True)
    p._handle_distributed_connections(PROBS, None, None, False)
    assert p.autonomous is True and p.external_peer_enabled is True     # never set back to prompting
    q = make_pipe(Link())
    t = threading.Thread(target=q._handle_distributed_connections, args=(PROBS, None, None, False))
    t.start()
    t.join()
    assert prompts == []


def test_refused_connection_and_remote_votes(monkeypatch, capsys):
    link = Link(connect=False)
    p = make_pipe(link)
    scripted(monkeypatch, ["2", "10.0.0.9"])
    p._handle_distributed_connections(PROBS, None, None, False)
    assert "[-] No Peer agents found" in capsys.readouterr().out

    link = Link(alive=["peer-1"], votes={"peer-1": ("code", 0.8)})
    p = make_pipe(link, label_map={"mail": 0, "code": 1})
    scripted(monkeypatch, ["2", "10.0.0.9", "1"])
    probs = np.array([[0.5, 0.5], [0.2, 0.8]])
    out = p._handle_distributed_connections(probs, None, None, False)
    factor = 1 + 0.5 * 0.8                                          # trust of peer-1 x confidence
    expected = probs * [1, factor]
    expected /= expected.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(out, expected)
    assert ("predict", "peer-1", "mail") in link.calls and ("status",) in link.calls
    assert all(c[1] != p for c in link.calls if c[0] == "predict")
