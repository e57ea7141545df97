import sys
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture(autouse=True)
def store_home(tmp_path, monkeypatch):
    """The model store keeps its database in the unpack directory: point that at tmp_path."""
    monkeypatch.setattr(sys, "frozen", True, raising=False)
    monkeypatch.setattr(sys, "_MEIPASS", str(tmp_path), raising=False)
    monkeypatch.chdir(tmp_path)
    return tmp_path


class StandInQueryNode:
    """Records its construction and the admissions asked of it; answers `answer`."""

    answer = True
    built = []

    def __init__(self, pipeline, memory_name, storage):
        self.args = (pipeline, memory_name, storage)
        self.asked = []
        StandInQueryNode.built.append(self)

    def _establish_node_connection(self, node):
        self.asked.append(node)
        return self.answer


@pytest.fixture(autouse=True)
def query_node(monkeypatch):
    StandInQueryNode.built = []
    StandInQueryNode.answer = True
    monkeypatch.setattr(cim, "QueryNode", StandInQueryNode, raising=False)
    return StandInQueryNode


class FakeTransformer:
    """Returns fixed probabilities and attention; `output` carries the class count."""

    def __init__(self, probs, attn=None, classes=None, cme=0.3):
        self.probs = np.asarray(probs, dtype=float)
        self.attn = attn
        self.output = np.zeros((4, classes or self.probs.shape[-1]))
        self.cme = cme
        self.calls = []

    def CME_Encoder(self, x):
        return self.cme

    def forward(self, x, CME=None, embedded=False):
        self.calls.append((x, CME, embedded))
        return self.probs, self.attn


class FakeMLP:
    def __init__(self, probs, pred_counts=(1.0, 1.0, 1.0)):
        self.probs = np.asarray(probs, dtype=float)
        self.pred_counts = None if pred_counts is None else np.asarray(pred_counts, dtype=float)
        self.calls = []

    def forward(self, X, y=None):
        self.calls.append((X, y))
        return self.probs


class FakeEngine:
    """An LSTM engine answering fixed records, one per sample in turn."""

    def __init__(self, records, residual_std=0.4):
        self.records = list(records)
        self.residual_std = residual_std
        self.calls = []

    def predict(self, x_seq, label_bins=None, confidence_level=0.9):
        self.calls.append((np.array(x_seq), label_bins))
        rec = self.records[len(self.calls) - 1]
        if isinstance(rec, BaseException):
            raise rec
        return rec


class RecordingLink:
    def __init__(self, answer=None, error=None):
        self.answer, self.error = answer, error
        self.requests, self.failures = [], []

    def _handle_peer_agent_request(self, probs, attn, input_ids, type=None, agreement=None):
        self.requests.append((probs, attn, input_ids, type, agreement))
        if self.error:
            raise self.error
        return self.answer

    def report_failure(self, agent_id, task_type, reason="unknown"):
        self.failures.append((agent_id, task_type, reason))


class RecordingExplainer:
    """Stands in for the explainer's decision road: the label is the Transformer row's top class."""

    def __init__(self, labels=("work", "break", "game")):
        self.labels = labels
        self.calls = []

    def _get_prediction_details(self, text, mlp_probs, trans_probs, attn_weights, lstm_result=None, batch_size=2):
        self.calls.append(dict(text=text, mlp=mlp_probs, trans=trans_probs, attn=attn_weights,
                               lstm_result=lstm_result, batch_size=batch_size))
        row = np.atleast_2d(trans_probs)[0]
        details = {"final_label": self.labels[int(np.argmax(row))], "final_confidence": float(row.max())}
        return details, f"explained {text}"


def make_pipeline(trans=((0.2, 0.5, 0.3), (0.6, 0.3, 0.1)), mlp=((0.1, 0.7, 0.2), (0.5, 0.4, 0.1)), attn=None,
                  **attrs):
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.confidence_threshold = 0.45
    p.model2 = FakeTransformer(trans, attn)
    p.model3 = FakeMLP(mlp)
    p.mlp = None
    p.lstm_engine = None
    p.cache = {}
    p.texts = None
    p.label_map = {"work": 0, "break": 1, "game": 2}
    p.reverse_map = {0: "work", 1: "break", 2: "game"}
    p.show_explainability_details = False
    p.autonomous = True
    p.final_conf_score = 0.0
    p.n_hash_dim = 64
    p.storage = None
    p._memory_lock = threading.RLock()
    p._sanitize_for_storage = lambda obj: obj
    p._get_num_classes = lambda *a, **k: 0
    for k, v in attrs.items():
        setattr(p, k, v)
    return p


@pytest.fixture
def pipeline_factory():
    return make_pipeline


@pytest.fixture
def pipeline():
    return make_pipeline()


@pytest.fixture
def link():
    return RecordingLink()


@pytest.fixture
def ensemble(pipeline, link, capsys):
    ens = cim.WeightedEnsemblePredictor(pipeline, link, "mem")
    capsys.readouterr()
    return ens


@pytest.fixture
def explainer():
    return RecordingExplainer()


@pytest.fixture
def fakes():
    """The stand-in classes, for tests that build their own."""
    class Fakes:
        Transformer = FakeTransformer
        MLP = FakeMLP
        Engine = FakeEngine
        Link = RecordingLink
        Explainer = RecordingExplainer
    return Fakes


@pytest.fixture
def printed(capsys):
    """Lines printed since the last call."""
    return lambda: capsys.readouterr().out.splitlines()
