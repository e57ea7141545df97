import asyncio
import json
import socket
import struct
import threading

import pytest

import CorvantisIntegratedModule as cim
KEY = "fallback-shared-secret"  # the key of the agents the fixtures make


def ask(agent, port, text="hello", host="127.0.0.1", timeout=10.0):
    return asyncio.run(agent.request_peer_prediction(host, port, text, timeout))


class HandClient:
    """A raw TLS client that speaks frames through an agent of its own key."""

    def __init__(self, tls, port, key=KEY, context=None):
        self.agent = cim.ConsecutivePeerAgent("hand", 1, key)
        raw = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock = (context or tls.client).wrap_socket(raw, server_hostname="127.0.0.1")

    def send(self, message):
        assert self.agent._send_message(self.sock, message) is True

    def receive(self):
        return self.agent._receive_message(self.sock)

    def close(self):
        self.sock.close()


def test_first_call_connects_and_second_call_reuses_the_socket(serving, capsys):
    server, client = serving.server, serving.client
    first = ask(client, server.port, "hello")
    assert first == {"text": "hello", "prediction": "spam", "confidence": 0.8,
                     "source": f"peer_127.0.0.1:{server.port}"}
    key = f"127.0.0.1:{server.port}"
    entry = client.connected_peers[key]
    assert list(entry) == ["sock", "host", "port", "last_seen"]
    assert (entry["host"], entry["port"]) == ("127.0.0.1", server.port)
    out = capsys.readouterr().out
    assert out.index("[+] Prediction Request is Initiated with SSL.") < out.index(
        "Successfully send Authentication message") < out.index("Received Response from peer") < out.index(
        "Prediction request Message send successful ")
    sock, seen = entry["sock"], entry["last_seen"]
    second = ask(client, server.port, ["a", "b"])
    assert second["text"] == ["a", "b"] and second["prediction"] == "spam"
    out = capsys.readouterr().out
    assert "Initiated with SSL" not in out and "Authentication" not in out
    assert client.connected_peers[key]["sock"] is sock and client.connected_peers[key]["last_seen"] == seen
    assert client.get_stats() == {"predictions": 0, "peer_requests": 2, "errors": 0, "connected_peers": 1}
    assert serving.pipeline.seen == ["hello", ["a", "b"]]


def test_dialogue_by_hand(serving, tls):
    hand = HandClient(tls, serving.server.port)
    hand.send({"type": "auth", "peer_id": "hand"})  # no token: the signature is the proof
    answer = hand.receive()
    assert (answer["type"], answer["status"]) == ("auth_response", "ok")
    hand.send({"type": "something else"})
    refused = hand.receive()  # a type the agent does not serve is answered with an error
    assert (refused["type"], refused["error"], refused["message_type"]) == \
        ("error", "Unknown message type", "something else")
    hand.send({"type": "ping"})
    assert hand.receive()["type"] == "pong"
    hand.send({"type": "predict"})
    reply = hand.receive()
    assert (reply["type"], reply["prediction"], reply["confidence"]) == ("predict_response", "spam", 0.8)
    assert set(reply) == {"type", "prediction", "confidence", "timestamp", "signature"}
    for text in ("one", "two"):
        hand.send({"type": "predict", "text": text})
    assert [hand.receive()["type"], hand.receive()["type"]] == ["predict_response"] * 2
    hand.close()
    assert serving.pipeline.seen == ["", "one", "two"]


@pytest.mark.parametrize("first, key, line", [
    ({"type": "auth", "peer_id": "x"}, "wrong-key", "No authentication message from peer"),
    ({"type": "predict", "text": "x"}, KEY, "Auth failed from"),
])
def test_refused_conversation_gets_no_answer(serving, tls, capsys, first, key, line):
    hand = HandClient(tls, serving.server.port, key=key)
    hand.send(first)
    # the server closes without a word, so the next read sees the end of the stream
    assert hand.sock.recv(1) == b""
    hand.close()
    assert serving.pipeline.seen == []


def test_auth_frame_carries_neither_token_nor_secret(tls, make_agent, kit):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    captured = {}

    def capture():
        conn, _ = listener.accept()
        with tls.server.wrap_socket(conn, server_side=True) as peer:
            data = b""
            while len(data) < 4 or len(data) < 4 + struct.unpack(">I", data[:4])[0]:
                chunk = peer.recv(4096)
                if not chunk:
                    break
                data += chunk
            captured["frame"] = data

    thread = threading.Thread(target=capture)
    thread.start()
    client = make_agent("client", pipeline=kit.StubPipeline(tls))
    assert ask(client, port, timeout=5.0) is None  # the fake peer never answers the auth
    thread.join()
    listener.close()
    data = captured["frame"]
    body = json.loads(data[4:])
    assert body["type"] == "auth" and body["peer_id"] == "client"
    assert "token" not in body and KEY.encode() not in data
    assert client.connected_peers == {}


def test_stalled_raw_connection_does_not_block_a_real_client(serving):
    stalled = socket.create_connection(("127.0.0.1", serving.server.port))
    try:
        assert ask(serving.client, serving.server.port)["prediction"] == "spam"
    finally:
        stalled.close()


def test_client_certificate_of_another_authority_is_refused(serving, tls, capsys):
    try:
        hand = HandClient(tls, serving.server.port, context=tls.rogue_client)
        hand.agent._send_message(hand.sock, {"type": "auth"})
        assert hand.receive() is None
        hand.close()
    except OSError:
        pass  # the refusal may also surface in the handshake itself
    assert serving.pipeline.seen == []
    # the server keeps accepting after a failed handshake
    assert ask(serving.client, serving.server.port)["prediction"] == "spam"
    assert "[ConsecutivePeerAgent] Server error: " in capsys.readouterr().out


def test_closed_cached_socket_is_replaced_on_a_later_call(serving):
    client, port = serving.client, serving.server.port
    assert ask(client, port) is not None
    key = f"127.0.0.1:{port}"
    old = client.connected_peers[key]["sock"]
    old.close()
    assert ask(client, port) is None  # the broken connection is dropped ...
    assert key not in client.connected_peers
    assert ask(client, port)["prediction"] == "spam"  # ... and the next call connects afresh
    assert client.connected_peers[key]["sock"] is not old


def test_requests_to_self_and_to_nobody(serving, capsys, kit):
    server = serving.server
    assert ask(server, server.port, host="localhost") is None
    assert "[\u274c] Requesting to self, ignoring request..." in capsys.readouterr().out
    port = kit.free_port()
    assert ask(serving.client, port) is None
    assert f"[ConsecutivePeerAgent] Connection to 127.0.0.1:{port} failed: " in capsys.readouterr().out
    assert server.connected_peers == {} and serving.client.connected_peers == {}


@pytest.mark.parametrize("bad, error", [("5656", TypeError), (None, TypeError)])
def test_request_arguments_are_checked_at_the_call(make_agent, bad, error):
    agent = make_agent()
    with pytest.raises(error, match="peer_port"):
        agent.request_peer_prediction("127.0.0.1", bad, "x")
    with pytest.raises(TypeError, match="peer_host"):
        agent.request_peer_prediction(5, 1, "x")
    coro = agent.request_peer_prediction("127.0.0.1", 5656.0, "x", timeout=1)
    coro.close()


def test_server_binds_loopback_and_second_start_is_harmless(serving, capsys):
    server = serving.server
    listener = server.server_socket
    assert listener.getsockname() == ("127.0.0.1", server.port)
    server.start_server()
    server.start_server()
    assert server.server_socket is listener
    assert "Server listening on port" not in capsys.readouterr().out
    assert ask(serving.client, server.port)["prediction"] == "spam"


def test_stop_closes_everything_and_the_server_can_start_again(serving, capsys, kit):
    server, client = serving.server, serving.client
    assert ask(server, client.port) is None  # nothing listens there: no cache entry
    client.start_server()
    assert kit.wait_until(lambda: client.running)
    assert ask(server, client.port) is not None
    cached = server.connected_peers[f"127.0.0.1:{client.port}"]["sock"]
    listener = server.server_socket
    server.stop_server()
    out = capsys.readouterr().out
    assert "[ConsecutivePeerAgent] Initiating Server shutdown..." in out
    assert "[ConsecutivePeerAgent] Server Successfully Stopped listening !" in out
    assert server.running is False and server.connected_peers == {}
    assert listener.fileno() == -1 and cached.fileno() == -1
    server.start_server()
    assert kit.wait_until(lambda: server.running)
    assert server.server_socket is not listener
    assert ask(client, server.port)["prediction"] == "spam"


def test_a_stop_wakes_a_conversation_still_in_its_tls_handshake(serving, kit):
    before = set(threading.enumerate())
    server = serving.server
    silent = socket.create_connection(("127.0.0.1", server.port))
    try:
        assert kit.wait_until(lambda: len(set(threading.enumerate()) - before) >= 1)
        server.stop_server()
        assert [t for t in set(threading.enumerate()) - before if t.is_alive()] == []
    finally:
        silent.close()


def test_stop_of_an_agent_that_never_started(make_agent, capsys):
    agent = make_agent()
    agent.stop_server()
    agent.stop_server()
    out = capsys.readouterr().out
    assert out.count("Initiating Server shutdown...") == 2 and out.count("Stopped listening !") == 2


@pytest.mark.parametrize("pipeline", [None, "no contexts", "link off"])
def test_without_tls_nothing_listens_and_nothing_dials(tls, make_agent, capsys, kit, pipeline):
    if pipeline == "no contexts":
        pipeline = kit.StubPipeline(None)
    elif pipeline == "link off":
        pipeline = kit.StubPipeline(tls, enable_ssl=False)
        pipeline.distribution.client_ssl_context = None
    agent = make_agent(pipeline=pipeline)
    agent.start_server()
    assert "[ConsecutivePeerAgent] Server not started: " in capsys.readouterr().out
    assert agent.server_socket is None and agent.running is False
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(0.05)
    port = listener.getsockname()[1]
    assert ask(agent, port) is None
    assert f"Connection to 127.0.0.1:{port} failed" in capsys.readouterr().out
    with pytest.raises(socket.timeout):
        listener.accept()  # no plain-TCP connection was attempted
    listener.close()


def test_connections_without_credentials_keep_no_honest_peer_out(serving, closed_by_peer):
    port = serving.server.port
    stalled = [socket.create_connection(("127.0.0.1", port)) for _ in range(40)]
    try:
        # far more than the conversations served at once, yet every honest request is served
        for i in range(5):
            assert ask(serving.client, port, f"honest {i}", timeout=5.0)["prediction"] == "spam"
            serving.client.connected_peers.clear()   # a new connection each time
        # and the server holds only a bounded number of them: the oldest were closed
        assert closed_by_peer(stalled) >= len(stalled) - 16
    finally:
        for s in stalled:
            s.close()


def test_authenticated_conversations_beyond_the_cap_are_closed(serving, tls, capsys):
    port = serving.server.port
    hands = []
    try:
        for _ in range(16):
            hand = HandClient(tls, port)
            hand.send({"type": "auth", "peer_id": "hand"})
            assert hand.receive()["status"] == "ok"
            hands.append(hand)
        extra = socket.create_connection(("127.0.0.1", port))
        extra.settimeout(10)
        assert extra.recv(1) == b""  # every conversation is taken: closed before a handshake
        extra.close()
        assert "Too many conversations, closing connection from" in capsys.readouterr().out
    finally:
        for hand in hands:
            hand.close()


def test_a_large_frame_is_read_only_from_an_authenticated_peer(serving, tls):
    hand = HandClient(tls, serving.server.port)
    hand.sock.sendall(struct.pack(">I", 1 << 20))   # a 1 MiB first frame: refused before it is read
    hand.sock.settimeout(10)
    assert hand.sock.recv(1) == b""
    hand.close()
    hand = HandClient(tls, serving.server.port)
    hand.send({"type": "auth", "peer_id": "hand"})
    assert hand.receive()["status"] == "ok"
    hand.send({"type": "predict", "text": "x" * (1 << 20)})   # once authenticated, it is served
    assert hand.receive()["prediction"] == "spam"
    hand.close()


def test_concurrent_requests_to_one_peer_share_the_connection_in_turn(serving):
    client, port = serving.client, serving.server.port
    results = []

    def worker(tag):
        for i in range(5):
            results.append(ask(client, port, f"{tag}-{i}"))

    threads = [threading.Thread(target=worker, args=(t,)) for t in "abc"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 15 and all(r is not None and r["prediction"] == "spam" for r in results)
    assert sorted(r["text"] for r in results) == sorted(f"{t}-{i}" for t in "abc" for i in range(5))
    assert len(client.connected_peers) == 1 and client.stats["peer_requests"] == 15
