"""The MLP container: assembly, forward and backward passes, training, evaluation, k-fold
split, regression loss, predictive correction, pickling and concurrent use."""
import collections.abc
import pickle
import threading
import warnings

import joblib
import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import MLP, Dense, QATDense, QuantConfig, SoftmaxOutput


def blobs(seed=0, n=60, d=6, classes=3):
    rng = np.random.default_rng(seed)
    centers = rng.normal(size=(classes, d)) * 4
    y = np.repeat(np.arange(classes), n)
    X = centers[y] + rng.normal(size=(classes * n, d))
    return X, y, np.eye(classes)[y]


def softmax_rows(z):
    e = np.exp(z - z.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


# ---- assembly ------------------------------------------------------------------------------

def test_new_mlp_state():
    m = MLP()
    assert list(vars(m)) == ["layers", "lr", "error_counts", "pred_counts", "error_decay", "use_qat",
                             "temp_CME_sample", "temp_anisotropy_sample", "softmax"]
    assert m.layers == [] and m.lr == 0.1 and m.use_qat is True
    assert m.error_counts is None and m.pred_counts is None and m.error_decay is None
    assert m.temp_CME_sample == 0 and m.temp_anisotropy_sample == 0
    assert isinstance(m.softmax, SoftmaxOutput) and m.parameter_count() == 0
    with pytest.raises(ValueError, match="^MLP has no layers$"):
        m.build(5)
    with pytest.raises(ValueError, match=r"^\[>\] MLP has no layers$"):
        m.forward(np.ones((1, 3)))


def test_from_sizes_chains_seeded_layers():
    m = MLP.from_sizes(20, [64, 32], 3)
    assert [(l.input_size, l.output_size, l.activation_name, l.seed, l.init, l.lr, l.fit_input) for l in m.layers] == [
        (20, 64, "relu", 0, "auto", 0.001, True), (64, 32, "relu", 1, "auto", 0.001, False),
        (32, 3, None, 2, "auto", 0.001, False)]
    assert all(type(l) is Dense for l in m.layers)
    assert m.parameter_count() == 0
    m.forward(np.arange(40.0).reshape(2, 20))
    assert m.parameter_count() == 3523
    assert not np.array_equal(m.layers[0].W[:, :32], m.layers[1].W[:32, :])


@pytest.mark.parametrize("args, kwargs, shapes, seeds", [
    ((4, [], 2), {"seed": 7}, [(4, 2)], [7]),
    (("8", (5.9,), 2), {}, [(8, 5), (5, 2)], [0, 1]),
])
def test_from_sizes_conversions(args, kwargs, shapes, seeds):
    m = MLP.from_sizes(*args, **kwargs)
    assert [(l.input_size, l.output_size) for l in m.layers] == shapes
    assert [l.seed for l in m.layers] == seeds


def test_factories_are_class_methods_that_build_new_networks():
    existing = MLP.from_sizes(3, [], 2)
    made = existing.from_sizes(4, [5], 2)
    assert made is not existing and len(existing.layers) == 1

    class Sub(MLP):
        pass
    assert type(Sub.from_qat_sizes(4, [5], 2)) is Sub
    with pytest.raises(ValueError, match="positive output_size"):
        MLP.from_sizes(4, [0], 2)


def test_qat_factory_and_shared_config():
    m = MLP.from_qat_sizes(20, [64, 32], 3)
    assert all(type(l) is QATDense and l.qcfg.enabled is False for l in m.layers)
    cfg = QuantConfig()
    assert m.set_qcfg(cfg) is None
    assert all(l.qcfg is cfg for l in m.layers)


def test_set_qcfg_refusals(capsys):
    m = MLP.from_qat_sizes(4, [3], 2)
    m.use_qat = False
    assert m.set_qcfg(None) is None
    assert capsys.readouterr().out == "[>] QuantConfig cannot be None!\n"
    assert m.use_qat is False and m.layers[0].qcfg.enabled is False
    plain = MLP.from_sizes(4, [3], 2)
    plain.use_qat = False
    with pytest.raises(AttributeError):
        plain.set_qcfg(QuantConfig())
    assert plain.use_qat is True


def test_add_infers_or_checks_sizes():
    m = MLP().add(Dense(4, 3))
    assert m.add(Dense(None, 2)) is m
    assert m.layers[1].input_size == 3
    with pytest.raises(ValueError) as err:
        m.add(Dense(5, 2))
    assert str(err.value) == ("Cannot add Dense(5 -> 2) after a layer that outputs 2 features. "
                              "Use input_size=2, or MLP.add_dense(units).")
    assert len(m.layers) == 2 and [l.fit_input for l in m.layers] == [True, False]


def test_open_first_layer_and_build():
    m = MLP().add(Dense(None, 4)).add(Dense(None, 2))
    assert m.layers[0].input_size is None and m.layers[1].input_size == 4
    assert m.build(12) is m and m.layers[0].input_size == 12
    fixed = MLP().add(Dense(12, 2))
    fixed.build(7)
    assert fixed.layers[0].input_size == 12
    lazy = MLP().add(Dense(None, 3))
    out = lazy.forward(np.arange(18.0).reshape(2, 9))
    assert lazy.layers[0].input_size == 9 and out.shape == (2, 3)


def test_add_dense_is_unchecked_and_build_validates(capsys):
    m = MLP()
    assert m.add_dense(Dense(4, 8)) is None
    m.add_dense(Dense(6, 3))
    assert m.layers[0].fit_input is False
    with pytest.raises(ValueError, match="^Layer 1 expects 6 inputs but layer 0 outputs 8$"):
        m.build(4)
    with pytest.raises(TypeError):
        m.add_dense(3, activation="relu")
    ok = MLP()
    ok.add_dense(Dense(4, 8))
    ok.add_dense(Dense(8, 3, activation="relu"))
    assert ok.validate() is None
    assert capsys.readouterr().out == ('[⚠️] MLP: output layer uses activation "relu". Logits should be linear '
                                       '(softmax/MSE is applied afterwards).\n')


# ---- forward -------------------------------------------------------------------------------

def reference_forward(m, x):
    h = np.asarray(x, dtype=float)
    for l in m.layers:
        h = h @ l.W + l.b
        if l.activation_name == "relu":
            h = np.maximum(h, 0)
    return h


@pytest.mark.parametrize("x, rows", [
    (np.arange(4.0), 1),
    ("[0 1 2 3]", 1),
    (np.arange(8.0).reshape(2, 1, 4), 2),
    ([[0.0, 1.0, 2.0, 3.0]] * 3, 3),
])
def test_forward_coerces_its_input(x, rows):
    m = MLP.from_sizes(4, [5], 3)
    out = m.forward(x)
    flat = np.arange(4.0 * rows).reshape(rows, 4) if rows == 2 else np.tile(np.arange(4.0), (rows, 1))
    assert out.shape == (rows, 3)
    np.testing.assert_allclose(out, softmax_rows(reference_forward(m, flat)))
    np.testing.assert_allclose(out.sum(axis=1), 1.0)


def test_forward_regression_mode_and_validation_line(capsys):
    m = MLP.from_sizes(4, [5], 3)
    x = np.random.default_rng(1).normal(size=(4, 4))
    raw = m.forward(x, mode="regression")
    np.testing.assert_allclose(raw, reference_forward(m, x))
    y = np.eye(3)[[0, 1, 2, 0]]
    probs = m.forward(x, y=y)
    line = capsys.readouterr().out.splitlines()
    acc = np.mean(probs.argmax(1) == y.argmax(1))
    loss = cim.Loss.categorical_crossentropy(y, probs)
    assert line == [f"[=] MLP Forward validation score: | loss: {loss:.4f} | Acc: {acc:.2%}"]
    m.forward(x, y=y, condition="training")
    m.forward(x, y=np.array([0, 1, 2, 0]))
    m.forward(x, y=y, mode="regression")
    assert capsys.readouterr().out == ""



@pytest.mark.parametrize("labels, scored", [
    ([None, None, None, None], []),          # nothing labelled: no score to give
    ([0, None, 2, None], [0, 2]),            # only the labelled rows are scored
    ([1, 1, 0, 2], [0, 1, 2, 3]),
])
def test_validation_line_scores_only_rows_with_a_target(capsys, labels, scored):
    m = MLP.from_sizes(4, [5], 3)
    x = np.random.default_rng(3).normal(size=(4, 4))
    y = np.array([np.eye(3)[c] if c is not None else np.zeros(3) for c in labels])
    probs = m.forward(x, y=y)
    out = capsys.readouterr().out.splitlines()
    if not scored:
        assert out == []
        return
    ys, ps = y[scored], probs[scored]
    acc = np.mean(ps.argmax(1) == ys.argmax(1))
    loss = cim.Loss.categorical_crossentropy(ys, ps)
    assert out == [f"[=] MLP Forward validation score: | loss: {loss:.4f} | Acc: {acc:.2%}"]

def test_prediction_is_forward_and_predict_monitors(capsys):
    m = MLP.from_sizes(4, [5], 3)
    x = np.random.default_rng(2).normal(size=(6, 4))
    y = np.eye(3)[[0, 1, 2, 0, 1, 2]]
    np.testing.assert_allclose(m.prediction(x), m.forward(x))
    W = m.layers[0].W.copy()
    assert m.predict(x, y, epochs=0) is None and capsys.readouterr().out == ""
    m.predict(x, y, epochs=150, verbose=False)
    assert capsys.readouterr().out == "" and not hasattr(m, "acc2")
    m.predict(x, y, epochs=150)
    lines = capsys.readouterr().out.splitlines()
    probs = m.prediction(x)
    acc = np.mean(probs.argmax(1) == y.argmax(1))
    loss = cim.Loss.categorical_crossentropy(y, probs)
    assert lines == [f"[=] Epoch {e} | loss:{loss:.4f} | Acc: {acc:.2f}" for e in (0, 100)]
    assert m.acc2 == [acc, acc]
    np.testing.assert_array_equal(m.layers[0].W, W)
    m.predict(x, y.argmax(1), epochs=1)  # class ids as targets: reported, not a crash
    assert capsys.readouterr().out.startswith("[=] Epoch 0 | loss:")


# ---- backward and gradient application -----------------------------------------------------

def test_backward_gives_the_gradients_of_the_cross_entropy():
    rng = np.random.default_rng(5)
    m = MLP.from_sizes(3, [4], 2, seed=3)
    x = rng.normal(size=(5, 3)) * 0.1
    y = np.eye(2)[[0, 1, 1, 0, 1]]

    def loss():
        p = softmax_rows(reference_forward(m, x))
        return -np.mean(np.sum(y * np.log(p), axis=1))

    probs = m.forward(x)
    grad_in, grads = m.backward((probs - y) / len(x), 0.01)
    assert grads[0] is m.layers[0].grads and grads[1] is m.layers[1].grads
    for layer in m.layers:
        norm = np.sqrt(np.sum(layer.grads["W1"] ** 2) + np.sum(layer.grads["b1"] ** 2))
        assert norm < 1.0  # below the layers' clip, so the gradients are exact
        for key, arr in (("W1", layer.W), ("b1", layer.b)):
            num = np.zeros_like(arr)
            for idx in np.ndindex(arr.shape):
                old = arr[idx]
                arr[idx] = old + 1e-6
                up = loss()
                arr[idx] = old - 1e-6
                down = loss()
                arr[idx] = old
                num[idx] = (up - down) / 2e-6
            np.testing.assert_allclose(layer.grads[key], num, rtol=1e-5, atol=1e-9)
    assert grad_in.shape == x.shape


def test_backward_without_layers():
    m = MLP()
    g = np.ones((2, 3))
    out, grads = m.backward(g)
    assert out is g and grads == []
    assert m.apply_gradients() is None


def test_apply_gradients_consumes_the_stored_gradients():
    m = MLP.from_sizes(2, [], 1)
    m.forward(np.array([[1.0, 2.0]]))
    layer = m.layers[0]
    layer.grads = {"W1": np.array([[6.0], [8.0]]), "b1": np.array([[0.0]])}
    m.apply_gradients(clip_norm=None)
    assert layer.grads is None and layer.opt.t == 1
    np.testing.assert_allclose(layer.opt.m["W1"], 0.1 * np.array([[6.0], [8.0]]))
    W = layer.W.copy()
    m.apply_gradients()
    assert layer.opt.t == 1
    np.testing.assert_array_equal(layer.W, W)
    layer.grads = {"W1": np.array([[6.0], [8.0]]), "b1": np.array([[0.0]])}
    m.apply_gradients()  # default limit 5.0: the norm-10 tensor is halved first
    np.testing.assert_allclose(layer.opt.m["W1"], 0.9 * 0.1 * np.array([[6.0], [8.0]]) + 0.1 * np.array([[3.0], [4.0]]))


# ---- training ------------------------------------------------------------------------------

def test_training_separates_blobs_and_repeats_for_a_seed(capsys):
    X, y, Y = blobs()
    runs = []
    for _ in range(2):
        m = MLP.from_sizes(6, [16], 3, seed=4)
        loss, acc = m.train(X, Y, epochs=150, lr=0.01, verbose=False)
        runs.append(m)
    assert acc >= 0.97 and np.mean(runs[0].prediction(X).argmax(1) == y) >= 0.97
    for a, b in zip(runs[0].layers, runs[1].layers):
        np.testing.assert_array_equal(a.W, b.W)
        np.testing.assert_array_equal(a.b, b.b)
    out = capsys.readouterr().out.splitlines()
    assert out[0] == "[+] MLP Training started with samples that has a total length of 180..."
    assert out[1] == "[>] Done Training MLP with: 163 parameters!"


def test_training_records_scores_and_prints_progress(capsys):
    X, y, Y = blobs(1)
    m = MLP.from_sizes(6, [8], 3)
    loss, acc = m.train(X, Y, X_val=X[:30], y_val=Y[:30], epochs=250, lr=0.02, verbose=True)
    cme = m.CME_Encoder(X)
    assert m.lr == 0.02 and m.temp_CMR_sample == pytest.approx(1 / (1 + np.exp(-cme)))
    assert m.temp_anisotropy_sample == m.anisotropy_measurement(X)
    lines = [l for l in capsys.readouterr().out.splitlines() if l.startswith("[=] Epoch")]
    assert [l.split(" |")[0] for l in lines] == ["[=] Epoch 0", "[=] Epoch 100", "[=] Epoch 200"]
    assert all(" | Validation Acc: " in l for l in lines)
    m.train(X, Y, X_val=X, epochs=101, verbose=True)
    assert all("Validation" not in l for l in capsys.readouterr().out.splitlines())


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # anisotropy of flat data
@pytest.mark.parametrize("epochs, verbose, held_out", [(1, False, False), (7, False, True), (7, True, True),
                                                      (101, True, True)])
def test_training_returns_its_last_epochs_loss_and_accuracy(epochs, verbose, held_out):
    # The last epoch scores the pass before its step: the network of one epoch fewer, as it
    # reads the training rows.
    X, y, Y = blobs(2)
    val = {"X_val": X[:20], "y_val": Y[:20]} if held_out else {}
    m = MLP.from_sizes(6, [8], 3, seed=1)
    loss, acc = m.train(X, Y, epochs=epochs, lr=0.02, verbose=verbose, **val)
    ref = MLP.from_sizes(6, [8], 3, seed=1)
    if epochs > 1:
        ref.train(X, Y, epochs=epochs - 1, lr=0.02, verbose=False, **val)
    out = ref.forward(X, CME=ref.CME_Encoder(X), anisotropy=ref.anisotropy_measurement(X), condition="training")
    assert loss == cim.Loss.categorical_crossentropy(Y, out)
    assert acc == np.mean(out.argmax(1) == y)
    for a, b in zip(m.layers, MLP.from_sizes(6, [8], 3, seed=1).layers):
        assert not np.array_equal(a.W, b.W)


def test_training_gate_refuses_flat_data(capsys):
    m = MLP.from_sizes(4, [3], 2)
    X = np.zeros((6, 4))
    Y = np.eye(2)[[0, 1] * 3]
    assert m.train(X, Y, epochs=5, lr=0.5) == (None, None)
    out = capsys.readouterr().out
    assert out.startswith("[!] MLP Training not allowed due to unsuitable data characteristics. Anisotropy: ")
    assert out.rstrip().endswith(", CME: 0.0000")
    assert m.layers[0].W is None and m.lr == 0.5 and m.temp_CMR_sample == 0.5
    m.train(X, np.ones(6), epochs=3, mode="regression", verbose=False)
    assert m.layers[0].W is not None


@pytest.mark.parametrize("mode", ["Classification", "regresion", None])
def test_unknown_training_mode_is_refused(mode):
    m = MLP.from_sizes(4, [3], 2)
    with pytest.raises(ValueError, match="Unknown Training mode"):
        m.train(np.random.default_rng(0).normal(size=(4, 4)), np.eye(2)[[0, 1, 0, 1]], mode=mode)
    assert m.layers[0].W is None and m.lr == 0.1


def test_zero_epochs(capsys):
    X, y, Y = blobs(2)
    m = MLP.from_sizes(6, [4], 3)
    assert m.train(X, Y, epochs=0) == (0.0, 0.0)
    assert capsys.readouterr().out.splitlines()[-1].startswith("[+] MLP Training started")
    m.forward(X)
    m.train(X, Y, epochs=0)
    assert capsys.readouterr().out.splitlines()[-1] == "[>] Done Training MLP with: 43 parameters!"


def test_training_continues_from_the_previous_call():
    X, y, Y = blobs(3)
    a = MLP.from_sizes(6, [5], 3, seed=2)
    a.train(X, Y, epochs=20, verbose=False)
    a.train(X, Y, epochs=20, verbose=False)
    b = MLP.from_sizes(6, [5], 3, seed=2)
    b.train(X, Y, epochs=20, verbose=False)
    assert b.layers[0].opt.t == 20 and a.layers[0].opt.t == 40
    assert not np.array_equal(a.layers[0].W, b.layers[0].W)


def test_targets_with_an_extra_row_train_on_the_common_rows():
    X, y, Y = blobs(4)
    m = MLP.from_sizes(6, [5], 3)
    loss, acc = m.train(X[:-1], Y, epochs=30, verbose=False)
    assert np.isfinite(loss)
    m2 = MLP.from_sizes(6, [5], 3)
    loss2, _ = m2.train(X, Y[:-1], epochs=30, verbose=False)  # fewer targets than rows
    assert np.isfinite(loss2)


def test_regression_training_fits_a_line():
    rng = np.random.default_rng(6)
    X = rng.normal(size=(80, 3))
    t = X @ np.array([1.5, -2.0, 0.5]) + 0.3
    m = MLP.from_sizes(3, [], 1, lr=0.05)  # the layers' optimisers take their own rate
    loss, r2 = m.train(X, t, epochs=600, lr=0.01, mode="regression", verbose=False)
    assert r2 > 0.95
    np.testing.assert_allclose(m.r_squared(m.forward(X, mode="regression"), t), r2, atol=0.05)


# ---- regression step, loss and R² ------------------------------------------------------------

def test_regressive_training_step():
    m = MLP.from_sizes(3, [4], 2)
    X = np.random.default_rng(7).normal(size=(5, 3))
    t = np.random.default_rng(8).normal(size=(3, 1))  # fewer rows and columns than the output
    loss, preds, grads = m.regressive_training(0, X, t, clip_value=123.0, CME=0.3)
    W = m.layers[0].W
    diff = preds[:3, :1] - t
    assert loss == pytest.approx(0.3 * np.mean(diff ** 2))
    assert grads[1] is m.layers[1].grads and len(grads) == 2
    da = np.zeros_like(preds)
    da[:3, :1] = 0.3 * 2.0 * diff / 3
    h = m.layers[0].a
    expected = h.T @ da
    norm = np.sqrt(np.sum(expected ** 2) + np.sum(da.sum(0) ** 2))
    np.testing.assert_allclose(grads[1]["W1"], expected * (1.0 / (norm + 1e-5) if norm > 1 else 1.0))
    np.testing.assert_allclose(grads[1]["b1"][0, 1], 0.0)  # no target for the second output
    assert m.layers[0].W is W and m.layers[0].opt.t == 0


@pytest.mark.parametrize("CMR, loss, da", [
    (0.0, 1.3333333333333333, [[0.0], [0.0], [-1.3333333333333333]]),
    (None, 1.3333333333333333, [[0.0], [0.0], [-1.3333333333333333]]),
    (0.5, 0.6666666666666666, [[0.0], [0.0], [-0.6666666666666666]]),
])
def test_loss_mse_regression_values(CMR, loss, da):
    got, grad = MLP().loss_mse_regression(0, [1, 2, 3], [1, 2, 5], CMR=CMR)
    assert got == pytest.approx(loss) and isinstance(got, float)
    np.testing.assert_allclose(grad, da)


def test_loss_mse_regression_alignment(capsys):
    m = MLP()
    preds = np.arange(12.0).reshape(4, 3)
    loss, da = m.loss_mse_regression(0, preds, [1, 2, 3, 4])
    assert capsys.readouterr().out == (
        "[⚠️] loss_mse_regression: output dim mismatch — preds=3, targets=1 — this usually means the wrong "
        "target array was passed (e.g. one-hot labels instead of regression values). Aligning to shorter width.\n")
    assert da.shape == (4, 1) and loss == pytest.approx(np.mean((preds[:, 0] - [1, 2, 3, 4]) ** 2))
    assert m.loss_mse_regression(2, preds, [1, 2, 3, 4])[0] == loss and capsys.readouterr().out == ""
    loss, da = m.loss_mse_regression(1, np.ones((5, 1)), [1, 2, 3])
    assert capsys.readouterr().out == ("[⚠️] loss_mse_regression: batch size mismatch — preds=5, targets=3 — "
                                       "aligning to shorter length\n")
    assert da.shape == (3, 1)
    loss, da = m.loss_mse_regression(0, np.ones((8, 2)), np.zeros((8, 2)))
    np.testing.assert_allclose(da, 2.0 / 8)


@pytest.mark.parametrize("preds, targets, expected", [
    ([2, 2, 2], [1, 2, 3], 0.0),
    ([1.5, 2, 2.5, 4], [1, 2, 3, 4], 0.9),
    ([[1, 2], [3, 4]], [1, 2, 3, 5], 1 - 1 / 8.75),
    ([1, 2, 3, 4, 9, 9], [1, 2, 3, 4], 1.0),
])
def test_r_squared(preds, targets, expected):
    assert MLP().r_squared(preds, targets) == pytest.approx(expected)


def test_r_squared_of_constant_targets(capsys):
    assert np.isnan(MLP().r_squared([1, 2, 3], [5, 5, 5]))
    assert capsys.readouterr().out == "[⚠️] r_squared: target variance near zero — R² undefined\n"


# ---- evaluation ------------------------------------------------------------------------------

@pytest.mark.parametrize("y_true, y_pred, n, expected", [
    ([0, 1, 1], [0, 1, 0], 2, [[1, 0], [1, 1]]),
    ([[1, 0, 0], [0, 0, 1]], [0, 2], 3, [[1, 0, 0], [0, 0, 0], [0, 0, 1]]),
    ([1, 0], [[0.2, 0.5, 0.3], [0.4, 0.4, 0.2]], 3, [[1, 0, 0], [0, 1, 0], [0, 0, 0]]),
    ([], [], 2, [[0, 0], [0, 0]]),
    ([0, 1, 1, 0, 1], [1, 1, 0], 2, [[0, 1], [1, 1]]),
    (np.array([1.0, 2.0, 0.0]), [1, 2, 0], 3, [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
])
def test_confusion_matrix(y_true, y_pred, n, expected, capsys):
    cm = MLP().confusion_matrix(y_true, y_pred, n)
    assert cm.dtype == np.int64
    np.testing.assert_array_equal(cm, expected)
    assert capsys.readouterr().out == ""


def test_confusion_matrix_skips_pairs_out_of_range(capsys):
    cm = MLP().confusion_matrix([3, -1, 1, 1.5], [0, 0, 1, 1], 3)
    np.testing.assert_array_equal(cm, [[0, 0, 0], [0, 1, 0], [0, 0, 0]])
    assert capsys.readouterr().out.splitlines() == [
        "[⚠️] confusion_matrix: label out of range (true=3.0, pred=0, num_classes=3) — skipped",
        "[⚠️] confusion_matrix: label out of range (true=-1.0, pred=0, num_classes=3) — skipped",
        "[⚠️] confusion_matrix: label out of range (true=1.5, pred=1, num_classes=3) — skipped"]


@pytest.mark.parametrize("cme, aniso, kind", [(0.5, 0.2, float), (np.float64(0.5), 0.2, np.float64),
                                              (0.5, np.float64(0.2), np.float64), (np.float32(0.5), 0.2, np.float64)])
def test_performance_score_type_follows_the_scores(cme, aniso, kind):
    score = MLP().performance_calculation(None, CME=cme, anisotropy=aniso)
    assert type(score) is kind
    assert score == cme * aniso + 2.5e-6 + (1.0 - cme) + 2.5e-6 + 1e-5 + 1e-5


def test_performance_calculation():
    m = MLP()
    assert m.performance_calculation(None, CME=0.5, anisotropy=0.2) == pytest.approx(0.600025)
    m.error_counts, m.pred_counts = np.array([0.2, 0.4]), np.array([1.0, 3.0])
    assert m.performance_calculation(None, 0.5, 0.2) == pytest.approx(3.30001)
    for kwargs, named in [({"CME": 0.5}, "anisotropy"), ({"anisotropy": np.ones(3)}, "CME"),
                          ({"CME": 0.5, "anisotropy": [0.2]}, "anisotropy"), ({"CME": {}, "anisotropy": 0.2}, "CME")]:
        with pytest.raises(TypeError, match=f"Argument '{named}'"):
            m.performance_calculation(None, **kwargs)
    x = np.arange(12.0).reshape(3, 4) ** 1.5
    cme, aniso = m.CME_Encoder(x), m.anisotropy_measurement(x)
    expected = cme * aniso + 2.5e-6 + (1.0 - cme) + 2.5e-6 + (1.0 - 0.3) + 2.5e-6 + 2.0 + 2.5e-6
    assert m.performance_calculation(x) == pytest.approx(expected)


@pytest.mark.parametrize("cme, counts", [
    (np.inf, None), (0.5, (np.array([np.nan]), np.array([1.0]))), (0.5, (np.array([]), np.array([]))),
])
def test_performance_calculation_falls_back_to_a_fixed_score(cme, counts):
    m = MLP()
    if counts:
        m.error_counts, m.pred_counts = counts
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy's warning about the mean of an empty array
        assert m.performance_calculation(None, CME=cme, anisotropy=0.2) == 0.15


# ---- k-fold split ----------------------------------------------------------------------------

def test_k_fold_split_is_lazy_and_covers_every_sample(capsys):
    X = np.arange(20).reshape(10, 2)
    gen = MLP().k_fold_split(X, np.arange(10))
    assert isinstance(gen, collections.abc.Generator) and capsys.readouterr().out == ""
    items = list(gen)
    assert len(items) == 5 and list(gen) == []
    perm = np.random.default_rng(42).permutation(10)
    seen = []
    for i, (xt, yt, xv, yv) in enumerate(items):
        assert (len(xt), len(xv)) == (8, 2)
        np.testing.assert_array_equal(yv, perm[2 * i:2 * i + 2])
        np.testing.assert_array_equal(xv, X[yv])
        assert not set(yt) & set(yv) and len(set(yt) | set(yv)) == 10
        seen.extend(yv)
    assert sorted(seen) == list(range(10))


@pytest.mark.parametrize("n, k, sizes, line", [
    (7, 5, [3, 2, 2], "reduced k from 5 to 3 for n=7 samples, to avoid folds smaller than 2 samples"),
    (3, 5, [2, 1], "reduced k from 5 to 2 for n=3 samples, to avoid folds smaller than 2 samples"),
    (0, 5, [0, 0], "reduced k from 5 to 2 for n=0 samples, to avoid folds smaller than 2 samples"),
    (100, 2, [50, 50], None),
    (100, 3, [34, 33, 33], None),
])
def test_k_fold_split_reduces_k_for_small_sets(n, k, sizes, line, capsys):
    items = list(MLP().k_fold_split(np.zeros((n, 1)), np.zeros(n), k=k))
    assert [len(item[2]) for item in items] == sizes
    out = capsys.readouterr().out
    assert out == ("" if line is None else f"[⚠️] k_fold_split: {line}\n")


def test_k_fold_split_seeds_and_errors():
    a = [v for *_, v in MLP().k_fold_split(np.zeros((9, 1)), np.arange(9), k=3, seed=1)]
    b = [v for *_, v in MLP().k_fold_split(np.zeros((9, 1)), np.arange(9), k=3, seed=1)]
    assert all(np.array_equal(x, y) for x, y in zip(a, b))
    for kwargs, error in (({"k": 1}, ValueError), ({"min_fold_size": 0}, ZeroDivisionError), ({"k": 0}, ValueError)):
        gen = MLP().k_fold_split(np.zeros((6, 1)), np.zeros(6), **kwargs)
        with pytest.raises(error):
            next(gen)
        assert list(gen) == []


# ---- shape adaptation ------------------------------------------------------------------------

def test_adapt_predict_shape(capsys):
    m = MLP()
    p, t = m.adapt_predict_shape(np.ones((4, 3)), np.zeros((5, 2)))
    assert p.shape == t.shape == (4, 2)
    p, t = m.adapt_predict_shape(np.ones(3), np.zeros((3, 1)))
    assert p.shape == t.shape == (1, 1)
    assert capsys.readouterr().out == ""
    p, t = m.adapt_predict_shape(np.ones((0, 3)), np.zeros((5, 2)))
    assert p.shape == (0, 2) and capsys.readouterr().out == "[!] Cannot compute accuracy — empty after alignment\n"
    p, t = m.adapt_predict_shape(5.0, [1, 2])
    assert p == 5.0 and t == [1, 2]
    assert capsys.readouterr().out.startswith("[!] Cant adapt shape of Y sample arrays due to: ")


# ---- continuous predictive correction --------------------------------------------------------

class Manager:
    def __init__(self, n=3, decay=0.9):
        self.label_map = {f"c{i}": i for i in range(n)}
        self.error_counts = np.zeros(n)
        self.pred_counts = np.zeros(n)
        self.decay = decay
        self.repairs = []

    def _repair_class_counters(self, n_classes):
        self.repairs.append(n_classes)
        for name in ("pred_counts", "error_counts"):
            arr = getattr(self, name)
            if arr is None or np.shape(arr) != (n_classes,):
                setattr(self, name, np.zeros(n_classes))


def correction_ref(prob, pred, err, cme, aniso):
    prob, pred = prob.copy(), pred.copy()
    # the score sees the counters, the new counts included
    score = cme * aniso + 2.5e-6 + (1.0 - cme) + 2.5e-6 + (1.0 - np.mean(err)) + 2.5e-6 + np.mean(pred) + 2.5e-6
    for c in range(len(pred)):
        if pred[c] > 0:
            rep = 1.0 / (1.0 + err[c] / (pred[c] + 1e-8))
            growth = 1.0 / (1.0 + np.exp(-score))
            prob[c] *= rep
            pred[c] *= min(max(rep * score * growth, 0.0), 1.0)
    if prob.sum() > 1e-8:
        prob /= prob.sum()
    return prob, pred


@pytest.mark.parametrize("index, counted", [(1, [0, 1, 0]), ([2, 2], [0, 0, 2]), (-1, [0, 0, 0]), (3, [0, 0, 0]),
                                            (np.array([[0.7, 1.2]]), [1, 1, 0])])
def test_correction_counts_and_rescales(index, counted):
    m, mgr = MLP(), Manager()
    mgr.error_counts[:] = [0.0, 1.0, 1.0]
    prob = np.array([0.2, 0.5, 0.3])
    expected_prob, expected_pred = correction_ref(prob, np.array(counted, float), mgr.error_counts, 0.5, 0.2)
    out = m.continuous_predictive_correction(mgr, prob, index, CME=0.5, anisotropy=0.2)
    assert out is prob and mgr.repairs == [3]
    np.testing.assert_allclose(out, expected_prob, rtol=1e-5)
    np.testing.assert_allclose(mgr.pred_counts, expected_pred, rtol=1e-5)
    assert m.pred_counts is mgr.pred_counts and m.error_counts is mgr.error_counts and m.error_decay == 0.9


def test_correction_edge_cases(capsys):
    m, mgr = MLP(), Manager()
    assert m.continuous_predictive_correction(mgr, None, 1) is None
    assert capsys.readouterr().out == "[!] Probabilities is None! returning the probabilities...\n"
    assert m.pred_counts is mgr.pred_counts and not mgr.pred_counts.any()
    zeros = np.zeros(3)
    assert m.continuous_predictive_correction(mgr, zeros, 0, CME=0.5, anisotropy=0.2) is zeros
    assert not zeros.any()
    short = np.array([1.0])
    m.continuous_predictive_correction(mgr, short, 2, CME=0.5, anisotropy=0.2)
    assert short[0] == 1.0 and mgr.pred_counts[2] > 0
    mgr.pred_counts = np.zeros(5)  # wrong shape: repaired first
    m.continuous_predictive_correction(mgr, np.ones(3) / 3, 0, CME=0.5, anisotropy=0.2)
    assert mgr.pred_counts.shape == (3,)


def test_correction_failure_is_reported_and_counters_handed_back(capsys):
    m, mgr = MLP(), Manager()
    prob = np.array([0.2, 0.8, 0.0])
    out = m.continuous_predictive_correction(mgr, prob, "abc", CME=0.5, anisotropy=0.2)
    assert out is prob
    np.testing.assert_array_equal(prob, [0.2, 0.8, 0.0])
    printed = capsys.readouterr()
    assert printed.out.startswith("[!] Cant check and calibrate probs based on penalty due to: ")
    assert "ValueError: invalid literal for int()" in printed.err
    assert mgr.pred_counts is m.pred_counts


@pytest.mark.parametrize("cme", [5.0, -3.0, 40.0])
def test_correction_counters_never_turn_negative(cme):
    m, mgr = MLP(), Manager()
    for step in range(6):
        prob = np.array([0.2, 0.5, 0.3])
        m.continuous_predictive_correction(mgr, prob, step % 3, CME=cme, anisotropy=0.1)
        assert (mgr.pred_counts >= 0).all()
        assert np.all(np.isfinite(prob))


# ---- pickling, namespace, concurrency --------------------------------------------------------

@pytest.mark.parametrize("factory", [MLP.from_sizes, MLP.from_qat_sizes])
def test_trained_network_pickles(factory, tmp_path):
    X, y, Y = blobs(9)
    m = factory(6, [8], 3, seed=1)
    if factory is MLP.from_qat_sizes:
        m.set_qcfg(QuantConfig())
    m.train(X, Y, epochs=40, verbose=False)
    probs = m.prediction(X)
    for clone in (pickle.loads(pickle.dumps(m)), joblib.load(joblib.dump(m, tmp_path / "m.pkl")[0])):
        np.testing.assert_array_equal(clone.prediction(X), probs)
        assert clone.layers[0].params["W1"] is clone.layers[0].W
        clone.train(X, Y, epochs=2, verbose=False)  # a restored network keeps training
    np.testing.assert_array_equal(m.prediction(X), probs)


def test_prediction_leaves_the_activation_observers_alone():
    X, y, Y = blobs(10)
    m = MLP.from_qat_sizes(6, [8], 3)
    m.set_qcfg(QuantConfig())
    m.prediction(X)
    assert all(l.in_obs.lo is None and l.in_obs.hi is None for l in m.layers)
    m.train(X, Y, X_val=X * 10, y_val=Y, epochs=3, verbose=False)
    ranges = [(l.in_obs.lo, l.in_obs.hi) for l in m.layers]
    assert ranges[0] == pytest.approx((X.min() * 0.9 ** 2 + X.min() * (1 - 0.9 ** 2), X.max()))
    m.prediction(X * 50)
    m.forward(X * 50, y=Y)
    assert [(l.in_obs.lo, l.in_obs.hi) for l in m.layers] == ranges
    m.forward(X * 50, condition="training")
    assert m.layers[0].in_obs.hi != ranges[0][1]


def test_namespace_shape():
    def methods(cls):
        return [k for k, v in vars(cls).items()
                if (callable(v) or isinstance(v, classmethod)) and not k.startswith("_pybind11")]
    assert methods(Dense) == ["__init__", "__setstate__", "__getstate__", "build", "_init_weights",
                              "_init_optimizer", "_sanitize_string_chars", "_prepare_input", "_fit_features",
                              "forward", "backward", "parameter_count"]
    assert methods(QATDense) == ["__init__", "set_qcfg", "forward", "backward"]
    assert QATDense.__mro__[1] is Dense
    assert QATDense.__doc__.splitlines()[0] == "Dense with fake-quantized weights + input activations (STE backward)."
    assert Dense.backward.__doc__ == "Gradient computation only. Returns (dx, {'W1': dW, 'b1': db})."
    assert MLP.backward.__doc__ == "Backprop through every layer. Returns (grad_wrt_input, [per-layer grads])."
    names = methods(MLP)
    assert names[:6] == ["__init__", "__getstate__", "add", "add_dense", "from_qat_sizes", "from_sizes"]
    assert isinstance(vars(MLP)["from_sizes"], classmethod) and names[-1] == "train"
    assert names.index("k_fold_split") < names.index("confusion_matrix") < names.index("_convert_to_2d_float")
    for cls in (Dense, QATDense, SoftmaxOutput, cim.AdamOptimizer, MLP):
        assert cls.__module__ == "CorvantisIntegratedModule"


def test_concurrent_training_runs_one_after_the_other():
    X, y, Y = blobs(11, n=200)
    sequential = MLP.from_sizes(6, [32], 3, seed=5)
    sequential.train(X, Y, epochs=25, verbose=False)
    sequential.train(X, Y, epochs=25, verbose=False)
    shared = MLP.from_sizes(6, [32], 3, seed=5)
    shared.forward(X[:1])
    errors = []

    def run():
        try:
            shared.train(X, Y, epochs=25, verbose=False)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    probs = [shared.prediction(X) for _ in range(20)]
    for t in threads:
        t.join()
    assert not errors
    for a, b in zip(sequential.layers, shared.layers):
        np.testing.assert_array_equal(a.W, b.W)
    assert all(p.shape == (600, 3) and np.allclose(p.sum(1), 1) for p in probs)
