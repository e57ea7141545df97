"""One signed send and one verified receive of a 1 KiB message body over a socket pair:
the fallback agent's framing against the same framing written in Python (json, hmac,
struct), both printing their console lines into a discarded stream. The native side
also checks freshness and remembers signatures against replay; the Python side does
not, so it does a little less work."""
import contextlib
import hashlib
import hmac
import io
import json
import os
import socket
import struct
import time
import timeit

import numpy as np

with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim

KEY = "bench-secret"


def encode(obj):
    if isinstance(obj, np.ndarray):
        return {"__ndarray__": True, "data": obj.ravel().tolist(), "shape": list(obj.shape), "dtype": str(obj.dtype)}
    if isinstance(obj, dict):
        return {k: encode(v) for k, v in obj.items()}
    if isinstance(obj, (list, tuple)):
        return [encode(v) for v in obj]
    return obj


def decode(obj):
    if isinstance(obj, dict):
        if obj.get("__ndarray__"):
            return np.array(obj["data"], dtype=obj.get("dtype", "float64")).reshape(tuple(obj["shape"]))
        return {k: decode(v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [decode(v) for v in obj]
    return obj


def sign(message):
    body = {k: message[k] for k in sorted(k for k in message if k != "signature")}
    text = json.dumps(body, default=str)
    return hmac.new(KEY.encode(), text.encode(), hashlib.sha256).hexdigest()


def py_send(sock, message):
    body = encode(dict(message))
    body["timestamp"] = time.time()
    body["signature"] = sign(body)
    data = json.dumps(body, default=str).encode()
    sock.sendall(struct.pack(">I", len(data)))
    sock.sendall(data)
    return True


def py_receive(sock):
    prefix = sock.recv(4)
    print("[ConsecutivePeerAgent] Got data length: " + str(prefix))
    if not prefix:
        return None
    n = struct.unpack(">I", prefix)[0]
    if n > 10485760:
        return None
    data = b""
    while len(data) < n:
        chunk = sock.recv(min(n - len(data), 4096))
        if not chunk:
            return None
        data += chunk
    message = json.loads(data.decode("utf-8"))
    print("[ConsecutivePeerAgent] Received a message!")
    signature = message.pop("signature")
    print("[ConsecutivePeerAgent] Comparing Signature and verifying...")
    if not hmac.compare_digest(sign(message), signature):
        return None
    message = decode(message)
    message["signature"] = signature
    return message


def main():
    message = {"type": "predict", "peer_id": "bench", "text": "x" * 900,
               "meta": {"lang": "en", "ids": list(range(10)), "scores": [0.25, 0.5]}}
    a, b = socket.socketpair()
    sender = cim.ConsecutivePeerAgent("a", 1, KEY)
    receiver = cim.ConsecutivePeerAgent("b", 2, KEY)
    body_size = len(json.dumps(dict(encode(message), timestamp=time.time(), signature="0" * 64)))
    sink = open(os.devnull, "w")

    def native():
        sender._send_message(a, message)
        return receiver._receive_message(b)

    def python():
        py_send(a, message)
        return py_receive(b)

    with contextlib.redirect_stdout(sink):
        assert native()["text"] == message["text"] and python()["text"] == message["text"]
        number = 3000
        rounds = {"native": [], "python": []}
        for _ in range(5):
            rounds["native"].append(min(timeit.repeat(native, number=number, repeat=1)))
            rounds["python"].append(min(timeit.repeat(python, number=number, repeat=1)))
    rate = {k: number / min(v) for k, v in rounds.items()}
    print(f"body {body_size} bytes, send + verified receive over a socket pair")
    print(f"native framing : {rate['native']:10.0f} messages/s")
    print(f"python framing : {rate['python']:10.0f} messages/s")
    print(f"ratio native/python: {rate['native'] / rate['python']:.2f}x (aim: at least 2x)")


if __name__ == "__main__":
    main()
