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


# The advanced road holds no whole-call attention unless a step asks for it: the common road
# makes one pass; a rare step (the ensemble's calibration, forced here) has it made again, run
# by run, and return_attention keeps it from the pass. Each is handed the attention one pass
# over all titles gives, and answers as in one run.
@pytest.mark.parametrize("ensemble, return_attention", [
    (False, False), (False, True), (True, False), (True, True),
], ids=["common", "return-attention", "ensemble", "ensemble-return-attention"])
def test_the_advanced_road_cut_into_runs_answers_and_hands_attention_as_one_run(
        trained, ensemble, return_attention, monkeypatch):
    p, label_map = trained
    titles = [t for t, _ in make_titles(9, 21)] + [("Re: plan - ana@mail.test - Mail", "mail")]
    handed = []
    calibrate = p._calibrate_probs

    def recorded(probs, preds, attn, ids):
        handed.append(np.array(attn))
        return calibrate(probs, preds, attn, ids)

    monkeypatch.setattr(p, "_calibrate_probs", recorded, raising=False)
    with contextlib.redirect_stdout(io.StringIO()):
        m = cim.PipelinePredictionManager(p)
        if ensemble:
            m._compute_need_ensemble_method = lambda *a, **k: True

        def call():
            handed.clear()
            passes = p.model2._forward_count
            got = m.advanced_prediction_method(titles, dict(label_map), [], show_proba=True,
                                               return_attention=return_attention)
            return got, p.model2._forward_count - passes, list(handed)

        whole, whole_passes, whole_attention = call()
        m._road_chunk_length = 2
        cut, cut_passes, cut_attention = call()
    same(cut, whole)
    assert len(cut[0]) == len(titles)
    if not ensemble:
        # the Transformer's pass is the call's only one: no attention is made again
        assert (whole_passes, cut_passes) == (1, 5)
        return
    assert len(cut_attention) == len(whole_attention) > 0
    first = whole_attention[0]
    assert first.shape[0] == len(titles)
    for a, b in zip(cut_attention + whole_attention, [first] * (2 * len(whole_attention))):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-15)


def kept_arrays(obj, depth=0, seen=None):
    """Every array the object keeps, through its attributes, dicts, lists and tuples."""
    seen = set() if seen is None else seen
    if id(obj) in seen or depth > 6:
        return
    seen.add(id(obj))
    if isinstance(obj, np.ndarray):
        yield obj
    elif isinstance(obj, dict):
        for v in list(obj.values()):
            yield from kept_arrays(v, depth + 1, seen)
    elif isinstance(obj, (list, tuple)):
        for v in obj[:200]:
            yield from kept_arrays(v, depth + 1, seen)
    elif hasattr(obj, "__dict__") and not isinstance(obj, type) and type(obj).__module__ != "builtins":
        yield from kept_arrays(vars(obj), depth + 1, seen)


# What the models and the stored answers keep of a pass until their next (a layer's input, a
# remembered row) is a run's own rows: nothing kept after a call holds the call's whole rows.
@pytest.mark.parametrize("road", ["batch_core", "advanced"])
def test_nothing_kept_after_a_call_holds_its_whole_rows(trained, road, monkeypatch):
    p, label_map = trained
    titles = [t for t, _ in make_titles(9, 21)]
    rows = []
    with contextlib.redirect_stdout(io.StringIO()):
        m = cim.PipelinePredictionManager(p)
        m._road_chunk_length = 2
        if road == "batch_core":
            X = np.asarray(p.data_preparation(titles)[1], dtype=np.float64)
            rows.append(X)
            p._batch_prediction_core(X, X, batch_size=2, show_progress=False)
        else:
            to_sequence = p._features_to_sequence

            def seen(*a, **kw):
                rows.append(to_sequence(*a, **kw))
                return rows[-1]

            monkeypatch.setattr(p, "_features_to_sequence", seen, raising=False)
            m.advanced_prediction_method(titles, dict(label_map), [])
            monkeypatch.undo()
    assert rows
    held = [a for a in kept_arrays(p) if any(np.shares_memory(a, r) for r in rows)]
    assert held == [], [a.shape for a in held]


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


class NoiseDraws:
    """np.random.default_rng, noting the rows of every pseudo-sequence noise is drawn for: each
    making of the sequence draws the flat vectors' noise over all of its rows."""

    def __init__(self, monkeypatch):
        self.rows = []
        make = np.random.default_rng
        draws = self

        class Noted:
            def __init__(self, rng):
                self._rng = rng

            def normal(self, loc=0.0, scale=1.0, size=None):
                if isinstance(size, tuple) and len(size) == 3:
                    draws.rows.append(size[0])
                return self._rng.normal(loc, scale, size)

            def __getattr__(self, name):
                return getattr(self._rng, name)

        monkeypatch.setattr(np.random, "default_rng", lambda *a, **kw: Noted(make(*a, **kw)))


# The advanced road's pseudo-sequence is made run by run from the feature rows: no making of it
# covers more than a run's rows on the common road, stored answers included. A step that hands
# it to a method (the ensemble's calibration, forced here) has it made whole once for the call;
# a caller's own sequence or CME is handed the whole call's rows. Each answers, and stores its
# confirmed answers, as one run whose table is handed the whole call's arrays.
@pytest.mark.parametrize("case", ["common", "labelled", "ensemble", "own_sequence", "own_cme"])
def test_the_advanced_road_makes_its_sequence_run_by_run(trained, case, monkeypatch):
    p, label_map = trained
    labelled = case != "common"
    titles = (make_titles(11, 31) if labelled else [t for t, _ in make_titles(11, 31)]) + ["   "]
    handed = []  # the rows each rebound method was handed, per call

    def noted(method):
        def call(x, *a, **kw):
            handed.append(len(x))
            return method(x, *a, **kw)
        return call

    if case == "own_sequence":
        monkeypatch.setattr(p, "_features_to_sequence", noted(p._features_to_sequence), raising=False)
    if case == "own_cme":
        monkeypatch.setattr(p.model2, "CME_Encoder", noted(p.model2.CME_Encoder), raising=False)
    calibrated = []
    if case == "ensemble":
        calibrate = p._calibrate_probs

        def recorded(probs, preds, attn, ids):
            calibrated.append(np.array(ids))
            return calibrate(probs, preds, attn, ids)

        monkeypatch.setattr(p, "_calibrate_probs", recorded, raising=False)
    def call(run_length, own_display=False):
        # A manager of its own: a call charges its misses to the manager's classes.
        m = cim.PipelinePredictionManager(p)
        if case == "ensemble":
            m._compute_need_ensemble_method = lambda *a, **k: True
        if own_display:  # a caller's table is handed the whole call's arrays
            m.display_hybrid_results = m.display_hybrid_results
        m._road_chunk_length = run_length
        return m.advanced_prediction_method(titles, dict(label_map), [], show_proba=True)

    with contextlib.redirect_stdout(io.StringIO()):
        stored_answers(p)
        whole = call(len(titles), own_display=True)
        stored_whole, calibrated_whole = stored_answers(p), list(calibrated)
        handed.clear()
        calibrated.clear()
        draws = NoiseDraws(monkeypatch)
        cut = call(2)
        stored_cut = stored_answers(p)
    same(cut, whole)
    assert len(cut[0]) == len(titles)
    assert bool(stored_whole) == labelled  # this fixture's models confirm some of its labels
    same(stored_cut, stored_whole)
    if case in ("common", "labelled"):
        assert draws.rows and max(draws.rows) <= 2, draws.rows
    elif case == "ensemble":
        assert sorted(draws.rows)[-2:] == [2, len(titles)], draws.rows  # made whole once
        assert calibrated and len(calibrated) == len(calibrated_whole)
        for a, b in zip(calibrated, calibrated_whole):
            assert a.shape[0] == len(titles)
            np.testing.assert_array_equal(a, b)
    else:
        assert handed and set(handed) == {len(titles)}, handed
