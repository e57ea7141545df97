"""The decision road: readings, record, history entry, display, feedback entry, published confidence."""
import datetime

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def quiet(pipeline):
    pipeline.show_explainability_details = False
    return pipeline


def fuse_to(explainer, cls, conf):
    explainer._get_final_output = lambda *args: (cls, conf)


class TestReadings:
    @pytest.mark.parametrize("mlp_probs, trans_probs, mlp_reading, trans_reading", [
        (np.array([0.1, 0.7, 0.2]), np.array([0.1, 0.7, 0.2]), (1, 0.7, "break"), (1, 0.7, "break")),
        (np.array([0.6, 0.3, 0.1]), np.array([[0.2, 0.2, 0.6], [0.9, 0.05, 0.05]]), (0, 0.6, "work"), (2, 0.6, "game")),
        (np.array([[0.3, 0.3, 0.4], [1.0, 0.0, 0.0]]), np.array([0.5, 0.5, 0.0]), (2, 0.4, "game"), (0, 0.5, "work")),
        (0.8, np.array([0.1, 0.7, 0.2]), (0, 0.15, "work"), (1, 0.7, "break")),
        (2.0, np.array([0.1, 0.7, 0.2]), (2, 0.15, "game"), (1, 0.7, "break")),
        (np.float64(1.0), np.array([0.1, 0.7, 0.2]), (1, 0.15, "break"), (1, 0.7, "break")),
        (np.eye(8)[7] * 0.9, np.eye(8)[7] * 0.8, (7, 0.9, "class_7"), (7, 0.8, "class_7")),
    ])
    def test_model_readings(self, explainer, quiet, mlp_probs, trans_probs, mlp_reading, trans_reading):
        details, _ = explainer._get_prediction_details("open the report", mlp_probs, trans_probs, None)
        for key, (cls, conf, label) in (("mlp", mlp_reading), ("transformer", trans_reading)):
            assert (details[key]["class"], details[key]["label"]) == (cls, label)
            assert details[key]["confidence"] == pytest.approx(conf)
        assert details["agreement"] is (mlp_reading[0] == trans_reading[0])
        assert details["lstm"] is None

    @pytest.mark.parametrize("mlp_probs, trans_probs, error", [
        (None, np.array([0.5, 0.5]), TypeError),
        (np.array([0.5, 0.5]), [0.5, 0.5], AttributeError),
    ])
    def test_unreadable_probabilities(self, explainer, quiet, mlp_probs, trans_probs, error):
        with pytest.raises(error):
            explainer._get_prediction_details("t", mlp_probs, trans_probs, None)
        assert explainer.decision_history == []

    def test_record_and_history_entry(self, explainer, quiet, make_attention, make_lstm_record):
        w = make_attention((1, 2, 3, 3))
        details, explanation = explainer._get_prediction_details(
            "open the report", np.array([0.2, 0.8, 0.0]), np.array([0.1, 0.7, 0.2]), w,
            lstm_result=make_lstm_record(), batch_size=5)
        assert list(details) == ["input_text", "final_label", "final_confidence", "final_class", "mlp",
                                 "transformer", "lstm", "geometric_features", "agreement", "anisotropy",
                                 "attention_quality"]
        assert details["transformer"]["attention_weights"] is w
        assert details["lstm"] == explainer._get_lstm_explanation(make_lstm_record())
        assert details["anisotropy"] == explainer._compute_anisotropy(w)
        assert details["attention_quality"] == explainer._compute_attention_quality(w)
        assert details["geometric_features"] == explainer._get_geometric_features("open the report")
        (entry,) = explainer.decision_history
        assert list(entry) == ["timestamp", "input", "prediction", "confidence", "explanation", "details"]
        assert isinstance(entry["timestamp"], datetime.datetime) and entry["timestamp"].tzinfo is None
        assert entry["details"] is details and entry["explanation"] is explanation
        assert (entry["input"], entry["prediction"], entry["confidence"]) == (
            "open the report", details["final_label"], details["final_confidence"])

    def test_same_text_twice_gives_two_records(self, explainer, quiet):
        for _ in range(2):
            explainer._get_prediction_details("t", np.array([0.5, 0.5]), np.array([0.5, 0.5]), None)
        a, b = explainer.decision_history
        assert a["details"] is not b["details"]


class TestFeedbackEntry:
    @pytest.mark.parametrize("confidence, autonomous, show, asked", [
        (0.15, False, True, False),
        (0.1499, False, True, True),
        (0.1499, True, True, False),
        (0.1499, False, False, False),
    ])
    def test_gate(self, explainer, pipeline, feedback_calls, confidence, autonomous, show, asked):
        pipeline.autonomous, pipeline.show_explainability_details = autonomous, show
        fuse_to(explainer, 1, confidence)
        details, explanation = explainer._get_prediction_details(
            "t", np.array([0.2, 0.8, 0.0]), np.array([0.1, 0.7, 0.2]), None, batch_size=7)
        assert len(feedback_calls) == int(asked)
        if asked:
            args, kwargs = feedback_calls[0]
            assert args[0] is details and args[1] == "t" and args[5] is explanation
            assert args[2].shape == (1, 3) and args[3].shape == (1, 3) and args[4] is None
            assert kwargs == {"batch_size": 7}
            assert explainer.decision_history[-1]["details"] is details


class TestPublishedConfidence:
    @pytest.mark.parametrize("fused, published", [(0.00005, 0.7), (0.42, 0.42), (np.float64(0.9), 0.9)])
    def test_published(self, explainer, quiet, capsys, fused, published):
        fuse_to(explainer, 1, fused)
        details, _ = explainer._get_prediction_details("t", np.array([0.6, 0.4]), np.array([0.2, 0.8]), None)
        assert capsys.readouterr().out == f"[||] Final confidence set to:  {published}\n"
        assert quiet.final_conf_score == published
        assert details["final_confidence"] == fused
        assert explainer.decision_history[-1]["confidence"] == fused

    def test_zero_publishes_nothing(self, explainer, quiet, capsys):
        quiet.final_conf_score = 0.33
        fuse_to(explainer, 1, 0.0)
        explainer._get_prediction_details("t", np.array([0.6, 0.4]), np.array([0.2, 0.8]), None)
        assert capsys.readouterr().out == ""
        assert quiet.final_conf_score == 0.33

    @pytest.mark.parametrize("result, count", [((1,), 1), ((1, 0.5, 2), 3)])
    def test_fusion_result_must_be_a_pair(self, explainer, quiet, result, count):
        explainer._get_final_output = lambda *args: result
        with pytest.raises(ValueError, match="unpack"):
            explainer._get_prediction_details("t", np.array([0.6, 0.4]), np.array([0.2, 0.8]), None)


class TestWithoutAttention:
    @pytest.mark.parametrize("weights", [None, np.empty((0, 2, 3, 3))])
    @pytest.mark.parametrize("trans_probs", [np.array([0.2, 0.8, 0.0]), np.array([0.1, 0.2, 0.7])])
    def test_decision_completes(self, explainer, pipeline, feedback_calls, capsys, weights, trans_probs):
        details, explanation = explainer._get_prediction_details(
            "open the report", np.array([0.1, 0.6, 0.3]), trans_probs, weights)
        if weights is None:
            assert details["anisotropy"] is None and details["attention_quality"] is None
            assert "   • Attention quality: 0.5\n   • Attention anisotropy: 0.500" in explanation
        else:
            assert details["anisotropy"] == 0.45 and details["attention_quality"] == 0.5
        assert "Attention Quality" not in explainer.explain_confidence(details)
        assert "CORVANTISION" not in capsys.readouterr().out
        assert explainer.decision_history[-1]["details"] is details
        assert details["transformer"]["attention_words"] == ["open", "the", "report"]


def test_history_keeps_newest(explainer, quiet):
    explainer.max_history = 3
    history = explainer.decision_history
    for i in range(5):
        explainer._get_prediction_details(f"title {i}", np.array([0.5, 0.5]), np.array([0.5, 0.5]), None)
    assert explainer.decision_history is history
    assert [e["input"] for e in history] == ["title 2", "title 3", "title 4"]
    assert [s["input"] for s in explainer.get_decision_history(limit=10)] == ["title 2", "title 3", "title 4"]
    assert explainer.explain_decision(0) == history[0]["explanation"]


def test_escape_in_decided_title(explainer, pipeline, feedback_calls, capsys):
    title = "Report \x1b]0;owned\x07 - Editor"
    fuse_to(explainer, 1, 0.1)
    details, explanation = explainer._get_prediction_details(title, np.array([0.5, 0.5]), np.array([0.2, 0.8]), None)
    out = capsys.readouterr().out
    assert "\x1b" not in out and "\x07" not in out
    assert "'Report \\x1b]0;owned\\x07 - Editor' → break (10.0%)" in out
    assert details["input_text"] == title and explainer.decision_history[-1]["input"] == title
    assert feedback_calls[0][0][1] == title


def test_calls_go_through_the_object(pipeline):
    class Custom(cim.ExplainabilityModule):
        def _get_geometric_features(self, text):
            return {"anisotropy": 0.0, "CME": 0.0, "dominant_features": ["custom"], "feature_energy": 0.0}

    pipeline.show_explainability_details = False
    ex = Custom(pipeline, None)
    ex.explain_confidence = lambda details: "notes from the instance"
    details, explanation = ex._get_prediction_details("t", np.array([0.5, 0.5]), np.array([0.5, 0.5]), None)
    assert details["geometric_features"]["dominant_features"] == ["custom"]
    assert "   • Detected Detail: custom" in explanation


def test_one_decision_end_to_end(explainer, pipeline, feedback_calls, make_attention, make_lstm_record, capsys):
    for title in ("take a coffee break", "play a game of chess"):
        explainer._get_prediction_details(title, np.array([0.3, 0.6, 0.1]), np.array([0.1, 0.5, 0.4]),
                                          make_attention((1, 2, 4, 4)))
    capsys.readouterr()
    w = make_attention((1, 2, 4, 4), seed=5)
    details, explanation = explainer._get_prediction_details(
        "open the quarterly report", np.array([0.7, 0.2, 0.1]), np.array([0.2, 0.5, 0.3]), w,
        lstm_result=make_lstm_record())
    out = capsys.readouterr().out
    lines = out.splitlines()
    assert lines[:3] == ["=" * 50, "===== CORVANTISION LAYER ======", "=" * 50]
    frames = out.split("\n" + "=" * 80 + "\n🤖 AI EXPLANATION\n" + "=" * 80 + "\n")
    assert len(frames) == 4
    assert frames[1] == explanation + "\n" + "=" * 80 + "\n"
    assert frames[2].startswith(explainer.explain_confidence(details))
    assert frames[3].startswith("🔄 Ensemble Decision Comparison\n")
    assert "[+] Input: take a coffee break" in frames[3] and "[=] Input: play a game of chess" in frames[3]
    assert lines[-2:] == ["🔍 Found 0 uncertain predictions:",
                          f"[||] Final confidence set to:  {details['final_confidence']}"]
    assert details["final_label"] == "work" and details["agreement"] is False
    assert 0 < details["final_confidence"] < 1
    assert pipeline.final_conf_score == details["final_confidence"]
    assert feedback_calls == []
    assert len(explainer.decision_history) == 3
