"""help() shows a one-line summary for every public class and method of the classes users
call first, after the signature, with no text of the binding library in it."""
import inspect
import pydoc

import pytest

import CorvantisIntegratedModule as cim

CLASSES = ["IntegratedPipeline", "PipelinePredictionManager", "ModelStorage", "MLP", "Dense", "QATDense",
           "SoftmaxOutput", "AdamOptimizer", "HNSW", "PerHeadMemory", "TargetMemory", "Transformer",
           "KNNAugmentedTransformer", "LSTMCell", "LSTMNetwork", "LSTMEngine", "WeightedEnsemblePredictor",
           "InputSanitizer", "ApiKeyManager", "PipelineAsyncManager", "AsyncResultQueue", "WorkerPool",
           "AgentDistributedInference", "CohesiveAgentDeployment"]


def public_methods(cls):
    for name in dir(cls):
        if name.startswith("_"):
            continue
        raw = inspect.getattr_static(cls, name)
        if isinstance(raw, type) or not (callable(raw) or isinstance(raw, (staticmethod, classmethod))):
            continue
        yield name, getattr(cls, name)


@pytest.mark.parametrize("name", CLASSES)
def test_every_public_method_has_a_summary_and_a_signature(name):
    cls = getattr(cim, name)
    assert (cls.__doc__ or "").strip(), f"{name} has no summary"
    missing = [m for m, f in public_methods(cls) if not (f.__doc__ or "").strip()]
    assert missing == []
    for m, f in public_methods(cls):
        inspect.signature(f)
        assert "pybind11" not in f.__doc__ and not f.__doc__.startswith(m + "(")


@pytest.mark.parametrize("name", ["HNSW"])
def test_every_public_property_has_a_summary(name):
    cls = getattr(cim, name)
    props = {n: v for n, v in vars(cls).items() if isinstance(v, property) and not n.startswith("_")}
    assert props and [n for n, v in props.items() if not (v.__doc__ or "").strip()] == []
    assert "Top layer of the index" in pydoc.render_doc(cls, renderer=pydoc.plaintext)


def test_help_page_shows_signature_then_summary():
    page = pydoc.render_doc(cim.ModelStorage, renderer=pydoc.plaintext)
    lines = [line.strip(" |") for line in page.splitlines()]
    at = lines.index("get_database_path(self)")
    assert lines[at + 1].strip() == "Path of the store's database file."
    assert "SQLite model store" in page


def test_given_documentation_stays():
    assert cim.Dense.backward.__doc__ == "Gradient computation only. Returns (dx, {'W1': dW, 'b1': db})."
    assert cim.ModelStorage.load_weights.__doc__ == "Load weights from database. Returns True if found."


def test_the_module_help_shows_the_lesson_call_and_what_it_prints():
    page = pydoc.render_doc(cim, renderer=pydoc.plaintext)
    assert "lesson" in page and "explainer.analyze_with_feedback(" in page
    assert "[✅] Learned: 'weekly sync - Teams' → chat" in page
