"""The advanced road after the vote: the decision ladder, the second opinion, the fallback and
the closing steps (display, final choice, cache)."""
import re

import numpy as np
import pytest

RULES = {"open": "work", "play": "game"}
TARGET = [0.2, 0.5, 0.3]  # the hybrid answer: "game"
AGREE = ([0.1, 0.8, 0.1], [0.1, 0.7, 0.2])     # MLP and Transformer both say "game"
DISAGREE = ([0.8, 0.1, 0.1], [0.1, 0.7, 0.2])  # "work" against "game"


class Ensemble:
    def __init__(self, probs):
        self.probs = np.asarray(probs, dtype=float)
        self.calls = []

    def predict_ensemble(self, input_ids, X, y, method="dynamic", embedded=False):
        self.calls.append((method, embedded))
        return self.probs, {"method": method}


def on_ladder(manager, pipe, kit, models, fused, titles=None, ensemble=((0.1, 0.2, 0.7),), **settings):
    """Titled samples on the ladder: the ensemble is needed, the MLP and Transformer answer
    `models`, the hybrid answer is TARGET and every calibration gives `fused`, so each sample's
    fused confidence is fused[1] and its models agree exactly when `models` do."""
    titles = titles or [("open report", "work")]
    manager._compute_need_ensemble_method = lambda *a, **k: True
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.model3 = kit.MLP([models[0]])
    pipe.model2 = kit.Transformer([models[1]], input_kind="tokens")
    pipe.predict_proba = kit.Recorder(lambda ids, X, **k: np.tile(TARGET, (len(X), 1)))
    pipe._calibrate_probs = kit.Recorder(
        lambda probs, *a: np.broadcast_to(np.asarray(fused, dtype=float), np.shape(probs)).copy())
    pipe.ensemble = Ensemble(ensemble)
    pipe.autonomous = settings.pop("autonomous", False)
    pipe._handle_distributed_connections = kit.Recorder(np.array([[0.7, 0.2, 0.1]]))
    for name, value in settings.items():
        setattr(pipe, name, value)
    X = np.zeros((len(titles), 3))
    return manager.advanced_prediction_method(titles, kit.labels, RULES, X=X, y=np.zeros(len(titles), dtype=int))


# --- the ladder -----------------------------------------------------------------

def test_agreement_rung_returns_at_once(manager, pipe, kit, capsys):
    results, label, conf = on_ladder(manager, pipe, kit, AGREE, [0.05, 0.9, 0.05])
    text = capsys.readouterr().out
    assert (label, conf) == ("game", 0.9) and results[0]["predicted"] == "game"
    assert "[>] Agreement count: 1, Both models agree frequently on predicted label: game" in text
    assert "\n[🎯] Proper Confidence of Final chosen label for input: game || Confidence: 90.0%" in text
    # nothing after the rung: no second opinion, no closing steps
    assert pipe.distribution.calls == [] and "Pipelines Cache Cleaned" not in text


@pytest.mark.parametrize("models, fused, settings, branch, decided", [
    # a confidence equal to the threshold is not above it: rung 2, and with agreeing models
    # neither peers nor the re-evaluation, so the ensemble
    (AGREE, [0.3, 0.45, 0.25], {}, "ensemble", "chat || Confidence: 70.0%"),
    # disagreement, uncertain, peers allowed: peer assistance
    (DISAGREE, [0.35, 0.3, 0.35], {"peer_assistance_threshold": 0.5}, "peers", "work || Confidence: 70.0%"),
    # a peer threshold of exactly 0.3 allows no peers
    (DISAGREE, [0.35, 0.3, 0.35], {"peer_assistance_threshold": 0.3}, "ensemble", "chat || Confidence: 70.0%"),
    # confident disagreement with peers allowed: the local peer memory (it answers the fused row)
    (DISAGREE, [0.2, 0.6, 0.2], {"peer_assistance_threshold": 0.5, "autonomous": True}, "memory",
     "game || Confidence: 60.0%"),
    # confident disagreement without peers: re-evaluated, label and confidence from one vote
    (DISAGREE, [0.2, 0.6, 0.2], {}, "hybrid", "chat || Confidence: 70.0%"),
])
def test_disagreement_branches(manager, pipe, kit, capsys, models, fused, settings, branch, decided):
    out = on_ladder(manager, pipe, kit, models, fused, **settings)
    text = capsys.readouterr().out
    assert "[⚠️] Disagreement detected between MLP and Transformer predictions." in text
    asked = {
        "ensemble": bool(pipe.ensemble.calls),
        "peers": bool(pipe._handle_distributed_connections.calls),
        "memory": len(pipe.distribution.calls) == 2,  # the ladder's request, then the second opinion's
        "hybrid": bool(pipe.hybrid_prediction.calls),
    }
    assert [name for name, hit in asked.items() if hit] == [branch]
    assert "\n[🎯] Final chosen label for input: " + decided in text
    if branch == "ensemble":
        assert pipe.ensemble.calls == [("dynamic", True)]
    if branch == "memory":
        probs, kind, agreement = pipe.distribution.calls[0]
        np.testing.assert_allclose(probs, fused)
        assert (kind, agreement) == ("DevicePeer", False)
    # the road ends in the closing steps; without autonomy the ladder's decision stands
    results, label, conf = out
    if not settings.get("autonomous"):
        assert label == decided.split(" ")[0]
        assert "[⚡] Final Prediction: " + label + " with confidence: " in text


def test_target_vote_without_transformer(manager, pipe, kit, capsys):
    # no Transformer: the fused records never agree and the ensemble is out of reach, so the
    # most frequent target class is penalised (the first seen among equal counts)
    manager._compute_need_ensemble_method = lambda *a, **k: True
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.use_transformer = False
    pipe.autonomous = False
    pipe.model3 = kit.MLP([[0.4, 0.35, 0.25], [0.1, 0.1, 0.1], [0.25, 0.35, 0.4]])
    checked = []
    real_check = manager.calibration_penalized_check
    manager.calibration_penalized_check = lambda probs, idx: checked.append(int(idx)) or real_check(probs, idx)
    X = np.array([[2.0, 0, 0], [0.0, 0, 0], [2.0, 0, 0], [0.0, 0, 0]])
    titles = ["a b", "c d", "e f", "g h"]
    results, label, conf = manager.advanced_prediction_method(titles, kit.labels, RULES, X=X, y=np.array([2, 0, 2, 0]))
    text = capsys.readouterr().out
    assert checked == [2]
    assert "Disagreement detected" in text and "Using ensemble method" not in text
    # the vote on the target rows: every row votes, "chat" and "work" tie, the first wins
    assert "[⚠️] Final prediction is chat with uncertain confidence: 40.0%" in text
    assert (label, conf) == ("chat", 0.4)


@pytest.mark.parametrize("voted, line, decided", [
    ((5, 0.7), "[⚠️] Clamping 5 → 1", "\n[🎯] Final chosen label for input: game || Confidence: 70.0%"),
    # an index equal to the label count is kept: its "unknown_" label becomes "Unknown"
    ((3, 0.7), None, "\n[⚠️] Final prediction is Unknown with uncertain confidence: 30.0%"),
])
def first_vote(manager, voted):
    """The ladder's vote answers `voted`; later votes are the manager's own."""
    real = manager._get_voted_results
    answers = [voted]
    manager._get_voted_results = lambda probs, reverse_map, n: answers.pop() if answers else real(probs, reverse_map, n)


@pytest.mark.parametrize("ensemble, voted, line, decided", [
    ([0.1, 0.6, 0.3, 0.0, 0.0, 0.9], (5, 0.7), "[⚠️] Clamping 5 → 1",
     "\n[🎯] Final chosen label for input: game || Confidence: 70.0%"),
    # over rows the position counts across the first n - 1 rows, read as one sequence
    ([[0.1, 0.2, 0.3], [0.1, 0.9, 0.0], [0.9, 0.0, 0.0]], (5, 0.7), "[⚠️] Clamping 5 → 4",
     "\n[⚠️] Final prediction is Unknown with uncertain confidence: 30.0%"),
    # an index equal to the label count is kept: its "unknown_" label becomes "Unknown"
    ([0.1, 0.6, 0.3], (3, 0.7), None, "\n[⚠️] Final prediction is Unknown with uncertain confidence: 30.0%"),
])
def test_vote_step_clamps_above_the_label_count(manager, pipe, kit, capsys, ensemble, voted, line, decided):
    first_vote(manager, voted)
    on_ladder(manager, pipe, kit, AGREE, [0.3, 0.45, 0.25], ensemble=ensemble)  # the ensemble branch
    text = capsys.readouterr().out
    assert ("Clamping" in text) is (line is not None)
    assert line is None or line in text
    assert decided in text


@pytest.mark.parametrize("calibrated, performance, shown", [
    (0.9, 0.5, "0.7"), (0.8, 0.5, None),
    (0.9, 208.52, "0.95"),            # an unbounded score enters clipped to 1
    (0.9, -3.0, "0.45"),              # and to 0
    (0.9, float("nan"), None),        # no finite score: the confidence stays
], ids=["mean", "0.8 kept", "score above 1", "score below 0", "no score"])
def test_continuation_calibrates_above_point_eight(manager, pipe, kit, capsys, calibrated, performance, shown):
    pipe.performance_result = performance
    _, _, conf = on_ladder(manager, pipe, kit, AGREE, [0.3, 0.45, 0.25],
                           ensemble=[[0.05, 0.95 - calibrated, calibrated]])
    text = capsys.readouterr().out
    assert ("Confidence calibrated" in text) is (shown is not None)
    assert shown is None or "[⚡] Confidence calibrated to be around: " + shown + "\n" in text
    assert 0.0 <= float(conf) <= 1.0
    for pct in re.findall(r"(-?[0-9.]+)%", text):
        assert 0.0 <= float(pct) <= 100.0


# --- rung 3 and the robust branch ------------------------------------------------------

def rung_three(manager, pipe, kit, fused, robust=None):
    """Three samples: the first disagrees, the two others agree on the voted label; the
    pipeline stops using the Transformer while the call runs (another caller's change), so
    rung 2 is passed over and the low confidence reaches rung 3."""
    titles = [("open report", "work"), ("play chess", "game"), ("call mom", "chat")]
    manager._compute_need_ensemble_method = lambda *a, **k: True
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.autonomous = False
    pipe.model3 = kit.MLP([[0.8, 0.1, 0.1], [0.1, 0.8, 0.1]])
    pipe.model2 = kit.Transformer([[0.1, 0.7, 0.2]], input_kind="tokens")

    def hybrid(ids, X, **k):
        pipe.use_transformer = False
        return np.tile([[0.2, 0.5, 0.3]], (len(X), 1))

    pipe.predict_proba = kit.Recorder(hybrid)
    # the fused row of every sample calibrates to `fused` (rows); the target rows stay
    pipe._calibrate_probs = kit.Recorder(lambda probs, *a: np.array(fused, dtype=float)
                                         if np.ndim(probs) == 1 else np.asarray(probs, dtype=float))
    pipe.anisotropy_measurement = kit.Recorder(0.5)
    if robust is not None:
        manager.simple_pass_prediction = kit.Recorder(robust)
    X = np.array([[0.0, 0, 0], [1.0, 0, 0], [1.0, 0, 0]])
    return manager.advanced_prediction_method(titles, kit.labels, RULES, X=X, y=np.array([0, 1, 1]))


def test_rung_three_robust_branch_returns_the_records(manager, pipe, kit, capsys):
    # one fused row: a single entropy value, normalised to 0, so the simple road is chosen
    results, label, conf = rung_three(manager, pipe, kit, [[0.4, 0.3, 0.3]], robust=("chat", 0.62))
    text = capsys.readouterr().out
    assert "\n[⚡] Condition is poorly unviable to handle agreement. Using robust prediction method" in text
    assert "\n[🎯] Robust prediction result: chat with confidence 62.0%" in text
    assert (label, conf) == ("chat", 0.62)
    assert [r["title"] for r in results] == ["open report", "play chess", "call mom"]  # the call's records
    args, kwargs = manager.simple_pass_prediction.calls[0]
    assert args == (pipe,) and set(kwargs) == {"titles", "label_map", "X_raw", "y", "show_proba", "top_k"}
    assert "Pipelines Cache Cleaned" not in text


def test_rung_three_robust_without_label_ends_in_the_regular_road(manager, pipe, kit, capsys):
    # no robust label: the decision goes on without a voted index, which the second opinion
    # needs, so the regular road answers
    results, label, conf = rung_three(manager, pipe, kit, [[0.4, 0.3, 0.3]], robust=(None, None))
    text = capsys.readouterr().out
    assert "Robust prediction result" not in text
    assert "[!] Error in advanced prediction method: " in text and "Regular Prediction Initiated" in text
    assert (label, conf) == (results[0]["predicted"], results[0]["confidence"])


def test_rung_three_regular_branch_votes_the_fused_rows(manager, pipe, kit, capsys):
    # spread rows: high entropy, agreeing voters, attention quality 0.5, confidence 0.42
    # (at least 0.4, below the threshold): the fused rows are voted instead of the simple road
    fused = [[0.3, 0.3, 0.4], [0.3, 0.42, 0.28], [0.3, 0.42, 0.28]]
    rung_three(manager, pipe, kit, fused, robust=("chat", 0.62))
    text = capsys.readouterr().out
    assert manager.simple_pass_prediction.calls == []
    assert "Condition is poorly unviable" not in text and "Using initial Regular" not in text
    assert "\n[⚠️] Final prediction is game with uncertain confidence: 42.0%" in text


# --- second opinion -------------------------------------------------------------

def test_second_opinion_is_written_into_the_first_record(manager, pipe, kit, capsys):
    results, label, conf = on_ladder(manager, pipe, kit, AGREE, [0.3, 0.45, 0.25])
    text = capsys.readouterr().out
    assert "========== Second Prediction Initiative ==========" in text
    assert "[⚡] My Second Prediction: game" in text and "[⚡] Confidence: 50.0%" in text
    first = results[0]
    assert (first["sec_predicted"], first["sec_confidence"], first["sec_index"]) == ("game", 0.5, 1)
    # the peer memory was asked with the hybrid rows and the last sample's agreement
    probs, kind, agreement = pipe.distribution.calls[0]
    np.testing.assert_allclose(probs, [TARGET])
    assert (kind, agreement) == ("DevicePeer", True)


class Memory:
    def __init__(self, probs):
        self.probs = np.asarray(probs, dtype=float)

    def _handle_peer_agent_request(self, probs, attn_weights, input_ids, type="DevicePeer", agreement=None):
        return self.probs


@pytest.mark.parametrize("second, performance, expected", [
    (0.9, 0.5, 0.7),    # the mean with the performance score, as the first opinion's
    (0.9, 1.5, 0.95),   # the score enters clipped to 1: a mean of two probabilities
    (0.8, 0.5, 0.8),    # 0.8 itself is kept
])
def test_second_confidence_calibration(manager, pipe, kit, second, performance, expected):
    pipe.distribution = Memory([[0.05, 1.0 - 0.05 - second, second]])
    pipe.performance_result = performance
    results, _, _ = on_ladder(manager, pipe, kit, AGREE, [0.3, 0.45, 0.25])
    assert results[0]["sec_predicted"] == "chat"
    assert results[0]["sec_confidence"] == pytest.approx(expected)


def test_missing_link_records_the_first_opinion_as_second(manager, pipe, kit, capsys):
    pipe.distribution = None
    results, label, conf = on_ladder(manager, pipe, kit, AGREE, [0.3, 0.45, 0.25])
    text = capsys.readouterr().out
    assert "[!] Error initiating second prediction in Advanced prediction method: " in text
    first = results[0]
    assert (first["sec_predicted"], first["sec_confidence"], first["sec_index"]) == ("chat", 0.7, 2)
    assert (label, conf) == ("chat", 0.7)


@pytest.mark.parametrize("case, display, autonomous, expected, line", [
    ("second confirmed more often", (0, 1), False, ("game", 0.5),
     "[⚡] Second Prediction: game has higher accuracies, relying on: game as final label."),
    ("autonomous and confident second", (1, 1), True, ("game", 0.5),
     "[⚡] Autonomous Prediction used second predicted label: game"),
    ("neither", (1, 1), False, ("chat", 0.7), "[⚡] Final Prediction: chat with confidence: 70.00%"),
])
def test_final_choice(manager, pipe, kit, capsys, case, display, autonomous, expected, line):
    manager.display_hybrid_results = kit.Recorder(display)
    results, label, conf = on_ladder(manager, pipe, kit, AGREE, [0.3, 0.45, 0.25], autonomous=autonomous)
    assert line in capsys.readouterr().out
    # the chosen label comes with its own confidence
    assert (label, conf) == expected
    payload, idx, shown, top_k = manager.display_hybrid_results.calls[0][0]
    assert shown is results and set(payload) == {"X_samples", "input_ids"}


def test_total_failure_with_titles_answers_empty(manager, pipe, kit, capsys):
    def boom(*a, **k):
        raise RuntimeError("no features")
    pipe.data_preparation = boom
    pipe.cache = {"label_bins": "bins", "scratch": 1}
    out = manager.advanced_prediction_method([("open report", "work")], kit.labels, RULES)
    text = capsys.readouterr().out
    assert out == (None, None, 0.0)
    assert "[= ! =] Error in all prediction method: " in text
    assert "[⚡] Final Prediction: None with confidence: 0.00%" in text
    assert pipe.cache == {"label_bins": "bins"}


def test_cache_keeps_the_lstm_entries(manager, pipe, kit):
    pipe.cache = {"label_bins": "bins", "lstm_result": {"overall": 0.5}, "batch": [1], 7: "x"}
    on_ladder(manager, pipe, kit, AGREE, [0.3, 0.45, 0.25])
    assert pipe.cache == {"label_bins": "bins", "lstm_result": {"overall": 0.5}}
    # an early return leaves the cache alone
    pipe.cache["batch"] = [1]
    on_ladder(manager, pipe, kit, AGREE, [0.05, 0.9, 0.05])
    assert "batch" in pipe.cache


def test_regression_failure_never_takes_the_classification_road(manager, pipe, kit, capsys):
    manager.infer_target_type = lambda vocab_size, y: "regression"
    manager.config = None  # no regression windows prepared: the statistics cannot be mapped back
    X = np.arange(24, dtype=float).reshape(12, 2)
    out = manager.advanced_prediction_method(None, kit.labels, None, X=X, y=np.linspace(0, 1, 12))
    text = capsys.readouterr().out
    assert out == (None, None, 0.0)
    assert ("[= ! =] Error in all prediction method: [>] Regression tasks cannot proceed with simple prediction "
            "pipeline used for classification!") in text
    assert "Regular Prediction Initiated" not in text
