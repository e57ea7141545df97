import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class FakeTransformer:
    """The attributes the feature layer reads of a Transformer."""

    def __init__(self, vocab_rows=10, d_model=8, classes=3, seed=0):
        rng = np.random.default_rng(seed)
        self.d_model = d_model
        self.token_embedding = rng.standard_normal((vocab_rows, d_model)) * 0.02
        self.pos_embedding = rng.standard_normal((100, d_model)) * 0.02
        self.output = np.zeros((d_model, classes))


@pytest.fixture
def transformer():
    """Factory of stand-in Transformers."""
    return FakeTransformer


@pytest.fixture
def pipe():
    """A bare pipeline carrying the attributes its constructor would set."""
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.confidence_threshold = 0.45
    p._PAD_IDX, p._UNK_IDX = 0, 1
    p._SPECIAL_TOKENS = {"[PAD]": 0, "[UNK]": 1}
    p.vocab = {}
    p.max_seq_len = 16
    p.texts = p.intents = p.reverse_map = None
    p.model2 = None
    p.model3 = None
    p.manager = None
    return p


@pytest.fixture
def fake_kernels(monkeypatch):
    """Install recording fakes of the optional kernels on the package."""
    calls = {}

    def make(name, result):
        def kernel(*args):
            calls.setdefault(name, []).append(args)
            if isinstance(result, Exception):
                raise result
            return result
        monkeypatch.setattr(cim, name, kernel, raising=False)

    monkeypatch.setattr(cim, "_OPT_AVAILABLE", True)
    return make, calls
