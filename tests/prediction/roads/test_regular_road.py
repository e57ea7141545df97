import numpy as np
import pytest

X3 = np.array([[0.0, 1.0, 0.0], [1.0, 0.0, 0.0], [2.0, 0.0, 0.0]])
TITLES = [("open report", "work"), "play chess", "call mom"]
RULES = {"open": "work", "play": "game"}


def run(manager, kit, titles=TITLES, rules=RULES, **kw):
    return manager.regular_prediction_method(titles, kit.labels, rules, **kw)


# --- which rows reach the models -------------------------------------------------

@pytest.mark.parametrize("given, mlp_rows, mlp_y", [
    # the caller's rows, all of them, unscaled; the class indices become one-hot rows
    ("X_and_y", X3, np.eye(3)[[0, 1, 2]]),
    # no X: the titles' hashed rows (word counts first), targets from the rules
    ("titles_only", np.array([[2.0, 1, 0], [2.0, 1, 0], [2.0, 1, 0]]), np.array([0, 1, 2])),
    # X without y: the rule targets pair with the caller's rows, one-hot
    ("X_only", X3, np.eye(3)[[0, 1, 2]]),
])
def test_models_receive_the_callers_rows_in_order(manager, pipe, kit, given, mlp_rows, mlp_y):
    manager.infer_target_type = lambda vocab_size, y: "classification"
    kw = {"X_and_y": {"X": X3, "y": np.array([0, 1, 2])}, "titles_only": {}, "X_only": {"X": X3}}[given]
    out = run(manager, kit, **kw)
    assert [r["title"] for r in out] == ["open report", "play chess", "call mom"]
    seen_X, seen_y = pipe.model3.seen[-1]
    np.testing.assert_array_equal(seen_X, mlp_rows)
    np.testing.assert_array_equal(seen_y, mlp_y)
    # pairs reach the text preparation as their texts; the encoders' state is left alone
    (texts, label_map), _ = pipe.data_preparation.calls[-1]
    assert texts == ["open report", "play chess", "call mom"] and label_map == kit.labels
    assert (pipe.texts, pipe.intents, pipe.reverse_map) == (["kept"], ["kept"], {0: "kept"})
    assert pipe.titles is TITLES and pipe.labels == kit.labels
    ids, embedded = pipe.model2.seen[-1]
    assert ids.shape == (3, 16) and ids.dtype.kind == "i" and embedded is False
    np.testing.assert_array_equal(ids[0, :3], [2, 3, 0])


def test_no_titles_predicts_the_feature_rows(manager, pipe, kit):
    out = run(manager, kit, titles=None, rules=None, X=X3, y=np.array([0, 1, 2]))
    np.testing.assert_array_equal(pipe.model3.seen[-1][0], X3)
    assert [r["title"] for r in out] == ["Unknown"] * 3
    assert pipe.model2.seen[-1][0].ndim == 3 and pipe.model2.seen[-1][1] is True


def test_feature_transformer_reads_pseudo_sequences(manager, pipe, kit):
    pipe.model2.input_kind = "features"
    run(manager, kit, X=X3, y=np.array([0, 1, 2]))
    seq, embedded = pipe.model2.seen[-1]
    assert seq.shape[0] == 3 and seq.ndim == 3 and seq.shape[2] == pipe.model2.d_model and embedded is True


@pytest.mark.parametrize("switch", ["use_transformer_false", "no_model2"])
def test_mlp_only_copies_the_mlp_opinion(manager, pipe, kit, capsys, switch):
    if switch == "no_model2":
        pipe.model2 = None
    else:
        pipe.use_transformer = False
        pipe.model2.forward = None  # must not be asked
    out = run(manager, kit, X=X3, y=np.array([0, 1, 2]))
    assert "[⚡] Using MLP only for predictions" in capsys.readouterr().out
    for r, row in zip(out, pipe.model3.table):
        assert r["transformer_prediction"] == r["mlp_prediction"] == r["predicted"]
        assert r["transformer_confidence"] == r["mlp_confidence"] == r["confidence"] == row.max()


@pytest.mark.parametrize("titles, first_ids, displayed, expected", [
    ([("open report", "work")], [2, 3, 0], "open report", "work"),
    ([("open report",)], [2, 3, 0], "open report", None),
    ([["open", "report"]], [0, 0, 0], ["open", "report"], None),  # a list is not taken apart
    (["", "call mom"], [0, 0, 0], "", None),  # blank: a full row of pads, so rows stack
])
def test_title_forms(manager, pipe, kit, titles, first_ids, displayed, expected):
    out = run(manager, kit, titles=titles, rules=None, X=X3[:len(titles)], y=np.arange(len(titles)))
    ids, _ = pipe.model2.seen[-1]
    assert ids.shape == (len(titles), 16)
    np.testing.assert_array_equal(ids[0, :3], first_ids)
    assert out[0]["title"] == displayed and out[0]["expected"] == expected


def test_transformer_retry_after_an_error_only(manager, pipe, kit):
    pipe.model2.fail = [RuntimeError("bad shape")]
    out = run(manager, kit, X=X3, y=np.array([0, 1, 2]))
    assert len(out) == 3 and [e for _, e in pipe.model2.seen] == [False, False]
    pipe.model2.fail = [KeyboardInterrupt()]
    with pytest.raises(KeyboardInterrupt):
        run(manager, kit, X=X3, y=np.array([0, 1, 2]))


@pytest.mark.parametrize("anisotropy, expected", [
    (0.0, [0.5, 0.2 / 1.4, 0.5 / 1.4]),  # rate 0.5 lifts class 2 from 0.1
    (None, [0.7 / 1.9, 0.2 / 1.9, 1.0 / 1.9]),  # no score: rate 1.0
    (-5.0, [0.7, 0.2, 0.1]),  # a rate below the entry leaves the row as it was
])
def test_calibration_lifts_the_mlp_class(manager, pipe, kit, anisotropy, expected):
    pipe.model3.table = np.array([[0.1, 0.1, 0.8]])
    pipe.model2.table = np.array([[0.7, 0.2, 0.1]])
    pipe.anisotropy_measurement = lambda x: anisotropy
    out = run(manager, kit, titles=["open report"], rules=None, X=X3[:1], y=np.array([2]), show_proba=True)
    r = out[0]
    calibrated = [e["confidence"] for e in sorted(r["top_predictions"], key=lambda e: kit.labels[e["label"]])]
    np.testing.assert_allclose(calibrated, expected)
    assert r["index"] == 2 and r["predicted"] == "chat"
    assert r["confidence"] == pytest.approx(expected[2])
    assert (r["transformer_prediction"], r["transformer_confidence"]) == ("work", 0.7)


def test_width_mismatch_falls_back_to_pipeline_calibration(manager, pipe, kit):
    pipe.model3.table = np.array([[0.05, 0.05, 0.1, 0.1, 0.7]])
    pipe.model2.table = np.array([[0.7, 0.2, 0.1]])
    pipe.model2.output = np.zeros((4, 5))
    labels = {"a": 0, "b": 1, "c": 2, "d": 3, "e": 4}
    fallback = np.array([[0.1, 0.1, 0.1, 0.1, 0.6]])
    pipe._calibrate_probs = kit.Recorder(fallback)
    out = manager.regular_prediction_method(["open report"], labels, None, X=X3[:1], y=np.array([4]))
    assert out[0]["index"] == 4 and out[0]["confidence"] == 0.6
    assert len(pipe._calibrate_probs.calls) == 1


def test_index_repair_reads_the_first_classes(manager, pipe, kit):
    # rows whose largest entry lies beyond the class count are re-read from the first three
    pipe.model2 = None
    pipe.model3.table = np.array([[0.1, 0.3, 0.0, 0.0, 0.0, 0.6], [0.1, 0.2, 0.7, 0, 0, 0]])
    out = run(manager, kit, titles=["a", "b"], rules=None, X=np.array([[0.0], [1.0]]), y=np.array([0, 1]))
    assert [r["index"] for r in out] == [1, 2]
    assert [r["mlp_confidence"] for r in out] == [0.3, 0.7]


def test_more_titles_than_rows_reuse_the_last_row(manager, pipe, kit):
    out = run(manager, kit, titles=["open report", "play chess", "call mom"], rules=None,
              X=X3[:1], y=np.array([0]))
    assert [r["mlp_prediction"] for r in out] == ["work"] * 3
    assert all(r["mlp_confidence"] == 0.8 for r in out)


# --- results, report and decision ------------------------------------------------------

def test_report_for_one_pair_title(manager, pipe, kit, capsys):
    pipe.model3.table = np.array([[0.91, 0.05, 0.04]])
    pipe.model2.table = np.array([[0.91, 0.05, 0.04]])
    pipe.anisotropy_measurement = lambda x: 0.0
    run(manager, kit, titles=[("open report", "work")], rules=None, X=X3[:1], y=np.array([0]))
    out = capsys.readouterr().out
    report = out[out.index("=" * 70):out.index("=" * 80)].rstrip("\n").split("\n")
    assert report == [
        "=" * 70,
        "🎯 HYBRID PREDICTION RESULTS (MLP + Transformer)",
        "=" * 70,
        "",
        "📌 'open report'",
        "   Expected: work ✓",
        "   🎯 FINAL PREDICTION: work (91.0%)",
        "   ⚡ MLP: work (91.0%)",
        "   🌀 Transformer: work (91.0%) ⬇️",
        "",
        "📊 Accuracy: 1/1 = 100.0%",
    ]
    assert out.rstrip().endswith("[🎯] Final chosen label for input: work || Confidence: 91.0%")


@pytest.mark.parametrize("titles, line", [
    # accuracy over the titles that carry an expected label
    ([("open report", "work"), ("play chess", "game"), "x", "y"], "📊 Accuracy: 2/2 = 100.0%"),
    (["x", ("open report", "game"), ("play chess", "work")], "📊 Accuracy: 1/2 = 50.0%"),
    ([("open report", ""), "x"], None),
])
def test_accuracy_counts_labelled_titles(manager, pipe, kit, capsys, titles, line):
    pipe.model2 = None
    X = np.array([[0.0], [1.0], [2.0], [0.0]])[:len(titles)]
    run(manager, kit, titles=titles, rules=None, X=X, y=np.zeros(len(titles), dtype=int))
    lines = [l for l in capsys.readouterr().out.split("\n") if l.startswith("📊 Accuracy")]
    assert lines[:1] == ([line] if line else [])


@pytest.mark.parametrize("mlp, trans, arrow", [(0.6, 0.7, "⬆️"), (0.7, 0.7, "⬇️"), (0.8, 0.7, "⬇️")])
def test_transformer_arrow(manager, pipe, kit, capsys, mlp, trans, arrow):
    pipe.model3.table = np.array([[mlp, 1 - mlp, 0.0]])
    pipe.model2.table = np.array([[trans, 1 - trans, 0.0]])
    run(manager, kit, titles=["open report"], rules=None, X=X3[:1], y=np.array([0]))
    assert f"   🌀 Transformer: work ({trans:.1%}) {arrow}" in capsys.readouterr().out.split("\n")


def test_top_lists_name_unknown_classes_only_in_the_final_list(manager, pipe, kit, capsys):
    labels = {"work": 0, "game": 1}  # class 2 has no label
    pipe.model3.table = np.array([[0.1, 0.3, 0.6]])
    pipe.model2.table = np.array([[0.1, 0.2, 0.7]])
    out = manager.regular_prediction_method(["open report"], labels, None, X=X3[:1], y=np.array([1]),
                                            show_proba=True, top_k=5)
    r = out[0]
    assert [e["label"] for e in r["top_predictions"]][0] == "unknown_2"
    assert [e["label"] for e in r["mlp_top_predictions"]] == ["game", "work"]
    assert [e["label"] for e in r["transformer_top_predictions"]] == ["game", "work"]
    assert "      1. unknown_2" in capsys.readouterr().out


@pytest.mark.parametrize("top_k, shown", [(0, 3), (2, 2), (9, 3), (-1, 2)])
def test_top_k_cut(manager, pipe, kit, top_k, shown):
    out = run(manager, kit, titles=["open report"], rules=None, X=X3[:1], y=np.array([0]),
              show_proba=True, top_k=top_k)
    confs = [e["confidence"] for e in out[0]["top_predictions"]]
    assert len(confs) == shown and confs == sorted(confs, reverse=True)


def test_fusion_road_decides_from_the_first_hybrid_row(manager, pipe, kit, capsys):
    # the largest value overall sits in a later row; the decision reads the first row
    pipe.hybrid_prediction = kit.Recorder(np.array([[0.2, 0.5, 0.3], [0.0, 0.1, 0.9], [0.05, 0.05, 0.9]]))
    manager._compute_sample_prediction = lambda i, *a, **k: {
        "predicted": "work", "confidence": 0.9, "models_agree": False, "predicted_idx": 0}
    out = run(manager, kit, titles=None, rules=None, X=X3, y=np.array([0, 1, 2]))
    text = capsys.readouterr().out
    assert "Disagreement detected" in text and "Clamping" not in text
    assert "[🎯] Final chosen label for input: game || Confidence: 50.0%" in text
    assert (out[0]["predicted"], out[0]["confidence"]) == ("game", 0.5)
    assert out[0]["title"] == out[0]["expected"] == "Unknown"
    args, kwargs = pipe.hybrid_prediction.calls[0]
    assert args[0] is None and kwargs["use_embedded"] is True


@pytest.mark.parametrize("confidence, written", [(0.45, False), (0.46, True)])
def test_write_back_only_above_threshold(manager, pipe, kit, capsys, confidence, written):
    pipe.hybrid_prediction = kit.Recorder(np.array([[0.1, 0.2, 0.7]]))
    manager._compute_sample_prediction = lambda i, *a, **k: {
        "predicted": 3, "confidence": confidence, "models_agree": False}
    out = run(manager, kit, titles=None, rules=None, X=X3[:1], y=np.array([0]))
    assert (out[0]["predicted"], out[0]["confidence"]) == (("chat", 0.7) if written else (3, confidence))
    assert "uncertain" not in capsys.readouterr().out


def test_integer_label_becomes_text_and_unknown_is_uncertain(manager, pipe, kit, capsys):
    pipe.hybrid_prediction = kit.Recorder(None)
    manager._compute_sample_prediction = lambda i, *a, **k: {
        "predicted": np.int64(3), "confidence": 0.9, "models_agree": True}
    out = run(manager, kit, titles=None, rules=None, X=X3[:1], y=np.array([0]))
    assert out[0]["predicted"] == "3" and not pipe.hybrid_prediction.calls
    manager._compute_sample_prediction = lambda i, *a, **k: {
        "predicted": "unknown_7", "confidence": 0.9, "models_agree": True}
    run(manager, kit, titles=None, rules=None, X=X3[:1], y=np.array([0]))
    assert "[⚠️] Final prediction is unknown_7 with uncertain confidence: 90.0%." in capsys.readouterr().out


@pytest.mark.parametrize("case, error", [
    ("no_label_map", "AttributeError"), ("display_fails", "RuntimeError: display broke"), ("no_rows", "Error")])
def test_failures_end_in_an_empty_list(manager, pipe, kit, capsys, case, error):
    labels = kit.labels
    if case == "no_label_map":
        labels = None
    elif case == "display_fails":
        manager.display_hybrid_results = kit.Recorder(RuntimeError("display broke"))
    X = X3[:0] if case == "no_rows" else X3
    titles = None if case == "no_rows" else TITLES
    out = manager.regular_prediction_method(titles, labels, None, X=X, y=np.arange(len(X)))
    captured = capsys.readouterr()
    assert out == [] and "[=] Error during prediction: " in captured.out
    assert error in captured.err


def test_regression_targets_are_not_encoded(manager, pipe, kit):
    manager.infer_target_type = lambda vocab_size, y: "regression"
    run(manager, kit, X=X3, y=np.array([0, 1, 2]))
    np.testing.assert_array_equal(pipe.model3.seen[-1][1], [0, 1, 2])


def test_real_models_answer_every_title_the_same_each_call(manager, pipe, kit):
    import CorvantisIntegratedModule as cim
    pipe.model3 = cim.MLP.from_sizes(3, [8], 3, seed=0)
    pipe.model2 = cim.Transformer(len(pipe.vocab), d_model=8, n_heads=2, num_classes=3)
    X = np.array([[0.2, 0.1, 0.7], [0.9, 0.0, 0.1], [0.3, 0.3, 0.4]])
    answers = [run(manager, kit, X=X, y=np.array([2, 0, 1])) for _ in range(3)]
    first = [(r["title"], r["predicted"], r["confidence"], r["transformer_confidence"]) for r in answers[0]]
    assert len(first) == 3 and all(p in kit.labels for _, p, _, _ in first)
    assert all(0.0 <= c <= 1.0 for _, _, c, _ in first)
    # a repeated call answers the same
    for again in answers[1:]:
        assert [(r["title"], r["predicted"], r["confidence"], r["transformer_confidence"]) for r in again] == first


@pytest.mark.parametrize("road", ["regular", "single_pass"])
def test_without_rules_titles_are_hashed_once_and_the_label_map_is_left_alone(manager, pipe, kit, road):
    labels = dict(kit.labels)
    if road == "regular":
        manager.regular_prediction_method(TITLES, labels, [])
    else:
        manager.simple_pass_prediction(pipe, TITLES, labels, [])
    assert len(pipe.data_preparation.calls) == 1
    assert pipe.mlp_training_features.calls == []
    assert labels == kit.labels
