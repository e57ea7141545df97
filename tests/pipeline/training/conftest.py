import contextlib
import io

import numpy as np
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


@pytest.fixture
def scratch_pipeline(tmp_path, monkeypatch):
    """Factory: a real autonomous pipeline whose store lives in the test's folder, with the
    MLP's and the Transformer's epochs given; its link is stopped at the end."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    made = []

    def make(memory_name, mlp_epochs, transformer_epochs):
        np.random.seed(0)
        with contextlib.redirect_stdout(io.StringIO()):
            p = cim.IntegratedPipeline(memory_name=memory_name)
        p.autonomous = True
        p.mlp_training_epochs, p.mlp_lr = mlp_epochs, 0.1
        p.transformer_training_epochs = transformer_epochs
        made.append(p)
        return p

    yield make
    for p in made:
        link = getattr(p, "distribution", None)
        if link is not None:
            with contextlib.redirect_stdout(io.StringIO()):
                link.stop()


@pytest.fixture(scope="module")
def titles_trained(tmp_path_factory):
    """Context manager: a pipeline trained the user's way (integrated_training on labelled
    titles) in a folder and store of its own (the working folder while it is open), with the
    hashed rows of its titles; its link is stopped at the end."""
    @contextlib.contextmanager
    def run(memory_name, data, label_map):
        folder = tmp_path_factory.mktemp(memory_name)
        with pytest.MonkeyPatch.context() as mp:
            mp.chdir(folder)
            mp.setenv("CIM_DB_DIR", str(folder))
            np.random.seed(0)
            p = None
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    p = cim.IntegratedPipeline(memory_name=memory_name)
                    p.autonomous = True
                    p.mlp_training_epochs, p.mlp_lr = 40, 0.1
                    p.transformer_training_epochs = 2
                    p.integrated_training(titles=data, label_map=label_map)
                    X = np.asarray(p.data_preparation([t for t, _ in data])[1], dtype=float)
                yield p, X
            finally:
                link = getattr(p, "distribution", None)
                if link is not None:
                    with contextlib.redirect_stdout(io.StringIO()):
                        link.stop()
    return run
