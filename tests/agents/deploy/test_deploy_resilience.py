"""A deployment facing a slow or frozen peer over a real link (TLS on 127.0.0.1): every answer
belongs to the request that asked it, the event loop keeps turning while a peer is silent,
and a run left unstopped still ends."""
import asyncio
import subprocess
import sys
import textwrap
import threading
import time
import types

import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import _core

KEY = "e" * 64
TOKEN = "shared-token"


class SlowPipeline:
    """Answers each title with its own label; the titles in `slow` take `delay` seconds."""

    use_transformer = False

    def __init__(self, slow=(), delay=0.0):
        self.memory = {}
        self._memory_lock = threading.RLock()
        self.slow, self.delay = set(slow), delay

    def predict_single(self, text):
        if text in self.slow:
            time.sleep(self.delay)
        return {"prediction": f"label:{text}", "confidence": 0.9}


@pytest.fixture
def linked(tmp_path, monkeypatch, admitting_nodes):
    monkeypatch.chdir(tmp_path)
    links = []

    def build(peer_pipeline):
        peer = cim.AgentDistributedInference(peer_pipeline, "store", "mem", port=0, secret_key=KEY,
                                             shared_auth_token=TOKEN)
        peer.start_server()
        me = cim.AgentDistributedInference(SlowPipeline(), "store", "mem", secret_key=KEY, shared_auth_token=TOKEN)
        links.extend([peer, me])
        assert me.connect_to_agent("127.0.0.1", peer.port) is not None
        deployment = types.SimpleNamespace(pipeline=types.SimpleNamespace(distribution=me),
                                           peer_exchange_timeout=0.5)
        deployment._ask_peer_now = lambda agent, texts: _core._DeploymentCore._ask_peer_now(deployment, agent, texts)
        return deployment, id(peer)

    yield build
    for link in links:
        link.stop_server()


def test_a_late_reply_answers_no_later_request(linked):
    deployment, peer = linked(SlowPipeline(slow={"a"}, delay=1.0))
    ask = _core._DeploymentCore._ask_peer_now
    assert ask(deployment, peer, "a") is None                      # gave up waiting
    time.sleep(0.7)                                                # the answer to "a" is on its way
    assert ask(deployment, peer, "b") == {"prediction": "label:b", "confidence": 0.9}
    assert ask(deployment, peer, "c") == {"prediction": "label:c", "confidence": 0.9}
    assert deployment.late_replies == 1


def test_a_silent_peer_does_not_stall_the_loop(linked):
    deployment, peer = linked(SlowPipeline(slow={"x"}, delay=1.5))

    async def run():
        gaps = []

        async def ticker():
            last = time.monotonic()
            while True:
                await asyncio.sleep(0.1)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        tick = asyncio.create_task(ticker())
        answer = await cim.CohesiveAgentDeployment._ask_peer_simple(deployment, peer, "x")
        tick.cancel()
        await asyncio.gather(tick, return_exceptions=True)
        return answer, gaps

    answer, gaps = asyncio.run(run())
    assert answer is None and len(gaps) >= 3
    assert max(gaps) < 0.2


RUN_LEFT_STARTED = textwrap.dedent("""
    import asyncio, faulthandler, sys, types
    sys.path.insert(0, sys.argv[2])
    faulthandler.dump_traceback_later(40, exit=True)
    import os
    os.chdir(sys.argv[1])
    import psutil
    psutil.cpu_percent = lambda interval=None: 5.0
    import CorvantisIntegratedModule as cim
    from conftest import StubPipeline, StubPeerAgent
    cim.ConsecutivePeerAgent = StubPeerAgent
    open("labels.csv", "w").write("title,label\\nopen report,work\\nplay chess,game\\n")

    async def main():
        d = cim.CohesiveAgentDeployment(StubPipeline(), "mem", "labels.csv", "title", "label",
                                        security_level="DEVELOPMENT", enable_peers=False)
        assert await d.start() is True
        print("started", flush=True)

    asyncio.run(main())
    print("returned", flush=True)
    os._exit(0)
""")


def test_a_run_that_leaves_a_started_deployment_still_ends(tmp_path):
    import os

    script = tmp_path / "left_started.py"
    script.write_text(RUN_LEFT_STARTED)
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, str(script), str(tmp_path), here], capture_output=True, text=True,
                          timeout=90)
    assert "started" in done.stdout, done.stderr[-3000:]
    assert "returned" in done.stdout, done.stderr[-3000:]


def test_a_deployment_used_before_start_refuses_at_once(make_deployment):
    d = make_deployment()

    async def run():
        began = time.monotonic()
        answer = await d.predict_async("hello", timeout=30)
        return answer, time.monotonic() - began

    answer, took = asyncio.run(run())
    assert answer["prediction"] == "error" and "not started" in answer["error"]
    assert took < 2


def test_a_peer_call_and_the_health_ping_share_the_socket_in_turn(linked):
    # The ping and the peer call read one socket: each must see only its own answer, and the
    # ping must not take the slow answer's absence for a dead peer.
    deployment, peer = linked(SlowPipeline(slow={"slow"}, delay=0.8))
    deployment.peer_exchange_timeout = 5.0
    me = deployment.pipeline.distribution
    me.connection_timeout = 5
    real_send = me._send_message

    def send_then_pause(sock, message):
        sent = real_send(sock, message)
        if message.get("type") == me.MSG_TYPES["PREDICT_REQUEST"]:
            time.sleep(0.3)      # widens the window between a request and the read of its answer
        return sent

    me._send_message = send_then_pause
    answers, pings = [], []
    asker = threading.Thread(target=lambda: answers.append(
        _core._DeploymentCore._ask_peer_now(deployment, peer, "slow")))
    asker.start()
    time.sleep(0.2)                                   # the peer call is waiting for its answer
    pinger = threading.Thread(target=lambda: pings.append(me.broadcast_ping()))
    pinger.start()
    asker.join(15)
    pinger.join(15)
    assert answers == [{"prediction": "label:slow", "confidence": 0.9}]
    assert pings == [[peer]]
    assert peer in me.remote_agents
    assert getattr(deployment, "late_replies", 0) == 0
