"""Every training entry trains on what it is given or refuses it with a ValueError saying what is
wrong with X, y or the label map, before anything trains; no entry returns normally after a
training it could not do, and no road answers from an MLP that was built but never trained."""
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
LABEL_MAP = {"code": 0, "mail": 1, "chat": 2}
NAMES = [k for _, k in TRAIN]


def quiet(fn, *args, **kwargs):
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        result = fn(*args, **kwargs)
    return result, sink.getvalue()


@pytest.fixture
def built(scratch_pipeline):
    """A real pipeline whose MLP was built for the hashed title rows and never trained."""
    p = scratch_pipeline("inputs", 120, 1)
    quiet(p.initialize_mlp_model, input_dim=p.n_hash_dim, output_dim=len(LABEL_MAP), hidden_layers=[32])
    return p


def title_rows(p):
    return quiet(p.data_preparation, [t for t, _ in TRAIN])[0][1]


def integrated(p, X, y, label_map):
    return p.integrated_training(X=X, y=y, label_map=label_map)


def mlp_entry(p, X, y, label_map):
    return p.train_mlp_model(X=X, y=y, label_map=label_map, train_epochs=120, lr=0.1, verbose=False)


ENTRIES = {"integrated_training": integrated, "train_mlp_model": mlp_entry}

# case: (X from the title rows, y, label map, refusal or None when it trains)
CASES = {
    "y as names": (lambda X: X, NAMES, LABEL_MAP, None),
    "y as names in a numpy array": (lambda X: X, np.array(NAMES), LABEL_MAP, None),
    "y as class indices": (lambda X: X, [LABEL_MAP[k] for k in NAMES], LABEL_MAP, None),
    "y of another length": (lambda X: X, NAMES[:-1], LABEL_MAP, r"X holds 27 samples and y 26 targets"),
    "X of another width": (lambda X: X[:, :10], NAMES, LABEL_MAP, r"X has 10 columns and this pipeline's MLP reads"),
    "a map that lacks a label": (lambda X: X, NAMES, {"code": 0, "mail": 1},
                                 r"y holds labels \['chat'\] that label_map .* does not name"),
    "names without a map": (lambda X: X, NAMES, {}, r"y holds label names .* no label_map numbers them"),
    # Rows the network itself refuses to learn (no signal in them): raised after its own line.
    "rows without signal": (lambda X: np.zeros(X.shape), NAMES, LABEL_MAP, r"the MLP did not train on these samples"),
    "one-hot y of another width": (lambda X: X, np.eye(4)[[LABEL_MAP[k] for k in NAMES]], LABEL_MAP,
                                   r"y has 4 columns and this pipeline's MLP answers 3 classes"),
}


@pytest.mark.parametrize("case", list(CASES))
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_each_entry_trains_on_what_it_is_given_or_refuses_it_before_training(built, entry, case):
    shape, y, label_map, refusal = CASES[case]
    X = shape(title_rows(built))
    given = dict(label_map)
    if refusal:
        with pytest.raises(ValueError, match=refusal):
            quiet(ENTRIES[entry], built, X, y, label_map)
        assert label_map == given
        # Nothing trained: the network it built answers nothing.
        with pytest.raises(RuntimeError, match="built but never trained"):
            quiet(built.prediction_batch, [t for t, _ in NEW])
        return
    quiet(ENTRIES[entry], built, X, y, label_map)
    rows, _ = quiet(built.prediction_batch, [t for t, _ in NEW])
    names = {i: k for k, i in LABEL_MAP.items()}
    assert [names[int(i)] for i in np.asarray(rows).argmax(axis=1)] == [k for _, k in NEW]
    assert label_map == given


ROADS = {
    "prediction_batch": lambda p: p.prediction_batch([t for t, _ in NEW]),
    "predict_single": lambda p: p.predict_single(NEW[0][0]),
    "mlp_predict": lambda p: p.mlp_predict([t for t, _ in NEW]),
}


@pytest.mark.parametrize("road", list(ROADS))
def test_no_road_answers_from_an_mlp_built_but_never_trained(built, road):
    with pytest.raises(RuntimeError, match="built but never trained"):
        quiet(ROADS[road], built)


# The manager's roads report their errors and answer nothing, as they do without an MLP.
MANAGER_ROADS = {"regular_prediction_method": [], "advanced_prediction_method": (None, None, 0.0)}


@pytest.mark.parametrize("road", list(MANAGER_ROADS))
def test_the_managers_roads_say_the_mlp_never_trained_and_answer_nothing(built, road):
    built.use_transformer = False
    manager, _ = quiet(cim.PipelinePredictionManager, built)
    out, text = quiet(getattr(manager, road), [t for t, _ in NEW], dict(LABEL_MAP), [])
    assert out == MANAGER_ROADS[road] and "built but never trained" in text


def test_a_training_that_fails_inside_raises_and_the_network_stays_refused(built):
    def broken_driver(**kw):  # the training step fails after the models are set up
        raise AttributeError("no driver")

    built.transformer_utilities = broken_driver
    with pytest.raises(AttributeError):
        quiet(integrated, built, title_rows(built), NAMES, dict(LABEL_MAP))
    with pytest.raises(RuntimeError, match="built but never trained"):
        quiet(built.prediction_batch, [t for t, _ in NEW])
