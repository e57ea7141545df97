"""Spike-timing memory and the STDP learner."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def numpy_trace_rule(W, pre, post, a_plus=0.01, a_minus=0.012, dp=np.exp(-1 / 20), dq=np.exp(-1 / 20)):
    T, B, _ = pre.shape
    tp, tq = np.zeros((B, pre.shape[2])), np.zeros((B, post.shape[2]))
    dW = np.zeros_like(W)
    for t in range(T):
        tp = dp * tp + pre[t]
        tq = dq * tq + post[t]
        dW += a_plus * tp.T @ post[t] - a_minus * pre[t].T @ tq
    return dW / B


def one_synapse(pre_steps, post_steps, T=3):
    pre, post = np.zeros((T, 1, 1)), np.zeros((T, 1, 1))
    pre[pre_steps, 0, 0] = 1.0
    post[post_steps, 0, 0] = 1.0
    return pre, post


# ---- trace rule without memory ----------------------------------------------------------------

D = np.exp(-1 / 20)


@pytest.mark.parametrize("pre_steps, post_steps, change", [
    ([0], [1], 0.01 * D),          # pre before post: potentiation
    ([1], [0], -0.012 * D),        # post before pre: depression
    ([0], [0], 0.01 - 0.012),      # coincident
])
def test_timing_cases(pre_steps, post_steps, change):
    learner = cim.STDPLearner(1, 1)
    assert learner.memory_spike is None and learner.memory_write_enabled is False
    pre, post = one_synapse(pre_steps, post_steps)
    W = np.array([[0.5]])
    held = W
    dW = learner.apply(W, pre, post)
    assert W is held
    assert dW[0, 0] == pytest.approx(change)
    assert W[0, 0] == pytest.approx(0.5 + change)


def test_random_case_clip_and_unclipped_return():
    rng = np.random.default_rng(0)
    pre = (rng.random((15, 6, 5)) < 0.4) * 1.0
    post = (rng.random((15, 6, 4)) < 0.4) * 1.0
    W = rng.uniform(-0.2, 1.2, (5, 4))
    W0 = W.copy()
    learner = cim.STDPLearner(5, 4, a_plus=0.3, a_minus=0.2, tau_pre=5.0, tau_post=8.0, w_min=0.1, w_max=0.9)
    want = numpy_trace_rule(W0, pre, post, 0.3, 0.2, np.exp(-1 / 5), np.exp(-1 / 8))
    dW = learner.apply(W, pre, post)
    np.testing.assert_allclose(dW, want, rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(W, np.clip(W0 + want, 0.1, 0.9))
    # T 0: nothing learned, W only clipped
    W2 = np.array([[-1.0, 2.0, 0.5, 0.5]] * 5)
    dW = learner.apply(W2, np.zeros((0, 6, 5)), np.zeros((0, 6, 4)))
    assert not dW.any() and W2[0].tolist() == [0.1, 0.9, 0.5, 0.5]


# ---- memory_init -------------------------------------------------------------------------------

def numpy_memory_init(learner, ind, pre, post, tr_pre, tr_post, post_mem, pre_mem, mask):
    def spread(tr, mem, filled):
        gate = 1 / (1 + np.exp(-tr))
        val = mem * gate[:, None, :]
        scores = np.where(filled[..., None], val, -1e9)
        scores = scores - scores.max(-1, keepdims=True)
        e = np.where(filled[..., None], np.exp(scores), 0.0)
        return (e / (e.sum(-1, keepdims=True) + 1e-8)).sum(1)
    filled = mask[..., 0] > 0
    return (learner.decay_pre * spread(tr_pre, pre_mem, filled) + pre[ind],
            learner.decay_post * spread(tr_post, post_mem, filled) + post[ind])


def test_memory_init_against_its_formulas():
    rng = np.random.default_rng(5)
    B, k, n_in, n_out, T = 3, 4, 5, 2, 6
    pre = (rng.random((T, B, n_in)) < 0.5) * 1.0
    post = (rng.random((T, B, n_out)) < 0.5) * 1.0
    tr_pre, tr_post = rng.random((B, n_in)) * 3, rng.random((B, n_out)) * 3
    pre_mem, post_mem = rng.normal(size=(B, k, n_in)), rng.normal(size=(B, k, n_out))
    mask = np.zeros((B, k, n_out))
    mask[0, :2] = 1.0
    mask[2, :] = 1.0
    learner = cim.STDPLearner(n_in, n_out)
    got = learner.memory_init(4, pre, post, tr_pre, tr_post, post_mem, pre_mem, mask)
    want = numpy_memory_init(learner, 4, pre, post, tr_pre, tr_post, post_mem, pre_mem, mask)
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=1e-12)
    # a filled row adds one unit of weight per sample
    spread = (got[0] - pre[4]) / learner.decay_pre
    np.testing.assert_allclose(spread.sum(1), [2, 0, 4], rtol=1e-6)


# ---- with a memory -------------------------------------------------------------------------------

def test_empty_memory_gives_coincidence_rule_and_writes_only_when_enabled():
    rng = np.random.default_rng(2)
    pre = (rng.random((5, 2, 3)) < 0.5) * 1.0
    post = (rng.random((5, 2, 2)) < 0.5) * 1.0
    learner = cim.STDPLearner(3, 2)
    learner.memory_spike = cim.PerSpikeTimingMemory()
    W = np.full((3, 2), 0.5)
    dW = learner.apply(W, pre, post)
    want = sum((0.01 - 0.012) * pre[t].T @ post[t] for t in range(5)) / 2
    np.testing.assert_allclose(dW, want, atol=1e-15)
    assert sum(learner.memory_spike._count) == 0
    learner.memory_write_enabled = True
    learner.apply(W, pre, post)
    assert learner.memory_spike._count[:2] == [1, 1]


class StandInMemory:
    def __init__(self, rows):
        self.rows = rows
        self.calls = []

    def retrieve(self, W, pre, post):
        self.calls.append("retrieve")
        return self.rows

    def write(self, trace_pre, trace_post):
        self.calls.append(("write", trace_pre.copy(), trace_post.copy()))


def test_stand_in_memory_is_asked_once_per_call_and_gets_the_last_traces():
    rng = np.random.default_rng(4)
    B, k, n_in, n_out, T = 2, 3, 4, 3, 5
    pre = (rng.random((T, B, n_in)) < 0.5) * 1.0
    post = (rng.random((T, B, n_out)) < 0.5) * 1.0
    rows = (rng.normal(size=(B, k, n_in)), rng.normal(size=(B, k, n_out)), np.ones((B, k, n_out)))
    mem = StandInMemory(rows)
    learner = cim.STDPLearner(n_in, n_out)
    learner.memory_spike, learner.memory_write_enabled = mem, True
    W = rng.random((n_in, n_out))
    W0 = W.copy()
    dW = learner.apply(W, pre, post)
    assert [c if isinstance(c, str) else c[0] for c in mem.calls] == ["retrieve", "write"]
    tp, tq = np.zeros((B, n_in)), np.zeros((B, n_out))
    want = np.zeros_like(W)
    for t in range(T):
        tp = learner.decay_pre * tp + pre[t]
        tq = learner.decay_post * tq + post[t]
        op, oq = numpy_memory_init(learner, t, pre, post, tp, tq, rows[1], rows[0], rows[2])
        want += 0.01 * op.T @ post[t] - 0.012 * pre[t].T @ oq
    np.testing.assert_allclose(dW, want / B, rtol=1e-10)
    np.testing.assert_allclose(W, np.clip(W0 + want / B, 0, 1))
    np.testing.assert_allclose(mem.calls[1][1], tp)
    np.testing.assert_allclose(mem.calls[1][2], tq)


# ---- the memory itself -------------------------------------------------------------------------

def spikes(B, n):
    return np.zeros((1, B, n))


def test_memory_sizes_slots_and_returns_nearest_first():
    mem = cim.PerSpikeTimingMemory(k=3)
    W = np.zeros((4, 10))
    pre_mem, post_mem, mask = mem.retrieve(W, spikes(4, 6), spikes(4, 10))
    assert mem.dim == 40 and len(mem.indices) == 40 and len(mem._values) == 40 and mem._count == [0] * 40
    assert pre_mem.shape == (4, 3, 6) and post_mem.shape == (4, 3, 10) and not mask.any()
    assert mem.indices[0].M == 24 and mem.indices[0].ef_construction == 264
    keys = [np.full(10, v) for v in (3.0, 1.0, 2.0)]
    for i, key in enumerate(keys):
        mem.write(np.full((4, 6), float(i)), np.stack([key] * 4))
    pre_mem, post_mem, mask = mem.retrieve(W, spikes(4, 6), spikes(4, 10))
    assert post_mem[0, :, 0].tolist() == [1.0, 2.0, 3.0]
    assert pre_mem[0, :, 0].tolist() == [1.0, 2.0, 0.0]     # each value stays with its key
    assert mask.all()


def test_memory_with_fewer_entries_than_k():
    mem = cim.PerSpikeTimingMemory(k=4)
    W = np.zeros((2, 3))
    mem.retrieve(W, spikes(2, 2), spikes(2, 3))
    mem.write(np.ones((2, 2)), np.ones((2, 3)))
    _, post_mem, mask = mem.retrieve(W, spikes(2, 2), spikes(2, 3))
    assert mask[:, :, 0].tolist() == [[1, 0, 0, 0], [1, 0, 0, 0]]
    assert not post_mem[:, 1:].any()


@pytest.mark.parametrize("capacity, fraction, writes, left", [
    (10, 0.25, 10, 8),
    (10, 0.25, 12, 8),
    (5, 1.0, 5, 0),
    (0, 0.1, 3, 0),
])
def test_memory_eviction(capacity, fraction, writes, left):
    mem = cim.PerSpikeTimingMemory(capacity=capacity, evict_fraction=fraction, k=3)
    for i in range(writes):
        mem.write(np.full((1, 2), float(i)), np.full((1, 3), float(i)))
    assert mem._count[0] == left == len(mem._values[0]) == len(mem.indices[0].vectors)
    if left:
        pairs = [(float(v[0]), float(k[0])) for v, k in zip(mem._values[0], mem.indices[0].vectors)]
        assert all(a == b for a, b in pairs)
        assert pairs[-1][0] == writes - 1


def test_memory_rows_without_slot_or_weight_row_and_unknown_metric():
    mem = cim.PerSpikeTimingMemory(k=2)
    mem.retrieve(np.zeros((1, 2)), spikes(1, 3), spikes(1, 2))     # 2 slots
    mem.write(np.ones((4, 3)), np.ones((4, 2)))                   # rows 2, 3 have no slot
    assert mem._count == [1, 1]
    _, _, mask = mem.retrieve(np.zeros((1, 2)), spikes(4, 3), spikes(4, 2))   # W has one row
    assert mask[:, :, 0].tolist() == [[1, 0], [0, 0], [0, 0], [0, 0]]
    bad = cim.PerSpikeTimingMemory(metric="manhattan")
    bad.write(np.ones((1, 2)), np.ones((1, 2)))
    with pytest.raises(ValueError, match="Unknown Metric: manhattan"):
        bad.write(np.ones((1, 2)), np.ones((1, 2)))
