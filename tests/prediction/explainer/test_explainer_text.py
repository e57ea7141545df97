"""The decision's explanation text and its console frame."""
import pytest


@pytest.fixture
def details(explainer, make_lstm_record):
    return {
        "input_text": "open the quarterly report",
        "final_label": "work",
        "final_confidence": 0.8734,
        "final_class": 0,
        "mlp": {"label": "work", "confidence": 0.91, "class": 0},
        "transformer": {"label": "break", "confidence": 0.45, "class": 1,
                        "attention_words": ["open", "report"], "attention_weights": None},
        "lstm": explainer._get_lstm_explanation(make_lstm_record()),
        "geometric_features": {"anisotropy": 1.23456, "CME": 0.54321, "dominant_features": ["open", "quarterly",
                                                                                                "report", "the"],
                               "feature_energy": 1.0},
        "agreement": True,
        "anisotropy": 0.3333,
        "attention_quality": 0.62,
    }


def test_full_text(explainer, details):
    text, notes, comparison = explainer._generate_explanation(details)
    assert text == "\n".join([
        "📌 Decision: I think my prediction is: **work**",
        "[=] Confidence Degree: 0.8734\n",
        "🧠 Geometric MLP Reasoning:",
        "   • Detected Detail: open, quarterly, report",
        "   • Geometric complexity signature: 1.235",
        "   • Energy: signature 1.000",
        "   • Confidence Focus: 91.0% to → work",
        "\n⏳ LSTM Memory Reasoning:",
        "   • MC Dropout Confidence: 80.0% (spread: ±0.0125)",
        "   • Gate Stability: 75.0% (stable memory)",
        "   • Prediction Interval: [0.1000, 0.9000]",
        "   • Overall LSTM Confidence: 65.0%",
        "   • Strongest Sequence Signal: High (50.0%)",
        "\n🌀 Transformer Reasoning:",
        "   • Focused on: 'open, report'",
        "   • Attention quality: 0.62",
        "   • Attention anisotropy: 0.333",
        "   • Confidence Focus: 45.0% to → break",
        "\n✅ Models Agreed:",
        "   Both geometric and contextual analysis point to the same conclusion",
        "[=+=] LSTM memory is stable — sequence history supports this decision",
        "\n🔬 Geometric Signature:",
        "   • CME Signature: 0.5432",
        "   • Anisotropy Signature: 1.2346",
    ])
    assert notes == explainer.explain_confidence(details)
    assert comparison == "Need at least two decisions to compare"


def lstm_off(d, e):
    d["lstm"] = None


def no_lstm_entry(d, e):
    del d["lstm"]


def stability(value):
    def change(d, e):
        d["lstm"]["gate_stability"] = value
    return change


def confidence(value):
    def change(d, e):
        d["final_confidence"] = value
    return change


def disagree(d, e):
    d["agreement"] = False


def transformer_off(d, e):
    e.pipeline.use_transformer = False


def scores_absent(d, e):
    del d["attention_quality"], d["anisotropy"]


def scores_none(d, e):
    d["attention_quality"] = d["anisotropy"] = None


def features(words):
    def change(d, e):
        d["geometric_features"]["dominant_features"] = words
    return change


def no_words(d, e):
    d["transformer"]["attention_words"] = []


def no_dominant_label(d, e):
    d["lstm"]["dominant_label"] = ""


def combine(*changes):
    def change(d, e):
        for c in changes:
            c(d, e)
    return change


LSTM_UNCERTAIN = "[!] LSTM Uncertain - Sequence history does not supports this decision"
UNCERTAINTY = ["\n🤔 Uncertainty Note:", "   I'm not very confident about this prediction || Confidence: 0.59",
               "   • This pattern is unusual in my training data",
               "   • More same examples would help me learn enough pattern"]


@pytest.mark.parametrize("change, present, absent", [
    (lstm_off, [LSTM_UNCERTAIN], ["\n⏳ LSTM Memory Reasoning:"]),
    (no_lstm_entry, [LSTM_UNCERTAIN], ["\n⏳ LSTM Memory Reasoning:"]),
    (combine(lstm_off, disagree),
     ["\n⚠️ Models Disagreed:", "   Geometric MLP Focusing on → work detail",
      "   Transformer Focusing on → break detail", "   I weighted them with 87.3% confident in work"],
     ["   LSTM reinforces the sequence context (gate stability: 75.0%)"]),
    (disagree, ["   LSTM reinforces the sequence context (gate stability: 75.0%)"], []),
    (stability(0.6),
     ["   • Gate Stability: 60.0% (actively rewriting memory — uncertain transition)", LSTM_UNCERTAIN],
     ["[=+=] LSTM memory is stable — sequence history supports this decision"]),
    (combine(stability(0.6), disagree), ["   LSTM is uncertain about the sequence context (gate stability: 60.0%)"], []),
    (confidence(0.6), [], ["\n🤔 Uncertainty Note:"]),
    (confidence(0.59), UNCERTAINTY, []),
    (transformer_off, [], ["\n🌀 Transformer Reasoning:"]),
    (combine(transformer_off, disagree),
     ["🌀 Supporting Argument From LSTM:", "   LSTM reinforces the sequence context (gate stability: 75.0%)",
      "   Geometric MLP Focusing on → work detail", "   I weighted them with 87.3% confident in work"],
     ["\n🌀 Transformer Reasoning:", "   Transformer Focusing on → break detail"]),
    (scores_absent, ["   • Attention quality: 0.5", "   • Attention anisotropy: 0.500"], []),
    (scores_none, ["   • Attention quality: 0.5", "   • Attention anisotropy: 0.500"], []),
    (features(["open", "report"]), ["   • Detected Detail: open, report"], []),
    (features([]), ["   • Detected Detail: "], []),
    (no_words, ["   • Attention quality: 0.62"], ["   • Focused on: '"]),
    (no_dominant_label, ["   • Overall LSTM Confidence: 65.0%"], ["   • Strongest Sequence Signal: "]),
])
def test_sections(explainer, details, change, present, absent):
    change(details, explainer)
    text = explainer._generate_explanation(details)[0]
    for line in present:
        assert line in text
    for line in absent:
        assert line not in text


def test_variant_c_header_has_no_blank_line(explainer, details):
    combine(transformer_off, disagree)(details, explainer)
    text = explainer._generate_explanation(details)[0]
    assert "\n🌀 Supporting Argument From LSTM:" in text
    assert "\n\n🌀 Supporting Argument From LSTM:" not in text


def test_missing_entry_raises(explainer, details):
    del details["geometric_features"]
    with pytest.raises(KeyError):
        explainer._generate_explanation(details)


def test_display_frame(explainer, capsys):
    assert explainer._display_explanation("line one\nline \x1b[31mtwo") is None
    assert capsys.readouterr().out.split("\n") == [
        "", "=" * 80, "🤖 AI EXPLANATION", "=" * 80, "line one", "line \\x1b[31mtwo", "=" * 80, ""]
