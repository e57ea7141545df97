"""A title the user taught at the console answers its taught label: alone, in any batch with
other titles, and after a restart in a new process. A stored answer the memory gates cannot
read (the label's text an earlier store kept) is no answer and fails no title."""
import textwrap

import numpy as np
import pytest

CLASSES = ["code editor", "mail", "chat"]

# (title, the label typed at the console)
TAUGHT = [
    ("weekly sync - Teams", "chat"),
    ("server.py - api - Code", "mail"),
    ("Re: invoice - ana@mail.test - Mail", "code editor"),
]

LESSONS = textwrap.dedent(
    """
    import builtins, contextlib, io, json, sys
    import numpy as np
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, role = sys.argv[1], sys.argv[2]
    CLASSES = {classes!r}
    TAUGHT = {taught!r}
    log = io.StringIO()
    record = {{"steps": []}}
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        data = [(t, lab) for t, lab in make_titles(600, 4) if lab in CLASSES][:27]
        others = [t for t, lab in make_titles(60, 11) if lab in CLASSES][:6]
        label_map = {{lab: i for i, lab in enumerate(CLASSES)}}
        p = cim.IntegratedPipeline(memory_name="lessons")
        p.autonomous = True
        if role == "train":
            p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 15, 0.1, 1
            p.integrated_training(titles=data, label_map=label_map)
            explainer = p.ensemble.explainer
            trained_titles = [t for t, _ in data]
            record["before"] = np.asarray(p.prediction_batch(trained_titles)).argmax(axis=1).tolist()
            record["truth"] = [label_map[lab] for _, lab in data]
            for title, typed in TAUGHT:
                builtins.input = lambda prompt="", typed=typed: typed
                explainer.supervised_learning = True
                details = {{"final_confidence": 0.05, "final_label": "code editor", "input_text": title}}
                explainer.analyze_with_feedback(details, title, None, None, None, "expl")
                alone = p.predict_single(title)
                batch = np.asarray(p.prediction_batch(others[:3] + [title] + others[3:]), dtype=float)
                record["steps"].append({{"title": title, "alone": alone["prediction"],
                                        "batch": batch.tolist(),
                                        "trained": np.asarray(p.prediction_batch(trained_titles)).argmax(
                                            axis=1).tolist()}})
            p.save_weights("lessons")
        else:
            record["loaded"] = bool(p.load_model_memory()[0])
        last = TAUGHT[-1][0]
        record["last_alone"] = p.predict_single(last)["prediction"]
        record["rows"] = np.asarray(p.prediction_batch(others + [last]), dtype=float).tolist()
    with open(out + ".json", "w") as f:
        # The lesson lines are kept whole: how much the later predictions print depends on the
        # machine's kernels, so a tail of the log may not reach back to them.
        lessons = [line for line in log.getvalue().splitlines() if "earned" in line]
        json.dump(dict(record, lessons=lessons, log=log.getvalue()[-6000:]), f, default=str)
    """
).format(classes=CLASSES, taught=TAUGHT)


def test_a_taught_title_answers_its_label_alone_in_a_batch_and_after_a_restart(run_role):
    _, first = run_role(LESSONS, "train", "train")
    # The first lesson teaches its title and leaves the training titles their answers: it may only
    # set one right that was wrong (the rows it learns beside are training titles).
    before, after, truth = first["before"], first["steps"][0]["trained"], first["truth"]
    assert all(a == b or a == t for a, b, t in zip(after, before, truth)), (before, after, truth)
    assert sum(a != b for a, b in zip(after, before)) <= 1
    for (title, typed), step in zip(TAUGHT, first["steps"]):
        assert step["title"] == title
        assert step["alone"] == typed, (title, step)
        batch = np.asarray(step["batch"])
        assert batch.shape == (7, 3) and np.isfinite(batch).all()
        assert CLASSES[int(batch[3].argmax())] == typed, (title, batch[3])
    assert first["last_alone"] == TAUGHT[-1][1]
    learned = [line for line in first["lessons"] if line.startswith("[✅] Learned: ")]
    assert [line.split(" (")[0] for line in learned] == [f"[✅] Learned: '{t}' → {typed}" for t, typed in TAUGHT], \
        first["lessons"]
    _, second = run_role(LESSONS, "restore", "restore")
    assert second["loaded"] is True, second["log"]
    assert second["last_alone"] == TAUGHT[-1][1]
    np.testing.assert_allclose(second["rows"], first["rows"], rtol=0, atol=1e-12)


@pytest.fixture
def trained(recipe_in_folder, tmp_path):
    import sys
    from pathlib import Path
    sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
    from title_data import make_titles
    data = [(t, lab) for t, lab in make_titles(400, 3) if lab in CLASSES][:60]
    label_map = {lab: i for i, lab in enumerate(CLASSES)}
    with recipe_in_folder(tmp_path, "unreadable", data, label_map, mlp_epochs=15) as (p, _):
        yield p, [t for t, _ in data[:5]]


# What an earlier store may have kept as a title's stored answer in place of a row of numbers.
UNREADABLE = ["chat", "", "[0.2, nan, 0.8]", [0.5, 0.5], "[1.0, 0.0]", None]


@pytest.mark.parametrize("stored", UNREADABLE, ids=repr)
def test_a_stored_answer_the_gates_cannot_read_fails_no_title(trained, stored, capsys):
    p, titles = trained
    expected = np.asarray(p.prediction_batch(titles), dtype=float)
    ids, X = p.data_preparation(titles[:1])
    for key, side in (("TW", ids), ("MW", X)):
        p.memory[key] = (side, stored)
    rows = np.asarray(p.prediction_batch(titles), dtype=float)
    assert rows.shape == expected.shape and np.isfinite(rows).all()
    assert (rows.argmax(axis=1) == expected.argmax(axis=1)).all()
    for key, side in (("TW", ids), ("MW", X)):
        p.memory[key] = (side, stored)
    assert p.predict_single(titles[0])["prediction"] in CLASSES
    capsys.readouterr()


def test_a_stored_answer_leaves_the_other_titles_rows_as_they_were(trained, capsys):
    # With the Transformer weighed in, its pass weighs each row by the rows beside it: the
    # rows the memory answers must not change what the models answer for the rest.
    p, titles = trained
    p.ensemble.member_weights = {"transformer": 0.4, "mlp": 0.6, "lstm": 0.0}
    first = np.asarray(p.prediction_batch(titles), dtype=float)
    for _ in range(2):  # the calls before store answers that later calls find in the memory
        np.testing.assert_array_equal(np.asarray(p.prediction_batch(titles), dtype=float), first)
    capsys.readouterr()
