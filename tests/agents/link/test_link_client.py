"""Outgoing connections and exchanges between two links over real mutual TLS on 127.0.0.1."""
import asyncio
import concurrent.futures
import socket
import threading
import time

import pytest

import CorvantisIntegratedModule as cim

KEY = "c" * 64
TOKEN = "deployment-token"


class QueryNode:
    allow = True

    def __init__(self, pipeline, memory_name, storage):
        self.asked = []

    def _establish_peer_nodes(self, peer):
        self.asked.append(peer)
        return self.allow


class Pipeline:
    use_transformer = False

    def __init__(self):
        self.memory = {"mem": {"w": [1, 2]}}
        self._memory_lock = threading.RLock()

    def predict_single(self, text):
        if text == "slow":
            time.sleep(1.0)
        return {"prediction": text, "confidence": 0.75}


@pytest.fixture
def pair(in_tmp, monkeypatch):
    monkeypatch.setattr(cim, "QueryNode", QueryNode)
    server = cim.AgentDistributedInference(Pipeline(), "store", "mem", port=0, secret_key=KEY, shared_auth_token=TOKEN)
    server.start_server()
    client = cim.AgentDistributedInference(Pipeline(), "store", "mem", secret_key=KEY, shared_auth_token=TOKEN)
    yield server, client
    client.stop_server()
    server.stop_server()


@pytest.fixture
def connected(pair):
    server, client = pair
    sock = client.connect_to_agent("127.0.0.1", server.port)
    assert sock is not None
    return server, client, id(server), sock


@pytest.fixture
def silent_peer():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(5)
    yield listener.getsockname()[1]
    listener.close()


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.mark.parametrize("case, line", [
    ("local", "[❌] Cannot connect to 'local'"),
    ("self", "[❌] Rejecting self-connection attempt to 127.0.0.1:5555"),
    ("rate", "[❌] Rate limit exceeded for 127.0.0.1:"),
    ("blocked", "[-] Connection attempt to blocked IP: 127.0.0.1"),
    ("query_node", "denied by query node."),
    ("refused", "[❌] Connection refused by 127.0.0.1:"),
    ("silent", "[❌] Connection timeout to 127.0.0.1:"),
    ("no_client_context", "no client TLS context"),
    ("foreign", "[❌] Failed to connect to 127.0.0.1:"),
])
def test_connect_outcomes(pair, silent_peer, capsys, tmp_path, monkeypatch, case, line):
    server, client = pair
    host, port = "127.0.0.1", server.port
    if case == "local":
        host = "local"
    elif case == "self":
        port = client.port
    elif case == "rate":
        client.connection_timestamps.extend([time.time()] * 20)
    elif case == "blocked":
        client.add_blocked_ip("127.0.0.1")
    elif case == "query_node":
        client.query_node.allow = False
    elif case == "refused":
        port = closed_port()
    elif case == "silent":
        client.connection_timeout = 0.5
        port = silent_peer
    elif case == "no_client_context":
        client.client_ssl_context = None
    elif case == "foreign":
        other = tmp_path / "elsewhere"
        other.mkdir()
        monkeypatch.chdir(other)
        client = cim.AgentDistributedInference(Pipeline(), "store", "mem", secret_key=KEY)
    capsys.readouterr()
    assert client.connect_to_agent(host, port) is None
    assert line in capsys.readouterr().out
    assert client.remote_agents == {} and client.connections == []
    if case == "rate":
        assert {"type": "connection_attempt", "agent": f"127.0.0.1:{port}"} in [e["details"] for e in client.security_log]


def test_registration_and_exchanges(connected):
    server, client, peer, sock = connected
    rec = client.remote_agents[peer]
    assert list(rec) == ["sock", "host", "port", "trust", "last_seen", "failures", "connection_id"]
    assert rec["sock"] is sock and rec["port"] == server.port and len(rec["connection_id"]) == 8
    assert client.connections == [sock] and client.query_node.asked == [peer]
    assert client.request_prediction_method(peer, "one")["prediction"] == "one"
    assert sock.gettimeout() == client.connection_timeout
    assert client.request_prediction(peer, "two")["prediction"] == "two"
    assert client.request_prediction_direct(peer, "three")["prediction"] == "three"
    assert client.pending_requests == {}
    assert client.request_prediction_method("local", "here") == {"prediction": "here", "confidence": 0.75}
    texts = [f"t{i}" for i in range(12)]   # more texts than workers
    assert [r["prediction"] for r in client.request_prediction_batch(peer, texts)] == texts
    assert client.request_prediction_batch(peer, []) == []
    assert client.request_ensemble_vote(peer, "vote") == ("vote", 0.75)
    assert client.request_ensemble_vote("nobody", "vote") is None
    assert client.sync_memory_with_agent(peer, "mem") == {"w": [1, 2]}
    assert client.request_prediction_method("nobody", "x") is None
    assert sock.gettimeout() == client.connection_timeout


def test_late_answer_and_failure_report_do_not_shift_answers(connected):
    server, client, peer, sock = connected
    assert client.request_prediction_method(peer, "slow", timeout=0.2) is None
    assert sock.gettimeout() == client.connection_timeout
    assert client.request_prediction_method(peer, "next")["prediction"] == "next"
    client.report_failure("someone-else", "processing", "boom")
    assert client.request_prediction_method(peer, "after report")["prediction"] == "after report"
    assert client.request_ensemble_vote(peer, "v") == ("v", 0.75)


def test_direct_request_times_out(connected):
    server, client, peer, sock = connected
    with pytest.raises(TimeoutError):
        client.request_prediction_direct(peer, "slow", timeout=0.2)
    assert client.pending_requests == {}


def test_loop_stays_responsive_during_slow_remote_prediction(connected):
    server, client, peer, sock = connected
    ticks = []
    got = []

    async def main():
        async def ticker():
            while not got:
                ticks.append(1)
                await asyncio.sleep(0.01)
        t = asyncio.ensure_future(ticker())
        got.append(await client.request_prediction_async(peer, "slow", callback=got.append))
        await t
    asyncio.run(main())
    assert got[0]["prediction"] == "slow" and got[1] is got[0] and len(ticks) > 5


def test_ping_drops_silent_agents_and_keeps_local(connected, silent_peer):
    server, client, peer, sock = connected
    client.connection_timeout = 0.5
    mute = socket.create_connection(("127.0.0.1", silent_peer))
    client.remote_agents["mute"] = {"sock": mute, "host": "127.0.0.1", "port": silent_peer}
    client.connections.append(mute)
    client.remote_agents["local"] = {"sock": None}
    before = client.remote_agents[peer]["last_seen"]
    assert client.broadcast_ping() == [peer]
    assert set(client.remote_agents) == {peer, "local"} and mute.fileno() == -1 and mute not in client.connections
    assert client.remote_agents[peer]["last_seen"] >= before


def test_failure_report_fan_out_skips_the_failed_and_socketless(connected, pair):
    server, client, peer, sock = connected
    a, a_peer = socket.socketpair()
    a_peer.settimeout(5)
    client.remote_agents.update({"a": {"sock": a}, "local": {"sock": None}})
    client.report_failure(peer, "processing", "x")
    got = client._receive_message(a_peer)
    assert (got["type"], got["failed_agent"], got["task_type"], got["reason"]) == (7, peer, "processing", "x")
    assert "local" in client.remote_agents
    a.close()
    a_peer.close()


def test_disconnect_and_stop_from_a_thread_without_a_loop(connected):
    server, client, peer, sock = connected
    client.disconnect_agent(peer)
    assert peer not in client.remote_agents and client.connections == [] and sock.fileno() == -1
    errors = []

    def stop():
        try:
            client.stop()
        except Exception as e:  # pragma: no cover - the failure is what is reported
            errors.append(e)
    t = threading.Thread(target=stop)
    t.start()
    t.join(10)
    assert errors == [] and client.running is False




@pytest.mark.parametrize("texts, error, match", [
    ("Watching Slack", TypeError, "texts"),                 # one text, not a batch of its characters
    (b"Watching Slack", TypeError, "texts"),
    (["ok", 3], TypeError, "texts"),
    (["t"] * 101, cim.SecurityError, "Batch size must be between 1 and 100"),
    ((f"t{i}" for i in range(10 ** 9)), cim.SecurityError, "Batch size"),   # read no further than the bound
    (["x" * 10_001], cim.SecurityError, "Text exceeds maximum length of 10000"),
])
def test_prediction_batch_is_bounded_as_the_serving_layer_bounds_it(connected, texts, error, match):
    server, client, peer, sock = connected
    sent = []
    client._send_message = lambda s, m: sent.append(m)
    with pytest.raises(error, match=match):
        client.request_prediction_batch(peer, texts)
    assert sent == []


@pytest.mark.parametrize("delay, timeout, outcome", [
    (0.15, 2.0, "answers"),      # answers that take several of the wait's slices
    (1.0, 0.2, TimeoutError),    # the caller's time-out still bounds the whole wait
    (None, 2.0, TimeoutError),   # a request's own TimeoutError comes through as it is
])
def test_prediction_batch_waits_for_answers_in_slices(connected, delay, timeout, outcome):
    server, client, peer, sock = connected

    def ask(agent_id, text, timeout):
        if delay is None:
            raise TimeoutError("the peer did not answer")
        time.sleep(delay)
        return {"prediction": text}

    client.request_prediction = ask
    if outcome == "answers":
        assert [r["prediction"] for r in client.request_prediction_batch(peer, ["a", "b"], timeout)] == ["a", "b"]
    else:
        with pytest.raises(outcome):
            client.request_prediction_batch(peer, ["a", "b"], timeout)


class _Finishing(concurrent.futures.Future):
    """A request's future that finishes before the batch's wait, or when it is looked at once the
    caller's time-out has run out (between the last slice's end and the look that follows it)."""

    def __init__(self, moment, value, deadline):
        super().__init__()
        self.moment, self.value, self.deadline = moment, value, deadline
        if moment == "before_the_wait":
            self.set_result(value)

    def done(self):
        if self.moment == "after_the_last_slice" and time.monotonic() >= self.deadline and not super().done():
            self.set_result(self.value)
        return super().done()


@pytest.mark.parametrize("moment", ["before_the_wait", "after_the_last_slice"])
def test_prediction_batch_answers_a_request_that_finished_at_the_end_of_its_wait(connected, monkeypatch, moment):
    server, client, peer, sock = connected
    timeout = 0.2

    class Pool:
        def __init__(self, max_workers):
            pass

        def submit(self, fn, agent_id, text, limit):
            return _Finishing(moment, {"prediction": text}, time.monotonic() + timeout)

        def shutdown(self, wait=True, cancel_futures=False):
            pass

    monkeypatch.setattr(concurrent.futures, "ThreadPoolExecutor", Pool)
    assert [r["prediction"] for r in client.request_prediction_batch(peer, ["a", "b"], timeout)] == ["a", "b"]


def test_outgoing_processor_retries_and_calls_back(connected, monkeypatch):
    server, client, peer, sock = connected
    calls = []
    attempts = []

    def send(s, message):
        attempts.append(message["n"])
        if message["n"] == "never" or (message["n"] == "twice" and attempts.count("twice") <= 2):
            return False
        return True

    monkeypatch.setattr(type(client), "_send_message", lambda self, s, m: send(s, m))
    client.outgoing_queue.extend([
        {"sock": sock, "message": {"n": "once"}, "callback": lambda r: calls.append(("once", r))},
        {"sock": sock, "message": {"n": "twice"}, "callback": lambda r: calls.append(("twice", r))},
        {"sock": sock, "message": {"n": "never"}, "callback": lambda r: calls.append(("never", r))},
        # an item's own retry budget rules over the link's
        {"sock": sock, "message": {"n": "never"}, "callback": lambda r: calls.append(("own0", r)), "max_retries": 0},
        {"sock": sock, "message": {"n": "never"}, "callback": lambda r: calls.append(("own1", r)), "max_retries": 1},
    ])
    client.running = True
    client.start_queue_processor()
    assert wait_until(lambda: attempts.count("never") == 4 + 1 + 2 and not client.outgoing_queue)
    client.running = False
    client.queue_processor_thread.join(5)
    assert [r for n, r in calls if n == "once"] == [True]
    twice = [r for n, r in calls if n == "twice"]
    assert len(twice) == 3 and isinstance(twice[0], Exception) and twice[-1] is True
    never = [r for n, r in calls if n == "never"]
    assert len(never) == 4 and all(isinstance(r, Exception) for r in never)
    assert [n for n, r in calls if n.startswith("own")].count("own0") == 1
    assert [n for n, r in calls if n.startswith("own")].count("own1") == 2


QUEUE_AT_EXIT = """
import os, sys, threading
os.chdir(sys.argv[1])
import CorvantisIntegratedModule as cim

class QueryNode:
    def __init__(self, *args):
        pass

cim.QueryNode = QueryNode
link = cim.AgentDistributedInference(object(), "store", "mem", secret_key="q" * 64, use_async=False)
link.outgoing_queue.extend({"sock": None, "message": {"n": i}, "max_retries": 10 ** 9} for i in range(4))
link.running = True
link.start_queue_processor()
print("exiting", flush=True)
sys.stdout = open(os.devnull, "w")   # the failing sends report each attempt
"""


def test_a_queue_processor_running_at_exit_does_not_abort_the_process(tmp_path):
    import subprocess
    import sys

    script = tmp_path / "queue_exit.py"
    script.write_text(QUEUE_AT_EXIT)
    for _ in range(3):
        done = subprocess.run([sys.executable, str(script), str(tmp_path)], capture_output=True, text=True, timeout=120)
        assert "exiting" in done.stdout
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])
        assert "terminate called" not in done.stderr


def wait_until(predicate, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def test_health_checks_repeat_while_running(connected, monkeypatch):
    server, client, peer, sock = connected
    pings = []
    monkeypatch.setattr(type(client), "broadcast_ping", lambda self: pings.append(1) or [peer])
    client.remote_agents["other"] = {"sock": sock}
    client._health_check_interval = 0.1
    client.running = True
    client._start_health_checker()
    assert wait_until(lambda: len(pings) >= 3)   # one ping per check, however many agents
    client.running = False
    client._health_thread.join(5)
    assert not client._health_thread.is_alive()
