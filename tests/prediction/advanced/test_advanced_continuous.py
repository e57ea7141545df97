"""The advanced road without titles and with continuous targets: the continuous sample
prediction, the regression report, and the vote's MLP-only entries."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def test_untitled_classification_fuses_every_row(manager, pipe, kit, capsys):
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.model2.input_kind = "features"
    X = np.array([[0.0, 1, 0], [1.0, 0, 0], [2.0, 0, 1], [1.0, 1, 1]])
    results, label, conf = manager.advanced_prediction_method(None, kit.labels, None, X=X, y=np.array([0, 1, 2, 1]))
    text = capsys.readouterr().out
    assert "[=] Initiating Continuous sample prediction." in text
    # few samples: the MLP's rows lead, one record per row, in order
    assert "[+] Transformer Prediction allowed: False" in text
    assert [r["mlp_prediction"] for r in results] == ["work", "game", "chat", "game"]
    for r in results:
        assert list(r)[:2] == ["title", "expected"] and r["title"] == r["expected"] == "Unknown"
        assert {"predicted", "confidence", "predicted_idx", "models_agree", "final_probs", "is_valid"} <= set(r)
    assert label in kit.labels


class RegressionTransformer:
    """Answers a fixed value per row on continuous input."""

    def __init__(self, value):
        self.value = value
        self.d_model = 4
        self.attn_dropout_rate = self.ffn_dropout_rate = 0.0
        self.n_features = 2
        self.output = np.zeros((4, 1))

    def CME_Encoder(self, x):
        return 0.5

    def forward_continuous(self, X, training=True, attn_dropout=0.1, ffn_dropout=0.1):
        assert training is False
        n = len(np.asarray(X))
        return np.full((n, 1), self.value), [np.zeros((2, 2)) for _ in range(n)]


@pytest.fixture
def regression(manager, pipe, kit):
    """A continuous target: the MLP answers 0.5 and the Transformer 1.5 (normalised units),
    mapped back as value * 2 + 10."""
    manager.infer_target_type = lambda vocab_size, y: "regression"
    manager.config = cim.NormalizationConfig(feature_cols=["a", "b"], target_col_name="b",
                                             mean=np.array([0.0, 10.0]), std=np.array([1.0, 2.0]))
    pipe.model3 = kit.MLP([[0.5]])
    pipe.model2 = RegressionTransformer(1.5)
    X = np.column_stack([np.zeros(12), np.arange(12.0)])
    y = np.linspace(0.0, 1.0, 12)
    return lambda: manager.advanced_prediction_method(None, kit.labels, None, X=X, y=y)


def test_regression_report_with_transformer(regression, pipe, capsys):
    pred_results, label, conf = regression()
    text = capsys.readouterr().out
    assert "[=] Initiating Continuous sample prediction." in text
    summary, = pred_results
    assert summary["predicted"] == summary["prediction"] == label == pytest.approx(13.0)
    assert summary["mlp_prediction"] == pytest.approx(11.0) and summary["confidence"] == conf
    assert "[🎯] MLP Prediction: 11.0 || with confidence: " in text
    assert "[⚡] Transformer Prediction: 13.0 || with confidence: " in text
    # the held-out part of the split is what the MLP's Monte-Carlo passes predicted
    assert len(pipe.model3.seen) == 1 + 50 and pipe.model3.seen[-1][0].shape == (4, 2)


def test_regression_without_transformer_answers_with_the_mlp(regression, pipe, capsys):
    pipe.use_transformer = False
    pred_results, label, conf = regression()
    text = capsys.readouterr().out
    assert label == pred_results[0]["predicted"] == pytest.approx(11.0)
    assert conf == pred_results[0]["confidence"] > 0.0
    assert "Transformer Prediction" not in text


class Bins:
    def derive_bins_from_data(self, values, n_bins=4, labels=None, value_range=(0.0, 1.0)):
        return {"n_bins": n_bins, "labels": labels}


class LstmEnsemble:
    def _get_lstm_probs(self, input_ids, X, label_bins=None):
        return None, None  # the engine is not ready for class probabilities


def test_regression_with_lstm(regression, pipe, kit, capsys):
    pipe.use_lstm = True
    pipe.lstm_engine = object()
    pipe.scrapper_model = Bins()
    pipe.ensemble = LstmEnsemble()
    answers = iter([(20.0, 0.5), (21.0, 0.7), (22.0, 0.8), (23.0, 1.0)])

    def unnormalized(engine, x_seq, config, confidence_level=0.9):
        value, overall = next(answers)
        return {"prediction_original": np.array([0.0, value]), "mc_confidence": 0.5, "overall": overall,
                "gate_uncertainty": 0.1}

    pipe.predict_unnormalized = kit.Recorder(unnormalized)
    pred_results, label, conf = regression()
    text = capsys.readouterr().out
    assert len(pipe.predict_unnormalized.calls) == 4
    np.testing.assert_allclose(label, [20.0, 21.0, 22.0, 23.0])
    assert conf == pytest.approx(0.75)
    assert "[⚡] LSTM Predictions: [20. 21. 22.] || with distributed confidence: 0.5" in text
    assert "[⚡] LSTM Overall Confidence: 0.75" in text


def test_regression_with_one_lstm_result_skips_the_lstm_lines(regression, pipe, kit, capsys, monkeypatch):
    pipe.use_lstm = True
    pipe.lstm_engine = object()
    pipe.scrapper_model = Bins()
    pipe.ensemble = LstmEnsemble()
    pipe.predict_unnormalized = kit.Recorder({"prediction_original": [30.0], "mc_confidence": 0.5, "overall": 0.9,
                                              "gate_uncertainty": 0.1})
    # one held-out row
    real_split = cim.PipelinePredictionManager._prepare_train_val_split

    def one_test_row(self, X, y, **kw):
        parts = list(real_split(self, X, y, **kw))
        parts[1], parts[3] = parts[1][:1], parts[3][:1]
        return tuple(parts)

    monkeypatch.setattr(cim.PipelinePredictionManager, "_prepare_train_val_split", one_test_row)
    pred_results, label, conf = regression()
    text = capsys.readouterr().out
    assert "LSTM" not in text
    assert label == pytest.approx(13.0)  # the Transformer's answer stands


def test_regression_without_results(regression, pipe, kit, capsys, monkeypatch):
    real_split = cim.PipelinePredictionManager._prepare_train_val_split

    def no_test_rows(self, X, y, **kw):
        parts = list(real_split(self, X, y, **kw))
        parts[1], parts[3] = parts[1][:0], parts[3][:0]
        return tuple(parts)

    monkeypatch.setattr(cim.PipelinePredictionManager, "_prepare_train_val_split", no_test_rows)
    out = regression()
    assert out == (None, None, 0.0)
    assert "[>] Prediction results are None, cannot proceed with processing Final prediction" in capsys.readouterr().out


# --- the vote's MLP-only entries ----------------------------------------------------

def test_integer_labels_add_mlp_only_entries(manager, pipe, kit):
    # integer labels are not text: one MLP-only entry per class position joins the records,
    # and the first record's label is the answer, as text
    labels = {7: 0, 8: 1, 9: 2}
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.use_transformer = False
    pipe.model3 = kit.MLP([[0.8, 0.1, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]])
    X = np.array([[0.0, 0, 0], [1.0, 0, 0], [2.0, 0, 0]])
    results, label, conf = manager.advanced_prediction_method(None, labels, None, X=X, y=np.array([0, 1, 2]))
    fused, added = results[:3], results[3:]
    assert [r["predicted"] for r in fused] == [7, 8, 9] and all(r["title"] == "Unknown" for r in fused)
    assert [(r["predicted"], r["index"], r["confidence"]) for r in added] == [(7, 0, 0.8), (8, 1, 0.8), (9, 2, 0.8)]
    assert all(list(r) == ["predicted", "confidence", "mlp_class", "index", "models_agree", "final_probs", "is_valid"]
               for r in added)
    assert (label, conf) == ("7", 0.8)


@pytest.mark.parametrize("labels, target, line, outcome", [
    ({"work": 0, "game": 1, "chat": 2}, [0.05, 0.9, 0.05], None, ("game", 0.9)),
    ({"work": 0, "game": 1, "chat": 2}, [0.1, 0.3, 0.2],
     "\n[🎯] Frequent Predicted label: game || With Certain Confidence: 30.0%", ("game", 0.3)),
    # a class without a label: "unknown_1" is reported as Unknown with the complement
    ({"work": 0, "chat": 2}, [0.05, 0.9, 0.05],
     "\n[⚠️] Frequent predicted label is Unknown with uncertain confidence: 10.0%", ("Unknown", 1.0 - 0.9)),
])
def test_classification_report(manager, pipe, kit, capsys, labels, target, line, outcome):
    manager.infer_target_type = lambda vocab_size, y: "classification"
    # without a Transformer the target is the MLP's copy and the fused answer is its class
    # and confidence
    pipe.use_transformer = False
    pipe.model2 = None
    pipe.model3 = kit.MLP([target])
    results, label, conf = manager.advanced_prediction_method(["open report"], labels, {"open": "work"},
                                                              X=np.array([[0.0, 1, 0]]), y=np.array([0]))
    text = capsys.readouterr().out
    assert "[=] Getting Results..." in text and "[=] Displaying Test Performance Results...." in text
    assert ("Frequent" in text) is (line is not None)
    assert line is None or line in text
    assert (label, conf) == (outcome[0], pytest.approx(outcome[1]))
    assert results[0]["title"] == "open report"
