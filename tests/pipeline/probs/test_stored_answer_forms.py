"""A stored answer is read only when it is a row of probabilities, whatever form the memory takes.

Rows of finite numbers that are no probabilities once reached the roads: a stored [-1, 2, 0, 0]
made its title's `predict_single` raise, 1e308 became [inf, inf, 0, 0], and a list memory whose
first item is an array or a 2-D array memory skipped the reader, so one NaN row there made every
title raise. Every memory form now goes through the one reader: anything that is not a row of
probabilities (finite, not negative, summing to 1) is no answer, and the models answer."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "bench"))
from title_data import make_titles  # noqa: E402

CLASSES = ["chat", "code editor", "mail", "web browser"]


@pytest.fixture(scope="module")
def trained(tmp_path_factory, recipe_in_folder):
    data = [(t, lab) for t, lab in make_titles(600, 3) if lab in CLASSES][:80]
    label_map = {lab: i for i, lab in enumerate(CLASSES)}
    with recipe_in_folder(tmp_path_factory.mktemp("stored_forms"), "stored_forms", data, label_map,
                          32, 15, 1) as (p, _log):
        yield p, [t for t, lab in make_titles(60, 11) if lab in CLASSES][:6]

C = len(CLASSES)
NOT_PROBABILITIES = {
    "negative": [-1.0, 2.0] + [0.0] * (C - 2),
    "huge": [1e308] + [0.0] * (C - 1),
    "NaN": [np.nan] * C,
    "wrong width": [1.0 / (C + 1)] * (C + 1),
    "sums to 2": [2.0 / C] * C,
    "text": "chat",
    # Texts and objects in place of numbers: NumPy's isfinite refuses them, and a verdict that
    # asked it once made every title of the pipeline raise.
    "text array": np.array([["a", "b", "c", "d"]]),
    "texts of numbers": np.array([str(1.0 / C)] * C),
    "object array of numbers": np.array([1.0 / C] * C, dtype=object),
    "object array, mixed": np.array([0.5, "a", None, 0.5], dtype=object),
    "nested lists": [[[1.0 / C] * C]],
    "mixed list": [0.5, "a", 0.25, 0.25],
    "ragged lists": [[0.5], [0.25, 0.25, 0.0]],
}


def as_array(row):
    """The row as a caller would hold it in an array: numbers as float64, anything else as NumPy
    reads it (ragged rows as objects)."""
    if isinstance(row, np.ndarray):
        return row
    try:
        return np.asarray(row, dtype=float)
    except (TypeError, ValueError):
        try:
            return np.asarray(row)
        except ValueError:
            return np.array(row, dtype=object)


def dict_pairs(p, titles, row):
    ids, X = p.data_preparation(titles[:1])
    memory = dict(p.memory)
    for key, side in (("TW", ids), ("MW", X), ("TP", ids), ("MP", X)):
        memory[key] = (side, row)
    return memory


def dict_arrays(p, titles, row):
    memory = dict(p.memory)
    for key in ("TW", "MW", "TP", "MP"):
        memory[key] = np.array([row]) if isinstance(row, str) else as_array(row)
    return memory


def list_pairs(p, titles, row):
    _, X = p.data_preparation(titles[:1])
    return [(np.asarray(X, dtype=float).ravel().tolist(), row)]


def list_with_array_first(p, titles, row):
    if isinstance(row, str):
        return [np.array([row])]
    return [as_array(row)]


def array_2d(p, titles, row):
    if isinstance(row, str):
        return np.array([[row]])
    a = as_array(row)
    return np.stack([a, a]) if a.ndim == 1 else a


def array_1d(p, titles, row):
    if isinstance(row, str):
        return np.array([row])
    return as_array(row)


FORMS = {"dict memory pairs": dict_pairs, "dict memory arrays": dict_arrays, "list memory pairs": list_pairs,
         "list memory, array first": list_with_array_first, "2-D array memory": array_2d,
         "1-D array memory": array_1d}


@pytest.fixture
def models_answer(trained):
    """The models' answers to the titles, with the memory as training left it; the memory is put
    back after the test."""
    p, titles = trained
    kept = p.memory
    p.memory = {}
    single = [p.predict_single(t)["prediction"] for t in titles]
    rows = np.asarray(p.prediction_batch(titles), dtype=float)
    yield single, rows
    p.memory = kept


@pytest.mark.parametrize("bad", list(NOT_PROBABILITIES))
@pytest.mark.parametrize("form", list(FORMS))
def test_a_stored_row_that_is_no_probabilities_is_no_answer(trained, models_answer, form, bad):
    p, titles = trained
    single, rows = models_answer
    p.memory = FORMS[form](p, titles, NOT_PROBABILITIES[bad])
    got = [p.predict_single(t)["prediction"] for t in titles]
    assert got == single
    p.memory = FORMS[form](p, titles, NOT_PROBABILITIES[bad])
    batch = np.asarray(p.prediction_batch(titles), dtype=float)
    assert batch.shape == rows.shape and np.isfinite(batch).all()
    assert (batch >= 0).all() and np.allclose(batch.sum(axis=1), 1.0)
    assert (batch.argmax(axis=1) == rows.argmax(axis=1)).all()


@pytest.mark.parametrize("form", ["dict memory pairs", "list memory, array first", "2-D array memory"])
def test_a_row_of_probabilities_is_still_read(trained, models_answer, form):
    p, titles = trained
    single, _ = models_answer
    # A class the models do not answer for the first title: only the stored row can name it.
    other = next(i for i, name in enumerate(CLASSES) if name != single[0])
    row = np.eye(C)[other]
    p.memory = FORMS[form](p, titles, row)
    assert p.model_probability_gate(*p.data_preparation(titles[:1])) is not None
    p.memory = FORMS[form](p, titles, row.astype(np.float32))
    assert p.model_probability_gate(*p.data_preparation(titles[:1])) is not None


# Stored answers as a hand edit of the SQLite file could leave them in a whole save's state
# (typed JSON): texts, objects, nesting and mixed rows in place of the answer of every pair.
TAMPERED = {
    "text array": {"__a": [["a", "b", "c", "d"]], "dtype": "<U1", "shape": [1, C]},
    "object array, mixed": {"__o": [0.5, "a", None, 0.5], "shape": [C]},
    "object array of numbers": {"__o": [1.0 / C] * C, "shape": [C]},
    "nested lists": [[[1.0 / C] * C]],
    "mixed list": [0.5, "a", 0.25, 0.25],
    "text": "chat",
}


@pytest.mark.parametrize("bad", list(TAMPERED))
def test_a_restored_save_whose_answers_are_no_probabilities_answers_with_its_models(trained, models_answer,
                                                                                    monkeypatch, bad):
    import json
    import os
    import sqlite3
    import CorvantisIntegratedModule as cim

    p, titles = trained
    single, rows = models_answer
    name = "tampered_" + bad.replace(" ", "_").replace(",", "")
    p.memory = {}
    p.prediction_batch(titles)  # the titles' answer pairs, as a road stores them
    assert any(k[:2] in ("TW", "MW", "TP", "MP") for k in p.memory)
    p.save_weights(name)
    p.storage.flush()
    db = p.storage.get_database_path()
    con = sqlite3.connect(db)
    rid, text = con.execute("SELECT id, weights FROM weight_storage WHERE memory_name = ? AND "
                            "model_type = 'pipeline_state' AND is_active = 1", (name,)).fetchone()
    rec = json.loads(text)
    tampered = 0
    for key, value in rec["state"]["memory"]["__d"]:
        if key[:2] in ("TW", "MW", "TP", "MP"):
            value["__t"][1] = TAMPERED[bad]
            tampered += 1
    assert tampered
    con.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (json.dumps(rec), rid))
    # The requests' own memory records would bring the pairs back as they were.
    con.execute("DELETE FROM model_storage WHERE memory_name = ?", (name,))
    con.commit()
    con.close()

    monkeypatch.chdir(os.path.dirname(db))
    monkeypatch.setenv("CIM_DB_DIR", os.path.dirname(db))
    again = cim.IntegratedPipeline(memory_name=name)
    again.autonomous = True
    try:
        loaded = again.load_model_memory()
        refused = again.storage.last_restore["refused"]
        if refused:  # a refusal names what it could not read, and nothing was applied
            assert not loaded[0] and all(isinstance(r, str) and r for r in refused)
            return
        assert loaded[0] and "pipeline_state" in again.storage.last_restore["restored"]
        assert any(k[:2] in ("TW", "MW", "TP", "MP") for k in again.memory), "the tampered pairs never arrived"
        assert [again.predict_single(t)["prediction"] for t in titles] == single
        batch = np.asarray(again.prediction_batch(titles), dtype=float)
        assert (batch.argmax(axis=1) == rows.argmax(axis=1)).all()
    finally:
        link = getattr(again, "distribution", None)
        if link is not None:
            link.stop()
