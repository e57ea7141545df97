"""Attention over retrieved neighbours and the logistic gate of the KNN-memory Transformer,
checked against NumPy versions of the formulas."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim

KNN = cim.KNNAugmentedTransformer


def ref_forward(Q, K, V, M):
    Q = Q.astype(np.float64)
    K = K.astype(np.float64)
    V = V.astype(np.float64)
    M = M.astype(np.float64)
    scores = np.einsum("bhsd,bhskd->bhsk", Q, K) / np.sqrt(Q.shape[-1])
    scores = np.where(M > 0, scores, -1e9)
    scores = scores - scores.max(axis=-1, keepdims=True)
    e = np.exp(scores) * M
    w = e / (e.sum(axis=-1, keepdims=True) + 1e-8)
    return w, np.einsum("bhsk,bhskd->bhsd", w, V)


def ref_backward(dout, Q, K, V, w):
    K = K.astype(np.float64)
    V = V.astype(np.float64)
    dw = np.einsum("bhsd,bhskd->bhsk", dout, V)
    ds = w * (dw - (dw * w).sum(axis=-1, keepdims=True)) / np.sqrt(Q.shape[-1])
    return np.einsum("bhsk,bhskd->bhsd", ds, K)


def retrieved(rng, B=2, H=3, S=4, N=5, E=6, dtype=np.float32, filled=None):
    """Queries and a memory result whose filled slots form a prefix of each row."""
    Q = rng.normal(size=(B, H, S, E))
    K = rng.normal(size=(B, H, S, N, E)).astype(dtype)
    V = rng.normal(size=(B, H, S, N, E)).astype(dtype)
    counts = rng.integers(0, N + 1, size=(B, H, S)) if filled is None else np.full((B, H, S), filled)
    M = (np.arange(N) < counts[..., None]).astype(np.float32)
    K *= M[..., None]
    V *= M[..., None]
    return Q, K, V, M


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_forward_and_backward_match_reference(dtype):
    rng = np.random.default_rng(3)
    Q, K, V, M = retrieved(rng, dtype=dtype)
    w, out = KNN.memory_attention(Q, K, V, M)
    rw, rout = ref_forward(Q, K, V, M)
    assert w.dtype == np.float64 and out.dtype == np.float64
    assert w.shape == M.shape and out.shape == Q.shape
    np.testing.assert_allclose(w, rw, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(out, rout, rtol=1e-12, atol=1e-14)
    assert np.all(w[M == 0] == 0.0)

    dout = rng.normal(size=Q.shape)
    dQ = KNN.memory_attention_backward(dout, Q, K, V, w)
    assert dQ.shape == Q.shape
    np.testing.assert_allclose(dQ, ref_backward(dout, Q, K, V, rw), rtol=1e-10, atol=1e-13)


def test_backward_is_the_query_gradient():
    # Finite differences of sum(out * G) in the queries; the 1e-8 guard is negligible here.
    rng = np.random.default_rng(5)
    Q, K, V, M = retrieved(rng, B=1, H=2, S=3, N=4, E=3, dtype=np.float64)
    G = rng.normal(size=Q.shape)
    w, _ = KNN.memory_attention(Q, K, V, M)
    dQ = KNN.memory_attention_backward(G, Q, K, V, w)
    num = np.zeros_like(Q)
    h = 1e-6
    for idx in np.ndindex(Q.shape):
        Qp, Qm = Q.copy(), Q.copy()
        Qp[idx] += h
        Qm[idx] -= h
        num[idx] = (np.sum(KNN.memory_attention(Qp, K, V, M)[1] * G)
                    - np.sum(KNN.memory_attention(Qm, K, V, M)[1] * G)) / (2 * h)
    np.testing.assert_allclose(dQ, num, rtol=1e-5, atol=1e-7)


def test_row_edge_cases():
    B, H, S, N, E = 1, 1, 4, 4, 3
    Q = np.ones((B, H, S, E))
    K = np.zeros((B, H, S, N, E), np.float32)
    V = np.zeros((B, H, S, N, E), np.float32)
    M = np.zeros((B, H, S, N), np.float32)
    # row 0: no neighbour; row 1: one; row 2: two equal keys; row 3: full, huge key in one slot
    K[0, 0, 1, 0] = [1, 2, 3]
    V[0, 0, 1, 0] = [4, 5, 6]
    M[0, 0, 1, 0] = 1
    K[0, 0, 2, :2] = [1, 1, 1]
    V[0, 0, 2, :2] = [[2, 0, 0], [0, 2, 0]]
    M[0, 0, 2, :2] = 1
    K[0, 0, 3] = 0.5
    K[0, 0, 3, 2] = 1e4
    V[0, 0, 3] = np.arange(12).reshape(4, 3)
    M[0, 0, 3] = 1
    w, out = KNN.memory_attention(Q, K, V, M)
    assert np.all(w[0, 0, 0] == 0) and np.all(out[0, 0, 0] == 0)
    assert w[0, 0, 1, 0] == 1 / (1 + 1e-8) and np.all(w[0, 0, 1, 1:] == 0)
    assert w[0, 0, 2, 0] == w[0, 0, 2, 1] and 0.4999 < w[0, 0, 2, 0] < 0.5
    assert np.all(w[0, 0, 2, 2:] == 0)
    assert np.all(np.isfinite(w)) and np.all(np.isfinite(out))
    np.testing.assert_allclose(out[0, 0, 3], V[0, 0, 3, 2], rtol=1e-7)
    dQ = KNN.memory_attention_backward(np.ones_like(Q), Q, K, V, w)
    assert np.all(dQ[0, 0, 0] == 0)
    # zero upstream gradient: zero query gradient
    assert np.all(KNN.memory_attention_backward(np.zeros_like(Q), Q, K, V, w) == 0)


def test_swapping_slots_swaps_weights_and_keeps_output():
    rng = np.random.default_rng(11)
    Q, K, V, M = retrieved(rng, filled=5)
    w, out = KNN.memory_attention(Q, K, V, M)
    perm = [3, 1, 2, 0, 4]
    w2, out2 = KNN.memory_attention(Q, K[..., perm, :], V[..., perm, :], M[..., perm])
    np.testing.assert_allclose(w2, w[..., perm], rtol=1e-12)
    np.testing.assert_allclose(out2, out, rtol=1e-12, atol=1e-14)


@pytest.mark.parametrize("case", ["K", "V", "mask", "Q3"])
def test_shape_mismatch_is_refused(case):
    rng = np.random.default_rng(1)
    Q, K, V, M = retrieved(rng)
    if case == "K":
        K = K[..., :-1]
    elif case == "V":
        V = V[:, :, :, :-1]
    elif case == "mask":
        M = M[..., :-1]
    else:
        Q = Q[0]
    with pytest.raises(ValueError, match=r"shape \(") as err:
        KNN.memory_attention(Q, K, V, M)
    if case != "Q3":  # the shape given and the shape expected are both named
        assert str(err.value).count("(") == 2


def test_backward_refuses_inconsistent_shapes():
    rng = np.random.default_rng(2)
    Q, K, V, M = retrieved(rng)
    w, _ = KNN.memory_attention(Q, K, V, M)
    with pytest.raises(ValueError):
        KNN.memory_attention_backward(np.zeros(Q.shape[:-1] + (Q.shape[-1] + 1,)), Q, K, V, w)
    with pytest.raises(ValueError):
        KNN.memory_attention_backward(np.zeros_like(Q), Q, K[:, :1], V, w)
