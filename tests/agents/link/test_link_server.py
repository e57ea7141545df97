"""The link's server over real mutual TLS on 127.0.0.1: the handshake and its AGENT_INFO reply,
dispatch by message type, per-connection identity, limits, hostile input, the stop of the
network side and the broadcast to connected peers."""
import hashlib
import hmac
import json
import os
import socket
import struct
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
        self.texts = []

    def predict_single(self, text):
        self.texts.append(text)
        return {"prediction": "spam", "confidence": 0.75, "probabilities": [0.25, 0.75]}


def read_exact(sock, n):
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


def read_raw(sock):
    head = read_exact(sock, 4)
    if len(head) < 4:
        return None
    return read_exact(sock, struct.unpack(">I", head)[0])


def wait_for(predicate, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


@pytest.fixture
def server(make_link):
    link = make_link(Pipeline(), secret_key=KEY, port=0, shared_auth_token=TOKEN)
    link.start_server()
    yield link
    link.stop_server()


@pytest.fixture
def client_link(server, make_link):
    # Same folder, so the same authority; same deployment key.
    return make_link(Pipeline(), secret_key=KEY)


def tls_socket(server, client_link):
    raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    return client_link.client_ssl_context.wrap_socket(raw, server_hostname="localhost")


def dial(server, client_link, token=TOKEN, raw_reply=False):
    """Connect, say hello; returns (socket, the AGENT_INFO reply)."""
    sock = tls_socket(server, client_link)
    hello = {"type": 9, "agent_id": "client", "token": token}
    if token is None:
        del hello["token"]
    assert client_link._send_message(sock, hello)
    reply = read_raw(sock) if raw_reply else client_link._receive_message(sock)
    return sock, reply


def key_of(sock):
    host, port = sock.getsockname()[:2]
    return f"{host}:{port}"


def exchange(client_link, sock, message):
    assert client_link._send_message(sock, message)
    return client_link._receive_message(sock)


@pytest.mark.parametrize("hello_token, shown", [(TOKEN, TOKEN), ("wrong", ""), (None, ""), ("", "")])
def test_handshake_reply_byte_for_byte(server, client_link, hello_token, shown):
    sock, body = dial(server, client_link, token=hello_token, raw_reply=True)
    with sock:
        reply = json.loads(body)
        mac = reply.pop("frame_mac")                      # the seal comes last, after the sorted members
        assert body == sealed(server, json.dumps(dict(sorted(reply.items()))).encode()) and len(mac) == 64
        assert list(reply) == ["agent_id", "agent_name", "capabilities", "nonce", "signature", "timestamp", "token", "type"]
        assert reply["type"] == 9 and reply["agent_id"] == id(server) and reply["agent_name"] == "mem"
        assert reply["capabilities"] == ["prediction", "memory_sync", "ensemble"] and reply["token"] == shown
        signature = reply.pop("signature")
        assert client_link._verify_signature(reply, signature)


def test_dispatch_table_and_request_ids(server, client_link):
    sock, info = dial(server, client_link)
    with sock:
        assert info["type"] == 9
        assert exchange(client_link, sock, {"type": 10, "request_id": "r1"})["type"] == 11
        got = exchange(client_link, sock, {"type": 10, "request_id": "r1"})
        assert (got["type"], got["request_id"]) == (11, "r1")
        # A type the server does not serve is refused, never acknowledged as done.
        for t in (2, 11, 9, "weird", None):
            msg = {"request_id": f"a{t}"} if t is None else {"type": t, "request_id": f"a{t}"}
            got = exchange(client_link, sock, msg)
            assert (got["type"], got["error"], got["request_id"]) == ("error", "Unknown message type", f"a{t}")
            assert "status" not in got
        # One-way messages get no answer: the next reply belongs to the ping after them.
        assert client_link._send_message(sock, {"type": 7, "failed_agent": "x", "task_type": "t"})
        assert client_link._send_message(sock, {"type": 12})
        got = exchange(client_link, sock, {"type": 10, "request_id": "after"})
        assert (got["type"], got["request_id"]) == (11, "after")
        got = exchange(client_link, sock, {"type": 1, "text": "buy now", "request_id": 7})
        assert (got["type"], got["prediction"], got["confidence"], got["request_id"]) == (2, "spam", 0.75, 7)
        assert got["agent_id"] == id(server) and server.pipeline.texts == ["buy now"]
        got = exchange(client_link, sock, {"type": 8, "target_agent": "other", "trust_score": 0.5})
        assert got == {**got, "type": "ack", "status": "trust_updated"} and server.query_node.peer_trust == 0.5


@pytest.mark.parametrize("message, expected", [
    ({"type": 3, "memory_name": "mem", "peer_type": "external"}, {"type": "error", "message": "Insufficient trust level"}),
    ({"type": 5, "text": "hello"}, {"type": "error", "message": "Insufficient trust level"}),
    ({"type": 1, "text": "hello"}, {"type": "error", "message": "Insufficient trust level"}),
])
def test_requests_below_standard_are_refused_on_the_wire(server, client_link, message, expected):
    sock, info = dial(server, client_link, token=None)  # admitted at basic trust only
    with sock:
        got = exchange(client_link, sock, message)
        got.pop("nonce"), got.pop("signature"), got.pop("timestamp", None)
        assert got == expected
    assert server.pipeline.texts == []


def test_wire_memory_sync_vote_and_rate_limit(server, client_link):
    sock, _ = dial(server, client_link)
    with sock:
        got = exchange(client_link, sock, {"type": 3, "memory_name": "mem", "peer_type": "external"})
        assert (got["type"], got["memory_name"], got["data"]) == (4, "mem", {"w": [1, 2]})
        got = exchange(client_link, sock, {"type": 3, "memory_name": "someone_else", "peer_type": "local"})
        assert (got["type"], got["error"]) == (4, "Memory not shared")
        got = exchange(client_link, sock, {"type": 5, "text": "a\x00b\x07c"})
        assert (got["type"], got["prediction"], got["trust_score"]) == (6, "spam", 1.0)
        assert server.pipeline.texts == ["abc"]
        key = key_of(sock)
        server.request_timestamps[key].extend([time.time()] * 40)
        got = exchange(client_link, sock, {"type": 5, "text": "x"})
        assert (got["type"], got["error"]) == (6, "Rate limit exceeded")


def test_events_name_their_own_connection_and_records_go_with_it(server, client_link):
    first, _ = dial(server, client_link, token=None)
    second, _ = dial(server, client_link)
    k1, k2 = key_of(first), key_of(second)
    assert wait_for(lambda: server.temporary_agent_id == k2)
    assert k1 in server.trusted_agents and k2 in server.trusted_agents
    server.add_trusted_agent("operator", "tok")
    # A forged frame on the first connection: the event names the first peer.
    msg = {"type": 10, "nonce": os.urandom(16).hex(), "timestamp": time.time(), "signature": "0" * 64}
    body = json.dumps(msg).encode()
    first.sendall(struct.pack(">I", len(body)) + body)
    assert wait_for(lambda: any(e["event"] == "invalid_signature" for e in server.security_log))
    event = [e for e in server.security_log if e["event"] == "invalid_signature"][-1]
    assert event["details"]["agent_id"] == k1
    assert read_raw(first) is None   # the refused frame ended that connection
    first.close()
    assert wait_for(lambda: k1 not in server.trusted_agents)
    assert k2 in server.trusted_agents and "operator" in server.trusted_agents
    assert exchange(client_link, second, {"type": 10})["type"] == 11
    second.close()
    assert wait_for(lambda: k2 not in server.trusted_agents and not server.socket_owners)
    assert k2 not in server.highly_trusted_peer


def test_silent_client_does_not_delay_another(server, client_link):
    server.connection_timeout = 60
    silent = socket.create_connection(("127.0.0.1", server.port), timeout=10)   # never starts TLS
    try:
        sock, info = dial(server, client_link)
        with sock:
            assert info["type"] == 9
    finally:
        silent.close()


def test_connection_limit(server, client_link):
    server.max_clients = 1
    first, _ = dial(server, client_link)
    with first:
        raw = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        assert raw.recv(1) == b""   # closed before any handshake
        raw.close()
        assert {"ip": "127.0.0.1"} in [e["details"] for e in server.security_log if e["event"] == "connection_limit"]
        assert exchange(client_link, first, {"type": 10})["type"] == 11


def good_frame(link, message):
    msg = dict(message, nonce=os.urandom(16).hex(), timestamp=time.time())
    msg["signature"] = link._sign_message(msg)
    body = sealed(link, json.dumps(dict(sorted(msg.items()))).encode())
    return struct.pack(">I", len(body)) + body


def sealed(link, body):
    """The body with the seal a holder of the link's key puts last: the HMAC of the rest."""
    key = link.secret_key if isinstance(link.secret_key, bytes) else link.secret_key.encode()
    text = body[:-1] if body.endswith(b"}") else body
    mac = hmac.new(key, text + b"}", hashlib.sha256).hexdigest().encode()
    return text + b', "frame_mac": "' + mac + b'"}'


def hostile_inputs(link):
    def framed(body):
        return struct.pack(">I", len(body)) + body
    nonce_reuse = good_frame(link, {"type": 10})
    deep = {"type": 10}
    for _ in range(150):
        deep = {"d": deep}
    stale = {"type": 10, "nonce": os.urandom(16).hex(), "timestamp": time.time() - 1000}
    stale["signature"] = link._sign_message(stale)
    unsigned = {"type": 10, "nonce": os.urandom(16).hex(), "timestamp": time.time()}
    return [
        os.urandom(64),
        b"\x00\x00",                                   # partial prefix, then close
        struct.pack(">I", 2 ** 31),                    # oversize announcement
        struct.pack(">I", 100) + b"{",                 # truncated body
        framed(b"not json"),
        framed(sealed(link, b"not json")),
        framed(b"[1, 2, 3]"),
        framed(sealed(link, json.dumps(deep).encode())),
        framed(sealed(link, json.dumps({"type": 10, "signature": "bad"}).encode())),
        framed(sealed(link, json.dumps(unsigned).encode())),
        framed(json.dumps({"type": 10}).encode()),
        good_frame(link, {"type": 1, "x": {"__ndarray__": True, "data": [1], "shape": [10 ** 12, 10 ** 12]}}),
        good_frame(link, {"type": 1, "x": {"__ndarray__": True, "data": [1], "shape": [1], "dtype": "object"}}),
        framed(sealed(link, json.dumps(dict(sorted(stale.items()))).encode())),
        nonce_reuse + nonce_reuse,
    ]


def test_hostile_input_is_refused_and_the_server_keeps_serving(server, client_link):
    server.connection_timeout = 2   # a cut-short prefix waits this long before the server gives up
    for payload in hostile_inputs(client_link):
        sock, _ = dial(server, client_link)
        with sock:
            sock.sendall(payload)
            # The server ends the connection; nothing it sent answers the hostile frame.
            while True:
                body = read_raw(sock)
                if body is None:
                    break
                assert json.loads(body).get("type") in (11,)   # only the first, genuine ping of a replay
    # Plain TCP where TLS is expected, then garbage: the handshake fails on that connection only.
    plain = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    plain.sendall(os.urandom(200))
    plain.close()
    sock, info = dial(server, client_link)
    with sock:
        assert info["type"] == 9 and exchange(client_link, sock, {"type": 10})["type"] == 11
    events = {e["event"] for e in server.security_log}
    assert {"message_too_large", "invalid_json", "invalid_signature", "replay_refused"} <= events


def test_start_refuses_plain_tcp_when_tls_is_unavailable(make_link):
    link = make_link(Pipeline(), secret_key=KEY, port=0)
    link.ssl_context = None
    with pytest.raises(cim.SecurityError):
        link.start_server()
    assert link.running is False and link.socket is None


def test_plain_server_when_tls_is_switched_off(make_link):
    srv = make_link(Pipeline(), secret_key=KEY, port=0)
    srv.enable_ssl = False
    srv.start_server()
    cli = make_link(Pipeline(), secret_key=KEY)
    try:
        sock = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        with sock:
            assert cli._send_message(sock, {"type": 9, "token": ""})
            assert cli._receive_message(sock)["type"] == 9
            assert exchange(cli, sock, {"type": 10})["type"] == 11
    finally:
        srv.stop_server()


def test_stop_server_says_goodbye_and_closes(server, client_link):
    near, far = socket.socketpair()
    far.settimeout(5)
    server.connections.append(near)
    listener = server.socket
    server.stop_server()
    assert server.running is False and server.connections == [] and listener.fileno() == -1
    assert client_link._receive_message(far)["type"] == 12
    assert near.fileno() == -1
    far.close()
    server.stop_server()   # twice is harmless


def test_second_start_returns_the_running_listener(server):
    assert server.start_server() is server.socket


def test_broadcast_reaches_connected_peers_only(make_link):
    link = make_link(Pipeline(), secret_key=KEY)
    live, live_peer = socket.socketpair()
    dead, _ = socket.socketpair()
    dead.close()
    live_peer.settimeout(5)
    link.remote_agents.update({
        "local": {"sock": None},
        "a": {"sock": live, "host": "127.0.0.1", "port": 1},
        "b": {"sock": None},
        "c": {"sock": dead},
    })
    assert link.broadcast("peer_signal", {"n": 1}, 2.0) == ["a"]
    got = link._receive_message(live_peer)
    assert (got["type"], got["payload"]) == ("peer_signal", {"n": 1})
    assert live.gettimeout() is None   # the bound applies to the send only
    live.close()
    live_peer.close()
