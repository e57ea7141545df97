"""Agent-link frames: _send_message + _receive_message over a socket pair, for a hello and for a
message carrying a 100,000-float WireArray, side by side with tolist + json + hmac in Python
over the same kind of socket pair (console output of both sent to /dev/null); round trips over
loopback TLS; and (d) 50 clients x 200 prediction requests against one link server in its own
process (throughput, p50/p99, the server's RSS before and after) beside a bare TLS echo server
(Python ssl + socketserver) answering the same clients with frames of the same size; (e) honest
sessions served while a client from the same address floods plain TCP connects that never
authenticate, and (f) the server's peak memory while 64 connections from 4 addresses send
frames of nearly max_message_size that carry no valid seal (both servers in their own process,
with the link's default limits).

    PYTHONPATH=src python3 bench/bench_link.py [--seconds 1] [--clients 50] [--requests 200]
"""
import contextlib
import hashlib
import hmac
import json
import secrets
import socket
import struct
import textwrap
import time

import numpy as np

import CorvantisIntegratedModule as cim
from link_bench import arguments, link_server, percentile, quiet_link, server_script
from timing import rate


def reference_round(a, b, message, key):
    # Sender: arrays to lists, nonce, sign the sorted text, frame it.
    out = {k: ({"__ndarray__": True, "data": v.ravel().tolist(), "shape": list(v.shape), "dtype": str(v.dtype)}
               if isinstance(v, np.ndarray) else v) for k, v in message.items()}
    out["nonce"] = secrets.token_hex(16)
    out["signature"] = hmac.new(key, json.dumps(out, sort_keys=True).encode(), hashlib.sha256).hexdigest()
    body = json.dumps(dict(sorted(out.items()))).encode()
    a.sendall(struct.pack(">I", len(body)) + body)
    # Receiver: read exactly, parse, verify, rebuild arrays.
    n = struct.unpack(">I", b.recv(4, socket.MSG_WAITALL))[0]
    got = json.loads(b.recv(n, socket.MSG_WAITALL))
    sig = got.pop("signature")
    assert hmac.compare_digest(sig, hmac.new(key, json.dumps(got, sort_keys=True).encode(), hashlib.sha256).hexdigest())
    for k, v in got.items():
        if isinstance(v, dict) and v.get("__ndarray__"):
            got[k] = np.array(v["data"], dtype=v["dtype"]).reshape(v["shape"])
    return got


def echo_frames(server_ctx, conn):
    """The bare echo server's side of one connection: TLS, then length-prefixed frames sent back whole."""
    with server_ctx.wrap_socket(conn, server_side=True) as tls:
        while True:
            head = tls.recv(4)
            if len(head) < 4:
                return
            n = struct.unpack(">I", head)[0]
            body = b""
            while len(body) < n:
                body += tls.recv(n - len(body))
            tls.sendall(head + body)


def main():
    args = arguments()
    key = "c" * 64
    with quiet_link(key) as (link, null):
        hello = {"type": 9, "agent_id": "127.0.0.1:5555", "memory_name": "bench", "port": 5555, "token": "t" * 64,
                 "timestamp": "2024-01-02T03:04:05Z"}
        large = {"type": 1, "request_id": "r1", "X": np.random.default_rng(0).random(100_000)}
        a, b = socket.socketpair()
        a.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        b.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        import threading

        cases = (("hello", hello, 8192), ("100k-float WireArray", large, 8192),
                 ("100k-float WireArray, CHUNK_SIZE 4 MiB (no pacing pauses)", large, 4 << 20))
        for name, msg, chunk in cases:
            link.replay_window = 10 ** 12   # the hello's fixed time stamp stays acceptable
            link.CHUNK_SIZE = chunk

            def system():
                box = {}
                t = threading.Thread(target=lambda: box.setdefault("m", link._receive_message(b)))
                t.start()
                link._send_message(a, msg)
                t.join()
                assert box["m"] is not None

            def reference():
                box = {}
                t = threading.Thread(target=lambda: None)
                t.start()
                t.join()
                box["m"] = reference_round(a, b, msg, key.encode())

            with contextlib.redirect_stdout(null):
                ours = rate(system, args.seconds)
                ref = rate(reference, args.seconds)
            aim = "0.5x" if name == "hello" else "1x"
            print(f"(b) {name}: send+receive per s: link {ours:,.1f}  tolist+json+hmac {ref:,.1f}  "
                  f"ratio {ours / ref:.2f}x (aim >= {aim})")
        a.close()
        b.close()
        tls_round_trips(args.seconds, key, null)
    many_clients(args.clients, args.requests, key)
    unauthenticated_load(key)


class _Pipeline:
    def predict_single(self, text):
        return {"prediction": "constant", "confidence": 1.0}


def bare_tls_echo(server_ctx, client_ctx, size, seconds):
    """Round trips of a 4-byte length plus `size` bytes over loopback TLS, Python ssl threads."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    import threading

    def serve():
        conn, _ = listener.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        echo_frames(server_ctx, conn)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    raw = socket.create_connection(listener.getsockname())
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    tls = client_ctx.wrap_socket(raw, server_hostname="localhost")
    payload = struct.pack(">I", size) + b"x" * size

    def once():
        tls.sendall(payload)
        got = 0
        while got < len(payload):
            got += len(tls.recv(len(payload) - got))

    result = rate(once, seconds)
    tls.close()
    listener.close()
    return result


def tls_round_trips(seconds, key, null):
    """(a) signed PING/PONG through the link over loopback TLS against a bare TLS echo, and
    request_prediction round trips against those PINGs."""
    with contextlib.redirect_stdout(null):
        server = cim.AgentDistributedInference(_Pipeline(), None, "srv", port=0, secret_key=key, shared_auth_token="tok")
        server.start_server()
        client = cim.AgentDistributedInference(_Pipeline(), None, "cli", secret_key=key, shared_auth_token="tok")
        assert client.connect_to_agent("127.0.0.1", server.port) is not None
        peer = next(iter(client.remote_agents))
        server.max_requests_per_minute = 10 ** 9
    frame_size = [0]

    def one_ping():
        ids = client.broadcast_ping()
        assert ids == [peer]

    def one_prediction():
        assert client.request_prediction_method(peer, "text")["prediction"] == "constant"

    with contextlib.redirect_stdout(null):
        pings = rate(one_ping, seconds)
        predictions = rate(one_prediction, seconds)
        # A signed PING frame is about this size on the wire.
        probe = {"type": 10, "request_id": "0" * 36, "nonce": "0" * 32, "timestamp": time.time(), "signature": "0" * 64}
        frame_size[0] = len(json.dumps(probe))
        echo = bare_tls_echo(server.ssl_context, client.client_ssl_context, frame_size[0], seconds)
        client.stop_server()
        server.stop_server()
        time.sleep(0.5)   # let the serving threads print their last lines into /dev/null
    print(f"(a) signed PING/PONG round trips per s over TLS: link {pings:,.1f}  bare TLS echo ({frame_size[0]} B) "
          f"{echo:,.1f}  ratio {pings / echo:.2f}x (aim >= 0.5x)")
    print(f"(c) request_prediction round trips per s: {predictions:,.1f}  against PING {pings:,.1f}  "
          f"ratio {predictions / pings:.2f}x (aim >= 0.7x)")


def drive(clients, requests, one_request):
    """Each client thread makes `requests` calls of one_request(i); (throughput, p50 ms, p99 ms)."""
    import threading

    latencies = []
    lock = threading.Lock()
    barrier = threading.Barrier(clients + 1)

    def client(i):
        mine = []
        barrier.wait()
        for _ in range(requests):
            began = time.perf_counter()
            one_request(i)
            mine.append(time.perf_counter() - began)
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
    for t in threads:
        t.start()
    barrier.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    elapsed = time.perf_counter() - began
    return len(latencies) / elapsed, percentile(latencies, 0.5) * 1e3, percentile(latencies, 0.99) * 1e3


def many_clients(clients, requests, key):
    """(d) clients x requests predictions against one link server in a child process, beside a
    bare TLS echo server with frames of the same size."""
    import os
    import socketserver
    import tempfile
    import threading

    import psutil

    from link_bench import QueryNode

    cim.QueryNode = QueryNode
    with tempfile.TemporaryDirectory() as folder, open(os.devnull, "w") as null:
        with link_server(folder, key) as (server, port), contextlib.redirect_stdout(null):
            proc = psutil.Process(server.pid)
            os.chdir(folder)   # the clients share the server's authority files
            links = []
            for _ in range(clients):
                link = cim.AgentDistributedInference(_Pipeline(), None, "cli", secret_key=key, shared_auth_token="tok")
                assert link.connect_to_agent("127.0.0.1", port) is not None
                links.append((link, next(iter(link.remote_agents))))
            for link, peer in links:   # a first request each, so sessions are warm
                assert link.request_prediction_method(peer, "warm")["prediction"] == "constant"
            rss_before = proc.memory_info().rss
            ours = drive(clients, requests,
                         lambda i: links[i][0].request_prediction_method(links[i][1], "text"))
            rss_after = proc.memory_info().rss
            # A second round as long: the interaction log is full to its cap by now, so what
            # grows here is what would grow without end.
            drive(clients, requests, lambda i: links[i][0].request_prediction_method(links[i][1], "text"))
            rss_second = proc.memory_info().rss
            for link, _ in links:
                link.stop_server()

        # The echo server: the same TLS authority, a thread per connection, frames echoed whole.
        with contextlib.redirect_stdout(null):
            holder = cim.AgentDistributedInference(_Pipeline(), None, "echo", secret_key=key)
        server_ctx, client_ctx = holder.ssl_context, holder.client_ssl_context

        class Echo(socketserver.BaseRequestHandler):
            def handle(self):
                echo_frames(server_ctx, self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True

        echo_server = Server(("127.0.0.1", 0), Echo)
        threading.Thread(target=echo_server.serve_forever, daemon=True).start()
        size = 420   # about a signed prediction request on the wire
        payload = struct.pack(">I", size) + b"x" * size
        socks = []
        for _ in range(clients):
            raw = socket.create_connection(echo_server.server_address)
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            socks.append(client_ctx.wrap_socket(raw, server_hostname="localhost"))

        def echo_once(i):
            tls = socks[i]
            tls.sendall(payload)
            got = 0
            while got < len(payload):
                got += len(tls.recv(len(payload) - got))

        ref = drive(clients, requests, echo_once)
        for tls in socks:
            tls.close()
        echo_server.shutdown()
        echo_server.server_close()
    total = clients * requests
    growth = (rss_after - rss_before) / 2 ** 20
    print(f"(d) {clients} clients x {requests} predictions: link {ours[0]:,.0f} req/s (p50 {ours[1]:.2f} ms, "
          f"p99 {ours[2]:.2f} ms)  bare TLS echo {ref[0]:,.0f} req/s (p50 {ref[1]:.2f} ms, p99 {ref[2]:.2f} ms)  "
          f"ratio {ours[0] / ref[0]:.2f}x (aim >= 1x)")
    steady = (rss_second - rss_after) / 2 ** 20
    print(f"    link server RSS {rss_before / 2 ** 20:.1f} -> {rss_after / 2 ** 20:.1f} MB: "
          f"{growth * 10_000 / total:+.2f} MB per 10,000 requests (aim < 5 MB; the interaction log fills to its "
          f"cap of 10,000 entries here); second round {rss_after / 2 ** 20:.1f} -> {rss_second / 2 ** 20:.1f} MB: "
          f"{steady * 10_000 / total:+.2f} MB per 10,000 requests")


FLOOD_SERVER_SCRIPT = server_script("""
    for ip in ("127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"):
        server.add_allowed_ip(ip)
""")


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def unauthenticated_load(key, window=20.0):
    """(e) and (f): what connections that never authenticate cost honest peers and the server."""
    import os
    import tempfile
    import threading

    from link_bench import QueryNode

    cim.QueryNode = QueryNode
    with tempfile.TemporaryDirectory() as folder, open(os.devnull, "w") as null:
        os.chdir(folder)
        # (e) a burst of plain connects up to the per-minute limit, then one more every 3 s, all
        # held open without a byte; an honest peer of the same address opens a session each second.
        with link_server(folder, key, FLOOD_SERVER_SCRIPT) as (server, port):
            held, stop = [], threading.Event()

            def flood():
                for _ in range(20):
                    held.append(socket.create_connection(("127.0.0.1", port)))
                while not stop.wait(3.0):
                    try:
                        held.append(socket.create_connection(("127.0.0.1", port)))
                    except OSError:
                        pass

            flooder = threading.Thread(target=flood, daemon=True)
            flooder.start()
            time.sleep(0.5)
            served = tried = 0
            began = time.monotonic()
            with contextlib.redirect_stdout(null):
                while time.monotonic() - began < window:
                    tried += 1
                    link = cim.AgentDistributedInference(_Pipeline(), None, "cli", secret_key=key,
                                                         shared_auth_token="tok")
                    if link.connect_to_agent("127.0.0.1", port) is not None:
                        peer = next(iter(link.remote_agents))
                        answer = link.request_prediction_method(peer, "text")
                        served += bool(answer and answer.get("prediction") == "constant")
                    link.stop_server()
                    time.sleep(max(0.0, began + tried - time.monotonic()))
            elapsed = time.monotonic() - began
            stop.set()
            flooder.join(10)
            for s in held:
                s.close()
        print(f"(e) honest sessions under a plain-TCP flood from the same address: {served} of {tried} served in "
              f"{elapsed:.0f} s = {served * 60 / elapsed:.1f} per minute (the server admits 20 authenticated "
              f"sessions per address per minute; aim: every attempt within it served)")

        # (f) 64 connections (16 from each of 4 addresses) that shake hands and send a frame of
        # nearly max_message_size with a forged seal, all at once.
        with contextlib.redirect_stdout(null):
            holder = cim.AgentDistributedInference(_Pipeline(), None, "cli", secret_key=key)
        client_ctx = holder.client_ssl_context
        size = 10 * 2 ** 20 - 1024
        body = b'{"type": 1, "text": "' + b"x" * (size - 120) + b'", "frame_mac": "' + b"0" * 64 + b'"}'
        frame = struct.pack(">I", len(body)) + body
        with link_server(folder, key, FLOOD_SERVER_SCRIPT) as (server, port):
            time.sleep(0.5)
            base = peak_rss_mb(server.pid)
            socks = []
            for i in range(64):
                raw = socket.socket()
                raw.bind((f"127.0.0.{1 + i % 4}", 0))
                raw.connect(("127.0.0.1", port))
                raw.settimeout(30)
                try:
                    socks.append(client_ctx.wrap_socket(raw, server_hostname="localhost"))
                except OSError:
                    raw.close()

            def push(s):
                try:
                    s.sendall(frame)
                except OSError:
                    pass   # the server cut the frame short

            pushers = [threading.Thread(target=push, args=(s,)) for s in socks]
            for t in pushers:
                t.start()
            for t in pushers:
                t.join(120)
            time.sleep(1.0)
            peak = peak_rss_mb(server.pid)
            for s in socks:
                s.close()
        print(f"(f) link server peak RSS under {len(socks)} unauthenticated connections sending "
              f"{size / 2 ** 20:.0f} MiB frames: {base:.0f} -> {peak:.0f} MB ({peak - base:+.0f} MB; aim: a few MB)")


if __name__ == "__main__":
    main()
