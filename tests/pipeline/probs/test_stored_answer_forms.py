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
}


def dict_pairs(p, titles, row):
    ids, X = p.data_preparation(titles[:1])
    memory = dict(p.memory)
    for key, side in (("TW", ids), ("MW", X), ("TP", ids), ("MP", X)):
        memory[key] = (side, row)
    return memory


def list_pairs(p, titles, row):
    _, X = p.data_preparation(titles[:1])
    return [(np.asarray(X, dtype=float).ravel().tolist(), row)]


def list_with_array_first(p, titles, row):
    if isinstance(row, str):
        return [np.array([row])]
    return [np.asarray(row, dtype=float)]


def array_2d(p, titles, row):
    if isinstance(row, str):
        return np.array([[row]])
    return np.asarray([row, row], dtype=float)


def array_1d(p, titles, row):
    if isinstance(row, str):
        return np.array([row])
    return np.asarray(row, dtype=float)


FORMS = {"dict memory pairs": dict_pairs, "list memory pairs": list_pairs,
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
