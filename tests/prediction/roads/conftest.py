import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def pipe(in_tmp, overlap, kit):
    """A bare pipeline with the attributes and services the prediction roads reach."""
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.confidence_threshold = 0.45
    p._PAD_IDX, p._UNK_IDX = 0, 1
    p._SPECIAL_TOKENS = {"[PAD]": 0, "[UNK]": 1}
    p.max_seq_len = 16
    p.use_transformer = True
    kit.dress(p, overlap)
    p.manager = None
    p.cache = {}
    p.lstm_engine = None
    p.error_decay = 0.85
    p.accurate_cache_lookup = type("Cache", (), {"add_verified": lambda self, *a, **k: None})()
    p.hybrid_prediction = kit.Recorder(np.array([[0.1, 0.2, 0.7]]))
    return p


@pytest.fixture
def manager(pipe, in_tmp, kit):
    (in_tmp / "labels.csv").write_text(kit.csv)
    return cim.PipelinePredictionManager(pipe, "labels.csv")
