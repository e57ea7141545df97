"""A console lesson teaches its title and unlearns nothing: the other titles keep their answers
(held-out accuracy within a point for one lesson, two for ten), every taught title keeps its
label after later lessons and after a restore in a new process, a lesson that confirms an
answer moves nothing, and a lesson that cannot be learned says so and changes nothing."""
import builtins
import contextlib
import io
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
from title_data import LABELS, make_titles  # noqa: E402

MEMORY = "lessons_keep_answers"
LABEL_MAP = {lab: i for i, lab in enumerate(LABELS)}
NAMES = {i: lab for lab, i in LABEL_MAP.items()}


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def answers(p, titles):
    rows = np.asarray(quiet(p.prediction_batch, list(titles)), dtype=float)
    assert rows.shape == (len(titles), len(LABEL_MAP)) and np.isfinite(rows).all()
    return [NAMES[int(i)] for i in rows.argmax(axis=1)]


def teach(p, title, label):
    """The console's lesson: an uncertain decision and `label` typed at the prompt; the log."""
    explainer = p.ensemble.explainer
    old = builtins.input
    builtins.input = lambda prompt="": label
    try:
        explainer.supervised_learning = True
        details = {"final_confidence": 0.05, "final_label": "?", "input_text": title}
        with contextlib.redirect_stdout(io.StringIO()) as log:
            explainer.analyze_with_feedback(details, title, None, None, None, "expl")
        return log.getvalue()
    finally:
        builtins.input = old


@contextlib.contextmanager
def restored(name=MEMORY):
    p = cim.IntegratedPipeline(memory_name=name)
    p.autonomous = True
    try:
        assert quiet(p.load_model_memory)[0]
        yield p
    finally:
        quiet(p.distribution.stop)


def accuracy(got, truth, skip):
    keep = [k for k in range(len(truth)) if k not in skip]
    return np.mean([got[k] == truth[k] for k in keep])


@pytest.fixture(scope="session")
def lesson_store(recipe_in_folder, tmp_path_factory):
    """The recipe on 600 titles of fourteen kinds, saved once; 400 held-out titles with the
    trained pipeline's answers, the ones it gets wrong and right."""
    data = make_titles(600, 4)
    with recipe_in_folder(tmp_path_factory.mktemp("lessons"), MEMORY, data, LABEL_MAP, hidden=32,
                          mlp_epochs=60) as (p, _):
        quiet(p.save_weights, MEMORY)
        held = make_titles(400, 11)
        titles, truth = [t for t, _ in held], [lab for _, lab in held]
        base = answers(p, titles)
    wrong = [k for k in range(len(titles)) if base[k] != truth[k]]
    right = [k for k in range(len(titles)) if base[k] == truth[k]]
    assert accuracy(base, truth, ()) > 0.6 and len(wrong) >= 10
    return titles, truth, base, wrong, right


@pytest.mark.parametrize("nth", range(4))
def test_one_true_lesson_moves_the_other_titles_by_at_most_a_point(lesson_store, nth):
    titles, truth, base, wrong, _ = lesson_store
    k = wrong[nth]
    with restored() as p:
        log = teach(p, titles[k], truth[k])
        after = answers(p, titles)
        assert accuracy(after, truth, {k}) >= accuracy(base, truth, {k}) - 0.01
        assert after[k] == truth[k]
        assert quiet(p.predict_single, titles[k])["prediction"] == truth[k]
        assert f"[✅] Learned: '{titles[k]}' → {truth[k]}" in log
        assert "The MLP learned the corrected row" in log, log[-2000:]


def test_a_confirming_lesson_moves_nothing(lesson_store):
    titles, truth, base, _, right = lesson_store
    k = right[0]
    with restored() as p:
        teach(p, titles[k], truth[k])
        after = answers(p, titles)
    assert sum(a != b for a, b in zip(after, base)) <= 2


RESTORE_AND_ASK = textwrap.dedent("""
    import contextlib, io, json, sys
    import CorvantisIntegratedModule as cim
    name, titles = sys.argv[1], json.loads(sys.argv[2])
    with contextlib.redirect_stdout(io.StringIO()):
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        loaded = bool(p.load_model_memory()[0])
        alone = [p.predict_single(t)["prediction"] for t in titles]
        rows = p.prediction_batch(titles).argmax(axis=1).tolist()
        kept = p.lesson_rehearsal is not None
        p.distribution.stop()
    print(json.dumps({"loaded": loaded, "alone": alone, "rows": rows, "kept": kept}))
""")


def test_ten_lessons_keep_the_others_and_every_taught_title_after_a_restart(lesson_store):
    titles, truth, base, wrong, _ = lesson_store
    taught = wrong[:10]
    name = MEMORY + "_ten"
    with restored() as p:
        for k in taught:
            teach(p, titles[k], truth[k])
        after = answers(p, titles)
        assert accuracy(after, truth, set(taught)) >= accuracy(base, truth, set(taught)) - 0.02
        assert [after[k] for k in taught] == [truth[k] for k in taught]
        assert [quiet(p.predict_single, titles[k])["prediction"] for k in taught] == [truth[k] for k in taught]
        # Other titles asked in between do not take a taught title's answer away.
        answers(p, [titles[k] for k in wrong[10:30]])
        manager = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
        manager.config.max_cpu_percent = 100
        try:
            with contextlib.redirect_stdout(io.StringIO()):
                assert manager.start()
                managed = [manager.predict(titles[k])["prediction"] for k in taught]
        finally:
            quiet(manager.stop, timeout=5, force=True)
        assert managed == [truth[k] for k in taught]
        p.memory_name = name
        quiet(p.save_weights, name)
    done = subprocess.run([sys.executable, "-c", RESTORE_AND_ASK, name, json.dumps([titles[k] for k in taught])],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    record = json.loads(done.stdout.strip().splitlines()[-1])
    assert record["loaded"] and record["kept"]
    assert record["alone"] == [truth[k] for k in taught]
    assert [NAMES[i] for i in record["rows"]] == [truth[k] for k in taught]


def drop_kept_rows(name):
    """The store as a release before kept rows wrote it: the state's section is gone."""
    changed = 0
    for path in Path(os.environ["CIM_DB_DIR"]).iterdir():
        try:
            with contextlib.closing(sqlite3.connect(path)) as db:
                rows = db.execute("SELECT id, weights FROM weight_storage WHERE memory_name = ? AND "
                                  "model_type = 'pipeline_state' AND is_active = 1", (name,)).fetchall()
                for row_id, text in rows:
                    record = json.loads(text)
                    assert record["state"].pop("lesson_rehearsal") is not None
                    db.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (json.dumps(record), row_id))
                    changed += 1
                db.commit()
        except sqlite3.DatabaseError:
            continue
    assert changed == 1


def test_a_save_without_kept_rows_restores_and_its_lessons_still_teach(lesson_store):
    titles, truth, _, wrong, _ = lesson_store
    name = MEMORY + "_older"
    with restored() as p:
        p.memory_name = name
        quiet(p.save_weights, name)
    drop_kept_rows(name)
    with restored(name) as p:
        assert p.lesson_rehearsal is None
        k = wrong[0]
        log = teach(p, titles[k], truth[k])
        assert "[✅] Learned:" in log and "keeps no rows of the classes" in log
        assert quiet(p.predict_single, titles[k])["prediction"] == truth[k]
        assert answers(p, [titles[k]]) == [truth[k]]


def test_a_save_refuses_kept_rows_its_restore_would_refuse(lesson_store):
    titles, truth, _, _, _ = lesson_store
    name = MEMORY + "_refused"
    with restored() as p:
        kept = p.lesson_rehearsal
        for bad in ({"X": np.full_like(kept["X"], np.nan), "labels": kept["labels"]},
                    {"X": kept["X"][:, :5], "labels": kept["labels"]},
                    {"X": kept["X"], "labels": kept["labels"][:-1] + ["no such label"]}):
            p.lesson_rehearsal = bad
            with pytest.raises(ValueError, match="rows lessons learn beside"):
                quiet(p.save_weights, name)
        p.lesson_rehearsal = kept
        quiet(p.save_weights, name)


def test_a_wordless_title_is_said_not_learned_and_changes_nothing(lesson_store):
    titles, truth, base, _, _ = lesson_store
    with restored() as p:
        weights = [layer.W.copy() for layer in p.model3.layers]
        memory = dict(p.memory)
        log = teach(p, "", "mail")
        assert "Learned" not in log and "[-] Not learned: ''" in log
        assert all(np.array_equal(w, layer.W) for w, layer in zip(weights, p.model3.layers))
        assert p.memory.keys() == memory.keys() and p.ensemble.explainer.learned_from_feedback == []
        assert answers(p, titles[:50]) == base[:50]
        quiet(p.save_weights, MEMORY + "_wordless")


def test_a_lesson_the_data_gate_refuses_says_so_and_changes_nothing(recipe_in_folder, tmp_path):
    data = [("main.py - Code", "code editor"), ("utils.py - Code", "code editor"),
            ("Inbox - Mail", "mail"), ("Re: plan - Mail", "mail"),
            ("ana - Chat", "chat"), ("ben - Chat", "chat"),
            ("report.docx - Writer", "document"), ("notes.docx - Writer", "document")]
    label_map = {lab: i for i, lab in enumerate(dict.fromkeys(lab for _, lab in data))}
    with recipe_in_folder(tmp_path, "lesson_refused", data, label_map, hidden=16, mlp_epochs=20) as (p, _):
        before = [quiet(p.predict_single, t)["prediction"] for t, _ in data]
        weights = [layer.W.copy() for layer in p.model3.layers]
        settings = (p.model3.lr, p.model3.temp_anisotropy_sample, p.model3.temp_CMR_sample)
        # Kept rows of titles with no features: the rows a lesson trains on are mostly empty, and
        # the MLP's data gate refuses them (their CME is below its floor).
        p.lesson_rehearsal = {"X": np.zeros((20, p.model3.layers[0].W.shape[0])),
                              "labels": [list(label_map)[k % 4] for k in range(20)]}
        log = teach(p, "weekly sync - Teams", "chat")
        assert "MLP Training not allowed" in log, log[-2000:]
        assert "Learned" not in log and "[-] Not learned: 'weekly sync - Teams' → chat" in log, log[-2000:]
        assert all(np.array_equal(w, layer.W) for w, layer in zip(weights, p.model3.layers))
        assert (p.model3.lr, p.model3.temp_anisotropy_sample, p.model3.temp_CMR_sample) == settings
        assert not any(str(k).startswith("MW_lesson") for k in p.memory) and p._lessons == {}
        assert p.ensemble.explainer.learned_from_feedback == [] and p.ensemble.explainer.feedback_buffer == []
        assert [quiet(p.predict_single, t)["prediction"] for t, _ in data] == before
        quiet(p.save_weights, "lesson_refused")
