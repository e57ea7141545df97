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

# Waits that CPython would make inside one call, with the lock released outside the package's
# guard: a TLS handshake with a peer that accepts and never answers, a write to a peer that
# stopped reading and a read of a record that came in part, the peer killed about when the
# exit's wait for the link's calls runs out.
WAITS = {
    "handshake_with_a_silent_peer": """
        import socket
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        held = []
        def accept():
            while True:
                held.append(silent.accept()[0])
        threading.Thread(target=accept, daemon=True).start()
        def connecting(give_up):
            def body():
                client = link()
                client.connection_timeout = give_up   # about when the exit's wait runs out
                while True:
                    client.connect_to_agent("127.0.0.1", silent.getsockname()[1])
            return body
        bodies = [connecting(1.8 + 0.25 * i) for i in range(4)]
    """,
    "write_to_a_peer_that_stopped_reading": """
        import socket, subprocess
        peer = subprocess.Popen([sys.executable, "-c", STALLED_PEER], stdout=subprocess.PIPE, text=True)
        port = int(peer.stdout.readline())
        client = link()
        client.max_message_size = 1 << 28
        def writing():
            raw = socket.create_connection(("127.0.0.1", port))
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8192)
            sock = client.client_ssl_context.wrap_socket(raw, server_hostname="127.0.0.1")
            sock.settimeout(client.connection_timeout)
            while True:
                client._send_message(sock, {"type": "bulk", "data": "a" * 2_000_000})
        bodies = [writing] * 3
        # The program ends 0.5 s from here; the peer dies about when the exit's 2 s wait ends.
        subprocess.Popen(["sh", "-c", f"sleep {KILL_AFTER}; kill -9 {peer.pid}"])
    """,
    # The peer sends half of a TLS record and stalls: the socket is readable, the record is not.
    "read_of_a_record_that_came_in_part": """
        import socket, subprocess
        peer = subprocess.Popen([sys.executable, "-c", HALF_RECORD_PEER], stdout=subprocess.PIPE, text=True)
        port = int(peer.stdout.readline())
        client = link()
        def reading():
            raw = socket.create_connection(("127.0.0.1", port))
            sock = client.client_ssl_context.wrap_socket(raw, server_hostname="127.0.0.1")
            sock.settimeout(client.connection_timeout)
            while True:
                client._receive_message(sock)
        bodies = [reading] * 3
        subprocess.Popen(["sh", "-c", f"sleep {KILL_AFTER}; kill -9 {peer.pid}"])
    """,
}

# A peer listening on loopback with the link's own TLS context; it prints its port.
LISTENING_PEER = PROLOGUE + """
    import socket, ssl
    ctx = link().ssl_context
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)
    sys.__stdout__.write(f"{srv.getsockname()[1]}\\n")
    sys.__stdout__.flush()
    held = []
"""

# Shakes hands, then holds every connection without reading from it.
STALLED_PEER = LISTENING_PEER + """
    while True:
        conn = srv.accept()[0]
        conn.settimeout(10)
        held.append(ctx.wrap_socket(conn, server_side=True))
"""

# Shakes hands, then sends each connection the first half of one TLS record and nothing more.
HALF_RECORD_PEER = LISTENING_PEER + """
    while True:
        raw = srv.accept()[0]
        raw.settimeout(10)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_side=True)
        try:
            while True:
                try:
                    tls.do_handshake()
                    break
                except ssl.SSLWantReadError:
                    raw.sendall(outgoing.read())
                    data = raw.recv(65536)
                    if not data:
                        raise ConnectionError("the client went away")
                    incoming.write(data)
            raw.sendall(outgoing.read())   # the handshake's last words
            tls.write(b"x" * 4000)
            record = outgoing.read()
            raw.sendall(record[:len(record) // 2])
        except (OSError, ssl.SSLError):
            continue
        held.append((raw, tls))
"""


@pytest.mark.parametrize("case", list(WAITS))
def test_a_program_ending_while_the_link_waits_inside_a_socket_call_exits_with_its_own_status(case, ends_in_flight):
    body = textwrap.dedent(WAITS[case]).replace("STALLED_PEER", repr(textwrap.dedent(STALLED_PEER)))
    body = body.replace("HALF_RECORD_PEER", repr(textwrap.dedent(HALF_RECORD_PEER)))
    # The peer is killed a little before, and a little after, the exit's wait runs out.
    for kill_after in ("2.2", "2.6"):
        ends_in_flight(textwrap.dedent(PROLOGUE) + body.replace("KILL_AFTER", kill_after))
        if "KILL_AFTER" not in WAITS[case]:
            break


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


def test_a_batch_the_exit_cuts_short_raises_the_ending_error(tmp_path):
    """A peer batch asked while the program ends fails with the package's own ending error (its
    executor refuses new work then), never with the executor's words."""
    script = textwrap.dedent(PROLOGUE) + textwrap.dedent("""
        import time
        server = link(port=0)
        server.start_server()
        client = link()
        assert client.connect_to_agent("127.0.0.1", server.port) is not None
        peer = next(iter(client.remote_agents))
        def body():
            while True:
                try:
                    client.request_prediction_batch(peer, ["a", "b", "c"], 5)
                except Exception as e:
                    sys.__stderr__.write(f"raised {type(e).__name__}: {e}\\n")
                    return
        for _ in range(3):
            threading.Thread(target=body, daemon=True).start()
        time.sleep(0.5)
    """)
    path = tmp_path / "batch_at_exit.py"
    path.write_text(script)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(3):
        done = subprocess.run([sys.executable, str(path)], cwd=tmp_path, env=env, capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr[-3000:]
        raised = [line for line in done.stderr.splitlines() if line.startswith("raised")]
        assert all(line.startswith("raised RuntimeError: [-] The program is ending") for line in raised), raised
