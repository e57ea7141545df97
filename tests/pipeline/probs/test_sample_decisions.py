"""Per-sample decisions of the batch roads: a confident model row is kept, a flat one is
answered by the ensemble for that sample alone; measured member weights steer the choice;
a pipeline that cannot answer says what to train."""
import numpy as np
import pytest


class Ens:
    """An ensemble that answers a marker row and records which samples it was asked about."""

    def __init__(self, classes, weights=None):
        self.asked, self.classes, self.member_weights = [], classes, weights

    def predict_ensemble(self, ids, X, y, method, embedded):
        self.asked.append(np.asarray(X)[:, 0].tolist())
        return np.tile(np.eye(self.classes)[-1], (len(ids), 1)), {}


@pytest.fixture
def road(pipe, models):
    FakeTransformer, FakeMLP, _ = models

    def build(mlp_rows, trans_rows, weights=None):
        pipe.model3 = FakeMLP(mlp_rows)
        pipe.model3.performance_calculation = lambda X: 0.5
        pipe.model2 = FakeTransformer(trans_rows)
        pipe.ensemble = Ens(len(mlp_rows[0]), weights)
        pipe._batch_model_memory_gate = lambda ids, X: [None] * len(ids)
        pipe.modular_prediction_saving = lambda *a: None
        return pipe

    return build


# Each case: MLP rows, Transformer rows, measured weights, the samples the ensemble is asked
# about, the model whose row each sample keeps ("m", "t", or "e" for the ensemble's row).
CASES = {
    "confident rows kept": ([[0.9, 0.05, 0.05], [0.1, 0.8, 0.1]], [[0.2, 0.7, 0.1], [0.3, 0.3, 0.4]], None,
                            [], "mm"),
    "only the flat sample asks": ([[0.9, 0.05, 0.05], [0.34, 0.33, 0.33]], [[0.2, 0.7, 0.1], [0.3, 0.4, 0.3]],
                                  None, [[1.0]], "me"),
    "more confident model wins": ([[0.6, 0.2, 0.2], [0.05, 0.9, 0.05]], [[0.05, 0.05, 0.9], [0.1, 0.1, 0.8]],
                                  None, [], "tm"),
    "weightless Transformer never chosen": ([[0.8, 0.1, 0.1]], [[0.0, 0.0, 1.0]],
                                            {"transformer": 0.0, "mlp": 1.0, "lstm": 0.0}, [], "m"),
    "two classes, spread 0.4 kept, 0.1 flat": ([[0.9, 0.1], [0.6, 0.4]], [[0.5, 0.5], [0.5, 0.5]], None,
                                              [[1.0]], "me"),
    "four classes, a clear answer stays": ([[0.85, 0.05, 0.05, 0.05]], [[0.25] * 4], None, [], "m"),
}


@pytest.mark.parametrize("mlp, trans, weights, asked, kept", list(CASES.values()), ids=list(CASES))
def test_per_sample_spread_decision(road, mlp, trans, weights, asked, kept):
    p = road(mlp, trans, weights)
    n = len(mlp)
    X = np.arange(n, dtype=float).reshape(-1, 1) * np.ones((1, 2))
    out = p._process_batch_chunk(np.zeros((n, 3), dtype=int), X)
    assert p.ensemble.asked == asked
    source = {"m": np.asarray(mlp), "t": np.asarray(trans), "e": np.tile(np.eye(len(mlp[0]))[-1], (n, 1))}
    for i, k in enumerate(kept):
        np.testing.assert_allclose(out[i], source[k][i])


def test_mlp_alone_answers_without_a_transformer(road):
    p = road([[0.7, 0.2, 0.1], [0.34, 0.33, 0.33]], [[0.0, 0.0, 1.0]])
    p.model2 = None
    out = p._process_batch_chunk(np.zeros((2, 3), dtype=int), np.ones((2, 2)))
    np.testing.assert_allclose(out, [[0.7, 0.2, 0.1], [0.34, 0.33, 0.33]])
    assert p.ensemble.asked == []


def test_untrained_pipeline_says_what_to_train(pipe):
    pipe.model3 = None
    with pytest.raises(RuntimeError, match="no trained MLP.*integrated_training"):
        pipe.prediction_batch(["a title"])
