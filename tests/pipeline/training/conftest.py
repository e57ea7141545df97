import pytest
from sklearn.feature_extraction.text import TfidfVectorizer

import CorvantisIntegratedModule as cim


@pytest.fixture
def pipe():
    """A bare pipeline carrying the attributes its constructor would set."""
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.hashing_vectorizer = None
    p.n_hash_dim = 256
    p.tfidf = TfidfVectorizer(max_features=70)
    p.vocab_size = 1
    p.model2 = p.model3 = None
    p.texts = p.intents = p.reverse_map = None
    p.vocab = {}
    p.manager = None
    p._PAD_IDX, p._UNK_IDX = 0, 1
    p._SPECIAL_TOKENS = {"[PAD]": 0, "[UNK]": 1}
    p.max_seq_len = 16
    p.memory_name = "kfold_memory"
    p.mlp_training_epochs = 60
    p.mlp_lr = 0.05
    p.confidence_threshold = 0.45
    return p


@pytest.fixture
def rules():
    """Three labelling rules of window titles."""
    return [("code|\\.py", "code"), ("inbox|mail", "mail"), ("firefox|chrome", "web")]
