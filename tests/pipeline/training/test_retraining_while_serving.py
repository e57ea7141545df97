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
    if change == "renumbered":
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


def new_pipeline():
    np.random.seed(0)
    p = cim.IntegratedPipeline(memory_name="serving")
    p.autonomous = True
    p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 40, 0.1, 1
    return p


def names(p):
    return {i: lab for lab, i in p.label_map.items()}


def answers(p):
    rows = np.asarray(p.prediction_batch(ASKED))
    by_name = names(p)
    return {t: by_name[int(r.argmax())] for t, r in zip(ASKED, rows)}, rows.shape[1]


CASES = [(change, entry) for change in ("renumbered", "renamed", "added", "dropped", "empty", "same")
         for entry in ("titles", "rows", "train_mlp_model")
         # Titles name their own labels: an empty map numbers them as a first training does.
         if not (change == "empty" and entry == "titles")]


@pytest.mark.parametrize("change, entry", CASES)
def test_roads_answer_with_the_models_before_or_after_while_a_retraining_runs(change, entry, tmp_path,
                                                                              monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    data, label_map = retraining(change)
    with contextlib.redirect_stdout(io.StringIO()):
        p = new_pipeline()
        train(p, "titles", TRAIN, FIRST)
        before, width_before = answers(p)
        manager = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
        manager.config.max_cpu_percent = 100
        assert manager.start()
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
                        rows = np.asarray(p.prediction_batch([title]))
                        widths.add(rows.shape[1])
                except Exception as e:  # every failure is the fault this test looks for
                    failures.append((road, repr(e)))

        askers = [threading.Thread(target=ask, args=(road,), daemon=True)
                  for road in ("predict_single", "prediction_batch", "async manager")]
        try:
            for t in askers:
                t.start()
            train(p, entry, data, label_map)
        finally:
            done.set()
            for t in askers:
                t.join(30)
            manager.stop(timeout=5, force=True)
        after, width_after = answers(p)
    assert not failures, failures[:5]
    assert {road for road, _, _ in got} == {"predict_single", "async manager"}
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
