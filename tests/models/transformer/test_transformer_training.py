"""Transformer training: true gradients of both backward passes, the training step,
the classification loop and the regression loop."""
import math
import re

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

D, H, C = 8, 2, 3
FULL_GROUPS = ("output", "ffn2", "ffn1", "W_o", "W_q", "W_k", "W_v")
FIXED_GROUPS = ("output", "ffn2", "ffn1", "W_o")


def make_model(seed=0, vocab=11, **kw):
    np.random.seed(seed)
    m = cim.Transformer(vocab, d_model=D, n_heads=H, num_classes=C, weight_decay=0.0, **kw)
    rng = np.random.default_rng(seed)
    for name in ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed",
                 "W_o", "ffn1", "ffn2", "output"):
        setattr(m, name, rng.normal(0.0, 0.4, getattr(m, name).shape))
    m.ln1_scale = rng.uniform(0.5, 1.5, D)
    m.ln2_scale = rng.uniform(0.5, 1.5, D)
    m.ln1_shift = rng.normal(0, 0.1, D)
    m.ln2_shift = rng.normal(0, 0.1, D)
    m.output_bias = rng.normal(0, 0.1, C)
    return m


IDS = np.array([[3, 5, 0], [7, 1, 2]])  # one padded position
Y = np.eye(C)[[2, 0]]
CME = 0.4


def token_loss(m):
    p, _ = m.forward(IDS, CME=CME, training=False)
    return -np.mean(np.sum(Y * np.log(p), axis=1))


def numeric_grad(m, name, loss, rows=None, eps=1e-6):
    arr = getattr(m, name)
    g = np.zeros_like(arr)
    flat, gflat = arr.reshape(-1), g.reshape(-1)
    limit = flat.size if rows is None else rows * arr.shape[-1]
    for i in range(limit):
        keep = flat[i]
        flat[i] = keep + eps
        up = loss(m)
        flat[i] = keep - eps
        down = loss(m)
        flat[i] = keep
        gflat[i] = (up - down) / (2 * eps)
    return g


def analytic_step(m, backward, d_logits):
    """Runs one backward pass with lr 1 and no clipping; returns old - new per parameter."""
    names = FULL_GROUPS + ("token_embedding", "pos_embedding", "W_q_fixed", "output_bias", "ln1_scale")
    before = {n: getattr(m, n).copy() for n in names}
    getattr(m, backward)(d_logits, 1.0, max_norm=1e12)
    return {n: before[n] - getattr(m, n) for n in names}, before


def restore(m, before):
    for n, v in before.items():
        setattr(m, n, v.copy())


def test_full_backward_gives_the_true_gradient_of_every_group():
    m = make_model()
    p, _ = m.forward(IDS, CME=CME, training=True)
    steps, before = analytic_step(m, "dynamic_backward", (p - Y) / len(Y))
    restore(m, before)
    for name in FULL_GROUPS + ("token_embedding",):
        np.testing.assert_allclose(steps[name], numeric_grad(m, name, token_loss), rtol=1e-5, atol=1e-8,
                                   err_msg=name)
    pos = numeric_grad(m, "pos_embedding", token_loss, rows=3)
    np.testing.assert_allclose(steps["pos_embedding"], pos, rtol=1e-5, atol=1e-8)
    # frozen copies, bias and norms are not trained
    for name in ("W_q_fixed", "output_bias", "ln1_scale"):
        assert not steps[name].any()


def test_full_backward_on_continuous_windows():
    np.random.seed(4)
    m = make_model(n_features=5)
    m.CME_Encoder = lambda x: -0.3  # fixed mixing weight for the comparison
    X = np.random.default_rng(3).normal(size=(2, 4, 5))
    T = np.array([[0.2, 0.5, 0.3], [0.6, 0.1, 0.3]])

    def loss(model):
        p, _ = model.forward_continuous(X, training=False)
        return -np.mean(np.sum(T * np.log(p), axis=1))

    p, _ = m.forward_continuous(X, training=True)
    before = {n: getattr(m, n).copy() for n in FULL_GROUPS + ("pos_embedding", "token_embedding", "input_proj")}
    d_x = m.dynamic_backward((p - T) / 2, 1.0, max_norm=1e12)
    assert d_x.shape == (2, 4, D)
    steps = {n: before[n] - getattr(m, n) for n in before}
    restore(m, before)
    for name in ("W_q", "W_o", "ffn1"):
        np.testing.assert_allclose(steps[name], numeric_grad(m, name, loss), rtol=1e-5, atol=1e-8, err_msg=name)
    np.testing.assert_allclose(steps["pos_embedding"], numeric_grad(m, "pos_embedding", loss, rows=4),
                               rtol=1e-5, atol=1e-8)
    assert not steps["token_embedding"].any() and not steps["input_proj"].any()


def test_fixed_backward_gives_the_true_gradient_of_its_groups():
    m = make_model()
    p, _ = m.forward(IDS, CME=CME, training=True)
    steps, before = analytic_step(m, "fixed_attention_backward", (p - Y) / len(Y))
    restore(m, before)
    for name in FIXED_GROUPS:
        np.testing.assert_allclose(steps[name], numeric_grad(m, name, token_loss), rtol=1e-5, atol=1e-8,
                                   err_msg=name)
    for name in ("W_q", "W_k", "W_v", "token_embedding", "pos_embedding", "output_bias"):
        assert not steps[name].any()


@pytest.mark.parametrize("backward", ["dynamic_backward", "fixed_attention_backward"])
def test_zero_loss_gradient_moves_nothing(backward):
    m = make_model()
    m.forward(IDS, CME=CME, training=True)
    steps, _ = analytic_step(m, backward, np.zeros((2, C)))
    for name, step in steps.items():
        assert not step.any(), name


def test_dropout_gradient_uses_the_rate_of_the_pass():
    m = make_model(attn_dropout=0.4, ffn_dropout=0.4)
    m.forward(IDS, CME=CME, training=True)  # leaves the alpha that scales the next pass's dropout
    prev_alpha = m.cache["alpha"]
    np.random.seed(11)
    p, _ = m.forward(IDS, CME=CME, training=True)
    ffn_mask, attn_mask = m.cache["ffn_drop_mask"], m.cache["attn_drop_mask"]
    assert ffn_mask is not None and attn_mask is not None
    assert m.cache["ffn_drop_rate"] == pytest.approx(0.4 * prev_alpha)

    def replay(model):
        """The loss of that very pass: same previous alpha, same masks."""
        def fixed(x, rate=0.1, training=True, alpha=None):
            mask = ffn_mask if x.shape[-1] == 4 * D else attn_mask
            return x * mask / (1 - rate * alpha), mask

        model.cache["alpha"] = prev_alpha
        model.dropout = fixed
        try:
            q, _ = model.forward(IDS, CME=CME, training=True)
        finally:
            del model.dropout
        return -np.mean(np.sum(Y * np.log(q), axis=1))

    steps, before = analytic_step(m, "dynamic_backward", (p - Y) / 2)
    restore(m, before)
    for name in ("ffn1", "W_o", "W_v"):
        np.testing.assert_allclose(steps[name], numeric_grad(m, name, replay), rtol=1e-5, atol=1e-8,
                                   err_msg=name)


def test_clipping_scales_all_groups_by_one_factor():
    m = make_model()
    p, _ = m.forward(IDS, CME=CME, training=True)
    free, before = analytic_step(m, "fixed_attention_backward", (p - Y) / 2)
    restore(m, before)
    m.forward(IDS, CME=CME, training=True)
    m.fixed_attention_backward((p - Y) / 2, 1.0, max_norm=1e-3)
    norm = math.sqrt(sum(float(np.sum(free[n] ** 2)) for n in FIXED_GROUPS))
    for name in FIXED_GROUPS:
        np.testing.assert_allclose(before[name] - getattr(m, name), free[name] * 1e-3 / (norm + 1e-6),
                                   rtol=1e-7, atol=1e-15)


def test_failed_backward_leaves_the_model_unchanged():
    m = make_model()
    m.forward(IDS, CME=CME, training=True)
    m.cache["input_ids"] = np.array([[3, 5, 0], [7, 1, 99]])  # an id outside the vocabulary
    before = {n: getattr(m, n).copy() for n in FULL_GROUPS + ("token_embedding", "pos_embedding")}
    with pytest.raises(IndexError):
        m.dynamic_backward(np.ones((2, C)), 0.1)
    for n, v in before.items():
        np.testing.assert_array_equal(getattr(m, n), v)
    del m.cache["ffn_pre"]
    with pytest.raises(KeyError):
        m.fixed_attention_backward(np.ones((2, C)), 0.1)
    for n, v in before.items():
        np.testing.assert_array_equal(getattr(m, n), v)


def test_backward_results():
    m = make_model()
    p, _ = m.forward(IDS, CME=CME, training=True)
    norm = m.dynamic_backward((p - Y) / 2, 0.01)
    assert isinstance(norm, float) and norm > 0
    m.forward(IDS, CME=CME, training=True)
    out = m.fixed_attention_backward((p - Y) / 2, 0.01)
    assert out.shape == (2, 3, D)


def test_embedded_pass_leaves_positions_alone():
    m = make_model()
    x = np.random.default_rng(0).normal(size=(2, 3, D))
    p, _ = m.forward(x, CME=0.1, embedded=True, training=True)
    pos = m.pos_embedding.copy()
    m.dynamic_backward((p - Y) / 2, 0.5)
    np.testing.assert_array_equal(m.pos_embedding, pos)


# ---------------------------------------------------------------- training step

class Recorder(cim.Transformer):
    """Records what the step hands to the backward pass instead of updating."""

    def dynamic_backward(self, d_logits, lr=0.01, max_norm=1.0):
        self.seen = ("dynamic", np.array(d_logits), lr, max_norm)

    def fixed_attention_backward(self, d_logits, lr=0.01, max_norm=1.0):
        self.seen = ("fixed", np.array(d_logits), lr, max_norm)


@pytest.mark.parametrize(
    "y_true, y_smooth, expect_smooth, expect_true",
    [
        # no smoothed targets: smoothed here with 0.1 over the target columns
        (np.eye(4)[[1, 2]], None, np.eye(4)[[1, 2]] * 0.9 + 0.025, [1, 2]),
        # a one-dimensional row of C values is one row
        (np.array([0, 0, 1, 0]), np.array([0.1, 0.1, 0.7, 0.1]), [[0.1, 0.1, 0.7, 0.1]], [2]),
        # a leading unit axis is dropped
        (np.eye(4)[[0, 3]], np.eye(4)[[0, 3]][None] * 0.5, np.eye(4)[[0, 3]] * 0.5, [0, 3]),
    ],
)
def test_train_step_target_repairs(y_true, y_smooth, expect_smooth, expect_true):
    np.random.seed(0)
    m = Recorder(20, num_classes=4)
    ids = np.array([[1, 2, 3], [4, 5, 6]]) if np.ndim(y_true) == 2 else np.array([1, 2, 3])
    probs, _ = m.forward(np.atleast_2d(ids), CME=0.2, training=False)
    loss, acc = m.train_step(ids, 7, y_true, 0.05, CME=0.2, y_true_smooth=y_smooth)
    es = np.asarray(expect_smooth, dtype=float)
    assert m.seen[0] == "dynamic" and m.seen[2] == 0.05
    np.testing.assert_allclose(m.seen[1], (probs - es) / len(es), rtol=1e-9)
    np.testing.assert_allclose(loss, -np.mean(np.sum(es * np.log(probs + 1e-8), axis=1)), rtol=1e-9)
    assert acc == pytest.approx(np.mean(probs.argmax(1) == np.asarray(expect_true)))


@pytest.mark.parametrize(
    "y_true, y_smooth",
    [
        (np.eye(6)[[5, 1]], None),  # more classes than the model has
        (np.eye(3)[[2, 1]], None),  # fewer
        (np.zeros((2, 0)), None),  # no class at all
        (np.eye(4)[[1, 2]], np.eye(6)[[5, 1]]),  # smoothed targets of another width
        (np.eye(4)[[1, 2, 3]], None),  # three target rows for two sequences
    ],
)
def test_train_step_refuses_targets_of_another_shape(y_true, y_smooth):
    np.random.seed(0)
    m = Recorder(20, num_classes=4)
    before = {n: getattr(m, n).copy() for n in FULL_GROUPS}
    with pytest.raises(ValueError, match=r"y_true(_smooth)?: shape \(.*\) does not match \(.*, 4\)"):
        m.train_step(np.array([[1, 2, 3], [4, 5, 6]]), 0, y_true, 0.05, CME=0.2, y_true_smooth=y_smooth)
    assert getattr(m, "seen", None) is None
    for n, v in before.items():
        np.testing.assert_array_equal(getattr(m, n), v)


def test_train_step_scalar_smoothing_and_mode(capsys):
    np.random.seed(0)
    m = Recorder(20, num_classes=4)
    y = np.eye(4)[[1]]
    m.train_step(np.array([[1, 2]]), 0, y, y_true_smooth=0.5, mode="fixed_backward", max_norm=2.0)
    assert "[!] y_true_smooth was scalar (0.5000) — recomputing" in capsys.readouterr().out
    assert m.seen[0] == "fixed" and m.seen[3] == 2.0
    for mode in (None, "dynamic_backward", "fixed-backward"):
        m.train_step(np.array([[1, 2]]), 0, y, mode=mode)
        assert m.seen[0] == "dynamic"
    with pytest.raises(ValueError):
        m.train_step(np.array([[1, 2]]), 0, y, y_true_smooth=np.ones((2, 1, 4)))


# ---------------------------------------------------------------- training loops

def token_task(n=60, seed=0):
    """Class = which of three marker tokens the sequence holds; sequences of varying length."""
    rng = np.random.default_rng(seed)
    seqs, ys = [], []
    for i in range(n):
        c = i % 3
        length = int(rng.integers(3, 7))
        s = list(rng.integers(4, 20, size=length))
        s[int(rng.integers(0, length))] = 1 + c
        seqs.append(np.array(s))
        ys.append(np.eye(3)[c])
    return seqs, ys


def test_training_learns_a_token_task(capsys):
    np.random.seed(0)
    m = cim.Transformer(20, d_model=16, n_heads=2, num_classes=3)
    seqs, ys = token_task()
    losses, accs = m.train(seqs, ys, epochs=60, lr=0.05, batch_size=8, schedule="constant")
    out = capsys.readouterr().out
    assert "[==] Starting comprehensive training for 60 epochs with mode: None, learning rate: 0.05" in out
    assert out.count("[=] Epoch ") == 6
    assert m.encoded and m.W_o.shape == (16, 16)
    assert losses[-1] < losses[0] * 0.7
    preds, _, _ = m.predict(m.batch_padding_utility(seqs))
    assert np.mean(preds == np.argmax(ys, axis=1)) >= 0.9


def test_training_gate_and_empty_run(capsys):
    np.random.seed(0)
    m = cim.Transformer(20, num_classes=3)
    seqs, ys = token_task(6)
    m.CME_Encoder = lambda x: float("nan")
    w_o = m.W_o.copy()
    assert m.train(seqs, ys, epochs=3) == (None, None)
    assert "CMR: nan. Skipping training." in capsys.readouterr().out
    assert m.encoded and not np.array_equal(m.W_o, w_o)  # shaped before the gate
    del m.CME_Encoder
    assert m.train(seqs, ys, epochs=0) == ([], [])


def test_fixed_mode_keeps_projections():
    np.random.seed(0)
    m = cim.Transformer(20, num_classes=3)
    seqs, ys = token_task(9)
    q = m.W_q.copy()
    m.train(seqs, ys, epochs=2, mode="fixed_backward", batch_size=3)
    np.testing.assert_array_equal(m.W_q, q)
    m.train(seqs, ys, epochs=2, batch_size=3)
    assert not np.array_equal(m.W_q, q)


def test_regression_step_loss_and_gradient():
    np.random.seed(0)
    m = Recorder(5, num_classes=1, n_features=2, task="regression")
    X = np.random.default_rng(0).normal(size=(2, 3, 2))
    preds, _ = m.forward_continuous(X, training=False)
    y = [0.0, 1.0]
    loss = m.train_step_regression(X, y, lr=0.3, mode="dynamic")
    np.testing.assert_allclose(loss, np.mean((preds - np.array([[0.0], [1.0]])) ** 2), rtol=1e-9)
    np.testing.assert_allclose(m.seen[1], 2 * (preds - np.array([[0.0], [1.0]])) / 2, rtol=1e-9)
    assert m.seen[0] == "dynamic" and m.seen[2] == 0.3
    m.train_step_regression(X, y, mode="fixed_backward")
    assert m.seen[0] == "fixed"


def test_regression_loop_lowers_error_and_keeps_training_state(capsys):
    t = np.linspace(0, 4 * np.pi, 400)
    sig = np.sin(t)
    X = np.stack([sig[i:i + 8, None] for i in range(380)])
    y = sig[np.arange(380) + 8]
    np.random.seed(0)
    m = cim.Transformer(5, d_model=16, n_heads=2, num_classes=1, n_features=1, task="regression",
                        attn_dropout=0.1, ffn_dropout=0.1)
    val_before = np.mean((m.forward_continuous(X[300:], training=False)[0][:, 0] - y[300:]) ** 2)

    flags, step_alpha = [], []
    real_fwd, real_step = m.forward_continuous, m.train_step_regression

    def fwd(X_, training=True, attn_dropout=0.1, ffn_dropout=0.1):
        flags.append(training)
        return real_fwd(X_, training=training, attn_dropout=attn_dropout, ffn_dropout=ffn_dropout)

    def step(*a, **k):
        loss = real_step(*a, **k)
        step_alpha.append(m.cache["alpha"])
        return loss

    m.forward_continuous, m.train_step_regression = fwd, step
    m.train_regression(X[:300], y[:300], X[300:], y[300:], epochs=30, lr=0.01, batch_size=32)
    del m.forward_continuous, m.train_step_regression
    out = capsys.readouterr().out
    assert out.count("[=] Epoch ") == 3 and "| Train Loss: " in out and "| Val Loss: " in out
    # ten steps then one validation pass, without dropout, per epoch
    assert flags == ([True] * 10 + [False]) * 30
    # the validation pass leaves the blend weight of the last training step in place
    assert m.cache["alpha"] == step_alpha[-1] == m.alpha
    val_after = np.mean((m.forward_continuous(X[300:], training=False)[0][:, 0] - y[300:]) ** 2)
    assert val_after < val_before * 0.5


def test_regression_loop_edges(capsys):
    np.random.seed(0)
    m = cim.Transformer(5, num_classes=1, n_features=1, task="regression")
    X = np.random.default_rng(0).normal(size=(5, 3, 1))
    assert m.train_regression(X, np.zeros(5), X, np.zeros(5), epochs=0) is None
    assert capsys.readouterr().out == ""
    with pytest.raises(ValueError):
        m.train_regression(X, np.zeros(5), X, np.zeros(5), epochs=1, batch_size=0)


def test_concurrent_steps_on_one_model_run_one_after_another():
    import threading

    rng = np.random.default_rng(5)
    batches = [(rng.integers(1, 30, size=(16, 12)), np.eye(3)[rng.integers(0, 3, size=16)]) for _ in range(2)]

    def fresh():
        np.random.seed(1)
        return cim.Transformer(30, d_model=16, n_heads=2, num_classes=3)

    def run(model, order):
        for i in order:
            model.train_step(batches[i][0], 0, batches[i][1], lr=0.1, CME=0.0)
        return model.W_q.copy(), model.token_embedding.copy()

    serial = [run(fresh(), order) for order in ([0, 1], [1, 0])]
    for _ in range(5):
        m = fresh()
        start = threading.Barrier(2)

        def worker(i):
            start.wait()
            m.train_step(batches[i][0], 0, batches[i][1], lr=0.1, CME=0.0)

        threads = [threading.Thread(target=worker, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert any(np.array_equal(m.W_q, q) and np.array_equal(m.token_embedding, e) for q, e in serial)


def test_accelerated_kernel_roads_give_the_array_results(monkeypatch):
    """With the optional kernels present, the passes hand them the documented arguments and
    use their results exactly as the array road's."""
    calls = []

    def project(x, W, B, S, H, Dm, E):
        calls.append(("project", B, S, H, Dm, E))
        return np.einsum("bsd,hdm->bhsm", x, W)

    def wgrad(x, d, B, S, H, Dm, M):
        calls.append(("wgrad", B, S, H, Dm, M))
        return np.einsum("bsd,bhsm->hdm", x, d)

    def igrad(d, W, B, S, H, Dm, M):
        calls.append(("igrad", B, S, H, Dm, M))
        return np.einsum("bhsm,hdm->bsd", d, W)

    def softmax2d(x):
        calls.append(("softmax",))
        e = np.exp(x - x.max(-1, keepdims=True))
        return e / e.sum(-1, keepdims=True)

    plain = make_model()
    p_plain, _ = plain.forward(IDS, CME=CME, training=True)
    plain.dynamic_backward((p_plain - Y) / 2, 0.5)

    fast = make_model()
    for name, fn in (("optimized_project_heads", project), ("optimized_qkv_weight_grad", wgrad),
                     ("optimized_qkv_input_grad", igrad), ("optimized_softmax_2d", softmax2d)):
        monkeypatch.setattr(cim, name, fn, raising=False)
    monkeypatch.setattr(cim, "_OPT_AVAILABLE", True)
    p_fast, _ = fast.forward(IDS, CME=CME, training=True)
    fast.dynamic_backward((p_fast - Y) / 2, 0.5)
    np.testing.assert_allclose(p_fast, p_plain, rtol=1e-12)
    for name in FULL_GROUPS + ("token_embedding", "pos_embedding"):
        np.testing.assert_allclose(getattr(fast, name), getattr(plain, name), rtol=1e-10, atol=1e-13,
                                   err_msg=name)
    kinds = [c[0] for c in calls]
    assert kinds.count("project") == 3 and kinds.count("wgrad") == 3 and kinds.count("igrad") == 3
    assert ("project", 2, 3, H, D, D // H) in calls and ("softmax",) in calls


def feature_task(n=48, T=4, seed=0):
    """Embedded pseudo-sequences: the class shifts the mean of every position's vector."""
    rng = np.random.default_rng(seed)
    labels = np.arange(n) % 3
    X = rng.normal(0.0, 0.3, size=(n, T, 16))
    X[np.arange(n), :, labels] += 1.5
    return X, np.eye(3)[labels]


class StepCounter(cim.Transformer):
    def train_step(self, input_ids, *args, **kwargs):
        self.step_rows.append(np.asarray(input_ids).shape)
        return super().train_step(input_ids, *args, **kwargs)


@pytest.mark.parametrize("form, batch_size, shapes", [
    ("array", 20, [(20, 4, 16), (20, 4, 16), (8, 4, 16)]),
    ("list", 32, [(32, 4, 16), (16, 4, 16)]),
    ("array", None, [(4, 16)] * 48),
    ("ragged", 16, None),
], ids=["array-blocks", "list-blocks", "no-batch-size", "ragged-stays-per-sample"])
def test_embedded_sequences_train_in_blocks(form, batch_size, shapes):
    np.random.seed(0)
    m = StepCounter(1, d_model=16, n_heads=2, num_classes=3)
    m.step_rows = []
    X, y = feature_task()
    xs = X if form == "array" else [x for x in X]
    if form == "ragged":
        xs = [x[: 3 + i % 2] for i, x in enumerate(X)]  # sequences of 3 and 4 positions
    m.train(xs, y, epochs=1, lr=0.05, embedded=True, batch_size=batch_size, schedule="constant")
    if shapes is None:
        assert m.step_rows == [(3 + i % 2, 16) for i in range(48)]
    else:
        assert m.step_rows == shapes


def test_embedded_blocks_learn_the_task():
    np.random.seed(0)
    m = cim.Transformer(1, d_model=16, n_heads=2, num_classes=3)
    X, y = feature_task(96)
    losses, _ = m.train(X, y, epochs=30, lr=0.05, embedded=True, batch_size=16, schedule="constant")
    assert losses[-1] < losses[0] * 0.7
    preds, _, _ = m.predict(X, embedded=True)
    assert np.mean(preds == y.argmax(axis=1)) >= 0.9


SAVED = ("token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed", "W_o",
         "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias", "input_proj",
         "input_proj_bias")


def arrays(m):
    return {k: v.copy() for k, v in vars(m).items() if isinstance(v, np.ndarray)}


WINDOWS = np.random.default_rng(5).uniform(0.5, 1.0, (8, 4, 5))
TARGETS = np.linspace(0.1, 0.8, 8)
# entry: call(model, scale) on windows of five features
SCALED_STEPS = {
    "train_step": lambda m, s: m.train_step(WINDOWS[:2, :3, :1] * np.ones(D) * s, 0, Y, embedded=True),
    "train_step_regression": lambda m, s: m.train_step_regression(WINDOWS[:4] * s, TARGETS[:4]),
    "train_regression": lambda m, s: m.train_regression(WINDOWS * s, TARGETS, WINDOWS[:2] * s, TARGETS[:2],
                                                        epochs=2, batch_size=4),
}


@pytest.mark.parametrize("scale", [1e308, -1e308, 1e154, 5e-324])
@pytest.mark.parametrize("entry", list(SCALED_STEPS))
def test_a_step_or_loop_on_rows_beyond_the_arithmetic_changes_nothing_or_trains_within_the_saved_bound(
        entry, scale, capsys):
    """1e308 once left NaN weights after a single step, and 1e154 took pos_embedding to 1e136 in a
    regression loop: every later save refused both."""
    m = make_model(n_features=5)
    before = arrays(m)
    try:
        SCALED_STEPS[entry](m, scale)
    except ValueError as e:
        assert re.match(r"the Transformer's training would leave (a non-finite value|a value beyond \+/-1000000\.0) "
                        r"in \w+.*, and nothing was changed", str(e)), e
        after = arrays(m)
        assert after.keys() == before.keys()
        for name, value in before.items():
            np.testing.assert_array_equal(after[name], value, err_msg=name)
    else:
        assert scale == 5e-324, "trained on rows beyond the arithmetic"
        for name in SAVED:
            value = getattr(m, name)
            if value is not None:
                assert np.isfinite(value).all() and np.abs(value).max() <= 1e6, name
