"""Set-up shared by the agent-link benchmarks: a link without a model store, made quietly in a
temporary working folder."""
import argparse
import contextlib
import logging
import os
import tempfile

import CorvantisIntegratedModule as cim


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
    logging.getLogger("CorvantisIntegratedModule").setLevel(logging.WARNING)
    cim.QueryNode = QueryNode
    with tempfile.TemporaryDirectory() as folder, open(os.devnull, "w") as null:
        os.chdir(folder)
        with contextlib.redirect_stdout(null):
            link = cim.AgentDistributedInference(object(), None, "bench", secret_key=key)
        yield link, null
