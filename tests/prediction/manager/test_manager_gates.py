import numpy as np
import pytest


@pytest.mark.parametrize(
    "anisotropy, cme, errors, min_signals, expected, line",
    [
        (0.9, 0.1, [0.2, 0.1], 2, False, None),
        (0.9, 0.1, [0.2, 0.1], 1, True, "[=] Ensemble method triggered by: anisotropy=0.900"),
        (0.9, 0.45, [0.05, 0.6, 0.6], 2, True,
         "[=] Ensemble method triggered by: anisotropy=0.900, CME=0.450, error_rate(class=1, value=0.60)"),
        (0.3, 0.3, np.array([0.3]), 1, False, None),
        (None, None, None, 1, False, None),
        (None, None, [], 0, True, "[=] Ensemble method triggered by: "),
        (float("nan"), 0.9, [float("nan")], 2, False, None),
    ],
)
def test_ensemble_need(manager, capsys, anisotropy, cme, errors, min_signals, expected, line):
    assert manager._compute_need_ensemble_method(anisotropy, cme, errors, min_signals_required=min_signals) is expected
    assert capsys.readouterr().out.splitlines() == ([line] if line else [])


class MeasuringPipeline:
    def __init__(self, anisotropy, cme, mlp_errors):
        self.anisotropy, self.cme = anisotropy, cme
        self.measured = []
        self.model3 = type("MLPStandIn", (), {"error_counts": np.asarray(mlp_errors, dtype=float)})()

    def anisotropy_measurement(self, x):
        self.measured.append("anisotropy")
        return self.anisotropy

    def CME_Encoder(self, x):
        self.measured.append("CME")
        return self.cme


FEW = "[=] only 5 samples (need >= 10) — too little data to justify Transformer parameter count"
SHORT = "[=] sequence length T=2 (need >= 3) — attention has too few positions to model meaningful relationships"
WEAK = ("[=] anisotropy=0.2000 (need >= 0.5) — data lacks directional/sequential structure; MLP alone is the "
        "appropriate model for this geometry.")
HIGH = "[=] Result of Corvantis Modelling Error is High, Complexity in samples is High."
ERRS = "[=] MLP Experienced lots of Errors, Considering to use Transformer Prediction."


@pytest.mark.parametrize(
    "shape, errors, expected, lines",
    [
        ((5, 2), [0.6, 0.8], True, [FEW, SHORT, WEAK, HIGH, ERRS]),
        ((5, 2), [0.5, 0.5], False, [FEW, SHORT, WEAK, HIGH]),
        ((100, 16), [0.6, 0.8], False, [WEAK, HIGH, ERRS]),
        ((5,), [0.6, 0.8], True, [FEW, SHORT.replace("T=2", "T=1"), WEAK, HIGH, ERRS]),
        ((), [0.6, 0.8], True, [FEW.replace("only 5", "only 0"), SHORT.replace("T=2", "T=1"), WEAK, HIGH, ERRS]),
    ],
    ids=["all-five", "error-at-limit", "long-batch", "one-dim", "scalar"],
)
def test_transformer_gate(manager, capsys, shape, errors, expected, lines):
    manager.pipeline = MeasuringPipeline(0.2, 0.8, errors)
    sequences = np.ones(shape, dtype=int)
    assert manager._check_for_transformer_sequences(sequences) is expected
    out = capsys.readouterr().out.splitlines()
    assert out == lines + [f"[+] Transformer Prediction allowed: {expected}"]
    assert manager.pipeline.measured == ["anisotropy", "CME"]


ROWS = np.array([[0.1, 0.7, 0.2], [0.6, 0.3, 0.1], [0.2, 0.5, 0.3]])
LABELS = {0: "work", 1: "break", 2: "game"}


@pytest.mark.parametrize(
    "probs, n, expected",
    [
        (ROWS, 3, (1, 0.7)),
        (np.array([[0.4, 0.6], [0.6, 0.4], [0.4, 0.6], [0.3, 0.7], [0.4, 0.6]]), 5, (1, 0.6)),
        (np.array([[0.05, 0.01], [0.05, 0.02]]), 2, (0, 0.05)),
        (np.array([[0.1, 0.05]]), 1, (0, 0.1)),
        (np.array([0.2, 0.5, 0.3]), 4, (1, 0.5)),
        (np.array([0.2, 0.3, 0.5]), 4, (2, 0.5)),
    ],
    ids=["rows", "frequent-confidence", "no-floor", "at-0.1", "vector", "vector-last-class"],
)
def test_vote(manager, probs, n, expected):
    manager.pipeline.confidence_threshold = 0.6
    label, confidence = manager._get_voted_results(probs, LABELS, n)
    assert (label, confidence) == expected and type(label) is int and type(confidence) is float


@pytest.mark.parametrize("probs, n, error", [(ROWS, 0, ValueError), (ROWS, 4, IndexError)])
def test_vote_errors(manager, probs, n, error):
    with pytest.raises(error):
        manager._get_voted_results(probs, LABELS, n)
