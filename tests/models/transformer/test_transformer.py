"""Transformer encoder: construction, primitives, forward passes, cache and prediction."""
import math

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

B, S, D, H, C = 2, 3, 8, 2, 3
E = D // H


def make_model(seed=0, vocab=11, **kw):
    """A small model whose weights are large enough that every stage matters."""
    np.random.seed(seed)
    m = cim.Transformer(vocab, d_model=D, n_heads=H, num_classes=C, **kw)
    rng = np.random.default_rng(seed)
    for name in ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_o", "ffn1", "ffn2", "output"):
        setattr(m, name, rng.normal(0.0, 0.5, getattr(m, name).shape))
    for name in ("W_q_fixed", "W_k_fixed", "W_v_fixed"):
        setattr(m, name, rng.normal(0.0, 0.5, getattr(m, name).shape))
    m.ln1_scale = rng.uniform(0.5, 1.5, D)
    m.ln1_shift = rng.normal(0.0, 0.1, D)
    m.ln2_scale = rng.uniform(0.5, 1.5, D)
    m.ln2_shift = rng.normal(0.0, 0.1, D)
    m.output_bias = rng.normal(0.0, 0.1, C)
    return m


def ln(x, g, b):
    mu = x.mean(-1, keepdims=True)
    var = x.var(-1, keepdims=True)
    return g * (x - mu) / np.sqrt(var + 1e-5) + b


def ref_encoder(m, x, alpha, mask=None):
    """The encoder block written out with NumPy; returns (probs, weights, pooled)."""
    wq = (1 - alpha) * m.W_q_fixed + alpha * m.W_q
    wk = (1 - alpha) * m.W_k_fixed + alpha * m.W_k
    wv = (1 - alpha) * m.W_v_fixed + alpha * m.W_v
    q = np.einsum("bsd,hdm->bhsm", x, wq)
    k = np.einsum("bsd,hdm->bhsm", x, wk)
    v = np.einsum("bsd,hdm->bhsm", x, wv)
    scores = np.clip(np.einsum("bhqd,bhkd->bhqk", q, k) / math.sqrt(q.shape[-1]), -50, 50)
    if mask is not None:
        scores = scores + (1.0 - mask[:, None, None, :]) * -1e9
    w = np.exp(scores - scores.max(-1, keepdims=True))
    w = w / (w.sum(-1, keepdims=True) + 1e-8)
    heads = w @ v
    bsz, seq = x.shape[:2]
    attn = heads.transpose(0, 2, 1, 3).reshape(bsz, seq, -1) @ m.W_o
    h1 = ln(x + attn, m.ln1_scale, m.ln1_shift)
    h2 = ln(h1 + np.maximum(h1 @ m.ffn1, 0) @ m.ffn2, m.ln2_scale, m.ln2_shift)
    if mask is None:
        pooled = h2.mean(1)
    else:
        pooled = (h2 * mask[:, :, None]).sum(1) / (mask.sum(1, keepdims=True) + 1e-6)
    logits = pooled @ m.output + m.output_bias
    e = np.exp(logits - logits.max(1, keepdims=True))
    return e / e.sum(1, keepdims=True), w, pooled, logits


# ---------------------------------------------------------------- construction

def test_construction_shapes_and_values():
    np.random.seed(3)
    m = cim.Transformer(50)
    assert (m.d_model, m.n_heads, m.head_dim) == (8, 2, 4)
    assert m.W_q.shape == m.W_q_fixed.shape == (2, 8, 4)
    assert (m.ffn1.shape, m.ffn2.shape, m.W_o.shape) == ((8, 32), (32, 8), (8, 8))
    assert (m.token_embedding.shape, m.pos_embedding.shape, m.output.shape) == ((50, 8), (100, 8), (8, 7))
    assert m.input_proj is None and m.input_proj_bias is None
    assert m.task == "classification" and m.weight_decay == 0.0001 and m.transformer_lr == 0.01
    assert m.encoded is False and m._forward_count == 0 and m._attn_scale is None and m.cache == {}
    np.testing.assert_array_equal(m.ln1_scale, np.ones(8))
    np.testing.assert_array_equal(m.output_bias, np.zeros(7))
    assert m.target_memory is None and m.target_memory_cfg is None and m.target_memory_fp is None
    # frozen copies start equal but are separate arrays
    np.testing.assert_array_equal(m.W_q, m.W_q_fixed)
    m.W_q[0, 0, 0] += 1.0
    assert m.W_q_fixed[0, 0, 0] != m.W_q[0, 0, 0]
    big = np.concatenate([m.token_embedding.ravel(), m.W_o.ravel(), m.ffn1.ravel(), m.ffn2.ravel()])
    assert abs(big.std() - 0.02) < 0.003


@pytest.mark.parametrize("n_features, proj_shape", [(None, None), (8, None), (5, (5, 8))])
def test_input_projection(n_features, proj_shape):
    m = cim.Transformer(10, n_features=n_features)
    if proj_shape is None:
        assert m.input_proj is None and m.input_proj_bias is None
    else:
        assert m.input_proj.shape == proj_shape
        np.testing.assert_array_equal(m.input_proj_bias, np.zeros(8))


def test_seeded_construction_repeats_and_draw_order():
    weights = []
    for nf in (None, None, 5):
        np.random.seed(42)
        weights.append(cim.Transformer(20, d_model=8, n_heads=2, n_features=nf))
    a, b, c = weights
    for name in ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_o", "ffn1", "ffn2", "output"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
    # the projection is drawn first, so every later weight moves
    assert not np.array_equal(a.token_embedding, c.token_embedding)
    np.random.seed(42)
    first = np.random.randn(20, 8) * 0.02
    np.testing.assert_array_equal(a.token_embedding, first)


@pytest.mark.parametrize("d_model, n_heads", [(10, 4), (8, 3)])
def test_width_must_divide_into_heads(d_model, n_heads):
    with pytest.raises(ValueError, match=rf"d_model \({d_model}\).*n_heads \({n_heads}\)"):
        cim.Transformer(10, d_model=d_model, n_heads=n_heads)


def test_vocab_size_is_required():
    with pytest.raises(TypeError):
        cim.Transformer()


# ---------------------------------------------------------------- forward against NumPy

def test_token_forward_matches_reference_with_padding():
    m = make_model()
    ids = np.array([[3, 5, 0], [7, 1, 2]])
    cme = 0.3
    probs, weights = m.forward(ids, CME=cme, training=False)
    x = m.token_embedding[ids] + m.pos_embedding[:S]
    mask = (ids != 0).astype(float)
    ref_p, ref_w, ref_pooled, _ = ref_encoder(m, x, 1 / (1 + math.exp(-cme)), mask)
    np.testing.assert_allclose(probs, ref_p, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(weights, ref_w, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(m.cache["x_pooled"], ref_pooled, rtol=1e-10)
    # the padded key gets no weight from any query of its row: exactly 0, not a subnormal
    assert np.all(weights[0, :, :, 2] == 0.0)
    big = make_model(vocab=50)
    many = np.random.default_rng(3).integers(1, 50, size=(4, 9))
    many[:, -4:] = 0
    _, w = big.forward(many, CME=0.0, training=False)
    assert np.all(w[..., -4:] == 0.0)
    assert weights.shape == (B, H, S, S) and probs.shape == (B, C)


def test_padding_does_not_change_a_sequence():
    m = make_model()
    p1, _ = m.forward(np.array([[4, 6]]), CME=0.2, training=False)
    p2, _ = m.forward(np.array([[4, 6, 0, 0]]), CME=0.2, training=False)
    np.testing.assert_allclose(p1, p2, rtol=1e-9)


def test_embedded_and_continuous_forward_match_reference():
    m = make_model()
    rng = np.random.default_rng(5)
    x = rng.normal(size=(B, S, D))
    probs, _ = m.forward(x, CME=-0.4, embedded=True, training=False)
    ref_p, *_ = ref_encoder(m, x, 1 / (1 + math.exp(0.4)))
    np.testing.assert_allclose(probs, ref_p, rtol=1e-10)
    assert m.cache["input_ids"] is None and m.cache["mask"] is None
    assert m.cache["embedded_input"] is m.cache["x_token"]

    m.CME_Encoder = lambda x: 0.7  # reached through the object
    probs, _ = m.forward_continuous(x, training=False)
    ref_p, *_ = ref_encoder(m, x + m.pos_embedding[:S], 1 / (1 + math.exp(-0.7)))
    np.testing.assert_allclose(probs, ref_p, rtol=1e-10)


def test_continuous_projection_and_regression_output():
    np.random.seed(1)
    m = cim.Transformer(10, n_features=5, num_classes=2, task="regression")
    X = np.random.randn(4, 6, 5)
    out, _ = m.forward_continuous(X, training=False)
    assert out.shape == (4, 2)
    assert m.cache["logits"] is m.cache["probs"] is out
    x = X @ m.input_proj + m.input_proj_bias + m.pos_embedding[:6]
    np.testing.assert_allclose(m.cache["x_token"], x, rtol=1e-12)
    one, _ = m.forward_continuous(X[0], training=False)
    assert one.shape == (1, 2) and m.cache["batch_size"] == 1


def test_continuous_alpha_fallbacks():
    np.random.seed(2)
    m = cim.Transformer(10)
    m.CME_Encoder = lambda x: float("nan")
    X = np.full((1, 3, 8), np.nan)
    m.forward_continuous(X, training=False, ffn_dropout=0.1)
    assert m.cache["mix_alpha"] == pytest.approx(0.45)
    # no quality yet: blended alpha = 0.95 * mix + 0.05 * 0.5
    m2 = cim.Transformer(10)
    m2.CME_Encoder = lambda x: 0.0
    m2.forward_continuous(np.random.randn(2, 3, 8), training=True)
    assert m2.alpha == pytest.approx(0.95 * 0.5 + 0.025)
    assert m2.cache["alpha"] == m2.alpha


# ---------------------------------------------------------------- cache

def test_cache_keys_and_identities():
    m = make_model()
    m.forward(np.array([[1, 2, 3], [4, 5, 0]]), CME=0.1)
    c = m.cache
    assert c["x_token"] is c["x_pos"]
    assert c["ffn_input"] is c["x_after_ln1"]
    assert c["x_attn_input"] is c["x_token"]
    assert c["embedded_input"] is None
    assert c["mask"].dtype == np.float32 and c["mask"].shape == (2, 1, 1, 3)
    assert (c["seq_len"], c["batch_size"]) == (3, 2)
    for key in ("Q", "K", "V", "attn_output"):
        assert c[key].shape == (B, H, S, E)
    assert c["attn_concat"].shape == (B, S, D) and c["ffn_pre"].shape == (B, S, 4 * D)
    assert c["ln1_mean"].shape == (B, S, 1)
    assert c["alpha"] == m.alpha
    np.testing.assert_array_equal(c["attn_concat"][1, 2, E:], c["attn_output"][1, 1, 2])
    for key in ("local_out", "K_mem", "gate", "has_memory"):
        assert key not in c


@pytest.mark.parametrize(
    "keys, count, window, gone",
    [
        (["x_f4", "x_f5", "x_f9"], 10, 5, ["x_f4"]),
        (["a_f3_f4", "latest_ffn_out"], 100, 5, []),
        (["x_f 7", "x_f-2"], 13, 5, ["x_f 7", "x_f-2"]),
        (["x_f 7", "x_f-2"], 12, 5, ["x_f-2"]),
        (["x_f 7", "x_f-2"], 4, 5, ["x_f-2"]),
        (["x_f 7", "x_f-2"], 3, 5, []),
        (["y_f9", "y_f8"], 9, 0, ["y_f8"]),
        (["probs", "alpha", "Q"], 1000, 5, []),
    ],
)
def test_cache_ageing(keys, count, window, gone):
    m = cim.Transformer(5)
    m.cache = {k: 1 for k in keys}
    m._forward_count = count
    m._clear_forward_cache(max_age_forward_passes=window)
    assert sorted(m.cache) == sorted(set(keys) - set(gone))


def test_latest_pointers():
    m = cim.Transformer(5)
    m.cache = {"latest_probs": 1, "latest_other": 2, "probs_f1": 3}
    m._forward_count = 100
    m._clear_forward_cache(keep_essential=False)
    assert "latest_probs" in m.cache and "probs_f1" not in m.cache
    m._clear_forward_cache()
    assert m.cache == {"latest_other": 2}


def test_counters_and_dropout_chain():
    np.random.seed(0)
    m = cim.Transformer(20, attn_dropout=0.5, ffn_dropout=0.5)
    ids = np.array([[1, 2, 3, 4]])
    m.forward(ids, CME=0.0)
    assert m.cache["attn_drop_mask"] is None and m.cache["ffn_drop_mask"] is None
    prev = m.cache["alpha"]
    m.forward(ids, CME=0.0)
    mask = m.cache["attn_drop_mask"]
    assert mask is not None and mask.dtype == np.float32
    assert m.cache["attn_drop_rate"] == pytest.approx(0.5 * prev)
    assert m._forward_count == 2 and m._attn_quality_step == 2
    m.predict(ids)
    assert m._attn_quality_step == 0 and m._forward_count == 3


def test_quality_refresh_follows_its_period():
    np.random.seed(0)
    m = cim.Transformer(20)
    calls = []
    real = m.attention_quality_computing

    def spy(w, CME=None, mask=None):
        calls.append(m._attn_quality_step)
        return real(w, CME=CME, mask=mask)

    m.attention_quality_computing = spy
    ids = np.array([[1, 2, 3]])
    for period in (1, 2, 4):
        calls.clear()
        m._attn_quality_step = 0
        for _ in range(40):
            m.forward(ids, CME=0.0, _update_quality_matrix=1.0 / period)
        # one counter: refreshed on every tenth pass that is also a pass of the period
        assert calls == [n for n in range(1, 41) if n % 10 == 0 and n % period == 0]
    assert m._cached_attn_quality == pytest.approx(float(real(m.cache["attn_weights"], CME=0.0,
                                                              mask=m.cache["mask"])), rel=0.5)


def test_calls_go_through_the_object():
    class Spy(cim.Transformer):
        seen = []

        def multi_head_attention(self, x, mask=None, alpha=None, W_q_mix=None, W_k_mix=None, W_v_mix=None):
            Spy.seen.append(alpha)
            return super().multi_head_attention(x, mask=mask, alpha=alpha, W_q_mix=W_q_mix, W_k_mix=W_k_mix,
                                                W_v_mix=W_v_mix)

    np.random.seed(0)
    m = Spy(20)
    m.forward(np.array([[1, 2]]), CME=0.0, training=False)
    assert Spy.seen == [0.5]
    used = []
    m.attention = lambda Q, K, V, mask: used.append(mask) or cim.Transformer.attention(m, Q, K, V, mask)
    m.forward(np.array([[1, 2]]), training=False)
    assert len(used) == 1 and used[0].shape == (1, 1, 1, 2)


# ---------------------------------------------------------------- input handling

def test_ragged_batch_is_padded_and_masked():
    m = make_model()
    p_ragged, _ = m.forward([[3, 4, 5], [6]], CME=0.1, training=False, pad_token_id=0)
    assert m.cache["input_ids"].shape == (2, 3)
    p_padded, _ = m.forward(np.array([[3, 4, 5], [6, 0, 0]]), CME=0.1, training=False)
    np.testing.assert_allclose(p_ragged, p_padded, rtol=1e-12)


@pytest.mark.parametrize(
    "given, dtype, expected, exp_dtype",
    [
        ([[1, 2], [3, 4]], np.int32, [[1, 2], [3, 4]], np.int64),
        ([[1, 2], [3]], np.int32, [[1, 2], [3, 0]], np.int32),
        ([[1, [2, 3]], [4]], None, [1, 2, 3, 4], np.int32),
    ],
)
def test_handle_indices(given, dtype, expected, exp_dtype):
    out = cim.Transformer(5)._handle_indices(given, dtype=dtype)
    np.testing.assert_array_equal(out, expected)
    assert out.dtype == exp_dtype


def test_handle_indices_keeps_arrays_and_refuses_clearly():
    m = cim.Transformer(5)
    a = np.arange(4, dtype=np.float32)
    assert m._handle_indices(a) is a
    with pytest.raises(ValueError, match="token ids"):
        m._handle_indices([[1, "x"], [object()]])


def test_padding_utilities():
    m = cim.Transformer(5)
    mask = m.padding_mask_utility(np.array([[5, 0], [0, 0]]), 0)
    assert mask.dtype == np.float32 and mask.shape == (2, 1, 1, 2)
    np.testing.assert_array_equal(mask.ravel(), [1, 0, 0, 0])
    np.testing.assert_array_equal(m.padding_mask_utility(np.array([[5, 0], [0, 0]]), 5).ravel(), [0, 1, 1, 1])
    out = m.batch_padding_utility([[3, 4, 5], [6]], pad_token_id=-1)
    assert out.dtype == np.int32
    np.testing.assert_array_equal(out, [[3, 4, 5], [6, -1, -1]])
    assert m.batch_padding_utility([[], []]).shape == (2, 0)
    with pytest.raises(ValueError):
        m.batch_padding_utility([])


@pytest.mark.parametrize("length", [101, 150])
def test_sequence_longer_than_positions(length):
    m = cim.Transformer(5)
    with pytest.raises(ValueError, match="100"):
        m.forward(np.ones((1, length), dtype=int), CME=0.0)
    with pytest.raises(ValueError, match="100"):
        m.forward_continuous(np.zeros((1, length, 8)))
    assert m._forward_count == 2


# ---------------------------------------------------------------- prediction

def test_predict_token_and_embedded():
    m = make_model()
    ids = np.array([2, 4, 6])
    preds, probs, weights = m.predict(ids)
    assert preds.shape == (1,) and preds[0] == probs.argmax(1)[0]
    p2, _ = m.forward(ids.reshape(1, -1), CME=m.CME_Encoder(ids.reshape(1, -1)), training=False)
    np.testing.assert_allclose(probs, p2)
    x = np.random.default_rng(0).normal(size=(2, 4, D))
    preds, probs, _ = m.predict(x, embedded=True)
    assert preds.shape == (2,) and np.allclose(probs.sum(1), 1)
    np.testing.assert_array_equal(preds, probs.argmax(1))


# ---------------------------------------------------------------- primitives

def test_primitives():
    m = cim.Transformer(5)
    x = np.random.default_rng(0).normal(size=(2, 3, 8))
    out, mean, var = m.layer_norm_with_cache(x, np.ones(8) * 2, np.ones(8))
    np.testing.assert_allclose(out, ln(x, 2, 1), rtol=1e-12)
    np.testing.assert_allclose(m.layer_norm(x, 2.0 * np.ones(8), np.ones(8)), out)
    assert mean.shape == var.shape == (2, 3, 1)
    flat = m.layer_norm(np.full((1, 4), 3.0), np.ones(4), np.arange(4.0))
    np.testing.assert_allclose(flat, [[0, 1, 2, 3]])
    s = m.softmax(np.array([[1000.0, 0.0], [1.0, 1.0]]))
    np.testing.assert_allclose(s, [[1, 0], [0.5, 0.5]])
    assert m._get_attn_scale(4) == 0.5 and m._get_attn_scale(16) == 0.5


@pytest.mark.parametrize("training, rate, alpha", [(False, 0.5, None), (True, 0.0, None), (True, 0.5, 0.0)])
def test_dropout_off(training, rate, alpha):
    x = np.ones((3, 4))
    out, mask = cim.Transformer(5).dropout(x, rate=rate, training=training, alpha=alpha)
    assert out is x and mask is None


def test_dropout_draws_from_the_global_generator():
    m = cim.Transformer(5)
    x = np.ones((200, 50))
    np.random.seed(9)
    out, mask = m.dropout(x, rate=0.5, alpha=0.5)
    np.random.seed(9)
    expect = (np.random.rand(200, 50) > 0.25).astype(np.float32)
    np.testing.assert_array_equal(mask, expect)
    np.testing.assert_allclose(out, expect / 0.75)


def test_attention_clip_and_mask():
    m = cim.Transformer(5, d_model=8, n_heads=2)
    Q = np.zeros((1, 1, 2, 4))
    Q[0, 0, 0, 0] = 1000.0
    K = np.zeros((1, 1, 3, 4))
    K[0, 0, 1, 0] = 1.0
    V = np.arange(12.0).reshape(1, 1, 3, 4)
    out, w = m.attention(Q, K, V, np.array([1.0, 1.0, 0.0]).reshape(1, 1, 1, 3))
    scores = np.array([0.0, 50.0])  # clipped at 50 before the mask
    e = np.exp(scores - scores.max())
    np.testing.assert_allclose(w[0, 0, 0], list(e / (e.sum() + 1e-8)) + [0.0])
    np.testing.assert_allclose(out, w @ V)


@pytest.mark.parametrize(
    "epoch, epochs, schedule, frac, factor",
    [
        (0, 100, "cosine_warmup", 0.1, 0.1),
        (9, 100, "cosine_warmup", 0.1, 1.0),
        (10, 100, "cosine_warmup", 0.1, 1.0),
        (55, 100, "cosine_warmup", 0.1, 0.5),
        (99, 100, "cosine_warmup", 0.1, 0.5 * (1 + math.cos(math.pi * 89 / 90))),
        (4, 5, "cosine_warmup", 0.1, 0.5 * (1 + math.cos(0.8 * math.pi))),
        (4, 20, "cosine_warmup", 0.25, 1.0),
        (5, 20, "cosine_warmup", 0.25, 1.0),
        (0, 10, "step", 0.1, 1.0),
        (3, 10, "step", 0.1, 0.5),
        (9, 10, "step", 0.1, 0.125),
        (2, 3, "step", 0.1, 0.25),
        (0, 2, "step", 0.1, 1.0),
        (7, 10, "constant", 0.1, 1.0),
        (7, 10, "other", 0.1, 1.0),
        (7, 10, None, 0.1, 1.0),
    ],
)
def test_learning_rate_schedule(epoch, epochs, schedule, frac, factor):
    rate = cim.Transformer(5).learning_rate_warm_up(epoch, epochs, 0.01, schedule, frac)
    assert rate == pytest.approx(0.01 * factor, rel=1e-12)


def test_backward_utilities():
    m = cim.Transformer(5)
    np.testing.assert_allclose(m.smoothing_labels_utility(np.array([[1.0, 0, 0]])), [[0.9 + 0.1 / 3, 0.1 / 3, 0.1 / 3]])
    np.testing.assert_allclose(m.smoothing_labels_utility(np.array([1.0, 0, 0])), [1.0, 0.1, 0.1])
    p = np.array([1.0])
    assert m.apply_update(p, np.array([0.5]), 0.1)[0] == pytest.approx(0.94999)
    assert p[0] == 1.0
    g = np.array([3.0, 4.0])
    d = {"a": g}
    out, norm = m.clip_gradients(d, 1.0)
    assert out is d and norm == 5.0 and d["a"] is g
    np.testing.assert_allclose(g, [3 / (5 + 1e-6), 4 / (5 + 1e-6)])
    assert m.clip_gradients({}, 1.0)[1] == 0.0
    with pytest.raises(TypeError, match="grads"):
        m.clip_gradients([g], 1.0)
    x = np.random.default_rng(1).normal(size=(2, 5))
    dy = np.random.default_rng(2).normal(size=(2, 5))
    _, mu, var = m.layer_norm_with_cache(x, np.ones(5), np.zeros(5))
    np.testing.assert_allclose(m.layer_norm_backward(dy, x, np.ones(5), np.zeros(5)),
                               m.layer_norm_backward(dy, x, np.ones(5), np.zeros(5), mean=mu, var=var))


def test_passes_repeat_bit_for_bit():
    # the same input and weights give the same numbers wherever the buffers happen to lie
    m = make_model()
    x = np.random.default_rng(2).normal(size=(3, 7, D))
    first = m.forward_continuous(x, training=False)[0]
    for offset in range(1, 6):
        buf = np.empty(x.size + offset)
        shifted = buf[offset:].reshape(x.shape)
        shifted[...] = x
        np.testing.assert_array_equal(m.forward_continuous(shifted, training=False)[0], first)
        np.testing.assert_array_equal(m.forward(shifted, CME=0.2, embedded=True, training=False)[0],
                                      m.forward(x, CME=0.2, embedded=True, training=False)[0])


def test_concurrent_models_give_their_solo_results():
    # Large passes share a helper pool; whether it is busy with another model or idle,
    # every model must get exactly the numbers it gets alone.
    import threading

    np.random.seed(5)
    models = [cim.Transformer(50, d_model=32, n_heads=4, num_classes=3) for _ in range(3)]
    ids = np.random.default_rng(9).integers(1, 50, size=(32, 20))
    solo = [m.forward(ids, CME=0.2, training=False)[0].copy() for m in models]
    results, errors = {}, []

    def run(i):
        try:
            for _ in range(5):
                out = models[i].forward(ids, CME=0.2, training=False)[0]
                results.setdefault(i, []).append(np.array(out))
        except Exception as exc:  # surfaced below
            errors.append(exc)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for i, outs in results.items():
        for out in outs:
            np.testing.assert_array_equal(out, solo[i])
