"""A program that ends while its daemon threads are inside the link (asking a peer over TLS on
127.0.0.1, or serving peers of its own) exits with its own status: the exit waits for the
link's entries in flight, their waits on sockets notice the program ending, and the threads
that leave or enter one afterwards are parked, never ended inside native frames."""
import os
import subprocess
import sys
import textwrap

import pytest

PROLOGUE = """
    import io, sys, threading
    sys.stdout = io.StringIO()   # the link's console lines are not what this looks at
    import CorvantisIntegratedModule as cim

    class Nodes:
        def __init__(self, pipeline, memory_name, storage):
            self.peer_trust = 1.0
        def _establish_peer_nodes(self, peer):
            return True

    class Pipeline:
        use_transformer = False
        def __init__(self):
            self.memory = {}
            self._memory_lock = threading.RLock()
        def predict_single(self, text):
            return {"prediction": text, "confidence": 0.75}

    cim.QueryNode = Nodes
    def link(**kwargs):
        return cim.AgentDistributedInference(Pipeline(), "store", "mem", secret_key="d" * 64,
                                             shared_auth_token="exit-token", **kwargs)

    def asking(client, peer, text):
        def body():
            while True:
                client.request_prediction_method(peer, text, 5)
        return body
"""

CASES = {
    # The peer answers from another process: the threads take turns on one connection.
    "peer_in_another_process": """
        client = link()
        assert client.connect_to_agent("127.0.0.1", PEER_PORT) is not None
        peer = next(iter(client.remote_agents))
        bodies = [asking(client, peer, "t%d" % i) for i in range(4)]
    """,
    # The program's own server answers its own peers: its sessions are mid-request too.
    "own_server_and_peers": """
        server = link(port=0)
        server.start_server()
        bodies = []
        for _ in range(2):
            client = link()
            assert client.connect_to_agent("127.0.0.1", server.port) is not None
            peer = next(iter(client.remote_agents))
            bodies += [asking(client, peer, "a"), asking(client, peer, "b")]
    """,
}

PEER = PROLOGUE + """
    server = link(port=0)
    server.start_server()
    sys.__stdout__.write(f"{server.port}\\n")
    sys.__stdout__.flush()
    sys.stdin.read()   # serves until the test closes its input
"""


@pytest.fixture
def peer_port(tmp_path):
    """A link server in another process, in the test's folder (so both ends share its authority)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    peer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(PEER)], cwd=tmp_path, env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        yield int(peer.stdout.readline())
    finally:
        peer.stdin.close()
        peer.wait(30)


@pytest.mark.parametrize("case", list(CASES))
def test_a_program_ending_inside_the_link_exits_with_its_own_status(case, request, ends_in_flight):
    body = textwrap.dedent(CASES[case])
    if "PEER_PORT" in body:
        body = body.replace("PEER_PORT", str(request.getfixturevalue("peer_port")))
    ends_in_flight(textwrap.dedent(PROLOGUE) + body)
