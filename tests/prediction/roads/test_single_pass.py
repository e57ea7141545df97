import numpy as np
import pytest

TITLES = ["open report", "play chess", "call mom"]
RULES = {"open": "work"}
ROWS = np.array([[0.6, 0.3, 0.1], [0.2, 0.7, 0.1], [0.1, 0.1, 0.8]])


def run(manager, pipe, kit, titles=TITLES, rules=RULES, **kw):
    return manager.simple_pass_prediction(pipe, titles, kit.labels, rules, **kw)


@pytest.mark.parametrize("answer, line, best", [
    ((np.array([1, 1, 2]), ROWS, "attn"), "✅ Extracted: indices, probs, attention", ("chat", 0.8)),
    ((np.array([0, 1, 0]), ROWS), "✅ Extracted: indices, probs", ("game", 0.7)),
    # no rows with the indices: the first probability row serves the first title only
    ((np.array([2, 2, 2]),), "⚠️ Unknown tuple format with 1 elements", ("chat", 0.2)),
    ((np.array([0, 0, 0]), ROWS, None, "x"), "⚠️ Unknown tuple format with 4 elements", ("work", 0.6)),
    # a plain answer is the probability rows themselves: one class per row
    (ROWS, "✅ Single value return", ("chat", 0.8)),
    ([[0.1, 0.9, 0.0]], "✅ Single value return", ("game", 0.9)),
])
def test_answer_shapes(manager, pipe, kit, capsys, answer, line, best):
    pipe.hybrid_prediction = kit.Recorder(answer)
    pipe.predict_proba = kit.Recorder(np.array([[0.5, 0.3, 0.2], [0.1, 0.1, 0.8], [0.3, 0.4, 0.3]]))
    assert run(manager, pipe, kit) == best
    out = capsys.readouterr().out
    assert line in out.split("\n")
    assert f"[=] Length: {len(answer) if isinstance(answer, tuple) else 1}" in out


def test_short_indices_are_padded_with_the_last(manager, pipe, kit, capsys):
    pipe.hybrid_prediction = kit.Recorder((np.array([2]), ROWS))
    run(manager, pipe, kit)
    out = capsys.readouterr().out
    assert "[⚠️] Padding predictions from 1 to 3" in out
    assert out.count("   → chat (") == 3


def test_empty_indices_pad_with_zero(manager, pipe, kit):
    pipe.hybrid_prediction = kit.Recorder(([], ROWS))
    assert run(manager, pipe, kit) == ("work", 0.6)


def test_tie_goes_to_the_earlier_title(manager, pipe, kit, capsys):
    pipe.hybrid_prediction = kit.Recorder(np.array([[0.7, 0.2, 0.1], [0.1, 0.7, 0.2], [0.1, 0.2, 0.7]]))
    assert run(manager, pipe, kit) == ("work", 0.7)
    out = capsys.readouterr().out
    assert out.count("[🏆] BEST") == 1 and "   → work (0.7)[🏆] BEST" in out
    assert "✨ Most confident: 'open report' → work (70.0%)" in out


@pytest.mark.parametrize("labels, row, uncertain", [
    ({"work": 0, "game": 1, "chat": 2}, [0.45, 0.3, 0.25], False),  # equal to the threshold
    ({"work": 0, "game": 1, "chat": 2}, [0.44, 0.3, 0.26], True),
    ({"work": 1, "game": 2}, [0.9, 0.05, 0.05], True),  # class 0 has no label
])
def test_uncertain_line(manager, pipe, kit, capsys, labels, row, uncertain):
    pipe.hybrid_prediction = kit.Recorder(np.array([row]))
    label, conf = manager.simple_pass_prediction(pipe, ["open report"], labels, RULES)
    out = capsys.readouterr().out
    assert ("with uncertain confidence. Consider collecting more data" in out) == uncertain
    assert ("✨ Most confident:" in out) != uncertain
    assert conf == row[0] and label == ("unknown_0" if labels.get("work") != 0 else "work")


@pytest.mark.parametrize("show, top_k, lines", [
    (True, 3, ["      1. chat ██████ 0.3 %", "      2. work ████ 0.2 %"]),  # class 1 has no label
    (True, 1, []),  # the one class kept is the unlabelled one
    (False, 3, []),
])
def test_alternatives(manager, pipe, kit, capsys, show, top_k, lines):
    labels = {"work": 0, "chat": 2}
    pipe.hybrid_prediction = kit.Recorder(np.array([[0.2, 0.5, 0.3]]))
    answer = manager.simple_pass_prediction(pipe, ["open report"], labels, RULES, show_proba=show, top_k=top_k)
    assert answer == ("unknown_1", 0.5)
    out = capsys.readouterr().out.split("\n")
    assert [l for l in out if l.startswith("      ")] == lines
    assert (" [  Top possibilities:" in out) == show
    assert "[⚠️] Final prediction is unknown_1 with uncertain confidence. Consider collecting more data or adjusting the model." in out


def test_failures_answer_none_pair(manager, pipe, kit, capsys):
    pipe.hybrid_prediction = kit.Recorder(RuntimeError("no answer"))
    assert run(manager, pipe, kit) == (None, None)
    assert [c[1]["use_embedded"] for c in pipe.hybrid_prediction.calls] == [True, False]
    assert "[=] Error during robust prediction: no answer" in capsys.readouterr().out
    pipe.hybrid_prediction = kit.Recorder(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        run(manager, pipe, kit)


def test_first_failure_is_retried_without_embedding(manager, pipe, kit):
    answers = [RuntimeError("embedded refused"), ROWS]

    def answer(*a, **k):
        a = answers.pop(0)
        if isinstance(a, Exception):
            raise a
        return a

    pipe.hybrid_prediction = kit.Recorder(answer)
    assert run(manager, pipe, kit) == ("chat", 0.8)


def test_titles_features_and_rows(manager, pipe, kit):
    """The titles' hashed rows are the features; pairs give their texts; no split of three rows."""
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.hybrid_prediction = kit.Recorder(ROWS)
    titles = [("open report", "work"), "play chess", "call mom"]
    run(manager, pipe, kit, titles=titles)
    (texts, _), _ = pipe.data_preparation.calls[-1]
    assert texts == ["open report", "play chess", "call mom"]
    args, kwargs = pipe.hybrid_prediction.calls[-1]
    hashed = kit.hashed_rows(texts)[1]
    np.testing.assert_array_equal(kwargs["X"], hashed)
    np.testing.assert_array_equal(kwargs["y"], np.eye(3)[[0, 1, 2]])
    np.testing.assert_array_equal(pipe.predict_proba.calls[-1][0][1], hashed)  # X_raw falls back to X
    assert args[2] == texts and pipe.titles is titles and pipe.labels == kit.labels
    assert (pipe.texts, pipe.intents, pipe.reverse_map) == (["kept"], ["kept"], {0: "kept"})


def test_raw_rows_serve_as_features(manager, pipe, kit):
    X_raw = np.array([[1.0, 0.0], [0.0, 1.0]])
    pipe.hybrid_prediction = kit.Recorder(ROWS[:2])
    manager.simple_pass_prediction(pipe, ["open report", "play chess"], kit.labels, None, X_raw=X_raw)
    np.testing.assert_array_equal(pipe.hybrid_prediction.calls[-1][1]["X"], X_raw)
    assert pipe.predict_proba.calls[-1][0][1] is X_raw


def test_onehot_failure_keeps_targets(manager, pipe, kit, capsys):
    manager.infer_target_type = lambda vocab_size, y: "classification"
    pipe.hybrid_prediction = kit.Recorder(ROWS[:1])
    manager.simple_pass_prediction(pipe, ["open report"], kit.labels, None, X=np.ones((1, 3)),
                                   y=np.array(["not a class"], dtype=object))
    assert "[⚠️] y-onehot encoding fails, returning y sample as is." in capsys.readouterr().out


def test_without_titles_fuses_each_row(manager, pipe, kit, capsys):
    pipe.predict_proba = kit.Recorder(ROWS)
    pipe.hybrid_prediction = kit.Recorder(ROWS)
    seen = []
    manager._compute_sample_prediction = lambda i, mlp, target, idx, **k: seen.append(
        (i, mlp.shape, k["trans_probs"])) or {"predicted": f"p{i}", "confidence": float(target[i].max())}
    assert manager.simple_pass_prediction(pipe, None, kit.labels, None, X=np.ones((3, 3))) == ("p2", 0.8)
    assert seen == [(0, (3, 3), None), (1, (3, 3), None), (2, (3, 3), None)]
    assert "[=] No titles provided for prediction, skipping accuracy validation." in capsys.readouterr().out
