import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class StandInPipeline:
    """The attributes of the pipeline that the prediction manager reads."""

    def __init__(self):
        self.error_decay = 0.85
        self.intents = None
        self.confidence_threshold = 0.45
        self.knn_tf = None
        self.model2 = None
        self.model3 = None


def _dynamic_test_size(y, min_val_per_class=5, min_frac=0.1, max_frac=0.3):
    _, counts = np.unique(y, return_counts=True)
    return float(np.clip(min_val_per_class / counts.min(), min_frac, max_frac))


@pytest.fixture(autouse=True)
def module_test_size(monkeypatch):
    """The split reads the module-level validation fraction; stand in while it is unbound."""
    if getattr(cim, "dynamic_test_size", None) is None:
        monkeypatch.setattr(cim, "dynamic_test_size", _dynamic_test_size, raising=False)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A separate home folder, so nothing outside the test's folders is searched first."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    return h


@pytest.fixture
def workdir(tmp_path, monkeypatch, home):
    w = tmp_path / "work"
    w.mkdir()
    monkeypatch.chdir(w)
    return w


@pytest.fixture
def pipeline():
    return StandInPipeline()


@pytest.fixture
def make_manager(workdir, pipeline):
    """Factory: a manager over the stand-in pipeline, loaded from the given CSV text."""

    def make(csv_text="title,label\nopen report,work\nplay chess,game\n", name="labels.csv", pipe=None):
        (workdir / name).write_text(csv_text)
        return cim.PipelinePredictionManager(pipe if pipe is not None else pipeline, name)

    return make


@pytest.fixture
def manager(make_manager):
    return make_manager()
