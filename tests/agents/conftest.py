import socket

import pytest

import CorvantisIntegratedModule as cim


class AdmittingQueryNode:
    """No model store: a node registry that trusts and admits every peer."""

    def __init__(self, pipeline, memory_name, storage):
        self.peer_trust = 1.0

    def _establish_peer_nodes(self, peer):
        return True


@pytest.fixture
def admitting_nodes(monkeypatch):
    """Links made while this is active use the admitting stand-in for their query node."""
    monkeypatch.setattr(cim, "QueryNode", AdmittingQueryNode)


@pytest.fixture
def closed_by_peer():
    """Counts the sockets whose other end has closed them, looking briefly at each."""
    def count(sockets):
        closed = 0
        for s in sockets:
            s.settimeout(0.05)
            try:
                closed += s.recv(1) == b""
            except socket.timeout:
                pass
        return closed
    return count
