"""Start and stop of the peer servers (the agent link and the fallback agent) called from four
threads at once, in several orders, each kind in a process of its own (a fault here ends the
process): no crash, no thread of the stopped server left, and the server serves again after."""
import json
import subprocess
import sys
import textwrap

import pytest

RACE_SCRIPT = textwrap.dedent("""
    import asyncio, contextlib, faulthandler, json, os, socket, sys, threading, time, types
    faulthandler.dump_traceback_later(150, exit=True)
    os.chdir(sys.argv[1])
    kind, orders = sys.argv[2], json.loads(sys.argv[3])
    import CorvantisIntegratedModule as cim

    class QueryNode:
        def __init__(self, *args):
            pass

        def _establish_peer_nodes(self, peer):
            return True

    cim.QueryNode = QueryNode
    KEY = "r" * 64

    class Pipeline:
        use_transformer = False
        confidence_threshold = 0.45

        def __init__(self):
            self.memory = {}
            self._memory_lock = threading.RLock()

        def predict_single(self, text):
            return {"prediction": "label:" + str(text), "confidence": 0.9}

    def free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def wait_until(predicate, limit=10.0):
        end = time.monotonic() + limit
        while time.monotonic() < end and not predicate():
            time.sleep(0.01)
        return predicate()

    console = sys.stdout
    sys.stdout = open(os.devnull, "w")
    link = cim.AgentDistributedInference(Pipeline(), "store", "mem", port=0, secret_key=KEY,
                                         shared_auth_token="tok", use_async=False)
    if kind == "fallback":
        pipeline = Pipeline()
        pipeline.distribution = link
        server = cim.ConsecutivePeerAgent("racer", free_port(), KEY, None, pipeline)
    else:
        server = link
    before = set(threading.enumerate())
    errors = []
    for round in range(5):
        barrier = threading.Barrier(len(orders))

        def run(ops):
            try:
                barrier.wait()
                for op in ops:
                    server.start_server() if op == "u" else server.stop_server()
            except Exception as e:
                errors.append(repr(e))

        racers = [threading.Thread(target=run, args=(ops,)) for ops in orders]
        for t in racers:
            t.start()
        for t in racers:
            t.join(60)
        server.stop_server()
        left = [t.name for t in threading.enumerate() if t not in before and t.is_alive()]
        assert not left, ("threads left after the stop", round, left)
        assert not server.running
    assert errors == [], errors
    # Still a working server after the races.
    server.start_server()
    if kind == "fallback":
        assert wait_until(lambda: server.running)
        client = cim.ConsecutivePeerAgent("client", free_port(), KEY, None, pipeline)
        answer = asyncio.run(client.request_peer_prediction("127.0.0.1", server.port, "again", 10.0))
        client.stop_server()
    else:
        client = cim.AgentDistributedInference(Pipeline(), "store", "mem", secret_key=KEY, shared_auth_token="tok",
                                               use_async=False)
        assert client.connect_to_agent("127.0.0.1", server.port) is not None
        answer = client.request_prediction_direct(id(server), "again")
        client.stop_server()
    server.stop_server()
    assert answer["prediction"] == "label:again", answer
    print("clean", file=console, flush=True)
""")

ORDERS = {
    "interleaved": ["ududud", "dududu", "uudd", "dduu"],
    "starts-racing-stops": ["uuu", "uuu", "ddd", "ddd"],
    "stops-racing-one-start": ["u", "d", "d", "d"],
    "only-starts": ["uu", "uu", "uu", "uu"],
}


@pytest.mark.parametrize("order", list(ORDERS))
@pytest.mark.parametrize("kind", ["link", "fallback"])
def test_racing_starts_and_stops(tmp_path, kind, order):
    script = tmp_path / "race.py"
    script.write_text(RACE_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(tmp_path), kind, json.dumps(ORDERS[order])],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    assert done.stdout.strip().endswith("clean"), done.stdout[-2000:]
