"""A retraining while the pipeline serves. For each change of the label map (renumbered,
renamed, a label added, a label dropped, an empty map after a map of the user's own, and the
same map as a control) and each training entry, threads ask `predict_single`,
`prediction_batch` and a started async manager's `predict` for the whole length of the
training: no call raises or answers None, every answer is the title's answer before the
training or after it, named by that training's own map, and every batch row has the width of
one of the two maps. An empty map given with rows keeps the pipeline's names, also after a
restore in a new process."""
import contextlib
import io
import os
import sys
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

KINDS = {"code editor": "code", "mail": "mail", "media": "video", "web page": "shop"}
POOL = [(t, KINDS[lab]) for t, lab in make_titles(600, 5) if lab in KINDS]
TRAIN = POOL[:40]
ASKED = [t for t, _ in TRAIN[:6]]
FIRST = {"code": 0, "mail": 1, "video": 2, "shop": 3}


def retraining(change):
    """The retraining's labelled titles and the map it is given."""
    if change in ("renumbered", "subclassed"):
        return TRAIN, {"shop": 0, "video": 1, "code": 2, "mail": 3}
    if change == "renamed":
        return [(t, "store" if lab == "shop" else lab) for t, lab in TRAIN], {"store": 0, "video": 1, "code": 2,
                                                                              "mail": 3}
    if change == "added":
        return ([(t, "news" if i % 3 == 0 and lab == "shop" else lab) for i, (t, lab) in enumerate(TRAIN)],
                {"code": 0, "mail": 1, "video": 2, "shop": 3, "news": 4})
    if change == "dropped":
        return [(t, lab) for t, lab in TRAIN if lab != "shop"], {"video": 0, "code": 1, "mail": 2}
    if change == "empty":
        return TRAIN, {}
    return TRAIN, dict(FIRST)


def train(p, entry, data, label_map):
    np.random.seed(0)
    if entry == "titles":
        p.integrated_training(titles=list(data), label_map=dict(label_map))
        return
    numbering = label_map or FIRST
    X = p.data_preparation([t for t, _ in data])[1]
    y = np.array([numbering[lab] for _, lab in data])
    if entry == "rows":
        p.integrated_training(X=X, y=y, label_map=dict(label_map))
    else:
        assert p.train_mlp_model(X=X, y=y, label_map=dict(label_map), train_epochs=40, lr=0.1, verbose=False)


class Subclassed(cim.IntegratedPipeline):
    """A host's pipeline that reads some attributes its own way."""

    def __getattr__(self, name):
        if name == "host_setting":
            return 1
        raise AttributeError(name)


def new_pipeline(cls=cim.IntegratedPipeline):
    np.random.seed(0)
    p = cls(memory_name="serving")
    p.autonomous = True
    p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 40, 0.1, 1
    return p


def names(p):
    return {i: lab for lab, i in p.label_map.items()}


def answers(p):
    rows = np.asarray(p.prediction_batch(ASKED))
    by_name = names(p)
    return {t: by_name[int(r.argmax())] for t, r in zip(ASKED, rows)}, rows.shape[1]


@contextlib.contextmanager
def serving(p, roads, manager=None):
    """Threads ask each road in a loop while the block runs: what they got (road, title,
    answer; a batch row named through the map read around it), their failures, and the batch
    rows' widths."""
    got, failures, widths = [], [], set()
    done = threading.Event()

    def ask(road):
        i = 0
        while not done.is_set():
            title = ASKED[i % len(ASKED)]
            i += 1
            try:
                if road == "predict_single":
                    got.append((road, title, p.predict_single(title)["prediction"]))
                elif road == "async manager":
                    answer = manager.predict(title)
                    got.append((road, title, None if answer is None else answer["prediction"]))
                else:
                    by_name = names(p)
                    rows = np.asarray(p.prediction_batch([title]))
                    widths.add(rows.shape[1])
                    if names(p) == by_name and rows.shape[1] == len(by_name):  # one map around the call
                        got.append((road, title, by_name[int(rows[0].argmax())]))
            except Exception as e:  # every failure is the fault these tests look for
                failures.append((road, repr(e)))

    askers = [threading.Thread(target=ask, args=(road,), daemon=True) for road in roads]
    try:
        for t in askers:
            t.start()
        yield got, failures, widths
    finally:
        done.set()
        for t in askers:
            t.join(30)


CASES = [(change, entry) for change in ("renumbered", "renamed", "added", "dropped", "empty", "same")
         for entry in ("titles", "rows", "train_mlp_model")
         # Titles name their own labels: an empty map numbers them as a first training does.
         if not (change == "empty" and entry == "titles")] + [("subclassed", "titles")]


@pytest.mark.parametrize("change, entry", CASES)
def test_roads_answer_with_the_models_before_or_after_while_a_retraining_runs(change, entry, tmp_path,
                                                                              monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    data, label_map = retraining(change)
    with contextlib.redirect_stdout(io.StringIO()):
        p = new_pipeline(Subclassed if change == "subclassed" else cim.IntegratedPipeline)
        train(p, "titles", TRAIN, FIRST)
        before, width_before = answers(p)
        manager = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
        manager.config.max_cpu_percent = 100
        assert manager.start()
        try:
            with serving(p, ("predict_single", "prediction_batch", "async manager"), manager) as (got, failures,
                                                                                                 widths):
                train(p, entry, data, label_map)
        finally:
            manager.stop(timeout=5, force=True)
        after, width_after = answers(p)
    assert not failures, failures[:5]
    assert {"predict_single", "async manager"} <= {road for road, _, _ in got}
    wrong = [(road, t, a, before[t], after[t]) for road, t, a in got if a not in (before[t], after[t])]
    assert not wrong, wrong[:5]
    assert widths <= {width_before, width_after}, widths
    if label_map:
        assert p.label_map == label_map
    assert set(after.values()) <= set(p.label_map)


RESTORE = """
import contextlib, io, json, sys
import numpy as np
out, titles = sys.argv[1], json.loads(sys.argv[2])
with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim
    p = cim.IntegratedPipeline(memory_name="serving")
    p.autonomous = True
    loaded = bool(p.load_model_memory()[0])
    answers = [p.predict_single(t)["prediction"] for t in titles]
    taught = p.predict_single(sys.argv[3])["prediction"]
with open(out + ".json", "w") as f:
    json.dump({"loaded": loaded, "answers": answers, "taught": taught, "label_map": p.label_map}, f)
"""


def test_an_empty_map_with_rows_keeps_the_names_and_the_lessons_and_restores(run_role, tmp_path, monkeypatch):
    import json
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    taught = "Quarterly plan - Lamp - Online Shop - Cart"
    with contextlib.redirect_stdout(io.StringIO()):
        p = new_pipeline()
        train(p, "titles", TRAIN, FIRST)
        p.ensemble.explainer._learn_from_feedback(taught, "mail", {"final_label": "?", "final_confidence": 0.05})
        assert p.predict_single(taught)["prediction"] == "mail"
        train(p, "rows", TRAIN, {})
        assert p.predict_single(taught)["prediction"] == "mail"  # the lesson is still the pipeline's
        assert p.label_map == FIRST and p.reverse_map == {i: lab for lab, i in FIRST.items()}
        here = [p.predict_single(t)["prediction"] for t in ASKED]
        assert set(here) <= set(FIRST)
        p.save_weights("serving")
        rows = np.asarray(p.prediction_batch(ASKED))
    out, meta = run_role(RESTORE, "restored", json.dumps(ASKED), taught)
    assert meta["loaded"] and meta["label_map"] == FIRST and meta["taught"] == "mail"
    assert meta["answers"] == [names(p)[int(r.argmax())] for r in rows] == here


# --- one state for every other thread --------------------------------------------------

SECOND = {"shop": 0, "video": 1, "code": 2, "mail": 3}


def labelled(p):
    """The pipeline's answers to the asked titles, named through its own map."""
    return [p.predict_single(t)["prediction"] for t in ASKED]


def test_trainings_back_to_back_and_two_at_once_each_end_as_if_alone(tmp_path, monkeypatch, run_role):
    """Six retrainings in a row with no pause, two numberings alternating, while threads ask;
    then two trainings started together. Nobody sees a model in training, each training ends
    as if it ran alone, and the save written afterwards restores what the pipeline answers."""
    import json
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    with contextlib.redirect_stdout(io.StringIO()):
        p = new_pipeline()
        train(p, "titles", TRAIN, FIRST)
        states = [set(answers(p)[0].items())]
        with serving(p, ("predict_single", "prediction_batch")) as (got, failures, _):
            for k in range(6):
                train(p, "rows" if k % 2 else "titles", TRAIN, SECOND if k % 2 == 0 else FIRST)
                states.append(set(answers(p)[0].items()))
        assert not failures, failures[:5]
        seen = set().union(*states)
        wrong = [g for g in got if g[1:] not in seen]
        assert got and not wrong, wrong[:5]

        # Two trainings started together: the second waits for the first.
        errors = []

        def other():
            try:
                train(p, "titles", TRAIN, SECOND)
            except Exception as e:
                errors.append(repr(e))

        first = threading.Thread(target=other)
        first.start()
        threading.Event().wait(0.05)
        train(p, "titles", TRAIN, FIRST)
        first.join(120)
        assert not errors and not first.is_alive()
        assert p.label_map in (FIRST, SECOND)
        here = labelled(p)
        right = sum(a == lab for a, (_, lab) in zip(here, TRAIN[:6]))
        assert right >= 5, here
        p.save_weights("serving")
    out, meta = run_role(RESTORE, "restored", json.dumps(ASKED), ASKED[0])
    assert meta["loaded"] and meta["label_map"] == p.label_map and meta["answers"] == here


def interrupted_fit(monkeypatch, p):
    """The MLP's fit goes a little way, then the user presses Ctrl-C."""
    cls = type(p.model3)
    stock = cls.train

    def fit(self, *args, **kwargs):
        kwargs["epochs"] = 2
        stock(self, *args, **kwargs)
        raise KeyboardInterrupt
    monkeypatch.setattr(cls, "train", fit)


@pytest.mark.parametrize("entry", ["titles", "rows", "train_mlp_model"])
@pytest.mark.parametrize("change", ["renumbered", "same"])
def test_a_training_interrupted_inside_the_fit_puts_back_all_it_moved(change, entry, tmp_path, monkeypatch,
                                                                      run_role):
    import json
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    data, label_map = retraining(change)
    with contextlib.redirect_stdout(io.StringIO()):
        p = new_pipeline()
        train(p, "titles", TRAIN, FIRST)
        before, rows_before = labelled(p), np.asarray(p.prediction_batch(ASKED))
        maps = (dict(p.label_map), dict(p.reverse_map))
        interrupted_fit(monkeypatch, p)
        with pytest.raises(KeyboardInterrupt):
            train(p, entry, data, label_map)
        monkeypatch.undo()
        assert (p.label_map, p.reverse_map) == maps
        assert labelled(p) == before
        np.testing.assert_allclose(np.asarray(p.prediction_batch(ASKED)), rows_before, rtol=0, atol=1e-9)
        p.save_weights("serving")
    out, meta = run_role(RESTORE, "restored", json.dumps(ASKED), ASKED[0])
    assert meta["loaded"] and meta["label_map"] == FIRST and meta["answers"] == before


SAVED = """
import contextlib, io, json, sys
out, names, titles = sys.argv[1], json.loads(sys.argv[2]), json.loads(sys.argv[3])
with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim
    got = {}
    for name in names:
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        assert p.load_model_memory()[0], name
        got[name] = [p.predict_single(t)["prediction"] for t in titles]
with open(out + ".json", "w") as f:
    json.dump(got, f)
"""


def test_saves_and_map_reads_on_other_threads_see_the_state_before_or_after(tmp_path, monkeypatch, run_role):
    """While a renumbered retraining runs, one thread saves in a loop and others name rows
    through the maps they read (`reverse_map` beside `prediction_batch`, the manager's regular
    road given `dict(p.label_map)`): every save written restores to the answers before or
    after, and no row is named through the other numbering's map."""
    import json
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    data, label_map = retraining("renumbered")
    with contextlib.redirect_stdout(io.StringIO()):
        p = new_pipeline()
        train(p, "titles", TRAIN, FIRST)
        before = labelled(p)
        manager = cim.PipelinePredictionManager(p, str(tmp_path / "labels.csv"))
        saved, named, failures = [], [], []
        done = threading.Event()

        def saver():
            while not done.is_set() and len(saved) < 4:
                try:
                    p.save_weights(f"saved{len(saved)}")
                    saved.append(f"saved{len(saved)}")
                except Exception as e:
                    failures.append(("save", repr(e)))
                done.wait(0.05)

        def namer():
            while not done.is_set():
                try:
                    reverse = dict(p.reverse_map)
                    row = np.asarray(p.prediction_batch([ASKED[0]]))[0]
                    named.append(reverse[int(row.argmax())])
                    records = manager.regular_prediction_method([ASKED[1]], dict(p.label_map), [])
                    assert records and all(isinstance(r, dict) for r in records), records
                    named.extend(r["predicted"] for r in records)
                except Exception as e:
                    failures.append(("names", repr(e)))

        threads = [threading.Thread(target=f, daemon=True) for f in (saver, namer)]
        try:
            for t in threads:
                t.start()
            train(p, "titles", data, label_map)
        finally:
            done.set()
            for t in threads:
                t.join(60)
        after = labelled(p)
    assert not failures, failures[:5]
    allowed = {before[0], after[0], before[1], after[1]}
    assert named and set(named) <= allowed, (set(named), allowed)
    assert saved
    out, restored = run_role(SAVED, "saved", json.dumps(saved), json.dumps(ASKED))
    assert all(got in (before, after) for got in restored.values()), (before, after, restored)


def test_a_road_ending_while_the_next_training_takes_its_copies_leaves_every_thread_on_one_state(tmp_path,
                                                                                                 monkeypatch):
    """A road that read the copies of one training ends while the next training is taking its
    own: other threads still read the state before that training, not the map it sets."""
    import copy
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    with contextlib.redirect_stdout(io.StringIO()):
        p = new_pipeline()
        train(p, "titles", TRAIN, FIRST)
        road_in, road_go, road_out = threading.Event(), threading.Event(), threading.Event()
        in_training, seen = threading.Event(), []

        class Probe:
            """Copied when a training keeps its copies: the second time, the road ends meanwhile."""
            copies = 0

            def __deepcopy__(self, memo):
                Probe.copies += 1
                if Probe.copies == 2:
                    road_go.set()
                    assert road_out.wait(30)
                return Probe()

        p.cache["probe"] = Probe()
        stock_store = p.modular_prediction_saving

        def store(*args):
            road_in.set()
            assert road_go.wait(30)
            return stock_store(*args)
        stock_prep = p.data_preparation

        def prep(*args, **kwargs):
            if in_training.is_set():
                reader = threading.Thread(target=lambda: seen.append(dict(p.label_map)))
                reader.start()
                reader.join(30)
            return stock_prep(*args, **kwargs)

        def road():
            p.prediction_batch(["a title asked while a training runs"])
            road_out.set()

        # The first training holds the road inside it; the road then outlives it.
        p.modular_prediction_saving = store
        first_started = threading.Event()

        def first_training_prep(*args, **kwargs):
            if not first_started.is_set():
                first_started.set()
                asker.start()
                assert road_in.wait(30)
            return stock_prep(*args, **kwargs)
        asker = threading.Thread(target=road, daemon=True)
        p.data_preparation = first_training_prep
        train(p, "titles", TRAIN, SECOND)
        p.data_preparation = prep
        in_training.set()
        train(p, "titles", TRAIN, FIRST)
        asker.join(30)
    assert Probe.copies >= 2 and road_out.is_set()
    assert seen and all(m == SECOND for m in seen), seen
