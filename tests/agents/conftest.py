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
