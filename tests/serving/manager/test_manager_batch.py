import re
import types

import numpy as np
import pytest

LABELS = {"a": 0, "b": 1, "c": 2}
# Logistic of these weights is (0, 1): a spread of 0.5, so a confidence of 0.8 boosts by 0.4.
SPREAD_HALF = np.array([[[-50.0, 50.0]]])


class PM:
    """The prediction manager's advanced method: a fixed reference answer."""

    def __init__(self, answer):
        self.answer = answer

    def advanced_prediction_method(self, titles, label_map, rules, **kwargs):
        return self.answer


@pytest.fixture
def batch_manager(make_manager, mh):
    class BatchPipeline(mh.StubPipeline):
        """Per-text probability rows by text; an exception in the table fails that text."""

        def __init__(self):
            super().__init__(mh.StubLink())
            self.autonomous = True
            self.rows = {}
            self.model2 = None
            self.intents = None
            self.timeout = 5
            self.error_decay = 0.85
            self.performance_result = 1.0
            self.use_transformer = False

        async def predict_async_await(self, text, timeout=30):
            self.calls.append(text)
            row = self.rows[text]
            if isinstance(row, BaseException):
                raise row
            return row

    def build(rows, reference=None, attention=SPREAD_HALF):
        pipeline = BatchPipeline()
        pipeline.rows = rows
        if reference is not None:
            pipeline.intents = ["a", "b"]
            if attention is not None:
                pipeline.model2 = types.SimpleNamespace(cache={"attn_weights": attention})
        return make_manager(pipeline=pipeline, prediction_manager=PM(reference), max_retries=1)

    return build


def lines(capsys):
    return capsys.readouterr().out.split("\n")


def test_reputation_decays_with_the_verdicts(batch_manager, capsys):
    # zero: right (a keeps reputation 1); one: wrong as a; two: a scaled by 1.85/2.85, now wrong as b;
    # three: a by 1.5725/2.4225 and b by 1/2 after the decay of 0.85.
    rows = {"zero": [0.72, 0.17, 0.11], "one": [0.6, 0.3, 0.1], "two": [0.5, 0.4, 0.1], "three": [0.45, 0.35, 0.2]}
    m = batch_manager(rows)
    samples = [("zero", "a"), ("one", "b"), ("two", "a"), ("three", "c")]
    out = m.advanced_batch_prediction(samples, LABELS, [])
    assert out == ["zero -> a With 72.0% Confidence", "one -> a With 60.0% Confidence",
                   "two -> b With 48.5% Confidence", "three -> a With 43.8% Confidence"]
    text = capsys.readouterr().out
    assert re.findall(r"\[(?:✅|❌)\][^\n]*", text) == [
        "[✅] CORRECT!", "[❌] INCORRECT (expected: b)", "[❌] INCORRECT (expected: a)", "[❌] INCORRECT (expected: c)"]
    assert f"[•]   {'c':<25} {'█' * 5} 30.0%" in text                 # 0.2 of 0.667 after scaling
    assert m.pipeline.calls == ["zero", "one", "two", "three"]
    # The reference went through predict as a full payload (no intents), without a boost.
    link_call = m.pipeline.distribution.calls[-1]
    assert link_call["use_transformer"] is True and link_call["test_titles"] == samples
    assert "[=+=] Local single advanced prediction: ([{'index': 0}], 'label-a', 0.9) With confidence: N/A" in text


@pytest.mark.parametrize("reference, attention, row, expected", [
    (([{"index": 1}], "b", 0.8), SPREAD_HALF, [0.6, 0.3, 0.1], "b With 50.0%"),        # 0.3 + 0.4
    (({"index": 1, "predicted": "b"}, "b", 0.8), SPREAD_HALF, [0.3, 0.6, 0.1], "b With 70.4%"),  # capped at 0.95
    (([{"index": 1}], "b", 0.8), None, [0.6, 0.3, 0.1], "a With 60.0%"),               # no Transformer
    (([{"index": 1}], "b", 0.8), "no cache entry", [0.6, 0.3, 0.1], "a With 60.0%"),
    (([{"index": 3}], "b", 0.8), SPREAD_HALF, [0.6, 0.3, 0.1], "a With 60.0%"),        # outside the vector
    (([{"index": -1}], "b", 0.8), SPREAD_HALF, [0.6, 0.3, 0.1], "a With 60.0%"),
    (([{}], "b", 0.8), SPREAD_HALF, [0.6, 0.3, 0.1], "a With 60.0%"),                  # no index given
    ((None, None, 0.0), SPREAD_HALF, [0.6, 0.3, 0.1], "a With 60.0%"),                 # reference failed
])
def test_reference_boost(batch_manager, reference, attention, row, expected):
    m = batch_manager({"t": row}, reference=reference, attention=None if attention is None else SPREAD_HALF)
    if isinstance(attention, str):
        m.pipeline.model2.cache = {"probs": 1}
    assert m.advanced_batch_prediction([("t", "b")], LABELS, []) == [f"t -> {expected} Confidence"]


def test_failed_sample_is_reported_and_skipped(batch_manager, capsys):
    m = batch_manager({"first": [0.2, 0.8, 0.0], "broken": RuntimeError("model down"), "last": [0.2, 0.8, 0.0]})
    out = m.advanced_batch_prediction([("first", "a"), ("broken", "b"), ("last", "b")], LABELS, [])
    text = capsys.readouterr().out
    assert "[❌] Prediction failed for 'broken'" in text
    assert "📌 Input: 'broken'" not in text
    # b was judged wrong once and the failed sample moved no count: 0.8 / (1 + 1 / (1 + 1e-08)) against 0.2.
    assert out == ["first -> b With 80.0% Confidence", "last -> b With 66.7% Confidence"]


def test_shown_confidence_is_the_normalised_value(batch_manager, capsys):
    rows = {"sure": [0.9, 0.05, 0.05], "loud": [1.5, 0.3, 0.2]}
    m = batch_manager(rows, reference=([{"index": 0}], "a", 0.8))
    out = m.advanced_batch_prediction([("sure", "a"), ("loud", "a")], LABELS, [])
    # 0.9 + 0.4 capped at 0.95, then / 1.05; the second row, summing above 1, likewise (0.95 / 1.45).
    assert out == ["sure -> a With 90.5% Confidence", "loud -> a With 65.5% Confidence"]
    shown = [float(v) for v in re.findall(r"(\d+\.\d)%", capsys.readouterr().out)]
    assert shown and max(shown) <= 100.0


def test_report_block_and_closing_lines(batch_manager, capsys):
    # A later label for the same index replaces the earlier one; an index without a label prints as class_N.
    m = batch_manager({"Inbox - Mail": [0.11, 0.21, 0.68]})
    out = m.advanced_batch_prediction([("Inbox - Mail", "mail")], {"web": 0, "chat": 1, "mail": 1}, [])
    assert out == ["Inbox - Mail -> class_2 With 68.0% Confidence"]
    got = lines(capsys)
    start = got.index("========📊 PREDICTION RESULTS============")
    assert got[start - 1] == "[=] Initiating batch prediction..."
    assert got[start + 1:start + 12] == [
        "",
        "📌 Input: 'Inbox - Mail'",
        "   [=] Expected: mail",
        "   🎯 Predicted: class_2 (68.0%)",
        "   🔍 Top possibilities:",
        f"[•]   {'class_2':<25} {'█' * 13} 68.0%",
        f"[•]   {'mail':<25} {'█' * 4} 21.0%",
        f"[•]   {'web':<25} {'█' * 2} 11.0%",
        "===== COMPARISON MATCHING =====",
        "[❌] INCORRECT (expected: mail)",
        "",
    ]
    assert got[start + 12] == "[=] Batch complete"
    assert got[start + 13].startswith("[=] Stats: {'total_requests': 2, 'successful_requests': 2,")
    assert got[start + 14] == "[=] Returning predicted output."


def test_empty_batch_and_all_zero_row(batch_manager, capsys):
    m = batch_manager({"blank": [0.0, 0.0, 0.0]})
    assert m.advanced_batch_prediction([], LABELS, []) == []
    text = capsys.readouterr().out
    assert "📌" not in text and "[=] Returning predicted output." in text
    # The reference prediction was still asked for (and refused as empty by the input check).
    assert "[=+=] Local single advanced prediction: None With confidence: N/A" in text
    assert m.advanced_batch_prediction([("blank", "a")], LABELS, []) == ["blank -> a With 0.0% Confidence"]
    assert f"[•]   {'a':<25}  0.0%" in capsys.readouterr().out        # not normalised, empty bars


@pytest.mark.parametrize("case, message", [
    ("not a vector", "could not convert string to float"),
    ("beyond the classes", "index 3 is out of bounds for axis 0 with size 3"),
    ("nan", "holds values that are not finite numbers"),
    ("bad reference", "expected 3, got 2"),
])
def test_errors_end_the_run_with_an_empty_list(batch_manager, capsys, case, message):
    rows = {"ok": [0.5, 0.3, 0.2], "not a vector": "abc", "beyond the classes": [0.1, 0.1, 0.1, 0.7],
            "nan": [np.nan, 0.5, 0.5]}
    m = batch_manager(rows)
    samples = [("ok", "a"), (case, "b")]
    if case == "bad reference":
        samples = [("ok", "a")]
        m.pipeline.intents = ["a"]
        m.advanced_prediction_method = lambda *args, **kwargs: ("r", "l")
    assert m.advanced_batch_prediction(samples, LABELS, []) == []
    captured = capsys.readouterr()
    assert "[=] Error in advanced batch prediction: " in captured.out and message in captured.out
    assert message in captured.err                                      # printed by traceback
    assert "[=] Batch complete" not in captured.out


@pytest.mark.parametrize("samples, got", [
    ("Watching Slack", "got str"),
    (["Watching Slack", "Inbox - Mail"], "got str 'Watching Slack' at position 0"),
    ([("ok", "a"), ("no label",)], "got tuple ('no label',) at position 1"),
    ([("ok", "a"), (5, "b")], "got tuple (5, 'b') at position 1"),
], ids=["one-str", "plain-titles", "no-label", "non-str-title"])
def test_samples_that_are_not_labelled_pairs_are_refused_before_any_prediction(batch_manager, capsys, samples, got):
    m = batch_manager({"ok": [0.5, 0.3, 0.2]})
    with pytest.raises(TypeError, match=r"Argument 'test_titles' must .*\(title, label\) pairs, " + re.escape(got)):
        m.advanced_batch_prediction(samples, LABELS, [])
    assert "[=] Initiating batch prediction..." not in capsys.readouterr().out
