import pickle

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def sig(z):
    return 1.0 / (1.0 + np.exp(-np.clip(z, -500, 500)))


def ref_forward(W, b, x_seq, I, H, h0=None, c0=None):
    """The cell's recurrence written out in NumPy (rows fitted to I)."""
    h = np.zeros(H) if h0 is None else np.array(h0, dtype=float)
    c = np.zeros(H) if c0 is None else np.array(c0, dtype=float)
    hs, cs = [], []
    for row in x_seq:
        row = np.ravel(row)[:I]
        x = np.pad(row, (0, I - row.size))
        z = W @ np.concatenate([x, h]) + b
        f, i, g, o = sig(z[:H]), sig(z[H:2 * H]), np.tanh(z[2 * H:3 * H]), sig(z[3 * H:])
        c = np.clip(f * c + i * g, -10, 10)
        h = o * np.tanh(c)
        hs.append(h)
        cs.append(c)
    return np.array(hs).reshape(-1, H), np.array(cs).reshape(-1, H)


def test_construction_draws_from_the_cells_own_seeded_generator():
    I, H, seed = 3, 4, 7
    np.random.seed(11)
    expected_next = np.random.rand()
    np.random.seed(11)
    cell = cim.LSTMCell(I, H, seed)
    # The process-wide generator is neither reseeded nor advanced.
    assert np.random.rand() == expected_next

    rng = np.random.default_rng(seed)
    scale = np.sqrt(2.0 / (I + H))
    np.testing.assert_array_equal(cell.W, rng.standard_normal((4 * H, I + H)) * scale)
    np.testing.assert_array_equal(cell.Wy, rng.standard_normal((H, H)) * scale)
    np.testing.assert_array_equal(cell.b, np.r_[np.ones(H), np.zeros(3 * H)])
    np.testing.assert_array_equal(cell.by, np.zeros(H))
    assert list(vars(cell)) == ["input_size", "hidden_size", "W", "b", "Wy", "by"]
    assert cell.W.dtype == np.float64

    other = cim.LSTMCell(I, H, seed)
    np.testing.assert_array_equal(other.W, cell.W)
    np.testing.assert_array_equal(other.Wy, cell.Wy)


@pytest.mark.parametrize("args, expected", [
    ((3.9, 2.2), (3, 2)),
    ((np.int64(2), True), (2, 1)),
])
def test_sizes_are_converted_to_int(args, expected):
    cell = cim.LSTMCell(*args)
    assert (cell.input_size, cell.hidden_size) == expected
    assert type(cell.input_size) is int


@pytest.mark.parametrize("args, exc, text", [
    (("3", 2), TypeError, "Argument 'input_size' has incorrect type (expected int, got str)"),
    ((3, None), TypeError, "Argument 'hidden_size' has incorrect type (expected int, got NoneType)"),
    ((3, 2, "x"), TypeError, "Argument 'seed' has incorrect type (expected int, got str)"),
    ((0, 0), ZeroDivisionError, "float division by zero"),
    ((2, 2, -1), ValueError, ""),
])
def test_bad_constructor_arguments(args, exc, text):
    with pytest.raises(exc) as info:
        cim.LSTMCell(*args)
    assert text in str(info.value)


def test_forward_matches_the_recurrence_and_keeps_the_start_state():
    rng = np.random.default_rng(0)
    I, H = 3, 5
    cell = cim.LSTMCell(I, H, 1)
    x = rng.standard_normal((6, I))
    h0, c0 = rng.standard_normal(H), rng.standard_normal(H)
    h0_copy, c0_copy = h0.copy(), c0.copy()
    hs, cs, cache = cell.forward(x, h0, c0)
    ref_hs, ref_cs = ref_forward(cell.W, cell.b, x, I, H, h0, c0)
    np.testing.assert_allclose(hs, ref_hs, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(cs, ref_cs, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(h0, h0_copy)
    np.testing.assert_array_equal(c0, c0_copy)

    assert isinstance(cache, list) and len(cache) == 6
    x0, h_prev, c_prev, f, i, g, o, c_new, tanh_c, xh = cache[1]
    np.testing.assert_allclose(h_prev, hs[0])
    np.testing.assert_allclose(c_prev, cs[0])
    np.testing.assert_allclose(c_new, cs[1])
    np.testing.assert_allclose(tanh_c, np.tanh(cs[1]), atol=1e-15)
    np.testing.assert_allclose(xh, np.r_[x[1], hs[0]])
    z = cell.W @ xh + cell.b
    np.testing.assert_allclose(f, sig(z[:H]), rtol=1e-12)
    np.testing.assert_allclose(g, np.tanh(z[2 * H:3 * H]), atol=1e-15)
    np.testing.assert_allclose(o, sig(z[3 * H:]), rtol=1e-12)


@pytest.mark.parametrize("I, x_seq, steps, first_input", [
    (3, np.array(2.5), 1, [2.5, 0, 0]),
    (1, np.arange(5.0), 5, [0.0]),
    (3, np.arange(5.0), 1, [0.0, 1.0, 2.0]),
    (3, np.arange(24.0).reshape(2, 3, 4), 2, [0.0, 1.0, 2.0]),
    (4, np.array([[1.0, 2.0]]), 1, [1.0, 2.0, 0.0, 0.0]),
    (2, [[1.0, 2.0, 3.0]], 1, [1.0, 2.0]),
])
def test_input_shapes_are_normalised_and_rows_fitted(I, x_seq, steps, first_input):
    cell = cim.LSTMCell(I, 2, 0)
    hs, cs, cache = cell.forward(x_seq)
    assert hs.shape == cs.shape == (steps, 2)
    np.testing.assert_array_equal(cache[0][0], first_input)


def test_states_stay_bounded_for_huge_inputs():
    cell = cim.LSTMCell(2, 6, 3)
    cell.W *= 50.0
    hs, cs, _ = cell.forward(np.full((20, 2), 1e6))
    assert np.all(np.abs(cs) <= 10.0)
    assert np.all(np.abs(hs) < 1.0)
    assert np.isfinite(hs).all()


def test_backward_agrees_with_finite_differences():
    rng = np.random.default_rng(5)
    I, H, T = 3, 4, 5
    cell = cim.LSTMCell(I, H, 2)
    x = 0.5 * rng.standard_normal((T, I))
    dhs = rng.standard_normal((T, H))

    def loss(W=None, b=None, xs=None):
        hs, _ = ref_forward(cell.W if W is None else W, cell.b if b is None else b,
                            x if xs is None else xs, I, H)
        return np.sum(dhs * hs)

    hs, cs, cache = cell.forward(x)
    assert np.abs(cs).max() < 10.0  # no clipped step
    grads, dx, dh, dc = cell.backward(dhs, cache)
    eps = 1e-6

    def numeric(arr, fn):
        out = np.zeros_like(arr)
        for idx in np.ndindex(arr.shape):
            plus, minus = arr.copy(), arr.copy()
            plus[idx] += eps
            minus[idx] -= eps
            out[idx] = (fn(plus) - fn(minus)) / (2 * eps)
        return out

    np.testing.assert_allclose(grads["dW"], numeric(cell.W, lambda W: loss(W=W)), atol=1e-7)
    np.testing.assert_allclose(grads["db"], numeric(cell.b, lambda b: loss(b=b)), atol=1e-7)
    np.testing.assert_allclose(dx, numeric(x, lambda xs: loss(xs=xs)), atol=1e-7)
    assert dh.shape == dc.shape == (H,)


def test_backward_with_a_step_limit_is_the_backward_of_the_shorter_sequence():
    rng = np.random.default_rng(8)
    cell = cim.LSTMCell(2, 3, 4)
    x = rng.standard_normal((6, 2))
    dhs = rng.standard_normal((6, 3))
    _, _, cache = cell.forward(x)
    _, _, short_cache = cell.forward(x[:3])
    g, dx, dh, dc = cell.backward(dhs, cache, T_limit=3)
    g3, dx3, dh3, dc3 = cell.backward(dhs[:3], short_cache)
    assert dx.shape == (3, 2)
    for a, b in [(g["dW"], g3["dW"]), (g["db"], g3["db"]), (dx, dx3), (dh, dh3), (dc, dc3)]:
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-15)


def test_empty_sequence_forward_and_backward():
    cell = cim.LSTMCell(2, 3)
    hs, cs, cache = cell.forward(np.zeros((0, 2)))
    assert hs.shape == cs.shape == (0, 3) and cache == []
    dh_next, dc_next = np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0])
    grads, dx, dh, dc = cell.backward(np.zeros((0, 3)), cache, dh_next, dc_next)
    assert not grads["dW"].any() and not grads["db"].any()
    assert grads["dW"].shape == (12, 5) and dx.shape == (0, 2)
    np.testing.assert_array_equal(dh, dh_next)
    np.testing.assert_array_equal(dc, dc_next)
    dh[0] = 99.0
    assert dh_next[0] == 1.0


@pytest.mark.parametrize("mutate, text", [
    (lambda cache, dhs: (cache[:1] + [cache[1][:9]] + cache[2:], dhs, {}), "expected 10"),
    (lambda cache, dhs: (cache, dhs, {"T_limit": 5}), "T_limit"),
    (lambda cache, dhs: (cache, dhs[:, :2], {}), "dhs"),
    (lambda cache, dhs: (cache, dhs, {"dh_next": np.zeros(2)}), "dh_next"),
])
def test_backward_refuses_bad_input_with_a_clear_error(mutate, text):
    cell = cim.LSTMCell(2, 3)
    _, _, cache = cell.forward(np.ones((3, 2)))
    cache, dhs, kw = mutate(cache, np.ones((3, 3)))
    with pytest.raises(ValueError, match=text):
        cell.backward(dhs, cache, **kw)


def test_forward_refuses_weights_of_the_wrong_shape():
    cell = cim.LSTMCell(2, 3)
    cell.W = np.zeros((12, 4))
    with pytest.raises(ValueError, match="W has shape"):
        cell.forward(np.ones((2, 2)))


def test_gate_block_helpers_slice_by_hidden_size():
    cell = cim.LSTMCell(1, 3)
    v = np.arange(12.0)
    for fn, block in [(cell._f, v[:3]), (cell._i, v[3:6]), (cell._g, v[6:9]), (cell._o, v[9:])]:
        np.testing.assert_array_equal(fn(v), block)
    cell.hidden_size = 2
    np.testing.assert_array_equal(cell._o(v), v[6:])


def test_accelerated_kernels_receive_the_documented_arguments(monkeypatch):
    calls = {}

    def fake_forward(*args):
        calls["forward"] = args
        return "hs", "cs", ["entry"]

    def fake_backward(*args):
        calls["backward"] = args
        return {"dW": 1, "db": 2}, "dx", "dh", "dc"

    monkeypatch.setattr(cim, "_OPT_AVAILABLE", True)
    monkeypatch.setattr(cim, "optimized_lstm_cell_forward", fake_forward, raising=False)
    monkeypatch.setattr(cim, "optimized_lstm_cell_backward", fake_backward, raising=False)
    cell = cim.LSTMCell(1, 2)
    assert cell.forward(np.arange(4.0)) == ("hs", "cs", ["entry"])
    x, W, b, I, H = calls["forward"]
    assert x.shape == (4, 1) and x.flags.c_contiguous and x.dtype == np.float64
    np.testing.assert_array_equal(W, cell.W)
    np.testing.assert_array_equal(b, cell.b)
    assert (I, H) == (1, 2)

    cache = [object()] * 3
    out = cell.backward(np.ones((3, 2)), cache, dh_next=np.array([1.0, 2.0]), T_limit=2)
    assert out == ({"dW": 1, "db": 2}, "dx", "dh", "dc")
    dhs, cache_arg, W, I, H, dh, dc, T = calls["backward"]
    assert cache_arg is cache and (I, H, T) == (1, 2, 2)
    np.testing.assert_array_equal(dh, [1.0, 2.0])
    np.testing.assert_array_equal(dc, [0.0, 0.0])

    monkeypatch.setattr(cim, "optimized_lstm_cell_forward", lambda *a: ("only", "two"))
    with pytest.raises(ValueError, match="unpack"):
        cell.forward(np.arange(4.0))


def test_cell_survives_pickling():
    cell = cim.LSTMCell(2, 3, 9)
    copy = pickle.loads(pickle.dumps(cell))
    assert type(copy) is cim.LSTMCell
    x = np.ones((4, 2))
    np.testing.assert_array_equal(copy.forward(x)[0], cell.forward(x)[0])
    assert list(vars(copy)) == list(vars(cell))
