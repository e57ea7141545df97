"""Console feedback: the bar, the gate, the dialogue and batch retraining."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim

PROMPT = "\n [=] What is the correct label? (ex: break/work): "


def record(conf=0.1, label="work", **extra):
    rec = {"input_text": "Quarterly report", "final_label": label, "final_confidence": conf}
    rec.update(extra)
    return rec


@pytest.mark.parametrize("value, width, full", [
    (0.5, 20, 10), (0.999, 20, 19), (1.7, 20, 20), (-0.3, 20, 0), (0.5, 10, 5), (float("nan"), 20, 20),
    (np.float64(0.26), 20, 5),
])
def test_draw_bar(explainer, value, width, full):
    assert explainer.draw_bar(value, width) == "█" * full + "░" * (width - full)


class TestGate:
    @pytest.fixture
    def asked(self, explainer):
        calls = {"ask": [], "learn": []}
        explainer._ask_for_feedback = lambda *a: calls["ask"].append(a) or "work"
        explainer._learn_from_feedback = lambda *a: calls["learn"].append(a)
        return calls

    @pytest.mark.parametrize("threshold, conf, supervised, asks", [
        (0.0, 0.19, True, True),
        (0.0, 0.2, True, False),
        (0.45, 0.45, True, False),
        (0.45, 0.44, True, True),
        (0.45, 0.1, False, False),
    ])
    def test_threshold_and_mode(self, explainer, pipeline, asked, capsys, threshold, conf, supervised, asks):
        pipeline.confidence_threshold = threshold
        explainer.supervised_learning = supervised
        rec = record(conf)
        assert explainer.analyze_with_feedback(rec, "t", None, None, None, "why", batch_size=4) is False
        assert len(asked["ask"]) == int(asks)
        if asks:
            assert asked["ask"][0] == ("t", rec, "why")
            assert asked["learn"] == [("t", "work", rec, 4)]
            assert explainer.supervised_learning is False
            assert capsys.readouterr().out.splitlines()[0] == "[📚] Received feedback: 't' should be 'work'"
        else:
            assert capsys.readouterr().out == ""
            assert explainer.supervised_learning is supervised

    def test_failed_learning_keeps_supervised_mode(self, explainer):
        explainer._ask_for_feedback = lambda *a: "work"

        def broken(*a):
            raise RuntimeError("training failed")
        explainer._learn_from_feedback = broken
        with pytest.raises(RuntimeError):
            explainer.analyze_with_feedback(record(), "t", None, None, None, "why")
        assert explainer.supervised_learning is True


class TestDialogue:
    @pytest.fixture
    def history(self, explainer):
        explainer.decision_history.append({"timestamp": 0, "input": "Quarterly report", "prediction": "work",
                                           "confidence": 0.1, "explanation": "e", "details": {}})

    @pytest.mark.parametrize("lines, result, prompts", [
        (["skip"], None, 1),
        (["  SKIP \t"], None, 1),
        (["Skip"], None, 1),
        (["Break "], "Break", 1),
        ([""], None, 1),
        (["   "], None, 1),
        (["2"], None, 1),
        (["1", "work"], "work", 2),
        (["1", "1", "skip"], None, 3),
        ([], None, 1),
        (["1"], None, 2),
    ])
    def test_answers(self, explainer, answers, capsys, lines, result, prompts):
        shown = answers(lines)
        assert explainer._ask_for_feedback("Quarterly report", record(), "because") == result
        assert shown == [PROMPT] * prompts
        out = capsys.readouterr().out
        assert out.count("[🤔] I'm confused about this detail: 'Quarterly report'") == 1
        assert ("[==] Assigning Training for correct label: \n" in out) is (result is not None)

    @pytest.mark.parametrize("lines", [["explain", "skip"], ["EXPLAIN ", "skip"], ["3", "skip"]])
    def test_explain_repeats_dialogue(self, explainer, answers, capsys, lines):
        answers(lines)
        assert explainer._ask_for_feedback("Quarterly report", record(), "because") is None
        out = capsys.readouterr().out
        assert out.count("\n" + "=" * 60 + "\n") == 2
        assert "Explanation: because\n" in out
        assert out.index("Explanation: because") < out.rindex("[🤔] I'm confused")

    def test_many_explain_answers_end_normally(self, explainer, answers, capsys):
        answers(["explain"] * 3000 + ["work"])
        assert explainer._ask_for_feedback("t", record(), "e") == "work"
        assert capsys.readouterr().out.count("Explanation: e") == 3000

    @pytest.mark.parametrize("answer", ["4", " 4 "])
    def test_history_answer(self, explainer, answers, capsys, history, answer):
        answers([answer])
        assert explainer._ask_for_feedback("Quarterly report", record(), "e") is None
        out = capsys.readouterr().out
        assert "=== DECISION HISTORY REPORT ===" in out
        assert out.endswith(" [?] Quarterly report → work\n")

    def test_dialogue_lines(self, explainer, answers, capsys):
        answers(["skip"])
        explainer._ask_for_feedback("Open \x1b[2J", record(0.1234, label="work"), "e")
        assert capsys.readouterr().out.splitlines() == [
            "", "=" * 60,
            "[🤔] I'm confused about this detail: 'Open \\x1b[2J'",
            "[=] I thought: work (12.3%)",
            "[+] Confidence: [" + "█" * 2 + "░" * 18 + "] 12.3%",
            "", "[📚] Options:", "  1. Enter correct label", "  2. Skip", "  3. Show explanation",
            "  4. Get decision history"]

    @pytest.mark.parametrize("probs, expected", [
        (np.array([0.1, 0.6, 0.3]), ["[=]  • break: 60.0%", "[=]  • work: 30.0%", "[=]  • work: 10.0%"]),
        (np.array([0.7, 0.3]), ["[=]  • work: 70.0%", "[=]  • break: 30.0%"]),
        (np.array([0.0, 0.0, 0.0, 0.0, 0.0, 0.9]), ["[=]  • class_5: 90.0%"]),
    ])
    def test_top_possibilities(self, explainer, pipeline, answers, capsys, probs, expected):
        pipeline.reverse_map = {0: "work", 1: "break", 2: "work"}
        answers(["skip"])
        explainer._ask_for_feedback("t", record(details={"all_probs": probs}), "e")
        lines = capsys.readouterr().out.splitlines()
        start = lines.index("[+] Top possibilities:")
        assert lines[start + 1:start + 1 + len(expected)] == expected

    def test_record_without_label_fails_before_menu(self, explainer, answers, capsys):
        answers(["skip"])
        with pytest.raises(KeyError):
            explainer._ask_for_feedback("t", {"final_confidence": 0.1}, "e")
        assert "Options" not in capsys.readouterr().out

    def test_end_of_input_skips_the_correction(self, explainer, answers, capsys):
        answers([])
        learned = []
        explainer._learn_from_feedback = lambda *a: learned.append(a)
        assert explainer.analyze_with_feedback(record(), "t", None, None, None, "e") is False
        assert learned == [] and explainer.supervised_learning is True


class RecordingMLP:
    """Records its trainings; once trained, answers each row it was trained on with its target.
    `refuse` answers no losses, as a network whose data gate refuses the rows."""

    def __init__(self, layers=(), fail=False, refuse=False):
        self.layers = list(layers)
        self.lr = 0.1
        self.fail = fail
        self.refuse = refuse
        self.calls = []
        self.seen = []

    def train(self, X, y, **kwargs):
        self.calls.append((np.array(X), np.array(y), kwargs, self.lr))
        if self.fail:
            raise RuntimeError("training failed")
        if self.refuse:
            return None, None
        self.seen = list(zip(np.asarray(X), np.asarray(y)))
        return 0.1, 1.0

    def prediction(self, X):
        rows = []
        for x in np.atleast_2d(X):
            hits = [y for seen, y in self.seen if np.array_equal(seen, x)]
            rows.append(hits[0] if hits else np.eye(3)[0])
        return np.array(rows)


def kept_rows(width):
    """Rows of the three classes, `width` wide, as a training keeps them for lessons."""
    return {"X": np.eye(width)[:3] * 0.5, "labels": ["break", "game", "work"]}


class TestBatchTraining:
    def test_empty_buffer(self, learner, capsys):
        assert learner._batch_train_from_feedback() is None
        assert capsys.readouterr().out == ""

    @pytest.mark.parametrize("widths, x_width", [((3, 5), 5), ((4, 4), 4), ((5, 3), 5)])
    def test_buffered_rows_padded_and_learned_beside_the_kept_rows(self, learner, feedback_pipeline, capsys,
                                                                   widths, x_width):
        focused = RecordingMLP(layers=["built"])
        feedback_pipeline.focused_mlp = focused
        feedback_pipeline.model3.lr = 0.05
        feedback_pipeline.lesson_rehearsal = kept = kept_rows(x_width)
        for i, w in enumerate(widths):
            learner.feedback_buffer.append((np.full((1, w), i + 1.0), np.eye(3)[[i + 1]], f"text {i}", "work"))
        learner._batch_train_from_feedback()
        (X, y, kwargs, lr_during), = focused.calls
        rows = np.zeros((2, x_width))
        rows[0, :widths[0]], rows[1, :widths[1]] = 1.0, 2.0
        # Each buffered row weighs as one class of the kept rows (three rows: one each).
        np.testing.assert_array_equal(X, np.vstack([rows, kept["X"]]))
        np.testing.assert_array_equal(y, np.vstack([np.eye(3)[[1, 2]], np.eye(3)]))
        assert kwargs == {"epochs": 1, "lr": 0.1, "verbose": False, "mode": "classification"} and lr_during == 0.1
        assert feedback_pipeline.model3.lr == 0.05 and learner.feedback_buffer == []
        assert capsys.readouterr().out.splitlines() == [
            "", "🔄 Batch training on 2 feedback examples...",
            "[=] The MLP learned 2 corrected rows in 1 epochs beside 3 rows of the classes it knows",
            "[✅] Batch training complete"]

    def test_empty_focused_mlp_is_built_from_main_sizes(self, learner, feedback_pipeline, capsys):
        feedback_pipeline.model3 = cim.MLP.from_sizes(6, [5, 4], 3, seed=2)
        feedback_pipeline.lesson_rehearsal = kept_rows(7)
        learner.feedback_buffer.append((np.linspace(0.1, 0.7, 7)[None], np.eye(3)[[1]], "t", "break"))
        learner.feedback_buffer.append((np.linspace(0.9, 0.2, 7)[None], np.eye(3)[[2]], "u", "work"))
        learner._batch_train_from_feedback()
        focused = feedback_pipeline.focused_mlp
        assert [(layer.input_size, layer.output_size) for layer in focused.layers] == [(7, 5), (5, 4), (4, 3)]
        assert "[✅] Batch training complete" in capsys.readouterr().out

    def test_without_kept_rows_the_buffer_is_not_trained_alone(self, learner, feedback_pipeline, capsys):
        focused = RecordingMLP(layers=["built"])
        feedback_pipeline.focused_mlp = focused
        feedback_pipeline.lesson_rehearsal = None
        learner.feedback_buffer.append((np.ones((1, 3)), np.eye(3)[[1]], "t", "game"))
        learner._batch_train_from_feedback()
        out = capsys.readouterr().out
        assert focused.calls == [] and learner.feedback_buffer == []
        assert "keeps no rows of the classes its models know" in out and "Batch training complete" not in out

    @pytest.mark.parametrize("fail", [True, False])
    def test_a_failed_or_refused_training_keeps_rate_and_buffer(self, learner, feedback_pipeline, capsys, fail):
        feedback_pipeline.focused_mlp = RecordingMLP(layers=["built"], fail=fail, refuse=not fail)
        feedback_pipeline.model3.lr = 0.07
        feedback_pipeline.lesson_rehearsal = kept_rows(3)
        learner.feedback_buffer.append((np.ones((1, 3)), np.eye(3)[[1]], "t", "game"))
        if fail:
            with pytest.raises(RuntimeError):
                learner._batch_train_from_feedback()
        else:
            learner._batch_train_from_feedback()
            out = capsys.readouterr().out
            assert "[-] Batch training did not train on the buffered corrections" in out
            assert "complete" not in out
        assert feedback_pipeline.model3.lr == 0.07 and len(learner.feedback_buffer) == 1
        assert feedback_pipeline.focused_mlp.lr == 0.1
