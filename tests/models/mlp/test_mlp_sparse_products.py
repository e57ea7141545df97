"""The layer products from compressed rows (inputs that are mostly zeros, as hashed titles
are) against the dense products and NumPy: the same values to float noise, whichever road."""
import contextlib
import io

import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import MLP, Dense, QATDense, QuantConfig

BIG = 1e12  # a clip value that never acts


@contextlib.contextmanager
def dense_road(on=True):
    cim._core._mlp_dense_products(on)
    try:
        yield
    finally:
        cim._core._mlp_dense_products(False)


def hashed_rows(rng, rows, cols, per_row=6):
    x = np.zeros((rows, cols))
    for r in range(rows):
        at = rng.choice(cols, size=min(per_row, cols), replace=False)
        x[r, at] = rng.random(len(at)) + 0.1
    return x / (np.linalg.norm(x, axis=1, keepdims=True) + 1e-12)


def one_row(rng):
    return hashed_rows(rng, 1, 300)


def empty_rows(rng):
    x = hashed_rows(rng, 40, 300)
    x[[0, 7, 39]] = 0.0  # rows without any non-zero
    return x


def some_dense_rows(rng):
    x = hashed_rows(rng, 600, 300)
    x[[3, 300]] = rng.normal(size=(2, 300))  # a few rows with every column set
    x[5, 0] = -0.0
    return x


def all_zeros(rng):
    return np.zeros((20, 300))


def strided(rng):
    return hashed_rows(rng, 700, 600)[:, ::2]  # row stride twice the width


def fortran(rng):
    return np.asfortranarray(hashed_rows(rng, 1500, 300))


def float32(rng):
    return hashed_rows(rng, 50, 300).astype(np.float32)


def dense_input(rng):
    return rng.normal(size=(400, 300))


INPUTS = [one_row, empty_rows, some_dense_rows, all_zeros, strided, fortran, float32, dense_input]


def layer_products(layer, x, da):
    a = layer.forward(x).copy()
    dx, grads = layer.backward(da, clip_value=BIG)
    return a, layer.z.copy(), dx, grads["W1"].copy(), grads["b1"].copy()


@pytest.mark.parametrize("make", INPUTS, ids=[f.__name__ for f in INPUTS])
@pytest.mark.parametrize("kind", ["dense", "qat"])
def test_sparse_products_match_the_dense_road_and_numpy(make, kind):
    rng = np.random.default_rng(len(make.__name__))
    x = make(rng)
    da = rng.normal(size=(x.shape[0], 64)) * 1e-3

    def fresh():
        if kind == "dense":
            return Dense(300, 64, activation="relu", seed=3)
        layer = QATDense(300, 64, activation="relu", seed=3)
        layer.set_qcfg(QuantConfig())
        return layer

    before = cim._core._mlp_sparse_products()
    sparse = layer_products(fresh(), x, da)
    took_sparse = cim._core._mlp_sparse_products() > before
    with dense_road():
        layer = fresh()
        dense = layer_products(layer, x, da)
    a, z, dx, dw, db = sparse
    np.testing.assert_allclose(z, dense[1], rtol=1e-12, atol=1e-15)
    for got, want in zip((a, dx, dw, db), (dense[0], dense[2], dense[3], dense[4])):
        if kind == "dense":
            np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
        else:
            # A pre-activation an ulp either side of a quantisation edge lands in the
            # neighbouring bin (how close depends on the compiler's rounding), so a few of
            # what follows the quantiser may differ by one step; the rest agree to float noise.
            assert np.mean(~np.isclose(got, want, rtol=1e-12, atol=1e-15)) <= 0.05
    xq = layer.x  # what the products read (quantised by a QAT layer)
    z = xq @ layer.W + layer.b if kind == "dense" else xq @ layer._Wq + layer.b
    np.testing.assert_allclose(sparse[1], z, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(sparse[3], xq.T @ (da * (z > 0)), rtol=1e-10, atol=1e-15)
    # Hashed rows take the sparse road; rows that are mostly non-zero, and a single row (too
    # little work to pay for the checks), keep the dense one.
    if kind == "dense":
        assert took_sparse == (make not in (dense_input, one_row))


def test_infinite_weights_keep_the_zeros_of_the_input():
    layer = Dense(4, 2, seed=0)
    layer.forward(np.zeros((1, 4)))
    layer.W[0, 0] = np.inf
    x = np.array([[0.0, 1.0, 0.0, 0.0], [2.0, 0.0, 0.0, 0.0]])
    with np.errstate(invalid="ignore"):
        want = x @ layer.W + layer.b
    np.testing.assert_array_equal(layer.forward(x), want)  # 0 * inf is NaN, as in NumPy
    assert np.isnan(layer.z[0, 0])


def train_net(X, Y, epochs=40, qat=False):
    with contextlib.redirect_stdout(io.StringIO()):
        net = (MLP.from_qat_sizes if qat else MLP.from_sizes)(X.shape[1], [16], Y.shape[1], seed=0)
        if qat:
            net.set_qcfg(QuantConfig())
        net.train(X, Y, epochs=epochs, lr=0.05, verbose=False)
        probs = net.forward(X)
    return net, probs


@pytest.mark.parametrize("qat", [False, True], ids=["dense-layers", "qat-layers"])
def test_training_on_hashed_rows_answers_as_the_dense_road(qat):
    rng = np.random.default_rng(11)
    X = hashed_rows(rng, 900, 256)
    y = rng.integers(0, 5, size=900)
    X[np.arange(900), y] += 1.0  # a column that names the class
    Y = np.eye(5)[y]
    before = cim._core._mlp_sparse_products()
    net, probs = train_net(X, Y, qat=qat)
    assert cim._core._mlp_sparse_products() > before
    with dense_road():
        ref, ref_probs = train_net(X, Y, qat=qat)
    np.testing.assert_array_equal(probs.argmax(axis=1), ref_probs.argmax(axis=1))
    np.testing.assert_allclose(probs, ref_probs, atol=1e-9)
    for a, b in zip(net.layers, ref.layers):
        np.testing.assert_allclose(a.W, b.W, atol=1e-9)


def test_rows_changed_between_trainings_are_read_anew():
    rng = np.random.default_rng(5)
    X = hashed_rows(rng, 300, 128)
    Y = np.eye(3)[rng.integers(0, 3, size=300)]
    other = hashed_rows(rng, 300, 128)

    def two_trainings():
        rows = X.copy()
        with contextlib.redirect_stdout(io.StringIO()):
            net = MLP.from_sizes(128, [8], 3, seed=1)
            net.train(rows, Y, epochs=5, lr=0.05, verbose=False)
            rows[:] = other  # the same array, new values
            net.train(rows, Y, epochs=5, lr=0.05, verbose=False)
        return net.layers[0].W.copy()

    got = two_trainings()
    with dense_road():
        want = two_trainings()
    np.testing.assert_allclose(got, want, atol=1e-12)
