import threading

import numpy as np
import pytest

RULES = {"open": "work", "play": "game"}
TITLES = [("open report", "work"), "play chess", "call mom"]


def one_sample(manager, pipe, kit, mlp_row, trans_row, **kw):
    """One titled sample with given features: the MLP answers mlp_row, the Transformer trans_row."""
    pipe.model3 = kit.MLP([mlp_row])
    pipe.model2 = kit.Transformer([trans_row], input_kind="tokens", fail=kw.pop("fail", None))
    manager.infer_target_type = lambda vocab_size, y: "classification"
    return manager.advanced_prediction_method([("open report", "work")], kit.labels, RULES,
                                              X=np.array([[0.0, 1.0, 0.0]]), y=np.array([0]), **kw)


# --- entry --------------------------------------------------------------------

@pytest.mark.parametrize("setup, message", [
    ("no_label_map", "[!] label_map must be provided for all prediction methods!"),
    ("no_transformer", "[>] Transformer Model is Missing!"),
    ("no_mlp", "[> MLP Model is Missing!"),
])
def test_guards_end_in_the_regular_road(manager, pipe, kit, capsys, setup, message):
    labels = kit.labels
    if setup == "no_label_map":
        labels = None
    elif setup == "no_transformer":
        pipe.model2 = None
        pipe.model3 = None  # the Transformer guard fires first
    else:
        pipe.use_transformer = False
        pipe.model3 = None
    out = manager.advanced_prediction_method(TITLES, labels, RULES)
    text = capsys.readouterr().out
    assert "[!] Error in advanced prediction method: " + message in text
    assert "Starting Advanced Hybrid Prediction Method" not in text
    assert "Regular Prediction Initiated" in text
    # the regular road cannot predict without models or labels either: the empty outcome
    assert out == (None, None, 0.0)


@pytest.mark.parametrize("broken, answered", [
    # a service only this road uses: the regular road answers, its first record's label
    ("need_ensemble", True),
    # a service both roads use: the empty outcome, never an exception
    ("data_preparation", False),
])
def test_failing_stage_falls_back(manager, pipe, kit, capsys, broken, answered):
    def boom(*a, **k):
        raise RuntimeError("boom")
    if broken == "need_ensemble":
        manager._compute_need_ensemble_method = boom
    else:
        pipe.data_preparation = boom
    out = manager.advanced_prediction_method(TITLES, kit.labels, RULES)
    text = capsys.readouterr().out
    assert "[!] Error in advanced prediction method: boom, Initiating regular prediction method..." in text
    if answered:
        results, label, conf = out
        assert [r["title"] for r in results] == ["open report", "play chess", "call mom"]
        assert (label, conf) == (results[0]["predicted"], results[0]["confidence"])
    else:
        assert "[= ! =] Error in all prediction method: " in text
        assert out == (None, None, 0.0)


def test_caller_rows_reach_the_mlp_whole_and_unscaled(manager, pipe, kit):
    manager.infer_target_type = lambda vocab_size, y: "classification"
    X = np.array([[0.0, 5.0, 1.0], [1.0, 7.0, 2.0], [2.0, 9.0, 3.0],
                  [0.0, 1.0, 4.0], [1.0, 2.0, 5.0], [2.0, 3.0, 6.0]])
    y = np.array([0, 1, 2, 0, 1, 2])
    titles = ["open report", "play chess", "call mom", "open chess", "play mom", "call report"]
    pipe.model2.input_kind = "features"
    results, label, conf = manager.advanced_prediction_method(titles, kit.labels, RULES, X=X, y=y)
    seen_X, seen_y = pipe.model3.seen[-1]
    np.testing.assert_array_equal(seen_X, X)
    np.testing.assert_array_equal(seen_y, np.eye(3)[y])
    assert [r["title"] for r in results] == titles
    # sample i's MLP opinion is row i of the caller's X
    assert [r["mlp_prediction"] for r in results] == ["work", "game", "chat"] * 2
    seq, embedded = pipe.model2.seen[-1]
    assert seq.shape[0] == 6 and seq.ndim == 3 and embedded is True
    assert label in kit.labels and 0.0 <= conf <= 1.0


@pytest.mark.parametrize("X, rows", [
    ("[[0. 1. 2.] [0. 1. 2.] ... [1. 2. 0.]]", 6),       # the string stops at the ellipsis
    (np.array(["[[0. 1. 2.]", "...", "[1. 2. 0.]]"]), 6),  # the character array skips it
])
def test_text_forms_of_x(manager, pipe, kit, X, rows, capsys):
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.model2.input_kind = "features"
    manager.advanced_prediction_method(None, kit.labels, None, X=X, y="[0 1 2]")
    text = capsys.readouterr().out
    assert "Processing X and y samples" in text
    seen = pipe.model3.seen[-1][0]
    if isinstance(X, str):
        np.testing.assert_array_equal(seen.ravel(), [0.0, 1.0, 2.0, 0.0, 1.0, 2.0])
    else:
        np.testing.assert_array_equal(seen.ravel(), [0.0, 1.0, 2.0, 1.0, 2.0, 0.0])


def test_zero_sample_input_becomes_one_row(manager, pipe, kit, capsys):
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.model2.input_kind = "features"
    manager.advanced_prediction_method(None, kit.labels, None, X=np.zeros((0, 6)), y=np.array([0]))
    text = capsys.readouterr().out
    assert "X has zero samples in the total shapes, X shapes: (0, 6)" in text
    assert pipe.model3.seen[-1][0].shape == (1, 6)


@pytest.mark.parametrize("labels, y, line", [
    # two classes as 0/1 values: only the row-sum check fails, so the labels stay indices
    ({"work": 0, "game": 1}, [0, 1, 1, 0], None),
    ({"work": 0, "game": 1, "chat": 2}, [0, 1, 2, 0], "[>] One-hot encoded: y_train (4, 3), y_val (4, 3)"),
])
def test_one_hot_line(manager, pipe, kit, capsys, labels, y, line):
    del pipe._validate_onehot  # the pipeline's own check
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.model2.input_kind = "features"
    X = np.array([[0.0, 1, 0], [1.0, 0, 0], [2.0, 0, 1], [0.0, 1, 1]])
    manager.advanced_prediction_method(None, labels, None, X=X, y=np.array(y))
    text = capsys.readouterr().out
    assert ("One-hot encoded" in text) is (line is not None)
    assert line is None or line in text
    seen_y = pipe.model3.seen[-1][1]
    assert seen_y.shape == ((4,) if line is None else (4, 3))


@pytest.mark.parametrize("performance, shown", [(None, "0.95"), (0.5, "0.7")])
def test_performance_score_calibrates_the_decision(manager, pipe, kit, capsys, performance, shown):
    # a fresh pipeline scores 1.0; the score read at entry calibrates a confident decision
    if performance is not None:
        pipe.performance_result = performance
    manager._compute_need_ensemble_method = lambda *a, **k: True

    class Ensemble:
        def predict_ensemble(self, input_ids, X, y, method="dynamic", embedded=False):
            return np.tile([0.05, 0.05, 0.9], (len(X), 1)), {}

    pipe.ensemble = Ensemble()
    pipe.hybrid_prediction = kit.Recorder(lambda rules, ids, ds, X=None, y=None, use_embedded=True:
                                          np.tile([0.05, 0.05, 0.9], (len(X), 1)))
    pipe.autonomous = False
    manager.advanced_prediction_method(TITLES, kit.labels, RULES)
    assert "[⚡] Confidence calibrated to be around: " + shown + "\n" in capsys.readouterr().out


# --- Transformer stage --------------------------------------------------------

@pytest.mark.parametrize("kind, given_xy, features", [
    ("features", True, True),
    ("tokens", True, False),
    (None, True, True),    # rows given: the Part's choice is their pseudo-sequence
    (None, False, False),  # titles and rules only: the texts' embedded sequences
])
def test_transformer_input_follows_its_kind(manager, pipe, kit, kind, given_xy, features):
    manager.infer_target_type = lambda vocab_size, y: "classification"
    if kind:
        pipe.model2.input_kind = kind
    X = np.array([[0.0, 1, 0], [1.0, 0, 0], [2.0, 0, 1]])
    extra = dict(X=X, y=np.array([0, 1, 2])) if given_xy else {}
    manager.advanced_prediction_method(TITLES, kit.labels, RULES, **extra)
    seq, embedded = pipe.model2.seen[-1]
    assert embedded is True and seq.ndim == 3 and seq.shape[0] == 3
    assert bool(pipe.sequence_encoding.calls) is not features
    if not features:
        assert pipe.sequence_encoding.calls[0][1] == {"label_map": kit.labels}
    # the target rows are the pipeline's own best rows, asked for every sample
    ids, X = pipe.predict_proba.calls[-1][0]
    assert len(ids) == len(X) == 3



def test_forward_failure_keeps_going_without_transformer(manager, pipe, kit, capsys):
    results, label, conf = one_sample(manager, pipe, kit, [0.8, 0.1, 0.1], [0.1, 0.7, 0.2],
                                      fail=[RuntimeError("bad length")])
    text = capsys.readouterr().out
    assert "[>] Transformer forward prediction failed due to: bad length" in text
    r = results[0]
    # no Transformer opinion: the target's class and confidence (the hybrid stub answers game 0.5)
    assert (r["predicted"], r["confidence"], r["models_agree"]) == ("game", 0.5, False)
    assert "transformer_prediction" not in r


def test_empty_input_leaves_use_transformer_on(manager, pipe, kit, capsys):
    out = manager.advanced_prediction_method([], kit.labels, RULES)
    assert pipe.use_transformer is True
    assert "input_encoding produced no samples" in capsys.readouterr().out
    assert out[1] is None or isinstance(out[1], str)


# --- fusion -------------------------------------------------------------------

@pytest.mark.parametrize("mlp_row, trans_row, label, conf, low_line", [
    # MLP above 0.95 never wins alone; without LSTM l = m, so step 4 runs and, above
    # 0.95, pairs the target class with g * l
    ([0.97, 0.02, 0.01], [0.1, 0.6, 0.3], "game", 0.5 * 0.97, False),
    # the Transformer's raw row more confident than the MLP: it no longer outranks the MLP,
    # only the pipeline's best (target) row does, and here it is no more confident
    ([0.5, 0.3, 0.2], [0.1, 0.6, 0.3], "work", 0.5, False),
    # no model clearly ahead: the MLP's own row; 0.8 passes the pipeline's threshold (0.45),
    # so it is not called low
    ([0.8, 0.1, 0.1], [0.1, 0.7, 0.2], "work", 0.8, False),
    # an MLP under the threshold: the pipeline's more confident best (target) row answers
    ([0.4, 0.35, 0.25], [0.3, 0.36, 0.34], "game", 0.5, False),
])
def test_confidence_selection(manager, pipe, kit, capsys, mlp_row, trans_row, label, conf, low_line):
    results, _, _ = one_sample(manager, pipe, kit, mlp_row, trans_row)
    r = results[0]
    assert r["predicted"] == label and r["confidence"] == pytest.approx(conf)
    assert r["transformer_prediction"] == "game"
    assert ("No model chosen for sample 0" in capsys.readouterr().out) is low_line
    assert list(r)[:11] == ["title", "expected", "predicted", "confidence", "predicted_idx", "mlp_prediction",
                            "mlp_confidence", "models_agree", "sec_predicted", "sec_confidence", "sec_index"]


def test_ensemble_weighting(manager, pipe, kit):
    manager._compute_need_ensemble_method = lambda *a, **k: True
    pipe._calibrate_probs = kit.Recorder(lambda probs, *a: np.asarray(probs, dtype=float))
    results, _, _ = one_sample(manager, pipe, kit, [0.5, 0.3, 0.2], [0.1, 0.6, 0.3])
    r = results[0]
    # target row [0.2, 0.5, 0.3], m = 0.5, t = 0.6, g = 0.5; the calibrated row equals the target row
    w = (0.5 + 0.6) / (0.5 + 0.6 + 1e-05)
    assert r["predicted"] == "game" and r["confidence"] == pytest.approx(0.5 * w)


def test_top_lists_and_attention(manager, pipe, kit):
    results, _, _ = one_sample(manager, pipe, kit, [0.5, 0.3, 0.2], [0.1, 0.6, 0.3], show_proba=True, top_k=2)
    r = results[0]
    assert [e["label"] for e in r["top_predictions"]] == ["work", "game"]  # the MLP's row stands
    assert [e["label"] for e in r["mlp_top"]] == ["work", "game"]
    assert [e["label"] for e in r["transformer_top"]] == ["game", "chat"]


def test_mlp_index_beyond_the_classes_is_chosen_again(manager, pipe, kit, capsys):
    pipe.model3 = kit.MLP([[0.1, 0.1, 0.1, 0.7]])  # argmax 3: beyond a 2-class label map
    pipe.model2 = kit.Transformer([[0.6, 0.4]], input_kind="tokens")
    pipe.predict_proba = kit.Recorder(np.array([[0.6, 0.4, 0.0, 0.0]]))
    manager.infer_target_type = lambda vocab_size, y: "classification"
    labels = {"work": 0, "game": 1}
    results, label, conf = manager.advanced_prediction_method(
        ["open report"], labels, RULES, X=np.array([[0.0, 1.0, 0.0]]), y=np.array([0]))
    # the index is chosen again within the class range: never rejected once repaired
    assert results[0]["mlp_prediction"] == "work"


def test_vote_takes_the_most_frequent_label(manager, pipe, kit):
    pipe.model3 = kit.MLP([[0.8, 0.1, 0.1], [0.1, 0.8, 0.1], [0.1, 0.1, 0.8]])
    pipe.model2 = kit.Transformer([[0.8, 0.1, 0.1], [0.1, 0.8, 0.1], [0.8, 0.1, 0.1]], input_kind="tokens")
    pipe.predict_proba = kit.Recorder(lambda ids, X, **k: np.eye(3)[[0, 1, 0]] * 0.9 + 0.0333)
    manager.infer_target_type = lambda vocab_size, y: "classification"
    X = np.array([[0.0, 1, 0], [1.0, 0, 0], [0.0, 0, 1]])
    results, label, conf = manager.advanced_prediction_method(TITLES, kit.labels, RULES, X=X, y=np.array([0, 1, 0]))
    assert [r["predicted"] for r in results] == ["work", "game", "work"]
    assert label == "work" and conf == pytest.approx(results[0]["confidence"])


# --- concurrency --------------------------------------------------------------

def test_threads_never_overlap_and_match_sequential_answers(manager, pipe, kit, overlap, in_tmp):
    import CorvantisIntegratedModule as cim
    manager.infer_target_type = lambda vocab_size, y: "classification"
    # a second manager on the same pipeline whose calls go down the decision ladder and take
    # the second opinion: the prediction lock belongs to the pipeline, not to a manager
    laddered = cim.PipelinePredictionManager(pipe, "labels.csv")
    laddered._compute_need_ensemble_method = lambda *a, **k: True

    class Ensemble:
        def predict_ensemble(self, input_ids, X, y, method="dynamic", embedded=False):
            with overlap:
                return np.tile([0.1, 0.2, 0.7], (len(X), 1)), {}

    pipe.ensemble = Ensemble()
    calls = [
        lambda: manager.advanced_prediction_method(TITLES, kit.labels, RULES),
        lambda: laddered.advanced_prediction_method(TITLES, kit.labels, RULES, show_proba=True),
        lambda: manager.regular_prediction_method(TITLES, kit.labels, RULES),
        lambda: manager.simple_pass_prediction(pipe, TITLES, kit.labels, RULES),
    ]

    def key(out):
        return repr(out)

    answers = [c() for c in calls]
    # the report leaves the second opinion empty; the ladder's road fills it
    assert answers[0][0][0]["sec_predicted"] is None and answers[1][0][0]["sec_predicted"] is not None
    expected = [key(a) for a in answers]
    got, errors = [], []

    def worker(n):
        try:
            for j in range(10):
                k = (n + j) % len(calls)
                got.append((k, key(calls[k]())))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(got) == 160
    assert all(v == expected[k] for k, v in got)
    assert overlap.overlaps == 0


# --- verified-answer shortcut ---------------------------------------------------

class Cache:
    def __init__(self, match):
        self.match = match
        self.calls = []

    def lookup(self, x_mlp=None, input_ids=None):
        self.calls.append((x_mlp, input_ids))
        return self.match


def match(similarity, confidence=0.9):
    return {"similarity": similarity, "hit_count": 2, "prediction": "chat", "confidence": confidence,
            "index": 2, "source": "auto", "match_type": "exact"}


@pytest.mark.parametrize("similarity, taken", [(0.95, True), (1.0, True), (0.9499, False)])
def test_shortcut_bound(manager, pipe, kit, capsys, similarity, taken):
    pipe.accurate_cache_lookup = Cache(match(similarity, confidence=1))
    pipe.model3 = kit.MLP([[0.7, 0.2, 0.1]])
    out = manager.advanced_prediction_method(["open report"], kit.labels, RULES)
    text = capsys.readouterr().out
    if taken:
        record, label, conf = out
        assert list(record) == ["predicted", "confidence", "index", "models_agree"]
        assert record["confidence"] == 1.0 and isinstance(record["confidence"], float)
        assert (label, conf) == ("chat", 1) and isinstance(conf, int)  # the stored value as it is
        assert "[💎] Using verified cache (combined_sim=" in text and "hits=2)" in text
    else:
        results, label, conf = out
        assert "[!] Similarity: 0.9499 is low" in text
        # the MLP copy stands in for the hybrid answer, which is never asked
        assert pipe.predict_proba.calls == []
        assert results[0]["mlp_prediction"] == "work"


def test_several_samples_skip_the_cache(manager, pipe, kit, capsys):
    pipe.accurate_cache_lookup = Cache(match(1.0))
    results, label, conf = manager.advanced_prediction_method(TITLES, kit.labels, RULES)
    assert pipe.accurate_cache_lookup.calls == []
    assert "No verified output from cache available" in capsys.readouterr().out
    assert len(results) == 3


@pytest.mark.parametrize("use_transformer, hybrid_asked", [(True, True), (False, False)])
def test_transformer_switch_decides_the_target(manager, pipe, kit, capsys, use_transformer, hybrid_asked):
    pipe.use_transformer = use_transformer
    results, _, _ = manager.advanced_prediction_method(TITLES, kit.labels, RULES)
    assert bool(pipe.predict_proba.calls) is hybrid_asked
    text = capsys.readouterr().out
    assert ("Running Transformer forward method" in text) is use_transformer
    if not use_transformer:
        # no Transformer opinion: the MLP copy's class and confidence
        assert all(r["predicted"] == "chat" and r["confidence"] == 0.8 for r in results)
        assert all("transformer_prediction" not in r for r in results)


def test_attention_entries_follow_the_samples(manager, pipe, kit):
    # the attention list is built per call; the records stay the same with or without it
    plain, _, _ = manager.advanced_prediction_method(TITLES, kit.labels, RULES)
    with_att, _, _ = manager.advanced_prediction_method(TITLES, kit.labels, RULES, return_attention=True)
    assert plain == with_att


def test_correction_penalises_each_class_once_per_call(manager, pipe, kit):
    seen = []

    def correction(mgr, probs, indices, CME=None, anisotropy=None):
        # the MLP's correction works along the first axis, class by class
        seen.append((np.asarray(probs).copy(), np.asarray(indices).copy()))
        out = np.asarray(probs, dtype=float).copy()
        out[2] *= 3.0  # penalise all but class 2
        return out / out.sum()

    pipe.model3.continuous_predictive_correction = correction
    pipe.model2 = None
    pipe.use_transformer = False
    titles = TITLES + ["open the report now"]  # a fourth sample: classes and samples differ in number
    results, _, _ = manager.advanced_prediction_method(titles, kit.labels, RULES)
    # one call for the whole call: classes x samples, every sample's MLP index counted once
    (probs, indices), = seen
    assert probs.shape == (3, 4) and indices.tolist() == [2, 2, 2, 1]
    np.testing.assert_allclose(probs[:, 0], [0.1, 0.1, 0.8])
    # each row penalised class by class and brought back to a distribution:
    # [0.1, 0.1, 0.8] * [1, 1, 3] -> 2.4 / 2.6 for class 2; [0.1, 0.8, 0.1] -> 0.8 / 1.2 for class 1
    assert [r["confidence"] for r in results] == pytest.approx([2.4 / 2.6] * 3 + [0.8 / 1.2])


def test_sample_beyond_the_rows_with_an_index_out_of_range_is_rejected(manager, pipe, kit, capsys):
    # three titles, two feature rows: the third sample takes the target's index, here 3 of a
    # three-class map, and is recorded as rejected instead of being mapped to class 0
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.model3 = kit.MLP([[0.7, 0.1, 0.1, 0.1], [0.1, 0.7, 0.1, 0.1]])
    pipe.model2 = kit.Transformer([[0.6, 0.2, 0.2]], input_kind="tokens")
    pipe.predict_proba = kit.Recorder(np.array([[0.6, 0.2, 0.1, 0.1], [0.1, 0.1, 0.1, 0.7]]))
    X = np.array([[0.0, 1, 0], [1.0, 0, 0]])
    results, label, conf = manager.advanced_prediction_method(TITLES, kit.labels, RULES, X=X, y=np.array([0, 1]))
    text = capsys.readouterr().out
    assert ('[⚠️] Invalid mlp_class_idx=3 for sample 2 (num_classes=3, title="call mom") — marking as '
            "low-confidence unknown, NOT defaulting to class 0") in text
    rejected = results[2]
    assert rejected == {"title": "call mom", "expected": None, "mlp_prediction": "Unknown", "mlp_confidence": 0.0,
                        "predicted": None, "confidence": 0.0, "mlp_class": None, "is_valid": False,
                        "error": "class_index_out_of_range(idx=3, num_classes=3)"}
    assert [r["mlp_prediction"] for r in results[:2]] == ["work", "game"]
