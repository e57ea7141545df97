"""A retraining trains. The same titles trained once, then trained again with their classes
numbered otherwise (renumbered, one label renamed, one dropped, the sorted numbering of an empty
map), through the titles form, the rows form and train_mlp_model, in the same process or after
a restore: every road answers as a fresh pipeline trained on that data and map answers (a title
of slack), the console says that the MLP starts anew, and what the retraining leaves saves and
restores with the same answers."""
import contextlib
import io
import os
import shutil
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

KINDS = {"code editor": "code", "mail": "mail", "media": "video", "web page": "shop"}
POOL = [(t, KINDS[lab]) for t, lab in make_titles(600, 5) if lab in KINDS]
TRAIN, HELD = POOL[:40], POOL[40:48]
FIRST = {"code": 0, "mail": 1, "video": 2, "shop": 3}
# The retraining's data and map: (labels renamed, the label dropped, its map).
CHANGES = {
    "renumbered": ({}, None, {"shop": 0, "video": 1, "code": 2, "mail": 3}),
    "renamed": ({"shop": "store"}, None, {"store": 0, "video": 1, "code": 2, "mail": 3}),
    "dropped": ({}, "shop", {"video": 0, "code": 1, "mail": 2}),
    "sorted": ({}, None, {}),
}
MLP_EPOCHS = 40


def changed(change):
    renamed, dropped, label_map = CHANGES[change]
    keep = lambda rows: [(t, renamed.get(lab, lab)) for t, lab in rows if lab != dropped]
    train, held = keep(TRAIN), keep(HELD)
    numbering = label_map or {lab: i for i, lab in enumerate(sorted({lab for _, lab in train}))}
    return train, held, label_map, numbering


def train(p, entry, data, label_map, numbering, first=False):
    np.random.seed(0)  # the fit's seed, as a user gives it
    if entry == "titles" or (entry == "train_mlp_model" and first):
        p.integrated_training(titles=list(data), label_map=dict(label_map))
        return
    X = p.data_preparation([t for t, _ in data])[1]
    y = np.array([numbering[lab] for _, lab in data])
    if entry == "rows":
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(numbering), hidden_layers=[32])
        p.integrated_training(X=X, y=y, label_map=dict(label_map))
    else:
        if p.model3 is None:
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(numbering), hidden_layers=[64])
        assert p.train_mlp_model(X=X, y=y, label_map=dict(label_map), train_epochs=MLP_EPOCHS, lr=0.1, verbose=False)


def new_pipeline(name):
    np.random.seed(0)
    p = cim.IntegratedPipeline(memory_name=name)
    p.autonomous = True
    p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = MLP_EPOCHS, 0.1, 1
    return p


def stop(p):
    link = getattr(p, "distribution", None)
    if link is not None:
        link.stop()


def answers(p, titles, numbering):
    """Each road's answer for each title, as a class index of the numbering trained."""
    names = {i: lab for lab, i in (p.label_map or numbering).items()}

    def index(answer):
        if isinstance(answer, str) and answer.startswith("unknown_"):
            return int(answer[len("unknown_"):])
        return numbering[answer] if isinstance(answer, str) else int(answer)

    given = dict(p.label_map or numbering)
    manager = cim.PipelinePredictionManager(p, "no_labels.csv")
    advanced, _, _ = manager.advanced_prediction_method(list(titles), dict(given), [])
    return {
        "prediction_batch": [index(names[int(i)]) for i in np.asarray(p.prediction_batch(titles)).argmax(axis=1)],
        "predict_single": [index(p.predict_single(t)["prediction"]) for t in titles],
        "regular": [index(r["predicted"]) for r in manager.regular_prediction_method(titles=list(titles),
                                                                                     label_map=dict(given), rules=[])],
        "advanced": [index(r["predicted"]) for r in advanced],
    }


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    """Per entry, a store folder holding a save of the first training (the titles under FIRST)."""
    made = {}

    def saved(entry):
        if entry not in made:
            folder = tmp_path_factory.mktemp("first_" + entry)
            with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(io.StringIO()):
                mp.chdir(folder)
                mp.setenv("CIM_DB_DIR", str(folder))
                p = new_pipeline("retrain")
                train(p, entry, TRAIN, FIRST, FIRST, first=True)
                p.save_weights("retrain")
                stop(p)
            made[entry] = folder
        return made[entry]
    return saved


@pytest.fixture(scope="module")
def fresh(tmp_path_factory):
    """Per (change, entry), the answers of a new pipeline trained on the changed data and map."""
    made = {}

    def answered(change, entry):
        if (change, entry) not in made:
            data, held, label_map, numbering = changed(change)
            folder = tmp_path_factory.mktemp("fresh")
            with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(io.StringIO()):
                mp.chdir(folder)
                mp.setenv("CIM_DB_DIR", str(folder))
                p = new_pipeline("fresh")
                train(p, entry, data, label_map, numbering)
                made[change, entry] = (answers(p, [t for t, _ in data], numbering),
                                       answers(p, [t for t, _ in held], numbering))
                stop(p)
        return made[change, entry]
    return answered


CASES = [(change, entry, mode) for change in CHANGES for entry in ("titles", "rows", "train_mlp_model")
         for mode in ("same process", "after a restore")
         # An empty map given with rows names nothing: the rows keep the models' numbering.
         if not (change == "sorted" and entry in ("rows", "train_mlp_model"))]


@pytest.mark.parametrize("change, entry, mode", CASES)
def test_a_retraining_on_another_numbering_answers_as_a_fresh_training(change, entry, mode, folders, fresh,
                                                                       tmp_path, monkeypatch):
    data, held, label_map, numbering = changed(change)
    want_train, want_held = fresh(change, entry)
    if mode == "after a restore":
        shutil.copytree(folders(entry), tmp_path, dirs_exist_ok=True)
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    with contextlib.redirect_stdout(io.StringIO()) as log:
        p = new_pipeline("retrain")
        if mode == "after a restore":
            assert p.load_model_memory()[0]
        else:
            train(p, entry, TRAIN, FIRST, FIRST, first=True)
        before = log.getvalue()
        train(p, entry, data, label_map, numbering)
        got_train = answers(p, [t for t, _ in data], numbering)
        got_held = answers(p, [t for t, _ in held], numbering)
        p.save_weights("retrain")
        rows = np.asarray(p.prediction_batch([t for t, _ in data + held]), dtype=float)
        stop(p)
    said = log.getvalue()[len(before):]
    assert "the MLP starts anew" in said, said[-3000:]
    if label_map:
        assert p.label_map == label_map
        assert p.reverse_map == {i: lab for lab, i in label_map.items()}
    for road in want_train:
        # At most one title of each set answers otherwise than the fresh pipeline.
        off = sum(a != b for a, b in zip(got_train[road], want_train[road]))
        off_held = sum(a != b for a, b in zip(got_held[road], want_held[road]))
        assert off <= 1 and off_held <= 1, (road, got_train[road], want_train[road], got_held[road], want_held[road])
    # What the retraining left restores with its answers.
    with contextlib.redirect_stdout(io.StringIO()):
        again = new_pipeline("retrain")
        assert again.load_model_memory()[0]
        restored = np.asarray(again.prediction_batch([t for t, _ in data + held]), dtype=float)
        stop(again)
    # The same answers; the attention quality a Transformer's pass caches is not part of a save,
    # so a restored Transformer's rows may differ in the sixth decimal.
    assert (restored.argmax(axis=1) == rows.argmax(axis=1)).all()
    np.testing.assert_allclose(restored, rows, rtol=0, atol=1e-4)


RESTORE = """
import contextlib, io, json, sys
import numpy as np
out, titles = sys.argv[1], json.loads(sys.argv[2])
with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim
    p = cim.IntegratedPipeline(memory_name="retrain")
    p.autonomous = True
    loaded = bool(p.load_model_memory()[0])
    rows = np.asarray(p.prediction_batch(titles), dtype=float).tolist()
    label_map, reverse_map = p.label_map, {str(k): v for k, v in (p.reverse_map or {}).items()}
with open(out + ".json", "w") as f:
    json.dump({"loaded": loaded, "rows": rows, "label_map": label_map, "reverse_map": reverse_map}, f)
"""


@pytest.mark.parametrize("entry", ["rows", "train_mlp_model"])
def test_a_retraining_with_a_renamed_label_saves_what_a_new_process_restores(entry, run_role, tmp_path,
                                                                             monkeypatch):
    import json
    data, held, label_map, numbering = changed("renamed")
    titles = [t for t, _ in data + held]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    with contextlib.redirect_stdout(io.StringIO()):
        p = new_pipeline("retrain")
        train(p, "titles", TRAIN, FIRST, FIRST, first=True)
        train(p, entry, data, label_map, numbering)
        p.save_weights("retrain")
        rows = np.asarray(p.prediction_batch(titles), dtype=float)
        stop(p)
    _, got = run_role(RESTORE, "restored", json.dumps(titles))
    assert got["loaded"] is True
    assert got["label_map"] == label_map
    assert got["reverse_map"] == {str(i): lab for lab, i in label_map.items()}
    assert (np.asarray(got["rows"]).argmax(axis=1) == rows.argmax(axis=1)).all()
    np.testing.assert_allclose(got["rows"], rows, rtol=0, atol=1e-4)


def test_train_transformer_carries_the_models_over_a_renumbering_and_refuses_what_they_cannot_answer(
        tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    titles = [t for t, _ in TRAIN + HELD]
    with contextlib.redirect_stdout(io.StringIO()) as log:
        p = new_pipeline("carry")
        train(p, "titles", TRAIN, FIRST, FIRST)
        X = p.data_preparation([t for t, _ in TRAIN])[1]
        width = p.model2.d_model
        before = np.asarray(p.mlp_predict(titles))
        kept = p.model2.output.copy()
        renamed = CHANGES["renamed"][2]
        refused = [
            # A class the MLP never learned: this entry trains the Transformer alone.
            (dict(renamed), width, r"names others: train_transformer trains only the Transformer"),
            # Rows of another width than the Transformer reads.
            (dict(FIRST), width // 4, rf"was given d_model={width // 4}, and this pipeline's Transformer was "
                                      rf"built with d_model={width}: pass d_model={width}"),
        ]
        for label_map, d_model, message in refused:
            y = np.array([FIRST.get(lab, 0) for _, lab in TRAIN])
            with pytest.raises(ValueError, match=message):
                p.train_transformer(X=X, y=y, label_map=label_map, d_model=d_model, train_epochs=1)
            assert p.label_map == FIRST and np.array_equal(p.model2.output, kept)
            np.testing.assert_array_equal(np.asarray(p.mlp_predict(titles)), before)
        renumbered = CHANGES["renumbered"][2]
        y = np.array([renumbered[lab] for _, lab in TRAIN])
        p.train_transformer(X=X, y=y, label_map=dict(renumbered), d_model=width, train_epochs=1)
        after = np.asarray(p.mlp_predict(titles))
        named = [p.predict_single(t)["prediction"] for t in titles]
        stop(p)
    assert "carried over by name" in log.getvalue()
    assert p.label_map == renumbered and p.reverse_map == {i: lab for lab, i in renumbered.items()}
    # The MLP answers each title as before, each class at its new index.
    order = [FIRST[lab] for lab in sorted(renumbered, key=renumbered.get)]
    np.testing.assert_allclose(after, before[:, order], rtol=0, atol=1e-12)
    inverse = {i: lab for lab, i in FIRST.items()}
    assert sum(n != inverse[int(i)] for n, i in zip(named, before.argmax(axis=1))) <= 1
