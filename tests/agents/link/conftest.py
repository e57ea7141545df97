import pytest

import CorvantisIntegratedModule as cim


class StandInQueryNode:
    """Stands in for the query-node registry: records how the link built it."""

    def __init__(self, pipeline, memory_name, storage):
        self.args = (pipeline, memory_name, storage)


class StandInPipeline:
    pass


@pytest.fixture
def make_link(in_tmp, monkeypatch):
    """Factory for agent links built in a temporary working directory."""
    monkeypatch.setattr(cim, "QueryNode", StandInQueryNode, raising=False)

    def make(pipeline=None, **kwargs):
        return cim.AgentDistributedInference(pipeline or StandInPipeline(), "store", "mem", **kwargs)

    return make


@pytest.fixture
def logs(caplog):
    import logging

    caplog.set_level(logging.DEBUG, logger="CorvantisIntegratedModule")

    class Logs:
        def texts(self, level=None):
            return [r.getMessage() for r in caplog.records
                    if r.name == "CorvantisIntegratedModule" and (level is None or r.levelname == level)]

    return Logs()


# ---- stand-ins for the peer-assistance and queue roads ----

class RecordingQueryNode:
    """Query node stand-in: admits peers while `allow` holds and records whom it was asked about."""

    def __init__(self, pipeline, memory_name, storage):
        self.peer_trust = 1.0
        self.allow = True
        self.asked = []

    def _establish_peer_nodes(self, peer):
        self.asked.append(peer)
        return self.allow


class Explainer:
    supervised_learning = True


class Ensemble:
    def __init__(self):
        self.explainer = Explainer()


class AssistPipeline:
    """Pipeline stand-in with a real model store; the measures and calibration are settable and
    every call they receive is recorded."""

    def __init__(self, db):
        import threading

        self.memory_name = "mem"
        self.memory = {"kept": 1}
        self._memory_lock = threading.RLock()
        self.use_transformer = False
        self.autonomous = False
        self.ensemble = Ensemble()
        self.confidence_threshold = 0.45
        self.similarity = 0.5
        self.anisotropy = 0.25
        self.cme = 0.0
        self.calls = []
        self.storage = cim.ModelStorage(self, "mem", db)

    # the store's needs
    def _sanitize_for_storage(self, obj):
        return obj

    def _get_num_classes(self):
        return 0

    # the link's needs
    def predict_single(self, text):
        self.calls.append(("predict_single", text))
        return {"prediction": f"label:{text}", "confidence": 0.75}

    def cosine_similarity(self, a, b):
        self.calls.append(("cosine_similarity", a, b))
        return self.similarity

    def anisotropy_measurement(self, x):
        return self.anisotropy

    def CME_Encoder(self, x):
        return self.cme

    def _calibrate_probs(self, probs, target_preds, attn_weights, input_ids):
        self.calls.append(("_calibrate_probs", probs, target_preds, attn_weights, input_ids))
        return probs * 0 + 0.5


@pytest.fixture
def make_assist_link(in_tmp, monkeypatch):
    """Factory for links over AssistPipelines, each with its own SQLite store in the temporary folder."""
    monkeypatch.setattr(cim, "QueryNode", RecordingQueryNode)

    def make(db="store.db", **kwargs):
        pipeline = AssistPipeline(str(in_tmp / db))
        return cim.AgentDistributedInference(pipeline, pipeline.storage, "mem", **kwargs)

    return make


@pytest.fixture
def assist_link(make_assist_link):
    return make_assist_link()
