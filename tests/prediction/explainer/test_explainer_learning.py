"""Learning from a console correction and consolidating the learned corrections."""
import datetime

import numpy as np
import pytest

PROMPT = "\n [=] What is the correct label? (ex: break/work): "


def wrong(conf=0.1, label="game"):
    return {"input_text": "t", "final_label": label, "final_confidence": conf}


class RecordingModel:
    """Records its trainings; once trained, answers each row it was trained on with its target
    (first class for any other row)."""

    def __init__(self, lr=0.05, fail=False):
        self.layers = []
        self.lr = lr
        self.fail = fail
        self.calls = []
        self.seen = []

    def train(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if "lr" in kwargs:
            self.lr = kwargs["lr"]
        if self.fail:
            raise RuntimeError("training failed")
        self.seen = list(zip(np.asarray(args[0]), np.asarray(args[1])))
        return 0.1, 1.0

    def prediction(self, X):
        rows = []
        for x in np.atleast_2d(X):
            hits = [y for seen, y in self.seen if np.array_equal(seen, x)]
            rows.append(hits[0] if hits else np.eye(3)[0])
        return np.array(rows)


@pytest.fixture
def recorded(feedback_pipeline):
    feedback_pipeline.model3 = RecordingModel()
    return feedback_pipeline.model3


@pytest.fixture
def no_consolidation(learner):
    calls = []
    learner.consolidate_supervised_memories = lambda *a, **k: calls.append((a, k))
    return calls


def named(pipeline, labels):
    """One-hot rows of kept rows' labels, named through the pipeline's label map."""
    return np.eye(3)[[pipeline.label_map[lab] for lab in labels]]


class TestOneCorrection:
    def test_the_row_is_learned_beside_the_kept_rows_at_the_networks_own_rate(
            self, learner, feedback_pipeline, recorded, no_consolidation, capsys):
        feedback_pipeline.mlp.lr = 0.3
        X = learner._learn_from_feedback("open the quarterly report", "work", wrong(), 2)
        row = feedback_pipeline.data_preparation(["open the quarterly report"])[1]
        np.testing.assert_array_equal(X, row)
        (args, kwargs), = recorded.calls
        kept = feedback_pipeline.lesson_rehearsal
        # The corrected row weighs as one class of the nine kept rows.
        np.testing.assert_array_equal(args[0], np.vstack([np.repeat(row, 9, axis=0), kept["X"]]))
        np.testing.assert_array_equal(args[1], np.vstack([np.repeat([[0.0, 0.0, 1.0]], 9, axis=0),
                                                          named(feedback_pipeline, kept["labels"])]))
        assert kwargs == {"epochs": 1, "lr": 0.05, "verbose": False, "mode": "classification"}
        assert recorded.lr == 0.05 and feedback_pipeline.mlp.lr == 0.3
        out = capsys.readouterr().out
        assert "[=] The MLP learned the corrected row in 1 epochs beside 9 rows of the classes it knows\n" in out

    def test_a_row_the_network_already_answers_trains_nothing(self, learner, feedback_pipeline, recorded,
                                                               no_consolidation, capsys):
        learner._learn_from_feedback("open report", "break", wrong())
        assert recorded.calls == []
        out = capsys.readouterr().out
        assert "[=] The MLP already answers the corrected row with its label: nothing to retrain\n" in out
        assert "[✅] Learned: 'open report' → break (kept as the title's answer)" in out

    def test_bookkeeping(self, learner, feedback_pipeline, recorded, no_consolidation, capsys):
        X = learner._learn_from_feedback("open report", "work", wrong(0.12, "game"))
        (x, y, text, label), = learner.feedback_buffer
        assert x is X and text == "open report" and label == "work"
        rec, = learner.learned_from_feedback
        assert list(rec) == ["input", "label", "original_prediction", "original_confidence", "timestamp", "learned"]
        assert (rec["input"], rec["label"], rec["original_prediction"], rec["original_confidence"], rec["learned"]) == (
            "open report", "work", "game", 0.12, True)
        assert isinstance(rec["timestamp"], datetime.datetime)
        assert feedback_pipeline.memory["supervised_memory"][1] == "work"
        assert feedback_pipeline.memory["supervised_memory"][0] is X
        # The lesson is the pipeline's own: the title's row key -> the label by name, never in
        # the memory the models' answers are written with.
        (key, taught), = feedback_pipeline._lessons.items()
        assert key.startswith("sha256:") and len(key) == 71 and taught == "work"
        assert not any(str(k).startswith("MW_lesson") for k in feedback_pipeline.memory)
        assert feedback_pipeline.saved == []
        lines = capsys.readouterr().out.splitlines()
        assert lines[:2] == ["", "[📚] Learning: 'open report' → work..."]
        assert lines[-2:] == ["[✅] Learned: 'open report' → work (model weights updated)",
                              "[🔄] Applying correct label to pipelines memory"]

    @pytest.mark.parametrize("label_map", [{"break": 0, "game": 1, "work": 2}, None])
    def test_a_label_the_models_do_not_answer_is_refused_before_anything_changes(
            self, learner, feedback_pipeline, recorded, no_consolidation, capsys, label_map):
        # A new label would need every model to grow an output: the map and the models keep agreeing.
        feedback_pipeline.label_map = None if label_map is None else dict(label_map)
        feedback_pipeline.reverse_map = None  # as a pipeline trained on rows and class indices has
        memory = dict(feedback_pipeline.memory)
        with pytest.raises(ValueError, match="'social' is not one of the labels" if label_map else "no label map"):
            learner._learn_from_feedback("chat with friends", "social", wrong())
        assert feedback_pipeline.label_map == label_map and feedback_pipeline.reverse_map is None
        assert recorded.calls == [] and feedback_pipeline.saved == [] and feedback_pipeline.memory == memory
        assert learner.feedback_buffer == [] and learner.learned_from_feedback == []
        assert capsys.readouterr().out == ""

    def test_a_title_with_no_features_is_said_and_not_learned(self, learner, feedback_pipeline, recorded,
                                                              no_consolidation, capsys):
        assert learner._learn_from_feedback("!!", "work", wrong()) is None
        out = capsys.readouterr().out
        assert "[-] Not learned: '!!' gives the models no features to read" in out and "Learned:" not in out
        assert recorded.calls == [] and feedback_pipeline.memory == {}
        assert learner.feedback_buffer == [] and learner.learned_from_feedback == []

    @pytest.mark.parametrize("memory, lines", [
        ({}, ["[-] No similar matching correct label",
              "[=] This suggests that the model has never learned this previous input in supervised learning"]),
        ({"supervised_memory": (np.zeros((1, 3)), "work")},
         ["[✅] retrieved similar correct label: work",
          "[=] This proves consistency over time necessary for gradual supervised learning loop to provide "
          "transparency"]),
        ({"supervised_memory": (np.zeros((1, 3)), "break")}, ["[-] No similar matching correct label"]),
        ({"supervised_memory_old": 5}, ["[=] Cant save to and retrieve memory due to 'int' object is not "
                                        "subscriptable error."]),
    ])
    def test_memory_check(self, learner, feedback_pipeline, recorded, no_consolidation, capsys, memory, lines):
        feedback_pipeline.memory = memory
        learner._learn_from_feedback("open report", "work", wrong())
        out = capsys.readouterr().out.splitlines()
        start = out.index("[🔄] Verifying if similar correct_label is already in pipeline supervised memory...")
        assert out[start + 1:start + 1 + len(lines)] == lines

    def test_failed_training_restores_rate(self, learner, feedback_pipeline, no_consolidation):
        feedback_pipeline.model3 = RecordingModel(lr=0.02, fail=True)
        feedback_pipeline.mlp.lr = 0.3
        with pytest.raises(RuntimeError):
            learner._learn_from_feedback("open report", "work", wrong())
        assert feedback_pipeline.model3.lr == 0.02 and feedback_pipeline.mlp.lr == 0.3
        assert learner.feedback_buffer == [] and learner.learned_from_feedback == []

    def test_buffer_full_trains_before_learned_line(self, learner, feedback_pipeline, recorded, no_consolidation,
                                                    capsys):
        trained = []
        learner._batch_train_from_feedback = lambda: trained.append(len(learner.feedback_buffer))
        learner.feedback_buffer.extend([(np.ones((1, 32)), np.eye(3)[[0]], "x", "break")] * 9)
        learner._learn_from_feedback("open report", "work", wrong())
        assert trained == [10]
        out = capsys.readouterr().out
        full = out.index("\n\n[🔄] Buffer full with 10 feedback examples. Starting batch training...\n")
        assert full < out.index("[✅] Learned: 'open report'")

    @pytest.mark.parametrize("before, consolidated", [(8, [False, True]), (0, [False, False]), (18, [False, True])])
    def test_consolidation_every_tenth(self, learner, recorded, no_consolidation, before, consolidated):
        learner.learned_from_feedback.extend([{"input": "x", "label": "work"}] * before)
        seen = []
        for _ in consolidated:
            no_consolidation.clear()
            learner._learn_from_feedback("open report", "work", wrong(), 3)
            seen.append(no_consolidation == [((3,), {})])
        assert seen == consolidated


class RecordingTransformer:
    def __init__(self):
        self.calls = []

    def __bool__(self):
        return True

    def train(self, *args, **kwargs):
        self.calls.append((args, kwargs))


@pytest.mark.parametrize("change, said", [(None, True), ("model2_none", False), ("transformer_off", False)])
def test_the_transformer_keeps_its_weights(learner, feedback_pipeline, recorded, no_consolidation, capsys, change,
                                           said):
    # One corrected row is the MLP's to learn: a Transformer step on it alone wears the other answers down.
    feedback_pipeline.model2 = None if change == "model2_none" else RecordingTransformer()
    feedback_pipeline.use_transformer = change != "transformer_off"
    feedback_pipeline._should_train_transformer = lambda *a, **k: (True, "ok")
    learner._learn_from_feedback("open report", "work", wrong())
    out = capsys.readouterr().out
    assert ("[=] The Transformer keeps its weights: one correction is the MLP's to learn, beside the rows it "
            "knows\n" in out) is said
    assert not getattr(feedback_pipeline.model2, "calls", [])


class TestConsolidation:
    def test_nothing_learned(self, learner, capsys):
        assert learner.consolidate_supervised_memories() is None
        assert capsys.readouterr().out == ""

    def test_targets_from_label_table(self, learner, feedback_pipeline, recorded, capsys):
        fits = []
        feedback_pipeline.initialize_fitting = lambda texts: fits.append(texts)
        vocabulary = feedback_pipeline.tfidf.vocabulary_
        for text, label in [("open report", "work"), ("coffee", "break"), ("budget sheet", "work")]:
            learner.learned_from_feedback.append({"input": text, "label": label})
        assert learner.consolidate_supervised_memories(5) is None
        (args, kwargs), = recorded.calls
        kept = feedback_pipeline.lesson_rehearsal
        rows = feedback_pipeline.data_preparation(["open report", "coffee", "budget sheet"])[1]
        np.testing.assert_array_equal(args[0], np.vstack([np.repeat(rows, 3, axis=0), kept["X"]]))
        np.testing.assert_array_equal(args[1], np.vstack([np.repeat([[0, 0, 1], [1, 0, 0], [0, 0, 1]], 3, axis=0),
                                                          named(feedback_pipeline, kept["labels"])]))
        assert kwargs == {"epochs": 1, "lr": 0.05, "verbose": False, "mode": "classification"}
        assert fits == [] and feedback_pipeline.tfidf.vocabulary_ is vocabulary
        assert len(learner.learned_from_feedback) == 3
        lines = capsys.readouterr().out.splitlines()
        assert lines[:2] == ["", "[🔄] Consolidating 3 supervised memories..."]
        assert lines[-1] == "[✅] Supervised memories consolidated!"

    def test_only_the_newest_hundred_are_consolidated(self, learner, feedback_pipeline, recorded, capsys):
        texts = [f"report number {k}" for k in range(105)]
        learner.learned_from_feedback.extend({"input": t, "label": "work"} for t in texts)
        learner.consolidate_supervised_memories()
        (args, _), = recorded.calls
        rows = feedback_pipeline.data_preparation(texts[5:])[1]
        np.testing.assert_array_equal(args[0][:len(rows)], rows)
        assert len(args[0]) == len(rows) + len(feedback_pipeline.lesson_rehearsal["X"])
        assert "[🔄] Consolidating 100 supervised memories..." in capsys.readouterr().out
        assert len(learner.learned_from_feedback) == 105

    def test_failure_in_training_is_reported(self, learner, feedback_pipeline, capsys):
        feedback_pipeline.model3 = None
        learner.learned_from_feedback.append({"input": "open report", "label": "work"})
        assert learner.consolidate_supervised_memories() is None
        assert capsys.readouterr().out.splitlines()[-1] == (
            "[❌] Error during memory consolidation: 'NoneType' object has no attribute 'prediction'")

    def test_unknown_label_is_reported(self, learner, feedback_pipeline, recorded, capsys):
        learner.learned_from_feedback.append({"input": "open report", "label": "nowhere"})
        learner.consolidate_supervised_memories()
        assert capsys.readouterr().out.splitlines()[-1] == "[❌] Error during memory consolidation: 'nowhere'"
        assert recorded.calls == []


def test_ten_corrections_at_the_console(learner, feedback_pipeline, answers, capsys):
    titles = ["Quarterly report - Editor", "Coffee break timer", "Chess game online", "Budget sheet",
              "Lunch break menu", "Board game rules", "Meeting notes", "Short break", "Puzzle game", "Email inbox"]
    labels = ["work", "break", "game", "work", "break", "game", "work", "break", "game", "work"]
    prompts = answers(["explain", labels[0], *labels[1:]])
    main_lr = feedback_pipeline.model3.lr
    for title in titles:
        learner.supervised_learning = True
        details = {"input_text": title, "final_label": "game", "final_confidence": 0.1}
        assert learner.analyze_with_feedback(details, title, None, None, None, "because", batch_size=2) is False
        assert learner.supervised_learning is False
    out = capsys.readouterr().out
    assert len(prompts) == 11
    assert len(learner.learned_from_feedback) == 10 and learner.feedback_buffer == []
    assert [r["label"] for r in learner.learned_from_feedback] == labels
    assert [(layer.input_size, layer.output_size) for layer in feedback_pipeline.focused_mlp.layers] == [(32, 8), (8, 3)]
    assert "[🔄] Buffer full with 10 feedback examples. Starting batch training..." in out
    assert out.index("[✅] Batch training complete") < out.index("[🔄] Consolidating 10 supervised memories...")
    assert "[✅] Supervised memories consolidated!" in out
    assert feedback_pipeline.memory["supervised_memory"][1] == "work"
    assert feedback_pipeline.model3.lr == main_lr == 0.05
    rows = feedback_pipeline.data_preparation(titles)[1]
    learned = feedback_pipeline.focused_mlp.prediction(rows).argmax(axis=1)
    # Learned beside the kept rows, at the network's own rate and for a bounded number of epochs.
    assert np.mean(learned == [feedback_pipeline.label_map[label] for label in labels]) >= 0.8


def test_a_new_label_at_the_console_is_said_and_not_learned(learner, feedback_pipeline, recorded, answers, capsys):
    prompts = answers(["social"])
    learner.supervised_learning = True
    details = {"input_text": "chat with friends", "final_label": "game", "final_confidence": 0.1}
    assert learner.analyze_with_feedback(details, "chat with friends", None, None, None, "because") is False
    out = capsys.readouterr().out
    assert len(prompts) == 1
    assert ("[-] Not learned: 'social' is not one of the labels this pipeline's models answer ('break', 'game', "
            "'work')") in out
    assert "Assigning Training" not in out and "Learning:" not in out
    assert feedback_pipeline.label_map == {"break": 0, "game": 1, "work": 2}
    assert recorded.calls == []
    assert learner.learned_from_feedback == [] and learner.supervised_learning is True  # asked again next time


def test_class_index_outside_the_target_is_refused(learner, feedback_pipeline, recorded, no_consolidation, capsys):
    feedback_pipeline.label_map = {"work": -1, "break": 0}
    with pytest.raises(ValueError, match="class index -1"):
        learner._learn_from_feedback("open report", "work", wrong())
    assert recorded.calls == []
    learner.learned_from_feedback.append({"input": "open report", "label": "work"})
    del learner.consolidate_supervised_memories
    learner.consolidate_supervised_memories()
    assert "[❌] Error during memory consolidation: label_map gives label 'work' the class index -1" in (
        capsys.readouterr().out)
