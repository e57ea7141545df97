"""predict_ensemble: both model passes, the LSTM step, the node admission, the six method
names, the explainability report, normalisation and the probability-row check; and the
calibration of the Transformer/MLP blend."""
import numpy as np
import pytest

IDS = np.array([[1, 2, 3], [4, 5, 6]])
X = np.ones((2, 4))
Y = np.zeros((2, 3))
INVALID = "[-] Ensemble probs is invalid , using MLP probs as."


class Raising:
    def __getattr__(self, name):
        raise AssertionError(f"pipeline.mlp.{name} used")


def setup(ensemble, fakes, trans, mlp, attn=None):
    p = ensemble.pipeline
    p.model2 = fakes.Transformer(trans, attn)
    p.model3 = fakes.MLP(mlp)
    return p


@pytest.mark.parametrize("method, trans, mlp, expected", [
    ("equal", [[0.2, 0.8]], [[0.6, 0.4]], [[0.4, 0.6]]),
    ("confidence", [[0.9, 0.1], [0.3, 0.7]], [[0.4, 0.6], [0.5, 0.5]], [[0.7, 0.3], [0.3833333, 0.6166667]]),
])
def test_fixed_blends(ensemble, fakes, method, trans, mlp, expected):
    setup(ensemble, fakes, trans, mlp)
    probs, parts = ensemble.predict_ensemble(IDS[:len(trans)], X[:len(trans)], Y[:len(trans)], method)
    np.testing.assert_allclose(probs, expected, rtol=1e-6)
    assert list(parts) == ["transformer", "mlp", "ensemble", "method"]
    assert parts["ensemble"] is probs and parts["method"] == method
    np.testing.assert_array_equal(parts["transformer"], trans)


@pytest.mark.parametrize("method, combiner", [
    (None, "_dynamic_weighted_ensemble"), ("dynamic", "_dynamic_weighted_ensemble"),
    ("attention", "_attention_weighted_ensemble"), ("meta", "_meta_ensemble"),
])
def test_named_combinations_go_through_the_object(ensemble, pipeline, method, combiner):
    calls = []
    setattr(ensemble, combiner, lambda *a, **k: calls.append((a, k)) or np.array([[1.0, 3.0], [2.0, 2.0]]))
    ensemble._get_lstm_probs = lambda *a, **k: ("lstm rows", 0.25)
    args = (IDS, X, Y) if method is None else (IDS, X, Y, method)
    probs, parts = ensemble.predict_ensemble(*args)
    np.testing.assert_allclose(probs, [[0.25, 0.75], [0.5, 0.5]])
    assert parts["method"] == (method or "dynamic")
    (a, k), = calls
    assert a[0] is pipeline.model2.probs and a[1] is pipeline.model3.probs
    if combiner != "_attention_weighted_ensemble":
        assert k == {"lstm_probs": "lstm rows", "lstm_weight_hint": 0.25}


def test_model_passes_and_admission(ensemble, pipeline, query_node):
    ensemble.predict_ensemble(IDS, X, Y, "equal", True)
    (x, cme, embedded), = pipeline.model2.calls
    assert x is IDS and cme == 0.3 and embedded is True
    (xm, y), = pipeline.model3.calls
    assert xm is X and y is Y
    assert ensemble.query_node.asked == ["PredictEnsemble"]


def test_unknown_method_after_every_model_step(ensemble, pipeline, printed):
    with pytest.raises(ValueError, match="Invalid ensemble method!"):
        ensemble.predict_ensemble(IDS, X, Y, "foo")
    assert "[=] Unknown method: foo" in printed()
    assert pipeline.model2.calls and pipeline.model3.calls and ensemble.query_node.asked


@pytest.mark.parametrize("combination", [
    [[np.nan, 1.0], [0.5, 0.5]],
    [[0.0, 0.0], [0.5, 0.5]],
    [[-0.2, 1.2], [0.5, 0.5]],
    [[np.inf, 1.0], [0.5, 0.5]],
])
def test_non_probability_combinations_fall_back_to_the_mlp(ensemble, pipeline, printed, combination):
    ensemble._dynamic_weighted_ensemble = lambda *a, **k: np.array(combination)
    probs, parts = ensemble.predict_ensemble(IDS, X, Y)
    assert probs is pipeline.model3.probs
    assert parts == {"transformer": pipeline.model2.probs, "mlp": probs, "ensemble": probs, "method": None}
    assert INVALID in printed()


def test_one_dimensional_combination_is_divided_by_its_total(ensemble):
    ensemble._dynamic_weighted_ensemble = lambda *a, **k: np.array([1.0, 3.0])
    probs, _ = ensemble.predict_ensemble(IDS, X, Y)
    np.testing.assert_allclose(probs, [0.25, 0.75])


@pytest.mark.parametrize("cache, bins", [(None, None), ({}, None), ({"lstm_result": 1}, None),
                                         ({"label_bins": {"low": (0, 1)}}, {"low": (0, 1)})])
def test_label_bins_from_the_cache(ensemble, pipeline, printed, cache, bins):
    seen = []
    ensemble._get_lstm_probs = lambda ids, x, label_bins=None: seen.append(label_bins) or (None, 0.0)
    pipeline.cache = cache
    ensemble.predict_ensemble(IDS, X, Y, "equal")
    assert seen == [bins]
    assert ("[=] label_bins cache found!" in printed()) == (bins is not None)


@pytest.mark.parametrize("agreement, show, report", [(True, True, True), (True, False, False),
                                                     (False, True, False)])
def test_explainability_report_needs_agreement_and_the_flag(ensemble, pipeline, printed, agreement, show, report):
    ensemble.query_node.answer = agreement
    pipeline.show_explainability_details = show
    calls = []
    ensemble.credibility_summarized_prediction = lambda *a, **k: calls.append((a, k))
    ensemble.predict_ensemble(IDS, X, Y, "equal")
    out = printed()
    if report:
        (a, k), = calls
        assert a == (IDS, pipeline.model3.probs, pipeline.model2.probs, None) and k == {"type": "pipeline"}
        assert out[-2:] == ["[✅] Agreement established, generating explainability features.",
                            "=== COMPLETE EXPLAINABILITY PREDICTION =="]
    else:
        assert calls == []
        assert out[-1] == "[-] No agreement established, skipping explainability features."


def test_failing_report_leaves_the_prediction(ensemble, pipeline, capsys):
    pipeline.show_explainability_details = True

    def broken(*a, **k):
        raise KeyError("final_label")
    ensemble.credibility_summarized_prediction = broken
    probs, parts = ensemble.predict_ensemble(IDS, X, Y, "equal")
    captured = capsys.readouterr()
    assert "[-] Cant get explainability features! : 'final_label'" in captured.out
    assert "Traceback" in captured.err and "KeyError" in captured.err
    assert parts["method"] == "equal" and probs.shape == (2, 3)


def test_feature_trained_transformer_gets_feature_sequences(ensemble, pipeline):
    pipeline.model2.input_kind = "features"
    pipeline.model2.d_model = 2
    seen = []
    pipeline._features_to_sequence = lambda X_provided, d_model=None: seen.append(d_model) or "sequences"
    ensemble.predict_ensemble(IDS, X, Y, "equal")
    assert seen == [2]
    assert pipeline.model2.calls[0][0] == "sequences" and pipeline.model2.calls[0][2] is True


# ---------------------------------------------------------------- calibration

# Sample 0 (class 1) is right for weights up to 0.6, sample 1 (class 0) from 0.6 on.
CAL_TRANS = [[0.77, 0.23], [0.91, 0.09]]
CAL_MLP = [[0.0, 1.0], [0.0, 1.0]]
CAL_Y = np.array([[0.0, 1.0], [1.0, 0.0]])


def test_calibration_picks_the_best_blend_with_the_ensembles_mlp(ensemble, fakes, printed):
    p = setup(ensemble, fakes, CAL_TRANS, CAL_MLP)
    p.mlp = Raising()
    assert ensemble.calibrate_weights(IDS, X, CAL_Y) == pytest.approx(0.6)
    assert ensemble.transformer_weight == pytest.approx(0.6) and ensemble.mlp_weight == pytest.approx(0.4)
    out = printed()
    assert out[:2] == ["", "🔧 Calibrating ensemble weights..."]
    weights = [line for line in out if line.startswith(" || Weight: ")]
    assert [w.split(":")[1].strip() for w in weights] == [f"{k / 10:.1f}" for k in range(11)]
    assert weights[6] == " || Weight: 0.6: Accuracy: 100.00%" and weights[5] == " || Weight: 0.5: Accuracy: 50.00%"
    assert out[-3:] == ["", "✅ Optimal weights: Transformer: 0.60, MLP=0.40", "[-] Validation accuracy: 100.00%"]
    assert len(p.model2.calls) == 33 and len(p.model3.calls) == 33
    assert all(call[2] is False for call in p.model2.calls)   # token ids stay token ids


def test_calibration_ties_keep_the_smaller_weight(ensemble, fakes):
    setup(ensemble, fakes, CAL_MLP, CAL_MLP)
    assert ensemble.calibrate_weights(IDS, X, np.array([[0.0, 1.0], [0.0, 1.0]]), step=1) == 0.0


def test_calibration_without_a_hit_keeps_the_clipped_start(ensemble, fakes, printed):
    ensemble.pipeline.confidence_threshold = 0.6
    setup(ensemble, fakes, [[0.9, 0.1]], [[0.8, 0.2]])
    assert ensemble.calibrate_weights(IDS[:1], X[:1], np.array([[0.0, 1.0]])) == 1.0
    assert ensemble.mlp_weight == 0.0
    assert printed()[-1] == "[-] Validation accuracy: 0.00%"


def test_calibration_skips_unlabelled_batches(ensemble, fakes, printed):
    p = setup(ensemble, fakes, CAL_TRANS, CAL_MLP)
    ensemble.transformer_weight, ensemble.mlp_weight = 0.3, 0.7
    assert ensemble.calibrate_weights(IDS, X, np.zeros((2, 2))) == 0.3
    assert (ensemble.transformer_weight, ensemble.mlp_weight) == (0.3, 0.7)
    assert p.model2.calls == [] and p.model3.calls == []
    assert printed()[-1] == "[-] No labelled rows in y_true, keeping the current weights."


def test_unlabelled_rows_are_not_counted(ensemble, fakes, printed):
    setup(ensemble, fakes, CAL_TRANS + [[0.5, 0.5]], CAL_MLP + [[0.5, 0.5]])
    y = np.vstack([CAL_Y, np.zeros((1, 2))])
    assert ensemble.calibrate_weights(np.ones((3, 2)), np.ones((3, 4)), y, step=1) == pytest.approx(0.6)
    assert printed()[-1] == "[-] Validation accuracy: 100.00%"


def test_calibration_with_no_pass_divides_by_zero(ensemble, fakes):
    setup(ensemble, fakes, CAL_TRANS, CAL_MLP)
    with pytest.raises(ZeroDivisionError):
        ensemble.calibrate_weights(IDS, X, CAL_Y, step=0)
    assert (ensemble.transformer_weight, ensemble.mlp_weight) == (0.0, 1.0)


def test_calibration_method_blends_by_the_chosen_weights(ensemble, fakes):
    setup(ensemble, fakes, CAL_TRANS, CAL_MLP)
    probs, parts = ensemble.predict_ensemble(IDS, X, CAL_Y, "calibration")
    blend = 0.6 * np.array(CAL_TRANS) + 0.4 * np.array(CAL_MLP)
    np.testing.assert_allclose(probs, blend / blend.sum(axis=1, keepdims=True))
    assert parts["method"] == "calibration"


@pytest.mark.parametrize("weights, method, lstm_asked", [
    ({"transformer": 0.5, "mlp": 0.5, "lstm": 0.0}, "dynamic", False),   # measured at 0: never read
    ({"transformer": 0.4, "mlp": 0.4, "lstm": 0.2}, "dynamic", True),
    (None, "dynamic", True),                                             # not measured: the heuristics read it
    ({"transformer": 0.5, "mlp": 0.5, "lstm": 0.0}, "meta", True),
])
def test_an_lstm_weighed_zero_gets_no_pass(ensemble, pipeline, weights, method, lstm_asked):
    asked = []
    ensemble._get_lstm_probs = lambda *a, **k: asked.append(1) or (None, 0.0)
    ensemble.member_weights = weights
    probs, _ = ensemble.predict_ensemble(IDS, X, Y, method)
    assert bool(asked) == lstm_asked
    if weights and not weights["lstm"] and method == "dynamic":
        blend = 0.5 * pipeline.model2.probs + 0.5 * pipeline.model3.probs
        np.testing.assert_allclose(probs, blend / blend.sum(axis=1, keepdims=True))
