"""The rows a lesson learns beside follow the MLP: every training keeps its own rows with their
labels by name, so later lessons never train the MLP back towards labels it no longer holds;
the earlier corrections stay among them; a whole save keeps them compactly and checks them on
restore, an older save's dense rows restore named by that save's map; a lesson and a restore
of one pipeline on two threads take turns."""
import base64
import contextlib
import io
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
import threading
import zlib
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from test_lessons_keep_other_answers import quiet, restored, teach  # noqa: E402
from title_data import make_titles  # noqa: E402  (bench/, put on the path by the module above)

NAME = "lesson_rows"
CLASSES = ["mail", "code editor", "chat"]
LABEL_MAP = {lab: i for i, lab in enumerate(CLASSES)}
DATA = [(t, lab) for t, lab in make_titles(600, 4) if lab in CLASSES][:27]
OTHERS = [t for t, lab in make_titles(300, 11) if lab in CLASSES][:12]
# Three mail titles that go to chat, of those train_mlp_model's split trains on (it holds a third
# out to validate, and a title held out keeps what the MLP learned of it before).
MOVED = [[k for k, (_, lab) in enumerate(DATA) if lab == "mail"][i] for i in (0, 3, 7)]


def store():
    return Path(os.environ["CIM_DB_DIR"]) / "activity_log.db"


def mlp_answers(p, titles):
    """The MLP's own answers (not the roads', which read the lessons), by name."""
    rows = np.asarray(p.model3.prediction(p.data_preparation(list(titles))[1]))
    names = {i: lab for lab, i in p.label_map.items()}
    return [names[int(i)] for i in rows.argmax(axis=1)]


def teach_against(p, titles):
    """A lesson on each title, each a label its MLP does not answer (so every one trains); the
    labels taught."""
    taught = []
    for title in titles:
        label = next(c for c in CLASSES if c != mlp_answers(p, [title])[0])
        teach(p, title, label)
        taught.append(label)
    return taught


@pytest.fixture(scope="module")
def saved(recipe_in_folder, tmp_path_factory):
    """The README recipe (a hidden layer of 64 units) on 27 titles of three kinds, saved."""
    with recipe_in_folder(tmp_path_factory.mktemp("lesson_rows"), NAME, DATA, LABEL_MAP, hidden=64) as (p, _):
        assert p.lesson_rehearsal is not None
        quiet(p.save_weights, NAME)
    return NAME


@pytest.mark.parametrize("label_map", [LABEL_MAP, {"chat": 0, "code editor": 1, "mail": 2}],
                         ids=["same map", "map numbered otherwise"])
@pytest.mark.parametrize("lessons", [3, 10])
def test_titles_train_mlp_model_relabelled_keep_their_label_through_later_lessons(saved, label_map, lessons):
    relabelled = [(t, "chat" if k in MOVED else lab) for k, (t, lab) in enumerate(DATA)]
    moved = [DATA[k][0] for k in MOVED]
    with restored(saved) as p:
        X = p.data_preparation([t for t, _ in relabelled])[1]
        np.random.seed(0)
        quiet(p.train_mlp_model, X=X, y=np.array([label_map[lab] for _, lab in relabelled]), label_map=label_map,
              train_epochs=400, lr=0.1)
        assert mlp_answers(p, moved) == ["chat"] * 3
        kept = p.lesson_rehearsal
        assert sorted(set(kept["labels"])) == sorted(CLASSES)
        assert [kept["labels"][i] for i, row in enumerate(kept["X"]) if any((row == X[k]).all() for k in MOVED)] \
            == ["chat"] * 3
        teach_against(p, OTHERS[:lessons])
        assert mlp_answers(p, moved) == ["chat"] * 3
        # The training titles keep what the MLP answered them.
        assert sum(a == lab for a, (_, lab) in zip(mlp_answers(p, [t for t, _ in relabelled]), relabelled)) >= 25


# The same relabelling where each class has several times as many titles as a lesson's sample
# of it holds: the relabelled titles stay among what a lesson learns beside all the same.
MANY = [(t, lab) for t, lab in make_titles(600, 4) if lab in CLASSES]
MOVED_MANY = [[k for k, (_, lab) in enumerate(MANY) if lab == "mail"][i] for i in (5, 9, 13)]
ROADS_AFTER_RESTART = textwrap.dedent("""
    import contextlib, io, json, sys
    import CorvantisIntegratedModule as cim
    name, titles = sys.argv[1], json.loads(sys.argv[2])
    with contextlib.redirect_stdout(io.StringIO()):
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        assert p.load_model_memory()[0]
        names = {i: lab for lab, i in p.label_map.items()}
        record = {"alone": [p.predict_single(t)["prediction"] for t in titles],
                  "batch": [names[int(i)] for i in p.prediction_batch(titles).argmax(axis=1)]}
        p.distribution.stop()
    print(json.dumps(record))
""")


def road_answers(p, titles):
    names = {i: lab for lab, i in p.label_map.items()}
    return {"alone": [quiet(p.predict_single, t)["prediction"] for t in titles],
            "batch": [names[int(i)] for i in np.asarray(quiet(p.prediction_batch, list(titles))).argmax(axis=1)]}


@pytest.fixture(scope="module")
def saved_many(recipe_in_folder, tmp_path_factory):
    name = NAME + "_many"
    with recipe_in_folder(tmp_path_factory.mktemp("lesson_rows_many"), name, MANY, LABEL_MAP, hidden=64) as (p, _):
        quiet(p.save_weights, name)
    return name


def test_titles_relabelled_among_many_answer_their_label_on_every_road_through_lessons_and_a_restart(saved_many):
    relabelled = [(t, "chat" if k in MOVED_MANY else lab) for k, (t, lab) in enumerate(MANY)]
    moved = [MANY[k][0] for k in MOVED_MANY]
    everywhere = {"alone": ["chat"] * 3, "batch": ["chat"] * 3}
    name = NAME + "_relabelled"
    with restored(saved_many) as p:
        X = p.data_preparation([t for t, _ in relabelled])[1]
        np.random.seed(0)
        quiet(p.train_mlp_model, X=X, y=np.array([LABEL_MAP[lab] for _, lab in relabelled]), label_map=LABEL_MAP,
              train_epochs=400, lr=0.1)
        assert road_answers(p, moved) == everywhere
        teach_against(p, [t for t in OTHERS if t not in moved][:3])
        assert road_answers(p, moved) == everywhere
        p.memory_name = name
        quiet(p.save_weights, name)
    done = subprocess.run([sys.executable, "-c", ROADS_AFTER_RESTART, name, json.dumps(moved)],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == everywhere


def test_earlier_corrections_stay_learned_by_the_mlp_through_later_lessons(saved):
    with restored(saved) as p:
        taught = teach_against(p, OTHERS[:10])
        assert mlp_answers(p, OTHERS[:10]) == taught
        assert p.lesson_corrections["labels"] == taught
        # A title taught again keeps only its newest label among the corrections.
        again = next(c for c in CLASSES if c != taught[0])
        teach(p, OTHERS[0], again)
        assert p.lesson_corrections["labels"] == taught[1:] + [again]
        assert mlp_answers(p, OTHERS[:10]) == [again] + taught[1:]


def active_bytes(name):
    with contextlib.closing(sqlite3.connect(store())) as db:
        (size,), = db.execute("SELECT SUM(LENGTH(weights)) FROM weight_storage WHERE memory_name = ? AND "
                              "is_active = 1", (name,))
    return size


def test_a_whole_save_keeps_the_rows_compactly_and_restores_them_as_they_were(saved):
    with restored(saved) as p:
        teach_against(p, OTHERS[:3])
        kept, corrections = p.lesson_rehearsal, p.lesson_corrections
        p.memory_name = "rows_kept"
        quiet(p.save_weights, "rows_kept")
        p.lesson_rehearsal = p.lesson_corrections = None
        p.memory_name = "rows_not_kept"
        quiet(p.save_weights, "rows_not_kept")
    assert active_bytes("rows_kept") <= 1.15 * active_bytes("rows_not_kept")
    with restored("rows_kept") as q:
        for mine, theirs in ((q.lesson_rehearsal, kept), (q.lesson_corrections, corrections)):
            np.testing.assert_array_equal(mine["X"], theirs["X"])
            assert mine["labels"] == theirs["labels"]


def edit_state(name, edit):
    """Rewrites the active state row of `name`: edit(state sections) changes them in place."""
    with contextlib.closing(sqlite3.connect(store())) as db:
        (row_id, text), = db.execute("SELECT id, weights FROM weight_storage WHERE memory_name = ? AND "
                                     "model_type = 'pipeline_state' AND is_active = 1", (name,)).fetchall()
        record = json.loads(text)
        edit(record["state"])
        db.execute("UPDATE weight_storage SET weights = ? WHERE id = ?", (json.dumps(record), row_id))
        db.commit()


def fields(section):
    return dict(section["__d"])


def typed_array(a):
    a = np.asarray(a)
    return {"__a": a.tolist(), "dtype": a.dtype.str, "shape": list(a.shape)}


# The peak of the kept rows an earlier release saved: hashed titles' own values, or a user's
# unscaled features (it kept whatever its training took).
@pytest.mark.parametrize("peak", [None, 2e6], ids=["title rows", "features up to 2e6"])
def test_an_older_save_with_dense_rows_and_class_indices_restores_them_by_name(saved, peak):
    name = "rows_dense_%s" % ("titles" if peak is None else "scaled")
    with restored(saved) as p:
        kept = dict(p.lesson_rehearsal)
        if peak is not None:
            kept["X"] = kept["X"] * (peak / np.abs(kept["X"]).max())
        p.memory_name = name
        quiet(p.save_weights, name)

    # The form that release wrote: dense float64 rows and their class indices, no corrections.
    def dense(state):
        state["lesson_rehearsal"] = {"__d": [["X", typed_array(kept["X"])],
                                             ["labels", typed_array([LABEL_MAP[lab] for lab in kept["labels"]])]]}
        state.pop("lesson_corrections")

    edit_state(name, dense)
    with restored(name) as q:
        np.testing.assert_array_equal(q.lesson_rehearsal["X"], kept["X"])
        assert q.lesson_rehearsal["labels"] == kept["labels"] and q.lesson_corrections is None
        if peak is None:
            taught = teach_against(q, OTHERS[:2])
            assert mlp_answers(q, OTHERS[:2]) == taught
        # and a save of what it restored writes and restores again
        quiet(q.save_weights, name)
    with restored(name) as r:
        np.testing.assert_array_equal(r.lesson_rehearsal["X"], q.lesson_rehearsal["X"])


def packed(values, dtype):
    return base64.b64encode(zlib.compress(np.asarray(values, dtype=dtype).tobytes())).decode("ascii")


def unpacked(text, dtype):
    return np.frombuffer(zlib.decompress(base64.b64decode(text)), dtype=dtype)


def nan_value(f):
    f["values"] = packed(np.r_[np.nan, unpacked(f["values"], "<f8")[1:]], "<f8")


def columns_out_of_order(f):
    columns = unpacked(f["columns"], "<i4").copy()
    columns[:2] = columns[1::-1]
    f["columns"] = packed(columns, "<i4")


def past_width(f):
    columns = unpacked(f["columns"], "<i4").copy()
    columns[0] = f["width"] + 1
    f["columns"] = packed(columns, "<i4")


def more_values_than_kept(f):
    f["counts"] = packed(unpacked(f["counts"], "<i4") + 1, "<i4")


def unknown_label(f):
    f["labels"] = f["labels"][:-1] + ["video"]


def too_many_rows(f):
    f["rows"] = 10 ** 6


def bomb(f):
    f["values"] = base64.b64encode(zlib.compress(bytes(1 << 24))).decode("ascii")


@pytest.mark.parametrize("damage", [nan_value, columns_out_of_order, past_width, more_values_than_kept,
                                    unknown_label, too_many_rows, bomb])
def test_a_restore_refuses_kept_rows_it_cannot_check_and_changes_nothing(saved, damage):
    name = "rows_" + damage.__name__
    with restored(saved) as p:
        p.memory_name = name
        quiet(p.save_weights, name)

    def edit(state):
        f = fields(state["lesson_rehearsal"])
        damage(f)
        state["lesson_rehearsal"] = {"__d": [[k, v] for k, v in f.items()]}

    edit_state(name, edit)
    with restored(saved) as q:
        before = q.lesson_rehearsal
        q.memory_name = name
        log = io.StringIO()
        with contextlib.redirect_stdout(log):
            assert not q.load_model_memory()[0]
        assert "rows lessons learn beside" in log.getvalue() and q.lesson_rehearsal is before


def test_a_lesson_and_a_restore_on_two_threads_take_turns(saved):
    title = OTHERS[5]
    with restored(saved) as p:
        stored = [layer.W.copy() for layer in p.model3.layers]
        label = next(c for c in CLASSES if c != mlp_answers(p, [title])[0])
        explainer = p.ensemble.explainer
        errors = []
        for _ in range(20):
            quiet(p.load_model_memory)
            start = threading.Barrier(2)

            def run(fn):
                start.wait()
                try:
                    fn()
                except BaseException as e:  # noqa: BLE001 - every failure is the test's to show
                    errors.append(e)

            with contextlib.redirect_stdout(io.StringIO()) as log:
                threads = [threading.Thread(target=run, args=(fn,)) for fn in (
                    lambda: explainer._learn_from_feedback(title, label, {"final_label": "?",
                                                                          "final_confidence": 0.05}),
                    lambda: p.load_model_memory())]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            assert errors == [] and "Error" not in log.getvalue(), (errors, log.getvalue()[-3000:])
            restored_last = all(np.array_equal(w, layer.W) for w, layer in zip(stored, p.model3.layers))
            # Otherwise the lesson came last: its title answers its label by the MLP alone.
            assert restored_last or mlp_answers(p, [title]) == [label]
            explainer.learned_from_feedback.clear()


# Features of a user's own scale (unscaled measurements up to a row at float64's edge): each
# training entry either returns and its save writes and restores in a new process, or raises
# and changes nothing. The kept rows are training data and travel at the training's scale.
PEAKS = [1e2, 1e6, 2e6, 1e30, 1e150, "one row of 1e308"]
SCALED = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    import CorvantisIntegratedModule as cim
    out, role, entry = sys.argv[1], sys.argv[2], sys.argv[3]
    PEAKS = %r
    LABEL_MAP = {"a": 0, "b": 1, "c": 2}
    rng = np.random.default_rng(0)
    def features(peak):
        X = np.vstack([np.eye(3, 12)[k] * 3 + rng.normal(0, 0.3, (10, 12)) for k in range(3)])
        if isinstance(peak, str):
            X[0] = np.where(X[0] < 0, -1e308, 1e308)
        else:
            X *= peak / np.abs(X).max()
        return X, np.repeat(np.arange(3), 10)
    def weights(p):
        return [layer.W.copy() for layer in p.model3.layers if hasattr(layer, "W")]
    record = {}
    with contextlib.redirect_stdout(io.StringIO()):
        if role == "train":
            np.random.seed(0)
            p = cim.IntegratedPipeline(memory_name=entry)
            p.autonomous = True
            p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 5, 0.1, 1
            p.initialize_mlp_model(input_dim=12, output_dim=3, hidden_layers=[8])
            p.integrated_training(X=features(1.0)[0], y=features(1.0)[1], label_map=dict(LABEL_MAP))
            for k, peak in enumerate(PEAKS):
                X, y = features(peak)
                before = weights(p), dict(p.label_map)
                try:
                    if entry == "integrated_training":
                        p.integrated_training(X=X, y=y, label_map=dict(LABEL_MAP))
                    elif entry == "train_mlp_model":
                        p.train_mlp_model(X=X, y=y, label_map=dict(LABEL_MAP), train_epochs=5)
                    else:
                        p.train_transformer(X=X, y=y, label_map=dict(LABEL_MAP), train_epochs=1)
                    outcome = "returned"
                except Exception as e:  # noqa: BLE001 - a refusal is an outcome of its own
                    after = weights(p), dict(p.label_map)
                    unchanged = after[1] == before[1] and all(np.array_equal(a, b) for a, b in zip(after[0], before[0]))
                    outcome = "raised " + type(e).__name__ + (" with nothing changed" if unchanged else ", changed")
                name = "%%s_%%d" %% (entry, k)
                p.memory_name = name
                try:
                    p.save_weights(name)
                    saved = "saved"
                except Exception as e:  # noqa: BLE001
                    saved = "save raised " + str(e)[:300]
                record[str(peak)] = [outcome, saved, name]
        else:
            for peak, (_, _, name) in json.load(open(sys.argv[4])).items():
                q = cim.IntegratedPipeline(memory_name=name)
                q.autonomous = True
                record[peak] = bool(q.load_model_memory()[0])
                q.distribution.stop()
    with open(out + ".json", "w") as f:
        json.dump(record, f)
    """ % (PEAKS,))


@pytest.mark.parametrize("entry", ["integrated_training", "train_mlp_model", "train_transformer"])
def test_every_training_on_features_of_any_scale_leaves_a_state_its_save_writes_or_changes_nothing(run_role,
                                                                                                    entry):
    path, trained = run_role(SCALED, "trained", "train", entry)
    for peak, (outcome, saved, _) in trained.items():
        assert outcome in ("returned", "raised ValueError with nothing changed"), (peak, outcome)
        assert saved == "saved", (peak, outcome, saved)
    _, restored_ = run_role(SCALED, "restored", "restore", entry, path + ".json")
    assert restored_ == {str(peak): True for peak in PEAKS}, (trained, restored_)
