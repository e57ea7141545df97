import asyncio
import hashlib
import hmac
import json
import logging
import re
import socket
import time

import pytest

KEY = "cluster-discovery-key"


def sign(record, key=KEY):
    return hmac.new(key.encode(), json.dumps(record, sort_keys=True).encode(), hashlib.sha256).hexdigest()


def answer(request, *, key=KEY, nonce=None, age=0.0, type_="DISCOVERY_RESPONSE", port=6100):
    record = {"type": type_, "version": "1.0", "port": port, "requires_auth": True,
              "timestamp": time.time() - age, "nonce": request["nonce"] if nonce is None else nonce}
    record["signature"] = sign(record, key)
    return json.dumps(record).encode()


class Responder(asyncio.DatagramProtocol):
    """Receives the deployment's requests on the discovery port and answers each through
    `reply(request)`: (payload or None, send from the discovery port itself)."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []
        self.seen = asyncio.Event()
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sender.bind(("127.0.0.1", 0))

    def connection_made(self, transport):
        self.transport = transport

    def datagram_received(self, data, addr):
        assert addr[0] == "127.0.0.1"
        request = json.loads(data)
        self.requests.append((data, request))
        self.seen.set()
        payload, from_discovery_port = self.reply(request)
        if payload is not None:
            if from_discovery_port:
                self.transport.sendto(payload, addr)
            else:
                self.sender.sendto(payload, addr)


@pytest.fixture
def discovery(make_deployment, monkeypatch, caplog):
    """A deployment with a discovery key whose discovery goes to 127.0.0.1 on a free
    port, and a runner of its broadcast loop for `cycles` cycles against a responder."""
    caplog.set_level(logging.DEBUG)
    monkeypatch.setenv("DISCOVERY_SECRET", KEY)
    d = make_deployment(trusted_networks=["127.0.0.0/8"])
    assert d.discovery_address == "255.255.255.255"
    d.discovery_address = "127.0.0.1"
    pauses = []
    real_sleep = asyncio.sleep

    def run(reply, cycles=1, beside=None):
        state = {}

        async def pause(delay, result=None):
            if delay not in (2, 60):  # another task's sleep (a keep-alive's)
                return await real_sleep(delay, result)
            pauses.append(delay)
            state.setdefault("beside_done_at_pause", state.get("done", False))
            if len(pauses) >= cycles:
                d.discovery = False
            await real_sleep(0)

        async def main():
            loop = asyncio.get_running_loop()
            transport, responder = await loop.create_datagram_endpoint(
                lambda: Responder(reply), local_addr=("127.0.0.1", 0))
            d.peer_discovery_port = transport.get_extra_info("sockname")[1]
            made = []
            plain = loop.create_datagram_endpoint

            async def tracked(*a, **kw):
                t, p = await plain(*a, **kw)
                made.append(t)
                return t, p

            loop.create_datagram_endpoint = tracked
            monkeypatch.setattr(asyncio, "sleep", pause)
            extra = asyncio.ensure_future(beside(responder, state)) if beside else None
            try:
                await d._broadcast_discovery()
            finally:
                monkeypatch.setattr(asyncio, "sleep", real_sleep)
                transport.close()
                responder.sender.close()
            if extra is not None:
                await extra
            assert made and all(t.is_closing() for t in made)  # every cycle's socket closed
            tasks = list(d._peer_tasks)
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            return responder

        responder = asyncio.run(main())
        return responder, state

    d.run = run
    d.pauses = pauses
    return d


def test_request_is_signed_with_a_fresh_nonce(discovery, capsys):
    link = discovery.pipeline.distribution
    responder, _ = discovery.run(lambda req: (answer(req, type_="DISCOVERY"), False), cycles=2)
    assert len(responder.requests) == 2
    nonces = set()
    for data, req in responder.requests:
        assert list(req) == ["type", "agent_id", "port", "timestamp", "nonce", "signature"]
        assert data == json.dumps(req).encode()
        assert req["type"] == "DISCOVERY" and req["port"] == discovery.peer_discovery_port
        assert req["agent_id"] == id(link)
        assert re.fullmatch(r"[0-9a-f]{32}", req["nonce"])
        unsigned = {k: v for k, v in req.items() if k != "signature"}
        assert req["signature"] == sign(unsigned)
        nonces.add(req["nonce"])
    assert len(nonces) == 2
    assert discovery.pauses == [60, 60]  # answered, not a response: a normal cycle
    assert capsys.readouterr().out.count("[broadcast_discovery() SOCKET CREATED] id=") == 2


def test_valid_answer_connects_once_to_its_port(discovery, caplog):
    responder, _ = discovery.run(lambda req: (answer(req, port=6100), False))
    link = discovery.pipeline.distribution
    assert [(h, p) for h, p, _ in link.connects] == [("127.0.0.1", 6100)]
    assert "✅ Received discovery response from 127.0.0.1" in caplog.text
    assert discovery.pauses == [60]


@pytest.mark.parametrize(
    "case, message, pause",
    [("wrong-key", "[=-=] Invalid discovery response signature from 127.0.0.1", 2),
     ("unsigned", "[=-=] Invalid discovery response signature from 127.0.0.1", 2),
     ("wrong-nonce", "does not answer this request", 2),
     ("stale", "[=-=] Stale discovery response from 127.0.0.1", 2),
     ("future", "[=-=] Stale discovery response from 127.0.0.1", 2),
     ("self", "[=] Ignoring self-discovery response", 2),
     ("untrusted", "[==] Ignoring discovery from untrusted network: 127.0.0.1", 2),
     ("not-a-response", None, 60),
     # a malformed datagram is dropped like a refused answer, not taken for a failed cycle
     ("oversized", "Discovery datagram from 127.0.0.1 dropped", 2)],
)
def test_answers_dropped_without_connection(discovery, caplog, capsys, case, message, pause):
    if case == "untrusted":
        discovery.trusted_networks = ["10.0.0.0/8"]

    def reply(req):
        if case == "wrong-key":
            return answer(req, key="another-key"), False
        if case == "unsigned":
            return json.dumps({"type": "DISCOVERY_RESPONSE", "port": 6100, "nonce": req["nonce"]}).encode(), False
        if case == "wrong-nonce":
            return answer(req, nonce="0" * 32), False
        if case == "stale":
            return answer(req, age=120), False
        if case == "future":
            return answer(req, age=-120), False
        if case == "self":
            return answer(req), True
        if case == "not-a-response":
            return answer(req, type_="DISCOVERY"), False
        if case == "oversized":
            return answer(req)[:-1] + b" " * 1500 + b"}", False
        return answer(req), False

    discovery.run(reply)
    assert discovery.pipeline.distribution.connects == []
    assert discovery.pauses == [pause]
    if message:
        assert message in caplog.text + capsys.readouterr().out
    if case != "not-a-response":  # only authenticated answers count against the limit
        assert discovery._discovery_requests.get("127.0.0.1", []) == []


def test_rate_limit_counts_only_verified_answers(discovery, caplog):
    sent = []

    def reply(req):
        sent.append(req)
        good = len(sent) > 6  # six forged answers, then six good ones
        return answer(req, key=KEY if good else "forger"), False

    discovery.run(reply, cycles=12)
    assert discovery.pauses == [2] * 6 + [60] * 5 + [2]
    assert len(discovery._discovery_requests["127.0.0.1"]) == 5
    assert caplog.text.count("[=] Discovery rate limit exceeded for 127.0.0.1") == 1
    # The first good answer connects; the next ones find that link live.
    assert [(h, p) for h, p, _ in discovery.pipeline.distribution.connects] == [("127.0.0.1", 6100)]


def test_wait_suspends_only_the_loop_task(discovery):
    async def beside(responder, state):
        await responder.seen.wait()  # runs only while the loop task waits for an answer
        state["done"] = True

    _, state = discovery.run(lambda req: (None, False), beside=beside)
    assert state["beside_done_at_pause"] is True
    assert discovery.pauses == [60]


def test_running_deployment_discovers_on_loopback_and_stops(make_deployment, env, monkeypatch):
    monkeypatch.setenv("DISCOVERY_SECRET", KEY)
    (env.path / "peer_config.json").write_text(json.dumps({"known_peers": [["10.0.0.1", 6001]]}))
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 0))
    listener.setblocking(False)
    port = listener.getsockname()[1]
    d = make_deployment(enable_peers=True, peer_discovery_port=port, trusted_networks=["127.0.0.0/8"])
    d.discovery_address = "127.0.0.1"
    d.local_ips = ["127.0.0.1"]

    async def run():
        await d.start()
        task = d._discovery_task
        for _ in range(300):
            try:
                data, addr = listener.recvfrom(2048)
                break
            except BlockingIOError:
                await asyncio.sleep(0.01)
        await d.shutdown()
        return task, json.loads(data), addr

    try:
        task, request, addr = asyncio.run(run())
    finally:
        listener.close()
    assert addr[0] == "127.0.0.1" and request["type"] == "DISCOVERY" and request["port"] == port
    assert task.done()
    assert [(h, p) for h, p, _ in d.pipeline.distribution.connects] == [("10.0.0.1", 6001)]
    assert d._known_peers["10.0.0.1:6001"]["connected"] is False  # its keep-alive ended at shutdown
