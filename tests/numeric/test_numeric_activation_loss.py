"""Activations, losses and shape alignment."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import Activation, Loss, _align_shapes, sigmoid, sigmoid_deriv, tanh_deriv


X = np.array([[-2.0, 0.0, 0.5], [3.0, -0.0, 1e-300]])


@pytest.mark.parametrize("fn, ref", [
    (Activation.relu, lambda x: np.maximum(0, x)),
    (Activation.relu_derivative, lambda x: (x > 0).astype(float)),
    (Activation.sigmoid, lambda x: 1 / (1 + np.exp(-x))),
    (Activation.sigmoid_derivative, lambda x: (1 / (1 + np.exp(-x))) * (1 - 1 / (1 + np.exp(-x)))),
    (sigmoid, lambda x: 1.0 / (1.0 + np.exp(-np.clip(x, -500, 500)))),
    (sigmoid_deriv, lambda s: s * (1.0 - s)),
    (tanh_deriv, lambda t: 1.0 - t ** 2),
])
@pytest.mark.parametrize("x", [X, X.T, X[:, ::2], np.arange(-3, 4), 0.5])
def test_elementwise_functions(fn, ref, x):
    try:
        want = ref(x)
    except Exception as e:  # the same error as the formula gives (plain numbers here)
        with pytest.raises(type(e)):
            fn(x)
        return
    got = fn(x)
    assert np.shape(got) == np.shape(want)
    np.testing.assert_allclose(got, want, rtol=1e-15, atol=0)


@pytest.mark.parametrize("fn, x, expected", [
    (sigmoid_deriv, 0.5, 0.25),
    (tanh_deriv, 1.0, 0.0),
    (Activation.sigmoid_derivative, 0.0, 0.25),
    (sigmoid, -1000.0, 7.124576406741285e-218),
    (sigmoid, 1000.0, 1.0),
    (Activation.sigmoid, np.array([-1000.0]), 0.0),
    (Activation.relu_derivative, np.array([0.0]), 0.0),
])
def test_activation_values(fn, x, expected):
    with np.errstate(over="ignore"):
        assert float(np.asarray(fn(x)).ravel()[0]) == pytest.approx(expected, rel=1e-12, abs=0)


def test_static_members_through_instance_and_keywords():
    assert np.array_equal(Activation().relu(x=X), Activation.relu(X))
    with pytest.raises(TypeError):
        Activation.relu(X, X)


@pytest.mark.parametrize("x", [
    np.array([[1000.0, 1001.0]]),
    np.array([[3.0, 3.0, 3.0], [1.0, -2.0, 0.5]]),
    np.array([1.0, 2.0, 3.0]),
    np.random.default_rng(0).normal(size=(2, 3, 4)),
    np.arange(6).reshape(2, 3),
])
def test_softmax(x):
    got = Activation.softmax(x)
    if x.ndim > 1:
        e = np.exp(x - np.max(x, axis=1, keepdims=True))
        want = e / np.sum(e, axis=1, keepdims=True)
        np.testing.assert_allclose(got.sum(axis=1), 1.0)
    else:
        e = np.exp(x - np.max(x, keepdims=True))
        want = e / np.sum(e, keepdims=True)
    np.testing.assert_allclose(got, want, rtol=1e-14)


def test_softmax_known_row_and_errors():
    np.testing.assert_allclose(Activation.softmax(np.array([[1000.0, 1001.0]])), [[0.268941, 0.731059]], atol=1e-6)
    with pytest.raises(AttributeError):
        Activation.softmax(1.0)
    with pytest.raises(ValueError):
        Activation.softmax(np.zeros((2, 0)))


# ------------------------------------------------------------------ shape alignment

@pytest.mark.parametrize("y_true, y_pred_shape, want_true, want_shape", [
    ([0, 2, 1], (3, 3), [[1, 0, 0], [0, 0, 1], [0, 1, 0]], (3, 3)),
    ([0, 5, -1], (3, 3), [[1, 0, 0], [0, 0, 1], [1, 0, 0]], (3, 3)),
    ([1.9, -0.5], (2, 3), [[0, 1, 0], [1, 0, 0]], (2, 3)),
    ([[np.nan], [np.inf]], (2, 2), [[1, 0], [1, 0]], (2, 2)),
    ([0, 1, 2, 3, 1], (3, 4), [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]], (3, 4)),
])
def test_align_index_targets(y_true, y_pred_shape, want_true, want_shape):
    yp = np.random.default_rng(0).random(y_pred_shape)
    with np.errstate(invalid="ignore"):
        t, p = _align_shapes(y_true, yp)
    assert t.dtype == p.dtype == np.float64
    np.testing.assert_array_equal(t, want_true)
    assert p.shape == want_shape
    np.testing.assert_array_equal(p, yp[:want_shape[0], :want_shape[1]])


@pytest.mark.parametrize("t_shape, p_shape, want", [
    ((4, 3), (5, 2), (4, 2)),
    ((4, 3), (4, 1), (4, 1)),
    ((5,), (5,), (5, 1)),
])
def test_align_cuts_to_common_shape(t_shape, p_shape, want):
    t, p = _align_shapes(np.ones(t_shape), np.ones(p_shape), context="anything")
    assert t.shape == p.shape == want


def test_align_keeps_objects_and_views():
    a, b = np.eye(3), np.full((3, 3), 1 / 3)
    t, p = _align_shapes(a, b)
    assert t is a and p is b
    big = np.ones((4, 3))
    t, p = _align_shapes(big, np.ones((2, 3)))
    assert np.shares_memory(t, big)


@pytest.mark.parametrize("args, exc", [((3.0, np.ones((2, 2))), IndexError), ((["a"], [1.0]), ValueError)])
def test_align_errors(args, exc):
    with pytest.raises(exc):
        _align_shapes(*args)


# ------------------------------------------------------------------ losses

def ref_ce(t, p):
    return -np.mean(np.sum(t * np.log(np.clip(p, 1e-5, 1 - 1e-5)), axis=1))


@pytest.mark.parametrize("y_true, y_pred, expected", [
    ([2, 0], [[0.1, 0.2, 0.7], [0.5, 0.3, 0.2]], -(np.log(0.7) + np.log(0.5)) / 2),
    ([5, -3], [[0.1, 0.2, 0.7], [0.5, 0.3, 0.2]], -(np.log(0.7) + np.log(0.5)) / 2),
    (np.eye(3), np.eye(3), -np.log(0.99999)),
    ([[1, 0]], [[0.0, 1.0]], -np.log(1e-5)),
    (np.eye(4)[[0, 3, 1]], np.full((3, 4), 0.25), np.log(4)),
    ([0, 1, 2, 3], np.full((4, 4), 0.25), np.log(4)),
])
def test_crossentropy_values(y_true, y_pred, expected):
    v = Loss.categorical_crossentropy(y_true, y_pred)
    assert type(v) is float
    assert v == pytest.approx(expected, rel=1e-12)


def test_crossentropy_edge_values():
    assert Loss.categorical_crossentropy(np.eye(3), np.eye(3)) == pytest.approx(1.0000050e-5, rel=1e-6)
    assert Loss.categorical_crossentropy([[1, 0]], [[0.0, 1.0]]) == pytest.approx(11.512925, rel=1e-7)


@pytest.mark.parametrize("y_pred", [[[np.nan, 0.5]], [[0.5, 0.5]]])
def test_non_finite_loss_is_returned_as_is(y_pred):
    # A diverged model must not report a perfect loss.
    y_true = [[np.nan, 1.0]] if not np.isnan(y_pred[0][0]) else [[1.0, 0.0]]
    assert np.isnan(Loss.categorical_crossentropy(y_true, y_pred))


def test_infinite_loss_is_returned_as_is():
    assert Loss.categorical_crossentropy([[np.inf, 0.0]], [[0.5, 0.5]]) == np.inf


def test_loss_and_gradient_on_empty_input(capsys):
    assert Loss.categorical_crossentropy(np.zeros((0, 3)), np.zeros((0, 3))) == 1.0
    g = Loss.softmax_crossentropy_derivative(np.zeros((0, 3)), np.zeros((0, 3)))
    assert g.shape == (1, 1) and g[0, 0] == 0.0
    out = capsys.readouterr().out.splitlines()
    assert out == ["[!] Empty arrays after alignment — returning safe default loss",
                   "[!] Empty arrays after alignment — returning zero gradient"]


@pytest.mark.parametrize("y_true, y_pred", [
    ([2, 0, 1], np.array([[0.1, 0.2, 0.7], [0.5, 0.3, 0.2], [0.3, 0.3, 0.4]])),
    (np.eye(3), np.array([[0.1, 0.2, 0.7], [0.5, 0.3, 0.2]])),  # 3 rows of labels, 2 predicted
])
def test_gradient_values(y_true, y_pred):
    g = Loss.softmax_crossentropy_derivative(y_true, y_pred)
    t = np.eye(3)[np.asarray(y_true, dtype=int)] if np.ndim(y_true) == 1 else np.asarray(y_true)[:len(y_pred)]
    np.testing.assert_allclose(g, (y_pred - t) / len(y_pred), rtol=1e-15)
    np.testing.assert_allclose(g.sum(axis=1), 0.0, atol=1e-15)


def test_losses_look_up_align_shapes_at_each_call(monkeypatch):
    seen = []

    def fake(y_true, y_pred, context=""):
        seen.append(context)
        return np.array([[0.0, 1.0]]), np.array([[0.5, 0.5]])

    monkeypatch.setattr(cim, "_align_shapes", fake)
    assert Loss.categorical_crossentropy([9], [9]) == pytest.approx(np.log(2))
    np.testing.assert_allclose(Loss.softmax_crossentropy_derivative([9], [9]), [[0.5, -0.5]])
    assert seen == ["crossentropy", "crossentropy derivative"]


def test_loss_argument_count():
    with pytest.raises(TypeError):
        Loss.categorical_crossentropy([1])
    assert Loss.categorical_crossentropy(y_pred=[[0.5, 0.5]], y_true=[[1, 0]]) == pytest.approx(np.log(2))
