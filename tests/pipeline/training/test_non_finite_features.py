"""Features that are not finite numbers (NaN, inf, -inf) are refused by every training entry with a
ValueError naming the argument, before anything changes: a trained pipeline keeps its answers, its
models' weights, the ensemble's member weights, its label map, the identity of its stored answers
and its trained flag. Held-out NaN rows once set the member weights of a training that then said
it had trained."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

DATA = make_titles(96, seed=4)
NEW = [t for t, _ in make_titles(24, seed=8)]
LABEL_MAP = {k: i for i, k in enumerate(sorted({k for _, k in DATA}))}
Y = np.array([LABEL_MAP[k] for _, k in DATA])


def quiet(fn, *args, **kwargs):
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        result = fn(*args, **kwargs)
    return result, sink.getvalue()


@pytest.fixture(scope="module")
def trained(titles_trained):
    """A pipeline trained the user's way (integrated_training on labelled titles), with the hashed
    rows of its titles."""
    with titles_trained("non_finite", DATA, LABEL_MAP) as (p, X):
        quiet(p.initialize_lstm_model, input_size=X.shape[1], output_size=1)
        # The Transformer weighed in, as a measured blend may leave it: held-out rows of NaN would
        # measure it anew.
        p.ensemble.member_weights = {"transformer": 0.5, "mlp": 0.5, "lstm": 0.0}
        quiet(p.prediction_batch, NEW)  # the answers every comparison starts from (stored ones among them)
        yield p, X


PASS_ARRAYS = {"x", "z", "a", "_xmask"}  # a layer's record of its last forward pass, not its weights


def arrays_of(obj):
    return {k: v.copy() for k, v in (getattr(obj, "__dict__", None) or {}).items()
            if isinstance(v, np.ndarray) and v.dtype.kind in "fiub" and k not in PASS_ARRAYS}


def state(p):
    """What a refused training must leave as it was."""
    answers = np.asarray(quiet(p.prediction_batch, NEW)[0])
    lstm = getattr(p, "network_model", None)
    return {
        "models": (p.model2, p.model3, p.network_model, p.scrapper_model, p.lstm_engine),
        "mlp": [arrays_of(layer) for layer in p.model3.layers],
        "transformer": arrays_of(p.model2),
        "lstm": (arrays_of(lstm), arrays_of(getattr(lstm, "cell", None))),
        "member_weights": dict(p.ensemble.member_weights),
        "label_map": dict(p.label_map),
        "answer_models": p._answer_models,
        "trained": p.trained,
        "answers": answers,
    }


def assert_same(before, after):
    assert after["models"][0] is before["models"][0] and after["models"][1] is before["models"][1]
    assert all(a is b for a, b in zip(after["models"], before["models"]))
    for key in ("member_weights", "label_map", "answer_models", "trained"):
        assert after[key] == before[key], key
    for got, want in zip(after["mlp"] + [after["transformer"], *after["lstm"]],
                         before["mlp"] + [before["transformer"], *before["lstm"]]):
        assert got.keys() == want.keys()
        for name in want:
            np.testing.assert_array_equal(got[name], want[name], err_msg=name)
    # Asked twice in a row, a blend that weighs the Transformer may differ in its last bit (2**-56);
    # a training on the rows of the issue moved answers by 0.04 and more.
    np.testing.assert_allclose(after["answers"], before["answers"], rtol=0, atol=1e-12)
    assert (after["answers"].argmax(axis=1) == before["answers"].argmax(axis=1)).all()


def poison(a, kind):
    a = np.array(a, dtype=float)
    if kind == "all NaN":
        a[...] = np.nan
    elif kind == "one inf":
        a.flat[a.size // 2] = np.inf
    elif kind == "-inf in nested lists":
        a.flat[-1] = -np.inf
        return a.tolist()
    return a


KINDS = ["all NaN", "one inf", "-inf in nested lists"]


def onehot(y):
    return np.eye(len(LABEL_MAP))[y]


def sequences(p, X):
    return np.asarray(quiet(p._features_to_sequence, X, d_model=p.model2.d_model)[0])


# entry: (argument the refusal names, call(pipeline, good rows X, kind))
ENTRIES = {
    "integrated_training X": ("X", lambda p, X, k: p.integrated_training(X=poison(X, k), y=Y, label_map=LABEL_MAP)),
    "integrated_training y": ("y", lambda p, X, k: p.integrated_training(X=X, y=poison(Y, k), label_map=LABEL_MAP)),
    "train_mlp_model": ("X", lambda p, X, k: p.train_mlp_model(X=poison(X, k), y=Y, label_map=LABEL_MAP,
                                                               train_epochs=5, verbose=False)),
    "train_transformer": ("X", lambda p, X, k: p.train_transformer(X=poison(X, k), y=Y, label_map=LABEL_MAP,
                                                                   train_epochs=2)),
    "transformer_utilities": ("X_provided", lambda p, X, k: p.transformer_utilities(
        X_val=X[:8], y_val=Y[:8], X_provided=poison(X, k), X_raw=X, y_true=Y, label_map=LABEL_MAP)),
    "initialize_model_setup": ("X", lambda p, X, k: p.initialize_model_setup(X=poison(X, k), y=Y,
                                                                             label_map=LABEL_MAP)),
    "train_lstm features": ("raw_X", lambda p, X, k: p.train_lstm(raw_X=poison(X, k), raw_Y=Y / 10.0,
                                                                  label_map=LABEL_MAP, train_epochs=2)),
    "train_lstm targets": ("raw_Y", lambda p, X, k: p.train_lstm(raw_X=X, raw_Y=poison(Y / 10.0, k),
                                                                 label_map=LABEL_MAP, train_epochs=2)),
    "lstm_setup_inference": ("raw_X", lambda p, X, k: p.lstm_setup_inference(poison(X, k), Y)),
    "k_fold_cross_validate": ("X", lambda p, X, k: p.k_fold_cross_validate(poison(X, k), Y, X.shape[1],
                                                                           len(LABEL_MAP), k=2, epochs=2)),
    "evaluate_mlp_performance": ("X", lambda p, X, k: p.evaluate_mlp_performance(poison(X, k), Y, LABEL_MAP, k=2)),
    "ensemble fit_member_weights": ("X_mlp", lambda p, X, k: p.ensemble.fit_member_weights(None, poison(X, k), Y)),
    "MLP.train": ("X", lambda p, X, k: p.model3.train(poison(X, k), onehot(Y), epochs=2, verbose=False)),
    "MLP.train held-out rows": ("X_val", lambda p, X, k: p.model3.train(X, onehot(Y), X_val=poison(X[:8], k),
                                                                       y_val=onehot(Y[:8]), epochs=2, verbose=False)),
    "MLP.regressive_training": ("X", lambda p, X, k: p.model3.regressive_training(0, poison(X, k), onehot(Y))),
    "Transformer.train": ("input_ids_list", lambda p, X, k: p.model2.train(
        poison(sequences(p, X), k), onehot(Y), epochs=2, embedded=True, batch_size=32)),
    "Transformer.train_step": ("input_ids", lambda p, X, k: p.model2.train_step(
        poison(sequences(p, X[:4]), k), 0, onehot(Y[:4]), embedded=True)),
    "Transformer.train_regression": ("X_train", lambda p, X, k: p.model2.train_regression(
        poison(X, k), Y / 10.0, X[:8], Y[:8] / 10.0, epochs=1)),
    "Transformer.fit_target_memory": ("X_train", lambda p, X, k: p.model2.fit_target_memory(
        poison(sequences(p, X), k), Y, sequences(p, X[:8]), Y[:8])),
    "LSTMEngine.fit_stm": ("X", lambda p, X, k: cim.LSTMEngine(p, p.network_model).fit_stm(
        poison(X[:, None, :], k), Y / 10.0, epochs=1)),
    "LSTMNetwork.train_step": ("x_seq", lambda p, X, k: p.network_model.train_step(poison(X[:3], k), Y[:3] / 10.0)),
    "LSTMNetwork.train_step targets": ("targets", lambda p, X, k: p.network_model.train_step(X[:3],
                                                                                          poison(Y[:3] / 10.0, k))),
    "TargetMemory.fit": ("feats", lambda p, X, k: cim.TargetMemory("classification", len(LABEL_MAP)).fit(
        poison(X, k), Y)),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_a_training_on_features_that_are_not_finite_is_refused_and_changes_nothing(trained, entry, kind):
    p, X = trained
    name, call = ENTRIES[entry]
    before = state(p)
    with pytest.raises(ValueError, match=rf"^{name} holds a non-finite value \((nan|inf|-inf) at \[[0-9, ]+\]\)"):
        out = quiet(call, p, X, kind)
        pytest.fail("trained on non-finite features: %r" % (out,))
    assert_same(before, state(p))


def test_the_refusal_says_where_and_nothing_of_the_training_runs(trained, capsys):
    p, X = trained
    bad = X.copy()
    bad[7, 3] = np.nan
    with pytest.raises(ValueError, match=r"^X holds a non-finite value \(nan at \[7, 3\]\); a training learns"):
        p.integrated_training(X=bad, y=Y, label_map=LABEL_MAP)
    out = capsys.readouterr().out
    assert "Trained" not in out and "Training" not in out, out


@pytest.mark.parametrize("text", ["0 1 nan", "[0 inf 1]"])
def test_numbers_given_as_text_are_read_as_numbers_before_the_check(trained, text):
    p, X = trained
    before = state(p)
    with pytest.raises(ValueError, match=r"^y holds a non-finite value"):
        quiet(p.train_mlp_model, X=X[:3], y=text, label_map=LABEL_MAP, train_epochs=1, verbose=False)
    assert_same(before, state(p))


def test_the_managers_knn_training_refuses_rather_than_reports(trained):
    p, X = trained
    manager = quiet(cim.PipelinePredictionManager, p)[0]
    quiet(manager.initialize_knn_transformer, num_classes=len(LABEL_MAP), d_model=16, n_heads=2)
    knn = p.knn_tf
    weights = arrays_of(knn)
    with pytest.raises(ValueError, match=r"^X holds a non-finite value \(inf"):
        quiet(manager.knn_forward_inference, poison(X, "one inf"), Y, label_map=LABEL_MAP, training=True,
              train_epochs=1)
    assert p.knn_tf is knn
    for name, value in weights.items():
        np.testing.assert_array_equal(arrays_of(knn)[name], value)
