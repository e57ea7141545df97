"""What a restarted pipeline reads from the per-request memory records: the title's token ids
and the key of its feature row, each with its stored answer, and the memory's other entries,
restored as the live memory held them (a feature row as its key). The console's last lesson is
the person's answer, not the models': it is not written with every answer."""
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


@pytest.mark.parametrize("write, key, row_key, gate", [
    ("modular_prediction_saving", "TW", "MW", "model_memory_gate"),
    ("modular_probability_saving", "TP", "MP", "model_probability_gate"),
])
@pytest.mark.parametrize("ids_kind", ["token ids", "feature rows"])   # a Transformer of feature rows
def test_a_restarted_pipeline_reads_the_title_key_and_answer_from_its_record(in_tmp, monkeypatch, capsys, write,
                                                                            key, row_key, gate, ids_kind):
    monkeypatch.setenv("CIM_DB_DIR", str(in_tmp))
    first = new_pipeline()
    features = np.random.default_rng(0).random((1, 1024))
    ids = np.array([[4, 8, 15, 16, 23, 42]]) if ids_kind == "token ids" else features
    answer = np.array([[0.1, 0.7, 0.2]])
    with contextlib.redirect_stdout(io.StringIO()):
        getattr(first, write)(ids, features, answer)
        first.memory["supervised_memory"] = (np.array([[1.0, 2.0]]), "mail")
        getattr(first, write)(ids, features, answer)
    first.storage.flush()

    again = new_pipeline()
    assert set(again.memory) == {key, row_key}
    for k in (key, row_key):
        assert isinstance(again.memory[k], tuple) and len(again.memory[k]) == 2
    stored_ids, stored_answer = again.memory[key]
    if ids_kind == "token ids":
        np.testing.assert_array_equal(stored_ids, ids)
    else:   # kept as the row's key, as on the feature side
        assert stored_ids == again.memory[row_key][0] and stored_ids.startswith("sha256:")
    np.testing.assert_array_equal(np.asarray(stored_answer, dtype=float), answer)
    np.testing.assert_array_equal(again.memory[row_key][1], answer)
    capsys.readouterr()
    again._get_num_classes = lambda: 3
    # The stored title is answered; the same ids with another feature row are another title.
    np.testing.assert_array_equal(getattr(again, gate)(ids, features), answer)
    other = features[:, ::-1].copy()
    assert getattr(again, gate)(ids if ids_kind == "token ids" else other, other) is None
    assert "corrupt" not in capsys.readouterr().out.lower()
    assert set(again.memory) == {key, row_key}


def test_a_record_keeps_the_feature_row_as_its_key(in_tmp, monkeypatch):
    """A 1024-column row would take kilobytes of text in every record."""
    import sqlite3
    monkeypatch.setenv("CIM_DB_DIR", str(in_tmp))
    p = new_pipeline()
    ids = np.array([[4, 8, 15, 16, 23, 42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]])
    features = np.random.default_rng(1).random((1, 1024))
    answer = np.random.default_rng(2).dirichlet(np.ones(14))[None, :]
    with contextlib.redirect_stdout(io.StringIO()):
        p.modular_probability_saving(ids, features, answer)
        p.modular_prediction_saving(ids, features, answer)
    p.storage.flush()
    con = sqlite3.connect(p.storage.get_database_path())
    sizes = [r[0] for r in con.execute("SELECT length(model_data) FROM model_storage WHERE model_binary IS NULL")]
    con.close()
    assert sizes and max(sizes) < 2048
