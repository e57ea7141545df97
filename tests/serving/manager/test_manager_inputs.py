"""What each prediction entry takes, on a pipeline trained on titles: one text, or (for the
batch) a sequence of texts; anything else is refused before any work, and a refused input
is never tried again. Ordinary calls print no alarm."""
import asyncio
import contextlib
import io
import os
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

TITLE = "Watching Slack"
OTHER = "Inbox (3) - ana@mail.test - Mail"


@pytest.fixture(scope="module")
def trained(tmp_path_factory, recipe_in_folder):
    data = make_titles(240, 3)
    label_map = {name: i for i, name in enumerate(sorted({lab for _, lab in data}))}
    with recipe_in_folder(tmp_path_factory.mktemp("inputs"), "inputs", data, label_map) as (p, log):
        labels = tmp_path_factory.mktemp("labels") / "labels.csv"
        labels.write_text("title,label\n" + "".join(f"{t.replace(',', ' ')},{lab}\n" for t, lab in data[:20]))
        p.training_log = log
        yield p, set(label_map), str(labels)


def endless():
    while True:
        yield TITLE


# name -> a fresh input (a generator is used up by one call)
INPUTS = {
    "str": lambda: TITLE,
    "list": lambda: [TITLE, OTHER],
    "tuple": lambda: (TITLE, OTHER),
    "bytes": lambda: TITLE.encode(),
    "None in list": lambda: [TITLE, None],
    "bytes in list": lambda: [TITLE, b"x"],
    "dict": lambda: {TITLE: 1},
    "generator": endless,
    "numpy str": lambda: np.array([TITLE, OTHER]),
}
# What each entry answers: a number of rows (prediction_batch), "label" (one record naming a
# class), "refused" (TypeError for the pipeline's own entries, no answer for the served ones).
EXPECTED = {
    "predict_single": {"str": "label"},
    "prediction_batch": {"str": 1, "list": 2, "tuple": 2, "numpy str": 2},
    # the plain road answers one text: the first of a list or tuple
    "predict": {"str": "label", "list": "label", "tuple": "label"},
    "deployment predict_async": {"str": "label", "list": "label", "tuple": "label"},
}


def ask(entry, p, labels_file, value, tmp_path):
    if entry == "predict_single":
        return p.predict_single(value)
    if entry == "prediction_batch":
        return p.prediction_batch(value)
    if entry == "predict":
        m = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
        m.config.max_cpu_percent = 100
        try:
            answer = m.predict(texts=value, retries=10 ** 9)
            assert m.get_stats()["total_requests"] <= 1 and m._stats.get("failed_requests", 0) <= 1
            return answer
        finally:
            m.stop(timeout=5, force=True)
    d = cim.CohesiveAgentDeployment(p, "inputs", labels_file, "title", "label", security_level="DEVELOPMENT",
                                    enable_peers=False)
    d.async_manager.config.max_cpu_percent = 100

    async def run():
        await d.start()
        try:
            return await d.predict_async(value, timeout=20.0)
        finally:
            await d.shutdown()

    return asyncio.run(run())


@pytest.mark.parametrize("entry", list(EXPECTED))
@pytest.mark.parametrize("name", list(INPUTS))
def test_each_entry_takes_texts_and_refuses_the_rest(trained, tmp_path, monkeypatch, entry, name):
    p, classes, labels_file = trained
    monkeypatch.chdir(tmp_path)
    expected = EXPECTED[entry].get(name, "refused")
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        if expected == "refused" and entry in ("predict_single", "prediction_batch"):
            with pytest.raises(TypeError, match=r"Argument 'texts?' has incorrect type \(expected str"):
                ask(entry, p, labels_file, INPUTS[name](), tmp_path)
            return
        answer = ask(entry, p, labels_file, INPUTS[name](), tmp_path)
    out = sink.getvalue()
    if isinstance(expected, int):
        rows = np.asarray(answer)
        assert rows.shape[0] == expected and np.isfinite(rows).all()
    elif expected == "label":
        assert answer["prediction"] in classes, out[-2000:]
    elif entry == "predict":
        assert answer is None and "[-] Error in predict function: " in out
        assert out.count("Traceback") <= 2
    else:
        assert answer["prediction"] == "error" and answer.get("error"), answer


ALARMS = ["LSTM engine not ready", "No texts matched any rule", "not in label_map", "had shape"]


def test_ordinary_training_and_advanced_calls_print_no_alarm(trained):
    p, classes, labels_file = trained
    assert [a for a in ALARMS if a in p.training_log] == []    # the LSTM is off: not a fault
    manager = cim.PipelinePredictionManager(p)
    label_map = {name: i for i, name in enumerate(sorted(classes))}
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        _, label, confidence = manager.advanced_prediction_method([TITLE, OTHER], dict(label_map), [])
    out = sink.getvalue()
    assert label in classes and 0.0 <= confidence <= 1.0
    assert "Error in advanced prediction method" not in out
    assert [line for line in out.splitlines() if any(a in line for a in ALARMS[1:])] == []


# What the served roads answer for titles with no word: (the input, the texts whose answers
# are read back). The plain road answers the first text of a list.
WORDLESS = {
    "predict, empty": ("predict", "", [""]),
    "predict, blank": ("predict", "   ", ["   "]),
    "predict, list led by an empty title": ("predict", ["", TITLE], [""]),
    "predict_batch": ("predict_batch", ["", "   ", "\t\n", TITLE], ["", "   ", "\t\n", TITLE]),
}


@pytest.mark.parametrize("case", list(WORDLESS))
def test_served_roads_answer_a_wordless_title_with_the_row_favouring_no_class(trained, tmp_path, monkeypatch, case):
    p, classes, labels_file = trained
    monkeypatch.chdir(tmp_path)
    road, value, texts = WORDLESS[case]
    label_map = {name: i for i, name in enumerate(sorted(classes))}
    m = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
    m.config.max_cpu_percent = 100
    sink = io.StringIO()
    try:
        with contextlib.redirect_stdout(sink):
            answer = m.predict(texts=value) if road == "predict" else m.predict_batch(value)
            own = p.predict_single(TITLE)
    finally:
        m.stop(timeout=5, force=True)
    answers = [answer] if road == "predict" else answer
    assert len(answers) == len(texts) and None not in answers, sink.getvalue()[-2000:]
    for text, a in zip(texts, answers):
        if text == TITLE:   # a title with words beside them keeps its own answer
            assert (a["prediction"], a["confidence"]) == (own["prediction"], pytest.approx(own["confidence"]))
            continue
        assert a["probabilities"] == pytest.approx([1 / len(label_map)] * len(label_map)), repr(text)
        assert a["prediction"] == min(label_map, key=label_map.get)
        assert a["confidence"] < p.confidence_threshold
