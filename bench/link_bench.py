"""Set-up shared by the agent-link benchmarks: a link without a model store, made quietly in a
temporary working folder, and a link server in a process of its own."""
import argparse
import contextlib
import logging
import os
import subprocess
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))


class QueryNode:
    """No model store here: a registry that admits every peer."""

    def __init__(self, *args):
        pass

    def _establish_peer_nodes(self, peer):
        return True


def arguments():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--clients", type=int, default=50)
    ap.add_argument("--requests", type=int, default=200)
    return ap.parse_args()


@contextlib.contextmanager
def quiet_link(key):
    """Yield (link, /dev/null) with the working folder a temporary one and the logger quiet."""
    import CorvantisIntegratedModule as cim

    logging.getLogger("CorvantisIntegratedModule").setLevel(logging.WARNING)
    cim.QueryNode = QueryNode
    with tempfile.TemporaryDirectory() as folder, open(os.devnull, "w") as null:
        os.chdir(folder)
        with contextlib.redirect_stdout(null):
            link = cim.AgentDistributedInference(object(), None, "bench", secret_key=key)
        yield link, null


# A link server in its own process: argv holds its folder, the bench folder and the key; it prints
# its port, serves until a line comes on stdin, then stops. SETTINGS is the caller's server set-up.
SERVER_TEMPLATE = """
import contextlib, os, sys, time
sys.path.insert(0, sys.argv[2])
os.chdir(sys.argv[1])
import CorvantisIntegratedModule as cim
from link_bench import QueryNode
cim.QueryNode = QueryNode

class Pipeline:
    def predict_single(self, text):
        return {"prediction": "constant", "confidence": 1.0}

with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
    server = cim.AgentDistributedInference(Pipeline(), None, "srv", port=0, secret_key=sys.argv[3],
                                           shared_auth_token="tok")
    SETTINGS
    server.start_server()
print(server.port, flush=True)
sys.stdout = open(os.devnull, "w")
sys.stdin.readline()
with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
    server.stop_server()
"""


def server_script(settings):
    return SERVER_TEMPLATE.replace("    SETTINGS\n", textwrap.indent(textwrap.dedent(settings).lstrip("\n"), "    "))


# A server whose rate limits are lifted: the load is all that bounds it.
SERVER_SCRIPT = server_script("""
    server.max_requests_per_minute = 10 ** 9
    server.max_connections_per_minute = 10 ** 6
    server.max_connections_per_address = 10 ** 6
""")


def bench_env(src=None):
    """The environment of a bench child: the package from `src` (this tree's by default) and this folder."""
    src = src or os.path.join(HERE, "..", "src")
    return dict(os.environ, PYTHONPATH=os.pathsep.join([src, HERE]))


@contextlib.contextmanager
def link_server(folder, key, script=SERVER_SCRIPT, src=None):
    """Yield (process, port) of a link server serving from `folder`, stopped when the block ends."""
    server = subprocess.Popen([sys.executable, "-c", script, folder, HERE, key], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=bench_env(src))
    try:
        line = server.stdout.readline()
        while line and not line.strip().isdigit():   # the package's own start-up lines come first
            line = server.stdout.readline()
        if not line:
            raise RuntimeError("the link server did not start")
        yield server, int(line)
    finally:
        try:
            server.stdin.write("\n")
            server.stdin.flush()
            server.wait(60)
        except Exception:   # noqa: BLE001 - a server that does not stop is killed
            server.kill()
            server.wait()


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]
