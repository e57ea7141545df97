"""The hostile-input harness of the model families. A test module gives SETUPS (named set-up
code that defines `state()`) and CASES ((id, setup, rebinding, action, exception, pattern)
rows); every case runs in one child process that reports it as it finishes, so a crash
shows as the case it stopped at, and the state must read the same after the refused call."""
import json
import re
import subprocess
import sys

import pytest

CHILD = """
import json, sys, textwrap
import numpy as np
import CorvantisIntegratedModule as C

class Boom:
    def __array__(self, dtype=None, copy=None):
        raise MemoryError("boom")

SETUPS, CASES = json.loads(sys.argv[1]), json.loads(sys.argv[2])
for cid, setup, mutate, action in CASES:
    ns = {"C": C, "np": np, "json": json, "Boom": Boom}
    exec(textwrap.dedent(SETUPS[setup]), ns)
    exec(mutate, ns)
    try:
        before = ns["state"]()
    except BaseException as e:
        before = f"state unreadable before: {e!r}"
    try:
        exec(action, ns)
        got = ["no error", ""]
    except BaseException as e:
        got = [type(e).__name__, str(e)]
    try:
        same = ns["state"]() == before
    except BaseException as e:
        same = f"state unreadable: {e!r}"
    print(json.dumps([cid] + got + [same]), flush=True)
"""


@pytest.fixture(scope="module")
def hostile_results(request):
    """Outcome per case id of the module's CASES: (exception name, message, state unchanged)."""
    cases = [c[:4] for c in request.module.CASES]
    proc = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps(request.module.SETUPS), json.dumps(cases)],
        capture_output=True, text=True, timeout=600,
    )
    out = {}
    for line in proc.stdout.splitlines():
        if line.startswith('["'):
            cid, name, msg, same = json.loads(line)
            out[cid] = (name, msg, same)
    out["__child__"] = f"exit {proc.returncode}: {proc.stderr[-2000:]}"
    return out


@pytest.fixture
def assert_refused(hostile_results):
    """Check one case: the named exception, a message matching the pattern, nothing changed."""

    def check(cid, exc, pattern):
        assert cid in hostile_results, f"the child process stopped before this case ({hostile_results['__child__']})"
        name, msg, same = hostile_results[cid]
        assert name == exc.__name__, f"{name}: {msg}"
        assert re.search(pattern, msg, re.S), msg
        assert same is True, f"the object changed ({same})"

    return check
