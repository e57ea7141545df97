"""Label maps on every training entry, trained for real on the README's titles: a map that
numbers its classes 0..n-1 (in any order) trains and every answer is named through it; any
other map, or one that lacks a label of the titles, is refused before anything trains with a
ValueError saying what is wrong. Retraining a pipeline's MLP on another class set trains it
anew for that set."""
import contextlib
import io

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

TRAIN = ([(f"{f}.py - {w} - Code", "code") for f in ("main", "utils", "app") for w in ("api", "plan", "notes")]
         + [(f"Re: {w} - {n}@mail.test - Mail", "mail") for w in ("budget", "plan", "notes") for n in ("ana", "ben", "jo")]
         + [(f"{n}, {m} - Messenger", "chat") for n in ("ana", "ben", "jo") for m in ("chen", "eli", "gus")])
NEW = [("server.py - api - Code", "code"), ("Re: invoice - ana@mail.test - Mail", "mail"),
       ("ben, eli - Messenger", "chat"), ("parser.py - notes - Code", "code")]
RULES = [(r"\.py|code", "code"), (r"mail", "mail"), (r"messenger", "chat")]

MAPS = {
    "from 0": {"mail": 0, "code": 1, "chat": 2},
    "unsorted": {"chat": 0, "mail": 2, "code": 1},
    "from 1": {"mail": 1, "code": 2, "chat": 3},
    "gaps": {"mail": 0, "code": 2, "chat": 5},
    "missing a label": {"mail": 0, "code": 1},
}
REFUSED = {
    "from 1": r"must number its 3 classes 0\.\.2.*indices are \[1, 2, 3\].*for example \{'mail': 0, 'code': 1, 'chat': 2\}",
    "gaps": r"must number its 3 classes 0\.\.2.*indices are \[0, 2, 5\]",
    "missing a label": r"labels \['chat'\] of the titles are not in label_map",
}


@pytest.fixture
def pipeline(scratch_pipeline):
    return scratch_pipeline("label_maps", 120, 4)


def integrated_pairs(p, label_map):
    p.integrated_training(titles=list(TRAIN), label_map=label_map)


def integrated_rows(p, label_map):
    # A label the map lacks reaches y as the next index: one past the map names nothing.
    p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[32])
    X = p.data_preparation([t for t, _ in TRAIN])[1]
    y = np.array([label_map.get(k, len(label_map)) for _, k in TRAIN])
    p.integrated_training(X=X, y=y, label_map=label_map)


def integrated_rules(p, label_map):
    p.integrated_training(titles=[t for t, _ in TRAIN], rules=RULES, label_map=label_map)


def mlp_entries(p, label_map):
    p.initialize_mlp_model(titles=list(TRAIN), rules=RULES, label_map=label_map, hidden_layers=[32])
    p.train_mlp_model(titles=list(TRAIN), rules=RULES, label_map=label_map, train_epochs=120, lr=0.1, verbose=False)


def transformer_entries(p, label_map):
    p.initialize_transformer_model(titles=list(TRAIN), rules=RULES, label_map=label_map, d_model=8, n_heads=2)
    p.train_transformer(titles=list(TRAIN), rules=RULES, label_map=label_map, d_model=8, train_epochs=2)
    mlp_entries(p, label_map)


def lstm_entries(p, label_map):
    p.initialize_lstm_model(input_size=1, hidden_size=4, output_size=1, seed=0)
    p.train_lstm(titles=list(TRAIN), rules=RULES, label_map=label_map, train_epochs=2)
    mlp_entries(p, label_map)


ENTRIES = {
    "integrated_training pairs": integrated_pairs,
    "integrated_training X, y": integrated_rows,
    "integrated_training rules": integrated_rules,
    "initialize_mlp_model + train_mlp_model": mlp_entries,
    "initialize_transformer_model + train_transformer": transformer_entries,
    "initialize_lstm_model + train_lstm": lstm_entries,
}


def quiet(fn, *args):
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        result = fn(*args)
    return result, sink.getvalue()


@pytest.mark.parametrize("case", list(MAPS))
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_every_training_entry_names_its_answers_or_refuses_the_map(pipeline, entry, case, monkeypatch):
    label_map = dict(MAPS[case])
    given = dict(label_map)
    if case in REFUSED:
        trained = []
        for model in (cim.MLP, cim.Transformer):
            monkeypatch.setattr(model, "train", lambda self, *a, **k: trained.append(type(self).__name__))
        refusal = REFUSED[case]
        if entry == "integrated_training X, y" and case == "missing a label":
            refusal = r"y holds class index 2, outside the label map's 0\.\.1"
        with pytest.raises(ValueError, match=refusal):
            quiet(ENTRIES[entry], pipeline, label_map)
        assert label_map == given and trained == []
        assert getattr(pipeline, "label_map", None) in (None, {})  # the pipeline took none of it
        return
    _, out = quiet(ENTRIES[entry], pipeline, label_map)
    assert "Training failed" not in out and "does not match" not in out, out[-2000:]
    assert label_map == given  # the caller's map is left as it was
    assert pipeline.label_map == given
    names = {i: k for k, i in given.items()}
    answers, _ = quiet(lambda: [pipeline.predict_single(t)["prediction"] for t, _ in NEW])
    assert answers == [k for _, k in NEW]
    rows, _ = quiet(pipeline.prediction_batch, [t for t, _ in NEW])
    assert [names[int(i)] for i in np.asarray(rows).argmax(axis=1)] == [k for _, k in NEW]


def test_a_class_set_the_mlp_was_not_built_for_trains_the_mlp_anew(pipeline):
    label_map = dict(MAPS["from 0"])
    quiet(integrated_pairs, pipeline, label_map)
    video = [(f"{s} - Video Player", "video") for s in ("Neon City", "Blue Night", "Lost Road", "Old Friends")] * 2
    wider = {**label_map, "video": 3}
    _, out = quiet(pipeline.integrated_training, None, None, list(TRAIN) + video, None, dict(wider))
    assert "the MLP starts anew, built as before with 4 outputs" in out, out[-3000:]
    assert "[>] All Model Trained!" in out
    assert pipeline.label_map == wider and pipeline.model3.layers[-1].output_size == 4
    asked = NEW + [("Silent Sea - Video Player", "video")]
    answers, _ = quiet(lambda: [pipeline.predict_single(t)["prediction"] for t, _ in asked])
    assert answers == [k for _, k in asked]
    # The first class set again: the MLP starts anew with its three outputs.
    _, out = quiet(integrated_pairs, pipeline, dict(label_map))
    assert "built as before with 3 outputs" in out and "[>] All Model Trained!" in out
    assert pipeline.model3.layers[-1].output_size == 3 and pipeline.label_map == label_map


def test_stored_weights_that_skip_training_say_how_to_train_afresh(pipeline):
    label_map = dict(MAPS["from 0"])
    quiet(integrated_pairs, pipeline, label_map)
    quiet(pipeline.save_weights, pipeline.memory_name)
    again, _ = quiet(lambda: cim.IntegratedPipeline(memory_name="label_maps"))
    again.autonomous = True
    _, out = quiet(integrated_pairs, again, label_map)
    assert "Training is skipped: the weights stored under memory name 'label_maps' answer these classes" in out
    assert "To train afresh, build the pipeline under a new memory name" in out


def test_data_step_numbers_the_labels_a_map_lacks_into_the_callers_map(pipeline):
    label_map = {"a": 0, "b": 5}
    (_, y, n, _), out = quiet(pipeline.mlp_training_features, [],
                              [("text one", "c"), ("text two", "a"), ("text three", "d")], label_map)
    assert y.tolist() == [6, 0, 7] and n == 4
    assert label_map == {"a": 0, "b": 5, "c": 6, "d": 7}
    assert "labels ['c', 'd'] not in label_map" in out


@pytest.mark.parametrize("road", ["regular_prediction_method", "advanced_prediction_method"])
def test_prediction_roads_leave_the_callers_map_alone(pipeline, road):
    label_map = dict(MAPS["from 0"])
    quiet(integrated_pairs, pipeline, label_map)
    manager, _ = quiet(lambda: cim.PipelinePredictionManager(pipeline))
    # A rule whose label the map lacks: the data step numbers it into the map it is handed.
    rules = RULES + [(r"firefox", "web")]
    titles = [t for t, _ in NEW] + ["news - Firefox"]
    quiet(getattr(manager, road), titles, label_map, rules)
    assert label_map == MAPS["from 0"]
