import os

import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def make_pipe(in_tmp):
    """Bare pipelines on one SQLite file in the test's folder, built like the constructor's."""

    def make(threshold=0.45, name="mem", models="a" * 32):
        p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
        p.confidence_threshold = threshold
        p.memory_name = name
        p._answer_models = models   # the models its verified answers are confirmed under
        p.storage = cim.ModelStorage(p, name, db_path=os.path.join(str(in_tmp), "store.db"))
        return p

    return make


@pytest.fixture
def pipe(make_pipe):
    return make_pipe()
