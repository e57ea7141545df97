"""A real pipeline in the test's folder, dressed with the shared stand-ins, for the advanced road."""
import contextlib
import io
import ssl

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class NoPeers:
    """The agent link of a device without peers: the memory answers what it was given."""

    def __init__(self):
        self.calls = []

    def _handle_peer_agent_request(self, probs, attn_weights, input_ids, type="DevicePeer", agreement=None):
        self.calls.append((np.asarray(probs).copy(), type, agreement))
        return probs


@pytest.fixture
def real_pipe(in_tmp, monkeypatch):
    """A real pipeline whose store lives in the test's folder: autonomous, no peers."""
    store_cls = cim.ModelStorage
    db = str(in_tmp / "store.db")

    class Store(store_cls):
        def __init__(self, pipeline, memory_name, db_path="activity_log.db"):
            super().__init__(pipeline, memory_name, db_path=db)

    monkeypatch.setattr(cim, "ModelStorage", Store)
    monkeypatch.delenv("AGENT_PORT", raising=False)
    with contextlib.redirect_stdout(io.StringIO()):
        p = cim.IntegratedPipeline(ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER),
                                   client_ssl_context=ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT),
                                   secret_key="k" * 64)
    p.autonomous = True
    return p


@pytest.fixture
def pipe(real_pipe, overlap, kit):
    """The real pipeline with stand-in models and text services answering fixed rows."""
    p = kit.dress(real_pipe, overlap)
    p.distribution = NoPeers()
    # a cache that never matches, so every call predicts (shortcut tests bring their own)
    p.accurate_cache_lookup = type("Cache", (), {"add_verified": lambda self, *a, **k: None,
                                                 "lookup": lambda self, **k: None})()
    p.hybrid_prediction = kit.Recorder(lambda rules, ids, ds, X=None, y=None, use_embedded=True:
                                       np.tile([0.1, 0.2, 0.7], (len(X), 1)))
    # embedded sequences of the texts: sample i's first value is i, so the stand-in
    # Transformer answers its table row i for sample i
    p.sequence_encoding = kit.Recorder(lambda ds, label_map=None: np.arange(len(ds), dtype=float)[:, None, None]
                                       * np.ones((1, 2, 4)))
    # The pipeline's own best rows (prediction_batch's core) are the stand-in's fixed target
    # rows: the tests give them as the pipeline's probabilities.
    p._batch_prediction_core = lambda ids, X, batch_size=None, show_progress=True: p.predict_proba(
        ids, X, type="Hybrid", embedded=np.ndim(ids) == 3)
    return p


@pytest.fixture
def manager(pipe, in_tmp, kit):
    (in_tmp / "labels.csv").write_text(kit.csv)
    return cim.PipelinePredictionManager(pipe, "labels.csv")


@pytest.fixture
def kit(kit):
    """The shared stand-ins, and the link of a device without peers."""
    kit.NoPeers = NoPeers
    return kit
