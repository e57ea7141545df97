import numpy as np
import pytest

import CorvantisIntegratedModule as C


def kernel_prediction(keys_raw, targets, queries, k, T, n_classes=None):
    """The memory's vote written out with NumPy: standardise, expand, select, weigh."""
    X = np.asarray(keys_raw, float)
    mu, sd = X.mean(0), X.std(0) + 1e-8
    Kz, Qz = (X - mu) / sd, (np.asarray(queries, float) - mu) / sd
    d2 = np.maximum(((Qz[:, None, :] - Kz[None]) ** 2).sum(-1), 0.0)
    k = min(k, len(X))
    idx = np.argsort(d2, axis=1, kind="stable")[:, :k]
    d = np.take_along_axis(d2, idx, 1)
    w = np.exp(-(d - d.min(1, keepdims=True)) / (T * (np.median(d, 1, keepdims=True) + 1e-8)))
    w /= w.sum(1, keepdims=True)
    t = np.asarray(targets)
    if n_classes is None:
        return (w * t[idx]).sum(1)
    return np.einsum("qk,qkc->qc", w, np.eye(n_classes)[t.astype(int)[idx]])


def hand_memory(targets, task="regression", n_classes=None):
    # keys set directly (as the byte-form loader does): squared distances 0, 1 and 4 from 0
    mem = C.TargetMemory(task, n_classes)
    mem.keys = np.array([[0.0], [1.0], [2.0]])
    mem.mu, mem.sd = np.zeros(1), np.ones(1)
    mem.targets = np.asarray(targets)
    return mem


def test_hand_computed_kernel_weights():
    w = np.exp(-np.array([0.0, 1.0, 4.0]) / (0.5 * (1.0 + 1e-8)))  # median 1, nearest 0
    w /= w.sum()
    np.testing.assert_allclose(w, [0.880537, 0.119168, 0.000295], atol=1e-6)
    pred = hand_memory([10.0, 20.0, 40.0]).predict(np.zeros((1, 1)), k=3, temperature=0.5)
    assert pred.shape == (1,) and pred.dtype == np.float64
    assert pred[0] == pytest.approx(11.2005, abs=1e-4)
    probs = hand_memory([2, 0, 2], "classification", 3).predict(np.zeros((1, 1)), k=3, temperature=0.5)
    np.testing.assert_allclose(probs, [[w[1], 0.0, w[0] + w[2]]], rtol=1e-12)


@pytest.fixture
def data():
    rng = np.random.default_rng(4)
    X = rng.normal(size=(40, 3)) * [1.0, 10.0, 0.1] + [0.0, 5.0, -2.0]
    return X, rng.normal(size=(7, 3)) * [1.0, 10.0, 0.1] + [0.0, 5.0, -2.0]


@pytest.mark.parametrize("k, T", [(1, 0.5), (5, 0.25), (8, 1.0), (100, 0.5)])
def test_regression_and_classification_follow_the_kernel(data, k, T):
    X, Q = data
    y = X @ [1.0, 0.2, -3.0]
    reg = C.TargetMemory().fit(X, y)
    np.testing.assert_allclose(reg.predict(Q, k=k, temperature=T), kernel_prediction(X, y, Q, k, T), rtol=1e-9)
    labels = (X[:, 0] > 0).astype(int) + (X[:, 1] > 5)
    cls = C.TargetMemory("classification", 3).fit(X, labels)
    probs = cls.predict(Q, k=k, temperature=T)
    np.testing.assert_allclose(probs, kernel_prediction(X, labels, Q, k, T, 3), rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(probs.sum(1), 1.0)


def test_fit_state_and_distances(data):
    X, Q = data
    mem = C.TargetMemory(k=3, temperature=0.25)
    assert mem.fit(X, np.arange(40)) is mem
    np.testing.assert_allclose(mem.mu, X.mean(0))
    np.testing.assert_allclose(mem.sd, X.std(0) + 1e-8)
    np.testing.assert_allclose(mem.keys, (X - X.mean(0)) / (X.std(0) + 1e-8))
    assert mem.targets.dtype == np.arange(40).dtype
    Qz = (Q - mem.mu) / mem.sd
    np.testing.assert_allclose(mem._dist2(Q), ((Qz[:, None] - mem.keys[None]) ** 2).sum(-1), rtol=1e-9, atol=1e-9)
    # k and temperature of 0 or None take the stored settings
    np.testing.assert_array_equal(mem.predict(Q, k=0, temperature=0), mem.predict(Q, k=3, temperature=0.25))


@pytest.mark.parametrize(
    "rows, k, expected",
    [
        ([[1.0], [-1.0], [1.0], [9.0]], 3, 3.0),  # three at the same distance: their mean
        ([[0.0], [2.0], [-2.0], [9.0]], 1, 1.0),  # one neighbour: its target
        ([[0.0], [2.0], [-2.0], [9.0]], 50, None),  # more than stored: all rows
    ],
)
def test_equal_distances_and_neighbour_counts(rows, k, expected):
    mem = C.TargetMemory()
    mem.keys, mem.mu, mem.sd = np.array(rows), np.zeros(1), np.ones(1)
    mem.targets = np.array([1.0, 3.0, 5.0, 100.0])
    got = mem.predict(np.zeros((1, 1)), k=k)[0]
    if expected is None:
        d = np.array(rows)[:, 0] ** 2
        w = np.exp(-(d - d.min()) / (0.5 * (np.median(d) + 1e-8)))
        expected = (w / w.sum()) @ mem.targets
    assert got == pytest.approx(expected, rel=1e-12)


def test_classification_frequencies_and_absent_classes():
    mem = C.TargetMemory("classification", 4)
    mem.keys, mem.mu, mem.sd = np.array([[1.0], [-1.0], [1.0], [30.0]]), np.zeros(1), np.ones(1)
    mem.targets = np.array([0.9, 2.0, 2.7, 3.0])  # fractional classes truncate
    np.testing.assert_allclose(mem.predict(np.zeros((1, 1)), k=3), [[1 / 3, 0.0, 2 / 3, 0.0]])


def test_constant_column_and_exclude_self():
    X = np.array([[0.0, 5.0], [1.0, 5.0], [3.0, 5.0], [7.0, 5.0]])
    mem = C.TargetMemory().fit(X, [0.0, 1.0, 2.0, 3.0])
    np.testing.assert_array_equal(mem.keys[:, 1], 0.0)
    assert mem.sd[1] == 1e-8
    far = mem._dist2(np.array([[0.0, 5.001]]))
    assert far.min() > 1e9  # a shift in the constant column moves away from every row
    # leave-one-out: a row is never its own neighbour while k is below the row count
    loo = mem.predict(X, k=1, exclude_self=True)
    np.testing.assert_array_equal(loo, [1.0, 0.0, 1.0, 2.0])
    # with k covering every row the row itself is among the neighbours and weighs 0
    Z = mem.keys
    d2 = ((Z[:, None] - Z[None]) ** 2).sum(-1)
    np.fill_diagonal(d2, np.inf)
    w = np.exp(-(d2 - d2.min(1, keepdims=True)) / (0.5 * (np.median(d2, 1, keepdims=True) + 1e-8)))
    expected = (w / w.sum(1, keepdims=True)) @ [0.0, 1.0, 2.0, 3.0]
    np.testing.assert_allclose(mem.predict(X, k=4, exclude_self=True), expected, rtol=1e-9)


def test_exclude_self_on_two_rows_gives_numbers():
    mem = C.TargetMemory().fit(np.array([[0.0], [1.0]]), [3.0, 8.0])
    np.testing.assert_array_equal(mem.predict(np.array([[0.0], [1.0]]), k=2, exclude_self=True), [8.0, 3.0])
    with pytest.raises(ValueError):
        C.TargetMemory().fit(np.array([[0.0]]), [3.0]).predict(np.array([[0.0]]), exclude_self=True)


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: C.TargetMemory("ranking"), ValueError, "task must be 'regression' or 'classification'"),
        (lambda: C.TargetMemory("classification"), ValueError, "n_classes is required for classification"),
        (lambda: C.TargetMemory("classification", 0), ValueError, "n_classes is required for classification"),
        (lambda: C.TargetMemory().predict(np.zeros((1, 2))), RuntimeError, "call fit() first"),
        (lambda: C.TargetMemory("classification", 2).fit(np.zeros((3, 1)), [0, 1, 2]).predict(np.zeros((1, 1))),
         IndexError, "out of bounds"),
        (lambda: C.TargetMemory("classification", 2).fit(np.zeros((3, 1)), [0, 1, -1]).predict(np.zeros((1, 1))),
         IndexError, "out of bounds"),
    ],
)
def test_errors(make, error, message):
    with pytest.raises(error) as exc:
        make()
    assert message in str(exc.value)


def test_a_failed_fit_keeps_the_previous_state():
    mem = C.TargetMemory().fit(np.ones((3, 2)), [1.0, 2.0, 3.0])
    keys = mem.keys
    with pytest.raises(ValueError, match="^5 feature rows but 4 targets$"):
        mem.fit(np.ones((5, 2)), [1.0, 2.0, 3.0, 4.0])
    assert mem.keys is keys


@pytest.mark.parametrize("lam", [0.0, 1.0, 0.25, 1.5, -0.5])
def test_blend(lam):
    rng = np.random.default_rng(0)
    a, b = rng.dirichlet(np.ones(4), 5), rng.dirichlet(np.ones(4), 5)
    out = C.blend(a, b, lam)
    np.testing.assert_array_equal(out, (1.0 - lam) * a + lam * b)
    if lam == 0.0:
        np.testing.assert_array_equal(out, a)
    if lam == 1.0:
        np.testing.assert_array_equal(out, b)
    if 0.0 <= lam <= 1.0:
        np.testing.assert_allclose(out.sum(1), 1.0)
    # other types and broadcasting keep the array library's arithmetic
    assert C.blend(2.0, 4.0, lam) == (1.0 - lam) * 2.0 + lam * 4.0
    np.testing.assert_array_equal(C.blend(a[:, :1], b, lam), (1.0 - lam) * a[:, :1] + lam * b)
    assert C.blend(a.astype(np.float32), b.astype(np.float32), lam).dtype == np.float32
