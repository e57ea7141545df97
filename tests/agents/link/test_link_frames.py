"""Wire frames of the agent link over real socket pairs and loopback TLS: the array codec,
member order, chunk pauses, exact reads, and refusal of oversize, truncated, malformed,
forged, stale and replayed frames."""
import hashlib
import hmac
import json
import math
import os
import random
import socket
import struct
import threading
import time

import numpy as np
import pytest

KEY = "f" * 64


@pytest.fixture
def link(make_link):
    link = make_link(secret_key=KEY)
    link.temporary_agent_id = "peer:1"
    return link


@pytest.fixture
def pair():
    a, b = socket.socketpair()
    a.settimeout(5)
    b.settimeout(5)
    yield a, b
    a.close()
    b.close()


def frame(link, message, sign=True, nonce=True, stamp=True):
    msg = dict(message)
    if nonce:
        msg.setdefault("nonce", os.urandom(16).hex())
    if stamp:
        msg.setdefault("timestamp", time.time())
    if sign:
        msg["signature"] = link._sign_message(msg)
    body = sealed(link, json.dumps(dict(sorted(msg.items()))).encode())
    return struct.pack(">I", len(body)) + body


def sealed(link, body):
    """The body with the seal a holder of the link's key puts last: the HMAC of the rest."""
    key = link.secret_key if isinstance(link.secret_key, bytes) else link.secret_key.encode()
    text = body[:-1] if body.endswith(b"}") else body
    mac = hmac.new(key, text + b"}", hashlib.sha256).hexdigest().encode()
    return text + b', "frame_mac": "' + mac + b'"}'


def framed(body):
    return struct.pack(">I", len(body)) + body


def read_exact(sock, n):
    # A socket with a time-out may hand back part of what MSG_WAITALL asked for.
    data = b""
    while len(data) < n:
        piece = sock.recv(n - len(data))
        if not piece:
            break
        data += piece
    return data


def read_raw(sock):
    n = struct.unpack(">I", read_exact(sock, 4))[0]
    return read_exact(sock, n)


@pytest.mark.parametrize("value", [
    np.arange(6, dtype=np.int64).reshape(2, 3),
    np.array(2.5),
    np.zeros((0,)),
    np.array([1.0, float("nan"), -np.inf]),
    np.array([True, False]),
    np.array(["ab", "c"]),
    np.arange(4, dtype=np.uint8),
])
def test_arrays_round_trip(link, pair, value):
    a, b = pair
    assert link._send_message(a, {"type": 2, "x": value, "t": (1, 2)})
    got = link._receive_message(b)
    assert got["t"] == [1, 2]
    assert got["x"].dtype == value.dtype and got["x"].shape == value.shape
    np.testing.assert_array_equal(got["x"], value)


def test_member_order_ascii_body_and_caller_message_unchanged(link, pair):
    a, b = pair
    message = {"type": 10, "timestamp": 5.0, "text": "café", "nested": {"z": 1, "a": 2}, "x": np.arange(2.0)}
    assert link._send_message(a, message)
    body = read_raw(b)
    assert max(body) < 0x80 and b"caf\\u00e9" in body
    decoded = json.loads(body)
    # sorted members, then the seal: the HMAC of the body before it
    assert list(decoded) == ["nested", "nonce", "signature", "text", "timestamp", "type", "x", "frame_mac"]
    assert sealed(link, body[:body.rindex(b', "frame_mac"')] + b"}") == body
    assert list(decoded["nested"]) == ["z", "a"]
    assert list(decoded["x"]) == ["__ndarray__", "data", "shape", "dtype"]
    assert set(message) == {"type", "timestamp", "text", "nested", "x"} and isinstance(message["x"], np.ndarray)


@pytest.mark.parametrize("size, pauses", [(400, 0), (8191, 0), (8192, 1), (8193, 1), (16384, 2)])
def test_pause_after_each_full_piece(link, pair, monkeypatch, size, pauses):
    a, b = pair
    base = len(read_raw_after(link, a, b, {"type": 1, "timestamp": 1.5, "pad": ""}))
    naps = []
    monkeypatch.setattr(time, "sleep", lambda s: naps.append(s))
    body = read_raw_after(link, a, b, {"type": 1, "timestamp": 1.5, "pad": "x" * (size - base)})
    assert len(body) == size and naps == [0.001] * pauses


def read_raw_after(link, a, b, message):
    result = {}
    t = threading.Thread(target=lambda: result.setdefault("body", read_raw(b)))
    t.start()
    assert link._send_message(a, message)
    t.join(10)
    return result["body"]


def test_size_limits(link, pair, make_link):
    a, b = pair
    link.max_message_size = 5000
    stamp = float(int(time.time()))
    head = len(frame(link, {"type": 1, "timestamp": stamp, "pad": ""})) - 4
    ok_frame = frame(link, {"type": 1, "timestamp": stamp, "pad": "y" * (5000 - head)})
    assert len(ok_frame) - 4 == 5000
    a.sendall(ok_frame)
    assert link._receive_message(b)["pad"].startswith("y")
    # 5001 bytes announced: refused unread, and the stream is shut down.
    a.sendall(struct.pack(">I", 5001) + b"{")
    assert link._receive_message(b) is None
    assert link.security_log[-1]["event"] == "message_too_large" and link.security_log[-1]["details"] == {"size": 5001}
    with pytest.raises(OSError):   # the receiver shut the stream: it cannot find the next frame
        for _ in range(3):
            a.sendall(b"x" * 100000)
    # The sender refuses a body above its own limit and writes nothing.
    c, d = socket.socketpair()
    d.settimeout(0.2)
    assert link._send_message(c, {"type": 1, "pad": "z" * 6000}) is False
    with pytest.raises(socket.timeout):
        d.recv(1)
    c.close()
    d.close()


def refusals(link):
    good = {"type": 10}
    deep_body = ('{"signature": "00", "type": 1, "v": ' + "[" * 120 + "]" * 120 + "}").encode()
    forged = frame(link, good)
    at = forged.index(b'"signature": "') + 14
    forged = forged[:at] + (b"0" if forged[at:at + 1] != b"0" else b"1") + forged[at + 1:]
    return [
        ("bad json", framed(sealed(link, b"{nope")), "invalid_json"),
        ("empty body", struct.pack(">I", 0), "invalid_signature"),
        ("not utf-8", framed(sealed(link, b"\xff\xfe")), "invalid_json"),
        ("deep nesting", framed(sealed(link, deep_body)), "invalid_json"),
        ("unsealed", framed(json.dumps({"type": 10}).encode()), "invalid_signature"),
        ("no signature", frame(link, good, sign=False), "invalid_signature"),
        ("bad signature", forged, "invalid_signature"),
        ("not an object", struct.pack(">I", 2) + b"[]", "invalid_signature"),
        ("no nonce", frame(link, good, nonce=False), "replay_refused"),
        ("stale", frame(link, {"type": 10, "timestamp": time.time() - 500}), "replay_refused"),
        ("unparsable stamp", frame(link, {"type": 10, "timestamp": "yesterday"}), "invalid_signature"),
        ("dtype object", frame(link, {"type": 1, "x": {"__ndarray__": True, "data": [1], "shape": [1], "dtype": "object"}}), None),
        ("shape bomb", frame(link, {"type": 1, "x": {"__ndarray__": True, "data": [1], "shape": [10 ** 12, 10 ** 12], "dtype": "float64"}}), None),
        ("negative shape", frame(link, {"type": 1, "x": {"__ndarray__": True, "data": [], "shape": [-1, 0]}}), None),
        ("text width bomb", frame(link, {"type": 1, "x": {"__ndarray__": True, "data": [5], "shape": [1], "dtype": "U999999999"}}), None),
        ("no shape", frame(link, {"type": 1, "x": {"__ndarray__": True, "data": [1.0]}}), None),
    ]


def test_refused_frames_and_the_next_good_frame(link, pair):
    a, b = pair
    for name, raw, event in refusals(link):
        before = len(link.security_log)
        a.sendall(raw)
        assert link._receive_message(b) is None, name
        if event:
            assert link.security_log[-1]["event"] == event, name
            assert len(link.security_log) == before + 1
        a.sendall(frame(link, {"type": 10, "n": name}))
        assert link._receive_message(b)["n"] == name


def test_replayed_frame_is_refused_once_accepted(link, pair):
    a, b = pair
    raw = frame(link, {"type": 10})
    a.sendall(raw + raw)
    assert link._receive_message(b)["type"] == 10
    assert link._receive_message(b) is None
    assert link.security_log[-1] == {**link.security_log[-1], "event": "replay_refused",
                                     "details": {"agent_id": "peer:1", "reason": "duplicate"}}


def test_random_bytes_never_crash_or_hang(link):
    rng = random.Random(3)
    for i in range(60):
        a, b = socket.socketpair()
        b.settimeout(0.2)
        junk = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 64)))
        a.sendall(junk)
        if i % 2:
            a.close()
        assert link._receive_message(b) is None
        a.close()
        b.close()


def test_time_outs_and_closed_peers(link, pair, capsys):
    a, b = pair
    b.settimeout(0.05)
    assert link._receive_message(b) is None
    assert "[-] Socket timeout" in capsys.readouterr().out
    a.sendall(frame(link, {"type": 10}))          # the connection is still usable
    assert link._receive_message(b)["type"] == 10
    a.sendall(struct.pack(">I", 100) + b"{")     # cut short by the peer closing
    a.close()
    assert link._receive_message(b) is None
    assert "[=] Connection closed while receiving" in capsys.readouterr().out


def test_partial_prefix_then_time_out_shuts_the_stream(link, pair):
    a, b = pair
    b.settimeout(0.05)
    a.sendall(b"\x00\x00")
    assert link._receive_message(b) is None
    with pytest.raises(OSError):
        a.sendall(b"x" * 100000)
        a.sendall(b"x" * 100000)
        a.sendall(b"x" * 100000)


def test_send_to_missing_or_dead_sockets(link, capsys):
    assert link._send_message(None, {"type": 1}) is False
    s = socket.socket()
    link.remote_agents.update({"one": {"sock": s}, "two": {"sock": s}, "local": {"sock": None}})
    assert link._send_message(s, {"type": 1}) is False
    assert list(link.remote_agents) == ["two", "local"]
    assert "[==] Send error: socket is dead - " in capsys.readouterr().out
    s.close()


def test_mixed_member_names_fail_the_send(link, pair):
    a, _ = pair
    link.remote_agents["peer"] = {"sock": a}
    assert link._send_message(a, {"type": 1, 5: "five", (1, 2): "tuple"}) is False
    assert "peer" not in link.remote_agents


def test_token_is_not_logged(link, pair, logs):
    a, b = pair
    assert link._send_message(a, {"type": 9, "token": "very-secret-token"})
    assert logs.texts("INFO") and not any("very-secret-token" in t for t in logs.texts())


def test_frames_over_mutual_tls(make_link):
    server_link, client_link = make_link(secret_key=KEY), make_link(secret_key=KEY)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    got = {}

    def serve():
        conn, _ = listener.accept()
        with server_link.ssl_context.wrap_socket(conn, server_side=True) as tls:
            tls.settimeout(5)
            got["msg"] = server_link._receive_message(tls)
            server_link._send_message(tls, {"type": 11, "echo": got["msg"]["x"] * 2})

    t = threading.Thread(target=serve)
    t.start()
    with socket.create_connection(listener.getsockname(), timeout=5) as raw:
        with client_link.client_ssl_context.wrap_socket(raw) as tls:
            assert client_link._send_message(tls, {"type": 10, "x": np.arange(3.0)})
            reply = client_link._receive_message(tls)
    t.join(10)
    listener.close()
    np.testing.assert_array_equal(reply["echo"], np.arange(3.0) * 2)


@pytest.fixture
def tls_peer(link):
    """The link's end of a loopback TLS connection, and a peer that writes TLS through a memory
    BIO, so the test chooses where records and TCP writes cut the bytes: send(pieces, gap)
    encrypts each piece as its own record and writes the records to the socket in `gap` parts,
    the later ones from a thread a moment later."""
    import ssl

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    peer = {}

    def shake_hands():
        raw = listener.accept()[0]
        raw.settimeout(10)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = link.ssl_context.wrap_bio(incoming, outgoing, server_side=True)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                incoming.write(raw.recv(65536))
        raw.sendall(outgoing.read())
        peer.update(raw=raw, tls=tls, outgoing=outgoing)

    t = threading.Thread(target=shake_hands)
    t.start()
    sock = link.client_ssl_context.wrap_socket(socket.create_connection(listener.getsockname(), timeout=5),
                                               server_hostname="127.0.0.1")
    t.join(10)
    writers = []

    def send(pieces, parts=1):
        for piece in pieces:
            peer["tls"].write(piece)
        records = peer["outgoing"].read()
        step = -(-len(records) // parts)
        cuts = [records[i:i + step] for i in range(0, len(records), step)]
        peer["raw"].sendall(cuts[0])

        def rest():
            for cut in cuts[1:]:
                time.sleep(0.05)
                peer["raw"].sendall(cut)

        writers.append(threading.Thread(target=rest))
        writers[-1].start()

    yield sock, send
    for w in writers:
        w.join(10)
    sock.close()
    peer["raw"].close()
    listener.close()


@pytest.mark.parametrize("cut", ["two frames in one record", "a record per piece of a frame",
                                 "a record in three writes", "frames and records cut across each other"])
def test_tls_frames_however_records_and_writes_cut_them(link, tls_peer, cut):
    """What the TLS layer already holds is read without a wait on the socket, a record that came in
    part is waited for, and the socket's own time-out is what it was afterwards."""
    sock, send = tls_peer
    sock.settimeout(5)
    one, two = frame(link, {"type": 10, "n": 1}), frame(link, {"type": 10, "n": 2, "pad": "p" * 3000})
    if cut == "two frames in one record":
        send([one + two])
    elif cut == "a record per piece of a frame":
        send([one[:1], one[1:3], one[3:4], one[4:20], one[20:], two])
    elif cut == "a record in three writes":
        send([one + two], parts=3)
    else:
        send([one[:2], one[2:] + two[:7], two[7:]], parts=2)
    assert [link._receive_message(sock)["n"] for _ in range(2)] == [1, 2]
    assert sock.gettimeout() == 5
