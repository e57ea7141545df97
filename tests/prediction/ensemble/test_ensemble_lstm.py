"""LSTM rows for the ensemble: label shares and regression forecasts on the Transformer's
class axis, the weight hint, and the roads on which the LSTM contributes nothing."""
import math

import numpy as np
import pytest


def label_record(shares, labels=("Low", "Mid", "High", "Top"), overall=0.7):
    return {"prediction": np.array([0.0, 1.0]), "overall": overall,
            "label_confidence": dict(zip(labels, shares)), "mc_confidence": np.array([0.5])}


def regression_record(score, mc=0.8, overall=0.7):
    return {"prediction": np.array([0.0, score]), "overall": overall, "label_confidence": None,
            "mc_confidence": np.array([0.1, mc])}


def use(ensemble, fakes, records, classes, residual_std=0.4):
    ensemble.pipeline.lstm_engine = fakes.Engine(records, residual_std)
    ensemble.pipeline.model2.output = np.zeros((4, classes))
    return ensemble.pipeline.lstm_engine


@pytest.mark.parametrize("engine_state", ["absent", "uncalibrated"])
def test_engine_not_ready(ensemble, fakes, printed, engine_state):
    if engine_state == "uncalibrated":
        use(ensemble, fakes, [], 3, residual_std=None)
    assert ensemble._get_lstm_probs(None, np.ones((2, 3))) == (None, 0.0)
    assert printed() == ["[-] LSTM engine not ready, skipping LSTM probs"]


@pytest.mark.parametrize("shares, classes, row", [
    ((0.2, 0.5, 0.3, 0.0), 3, [0.2, 0.5, 0.3]),
    ((0.2, 0.5, 0.3, 0.0), 7, [0.2, 0.5, 0.3, 0, 0, 0, 0]),
    ((0.1, 0.1, 0.0, 0.0), 3, [0.5, 0.5, 0.0]),
    ((0.0, 0.0, 0.0, 0.0), 3, [1.0, 0.0, 0.0]),
    ((0.0, 0.0, 0.0, 0.9), 3, [1.0, 0.0, 0.0]),
])
def test_label_shares_in_bin_order(ensemble, fakes, shares, classes, row):
    engine = use(ensemble, fakes, [label_record(shares)], classes)
    bins = {"Low": (0, 1), "Mid": (1, 2), "High": (2, 3), "Top": (3, 4)}
    probs, hint = ensemble._get_lstm_probs(None, np.ones(5), label_bins=bins)
    np.testing.assert_allclose(probs, [row])
    assert probs.dtype == np.float64
    assert engine.calls[0][0].shape == (1, 5) and engine.calls[0][1] is bins


def test_bins_named_by_class_labels_go_to_their_own_columns(ensemble, fakes):
    """label_map: work 0, break 1, game 2; the bins come as game, work, break."""
    use(ensemble, fakes, [label_record((0.6, 0.3, 0.1), labels=("game", "work", "break"))], 3)
    probs, _ = ensemble._get_lstm_probs(None, np.ones((1, 2)))
    np.testing.assert_allclose(probs, [[0.3, 0.1, 0.6]])


def test_bins_that_are_not_all_class_labels_keep_their_order(ensemble, fakes):
    use(ensemble, fakes, [label_record((0.6, 0.3, 0.1), labels=("idle", "work", "break"))], 3)
    probs, _ = ensemble._get_lstm_probs(None, np.ones((1, 2)))
    np.testing.assert_allclose(probs, [[0.6, 0.3, 0.1]])


@pytest.mark.parametrize("score, target", [(2.5, 2), (3.5, 4), (-1.3, 0), (9.0, 4), (1.49, 1)])
def test_regression_forecast_picks_the_rounded_class(ensemble, fakes, score, target):
    use(ensemble, fakes, [regression_record(score, mc=0.8)], 5)
    probs, _ = ensemble._get_lstm_probs(None, np.ones((1, 3)))
    top = 1 / (1 + 4 * math.exp(-1.6))
    expected = np.full(5, top * math.exp(-1.6))
    expected[target] = top
    np.testing.assert_allclose(probs[0], expected)
    assert probs[0].sum() == pytest.approx(1.0)


def test_zero_confidence_gives_a_uniform_row(ensemble, fakes):
    use(ensemble, fakes, [regression_record(2.0, mc=0.0)], 5)
    probs, _ = ensemble._get_lstm_probs(None, np.ones((1, 3)))
    np.testing.assert_allclose(probs, [[0.2] * 5])


def test_hint_is_mean_overall_over_one_plus_residual_spread(ensemble, fakes):
    use(ensemble, fakes, [regression_record(1, overall=0.6), regression_record(2, overall=0.8)], 3, residual_std=0.4)
    probs, hint = ensemble._get_lstm_probs(None, np.ones((2, 3)))
    assert probs.shape == (2, 3)
    assert hint == pytest.approx(0.5)


def test_assertion_on_a_sample_discards_the_batch(ensemble, fakes, printed):
    engine = use(ensemble, fakes, [regression_record(1), regression_record(2), AssertionError("not calibrated")], 3)
    assert ensemble._get_lstm_probs(None, np.ones((4, 3))) == (None, 0.0)
    assert printed() == ["[-] LSTM engine not calibrated for sample 2, skipping"]
    assert len(engine.calls) == 3


def test_other_engine_errors_propagate(ensemble, fakes):
    use(ensemble, fakes, [RuntimeError("broken")], 3)
    with pytest.raises(RuntimeError, match="broken"):
        ensemble._get_lstm_probs(None, np.ones((1, 3)))


def test_empty_batch(ensemble, fakes):
    use(ensemble, fakes, [], 3)
    probs, hint = ensemble._get_lstm_probs(None, np.ones((0, 3)))
    assert probs.shape == (0, 3) and math.isnan(hint)


def test_nan_forecast_in_regression_mode_raises(ensemble, fakes):
    use(ensemble, fakes, [regression_record(float("nan"))], 3)
    with pytest.raises(ValueError):
        ensemble._get_lstm_probs(None, np.ones((1, 3)))
