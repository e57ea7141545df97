"""Hybrid, per-sample and calibrated probabilities, and the small numeric services."""
import numpy as np
import pytest


def test_agreement_boost_never_lowers_and_clamps_the_threshold(pipe, models):
    FakeTransformer, FakeMLP, _ = models
    pipe.model2 = FakeTransformer([[0.5, 0.5], [0.97, 0.03]])
    pipe.model3 = FakeMLP([[0.9, 0.1], [0.9, 0.1]])
    out = pipe.predict_proba(np.array([[1, 2], [3, 4]]), np.array([[1.0, 0.0], [0.0, 1.0]]))
    np.testing.assert_allclose(out[0], [0.6 / 1.1, 0.5 / 1.1])
    np.testing.assert_allclose(out[1], [0.97, 0.03])
    assert pipe.agreement is True and pipe.peer_assistance_threshold == 0.0
    assert set(pipe.memory) == {"TP", "MP"}
    pipe.predict_proba(np.array([[1, 2], [3, 4]]), np.array([[1.0, 0.0], [0.0, 1.0]]))
    assert pipe.storage.id_history.count(42) == 1


def test_disagreement_calibrates_or_asks_peers(pipe, models):
    FakeTransformer, FakeMLP, _ = models
    pipe.model2 = FakeTransformer([[0.2, 0.8]])
    pipe.model3 = FakeMLP([[0.9, 0.1]])
    asked = []
    pipe._handle_distributed_connections = lambda p, a, i, ag: asked.append(ag) or p
    pipe.final_conf_score = 0.9
    out = pipe.predict_proba(np.array([[1]]), np.array([[1.0]]))
    assert out[0, 0] >= 0.2 and not asked and pipe.peer_assistance_threshold == pytest.approx(0.1)
    pipe.final_conf_score = 0.45                     # equal to the threshold: peers, not calibration
    pipe.memory = {}
    pipe.predict_proba(np.array([[2]]), np.array([[0.5]]))
    assert asked == [False]


def test_roads_and_argument_checks(pipe, models, capsys):
    FakeTransformer, FakeMLP, Refuse = models
    pipe.model3 = FakeMLP([[0.3, 0.7]])
    pipe.model2 = Refuse()
    pipe.model2.output = np.zeros((4, 2))
    with pytest.raises(Warning, match="X and input indices are None"):
        pipe.predict_proba(None, None)
    assert pipe.predict_proba(None, np.ones((1, 2))).shape == (1, 2)
    pipe.use_transformer = False
    pipe.predict_proba(np.ones((1000, 2), dtype=int), np.ones((1000, 2)))
    assert "Transformer usage permission: False" in capsys.readouterr().out
    pipe.use_transformer = True
    calls = []
    pipe._batch_predict_proba = lambda ids, X, type: calls.append(len(ids)) or "batched"
    assert pipe.predict_proba(np.ones((101, 2), dtype=int), np.ones((101, 2))) == "batched"
    pipe.model2 = FakeTransformer(np.tile([[0.2, 0.8]], (100, 1)))
    pipe.model3 = FakeMLP(np.tile([[0.1, 0.9]], (100, 1)))
    assert pipe.predict_proba(np.ones((100, 2), dtype=int), np.ones((100, 2))).shape == (100, 2)
    pipe.model3 = FakeMLP([[0.1, 0.9]] * 3)
    pipe.model2 = FakeTransformer([[0.2, 0.8]] * 2)
    pipe.model2.predict = lambda ids, embedded=False: (None, np.array([[0.2, 0.8]] * 2), None)
    with pytest.raises(ValueError, match="3 rows.*2"):
        pipe.predict_proba(np.ones((3, 2), dtype=int), np.ones((3, 2)))
    # A text where ids are due is refused before any gate or model sees it.
    pipe.model_probability_gate = lambda *a: pytest.fail("a text reached the gate")
    for text in ("x" * 2_000_000, b"abc"):
        with pytest.raises(TypeError, match=r"input_ids must be token ids or feature rows \(an array\), got (str|bytes)"):
            pipe.predict_proba(text, None)


def test_feature_trained_transformer_sees_feature_sequences(pipe, models):
    FakeTransformer, FakeMLP, _ = models
    pipe.model2 = FakeTransformer([[0.2, 0.8]], d_model=4, input_kind="features")
    pipe.model3 = FakeMLP([[0.1, 0.9]])
    pipe.predict_proba(np.array([[1, 2]]), np.arange(8.0).reshape(1, 8))
    shape, embedded = pipe.model2.calls[-1]
    assert shape == (1, 2, 4) and embedded is True


def test_batch_road(pipe, models, capsys):
    FakeTransformer, FakeMLP, Refuse = models
    pipe.model2 = FakeTransformer([[0.5, 0.3, 0.2], [0.9, 0.05, 0.05], [0.1, 0.1, 0.8]])
    pipe.model3 = FakeMLP([[0.9, 0.05, 0.05], [0.9, 0.05, 0.05], [0.9, 0.05, 0.05]])
    ids = np.array([[1, 1], [2, 2], [3, 3]])
    X = np.eye(3)
    out = pipe._batch_predict_proba(ids, X)
    np.testing.assert_allclose(out[0], np.array([0.6, 0.3, 0.2]) / 1.1)
    np.testing.assert_allclose(out[1], np.array([0.95, 0.05, 0.05]) / 1.05)
    assert out[2, 0] >= 0.1                                      # calibrated towards the MLP, never lowered
    assert pipe._prob_save_count == 2
    pipe._batch_predict_proba(np.array([[5, 5]]), np.ones((1, 3)))
    assert pipe._prob_save_count == 2
    empty = pipe._batch_predict_proba(np.zeros((0, 2), dtype=int), np.zeros((0, 3)))
    assert empty.shape == (0, 3)
    pipe.model2, pipe.model3 = Refuse(), Refuse()
    pipe.model2.output = np.zeros((4, 3))
    pipe.memory = {"TP": (ids[:1], np.array([[0.1, 0.2, 0.7]])), "MP": (X[:1], np.array([[0.1, 0.2, 0.7]]))}
    np.testing.assert_allclose(pipe._batch_predict_proba(ids[:1], X[:1]), [[0.1, 0.2, 0.7]])
    with pytest.raises(AssertionError):
        pipe._batch_predict_proba(ids, X)
    assert "[⚠️] Error occured in probabilities batching" in capsys.readouterr().out


@pytest.mark.parametrize("probs, targets, attn, expected_row", [
    (np.array([[0.5, 0.5]]), [0], None, [0.5, 0.5]),                 # factor 0.675 < 1: not applied
    (np.array([[0.0, 0.0]]), [0], None, [0.5, 0.5]),                 # empty row becomes uniform
    (np.array([[0.2, 0.8]]), [5], None, [0.2, 0.8]),                 # out-of-range target: no boost
    (np.array([0.3, 0.7]), [1], None, [0.3, 0.7]),                   # a vector stays a vector
])
def test_calibration(pipe, probs, targets, attn, expected_row):
    out = pipe._calibrate_probs(probs, targets, attn, None)
    np.testing.assert_allclose(out.reshape(-1)[:2], expected_row)
    assert out.shape == probs.shape
    assert pipe.temperature == pytest.approx(0.4499945)


def test_calibration_edges(pipe):
    probs = np.array([[0.2, 0.8], [0.6, 0.4]])
    out = pipe._calibrate_probs(probs, [], None, None)
    np.testing.assert_array_equal(out, probs) and pipe.temperature == 1.0
    pipe.confidence_threshold = -2.0
    out = pipe._calibrate_probs(np.array([[0.4, 0.6]]), [0], [], None)
    assert (out >= 0).all() and 1e-05 <= pipe.temperature <= 5.0
    assert out[0, 0] >= 0.4 / 1.0 * 0.9
    out = pipe._calibrate_probs(probs, [1], None, None)
    np.testing.assert_array_equal(out[1], probs[1])                 # rows beyond the targets untouched
    pipe._calibrate_probs(probs, object(), None, None)


@pytest.mark.parametrize("x, t, expected", [
    ([1.0, 2.0, 3.0], 1.0, [0.09003, 0.24473, 0.66524]),
    ([1.0, 2.0, 3.0], 2.0, [0.18632, 0.30720, 0.50648]),
    ([[1.0, 2.0, 3.0]], 1.0, [[0.09003, 0.24473, 0.66524]]),
])
def test_softmax(pipe, x, t, expected):
    pipe.temperature = t
    np.testing.assert_allclose(pipe._softmax(np.array(x)), expected, atol=1e-5)


@pytest.mark.parametrize("value, expected", [
    (np.array([[5, 6]]), 5), ([], 32), (7.9, 7), (True, 1), ("abc", 32), (None, 32), (float("nan"), 32),
])
def test_coerce_batch_size(pipe, value, expected):
    assert pipe._coerce_batch_size(value) == expected


def test_optimal_batch_size(pipe):
    assert pipe._calculate_optimal_batch_size(np.zeros((4, 8))) == 64
    assert pipe._calculate_optimal_batch_size(np.zeros((4, 0)), np.zeros((4, 0))) == 32
    assert pipe._calculate_optimal_batch_size([], []) == 32
