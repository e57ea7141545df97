"""What a restarted pipeline reads from the per-request memory records: the title's key with
its stored answer, and the memory's other entries."""
import contextlib
import io

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def new_pipeline():
    with contextlib.redirect_stdout(io.StringIO()):
        p = cim.IntegratedPipeline(memory_name="records")
    p.autonomous = True
    return p


@pytest.mark.parametrize("write, key", [
    ("modular_prediction_saving", "TW"),
    ("modular_probability_saving", "TP"),
])
def test_a_restarted_pipeline_reads_the_title_key_and_answer_from_its_record(in_tmp, monkeypatch, write, key):
    monkeypatch.setenv("CIM_DB_DIR", str(in_tmp))
    first = new_pipeline()
    ids = np.array([[4, 8, 15, 16, 23, 42]])
    features = np.random.default_rng(0).random((1, 1024))
    answer = np.array([[0.1, 0.7, 0.2]])
    with contextlib.redirect_stdout(io.StringIO()):
        getattr(first, write)(ids, features, answer)
        first.memory["supervised_memory"] = (np.array([[1.0, 2.0]]), "mail")
        getattr(first, write)(ids, features, answer)
    first.storage.flush()

    again = new_pipeline()
    assert set(again.memory) == {key, "supervised_memory"}
    stored_ids, stored_answer = again.memory[key]
    np.testing.assert_array_equal(np.asarray(stored_ids), ids)
    np.testing.assert_array_equal(np.asarray(stored_answer, dtype=float), answer)
