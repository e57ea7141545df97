"""The manager's regular and advanced roads read a long list run by run (the Transformer's pass
keeps all its work until the next, so one run's work is held at a time): where the runs are cut
changes no title's record. The records of a list cut into runs of two titles are those of the
same list in one run, title for title, to the rounding of the Transformer's products (whose
sums a different number of rows may block otherwise)."""
import contextlib
import io
import math
import os
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402


@pytest.fixture(scope="module")
def trained(tmp_path_factory, recipe_in_folder):
    folder = tmp_path_factory.mktemp("runs")
    data = make_titles(120, 3)
    label_map = {name: i for i, name in enumerate(sorted({lab for _, lab in data}))}
    with recipe_in_folder(folder, "road_runs", data, label_map) as (p, _):
        yield p, label_map


def regular(m, titles, label_map):
    return m.regular_prediction_method(titles, dict(label_map), [], show_proba=True)


def advanced(m, titles, label_map):
    return m.advanced_prediction_method(titles, dict(label_map), [], show_proba=True)[0]


def same(a, b, where=""):
    """Equal records: texts and ints exactly, floats to rounding, containers item by item."""
    if isinstance(a, dict):
        assert a.keys() == b.keys(), where
        for k in a:
            same(a[k], b[k], f"{where}.{k}")
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b), where
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{where}[{i}]")
    elif isinstance(a, (float, np.floating)) and not isinstance(a, bool):
        assert math.isclose(a, b, rel_tol=1e-12, abs_tol=1e-15), (where, a, b)
    elif isinstance(a, np.ndarray):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-15, err_msg=where)
    else:
        assert a == b, (where, a, b)


@pytest.mark.parametrize("road", [regular, advanced], ids=["regular", "advanced"])
def test_runs_of_two_titles_answer_as_one_run(trained, road, monkeypatch):
    p, label_map = trained
    titles = [t for t, _ in make_titles(9, 21)] + [("Re: plan - ana@mail.test - Mail", "mail")]
    with contextlib.redirect_stdout(io.StringIO()):
        m = cim.PipelinePredictionManager(p)
        whole = road(m, titles, label_map)
        passes = []
        forward = p.model2.forward

        def counted(ids, *a, **kw):
            passes.append(len(ids))
            return forward(ids, *a, **kw)

        monkeypatch.setattr(p.model2, "forward", counted, raising=False)
        m._road_chunk_length = 2
        cut = road(m, titles, label_map)
    assert passes == [2, 2, 2, 2, 2], passes  # five runs of two, each its own pass
    assert len(whole) == len(titles) and [r["title"] for r in cut] == [r["title"] for r in whole]
    same(cut, whole)


def test_a_run_length_that_is_no_count_is_refused_by_name(trained, capsys):
    p, label_map = trained
    m = cim.PipelinePredictionManager(p)
    for bad, kind in ((0, "must be at least 1"), ("2", "incorrect type")):
        m._road_chunk_length = bad
        assert regular(m, ["server.py - api - Code"], label_map) == []
        out = capsys.readouterr().out
        assert "Error during prediction" in out and "_road_chunk_length" in out and kind in out, out


def stored_answers(p):
    """The verified answers a call stored, by their ids' hash; the store is emptied."""
    cache = p.accurate_cache_lookup
    kept = {k: (v["x_mlp"], v["input_ids"], v["prediction"], v["index"]) for k, v in cache.cache.items()}
    cache.cache.clear()
    cache.exact_hash_index.clear()
    return kept


@pytest.mark.parametrize("labelled, own_score, prepared_at_most", [
    (False, False, 2),      # the stock scores: every run's features are made on their own, twice
    (True, False, 2),       # titles with their labels: a confirmed answer is stored with its rows
    (False, True, 10 ** 6),  # a caller's anisotropy is asked with the whole call's sequences
], ids=["plain", "labelled", "callers_anisotropy"])
def test_a_long_list_is_featured_run_by_run(trained, labelled, own_score, prepared_at_most, monkeypatch):
    p, label_map = trained
    titles = (make_titles(11, 31) if labelled else [t for t, _ in make_titles(11, 31)]) + ["   "]
    prepared = []
    preparation = p.data_preparation

    def counted(texts, *a, **kw):
        prepared.append(len(texts))
        return preparation(texts, *a, **kw)

    with contextlib.redirect_stdout(io.StringIO()) as out:
        m = cim.PipelinePredictionManager(p)
        stored_answers(p)
        m._road_chunk_length = len(titles)
        whole = regular(m, titles, label_map)
        stored_whole = stored_answers(p)
        if own_score:
            measure = p.anisotropy_measurement
            monkeypatch.setattr(p, "anisotropy_measurement", lambda x: measure(x), raising=False)
        monkeypatch.setattr(p, "data_preparation", counted, raising=False)
        m._road_chunk_length = 2
        cut = regular(m, titles, label_map)
        stored_cut = stored_answers(p)
    assert len(whole) == len(titles) and max(prepared) <= prepared_at_most, prepared
    assert out.getvalue().count("[=] Converted X_provided (12, ") == 2, out.getvalue()
    same(cut, whole)
    assert bool(stored_whole) == labelled  # this fixture's models confirm some of its labels
    same(stored_cut, stored_whole)
