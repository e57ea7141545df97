"""Agent-link frames: _send_message + _receive_message over a socket pair, for a hello and for a
message carrying a 100,000-float WireArray, side by side with tolist + json + hmac in Python
over the same kind of socket pair (console output of both sent to /dev/null).

    PYTHONPATH=src python3 bench/bench_link.py [--seconds 1]
"""
import contextlib
import hashlib
import hmac
import json
import secrets
import socket
import struct
import time

import numpy as np

import CorvantisIntegratedModule as cim
from link_bench import arguments, quiet_link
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


if __name__ == "__main__":
    main()
