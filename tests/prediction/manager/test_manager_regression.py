import math

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def config():
    return cim.NormalizationConfig(feature_cols=["t"], target_col_name="t", mean=np.array([10.0]), std=np.array([2.0]))


@pytest.mark.parametrize("shape, n_values", [((50, 10), 50), ((50, 10, 1), 50), ((50, 10, 2), 100)])
def test_sample_statistics(manager, config, shape, n_values):
    preds = np.random.default_rng(0).normal(1.0, 0.1, size=shape)
    out = manager._compute_sample_prediction_regression(3, preds, config=config, trans_preds=preds * 2)
    assert list(out) == ["is_valid", "mlp", "trans"] and out["is_valid"] is True
    values = preds[:, 3].ravel()
    mlp = out["mlp"]
    assert list(mlp) == ["prediction", "confidence", "std_normalized", "raw_samples"]
    assert mlp["raw_samples"] == values.tolist() and len(values) == n_values
    assert mlp["prediction"] == pytest.approx(values.mean() * 2.0 + 10.0)
    assert mlp["std_normalized"] == pytest.approx(values.std())
    assert mlp["confidence"] == pytest.approx(1.0 - values.std() / abs(values.mean()))
    assert out["trans"]["prediction"] == pytest.approx(values.mean() * 4.0 + 10.0)


@pytest.mark.parametrize(
    "values, confidence, prediction",
    [(np.full((5, 2), 0.5), 1.0, 11.0), (np.array([[1.0], [-1.0]]), 0.0, 10.0), (np.array([[0.1], [-3.0]]), 0.0, None)],
    ids=["constant", "zero-mean", "wide-spread"],
)
def test_confidence_bounds(manager, config, values, confidence, prediction):
    mlp = manager._compute_sample_prediction_regression(0, values, config=config)["mlp"]
    assert mlp["confidence"] == confidence
    if prediction is not None:
        assert mlp["prediction"] == pytest.approx(prediction)


def test_invalid_and_error_forms(manager, config):
    assert manager._compute_sample_prediction_regression(0, None, config, trans_preds=np.ones((3, 2))) == {
        "is_valid": False, "error": "preds None", "mlp": None, "trans": None}
    assert manager._compute_sample_prediction_regression(0, np.ones((3, 2)), config)["trans"] is None
    with pytest.raises(ValueError, match=r"^\[>\] mc_preds shape unknown: \(50,\)$"):
        manager._compute_sample_prediction_regression(0, np.ones(50), config)
    # the Transformer's passes are read before the validity test
    with pytest.raises(ValueError, match="mc_preds shape unknown"):
        manager._compute_sample_prediction_regression(0, None, config, trans_preds=np.ones(4))
    with pytest.raises(AttributeError):
        manager._compute_sample_prediction_regression(0, np.ones((3, 2)), None)


def test_entropy(manager):
    assert manager.calculate_entropy(np.full(4, 0.25)) == pytest.approx(math.log(4))
    assert -2e-10 < manager.calculate_entropy([0.0, 1.0, 0.0]) < 0
    rows = manager.calculate_entropy([[0.5, 0.5], [1.0, 0.0]])
    assert rows.shape == (2,) and rows[0] == pytest.approx(math.log(2))
