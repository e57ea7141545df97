"""Lessons are the pipeline's own table, a taught title's row key -> its label by name: they
cost nothing per answer (no record grows, no gate compares a question with them), every road
answers a taught title its label with that label's own confidence, a later training that
renumbers or swaps labels keeps the label, one that drops it retires the lesson with a line,
and a restart (an older save's one-hot lessons too) brings them back."""
import asyncio  # noqa: F401  (the async manager runs its own loop)
import contextlib
import hashlib
import io
import sqlite3
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import _core

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
from title_data import make_titles  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_lesson_rows import edit_state, fields  # noqa: E402

CLASSES = ["mail", "code editor", "chat"]
LABEL_MAP = {lab: i for i, lab in enumerate(CLASSES)}  # not in sorted order


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def teach(p, title, label):
    """The lesson's own entry (what the console calls once the label is typed); its log."""
    with contextlib.redirect_stdout(io.StringIO()) as log:
        p.ensemble.explainer._learn_from_feedback(title, label, {"final_label": "?", "final_confidence": 0.05})
    return log.getvalue()


def data_of(classes, count=60, seed=3):
    return [(t, lab) for t, lab in make_titles(600, seed) if lab in classes][:count]


@pytest.fixture
def small(recipe_in_folder, tmp_path):
    """The recipe on 60 titles of three kinds (a map not in sorted order), with titles it was
    not trained on."""
    data = data_of(CLASSES)
    with recipe_in_folder(tmp_path, "lesson_table", data, dict(LABEL_MAP), mlp_epochs=15) as (p, _):
        held = [t for t, lab in make_titles(3000, 21) if lab in CLASSES and (t, lab) not in data]
        yield p, held


def other_label(p, title):
    """A label the pipeline does not answer for `title` now (so the lesson is what answers it)."""
    row = np.asarray(quiet(p.prediction_batch, [title]))[0]
    names = {i: lab for lab, i in p.label_map.items()}
    return names[int(np.argsort(row)[0])]


def newest_record_sizes(p):
    """The bytes of the newest record of each kind the store holds for the pipeline's memory
    (its writer flushed first)."""
    quiet(p.storage.flush)
    with contextlib.closing(sqlite3.connect(p.storage.get_database_path())) as db:
        rows = db.execute("SELECT model_type, length(model_data) FROM model_storage WHERE memory_name = ? "
                          "ORDER BY id", (p.memory_name,)).fetchall()
    return dict(rows)


def test_lessons_cost_no_record_size_and_no_comparison_per_answer(small, monkeypatch):
    p, held = small
    asked = held[:4]
    # Titles of any kind (a lesson confirming the MLP's answer teaches one of its labels), each
    # with a row of its own.
    pool = [t for t in dict.fromkeys(t for t, _ in make_titles(3000, 22)) if t not in asked]
    keys = {}
    for title, row in zip(pool, np.asarray(p.data_preparation(pool)[1], dtype=float)):
        if row.any():
            keys.setdefault(row_key(row), title)
    taught_titles = list(keys.values())[:1000]
    assert len(taught_titles) == 1000
    own_cosine = p.cosine_robust_similarity
    compared = []
    monkeypatch.setattr(p, "cosine_robust_similarity", lambda a, b: compared.append(1) or own_cosine(a, b))
    # A confirming lesson is the quickest (the MLP already answers it); it writes its entry too.
    answers = np.asarray(quiet(p.mlp_predict, taught_titles)).argmax(axis=1)
    names = {i: lab for lab, i in p.label_map.items()}

    measured = {}
    done = 0
    for count in (0, 100, 1000):
        for title, idx in zip(taught_titles[done:count], answers[done:count]):
            teach(p, title, names[int(idx)])
        done = count
        compared.clear()
        for title in asked:
            quiet(p.predict_single, title)
        quiet(p.prediction_batch, asked)
        measured[count] = (newest_record_sizes(p), len(compared))
        assert len(p._lessons) == count
        assert not any(str(k).startswith("MW_lesson") for k in p.memory)
    base_size = measured[0][0]
    assert base_size, "no answer was written"
    # The record of an answer after 100 and 1,000 lessons is the size it had before any: no
    # lesson rides on it, nor the console's last one.
    assert measured[1000][0] == measured[100][0] == base_size, measured
    # No question is compared with a lesson: the comparisons of five questions do not follow
    # the number of lessons (with a comparison per lesson they would be thousands).
    assert measured[1000][1] == measured[100][1] < 100, measured
    # and the lessons answer: a few of them, alone and in one batch
    sample = taught_titles[::97]
    rows = np.asarray(quiet(p.prediction_batch, sample))
    assert [names[int(i)] for i in rows.argmax(axis=1)] == [names[int(answers[taught_titles.index(t)])]
                                                          for t in sample]


def road_answers(p, titles):
    """(label, confidence) of each title on every road: predict_single, prediction_batch, the
    manager's regular and advanced roads, and the async manager."""
    names = {i: lab for lab, i in p.label_map.items()}
    out = {}
    with contextlib.redirect_stdout(io.StringIO()):
        singles = [p.predict_single(t) for t in titles]
        out["predict_single"] = [(r["prediction"], r["confidence"]) for r in singles]
        rows = np.asarray(p.prediction_batch(titles), dtype=float)
        out["prediction_batch"] = [(names[int(r.argmax())], float(r.max())) for r in rows]
        manager = cim.PipelinePredictionManager(p, "no_labels.csv")
        regular = manager.regular_prediction_method(titles=titles, label_map=dict(p.label_map), rules=[])
        out["regular"] = [(r["predicted"], float(r["confidence"])) for r in regular]
        advanced, _, _ = manager.advanced_prediction_method(titles, dict(p.label_map), [])
        out["advanced"] = [(r["predicted"], float(r["confidence"])) for r in advanced[:len(titles)]]
        asyncm = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
        asyncm.config.max_cpu_percent = 100
        try:
            assert asyncm.start()
            out["async manager"] = [(r["prediction"], r["confidence"]) for r in (asyncm.predict(t) for t in titles)]
        finally:
            asyncm.stop(timeout=5, force=True)
    return out


def assert_every_road(p, taught):
    titles = [t for t, _ in taught]
    for road, got in road_answers(p, titles).items():
        assert [g[0] for g in got] == [lab for _, lab in taught], road
        assert [g[1] for g in got] == pytest.approx([1.0] * len(taught)), road


@pytest.mark.parametrize("kept_rows", [True, False], ids=["kept rows", "no kept rows"])
@pytest.mark.parametrize("lessons", [2, 10])
def test_every_road_answers_every_taught_title_its_label(small, lessons, kept_rows):
    p, held = small
    if not kept_rows:  # a pipeline of an earlier save: no rows of its classes to learn beside
        p.lesson_rehearsal, p.texts, p.labels = None, None, None
    taught = []
    for title in held[:lessons]:
        label = other_label(p, title)
        log = teach(p, title, label)
        assert f"[✅] Learned: '{title}' → {label}" in log, log[-2000:]
        taught.append((title, label))
    assert len(p._lessons) == lessons
    assert_every_road(p, taught)


ROW_FORMS = {
    "float32 (a question's own row)": lambda r: np.ascontiguousarray(r, dtype=np.float32),
    "float64": lambda r: np.ascontiguousarray(r, dtype=np.float64),
    "big-endian float64": lambda r: np.ascontiguousarray(r, dtype=">f8"),
    "a column of a Fortran-ordered pair": lambda r: np.asfortranarray(np.vstack([r, r]).astype(np.float32))[:1],
    "every other value of a wider row": lambda r: np.repeat(r.astype(np.float64), 2, axis=1)[:, ::2],
    "float16 of a row it holds exactly": lambda r: r.astype(np.float16),
    "a list": lambda r: r.astype(np.float64).tolist(),
}


@pytest.mark.parametrize("form", list(ROW_FORMS))
def test_a_taught_row_is_found_in_whatever_form_the_question_brings_it(small, form):
    p, held = small
    title = held[0]
    label = other_label(p, title)
    teach(p, title, label)
    ids, X = quiet(p.data_preparation, [title])
    row = np.asarray(X)[:1]
    if form.startswith("float16"):
        row = row.astype(np.float16).astype(row.dtype)  # the row a float16 copy holds exactly
        p._lessons = {lesson_key(row): label}
    found = quiet(p.model_memory_gate, ids, ROW_FORMS[form](row), i=5)
    assert found is not None, form
    assert np.asarray(found).ravel().tolist() == np.eye(len(p.label_map))[p.label_map[label]].tolist()
    # An untaught row in the same form finds nothing.
    other = np.asarray(quiet(p.data_preparation, [held[1]])[1])[:1]
    found = quiet(p.model_memory_gate, ids, ROW_FORMS[form](other), i=5)
    assert found is None or np.asarray(found).ravel().tolist() != np.eye(len(p.label_map))[p.label_map[label]].tolist()


def test_the_regular_road_takes_label_and_confidence_from_one_row(small):
    p, held = small
    titles = held[:12]
    with contextlib.redirect_stdout(io.StringIO()):
        manager = cim.PipelinePredictionManager(p, "no_labels.csv")
        results = manager.regular_prediction_method(titles=titles, label_map=dict(p.label_map), rules=[],
                                                    show_proba=True)
    for r in results:
        top = r["top_predictions"][0]
        assert (r["predicted"], r["confidence"]) == (top["label"], pytest.approx(top["confidence"])), r


ROLES = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    sys.path.insert(0, BENCH)
    sys.path.insert(0, TESTS)
    from title_data import make_titles
    import test_lesson_table as t
    import CorvantisIntegratedModule as cim
    out, role = sys.argv[1], sys.argv[2]
    record = {}
    TAUGHT = "Re: invoice - kim@mail.test - Mail"
    def trained_on(classes, label_map, seed):
        data = [(x, lab) for x, lab in make_titles(900, seed) if lab in classes][:80]
        with contextlib.redirect_stdout(io.StringIO()) as log:
            p.integrated_training(titles=data, label_map=label_map)
        return log.getvalue()
    np.random.seed(0)
    p = cim.IntegratedPipeline(memory_name="lesson_names")
    p.autonomous = True
    p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 15, 0.1, 1
    FOUR = t.CLASSES + ["video call"]
    if role == "train":
        trained_on(FOUR, {lab: i for i, lab in enumerate(FOUR)}, 4)
        t.teach(p, TAUGHT, "chat")
        # renumbered: sorted order, chat first
        trained_on(FOUR, {}, 4)
        record["renumbered"] = {"map": p.label_map, "roads": t.road_answers(p, [TAUGHT])}
        # a label swapped for one that sorts before every other
        log = trained_on(t.CLASSES + ["calendar"], {}, 5)
        record["swapped"] = {"map": p.label_map, "roads": t.road_answers(p, [TAUGHT]), "log": log}
        t.quiet(p.save_weights, "lesson_names")
    elif role == "restore":
        record["loaded"] = bool(t.quiet(p.load_model_memory)[0])
        record["restored"] = {"map": p.label_map, "roads": t.road_answers(p, [TAUGHT])}
        record["untaught keys"] = t.keys_asked(p, ["Pull request #12 - git - Code"])
        # the console's last lesson travels with the whole save (no answer's record carries it)
        last = p.memory.get("supervised_memory")
        record["last lesson"] = None if last is None else [np.asarray(last[0]).shape, last[1]]
        # a training whose labels no longer hold "chat" retires its lesson, in one line
        t.teach(p, "weekly sync - Teams", "chat")
        log = trained_on(["mail", "code editor", "calendar", "video call"], {}, 6)
        record["dropped"] = {"lessons": len(p._lessons), "lines": [l for l in log.splitlines() if "retired" in l]}
        # nothing kept under the dropped label stays, and the save writes
        record["kept labels"] = sorted({str(lab) for rows in (p.lesson_rehearsal, p.lesson_corrections)
                                        if rows is not None for lab in rows["labels"]})
        t.quiet(p.save_weights, "lesson_names")
    elif role == "after drop":
        record["loaded"] = bool(t.quiet(p.load_model_memory)[0])
        record["lessons"] = len(p._lessons)
        record["map"] = p.label_map
        record["answer"] = t.quiet(p.predict_single, "weekly sync - Teams")["prediction"]
    with open(out + ".json", "w") as f:
        json.dump(record, f, default=str)
    """
)


def test_a_lesson_keeps_its_label_by_name_through_trainings_and_a_restart(run_role):
    script = f"TESTS = {str(Path(__file__).parent)!r}\n" + ROLES
    _, first = run_role(script, "train", "train")
    renumbered = first["renumbered"]
    assert renumbered["map"] == {"chat": 0, "code editor": 1, "mail": 2, "video call": 3}
    swapped = first["swapped"]
    assert swapped["map"] == {"calendar": 0, "chat": 1, "code editor": 2, "mail": 3}
    assert "retired" not in swapped["log"]
    for step in (renumbered, swapped):
        for road, got in step["roads"].items():
            assert got[0][0] == "chat" and got[0][1] == pytest.approx(1.0), (road, step)
    _, second = run_role(script, "restore", "restore")
    assert second["loaded"] is True
    assert second["last lesson"] == [[1, 1024], "chat"]
    for road, got in second["restored"]["roads"].items():
        assert got[0][0] == "chat" and got[0][1] == pytest.approx(1.0), road
    # The restored fingerprints rule the untaught title out: no road asks its row's key.
    assert second["untaught keys"] == 0
    dropped = second["dropped"]
    assert dropped["lessons"] == 0
    assert len(dropped["lines"]) == 1 and "2 lessons retired" in dropped["lines"][0] and "'chat'" in \
        dropped["lines"][0], dropped
    assert "chat" not in second["kept labels"], second["kept labels"]
    _, third = run_role(script, "after drop", "after drop")
    assert third["loaded"] is True and third["lessons"] == 0
    assert "chat" not in third["map"] and third["answer"] in third["map"]


def row_key(row):
    """The key an earlier release kept a lesson's row under in the memory: its whole values."""
    row = np.ascontiguousarray(row, dtype="<f8").reshape(1, -1) + 0.0  # one key for both zeros
    return "sha256:" + hashlib.sha256(b"1x%d:" % row.shape[1] + row.tobytes()).hexdigest()


def lesson_key(row):
    """The key the lesson table keeps a title under: its width and its non-zero values."""
    row = np.ascontiguousarray(row, dtype="<f8").ravel()
    data = b"1x%d:nonzero:" % row.size + b"".join(
        np.array([i], dtype="<u8").tobytes() + row[i:i + 1].tobytes() for i in np.flatnonzero(row))
    return "sha256:" + hashlib.sha256(data).hexdigest()


def test_an_older_save_restores_its_one_hot_lessons_into_the_table(small):
    p, held = small
    title = held[0]
    label = other_label(p, title)
    # What an earlier release kept: the one-hot row of the label's index in the memory.
    X = np.asarray(p.data_preparation([title])[1], dtype=float)
    onehot = np.eye(len(p.label_map))[[p.label_map[label]]]
    p.memory["MW_lesson:" + row_key(X)] = (X, onehot)
    assert p._lessons == {}
    quiet(p.save_weights, "lesson_table")
    q = cim.IntegratedPipeline(memory_name="lesson_table")
    q.autonomous = True
    try:
        assert quiet(q.load_model_memory)[0]
        assert q._lessons == {lesson_key(X): label}
        assert not any(str(k).startswith("MW_lesson") for k in q.memory)
        assert quiet(q.predict_single, title)["prediction"] == label
    finally:
        quiet(q.distribution.stop)


@pytest.mark.parametrize("stored, why", [
    ({"not a key": "chat"}, "no title's row key"),
    ({"sha256:" + "0" * 64: 3.5}, "no label's name"),
], ids=["key", "label"])
def test_a_save_refuses_a_lesson_table_its_restore_would_refuse(small, stored, why):
    p, _ = small
    p._lessons.update(stored)
    with pytest.raises(ValueError, match=why):
        quiet(p.save_weights, "lesson_table")


@pytest.mark.parametrize("entry", ["train_mlp_model", "train_transformer"])
def test_a_training_that_drops_the_taught_label_retires_its_lessons_in_one_line(small, entry):
    p, held = small
    for title in held[:2]:
        teach(p, title, "chat")
    kept = held[2]
    teach(p, kept, "mail")
    classes = ["mail", "code editor", "calendar"]
    data = data_of(classes, seed=8)
    if entry == "train_transformer":
        # It trains the Transformer alone, and the MLP never learned 'calendar': refused, and the
        # lessons stay with the models they taught.
        before = dict(p._lessons)
        with pytest.raises(ValueError, match="train_transformer trains only the Transformer"):
            quiet(p.train_transformer, data, [], {lab: i for i, lab in enumerate(classes)})
        assert p._lessons == before
        assert quiet(p.predict_single, held[0])["prediction"] == "chat"
        return
    with contextlib.redirect_stdout(io.StringIO()) as log:
        getattr(p, entry)(titles=data, rules=[], label_map={lab: i for i, lab in enumerate(classes)})
    lines = [line for line in log.getvalue().splitlines() if "retired" in line]
    assert lines == ["[=] 2 lessons retired: the models no longer answer the label 'chat' they taught, so those "
                     "titles answer as the models do"], lines
    assert list(p._lessons.values()) == ["mail"]
    assert quiet(p.predict_single, kept)["prediction"] == "mail"
    assert keys_asked(p, held[3:6]) == 0  # the retired lessons' fingerprints went with them
    # Nothing is kept under the dropped label (rows, corrections): no later lesson or save reads it.
    assert "chat" not in {lab for rows in (p.lesson_rehearsal, p.lesson_corrections) if rows is not None
                          for lab in rows["labels"]}
    # The retraining's state saves, and a fresh pipeline restores it without the dropped label.
    quiet(p.save_weights, "lesson_table")
    q = cim.IntegratedPipeline(memory_name="lesson_table")
    q.autonomous = True
    try:
        assert quiet(q.load_model_memory)[0]
        assert "chat" not in q.label_map and list(q._lessons.values()) == ["mail"]
        assert quiet(q.predict_single, kept)["prediction"] == "mail"
    finally:
        quiet(q.distribution.stop)


def test_labels_that_are_numpy_integers_are_taught_saved_and_restored(recipe_in_folder, tmp_path):
    data = [(t, np.int64(LABEL_MAP[lab])) for t, lab in data_of(CLASSES)]
    label_map = {np.int64(i): i for i in range(len(CLASSES))}
    held = [t for t, lab in make_titles(3000, 21) if lab in CLASSES][:2]
    with recipe_in_folder(tmp_path, "numpy_labels", data, label_map, mlp_epochs=15) as (p, _):
        taught = {title: other_label(p, title) for title in held}
        for title, label in taught.items():
            teach(p, title, label)
        quiet(p.save_weights, "numpy_labels")
        q = cim.IntegratedPipeline(memory_name="numpy_labels")
        q.autonomous = True
        try:
            assert quiet(q.load_model_memory)[0]
            assert sorted(q._lessons.values()) == sorted(taught.values())
            for title, label in taught.items():
                assert quiet(q.predict_single, title)["prediction"] == label
        finally:
            quiet(q.distribution.stop)


def keys_asked(p, titles):
    """How many row keys the lesson table is asked for while predict_single and
    prediction_batch answer these titles."""
    before = _core._lesson_keys_asked()
    for title in titles:
        quiet(p.predict_single, title)
    quiet(p.prediction_batch, list(titles))
    return _core._lesson_keys_asked() - before


def saved_and_restored(edit):
    """The lessons of a pipeline saved as "lesson_table", its state edited by `edit`, restored in
    a fresh pipeline (stopped by the caller)."""
    def restore(p):
        quiet(p.save_weights, "lesson_table")
        if edit:
            edit_state("lesson_table", edit)
        q = cim.IntegratedPipeline(memory_name="lesson_table")
        q.autonomous = True
        assert quiet(q.load_model_memory)[0]
        return q
    return restore


def set_prints(value):
    def edit(state):
        if value is None:
            state.pop("lesson_prints")
        else:
            state["lesson_prints"] = value(fields(state["lesson_prints"]))
    return edit


def typed(record):
    return {"__d": list(record.items())}


def replaced_by_hand(p):
    p._lessons = dict(p._lessons)
    return p


# How the taught lessons came to the pipeline that answers, and whether its fingerprints answer
# for its table (then an untaught title costs no key).
LESSON_SOURCES = {
    "taught here": (lambda p: p, True),
    "saved and restored": (saved_and_restored(None), True),
    "a save from before fingerprints": (saved_and_restored(set_prints(None)), False),
    "prints of another count": (saved_and_restored(set_prints(lambda r: typed(dict(r, prints=r["prints"][16:])))),
                                False),
    "prints of another scheme": (saved_and_restored(set_prints(lambda r: typed(dict(r, scheme="other")))), False),
    "prints that are no digits": (saved_and_restored(set_prints(lambda r: typed(dict(r, prints="z" * len(r["prints"]))))),
                                  False),
    "prints that are no object": (saved_and_restored(set_prints(lambda r: 7)), False),
    "a table replaced by hand": (replaced_by_hand, False),
}


@pytest.mark.parametrize("source", list(LESSON_SOURCES))
def test_fingerprints_spare_an_untaught_title_its_key_only_while_they_answer_for_the_table(small, source):
    p, held = small
    taught = [(title, other_label(p, title)) for title in held[:2]]
    for title, label in taught:
        teach(p, title, label)
    make, whole = LESSON_SOURCES[source]
    q = make(p)
    try:
        assert q._lessons == p._lessons
        assert_every_road(q, taught)
        untaught = keys_asked(q, held[4:8])
        assert (untaught == 0) if whole else (untaught >= 8), untaught
        # A lesson written into the table by hand, past the fingerprints, answers all the same.
        title = held[3]
        label = other_label(q, title)
        q._lessons[lesson_key(np.asarray(quiet(q.data_preparation, [title])[1])[:1])] = label
        assert quiet(q.predict_single, title)["prediction"] == label
        assert keys_asked(q, held[4:6]) >= 4
        # and a lesson taught after that leaves them unasked: they no longer hold the whole table.
        teach(q, held[2], other_label(q, held[2]))
        assert keys_asked(q, held[4:6]) >= 4
    finally:
        if q is not p:
            quiet(q.distribution.stop)

