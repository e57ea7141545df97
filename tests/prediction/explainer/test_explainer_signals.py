"""Model signals of a decision: LSTM record, text geometry, attention focus, confidence notes."""
import collections

import numpy as np
import pytest


class TestLSTMExplanation:
    @pytest.mark.parametrize("shares, label, prob", [
        ({"Low": 0.2, "High": 0.5, "Moderate": 0.5}, "High", 0.5),
        ({"Low": 0.9, "High": 0.1}, "Low", 0.9),
        ({}, None, 0.0),
        (None, None, 0.0),
    ])
    def test_dominant_label(self, explainer, make_lstm_record, shares, label, prob):
        out = explainer._get_lstm_explanation(make_lstm_record(label_confidence=shares))
        assert (out["dominant_label"], out["dominant_prob"], out["label_confidence"]) == (label, prob, shares)

    def test_record_fields(self, explainer, make_lstm_record):
        rec = make_lstm_record()
        del rec["label_confidence"]
        out = explainer._get_lstm_explanation(rec)
        assert list(out) == ["mc_confidence", "gate_stability", "gate_uncertainty", "overall", "interval",
                             "mc_std", "dominant_label", "dominant_prob", "label_confidence"]
        assert out["gate_stability"] == 0.75 and out["gate_uncertainty"] == 0.25
        assert (out["mc_confidence"], out["interval"], out["mc_std"], out["overall"]) == (0.8, (0.1, 0.9), 0.0125, 0.65)
        assert type(out["mc_confidence"]) is float and out["label_confidence"] is None

    @pytest.mark.parametrize("arg, error", [
        (None, TypeError),
        (collections.OrderedDict(), TypeError),
        ({"mc_confidence": [0.5]}, KeyError),
    ])
    def test_bad_records(self, explainer, arg, error):
        with pytest.raises(error, match="lstm_result" if error is TypeError else None):
            explainer._get_lstm_explanation(arg)

    def test_empty_sequence_raises(self, explainer, make_lstm_record):
        with pytest.raises(IndexError):
            explainer._get_lstm_explanation(make_lstm_record(mc_std=np.array([])))


class TestGeometricFeatures:
    def test_known_terms(self, explainer, pipeline):
        X = pipeline.tfidf.transform(["take the report to chess"]).toarray()
        out = explainer._get_geometric_features("take the report to chess")
        names = pipeline.tfidf.get_feature_names_out()
        assert list(out) == ["anisotropy", "CME", "dominant_features", "feature_energy"]
        assert out["dominant_features"] == [str(n) for n in names[np.where(X[0] > 0)[0][:3]]]
        assert out["anisotropy"] == pytest.approx(np.std(X) / (np.mean(X) + 1e-8))
        assert out["feature_energy"] == pytest.approx(np.sum(X ** 2))
        assert out["CME"] == pytest.approx(explainer.CME_Encoder(X))

    def test_text_with_no_known_term(self, explainer):
        out = explainer._get_geometric_features("zzz qqq")
        assert (out["anisotropy"], out["feature_energy"], out["dominant_features"], out["CME"]) == (0.0, 0.0, [], 0.0)

    def test_a_tfidf_never_fitted_gives_no_geometry(self, explainer, pipeline, monkeypatch):
        # A pipeline trained on hashed rows explains its titles without a fitted TF-IDF.
        from sklearn.feature_extraction.text import TfidfVectorizer
        monkeypatch.setattr(pipeline, "tfidf", TfidfVectorizer(max_features=70))
        out = explainer._get_geometric_features("take the report to chess")
        assert (out["anisotropy"], out["feature_energy"], out["dominant_features"], out["CME"]) == (0.0, 0.0, [], 0.0)


class TestAttentionFocus:
    @pytest.mark.parametrize("weights, text, expected", [
        (None, "Open The Report now", ["Open", "The", "Report"]),
        (np.empty((0, 4)), "One two", ["One", "two"]),
        (np.array([[0.1, 0.5, 0.2, 0.9]]), "a b c", ["b", "c"]),
        (np.array([[0.1, 0.5, 0.2, 0.9]]), "A b C d", ["d", "b", "c"]),
        (np.array([[0.9, 0.05, 0.05]]), "x", ["x"]),
        (np.array([[0.0, 0.0, 0.0, 0.9, 0.8, 0.7]]), "Aa Bb Cc", ["aa", "bb", "cc"]),
    ])
    def test_words(self, explainer, weights, text, expected):
        assert explainer._get_attention_focus(weights, text) == expected

    def test_heads_and_queries_are_averaged_per_key(self, explainer):
        w = np.zeros((1, 2, 4, 4))
        w[0, :, :, 2] = 0.6
        w[0, :, :, 0] = 0.3
        w[0, :, :, 3] = 0.1
        assert explainer._get_attention_focus(w, "alpha beta gamma delta") == ["gamma", "alpha", "delta"]

    def test_tied_weights_follow_numpy_order(self, explainer):
        w = np.array([[0.25, 0.25, 0.25, 0.25]])
        order = np.argsort(w[0])[-3:][::-1]
        words = "w0 w1 w2 w3".split()
        assert explainer._get_attention_focus(w, "w0 w1 w2 w3") == [words[i] for i in order]


class TestConfidenceNotes:
    def record(self, mlp, trans, agree, quality="absent"):
        rec = {"mlp": {"confidence": mlp}, "transformer": {"confidence": trans}, "agreement": agree}
        if quality != "absent":
            rec["attention_quality"] = quality
        return rec

    @pytest.mark.parametrize("mlp, trans, agree, quality, expected", [
        (0.9, 0.3, False, 0.5, [
            "✅ MLP is very confident (90.0%) due to strong geometric patterns",
            "🤔 Transformer is uncertain with uncertainty up to: (30.0%), due to scattered attention",
            "[⚠️] Both Models disagree, reducing overall confidence"]),
        (0.8, 0.5, True, 0.7, ["[✅] Both Models agree, reinforcing confidence"]),
        (0.4, 0.85, True, 0.71, [
            "🤔 MLP is uncertain (40.0%) due to ambiguous geometric patterns",
            "✅ Transformer is confident (85.0%) with focused attention",
            "[✅] Both Models agree, reinforcing confidence",
            "[✅] High attention quality: (71.0%) indicates clear consistent patterns!"]),
        (0.6, 0.6, True, "absent", [
            "[✅] Both Models agree, reinforcing confidence",
            "[-] Low Attention Quality: (0.0%) Indicates inconsistent and ambiguous patterns on seen data!"]),
        (0.6, 0.6, False, None, ["[⚠️] Both Models disagree, reducing overall confidence"]),
    ])
    def test_notes(self, explainer, mlp, trans, agree, quality, expected):
        assert explainer.explain_confidence(self.record(mlp, trans, agree, quality)) == "\n".join(expected)
