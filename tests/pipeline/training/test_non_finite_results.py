"""A training or calibration whose result would not be finite changes nothing and says so.

Finite rows can still be beyond what the models' arithmetic holds (1e308 overflows a square,
1e154 a product or a weight's bound, subnormals make a spread of zero), and NaN rows give a
calibration no spread. Such a call once returned as a success does, leaving NaN weights, a weight
beyond what a restore takes, a NaN record slot (`temp_anisotropy_sample`) or a NaN calibration that
made every later save refuse; a whole training said "All Model Trained!" when no member had trained.
Now every entry, its single steps too, raises ValueError with every weight and setting as it was, or
trains soundly, and the next save of the pipeline writes."""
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
LABEL_MAP = {k: i for i, k in enumerate(sorted({k for _, k in DATA}))}
Y = np.array([LABEL_MAP[k] for _, k in DATA])
ONEHOT = np.eye(len(LABEL_MAP))[Y]


def quiet(fn, *args, **kwargs):
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        result = fn(*args, **kwargs)
    return result, sink.getvalue()


@pytest.fixture(scope="module")
def trained(titles_trained):
    """A pipeline trained the user's way, with its LSTM engine calibrated, the hashed rows of its
    titles, and its store in a folder of its own."""
    with titles_trained("non_finite_results", DATA, LABEL_MAP) as (p, X):
        quiet(p.train_lstm, raw_X=X, raw_Y=Y / 10.0, label_map=LABEL_MAP, train_epochs=1)
        quiet(p.save_weights, p.memory_name)
        yield p, X


PASS_ARRAYS = {"x", "z", "a", "_xmask"}  # a layer's record of its last forward pass, not its weights


def values_of(obj, seen=None):
    """Every array and plain number an object holds, through the package objects, lists and dicts
    it keeps (layers, optimisers, caches), by path: what a training may not leave changed."""
    seen = set() if seen is None else seen
    out = {}

    def walk(v, path):
        if isinstance(v, (bool, int, float, str, type(None))) or isinstance(v, np.generic):
            out[path] = repr(v)
            return
        if id(v) in seen:
            return
        seen.add(id(v))
        if isinstance(v, np.ndarray):
            out[path] = (v.dtype.str, v.shape, v.tobytes())
        elif isinstance(v, (list, tuple)):
            for i, item in enumerate(v):
                walk(item, f"{path}[{i}]")
        elif isinstance(v, dict):
            for k, item in v.items():
                walk(item, f"{path}[{k!r}]")
        elif (type(v).__module__.startswith("CorvantisIntegratedModule") and hasattr(v, "__dict__")
              and "_memory_lock" not in vars(v)):  # the pipeline a model refers back to is not its state
            for k, item in vars(v).items():
                if k not in PASS_ARRAYS:
                    walk(item, f"{path}.{k}")

    walk(obj, "")
    return out


def state(p):
    return {"mlp": values_of(p.model3), "transformer": values_of(p.model2),
            "engine": values_of(p.lstm_engine), "network": values_of(p.network_model),
            "answer_models": p._answer_models,
            "settings": {"threshold": p.confidence_threshold, "label_map": dict(p.label_map), "trained": p.trained,
                         "member_weights": dict(p.ensemble.member_weights or {}),
                         "models": (p.model2, p.model3, p.network_model, p.lstm_engine)}}


# What the MLP's own gate records of refused data, as its callers read it: finite scores only.
RECORD_SLOTS = {".lr", ".temp_CMR_sample", ".temp_anisotropy_sample"}


def assert_unchanged(before, after, slots_may_move=False):
    assert after["settings"] == before["settings"]
    for part in ("mlp", "transformer", "engine", "network"):
        assert after[part].keys() == before[part].keys(), part
        changed = [k for k in before[part] if after[part][k] != before[part][k]
                   and not (slots_may_move and part == "mlp" and k in RECORD_SLOTS)]
        assert changed == [], (part, changed[:8])
    assert after["answer_models"] == before["answer_models"]


def assert_saves(p):
    quiet(p.save_weights, p.memory_name)


HUGE = {
    "1e308": lambda X: X * 1e308,
    "-1e308": lambda X: X * -1e308,
    "1e154": lambda X: X * 1e154,
    "subnormal": lambda X: X * 5e-324,
}


def sequences(p, X):
    return np.asarray(quiet(p._features_to_sequence, X, d_model=p.model2.d_model)[0])


# entry: call(pipeline, rows) -> result; every one must raise ValueError or (the MLP's own gate)
# answer its refusal, and change nothing.
ENTRIES = {
    "MLP.train": lambda p, X: p.model3.train(X, ONEHOT, epochs=3, lr=p.model3.lr, verbose=False),
    "MLP.train regression": lambda p, X: p.model3.train(X, ONEHOT, epochs=3, lr=p.model3.lr, verbose=False,
                                                        mode="regression"),
    "MLP.regressive_training": lambda p, X: p.model3.regressive_training(0, X, ONEHOT),
    "train_mlp_model": lambda p, X: p.train_mlp_model(X=X, y=Y, label_map=LABEL_MAP, train_epochs=3,
                                                      verbose=False),
    "train_transformer": lambda p, X: p.train_transformer(X=X, y=Y, label_map=LABEL_MAP, train_epochs=1),
    "Transformer.train": lambda p, X: p.model2.train(sequences(p, X), ONEHOT, epochs=1, embedded=True,
                                                     batch_size=32),
    "Transformer.train_step": lambda p, X: p.model2.train_step(sequences(p, X[:4]), 0, ONEHOT[:4], embedded=True),
    "Transformer.train_step_regression": lambda p, X: p.model2.train_step_regression(sequences(p, X[:8]),
                                                                                     Y[:8] / 10.0),
    "Transformer.train_regression": lambda p, X: p.model2.train_regression(
        sequences(p, X), Y / 10.0, sequences(p, X[:8]), Y[:8] / 10.0, epochs=1),
    "LSTMNetwork.train_step": lambda p, X: p.network_model.train_step(X[:3], Y[:3] / 10.0),
    # Rows of one reading (a stuck sensor): their geometry score is NaN from 1e154 on.
    "LSTMNetwork.train_step even rows": lambda p, X: p.network_model.train_step(
        np.full_like(X[:3], X.flat[np.abs(X).argmax()]), Y[:3] / 10.0),
    "LSTMEngine.fit_stm": lambda p, X: p.lstm_engine.fit_stm(X[:, None, :], Y / 10.0, epochs=1),
    "train_lstm": lambda p, X: p.train_lstm(raw_X=X, raw_Y=Y / 10.0, label_map=LABEL_MAP, train_epochs=1),
    "transformer_utilities": lambda p, X: p.transformer_utilities(
        X_val=X[:8], y_val=Y[:8], X_provided=X, X_raw=X, y_true=Y, label_map=LABEL_MAP),
    "integrated_training": lambda p, X: p.integrated_training(X=X, y=Y, label_map=LABEL_MAP),
}


@pytest.mark.parametrize("scale", list(HUGE))
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_a_training_whose_result_is_not_finite_changes_nothing_and_the_save_writes(trained, entry, scale):
    p, X = trained
    before = state(p)
    try:
        result, out = quiet(ENTRIES[entry], p, HUGE[scale](X))
    except ValueError as e:
        assert "nothing was changed" in str(e) or "non-finite" in str(e), e
        unchanged = True
    else:
        # The MLP's own gate answers a refusal with its line and (None, None), as its callers read it;
        # an entry that did train on such rows left finite weights (checked below).
        unchanged = entry.startswith("MLP.train") and result == (None, None)
        if unchanged:
            assert "[!] MLP Training not allowed due to unsuitable data characteristics" in out
    after = state(p)
    if unchanged:
        assert_unchanged(before, after, slots_may_move=entry.startswith("MLP.train"))
    elif entry in ("integrated_training", "transformer_utilities"):
        # A whole training that returns has trained the member it asked to learn.
        assert "MLP Training not allowed" not in out, out
    for part in ("mlp", "transformer", "engine", "network"):
        for path, value in after[part].items():
            if isinstance(value, tuple) and value[0][1] == "f":
                arr = np.frombuffer(value[2], dtype=value[0]).reshape(value[1])
                assert np.isfinite(arr).all(), (part, path)
    for slot in RECORD_SLOTS:
        assert np.isfinite(float(after["mlp"][slot])), (slot, after["mlp"][slot])
    assert_saves(p)


def test_the_mlp_gate_refusal_keeps_its_line_and_leaves_no_nan_setting(trained):
    p, X = trained
    before = state(p)
    result, out = quiet(p.model3.train, X * 1e308, ONEHOT, epochs=2, lr=p.model3.lr, verbose=False)
    assert result == (None, None)
    assert "[!] MLP Training not allowed due to unsuitable data characteristics. Anisotropy: nan" in out
    assert "Done Training" not in out
    assert_unchanged(before, state(p), slots_may_move=True)
    assert_saves(p)


def test_a_transformer_training_that_overflows_raises_and_keeps_its_weights(trained):
    p, X = trained
    before = state(p)
    with pytest.raises(ValueError, match=r"the Transformer's training would leave a non-finite value in .*"
                                         r"nothing was changed"):
        quiet(p.train_transformer, X=X * 1e308, y=Y, label_map=LABEL_MAP, train_epochs=1)
    assert_unchanged(before, state(p))
    assert_saves(p)


@pytest.mark.parametrize("method", ["calibrate", "calibrate_residual"])
@pytest.mark.parametrize("bad", ["X_val NaN", "Y_val NaN", "Y_val inf"])
def test_a_calibration_on_rows_that_are_not_finite_is_refused_and_changes_nothing(trained, method, bad):
    p, X = trained
    engine = p.lstm_engine
    X_val = X[:6, None, :].copy()
    Y_val = (Y[:6] / 10.0).copy()
    if bad == "X_val NaN":
        X_val[2, 0, 1] = np.nan
    elif bad == "Y_val NaN":
        Y_val[3] = np.nan
    else:
        Y_val[0] = np.inf
    name = bad.split()[0]
    before = state(p)
    with pytest.raises(ValueError, match=rf"^{name} holds a non-finite value .*a calibration measures finite "
                                         rf"numbers only, and nothing was changed"):
        _, out = quiet(getattr(engine, method), X_val, Y_val)
        pytest.fail(out)
    assert_unchanged(before, state(p))
    assert np.isfinite(engine.residual_mean) and np.isfinite(engine.residual_std)
    assert_saves(p)


def test_a_calibration_that_still_measures_keeps_finite_numbers(trained):
    p, X = trained
    engine = p.lstm_engine
    _, out = quiet(engine.calibrate, X[:6, None, :], Y[:6] / 10.0)
    assert "[=] Calibrated: μ=" in out and "nan" not in out
    assert all(np.isfinite(b) for pair in engine.quantiles.values() for b in pair)
    assert_saves(p)


LSTM_TRAININGS = {
    "fit_stm": lambda p, X: p.lstm_engine.fit_stm(X[:, None, :], Y / 10.0, epochs=1),
    "integrated_training": lambda p, X: p.integrated_training(X=X, y=Y, label_map=LABEL_MAP),
}


@pytest.mark.parametrize("entry", list(LSTM_TRAININGS))
def test_an_lstm_left_with_nan_weights_starts_afresh_and_the_save_writes_again(trained, entry):
    p, X = trained
    net = p.network_model
    net.cell.W[0, 0] = np.nan  # as a training of an older build left it
    with pytest.raises(ValueError, match="its restore would refuse this save"):
        quiet(p.save_weights, p.memory_name)
    _, out = quiet(LSTM_TRAININGS[entry], p, X)
    assert "[!] The LSTM network's weights held NaN or infinity" in out
    assert p.network_model is net
    for name, value in values_of(net).items():
        if isinstance(value, tuple) and value[0][1] == "f":
            assert np.isfinite(np.frombuffer(value[2], dtype=value[0])).all(), name
    assert_saves(p)
