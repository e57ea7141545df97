import numpy as np
import pytest

KEYS = ["is_valid", "predicted", "predicted_idx", "confidence", "mlp_class", "mlp_prediction", "mlp_confidence",
        "trans_class", "trans_prediction", "trans_confidence", "lstm_class", "lstm_confidence", "models_agree",
        "final_probs"]
LABELS = {0: "work", 1: "break", 2: "game"}


class CalibratingPipeline:
    """Records the calibration calls; answers the probabilities unchanged, or a fixed second answer."""

    def __init__(self, second=None):
        self.calls = []
        self.second = second

    def _calibrate_probs(self, probs, target_preds, attn_weights, input_ids):
        self.calls.append((np.array(probs, dtype=float), target_preds, attn_weights, input_ids))
        if len(self.calls) == 2 and self.second is not None:
            return np.asarray(self.second, dtype=float)
        return np.array(probs, dtype=float)


@pytest.fixture
def fuse(manager):
    def run(mlp, target, trans=None, lstm=None, lstm_idx=None, attn="attn", second=None, **kw):
        manager.pipeline = CalibratingPipeline(second)
        target = np.array([target])
        out = manager._compute_sample_prediction(
            0, np.array([mlp]), target, np.argmax(target, axis=1),
            trans_probs=None if trans is None else np.array([trans]),
            lstm_probs=None if lstm is None else np.array([lstm]),
            lstm_pred_indices=lstm_idx, attn_weights=attn, input_ids="ids", **kw)
        return out, manager.pipeline.calls

    return run


@pytest.mark.parametrize("trans, attn", [([0.1, 0.1, 0.8], None), (None, "attn")])
def test_mlp_only_form(fuse, trans, attn):
    out, calls = fuse([0.1, 0.7, 0.2], [0.2, 0.6, 0.2], trans=trans, attn=attn, need_ensemble_method=True,
                      reverse_map=LABELS)
    assert list(out) == KEYS and calls == []
    assert (out["predicted"], out["predicted_idx"], out["confidence"]) == ("break", 1, 0.7)
    assert out["trans_class"] is out["trans_prediction"] is out["trans_confidence"] is None
    assert out["models_agree"] is False and out["final_probs"].tolist() == [0.1, 0.7, 0.2]


def test_unknown_labels(fuse):
    out, _ = fuse([0.1, 0.7, 0.2], [0.2, 0.6, 0.2], trans=[0.1, 0.1, 0.8])
    assert (out["predicted"], out["mlp_prediction"], out["trans_prediction"]) == ("unknown_2", "unknown_1", "unknown_2")


@pytest.mark.parametrize(
    "mlp, trans, lstm, expected",
    [
        # the first rung takes an MLP confidence of exactly 0.95, not one above it
        ([0.95, 0.05], [0.1, 0.9], [0.5, 0.5], (0, 0.95, [0.95, 0.05])),
        ([0.9500001, 0.0499999], [0.1, 0.9], [0.5, 0.5], (1, 0.9, [0.1, 0.9])),
        # an LSTM confidence of exactly 0.95 on the third rung is not re-picked
        ([0.5, 0.5], [0.6, 0.4], [0.05, 0.95], (1, 0.95, [0.05, 0.95])),
        # above it, an LSTM of the MLP's shape multiplies the two rows
        ([0.4, 0.6], [0.5, 0.5], [0.03, 0.97], (1, 0.6 * 0.97, [0.4 * 0.03, 0.6 * 0.97])),
    ],
)
def test_confidence_ladder(fuse, mlp, trans, lstm, expected):
    out, calls = fuse(mlp, [0.3, 0.7], trans=trans, lstm=lstm, lstm_idx=np.argmax([lstm], axis=1))
    assert calls == []
    assert out["predicted_idx"] == expected[0]
    assert out["confidence"] == pytest.approx(expected[1])
    np.testing.assert_allclose(out["final_probs"], expected[2])


def test_ladder_without_lstm(fuse):
    # equal confidences: the MLP's row stands, and above 0.95 the target answers with the
    # Transformer's row and target x MLP confidence
    out, _ = fuse([0.02, 0.98], [0.4, 0.6], trans=[0.98, 0.02])
    assert out["predicted_idx"] == 1 and out["confidence"] == pytest.approx(0.6 * 0.98)
    assert out["final_probs"].tolist() == [0.98, 0.02]
    assert out["lstm_class"] is None and out["lstm_confidence"] == 0.98 and out["models_agree"] is False
    out, _ = fuse([0.3, 0.7], [0.4, 0.6], trans=[0.8, 0.2])
    assert (out["predicted_idx"], out["confidence"], out["trans_class"]) == (0, 0.8, 0)


def test_lstm_without_indices_reports_mlp_class(fuse):
    out, _ = fuse([0.3, 0.7], [0.4, 0.6], trans=[0.2, 0.8], lstm=[0.9, 0.1])
    assert out["lstm_class"] == 1 and out["lstm_confidence"] == 0.7
    out, _ = fuse([0.3, 0.7], [0.4, 0.6], trans=[0.2, 0.8], lstm=[0.9, 0.1], need_ensemble_method=True)
    assert out["lstm_class"] == 1 and out["lstm_confidence"] is None


@pytest.mark.parametrize("with_lstm", [False, True])
def test_weighted_ensemble(fuse, with_lstm):
    mlp, target, trans, lstm = [0.1, 0.7, 0.2], [0.2, 0.6, 0.2], [0.1, 0.3, 0.6], [0.5, 0.3, 0.2]
    out, calls = fuse(mlp, target, trans=trans, lstm=lstm if with_lstm else None,
                      lstm_idx=[0] if with_lstm else None, need_ensemble_method=True)
    eps = 1e-08
    w_mlp = 0.7 / (0.6 + 0.6 + eps)
    w_trans = 0.6 / (0.6 + 0.6 + eps)
    fused = w_mlp * np.array(target) + w_trans * np.array(target)
    if with_lstm:
        fused = fused + 0.5 / (0.6 + 0.5 + eps) * np.array(target)
    assert len(calls) == 2
    np.testing.assert_array_equal(calls[0][0], [target])
    assert calls[0][1].tolist() == [1] and calls[0][2:] == ("attn", "ids")
    np.testing.assert_allclose(calls[1][0], fused)
    assert calls[1][1] == 1 and calls[1][2:] == ("attn", "ids")
    assert out["predicted_idx"] == 1 and out["confidence"] == pytest.approx(fused[1])
    assert out["trans_class"] == 2 and out["models_agree"] is False


def test_weighted_ensemble_index_error_fallback(fuse):
    out, _ = fuse([0.1, 0.2, 0.7], [0.1, 0.2, 0.7], trans=[0.1, 0.3, 0.6], need_ensemble_method=True,
                  second=[0.3, 0.4])
    assert out["predicted_idx"] == 2 and out["confidence"] == 0.4


def test_single_element_transformer_row_takes_target_opinion(fuse):
    out, _ = fuse([0.3, 0.7], [0.6, 0.4], trans=[0.9])
    assert out["trans_class"] == 0 and out["trans_confidence"] == 0.6


@pytest.mark.parametrize(
    "num_classes, reverse_map, expected",
    [
        # the sample's own row cut to the valid classes: the last valid class still counts
        (2, {0: "work", 1: "break"}, {"predicted": "break", "confidence": 0.25, "mlp_class": 1, "predicted_idx": 1,
                                      "models_agree": False, "is_valid": True}),
        (-1, LABELS, {"predicted": None, "confidence": 0.0, "mlp_class": 0, "predicted_idx": 0,
                      "models_agree": False, "is_valid": False,
                      "error": "class_index_out_of_range(idx=2, num_classes=-1)"}),
    ],
)
def test_out_of_range_class(fuse, num_classes, reverse_map, expected):
    out, _ = fuse([0.1, 0.25, 0.65], [0.1, 0.25, 0.65], trans=[0.1, 0.3, 0.6], num_classes=num_classes,
                  reverse_map=reverse_map)
    final = out.pop("final_probs")
    assert out == expected and list(out) == list(expected)
    assert np.asarray(final).tolist() == ([0.1, 0.25] if expected["is_valid"] else [[0.1, 0.25, 0.65]])
