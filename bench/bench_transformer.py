"""Transformer encoder speed: the forward pass (and one training step) against the same
maths written with NumPy and against one PyTorch encoder layer of the same sizes (CPU).

Then the pipeline's own training road: its Transformer fitted on pseudo-sequences of hashed
title features (bench/title_data.py, FIT_TITLES titles, the pipeline's hashing width, d_model
32), one sample per step as before against mini-batches of 32, in microseconds per sample.

Run: python bench/bench_transformer.py   (PyTorch is optional; its rows are skipped without it)
"""
import contextlib
import io
import math
import os
import sys
import time

import numpy as np

import CorvantisIntegratedModule as cim

B, S, D, H, C, V = 32, 20, 32, 4, 7, 1000
FIT_TITLES, FIT_EPOCHS = 1000, 2
E = D // H


def timeit(fn, min_time=1.0, warm=5):
    for _ in range(warm):
        fn()
    n, t0 = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        el = time.perf_counter() - t0
        if el >= min_time:
            return el / n


def best_of(fns, rounds=7, min_time=0.3):
    """Interleaved rounds, best round per candidate: robust against a busy machine."""
    best = [float("inf")] * len(fns)
    for _ in range(rounds):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], timeit(fn, min_time=min_time, warm=2))
    return best


# ---------------------------------------------------------------- NumPy reference

def ln_fwd(x, g, b):
    mu = x.mean(-1, keepdims=True)
    var = x.var(-1, keepdims=True)
    xh = (x - mu) / np.sqrt(var + 1e-5)
    return g * xh + b, mu, var


def ln_bwd(dy, x, g, mu, var):
    std = np.sqrt(var + 1e-5)
    n = x.shape[-1]
    dxh = dy * g
    dvar = np.sum(dxh * (x - mu) * -0.5 * std ** -3, axis=-1, keepdims=True)
    dmean = np.sum(dxh * -1.0 / std, axis=-1, keepdims=True)
    return dxh / std + dvar * 2 * (x - mu) / n + dmean / n


class NumpyEncoder:
    def __init__(self, m):
        self.p = {k: np.array(getattr(m, k)) for k in (
            "token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "W_q_fixed", "W_k_fixed", "W_v_fixed",
            "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift", "output", "output_bias")}

    def forward(self, ids, alpha=0.5):
        p, c = self.p, {}
        x = p["token_embedding"][ids] + p["pos_embedding"][: ids.shape[1]]
        mask = (ids != 0).astype(np.float32)[:, None, None, :]
        wq = (1 - alpha) * p["W_q_fixed"] + alpha * p["W_q"]
        wk = (1 - alpha) * p["W_k_fixed"] + alpha * p["W_k"]
        wv = (1 - alpha) * p["W_v_fixed"] + alpha * p["W_v"]
        q = np.einsum("bsd,hdm->bhsm", x, wq)
        k = np.einsum("bsd,hdm->bhsm", x, wk)
        v = np.einsum("bsd,hdm->bhsm", x, wv)
        sc = np.einsum("bhqd,bhkd->bhqk", q, k) / math.sqrt(E)
        np.clip(sc, -50, 50, out=sc)
        sc += (1.0 - mask) * -1e9
        sc -= sc.max(-1, keepdims=True)
        np.exp(sc, out=sc)
        sc /= sc.sum(-1, keepdims=True) + 1e-8
        heads = sc @ v
        concat = heads.transpose(0, 2, 1, 3).reshape(B, S, D)
        attn = concat @ p["W_o"]
        r1 = x + attn
        h1, m1, v1 = ln_fwd(r1, p["ln1_scale"], p["ln1_shift"])
        pre = h1 @ p["ffn1"]
        act = np.maximum(pre, 0)
        r2 = h1 + act @ p["ffn2"]
        h2, m2, v2 = ln_fwd(r2, p["ln2_scale"], p["ln2_shift"])
        tm = mask[:, 0, 0, :, None]
        pooled = (h2 * tm).sum(1) / (tm.sum(1) + 1e-6)
        logits = pooled @ p["output"] + p["output_bias"]
        e = np.exp(logits - logits.max(1, keepdims=True))
        probs = e / e.sum(1, keepdims=True)
        c.update(x=x, q=q, k=k, v=v, w=sc, concat=concat, r1=r1, h1=h1, pre=pre, act=act, r2=r2, m2=m2, v2=v2,
                 pooled=pooled, tm=tm, wq=wq, wk=wk, wv=wv, ids=ids)
        return probs, c

    def train_step(self, ids, y, lr=0.01, alpha=0.5):
        p = self.p
        probs, c = self.forward(ids, alpha)
        dl = (probs - y) / B
        g = {"output": c["pooled"].T @ dl}
        dpool = dl @ p["output"].T
        dx = dpool[:, None, :] / (c["tm"].sum(1)[:, None, :] + 1e-6) * c["tm"]
        dffn = ln_bwd(dx, c["r2"], p["ln2_scale"], c["m2"], c["v2"])
        g["ffn2"] = np.einsum("bsf,bsd->fd", c["act"], dffn)
        dact = (dffn @ p["ffn2"].T) * (c["pre"] >= 0)
        dprev = dact @ p["ffn1"].T
        g["ffn1"] = np.einsum("bsd,bsf->df", c["h1"], dact)
        r1 = c["r1"]
        dres = ln_bwd(dprev + dffn, r1, p["ln1_scale"], r1.mean(-1, keepdims=True), r1.var(-1, keepdims=True))
        g["W_o"] = np.einsum("bsk,bsd->kd", c["concat"], dres)
        dheads = (dres @ p["W_o"].T).reshape(B, S, H, E).transpose(0, 2, 1, 3)
        w = c["w"]
        dv = w.transpose(0, 1, 3, 2) @ dheads
        dw = dheads @ c["v"].transpose(0, 1, 3, 2)
        ds = w * (dw - (dw * w).sum(-1, keepdims=True)) / math.sqrt(E)
        dq = ds @ c["k"]
        dk = ds.transpose(0, 1, 3, 2) @ c["q"]
        x = c["x"]
        dxt = dres.copy()
        for name, d, wm in (("W_q", dq, c["wq"]), ("W_k", dk, c["wk"]), ("W_v", dv, c["wv"])):
            g[name] = alpha * np.einsum("bsd,bhsm->hdm", x, d)
            dxt += np.einsum("bhsm,hdm->bsd", d, wm)
        total = math.sqrt(sum(float(np.sum(a * a)) for a in g.values()))
        coef = min(1.0, 1.0 / (total + 1e-6))
        for name, a in g.items():
            p[name] = p[name] - lr * (a * coef + 1e-4 * p[name])
        np.add.at(p["token_embedding"], ids.reshape(-1), -lr * dxt.reshape(-1, D))
        p["pos_embedding"][:S] -= lr * dxt.sum(0)
        return probs


# ---------------------------------------------------------------- PyTorch reference

def torch_rows(ids_np, y_np):
    """One nn.TransformerEncoderLayer (same sizes, no dropout) with embeddings, masked mean
    pooling and a linear head: eval forward, and one SGD step with global-norm clipping."""
    try:
        import torch
    except ImportError:
        return None
    rows = {}
    ids = torch.from_numpy(ids_np.astype(np.int64))
    yt = torch.from_numpy(y_np.argmax(1))
    default_threads = torch.get_num_threads()
    for threads in (default_threads, 1):
        torch.set_num_threads(threads)
        for dtype in (torch.float32, torch.float64):
            torch.manual_seed(0)
            layer = torch.nn.TransformerEncoderLayer(D, H, dim_feedforward=4 * D, dropout=0.0,
                                                     batch_first=True).to(dtype)
            emb = torch.nn.Embedding(V, D).to(dtype)
            pos = torch.nn.Parameter(torch.randn(100, D, dtype=dtype) * 0.02)
            head = torch.nn.Linear(D, C).to(dtype)
            pad = ids == 0

            def logits():
                h = layer(emb(ids) + pos[:S], src_key_padding_mask=pad)
                keep = (~pad).unsqueeze(-1).to(dtype)
                return head((h * keep).sum(1) / (keep.sum(1) + 1e-6))

            layer.eval()
            with torch.no_grad():
                rows[("forward", str(dtype)[6:], threads)] = best_of([lambda: torch.softmax(logits(), -1)])[0]
            layer.train()
            params = list(layer.parameters()) + list(emb.parameters()) + [pos] + list(head.parameters())
            opt = torch.optim.SGD(params, lr=0.01, weight_decay=1e-4)

            def step():
                opt.zero_grad()
                loss = torch.nn.functional.cross_entropy(logits(), yt)
                loss.backward()
                torch.nn.utils.clip_grad_norm_(params, 1.0)
                opt.step()

            rows[("train_step", str(dtype)[6:], threads)] = best_of([step])[0]
    torch.set_num_threads(default_threads)
    return rows


def pipeline_fit_rows():
    """Per-sample training time of the pipeline's Transformer on its feature road: batch 1 and 32."""
    sys.path.insert(0, os.path.dirname(__file__))
    from title_data import make_titles

    data = make_titles(FIT_TITLES, 0)
    labels = sorted({lab for _, lab in data})
    y = np.eye(len(labels))[[labels.index(lab) for _, lab in data]]
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.hashing_vectorizer, p.n_hash_dim, p.model2 = None, 1024, None
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        seq = p._features_to_sequence(p.data_preparation([t for t, _ in data])[1], d_model=32)
    out = {}
    for batch in (None, 32):
        np.random.seed(0)
        m = cim.Transformer(1, d_model=32, n_heads=4, num_classes=len(labels))
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(sink):
            m.train(seq, y, epochs=FIT_EPOCHS, lr=0.01, embedded=True, batch_size=batch, mode="fixed_backward")
        out[batch] = (time.perf_counter() - t0) / (FIT_EPOCHS * len(seq))
    print(f"pipeline feature road: {len(seq)} pseudo-sequences of shape {seq.shape[1:]}, {FIT_EPOCHS} epochs")
    print(f"  one sample per step  {out[None] * 1e6:9.1f} us/sample")
    print(f"  mini-batches of 32   {out[32] * 1e6:9.1f} us/sample   speed-up {out[None] / out[32]:6.2f}x")


def main():
    pipeline_fit_rows()
    np.random.seed(0)
    model = cim.Transformer(V, d_model=D, n_heads=H, num_classes=C)
    rng = np.random.default_rng(1)
    ids = rng.integers(1, V, size=(B, S))
    ids[:, -3:] = 0  # some padding
    y = np.eye(C)[rng.integers(0, C, size=B)]
    ref = NumpyEncoder(model)

    # the two roads agree before timing them
    ours, _ = model.forward(ids, CME=0.0, training=False)
    theirs, _ = ref.forward(ids, alpha=0.5)
    assert np.allclose(ours, theirs, rtol=1e-6, atol=1e-9), "forward passes disagree"

    t_ours, t_np = best_of([lambda: model.forward(ids, CME=0.0, training=False), lambda: ref.forward(ids)])
    s_ours, s_np = best_of([lambda: model.train_step(ids, 0, y, lr=0.01, CME=0.0, y_true_smooth=y),
                            lambda: ref.train_step(ids, y)])
    print(f"Transformer B={B} S={S} D={D} H={H} C={C}, token input; native kernels: "
          f"{cim._core._kernel_isa()['transformer']}; load average {open('/proc/loadavg').read().split()[0]}")
    print(f"forward      native {t_ours * 1e6:9.1f} us   numpy {t_np * 1e6:9.1f} us   numpy/native {t_np / t_ours:6.2f}x")
    print(f"train step   native {s_ours * 1e6:9.1f} us   numpy {s_np * 1e6:9.1f} us   numpy/native {s_np / s_ours:6.2f}x")
    rows = torch_rows(ids, y)
    if rows is None:
        print("PyTorch not installed: reference rows skipped")
        return
    for (kind, dt, threads), tt in rows.items():
        mine = t_ours if kind == "forward" else s_ours
        print(f"{kind:11s}  torch {dt} ({threads} thread{'s' if threads > 1 else ''}) {tt * 1e6:9.1f} us   "
              f"torch/native {tt / mine:6.2f}x")


if __name__ == "__main__":
    main()
