"""KNNAugmentedTransformer: construction, the gated attention block, its backward passes
(checked by finite differences), prediction, memory population and training."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim

KNN = cim.KNNAugmentedTransformer
SIG3 = 0.9525741268224334


def make(cls=KNN, seed=0, **kw):
    np.random.seed(seed)
    args = dict(d_model=8, n_heads=2, num_classes=3, attn_dropout=0.0, ffn_dropout=0.0)
    args.update(kw)
    return cls(40, **args)


def ref_memory_attention(Q, K, V, M):
    K, V, M = (a.astype(np.float64) for a in (K, V, M))
    s = np.einsum("bhsd,bhskd->bhsk", Q, K) / np.sqrt(Q.shape[-1])
    s = np.where(M > 0, s, -1e9)
    e = np.exp(s - s.max(-1, keepdims=True)) * M
    w = e / (e.sum(-1, keepdims=True) + 1e-8)
    return np.einsum("bhsk,bhskd->bhsd", w, V)


def fill_with_own_queries(model, X, CME=0.3):
    """Run X once and store its per-head queries as keys (so every query finds itself)."""
    model.forward(X, CME=CME, embedded=True, training=False)
    model.memory.write(model.cache["Q"].copy(), model.cache["V"].copy())


# ------------------------------------------------------------------ construction


def test_defaults_and_namespace_shape():
    m = make()
    assert (m.memory_k, m.memory_min_neighbors, m.memory_capacity) == (8, 4, 4000)
    assert m.mem_gate.dtype == np.float64 and m.mem_gate.tolist() == [3.0, 3.0]
    assert m._sigmoid(m.mem_gate).tolist() == [SIG3, SIG3]
    assert m.memory_write_enabled is True and "memory_read_enabled" not in m.__dict__
    mem = m.memory
    assert isinstance(mem, cim.PerHeadMemory)
    assert (mem.n_heads, mem.head_dim, mem.capacity, mem.memory_k, mem.metric) == (2, 4, 4000, 8, "euclidean")
    assert isinstance(m, cim.Transformer) and isinstance(m, cim.TargetMemoryMixin)
    assert m.target_memory is None
    own = [n for n in KNN.__dict__ if not n.startswith("__") or n == "__init__"]
    own = [n for n in own if n != "_pybind11_conduit_v1_"]
    assert own == ["__init__", "memory_attention", "memory_attention_backward", "_sigmoid",
                   "multi_head_attention", "predict", "_gate_and_local_mem_grads", "dynamic_backward",
                   "fixed_attention_backward", "populate_memory", "train", "train_step"]
    assert isinstance(KNN.__dict__["memory_attention"], staticmethod)
    assert isinstance(KNN.__dict__["memory_attention_backward"], staticmethod)


@pytest.mark.parametrize("k,given,expected", [
    (1, None, 1), (2, None, 1), (3, None, 1), (4, None, 2), (9, None, 4), (16, None, 8),
    (8, 0, 0), (8, 12, 12),
])
def test_min_neighbours(k, given, expected):
    m = make(memory_k=k, memory_min_neighbors=given)
    assert m.memory_min_neighbors == expected and m.memory.memory_k == k


def test_keywords_reach_their_owners():
    m = make(memory_capacity=50, memory_metric="cosine", mem_gate_init_bias=-1.5, n_heads=4)
    assert (m.memory.capacity, m.memory.metric, m.memory.n_heads, m.memory.head_dim) == (50, "cosine", 4, 2)
    assert m.mem_gate.tolist() == [-1.5] * 4
    with pytest.raises(TypeError):
        KNN()  # the encoder's required vocabulary size
    with pytest.raises(TypeError):
        KNN(40, 8, 2, 3, 0.01, 0.0, 0.0, 0.0001, None, "classification", 4000)  # memory settings are keywords


def test_sigmoid_shapes():
    m = make()
    assert m._sigmoid(0) == 0.5
    assert m._sigmoid(np.zeros((2, 3))).shape == (2, 3)
    assert m._sigmoid(np.array([-1000.0, 1000.0])).tolist() == [0.0, 1.0]


# ------------------------------------------------------------------ gated attention


def test_reads_off_or_empty_memory_equal_plain_transformer():
    plain, knn = make(cim.Transformer, seed=7), make(seed=7)
    ids = np.random.default_rng(0).integers(1, 40, size=(3, 6))
    ids[0, 4:] = 0
    for reads in (None, False):
        if reads is not None:
            knn.memory_read_enabled = reads
        p1 = plain.predict(ids)
        p2 = knn.predict(ids)
        np.testing.assert_array_equal(p1[0], p2[0])
        np.testing.assert_allclose(p1[1], p2[1], rtol=1e-12, atol=1e-15)
        np.testing.assert_allclose(p1[2], p2[2], rtol=1e-12, atol=1e-15)
        c = knn.cache
        assert not c["mem_mask"].any() and not c["has_memory"].any()
        assert c["has_memory"].dtype == np.float32 and c["has_memory"].shape == (3, 2, 6, 1)
        assert c["gate"].shape == (1, 2, 1, 1)
        np.testing.assert_array_equal(c["attn_output"], c["local_out"])


def test_memory_with_the_queries_own_keys_is_mixed_in():
    m = make(memory_k=4)
    X = np.random.default_rng(1).normal(size=(2, 5, 8))
    fill_with_own_queries(m, X)
    m.forward(X, CME=0.3, embedded=True, training=False)
    c = m.cache
    assert c["mem_mask"].dtype == np.float32 and c["K_mem"].shape == (2, 2, 5, 4, 4)
    assert c["has_memory"].all()
    # the nearest stored key of every query is the query itself
    np.testing.assert_allclose(c["K_mem"][..., 0, :], c["Q"], rtol=1e-6, atol=1e-6)
    mem_out = ref_memory_attention(c["Q"], c["K_mem"], c["V_mem"], c["mem_mask"])
    np.testing.assert_allclose(c["mem_out"], mem_out, rtol=1e-12, atol=1e-15)
    mixed = SIG3 * c["local_out"] + (1 - SIG3) * mem_out
    np.testing.assert_allclose(c["attn_output"], mixed, rtol=1e-12, atol=1e-15)
    concat = mixed.transpose(0, 2, 1, 3).reshape(2, 5, 8)
    np.testing.assert_allclose(c["attn_out"], concat @ m.W_o, rtol=1e-12, atol=1e-15)
    # a very negative gate logit uses the memory path alone
    m.mem_gate = np.array([-1e4, 1e4])
    m.forward(X, CME=0.3, embedded=True, training=False)
    c = m.cache
    np.testing.assert_allclose(c["attn_output"][:, 0], c["mem_out"][:, 0], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(c["attn_output"][:, 1], c["local_out"][:, 1], rtol=1e-12, atol=1e-15)


def test_positions_with_too_few_neighbours_keep_local_output():
    m = make(memory_k=4, memory_min_neighbors=3)
    X = np.random.default_rng(2).normal(size=(1, 5, 8))
    m.forward(X, CME=0.0, embedded=True, training=False)
    Q, V = m.cache["Q"], m.cache["V"]
    m.memory.write(Q[:, :, :2].copy(), V[:, :, :2].copy())  # two entries per head: below the threshold
    m.forward(X, CME=0.0, embedded=True, training=False)
    c = m.cache
    assert (c["mem_mask"].sum(-1) == 2).all() and not c["has_memory"].any()
    assert np.abs(c["mem_out"]).sum() > 0
    np.testing.assert_array_equal(c["attn_output"], c["local_out"])


def test_min_neighbours_zero_scales_local_output_on_empty_memory():
    m = make(memory_min_neighbors=0)
    X = np.random.default_rng(3).normal(size=(2, 4, 8))
    m.forward(X, CME=0.0, embedded=True, training=False)
    c = m.cache
    assert c["has_memory"].all()
    np.testing.assert_allclose(c["attn_output"], SIG3 * c["local_out"], rtol=1e-12)


def test_memory_stand_in_is_asked_through_its_retrieve():
    m = make(memory_k=2)
    seen = []

    class StandIn:
        def retrieve(self, Q):
            seen.append(Q.shape)
            B, H, S, E = Q.shape
            K = np.repeat(Q[:, :, :, None, :], 2, axis=3).astype(np.float32)
            return K, K.copy(), np.ones((B, H, S, 2), np.float32)

    m.memory = StandIn()
    X = np.random.default_rng(4).normal(size=(2, 3, 8))
    m.forward(X, CME=0.0, embedded=True, training=False)
    assert seen == [(2, 2, 3, 4)] and m.cache["has_memory"].all()


def test_replaced_retrieve_of_the_memory_class_is_honoured(monkeypatch):
    m = make(memory_k=2)
    calls = []
    real = cim.PerHeadMemory.retrieve

    def spy(self, Q):
        calls.append(Q.shape)
        return real(self, Q)

    monkeypatch.setattr(cim.PerHeadMemory, "retrieve", spy)
    m.forward(np.zeros((1, 3, 8)), CME=0.0, embedded=True, training=False)
    assert calls == [(1, 2, 3, 4)]


def test_gate_split_matches_formulas():
    m = make()
    rng = np.random.default_rng(5)
    B, H, S, E = 2, 2, 3, 4
    m.cache.update({
        "gate": m._sigmoid(np.array([3.0, -0.5])).reshape(1, H, 1, 1),
        "has_memory": (rng.random((B, H, S, 1)) > 0.4).astype(np.float32),
        "local_out": rng.normal(size=(B, H, S, E)),
        "mem_out": rng.normal(size=(B, H, S, E)),
    })
    c = m.cache
    d = rng.normal(size=(B, H, S, E))
    d_local, d_mem, d_gate = m._gate_and_local_mem_grads(d)
    g, hm = c["gate"], c["has_memory"].astype(np.float64)
    np.testing.assert_allclose(d_local, d * (hm * g + 1 - hm), rtol=1e-14)
    np.testing.assert_allclose(d_mem, d * hm * (1 - g), rtol=1e-14)
    pre = (d * (c["local_out"] - c["mem_out"]) * hm).sum(axis=(0, 2, 3))
    np.testing.assert_allclose(d_gate, pre * g.ravel() * (1 - g.ravel()), rtol=1e-12)
    # a head without memory anywhere gets no gate gradient
    c["has_memory"][:, 1] = 0
    assert m._gate_and_local_mem_grads(d)[2][1] == 0.0
    del c["mem_out"]
    with pytest.raises(KeyError):
        m._gate_and_local_mem_grads(d)


# ------------------------------------------------------------------ backward passes


TRAINED = ["output", "ffn2", "ffn1", "W_o", "W_q", "W_k", "W_v", "mem_gate"]


class FixedBank:
    """A memory stand-in whose neighbours do not depend on the query (so the loss is smooth
    in every parameter) and whose positions find 0 to 3 neighbours."""

    def __init__(self, rng, B, H, S, N, E):
        counts = np.arange(B * H * S).reshape(B, H, S) % (N + 1)
        self.mask = (np.arange(N) < counts[..., None]).astype(np.float32)
        self.K = (rng.normal(size=(B, H, S, N, E)) * self.mask[..., None]).astype(np.float32)
        self.V = (rng.normal(size=(B, H, S, N, E)) * self.mask[..., None]).astype(np.float32)

    def retrieve(self, Q):
        return self.K, self.V, self.mask


def gated_setup(seed=0):
    m = make(seed=seed, weight_decay=0.0, memory_k=3, memory_min_neighbors=2)
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(2, 5, 8))
    m.memory = FixedBank(rng, 2, 2, 5, 3, 4)
    m.mem_gate = np.array([0.4, -0.3])
    ys = np.full((2, 3), 0.05)
    ys[0, 1] = ys[1, 2] = 0.9
    return m, X, ys


def loss_of(m, X, ys, CME=0.3):
    probs, _ = m.forward(X, CME=CME, embedded=True, training=False)
    return -np.mean(np.sum(ys * np.log(probs), axis=1))


def analytic(m, X, ys, pass_name, CME=0.3):
    probs, _ = m.forward(X, CME=CME, embedded=True, training=True)
    assert m.cache["has_memory"].any() and not m.cache["has_memory"].all()
    before = {k: np.array(getattr(m, k), copy=True) for k in TRAINED}
    result = getattr(m, pass_name)((probs - ys) / len(ys), 1.0, max_norm=1e12)
    grads = {k: before[k] - getattr(m, k) for k in TRAINED}
    for k in TRAINED:
        setattr(m, k, before[k])
    return grads, result


def numeric(m, X, ys, name, idx, h=1e-6):
    p = getattr(m, name)
    old = p[idx]
    p[idx] = old + h
    lp = loss_of(m, X, ys)
    p[idx] = old - h
    lm = loss_of(m, X, ys)
    p[idx] = old
    return (lp - lm) / (2 * h)


def check(m, X, ys, grads, names, samples=12):
    rng = np.random.default_rng(9)
    for name in names:
        shape = getattr(m, name).shape
        flat = rng.choice(int(np.prod(shape)), size=min(samples, int(np.prod(shape))), replace=False)
        for f in flat:
            idx = np.unravel_index(f, shape)
            np.testing.assert_allclose(grads[name][idx], numeric(m, X, ys, name, idx), rtol=2e-4, atol=2e-8,
                                       err_msg=f"{name}{idx}")


def test_full_backward_matches_finite_differences():
    m, X, ys = gated_setup()
    grads, d_x = analytic(m, X, ys, "dynamic_backward")
    assert np.abs(grads["mem_gate"]).min() > 0
    check(m, X, ys, grads, TRAINED)
    # embedded input: the pass returns the gradient at the encoder input (memory path included)
    rng = np.random.default_rng(1)
    for _ in range(10):
        idx = tuple(rng.integers(0, n) for n in X.shape)
        Xp, Xm = X.copy(), X.copy()
        Xp[idx] += 1e-6
        Xm[idx] -= 1e-6
        num = (loss_of(m, Xp, ys) - loss_of(m, Xm, ys)) / 2e-6
        np.testing.assert_allclose(d_x[idx], num, rtol=2e-4, atol=2e-8)


def test_fixed_backward_matches_finite_differences_and_freezes_projections():
    m, X, ys = gated_setup(seed=3)
    frozen = {k: getattr(m, k).copy() for k in ("W_q", "W_k", "W_v", "pos_embedding", "token_embedding")}
    grads, _ = analytic(m, X, ys, "fixed_attention_backward")
    for k, v in frozen.items():
        np.testing.assert_array_equal(getattr(m, k), v)
    assert np.abs(grads["mem_gate"]).min() > 0
    check(m, X, ys, grads, ["output", "ffn2", "ffn1", "W_o", "mem_gate"])


@pytest.mark.parametrize("mode", [None, "fixed_backward"])
def test_without_memory_the_steps_equal_the_plain_model(mode):
    plain, knn = make(cim.Transformer, seed=4), make(seed=4)
    ids = np.random.default_rng(6).integers(1, 40, size=(3, 5))
    y = np.eye(3)[[0, 2, 1]]
    for model in (plain, knn):
        model.train_step(ids, 0, y, 0.05, CME=0.5, mode=mode)
        model.train_step(ids, 0, y, 0.05, CME=0.5, mode=mode)
    for k in ["output", "ffn2", "ffn1", "W_o", "W_q", "W_k", "W_v", "token_embedding", "pos_embedding"]:
        np.testing.assert_allclose(getattr(knn, k), getattr(plain, k), rtol=1e-10, atol=1e-15, err_msg=k)
    np.testing.assert_allclose(knn.mem_gate, 3.0 * (1 - 0.05 * 1e-4) ** 2, rtol=1e-14)


def test_backward_missing_memory_entry_changes_nothing():
    m, X, ys = gated_setup()
    probs, _ = m.forward(X, CME=0.3, embedded=True, training=True)
    del m.cache["mem_weights"]
    before = {k: np.array(getattr(m, k), copy=True) for k in TRAINED}
    with pytest.raises(KeyError):
        m.dynamic_backward((probs - ys) / 2, 0.1)
    for k in TRAINED:
        np.testing.assert_array_equal(getattr(m, k), before[k])


# ------------------------------------------------------------------ prediction


def test_predict_clears_and_restores_the_write_flag():
    m = make()
    ids = np.array([3, 4, 5])
    seen = []
    orig = cim.Transformer.predict

    class Spy(KNN):
        def forward(self, *a, **k):
            seen.append(self.memory_write_enabled)
            return super().forward(*a, **k)

    s = make(Spy)
    s.predict(ids)
    assert seen == [False] and s.memory_write_enabled is True
    m.memory_write_enabled = False
    m.predict(ids)
    assert m.memory_write_enabled is False
    m.memory_write_enabled = True
    with pytest.raises(Exception):
        m.predict(np.zeros((2, 200), dtype=int))  # longer than the position table
    assert m.memory_write_enabled is True
    assert cim.Transformer.predict is orig


def test_concurrent_predictions_serialise_on_the_model():
    import threading

    m = make(memory_k=2)
    m.memory.write(np.random.default_rng(0).normal(size=(1, 2, 30, 4)), np.ones((1, 2, 30, 4)))
    ids = np.random.default_rng(1).integers(1, 40, size=(4, 6))
    want = m.predict(ids)[1]
    results, errors = [], []

    def run():
        try:
            for _ in range(15):
                results.append(m.predict(ids)[1])
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=run) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors and len(results) == 90
    assert all(np.array_equal(r, want) for r in results)
    assert m.memory_write_enabled is True


# ------------------------------------------------------------------ memory population


def windows(n=30, S=5, F=8, seed=0):
    return np.random.default_rng(seed).normal(size=(n, S, F))


def stored(memory):
    return [np.array(v) for v in memory.values]


@pytest.mark.parametrize("n,budget,expected_windows", [(30, 20, 4), (3, 2000, 3), (30, 3, 1)])
def test_population_size_and_order(n, budget, expected_windows):
    m = make(memory_metric="cosine")
    X = windows(n)
    m.memory_read_enabled = False
    m.populate_memory(X, batch_size=2, max_vectors_per_head=budget, seed=5)
    assert m.memory_read_enabled is True
    assert m.memory.metric == "cosine" and m.memory.capacity == budget
    per_head = min(expected_windows * 5, budget)
    assert m.memory._count == [per_head, per_head]
    # the windows used are the seeded draw, in the order drawn
    sel = np.random.default_rng(5).choice(n, expected_windows, replace=False)
    m.forward_continuous(X[sel], training=False, attn_dropout=0.0, ffn_dropout=0.0)
    K = m.cache["V"]
    for h in range(2):
        want = K[:, h].reshape(-1, 4)[:per_head]
        np.testing.assert_allclose(np.array(m.memory.values[h]), want, rtol=1e-6)


def test_population_repeats_with_the_seed():
    X = windows(40)
    a, b, c = make(seed=1), make(seed=1), make(seed=1)
    a.populate_memory(X, max_vectors_per_head=50, seed=3)
    b.populate_memory(X, max_vectors_per_head=50, seed=3)
    c.populate_memory(X, max_vectors_per_head=50, seed=4)
    for h in range(2):
        np.testing.assert_array_equal(stored(a.memory)[h], stored(b.memory)[h])
    assert not all(np.array_equal(x, y) for x, y in zip(stored(a.memory), stored(c.memory)))
    # a later read finds the stored windows
    a.forward_continuous(X[:2], training=False, attn_dropout=0.0, ffn_dropout=0.0)
    assert a.cache["has_memory"].all()


def test_population_failure_switches_reads_back_on():
    m = make()
    old = m.memory
    with pytest.raises(Exception):
        m.populate_memory(np.zeros((4, 5, 3)))  # wrong feature width for an unprojected model
    assert m.memory_read_enabled is True and m.memory is not old
    with pytest.raises(ValueError):
        m.populate_memory(windows(4), batch_size=0)
    assert m.memory_read_enabled is True
    m.populate_memory(np.zeros((0, 5, 8)))
    assert m.memory._count == [0, 0] and m.memory_read_enabled is True


# ------------------------------------------------------------------ training


def token_data(rng, n=8, lengths=(6,)):
    seqs, ys = [], []
    for i in range(n):
        L = lengths[i % len(lengths)]
        label = i % 3
        seqs.append(rng.integers(1 + 10 * label, 10 + 10 * label, size=L))
        ys.append(np.eye(3)[label])
    return seqs, ys


def test_training_lowers_the_loss_and_fills_the_memory_with_distinct_windows(capsys):
    m = make(seed=2)
    seqs, ys = token_data(np.random.default_rng(0), lengths=(6, 4))  # ragged, one sample per step
    losses, accs = m.train(seqs, ys, epochs=12, lr=0.05, schedule="constant")
    assert len(losses) == 12 and losses[-1] < losses[0]
    out = capsys.readouterr().out
    assert "[=] Epoch 0 | loss:" in out and "[=] Epoch 10 | loss:" in out
    # one window per epoch while there are unwritten ones: 4 samples of 6 and 4 of 4 positions
    assert m.memory._count == [40, 40]
    for h in range(2):
        rows = np.array(m.memory.values[h])
        assert len(np.unique(rows.round(6), axis=0)) == 40
    assert not np.allclose(m.mem_gate, 3.0)


def test_training_in_padded_batches_skips_padding():
    m = make(seed=3, memory_min_neighbors=1)
    seqs, ys = token_data(np.random.default_rng(1), n=4, lengths=(5, 3))
    losses, _ = m.train(seqs, ys, epochs=3, lr=0.05, batch_size=2, pad_token_id=0)
    assert len(losses) == 3
    # two batches of (5 + 3) real positions each, written once each
    assert m.memory._count == [16, 16]


def test_training_refused_writes_nothing(capsys):
    m = make()
    seqs, ys = token_data(np.random.default_rng(2), n=3)
    old_cme = KNN.CME_Encoder
    m.CME_Encoder = lambda x: float("nan")
    assert m.train(seqs, ys, epochs=3) == (None, None)
    assert "CMR: nan. Skipping training." in capsys.readouterr().out
    assert m.memory._count == [0, 0] and m.encoded
    assert KNN.CME_Encoder is old_cme


@pytest.mark.parametrize("mode,projections_move", [(None, True), ("fixed_backward", False)])
def test_train_step_reaches_the_memory_passes(mode, projections_move):
    m = make(seed=5, memory_k=2, memory_min_neighbors=1)
    ids = np.random.default_rng(3).integers(1, 40, size=(2, 4))
    m.forward(ids, CME=0.5, training=False)
    m.memory.write(m.cache["Q"].copy(), m.cache["V"].copy())
    W_q, gate = m.W_q.copy(), m.mem_gate.copy()
    count = list(m.memory._count)
    loss, acc = m.train_step(ids, 0, np.eye(3)[[1, 2]], 0.1, CME=0.5, mode=mode)
    assert np.isfinite(loss) and 0.0 <= acc <= 1.0
    assert np.abs(m.mem_gate - gate * (1 - 0.1 * 1e-4)).min() > 1e-12
    assert (not np.array_equal(m.W_q, W_q)) == projections_move
    assert m.memory._count == count
