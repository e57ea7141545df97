"""Member weights measured on labelled rows: the ensemble follows the member that classifies
them, never lets a random one outvote it, and works before any prediction counts exist."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def one_hot(labels, classes=3):
    return np.eye(classes)[labels]


RNG = np.random.default_rng(5)
LABELS = RNG.integers(0, 3, 60)
STRONG = 0.8 * one_hot(LABELS) + 0.2 / 3                      # right on every row
RANDOM = RNG.dirichlet(np.ones(3) * 0.3, 60)                 # confident and unrelated
WEAK_RIGHT = 0.4 * one_hot(LABELS) + 0.6 / 3                 # right, but unsure
IDS = np.zeros((60, 4), dtype=int)


# Transformer rows, MLP rows, expected weights (transformer, mlp)
CASES = {
    "strong MLP, random Transformer": (RANDOM, STRONG, (0.0, 1.0)),
    "strong Transformer, random MLP": (STRONG, RANDOM, (1.0, 0.0)),
    "both right: the MLP alone is enough": (WEAK_RIGHT, STRONG, (0.0, 1.0)),
}


@pytest.mark.parametrize("trans, mlp, expected", list(CASES.values()), ids=list(CASES))
@pytest.mark.parametrize("method", ["dynamic", "attention"])
def test_measured_weights_follow_the_strong_member(pipeline_factory, link, trans, mlp, expected, method):
    p = pipeline_factory(trans=trans, mlp=mlp, attn=np.ones((60, 4)) / 4)
    ens = cim.WeightedEnsemblePredictor(p, link, "mem")
    weights = ens.fit_member_weights(IDS, np.ones((60, 2)), LABELS)
    assert (weights["transformer"], weights["mlp"]) == pytest.approx(expected)
    assert ens.member_weights is weights and ens.member_accuracy["ensemble"] == 1.0
    # One-hot targets measure the same.
    assert ens.fit_member_weights(IDS, np.ones((60, 2)), one_hot(LABELS)) == weights
    probs, _ = ens.predict_ensemble(np.zeros((60, 4), dtype=int), np.ones((60, 2)), np.zeros((60, 3)), method=method)
    assert (np.asarray(probs).argmax(axis=1) == LABELS).all()


@pytest.mark.parametrize("method", ["dynamic", "attention"])
def test_fresh_pipeline_without_counts_or_weights(pipeline_factory, link, method):
    p = pipeline_factory(attn=np.ones((2, 4)) / 4)
    p.model3.pred_counts = None                  # no prediction counted yet: uniform, not an error
    ens = cim.WeightedEnsemblePredictor(p, link, "mem")
    assert ens.member_weights is None
    probs, _ = ens.predict_ensemble(np.zeros((2, 4), dtype=int), np.ones((2, 2)), np.zeros((2, 3)), method=method)
    assert np.isfinite(probs).all() and np.allclose(np.sum(probs, axis=1), 1)


@pytest.mark.parametrize("y, message", [
    (np.array([0, 1]), "y_true has 2 labels for 60 rows"),
    (np.zeros((60, 3, 1)), "one label or one row per sample"),
], ids=["too few labels", "three axes"])
def test_bad_labels_are_refused(pipeline_factory, link, y, message):
    p = pipeline_factory(trans=STRONG, mlp=STRONG)
    ens = cim.WeightedEnsemblePredictor(p, link, "mem")
    with pytest.raises(ValueError, match=message):
        ens.fit_member_weights(IDS, np.ones((60, 2)), y)
    assert ens.member_weights is None
