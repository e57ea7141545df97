"""Construction: the visible state, the predictor's own store on the pipeline's database,
its own query node and explainer, and the attention memory loaded from the store."""
import sqlite3

import numpy as np

import CorvantisIntegratedModule as cim


def test_state_after_construction(pipeline, link, query_node, store_home):
    ens = cim.WeightedEnsemblePredictor(pipeline, link, "mem")
    assert list(vars(ens)) == [
        "pipeline", "storage", "inference", "query_node", "transformer_weight", "mlp_weight",
        "calibration_history", "explainer", "memory_name", "db_path", "error_counts", "pred_counts",
        "error_decay", "self_attn_weights", "memory", "member_weights", "member_accuracy"]
    assert ens.pipeline is pipeline and ens.inference is link
    assert isinstance(ens.storage, cim.ModelStorage) and ens.storage is not pipeline.storage
    assert ens.storage.pipeline is pipeline and ens.storage.memory_name == "mem"
    assert isinstance(ens.explainer, cim.ExplainabilityModule) and ens.explainer.pipeline is pipeline
    assert ens.query_node.args == (pipeline, "mem", ens.storage)
    assert (ens.transformer_weight, ens.mlp_weight, ens.calibration_history) == (0.5, 0.5, [])
    assert (ens.memory_name, ens.db_path) == ("mem", "activity_log.db")
    assert (ens.error_counts, ens.pred_counts, ens.error_decay, ens.self_attn_weights) == (None, None, 0.85, None)
    assert ens.memory == {}
    assert (store_home / "activity_log.db").exists()


def test_store_opens_the_pipeline_stores_database(pipeline_factory, link, store_home):
    """The predictor's attention memory lands in the same file as the pipeline's store."""
    pipe = pipeline_factory()
    pipe.storage = cim.ModelStorage(pipe, "mem", db_path="shared.db")
    ens = cim.WeightedEnsemblePredictor(pipe, link, "mem")
    assert ens.storage.db_path == "shared.db" and ens.db_path == "shared.db"
    ens.modular_attention_saving(np.array([[1, 2]]), ["hello"], np.ones((1, 2)), np.ones((1, 2)), None)
    ens.storage.flush()  # the record is queued off the caller's path; a save point writes it
    with sqlite3.connect(store_home / "shared.db") as con:
        rows = con.execute("SELECT memory_name, model_type, is_active FROM model_attn_storage").fetchall()
    assert rows == [("mem", "attention", 1)]
    assert not (store_home / "activity_log.db").exists()


def test_stored_memory_is_loaded_by_every_predictor_of_the_memory_name(pipeline_factory, link, printed):
    first = cim.WeightedEnsemblePredictor(pipeline_factory(), link, "mem")
    first.modular_attention_saving(np.array([[3, 4]]), ["a text"], np.array([[0.2, 0.8]]),
                                   np.array([[0.6, 0.4]]), np.array([[[1.0]]]))
    printed()
    second = cim.WeightedEnsemblePredictor(pipeline_factory(), link, "mem")
    out = printed()
    texts, ids, mlp, trans, attn = second.memory["TA"]
    assert texts == ["a text"]
    np.testing.assert_array_equal(np.asarray(ids), [[3, 4]])
    np.testing.assert_allclose(np.asarray(trans, dtype=float), [[0.6, 0.4]])
    assert "[=] Retrieved memory: mem" in out
    other = cim.WeightedEnsemblePredictor(pipeline_factory(), link, "other")
    assert other.memory == {}
