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


def tie_band(xq, w, b):
    """Half-width of the band around zero where the sign of x w + b depends on the order of
    adding: a few ulps of the sum of the terms' magnitudes. On a quantised grid the terms of a
    pre-activation can cancel exactly, and what is left is rounding of either sign."""
    return 4 * np.finfo(np.float64).eps * (np.abs(xq) @ np.abs(w) + np.abs(b))


def assert_products_match_numpy(products, xq, w, b, da, xmask):
    """The products of one road against NumPy, the ReLU mask taken from the road's own
    pre-activation; the mask differs from NumPy's only on ties."""
    a, z, dx, dw, db = products
    z_np = xq @ w + b
    np.testing.assert_allclose(z, z_np, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(a, np.maximum(z, 0))
    flips = (z > 0) != (z_np > 0)
    band = tie_band(xq, w, b)
    assert np.all(np.abs(z[flips]) <= band[flips]) and np.all(np.abs(z_np[flips]) <= band[flips])
    dz = da * (z > 0)
    np.testing.assert_allclose(dw, xq.T @ dz, rtol=1e-10, atol=1e-15)
    np.testing.assert_allclose(db, dz.sum(axis=0, keepdims=True), rtol=1e-10, atol=1e-15)
    np.testing.assert_allclose(dx, (dz @ w.T) * xmask, rtol=1e-10, atol=1e-15)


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
    xq = layer.x  # what the products read (quantised by a QAT layer)
    w = layer.W if kind == "dense" else layer._Wq
    xmask = 1.0 if kind == "dense" or layer._xmask is None else layer._xmask
    for products in (sparse, dense):
        assert_products_match_numpy(products, xq, w, layer.b, da, xmask)
    # The roads against each other, to float noise, except where a tie's sign sends a row's
    # gradient one way on one road and the other way on the other (checked against NumPy
    # above): its row of dx and its column of dW and db.
    a, z, dx, dw, db = sparse
    flips = (z > 0) != (dense[1] > 0)
    rows, cols = flips.any(axis=1), flips.any(axis=0)
    for got, want in ((z, dense[1]), (a, dense[0]), (dx[~rows], dense[2][~rows]), (dw[:, ~cols], dense[3][:, ~cols]),
                      (db[:, ~cols], dense[4][:, ~cols])):
        np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)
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
            # Quantised inputs and weights with a zero bias make pre-activations that cancel
            # exactly, whose ReLU side is then the order of adding's, which the two roads do not
            # share on every instruction set. A bias off the grid keeps every pre-activation
            # clear of zero, so both roads train the same steps.
            for layer in net.layers:
                layer.b[...] = np.linspace(0.0101, 0.0303, layer.b.size).reshape(layer.b.shape) / 3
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
