import sqlite3

import numpy as np
import pytest


class Recorder:
    def __init__(self):
        self.calls = []

    def add_verified(self, *args, **kwargs):
        self.calls.append((args, kwargs))

    def save_weights(self, *args, **kwargs):
        self.calls.append((args, kwargs))


class Layer:
    def __init__(self, seed):
        self.W = np.random.default_rng(seed).normal(size=(3, 2))
        self.b = np.zeros(2)


class DisplayPipeline:
    def __init__(self):
        self.accurate_cache_lookup = Recorder()
        self.storage = Recorder()
        self.memory_name = "desk"
        self.lstm_engine = object()
        self.model3 = type("MLPStandIn", (), {})()
        self.model3.layers = [Layer(0), Layer(1)]
        self.model2 = None
        self.network_model = None


@pytest.fixture
def shown(manager):
    manager.pipeline = DisplayPipeline()
    manager.label_map = {"work": 0, "break": 1, "game": 2}
    manager.error_counts = np.zeros(3)
    return manager


def _payload(rows=3):
    return {"X_samples": np.arange(rows * 2, dtype=float).reshape(rows, 2),
            "input_ids": np.arange(rows * 4).reshape(rows, 4)}


HIT = {"title": "Quarterly report", "expected": "work", "predicted": "work", "confidence": 0.8, "predicted_idx": 0,
       "mlp_prediction": "work", "mlp_confidence": 0.8, "models_agree": True, "transformer_prediction": "work",
       "transformer_confidence": 0.9,
       "top_predictions": [{"label": "work", "confidence": 0.8}, {"label": "game", "confidence": 0.04}]}
MISS = {"title": "Chess night", "expected": "game", "predicted": "break", "confidence": 0.55, "predicted_idx": 1,
        "mlp_prediction": "break", "mlp_confidence": 0.6, "models_agree": False, "transformer_prediction": "game",
        "transformer_confidence": 0.4}
SECOND = {"title": "Coffee", "expected": "break", "predicted": "work", "confidence": 0.5, "predicted_idx": 0,
          "mlp_prediction": "work", "mlp_confidence": 0.5, "sec_predicted": "break", "sec_confidence": 0.7,
          "sec_index": 1}

GOLDEN = [
    "", "=" * 80, "[🎯] === PREDICTION RESULTS === ", "=" * 80,
    "", "1. 📌 'Quarterly report'",
    "[=] First Expectation: work || Model Answer: work: ✅",
    "[=] ✓ FINAL: work (80.0%)",
    "      ├─ [⚡] MLP: work (80.0%)",
    "      └─ [🌀] Transformer: work (90.0%) ⬆️",
    "", " [🔍] Top 3 possibilities:",
    "         1. " + "work".ljust(20) + " " + "█" * 16 + " 80.0%",
    "         2. " + "game".ljust(20) + "  4.0%",
    "", "2. 📌 'Chess night'",
    "[=] First Expectation: game || Model Answer: break: ❌",
    "[=] ⚠️ FINAL: break (55.0%)",
    "      ├─ [⚡] MLP: break (60.0%)",
    "      └─ [🌀] Transformer: game (40.0%) ⬇️",
    "", "3. 📌 'Coffee'",
    "[=] First Expectation: break || Model Answer: work: ❌",
    "[=] Second Expectation: break || Model Answer: break: ✅",
    "[=] ✓ FINAL: work (50.0%)",
    "      ├─ [⚡] MLP: work (50.0%)",
    "", "📊 Accuracy: 1/3 = 33.3%",
]


def test_golden_printout_counts_and_stores(shown, capsys):
    payload = _payload()
    assert shown.display_hybrid_results(payload, None, [HIT, MISS, SECOND]) == (1, 1)
    assert capsys.readouterr().out.splitlines() == GOLDEN
    calls = shown.pipeline.accurate_cache_lookup.calls
    assert [c[0][2:] for c in calls] == [("work", 0.8, 0), ("break", 0.7, 1)]
    assert all(c[1] == {"source": "automatic_verified"} for c in calls)
    # each answer goes with its own sample's rows
    np.testing.assert_array_equal(calls[0][0][0], payload["X_samples"][0:1])
    np.testing.assert_array_equal(calls[1][0][1], payload["input_ids"][2:3])
    assert shown.error_counts.tolist() == [1.0, 1.0, 0.0]
    assert shown.pipeline.storage.calls == [(("desk",), {"model_type": "Pipeline"})]


def test_full_bar_and_short_list(shown, capsys):
    r = dict(HIT, top_predictions=[{"label": "a-very-long-label-name-here", "confidence": 1.0}])
    shown.display_hybrid_results(_payload(1), None, [r], top_k=5)
    out = capsys.readouterr().out.splitlines()
    assert " [🔍] Top 5 possibilities:" in out
    assert "         1. a-very-long-label-name-here " + "█" * 20 + " 100.0%" in out


@pytest.mark.parametrize(
    "result, counts, errors, stored",
    [
        # a wrong second opinion charges its own class, never the right first opinion's
        (dict(HIT, sec_predicted="game", sec_confidence=0.3, sec_index=2), (1, 0), [0, 0, 1], [("work", 0.8, 0)]),
        (dict(MISS, sec_predicted="work", sec_confidence=0.3, sec_index=0), (0, 0), [1, 1, 0], []),
        # a matching second opinion without its confidence is neither stored nor charged
        (dict(MISS, sec_predicted="game", sec_index=2), (0, 0), [0, 1, 0], []),
        # the regular roads key the class as "index"
        ({k: v for k, v in HIT.items() if k != "predicted_idx"} | {"index": 2}, (1, 0), [0, 0, 0], [("work", 0.8, 2)]),
        ({k: v for k, v in MISS.items() if k != "predicted_idx"} | {"index": 2}, (0, 0), [0, 0, 1], []),
        ({k: v for k, v in HIT.items() if k != "predicted_idx"}, (0, 0), [0, 0, 0], []),
        (dict(MISS, predicted_idx=7), (0, 0), [0, 0, 0], []),
        (dict(HIT, expected=""), (0, 0), [0, 0, 0], []),
    ],
    ids=["second-wrong", "both-wrong", "second-no-confidence", "index-hit", "index-miss", "no-index",
         "index-outside", "empty-expectation"],
)
def test_counts_and_charges(shown, result, counts, errors, stored):
    assert shown.display_hybrid_results(_payload(1), None, [result]) == counts
    assert shown.error_counts.tolist() == errors
    assert [c[0][2:] for c in shown.pipeline.accurate_cache_lookup.calls] == stored


@pytest.mark.parametrize("changes, symbol", [
    ({"models_agree": False}, "⚠️"),
    ({}, "✓"),
    ({"transformer_prediction": "game"}, "⚠️"),  # the regular road's record carries no flag
    ({"transformer_prediction": None}, "✓"),
])
def test_agreement_is_shown_only_for_models_whose_classes_agree(shown, capsys, changes, symbol):
    r = {k: v for k, v in HIT.items() if k != "models_agree"} | changes
    shown.display_hybrid_results(_payload(1), None, [r])
    assert f"[=] {symbol} FINAL: work (80.0%)" in capsys.readouterr().out.splitlines()


def test_no_expectations_and_empty_counters(shown, capsys):
    shown.error_counts = np.zeros(0)
    shown.label_map = {c: i for i, c in enumerate("abcde")}
    r = {k: v for k, v in HIT.items() if k != "expected"}
    assert shown.display_hybrid_results(_payload(1), None, [r]) == (0, 0)
    assert "📊 Accuracy" not in capsys.readouterr().out
    assert shown.error_counts.dtype == np.float32 and shown.error_counts.tolist() == [0.0] * 5
    assert shown.pipeline.storage.calls == []


@pytest.mark.parametrize("payload", [_payload(3), {"X_samples": np.array(1.0), "input_ids": None}])
def test_whole_arrays_when_rows_do_not_match_results(shown, payload):
    assert shown.display_hybrid_results(payload, None, [HIT, HIT]) == (2, 0)
    for args, _ in shown.pipeline.accurate_cache_lookup.calls:
        assert args[0] is payload["X_samples"] and args[1] is payload["input_ids"]


@pytest.mark.parametrize(
    "results, threshold, engine, saves",
    [
        ([HIT, MISS], 0.5, True, 0),
        ([HIT, MISS], 0.4, True, 1),
        ([HIT], 0.3, False, 0),
    ],
    ids=["equal-threshold", "above", "no-lstm-engine"],
)
def test_saving(shown, results, threshold, engine, saves):
    if not engine:
        shown.pipeline.lstm_engine = None
    shown.display_hybrid_results(_payload(2), None, results, acc_threshold=threshold)
    assert len(shown.pipeline.storage.calls) == saves


def test_saves_only_changed_weights(shown):
    shown.display_hybrid_results(_payload(1), None, [HIT])
    shown.display_hybrid_results(_payload(1), None, [HIT])
    assert len(shown.pipeline.storage.calls) == 1
    shown.pipeline.model3.layers[1].b[0] += 0.5
    shown.display_hybrid_results(_payload(1), None, [HIT])
    assert len(shown.pipeline.storage.calls) == 2
    shown.pipeline.network_model = type("Net", (), {"Wy": np.ones((2, 1)), "by": np.zeros(1), "cell": None})()
    shown.display_hybrid_results(_payload(1), None, [HIT])
    assert len(shown.pipeline.storage.calls) == 3


class FailingStore(Recorder):
    def save_weights(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        raise sqlite3.OperationalError("database is locked")


# The package's own save: a save that did not write is said, the road answers, and the next
# accurate call tries again (the weights count as unsaved).
def test_a_failed_automatic_save_is_said_and_the_road_answers(shown, capsys):
    shown.pipeline.storage = FailingStore()
    assert shown.display_hybrid_results(_payload(1), None, [HIT]) == (1, 0)
    assert "[>] Failed to save Weights due to: database is locked" in capsys.readouterr().out.splitlines()
    assert shown.display_hybrid_results(_payload(1), None, [HIT]) == (1, 0)
    assert len(shown.pipeline.storage.calls) == 2
