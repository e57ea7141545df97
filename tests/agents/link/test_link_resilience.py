"""The link under failure and attack, over real TLS on 127.0.0.1: exit with servers and open
sessions, links both ways between two agents of one host, idle and dripping connections
beside an honest peer, the interaction log under many short connections, and start/stop of
the network side (one after another, and racing)."""
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import CorvantisIntegratedModule as cim

KEY = "e" * 64
TOKEN = "shared-token"


class Pipeline:
    use_transformer = False

    def __init__(self):
        self.memory = {"mem": {"w": [1, 2]}}
        self._memory_lock = threading.RLock()

    def predict_single(self, text):
        return {"prediction": f"label:{text}", "confidence": 0.75}


@pytest.fixture
def make(in_tmp, admitting_nodes):
    made = []

    def build(serve=True, **kwargs):
        link = cim.AgentDistributedInference(Pipeline(), "store", "mem", port=0, secret_key=KEY,
                                             shared_auth_token=TOKEN, **kwargs)
        if serve:
            link.start_server()
        made.append(link)
        return link

    yield build
    for link in made:
        link.stop_server()


def live_threads():
    return {t for t in threading.enumerate() if t.is_alive()}


# ---- exit ------------------------------------------------------------------------------------

EXIT_SCRIPT = textwrap.dedent("""
    import atexit, os, socket, subprocess, sys, threading, time
    os.chdir(sys.argv[1])
    import CorvantisIntegratedModule as cim

    class QueryNode:
        def __init__(self, *args):
            self.peer_trust = 1.0
        def _establish_peer_nodes(self, peer):
            return True

    slow_started = threading.Event()

    class Pipeline:
        use_transformer = False
        def __init__(self):
            self.memory = {}
            self._memory_lock = threading.RLock()
        def predict_single(self, text):
            if text == "slow":             # outlasts the stop's wait for its sessions
                slow_started.set()
                time.sleep(6)
            return {"prediction": text, "confidence": 0.5}

    cim.QueryNode = QueryNode
    CLIENT = (
        "import sys, CorvantisIntegratedModule as cim\\n"
        "class QueryNode:\\n"
        "    def __init__(self, *args): self.peer_trust = 1.0\\n"
        "    def _establish_peer_nodes(self, peer): return True\\n"
        "cim.QueryNode = QueryNode\\n"
        "link = cim.AgentDistributedInference(object(), 'store', 'cli', secret_key='e' * 64, shared_auth_token='tok')\\n"
        "link.connect_to_agent('127.0.0.1', int(sys.argv[1]))\\n"
        "link.request_prediction_direct(next(iter(link.remote_agents)), 'slow')\\n")
    links = [cim.AgentDistributedInference(Pipeline(), "store", "mem", port=0, secret_key="e" * 64,
                                           shared_auth_token="tok") for _ in range(2)]
    for link in links:
        link.start_server()
    a, b = links
    assert b.connect_to_agent("127.0.0.1", a.port) is not None
    assert a.connect_to_agent("127.0.0.1", b.port) is not None
    assert b.request_prediction_direct(id(a), "hello")["prediction"] == "hello"
    idle = socket.create_connection(("127.0.0.1", a.port))   # a session still in its handshake
    # a fallback peer agent serving over the link's TLS, with a conversation open
    import time, types
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    pipeline = types.SimpleNamespace(distribution=a, confidence_threshold=0.5, use_transformer=False,
                                     predict_single=lambda t: {"prediction": t, "confidence": 0.9})
    fallback = cim.ConsecutivePeerAgent("fb", port, "fallback-key", None, pipeline)
    fallback.start_server()
    while not fallback.running:
        time.sleep(0.01)
    talking = socket.create_connection(("127.0.0.1", port))
    if sys.argv[2] == "busy":
        # A peer in another process asks for a prediction that is still running at exit.
        child = subprocess.Popen([sys.executable, "-c", CLIENT, str(a.port)])
        atexit.register(child.kill)
        assert slow_started.wait(60)
    if sys.argv[2] == "stopped":
        a.stop_server()
        b.stop_server()
        fallback.stop_server()
    print("exiting", flush=True)
""")


@pytest.mark.parametrize("mode", ["running", "stopped", "busy"],
                         ids=["servers-running", "after-stop", "prediction-running"])
def test_exit_with_servers_and_open_sessions_is_clean(tmp_path, mode):
    script = tmp_path / "exit_script.py"
    script.write_text(EXIT_SCRIPT)
    for run in range(2):
        folder = tmp_path / f"run{run}"
        folder.mkdir()
        done = subprocess.run([sys.executable, str(script), str(folder), mode], capture_output=True, text=True,
                              timeout=180)
        assert "exiting" in done.stdout, (done.returncode, done.stderr[-2000:])
        assert done.returncode == 0, (done.returncode, done.stderr[-2000:])


# ---- both ways -------------------------------------------------------------------------------

def test_two_agents_of_one_host_link_both_ways(make):
    a, b = make(), make()
    assert a.connect_to_agent("127.0.0.1", b.port) is not None
    assert b.connect_to_agent("127.0.0.1", a.port) is not None
    assert a.request_prediction_direct(id(b), "from a")["prediction"] == "label:from a"
    assert b.request_prediction_direct(id(a), "from b")["prediction"] == "label:from b"
    # The same agent dialling a second time while its first link stands is refused, and told
    # so before any introduction: its dial fails and the first link keeps working.
    assert a.connect_to_agent("127.0.0.1", b.port) is None
    assert a.request_prediction_direct(id(b), "again")["prediction"] == "label:again"


def test_a_stop_after_the_peer_stopped_says_nothing_of_an_error(make, capsys):
    a, b = make(), make()
    assert a.connect_to_agent("127.0.0.1", b.port) is not None
    b.stop_server()
    time.sleep(0.3)                     # the peer's goodbye and close reach a's socket
    capsys.readouterr()
    a.stop_server()
    out = capsys.readouterr().out
    assert "ERROR" not in out and "Errno" not in out and "Send error" not in out, out


def test_direct_request_without_a_socket_fails_at_once(make):
    a = make(serve=False)
    a.remote_agents["ghost"] = {"host": "127.0.0.1", "port": 1, "sock": None, "trust": 1.0}
    began = time.monotonic()
    with pytest.raises(ConnectionError, match="ghost"):
        a.request_prediction_direct("ghost", "x", timeout=30)
    assert time.monotonic() - began < 2


# ---- idle and slow connections ---------------------------------------------------------------

def test_idle_connections_from_one_address_leave_room_for_an_honest_peer(make):
    server = make()
    server.max_connections_per_minute = 1000
    for ip in ("127.0.0.1", "127.0.0.2"):       # both addresses may connect: 127.0.0.2 misbehaves
        server.add_allowed_ip(ip)
    idle = []
    try:
        for _ in range(80):
            s = socket.socket()
            s.bind(("127.0.0.2", 0))
            try:
                s.connect(("127.0.0.1", server.port))
            except OSError:
                s.close()
                continue
            idle.append(s)
        time.sleep(0.3)
        honest = make(serve=False)
        assert honest.connect_to_agent("127.0.0.1", server.port) is not None
        assert honest.request_prediction_direct(id(server), "still served")["prediction"] == "label:still served"
        assert {"ip": "127.0.0.2"} in [e["details"] for e in server.security_log
                                       if e["event"] == "connection_limit"]
    finally:
        for s in idle:
            s.close()


def test_a_plain_tcp_flood_at_the_rate_limit_locks_no_honest_peer_out(make, closed_by_peer):
    # Every connection here comes from 127.0.0.1, as in a deployment of agents on one host.
    server = make()
    before = make(serve=False)
    assert before.connect_to_agent("127.0.0.1", server.port) is not None
    flood = []
    try:
        for _ in range(server.max_connections_per_minute + 10):   # never a byte, never TLS
            flood.append(socket.create_connection(("127.0.0.1", server.port), timeout=10))
        time.sleep(0.3)
        after = make(serve=False)
        assert after.connect_to_agent("127.0.0.1", server.port) is not None
        assert after.request_prediction_direct(id(server), "new")["prediction"] == "label:new"
        assert before.request_prediction_direct(id(server), "kept")["prediction"] == "label:kept"
        # The server holds at most its per-address bound of them: the oldest were closed.
        assert closed_by_peer(flood) >= len(flood) - 16
    finally:
        for s in flood:
            s.close()


def test_authenticated_sessions_keep_the_per_minute_limit(make):
    server = make()
    server.max_connections_per_minute = 2
    peers = [make(serve=False) for _ in range(3)]
    assert [p.connect_to_agent("127.0.0.1", server.port) is not None for p in peers] == [True, True, False]
    assert {"ip": "127.0.0.1"} in [e["details"] for e in server.security_log if e["event"] == "connection_rate"]


@pytest.mark.parametrize("authenticate, stays", [(True, True), (False, False)],
                         ids=["idle-authenticated-session-stays", "silent-unauthenticated-connection-is-cut"])
def test_only_connections_that_never_authenticated_are_cut_when_silent(make, authenticate, stays):
    server = make()
    server.connection_timeout = 1                     # the server's deadline, shortened
    client = make(serve=False)
    if authenticate:
        assert client.connect_to_agent("127.0.0.1", server.port) is not None
        sock = client.remote_agents[id(server)]["sock"]
    else:
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        sock = client.client_ssl_context.wrap_socket(raw, server_hostname="localhost")
    try:
        time.sleep(2.5)                               # silent well past the deadline
        if stays:
            assert client.request_prediction_direct(id(server), "after a pause")["prediction"] == \
                "label:after a pause"
            assert client.remote_agents[id(server)]["sock"] is sock   # the same session, not a new one
        else:
            sock.settimeout(5)
            assert sock.recv(1) == b""
    finally:
        if not authenticate:
            sock.close()


def test_an_unauthenticated_frame_may_not_be_large(make):
    import struct

    server = make()
    client = make(serve=False)
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    with client.client_ssl_context.wrap_socket(raw, server_hostname="localhost") as sock:
        sock.sendall(struct.pack(">I", 1 << 20))       # a 1 MiB hello: refused before a byte of it is read
        assert sock.recv(1) == b""
    assert any(e["event"] == "message_too_large" for e in server.security_log)
    # Once authenticated, the same size is a frame like any other.
    sock = client.connect_to_agent("127.0.0.1", server.port)
    assert sock is not None
    assert client._send_message(sock, {"type": client.MSG_TYPES["PING"], "pad": "x" * (1 << 20)})
    sock.settimeout(10)
    assert client._receive_message(sock)["type"] == client.MSG_TYPES["PONG"]


def test_a_dripping_frame_is_cut_at_its_deadline(make):
    server = make()
    server.connection_timeout = 1
    client = make(serve=False)
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    sock = client.client_ssl_context.wrap_socket(raw, server_hostname="localhost")
    with sock:
        sock.sendall(b"\x00\x00\x01\x00")      # a 256-byte hello, then a byte every 0.3 s
        began = time.monotonic()
        cut = False
        while time.monotonic() - began < 6:
            try:
                sock.sendall(b"{")
                sock.settimeout(0.3)
                if sock.recv(1) == b"":
                    cut = True
                    break
            except socket.timeout:
                continue
            except OSError:
                cut = True
                break
        assert cut and time.monotonic() - began < 4


# ---- bounded memory --------------------------------------------------------------------------

def test_interaction_log_keeps_nothing_of_closed_connections(make):
    server = make()
    server.max_connections_per_minute = 10_000
    for i in range(60):
        client = make(serve=False)
        assert client.connect_to_agent("127.0.0.1", server.port) is not None
        assert client.request_prediction_direct(id(server), f"t{i}")["prediction"] == f"t{i}".join(["label:", ""])
        client.stop_server()
    deadline = time.monotonic() + 10
    while server.agent_comm_log and time.monotonic() < deadline:
        time.sleep(0.05)
    assert server.agent_comm_log == {}
    # however many agents write, the log's total stays bounded
    for agent in range(40):
        for n in range(500):
            server._log_interaction(f"agent{agent}", "prediction", 0.5)
    assert sum(len(v) for v in server.agent_comm_log.values()) <= 10_000


def test_refused_connections_do_not_push_attacks_out_of_the_security_log(make):
    link = make(serve=False)
    link._log_security_event("invalid_signature", {"agent_id": "x"})
    for _ in range(3000):
        link._log_security_event("connection_limit", {"ip": "127.0.0.2"})
    assert link.security_log[0]["event"] == "invalid_signature"
    assert sum(e["event"] == "connection_limit" for e in link.security_log) <= 200


@pytest.mark.parametrize("ip", ["10.0.0.0/33", "300.1.1.1", "not an address"])
def test_unusable_addresses_are_not_stored(make, ip):
    link = make(serve=False)
    with pytest.raises(ValueError, match="Argument 'ip'"):
        link.add_blocked_ip(ip)
    assert ip not in link.blocked_ips
    link.add_blocked_ip("10.0.0.0/8")
    assert "10.0.0.0/8" in link.blocked_ips


def test_port_out_of_range_is_refused(make):
    with pytest.raises(ValueError, match="Argument 'port'"):
        cim.AgentDistributedInference(Pipeline(), "store", "mem", port=70000, secret_key=KEY)


# ---- start and stop --------------------------------------------------------------------------

def test_start_stop_start_on_one_port_and_no_thread_outlives_the_stop(make):
    before = live_threads()
    link = make()
    port = link.port
    peer = make(serve=False)
    assert peer.connect_to_agent("127.0.0.1", port) is not None
    link.stop_server()
    assert live_threads() - before == set()              # accept loop and sessions joined
    link.start_server()                                   # the same port, at once
    assert link.port == port
    other = make(serve=False)
    assert other.connect_to_agent("127.0.0.1", port) is not None
    assert other.request_prediction_direct(id(link), "back")["prediction"] == "label:back"


def test_a_stop_wakes_a_session_still_in_its_tls_handshake(make):
    # The handshake deadline (15 s) is far beyond the stop's join limit, so a session the
    # stop cannot wake would still be alive after it.
    before = live_threads()
    link = make()
    silent = socket.create_connection(("127.0.0.1", link.port))
    try:
        deadline = time.monotonic() + 10
        while len(live_threads() - before) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)                               # accept loop plus the session
        link.stop_server()
        assert [t for t in live_threads() - before if t.is_alive()] == []
    finally:
        silent.close()


def test_racing_starts_and_stops_end_stopped_with_no_thread_left(make):
    link = make(serve=False)
    link.start_server()
    port = link.port
    before = live_threads()
    errors = []

    def churn(i):
        try:
            for _ in range(3):
                link.start_server() if i % 2 else link.stop_server()
        except Exception as e:   # noqa: BLE001 - any error is the failure this test looks for
            errors.append(e)

    threads = [threading.Thread(target=churn, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    link.stop_server()
    assert errors == []
    assert not link.running
    left = [t for t in live_threads() - before if t.is_alive()]
    assert left == [], left
    link.start_server()
    assert link.port == port


# ---- authentication before parsing -----------------------------------------------------------

def test_a_forged_ten_mebibyte_frame_is_refused_unparsed(make, monkeypatch):
    import json
    import struct

    link = make(serve=False)
    link.max_message_size = 11 * 2 ** 20
    parsed = []
    real_loads = json.loads
    monkeypatch.setattr(json, "loads", lambda *a, **k: parsed.append(1) or real_loads(*a, **k))
    text = b'{"type": 1, "text": "' + b"x" * (10 * 2 ** 20) + b'"'
    body = text + b', "frame_mac": "' + b"0" * 64 + b'"}'
    a, b = socket.socketpair()
    with a, b:
        b.settimeout(10)
        writer = threading.Thread(target=a.sendall, args=(struct.pack(">I", len(body)) + body,))
        writer.start()
        assert link._receive_message(b) is None
        writer.join(10)
    assert parsed == []
    assert link.security_log[-1]["event"] == "invalid_signature"
