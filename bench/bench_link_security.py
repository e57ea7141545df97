"""Signing and verifying agent-link messages: the link's _sign_message + _verify_signature,
side by side with Python's json.dumps(sort_keys=True) + hmac + hmac.compare_digest on the same
messages (console output of both sent to /dev/null).

    PYTHONPATH=src python3 bench/bench_link_security.py [--seconds 1]
"""
import contextlib
import hashlib
import hmac
import json
import sys

import numpy as np

import CorvantisIntegratedModule as cim
from link_bench import arguments, quiet_link
from timing import rate


def reference_round(message, key):
    body = json.dumps(message, sort_keys=True).encode()
    sig = hmac.new(key, body, hashlib.sha256).hexdigest()
    again = hmac.new(key, json.dumps(message, sort_keys=True).encode(), hashlib.sha256).hexdigest()
    return hmac.compare_digest(sig, again)


def main():
    args = arguments()
    key = "b" * 64
    with quiet_link(key) as (link, null):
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
