import hashlib
import hmac
import json
import logging
import socket
import struct
import threading
import time

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

KEY = "framing-key"


@pytest.fixture
def pair():
    a, b = socket.socketpair()
    b.settimeout(10)
    yield a, b
    a.close()
    b.close()


@pytest.fixture
def agents():
    return cim.ConsecutivePeerAgent("a", 1, KEY), cim.ConsecutivePeerAgent("b", 2, KEY)


def reference_signature(message, key=KEY):
    body = {k: message[k] for k in sorted(k for k in message if k != "signature")}
    text = json.dumps(body, default=str)
    return hmac.new(key.encode(), text.encode(), hashlib.sha256).hexdigest()


def frame(message, key=KEY, stamp=None):
    """A frame built by hand, signed as a peer does."""
    message = dict(message)
    message["timestamp"] = time.time() if stamp is None else stamp
    message["signature"] = reference_signature(message, key)
    body = sealed(json.dumps(message).encode(), key)
    return struct.pack(">I", len(body)) + body


def sealed(body, key=KEY):
    """The body with the seal a holder of the key puts last: the HMAC of the rest."""
    key = key if isinstance(key, bytes) else key.encode()
    text = body[:-1] if body.endswith(b"}") else body
    mac = hmac.new(key, text + b"}", hashlib.sha256).hexdigest().encode()
    return text + b', "frame_mac": "' + mac + b'"}'


def framed(body):
    return struct.pack(">I", len(body)) + body


def raw_frame(sender, message):
    a, b = socket.socketpair()
    with a, b:
        assert sender._send_message(a, message) is True
        a.shutdown(socket.SHUT_WR)
        data = b""
        while chunk := b.recv(65536):
            data += chunk
    return data


def test_round_trip_keeps_arrays_and_leaves_the_sender_unchanged(pair, agents):
    sender, receiver = agents
    message = {"type": "predict", "m": np.arange(6.0).reshape(2, 3), "z": np.array(2.5),
               "nested": {"t": (1, "x"), "ints": np.array([1, 2], dtype=np.int64)}, "text": "caf\u00e9"}
    before = repr(message)
    assert sender._send_message(pair[0], message) is True
    got = receiver._receive_message(pair[1])
    assert repr(message) == before
    assert list(got) == ["type", "m", "z", "nested", "text", "timestamp", "signature"]
    assert got["m"].shape == (2, 3) and got["m"].dtype == np.float64 and (got["m"] == message["m"]).all()
    assert got["z"].shape == () and got["z"] == 2.5
    assert got["nested"]["t"] == [1, "x"] and got["nested"]["ints"].dtype == np.int64
    assert got["text"] == "caf\u00e9" and isinstance(got["timestamp"], float)


def test_signature_is_the_hmac_of_the_sorted_top_level(agents):
    agent = agents[0]
    message = {"z": 1, "a": {"y": 2, "b": [1.5, None]}, "m": "\u00e9", "n": np.int64(3), "signature": "x"}
    assert agent._sign_message(message) == reference_signature(message)
    reordered = {"a": message["a"], "m": "\u00e9", "n": np.int64(3), "z": 1}
    assert agent._sign_message(reordered) == agent._sign_message(message)
    int_keys = {2: "int keys", 1: 1.5, 10: None}
    assert agent._sign_message(int_keys) == reference_signature(int_keys)
    nested_swapped = dict(message, a={"b": [1.5, None], "y": 2})
    assert agent._sign_message(nested_swapped) != agent._sign_message(message)


def test_caller_timestamp_and_signature_are_replaced(pair, agents):
    sender, receiver = agents
    assert sender._send_message(pair[0], {"type": "x", "timestamp": "old", "signature": "forged"})
    got = receiver._receive_message(pair[1])
    assert got is not None and list(got) == ["type", "timestamp", "signature"]
    assert isinstance(got["timestamp"], float)


def drip(sock, data):
    for i in range(len(data)):
        sock.sendall(data[i:i + 1])
        if i < 4:
            time.sleep(0.02)


def test_prefix_arriving_one_byte_at_a_time(pair, agents):
    receiver = agents[1]
    writer = threading.Thread(target=drip, args=(pair[0], frame({"type": "ping"})))
    writer.start()
    got = receiver._receive_message(pair[1])
    writer.join()
    assert got is not None and got["type"] == "ping"


# Frames are built when the test runs (the stale one must be stale then, and signed frames
# differ per process), so the case ids stay the same on every worker.
@pytest.mark.parametrize("make, line, warned", [
    pytest.param(lambda: frame({"type": "x"}, key="other"),
                 "Invalid signature authentication from message, Message Ignored.", False, id="other-key"),
    # sealed but not signed; not sealed at all (refused before it is parsed)
    pytest.param(lambda: framed(sealed(b'{"type": "x"}')),
                 "Invalid signature authentication from message, Message Ignored.", False, id="sealed-unsigned"),
    pytest.param(lambda: framed(b'{"type": "x"}'),
                 "Invalid signature authentication from message, Message Ignored.", False, id="unsealed"),
    pytest.param(lambda: framed(b"[1, 2]"),
                 "Invalid signature authentication from message, Message Ignored.", False, id="json-array"),
    pytest.param(lambda: framed(sealed(b'{"signature": 5}')), "Receive error: ", False, id="number-signature"),
    pytest.param(lambda: struct.pack(">I", 0),
                 "Invalid signature authentication from message, Message Ignored.", False, id="empty-body"),
    pytest.param(lambda: framed(sealed(b"\xff\xfe")), None, True, id="invalid-utf8"),
    pytest.param(lambda: framed(sealed(b'{"type": ')), None, True, id="invalid-json"),
    pytest.param(lambda: frame({"type": "x"}, stamp=time.time() - 600),
                 "Stale or replayed message, Message Ignored.", False, id="ten-minutes-old"),
    pytest.param(lambda: struct.pack(">I", 50) + b'{"type"', None, False, id="closed-mid-body"),
])
def test_refused_frames(pair, agents, capsys, caplog, make, line, warned):
    pair[0].sendall(make())
    pair[0].shutdown(socket.SHUT_WR)
    with caplog.at_level(logging.WARNING):
        assert agents[1]._receive_message(pair[1]) is None
    if line:
        assert "[ConsecutivePeerAgent] " + line in capsys.readouterr().out
    assert any("[=] Invalid JSON from peer: " in r.getMessage() for r in caplog.records) == warned


@pytest.mark.parametrize("extra, accepted", [(0, True), (1, False)])
def test_length_limit(pair, agents, extra, accepted):
    receiver = agents[1]
    signed = frame({"pad": "x" * 64})
    length = struct.unpack(">I", signed[:4])[0]
    receiver.max_message_size = length - extra
    pair[0].sendall(signed)
    got = receiver._receive_message(pair[1])
    assert (got is not None) == accepted
    if not accepted:
        # the body stays unread in the socket
        assert pair[1].recv(len(signed)) == signed[4:]


def test_prefix_above_ten_mebibytes_is_refused_unread(pair, agents):
    pair[0].sendall(struct.pack(">I", 10485761) + b"{}")
    assert agents[1]._receive_message(pair[1]) is None
    assert pair[1].recv(16) == b"{}"


def test_the_same_frame_twice_is_refused_the_second_time(pair, agents, capsys):
    data = raw_frame(agents[0], {"type": "predict", "text": "hi"})
    pair[0].sendall(data + data)
    assert agents[1]._receive_message(pair[1])["text"] == "hi"
    assert agents[1]._receive_message(pair[1]) is None
    assert "[ConsecutivePeerAgent] Stale or replayed message, Message Ignored." in capsys.readouterr().out


def test_send_failures(agents, capsys):
    sender = agents[0]
    assert sender._send_message(None, {"type": "x"}) is None
    assert "[=] Sock is None !" in capsys.readouterr().out
    a, b = socket.socketpair()
    a.close()
    b.close()
    assert sender._send_message(a, {"type": "x"}) is False
    assert "[ConsecutivePeerAgent] Send error: " in capsys.readouterr().out
    for bad in ([("type", "x")], None):
        with pytest.raises(TypeError, match="Argument 'message'"):
            sender._send_message(a, bad)
        with pytest.raises(TypeError, match="Argument 'message'"):
            sender._sign_message(bad)


def test_verify_signature_argument_rules(agents, capsys):
    agent = agents[0]
    message = {"type": "x"}
    good = agent._sign_message(message)
    assert agent._verify_signature(message, good) is True
    assert agent._verify_signature(message, good[:-1] + ("0" if good[-1] != "0" else "1")) is False
    assert "Comparing Signature and verifying..." in capsys.readouterr().out
    with pytest.raises(TypeError):
        agent._verify_signature(message, "\u00e9" * 64)
    with pytest.raises(TypeError, match="Argument 'signature'"):
        agent._verify_signature(message, 5)


@pytest.mark.parametrize("wire, expected", [
    ({"__ndarray__": True, "data": [1, 2], "shape": [2]}, np.array([1.0, 2.0])),
    ({"__ndarray__": True, "data": [True, False], "shape": [2, 1], "dtype": "bool"}, np.array([[True], [False]])),
    ({"k": [{"__ndarray__": True, "data": [3], "shape": [], "dtype": "int64"}]}, {"k": [np.array(3)]}),
    ((1, {"__ndarray__": True, "data": [1], "shape": [1]}), (1, {"__ndarray__": True, "data": [1], "shape": [1]})),
])
def test_decode_arrays(agents, wire, expected):
    got = agents[0]._decode_arrays_from_wire(wire)
    assert repr(got) == repr(expected)


@pytest.mark.parametrize("bad", [
    {"__ndarray__": True, "data": [1, 2, 3], "shape": [2]},
    {"__ndarray__": True, "shape": [2]},
    {"__ndarray__": True, "data": [1], "shape": [1], "dtype": "no-such-type"},
])
def test_malformed_wire_arrays_raise(agents, bad):
    with pytest.raises(Exception):
        agents[0]._decode_arrays_from_wire(bad)


def test_keyless_agent_writes_and_accepts_nothing(pair, agents, make_agent, capsys):
    keyless = make_agent("keyless", key="")
    assert keyless._send_message(pair[0], {"type": "x"}) is False
    signed = frame({"type": "x"}, key="")
    pair[0].sendall(signed)
    assert keyless._receive_message(pair[1]) is None
    # nothing was written before the hand-made frame, and that frame is still unread
    assert pair[1].recv(len(signed)) == signed
    keyless.start_server()
    assert "[ConsecutivePeerAgent] No secret key: fallback link disabled" in capsys.readouterr().out
    assert keyless.server_socket is None and keyless.running is False
    import asyncio
    assert asyncio.run(keyless.request_peer_prediction("127.0.0.1", 1, "x")) is None
    assert "Connection to" not in capsys.readouterr().out


SIGNING_CASES = [
    {"z": 1, "a": {"y": 2, "b": [1.5, None]}, "m": "\u00e9\U0001f600\n\"\x7f", "n": np.int64(3)},
    {"\u00e9": 1, "z": 2, "Z": 3, "": 4, "a\u0100": 5},
    {"f": [float("nan"), float("inf"), -float("inf"), 1e100, 0.1, -0.0], "b": [True, False, None]},
    {"big": 2 ** 80, "obj": object.__new__(type("Unjsonable", (), {"__str__": lambda self: "as text"}))},
    {},
]


@pytest.mark.parametrize("message", SIGNING_CASES)
def test_signature_and_body_are_the_json_texts_byte_for_byte(agents, message):
    agent = agents[0]
    assert agent._sign_message(message) == reference_signature(message)
    data = raw_frame(agent, message)
    body = data[4:].decode()
    assert struct.unpack(">I", data[:4])[0] == len(data) - 4
    sent = json.loads(body)
    expected = dict(message, timestamp=sent["timestamp"])
    expected["signature"] = reference_signature(expected)
    assert data[4:] == sealed(json.dumps(expected, default=str).encode())   # the JSON text, then its seal
    assert sent["signature"] == expected["signature"]


def test_unsortable_keys_fail_the_send(pair, agents, capsys):
    assert agents[0]._send_message(pair[0], {1: "a", "b": 2}) is False
    assert "[ConsecutivePeerAgent] Send error: " in capsys.readouterr().out
