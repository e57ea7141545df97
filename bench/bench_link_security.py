"""Signing and verifying agent-link messages: the link's _sign_message + _verify_signature,
side by side with Python's json.dumps(sort_keys=True) + hmac + hmac.compare_digest on the same
messages (console output of both sent to /dev/null).

    PYTHONPATH=src python3 bench/bench_link_security.py [--seconds 1]
"""
import argparse
import contextlib
import hashlib
import hmac
import json
import logging
import os
import sys
import tempfile

import numpy as np

import CorvantisIntegratedModule as cim
from timing import rate


class _QueryNode:
    def __init__(self, *args):
        pass


def reference_round(message, key):
    body = json.dumps(message, sort_keys=True).encode()
    sig = hmac.new(key, body, hashlib.sha256).hexdigest()
    again = hmac.new(key, json.dumps(message, sort_keys=True).encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(sig, again)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=1.0)
    args = ap.parse_args()
    logging.getLogger("CorvantisIntegratedModule").setLevel(logging.WARNING)
    cim.QueryNode = _QueryNode   # no model store here: a registry that admits every peer
    key = "b" * 64
    with tempfile.TemporaryDirectory() as folder, open(os.devnull, "w") as null:
        os.chdir(folder)
        with contextlib.redirect_stdout(null):
            link = cim.AgentDistributedInference(object(), None, "bench", secret_key=key)
        hello = {"type": 9, "agent_id": "127.0.0.1:5555", "memory_name": "bench", "port": 5555,
                 "token": "t" * 64, "timestamp": "2024-01-02T03:04:05Z"}
        data = np.random.default_rng(0).random(100_000)
        large = {"type": 1, "timestamp": "2024-01-02T03:04:05Z", "request_id": "r1",
                 "X": {"__ndarray__": True, "data": data.tolist(), "shape": [100_000], "dtype": "float64"}}
        for name, msg in (("hello", hello), ("100k-float WireArray", large)):
            def system():
                link._verify_signature(msg, link._sign_message(msg))

            def reference():
                reference_round(msg, key.encode())

            with contextlib.redirect_stdout(null):
                ours = rate(system, args.seconds)
                ref = rate(reference, args.seconds)
            aim = "0.5x" if name == "hello" else "1x"
            print(f"{name}: sign+verify per s: link {ours:,.1f}  json+hmac {ref:,.1f}  "
                  f"ratio {ours / ref:.2f}x (aim >= {aim})", file=sys.stdout)


if __name__ == "__main__":
    main()
