"""A title with no word (empty, or white space only) carries no evidence: every road answers it
as prediction_batch does, with the row that favours no class (confidence 1 / classes, under the
pipeline's threshold, the class of index 0 named), title by title, while a title with words
asked in the same call keeps the answer it gets on its own."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

BLANKS = ["", "   ", "\t\n"]
NORMAL = "Programming in Visual Studio Code"


@pytest.fixture(scope="module")
def trained(tmp_path_factory, recipe_in_folder):
    folder = tmp_path_factory.mktemp("wordless")
    data = make_titles(240, 3)
    label_map = {name: i for i, name in enumerate(sorted({lab for _, lab in data}))}
    with recipe_in_folder(folder, "wordless", data, label_map) as (p, _):
        with contextlib.redirect_stdout(io.StringIO()):
            (folder / "labels.csv").write_text(
                "title,label\n" + "".join(f"{t.replace(',', ' ')},{lab}\n" for t, lab in data[:20]))
            manager = cim.PipelinePredictionManager(p, str(folder / "labels.csv"))
        yield p, manager, label_map


def batch(p, m, label_map, titles):
    names = {i: lab for lab, i in label_map.items()}
    rows = np.asarray(p.prediction_batch(titles), dtype=float)
    return [(names[int(r.argmax())], float(r.max())) for r in rows]


def single(p, m, label_map, titles):
    return [(r["prediction"], r["confidence"]) for r in map(p.predict_single, titles)]


def regular(p, m, label_map, titles):
    return [(r["predicted"], float(r["confidence"])) for r in m.regular_prediction_method(titles, label_map, [])]


def advanced(p, m, label_map, titles):
    return [(r["predicted"], float(r["confidence"])) for r in m.advanced_prediction_method(titles, label_map, [])[0]]


def advanced_call(p, m, label_map, titles):
    """The call's own answer, one title per call."""
    out = []
    for t in titles:
        _, label, confidence = m.advanced_prediction_method([t], label_map, [])
        out.append((label, float(confidence)))
    return out


def single_pass_call(p, m, label_map, titles):
    """The single-pass road's answer (its most confident title's), one title per call."""
    return [tuple(m.simple_pass_prediction(p, [t], label_map, [])) for t in titles]


ROADS = {"prediction_batch": batch, "predict_single": single, "regular": regular, "advanced": advanced,
         "advanced, one title a call": advanced_call, "single pass, one title a call": single_pass_call}


@pytest.mark.parametrize("road", list(ROADS))
def test_every_road_answers_a_wordless_title_with_the_row_favouring_no_class(trained, road):
    p, m, label_map = trained
    ask = ROADS[road]
    k = len(label_map)
    first_class = min(label_map, key=label_map.get)
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        mixed = ask(p, m, label_map, BLANKS + [NORMAL])
        alone = ask(p, m, label_map, [NORMAL])
    assert "Error" not in sink.getvalue(), sink.getvalue()[-3000:]
    for title, (label, confidence) in zip(BLANKS, mixed):
        assert (label, confidence) == (first_class, pytest.approx(1 / k)), repr(title)
        assert confidence < p.confidence_threshold
    # the title with words is answered by the models, as when it is asked alone
    assert mixed[-1][0] == alone[0][0] != "Unknown"
    if road in ("prediction_batch", "predict_single", "advanced, one title a call", "single pass, one title a call"):
        assert mixed[-1][1] == pytest.approx(alone[0][1])


def test_no_model_is_asked_about_a_call_of_wordless_titles(trained, monkeypatch):
    p, m, label_map = trained
    asked = []
    mlp = p.model3
    monkeypatch.setattr(mlp, "forward", lambda *a, **k: asked.append("mlp"), raising=False)
    monkeypatch.setattr(p.accurate_cache_lookup, "lookup", lambda *a, **k: asked.append("verified"), raising=False)
    with contextlib.redirect_stdout(io.StringIO()):
        regular_rows = m.regular_prediction_method(BLANKS, label_map, [], show_proba=True)
        results, label, confidence = m.advanced_prediction_method([(t, "x") for t in BLANKS], label_map, [])
    assert asked == []
    assert [r["top_predictions"][0]["confidence"] for r in regular_rows] == [pytest.approx(1 / len(label_map))] * 3
    assert [r["expected"] for r in results] == ["x"] * 3 and confidence == pytest.approx(1 / len(label_map))
