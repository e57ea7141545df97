"""Decision history queries."""
import datetime

import pytest


def entry(i, confidence=0.5):
    return {"timestamp": datetime.datetime(2024, 1, 1, 12, 0, i), "input": f"title {i}", "prediction": f"label{i}",
            "confidence": confidence, "explanation": f"explanation {i}", "details": {}}


@pytest.fixture
def history(explainer):
    def fill(n, confidences=None):
        explainer.decision_history[:] = [entry(i, (confidences or {}).get(i, 0.5)) for i in range(n)]
        return explainer
    return fill


class TestDecisionHistory:
    @pytest.mark.parametrize("n, limit, first_input, count", [
        (12, 10, "title 2", 10),
        (3, 10, "title 0", 3),
        (12, 0, "title 0", 12),
        (12, -3, "title 3", 9),
        (0, 10, None, 0),
    ])
    def test_selection(self, history, capsys, n, limit, first_input, count):
        out = history(n).get_decision_history(limit=limit)
        assert [s["id"] for s in out] == list(range(count))
        assert (out[0]["input"] if out else None) == first_input
        assert capsys.readouterr().out.count("=== DECISION HISTORY REPORT ===") == count

    def test_report_block(self, history, capsys):
        out = history(1).get_decision_history()
        assert out == [{"id": 0, "timestamp": datetime.datetime(2024, 1, 1, 12, 0, 0), "input": "title 0",
                        "prediction": "label0", "confidence": 0.5}]
        assert capsys.readouterr().out.splitlines() == [
            "=== DECISION HISTORY REPORT ===", "[=] ID: 0", "[=] Timestamp: 2024-01-01 12:00:00",
            "[=] Processed Input: title 0", "[=] Prediction: label0", "[=] Confidence: 0.5"]

    def test_outside_text_printed_escaped(self, explainer, capsys):
        explainer.decision_history.append(dict(entry(0), input="evil\x1b[2Jtitle\x9b\nnext\ttab"))
        out = explainer.get_decision_history()
        assert out[0]["input"] == "evil\x1b[2Jtitle\x9b\nnext\ttab"
        printed = capsys.readouterr().out
        assert "[=] Processed Input: evil\\x1b[2Jtitle\\x9b\nnext\\ttab" in printed
        assert "\x1b" not in printed and "\x9b" not in printed


class TestExplainDecision:
    @pytest.mark.parametrize("n, idx, expected", [
        (0, -1, "Decision not found"),
        (3, 3, "Decision not found"),
        (3, -4, "Decision not found"),
        (3, -3, "explanation 0"),
        (3, 0, "explanation 0"),
        (3, -1, "explanation 2"),
    ])
    def test_positions(self, history, n, idx, expected):
        assert history(n).explain_decision(idx) == expected


class TestCompareDecisions:
    def test_needs_two(self, history):
        assert history(1).compare_decisions() == "Need at least two decisions to compare"

    @pytest.mark.parametrize("c1, c2, word, trend", [(0.4, 0.7, "increased", "more"), (0.5, 0.5, "decreased", "less")])
    def test_comparison_text(self, history, c1, c2, word, trend):
        text = history(3, {1: c1, 2: c2}).compare_decisions()
        assert text == "\n".join([
            "🔄 Ensemble Decision Comparison", "=" * 36, "[<] Ensemble Earlier Decision:",
            "[+] Input: title 1", f"[+] Detail Focus: label1 ({c1:.1%})", "🧠 Ensemble Later Decision:",
            "[=] Input: title 2", f"[=] Detail Focus: label2 ({c2:.1%})", "🔬 Ensemble Learning Progress: ",
            f"• Confidence {word} from {c1:.1%} to {c2:.1%}", f"• The model is becoming {trend} certain"])

    def test_bad_index_raises(self, history):
        with pytest.raises(IndexError):
            history(2).compare_decisions(0, 5)


class TestUncertainPredictions:
    @pytest.mark.parametrize("confidence, count", [(0.19, 1), (0.2, 0)])
    def test_bound(self, explainer, capsys, confidence, count):
        rec = {"input_text": "t", "final_label": "work", "final_confidence": confidence, "attention_quality": None}
        out = explainer.get_uncertain_predictions(rec)
        assert out == [{"text": "t", "prediction": "work", "confidence": confidence, "attention_quality": None}][:count]
        lines = capsys.readouterr().out.splitlines()
        assert lines[:2] == ["", f"🔍 Found {count} uncertain predictions:"]
        assert lines[2:] == ["   • 't' → work (19.0%)"][:count]

    def test_own_threshold_is_used(self, explainer):
        explainer.uncertainty_threshold = 0.5
        assert len(explainer.get_uncertain_predictions(
            {"input_text": "t", "final_label": "w", "final_confidence": 0.4, "attention_quality": 0.1})) == 1
