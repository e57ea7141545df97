import logging
import time

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

PAYLOAD = {"test_titles": ["t"], "label_map": {"a": 0}, "rules": []}


@pytest.fixture
def manager(make_manager):
    m = make_manager()
    m.pipeline.autonomous = True
    return m


@pytest.mark.parametrize("cap, chunk, rows", [(3, 1, [1, 1, 1]), (None, 1, [1] * 5), (None, 2, [2, 2, 1]),
                                              (None, 0, [1] * 5), (2.9, -4, [1, 1]), (-1, 1, [1] * 4)])
def test_prediction_method_chunks(manager, cap, chunk, rows):
    X = np.zeros((5, 30, 9))
    report = manager.prediction_method(PAYLOAD, X, chunk_size=chunk, max_predictions=cap)
    assert [r["n_rows"] for r in report["results"]] == rows
    assert report["total_samples"] == report["total_run"] == len(rows)
    calls = manager.pipeline.distribution.calls
    assert [c["X"].shape for c in calls] == [(n, 30, 9) for n in rows]
    assert report["succeeded"] == len(rows) and report["task"] == "classification"
    assert report["label_counts"] == {"label-a": len(rows)} and report["mean_confidence"] == pytest.approx(0.9)
    assert list(report)[:4] == ["total_samples", "total_run", "elapsed", "results"]


@pytest.mark.parametrize("X, y, text", [
    (np.zeros((5, 2)), np.zeros(4), "y_samples has 4 rows but X_samples has 5"),
    (["a", "b", "c"], [1, 2], "y_samples has 2 items but X_samples has 3"),
    ([], None, "X_samples is empty: nothing to predict"),
    (np.zeros((0, 3)), None, "X_samples is empty: nothing to predict"),
])
def test_prediction_method_refused_inputs(manager, capsys, X, y, text):
    assert manager.prediction_method(PAYLOAD, X, y) is None
    assert f"[>] Asynchronous prediction method failed due to: {text}" in capsys.readouterr().out


def test_stop_on_error_overall_timeout_and_cap_zero(manager, capsys, monkeypatch):
    link = manager.pipeline.distribution
    original = link.request_advanced_prediction_async

    async def second_fails(*args, **kwargs):
        out = await original(*args, **kwargs)
        return {"error": "peer broke"} if len(link.calls) == 2 else out

    link.request_advanced_prediction_async = second_fails
    report = manager.prediction_method(PAYLOAD, [[1], [2], [3]], stop_on_error=True)
    assert (report["total_samples"], report["total_run"]) == (3, 2)
    assert report["results"][1]["error"] == "peer broke" and report["failed"] == 1
    # A clock that always moves: two readings of the real one can be equal.
    ticks = iter(range(10**6))
    with monkeypatch.context() as clock:
        clock.setattr(time, "time", lambda: 1000.0 + next(ticks) * 1e-3)
        assert manager.prediction_method(PAYLOAD, [[1]], overall_timeout=0) is None
    assert manager.prediction_method(PAYLOAD, [[1]], max_predictions=0) is None


@pytest.mark.parametrize("labels, task, expected", [
    (["a", "b", "a"], "auto", {"task": "classification", "label_counts": {"a": 2, "b": 1}, "majority_label": "a",
                               "agreement": 2 / 3}),
    ([1, 2, 2], "auto", {"task": "classification", "label_counts": {1: 1, 2: 2}, "majority_label": 2}),
    ([1.5, 2.0], "auto", {"task": "regression", "mean": 1.75, "std": 0.25, "min": 1.5, "max": 2.0}),
    (["b", "a"], "auto", {"majority_label": "b"}),
    ([[1, 2]], "auto", {"label_counts": {"[1, 2]": 1}}),
    (["x", "y"], "regression", {"task": "regression", "note": "labels are not scalar numbers; no statistics computed"}),
    ([1.0, 2.0], "classification", {"task": "classification", "label_counts": {1.0: 1, 2.0: 1}}),
])
def test_summaries(manager, labels, task, expected):
    records = [{"ok": True, "label": l, "confidence": 0.5} for l in labels] + [{"ok": False, "label": None}]
    summary = manager._summarize_predictions(records, task)
    assert (summary["succeeded"], summary["failed"]) == (len(labels), 1)
    for key, value in expected.items():
        assert summary[key] == value
    assert manager._summarize_predictions([{"ok": False, "label": None}] * 2) == {"succeeded": 0, "failed": 2,
                                                                                  "task": "auto"}


class PM:
    def __init__(self, answer=("results", "L", 0.7)):
        self.answer = answer
        self.calls = []

    def advanced_prediction_method(self, titles, label_map, rules, **kwargs):
        self.calls.append((titles, kwargs))
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


def test_advanced_prediction_method_modes(manager, capsys, module_log):
    manager.pipeline.use_transformer = False
    pm = PM()
    pairs = [("title one", "a"), ("title two", "b")]
    assert manager.advanced_prediction_method(pm, pairs, {}, []) == ("results", "L", 0.7)
    titles, kwargs = pm.calls[-1]
    assert titles is pairs and kwargs == {"X": None, "y": None, "show_proba": True, "top_k": 4,
                                          "use_transformer": False, "return_attention": False}
    assert "== PREDICTION 1: (advanced predictions with expected labels transformer included)" in capsys.readouterr().out
    assert manager.advanced_prediction_method(pm, pairs + ["plain title"], {}, [], method="titles") == \
        ("results", "L", 0.7)
    assert pm.calls[-1] == (["title one", "title two", "plain title"], {"X": None, "y": None, "show_proba": True})
    assert "== PREDICTION 2: (titles only without transformer) ==" in capsys.readouterr().out
    for bad in (PM(["r1", "r2"]), PM(RuntimeError("exploded"))):
        assert manager.advanced_prediction_method(bad, pairs, {}, []) == (None, None, 0.0)
    assert PM(["r", "l", 0.2]).advanced_prediction_method and \
        manager.advanced_prediction_method(PM(["r", "l", 0.2]), pairs, {}, []) == ("r", "l", 0.2)
    errors = [r.getMessage() for r in module_log.records if r.levelno == logging.ERROR]
    assert "[-] Advanced prediction failed: exploded" in errors


def test_batch_loops(manager):
    assert manager.predict_batch(["a", "b"], timeout=2) == [[0.25, 0.75, "a"], [0.25, 0.75, "b"]]
    assert manager.is_running
    assert manager.single_pass_predict_batch(("c",), 2) == [[0.25, 0.75, "c"]]
    assert manager.predict_batch([None], timeout=2) == [None]            # refused by the input check


@pytest.mark.parametrize("args, name", [((("a",),), "texts"), ((["a", 1],), "texts"), ((["a"], "2"), "timeout"),
                                        ((["a"], 2, 5), "api_key")])
def test_batch_argument_types(manager, args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        manager.predict_batch(*args)
    assert not manager.is_running
