"""Spiking layers and one training step against the same formulas in NumPy (one time step per
loop iteration) and, when it is installed, single-thread PyTorch.

Run on demand: python bench/bench_spiking.py
"""

import numpy as np

import CorvantisIntegratedModule as C
from timing import best

try:
    import torch
    torch.set_num_threads(1)
except ImportError:  # the PyTorch column is skipped
    torch = None

SIZES = [dict(T=20, B=32, F=64, H=64, C=5), dict(T=50, B=128, F=256, H=256, C=10)]
DECAY, TH, K, EPS = 0.9, 1.0, 25.0, 1e-5


# ---- NumPy formulas -----------------------------------------------------------------------------

def np_lif_fwd(x, W, b):
    T, B, _ = x.shape
    mem = np.zeros((B, W.shape[1]))
    prev = np.zeros_like(mem)
    mh = np.empty((T, B, W.shape[1]))
    sh = np.empty_like(mh)
    for t in range(T):
        mem = DECAY * mem + (x[t] @ W + b) - TH * prev
        s = (mem - TH >= 0.0).astype(np.float64)
        mh[t], sh[t] = mem, s
        prev = s
    return mh, sh


def np_lif_bwd(x, mh, go, W):
    T, B, F = go.shape
    gW, gb, gi = np.zeros_like(W), np.zeros(F), np.empty_like(x)
    fut = np.zeros((B, F))
    for t in range(T - 1, -1, -1):
        d = 1.0 + K * np.abs(mh[t] - TH)
        gm = (go[t] - TH * fut) * (1.0 / (d * d) + EPS) + DECAY * fut
        gi[t] = gm @ W.T
        gW += x[t].T @ gm
        gb += gm.sum(0)
        fut = gm
    return gi, gW, gb


def np_ro_fwd(x, W, b):
    T, B, _ = x.shape
    mem = np.zeros((B, W.shape[1]))
    out = np.empty((T, B, W.shape[1]))
    for t in range(T):
        mem = DECAY * mem + (x[t] @ W + b)
        out[t] = mem
    return out


def np_ro_bwd(x, gh, W):
    T, B, F = gh.shape
    gW, gb, gi = np.zeros_like(W), np.zeros(F), np.empty_like(x)
    fut = np.zeros((B, F))
    for t in range(T - 1, -1, -1):
        gm = gh[t] + DECAY * fut
        gi[t] = gm @ W.T
        gW += x[t].T @ gm
        gb += gm.sum(0)
        fut = gm
    return gi, gW, gb


class NumpyNet:
    def __init__(self, s, rng):
        self.W1 = rng.uniform(-1, 1, (s["F"], s["H"])) / np.sqrt(s["F"])
        self.b1 = np.zeros(s["H"])
        self.W2 = rng.uniform(-1, 1, (s["H"], s["C"])) / np.sqrt(s["H"])
        self.b2 = np.zeros(s["C"])
        self.rng = rng
        self.m = [np.zeros_like(p) for p in self.params()]
        self.v = [np.zeros_like(p) for p in self.params()]
        self.t = 0

    def params(self):
        return [self.W1, self.b1, self.W2, self.b2]

    def train_step(self, x, y, lr=1e-3, p=0.2, max_norm=1.0):
        T, B, _ = x.shape
        mh, s = np_lif_fwd(x, self.W1, self.b1)
        mask = (self.rng.random((1, B, s.shape[2])) >= p) / (1.0 - p)
        sd = s * mask
        trace = np_ro_fwd(sd, self.W2, self.b2)
        logits = trace.mean(0)
        z = logits - logits.max(1, keepdims=True)
        e = np.exp(z)
        probs = e / e.sum(1, keepdims=True)
        onehot = np.zeros_like(logits)
        onehot[np.arange(B), y] = 1.0
        loss = -(onehot * (z - np.log(e.sum(1, keepdims=True)))).sum() / B
        g = (probs - onehot) / B
        gh = np.repeat(g[None] / T, T, axis=0)
        gi, gW2, gb2 = np_ro_bwd(sd, gh, self.W2)
        _, gW1, gb1 = np_lif_bwd(x, mh, gi * mask, self.W1)
        grads = [gW1, gb1, gW2, gb2]
        norm = np.sqrt(sum((g_ * g_).sum() for g_ in grads))
        if norm > max_norm:
            for g_ in grads:
                g_ *= max_norm / (norm + 1e-6)
        self.t += 1
        for i, (p_, g_) in enumerate(zip(self.params(), grads)):
            self.m[i] = 0.9 * self.m[i] + 0.1 * g_
            self.v[i] = 0.999 * self.v[i] + 0.001 * g_ * g_
            p_ -= lr * (self.m[i] / (1 - 0.9 ** self.t)) / (np.sqrt(self.v[i] / (1 - 0.999 ** self.t)) + 1e-8)
        return loss, logits


# ---- PyTorch ---------------------------------------------------------------------------------

if torch is not None:
    class FastSigmoidSpike(torch.autograd.Function):
        @staticmethod
        def forward(ctx, x):
            ctx.save_for_backward(x)
            return (x >= 0).to(x.dtype)

        @staticmethod
        def backward(ctx, g):
            (x,) = ctx.saved_tensors
            d = 1.0 + K * x.abs()
            return g * (1.0 / (d * d) + EPS)

    def torch_lif(x, W, b):
        mem = torch.zeros(x.shape[1], W.shape[1], dtype=x.dtype)
        prev = torch.zeros_like(mem)
        out = []
        for t in range(x.shape[0]):
            mem = DECAY * mem + (x[t] @ W + b) - TH * prev
            s = FastSigmoidSpike.apply(mem - TH)
            out.append(s)
            prev = s
        return torch.stack(out)

    def torch_ro(x, W, b):
        mem = torch.zeros(x.shape[1], W.shape[1], dtype=x.dtype)
        out = []
        for t in range(x.shape[0]):
            mem = DECAY * mem + (x[t] @ W + b)
            out.append(mem)
        return torch.stack(out)


def run(s):
    T, B, F, H, Cn = s["T"], s["B"], s["F"], s["H"], s["C"]
    rng = np.random.default_rng(0)
    reps = 30 if T == 20 else 5
    x = (rng.random((T, B, F)) < 0.3).astype(np.float64)
    go = rng.normal(size=(T, B, H))
    y = rng.integers(0, Cn, B)
    lif = C.LIFDenseLayer(F, H, rng=rng, weight_scale=3.0)
    ro = C.ReadoutLayer(H, Cn, rng=rng)
    gro = rng.normal(size=(T, B, Cn))
    hidden = (rng.random((T, B, H)) < 0.2).astype(np.float64)

    def ours_lif():
        lif.forward(x)
        lif.backward(go)

    def np_lif():
        mh, _ = np_lif_fwd(x, lif.W, lif.b)
        np_lif_bwd(x, mh, go, lif.W)

    def ours_ro():
        ro.forward(hidden)
        ro.backward(gro)

    def np_ro():
        np_ro_fwd(hidden, ro.W, ro.b)
        np_ro_bwd(hidden, gro, ro.W)

    net = C.SNNNetwork([C.LIFDenseLayer(F, H, rng=rng), C.SpikeDropout(0.2, rng=rng), C.ReadoutLayer(H, Cn, rng=rng)],
                       rng=rng)
    opt = C.Adam(lr=1e-3)
    npnet = NumpyNet(s, np.random.default_rng(1))

    rows = [
        ("LIF forward+backward", best(ours_lif, reps), best(np_lif, reps)),
        ("readout forward+backward", best(ours_ro, reps), best(np_ro, reps)),
        ("train_step LIF>dropout>readout, Adam, clip",
         best(lambda: net.train_step(x, y, opt, max_grad_norm=1.0), reps),
         best(lambda: npnet.train_step(x, y), reps)),
    ]
    torch_times = [None] * 3
    if torch is not None:
        tx = torch.tensor(x)
        tgo, tgro, th_ = torch.tensor(go), torch.tensor(gro), torch.tensor(hidden)
        W1 = torch.tensor(lif.W, requires_grad=True)
        b1 = torch.tensor(lif.b, requires_grad=True)
        W2 = torch.tensor(ro.W, requires_grad=True)
        b2 = torch.tensor(ro.b, requires_grad=True)
        ty = torch.tensor(y)
        topt = torch.optim.Adam([W1, b1, W2, b2], lr=1e-3)

        def t_lif():
            torch_lif(tx, W1, b1).backward(tgo)

        def t_ro():
            torch_ro(th_, W2, b2).backward(tgro)

        def t_step():
            topt.zero_grad()
            h = torch.nn.functional.dropout(torch_lif(tx, W1, b1), 0.2, training=True)
            logits = torch_ro(h, W2, b2).mean(0)
            loss = torch.nn.functional.cross_entropy(logits, ty)
            loss.backward()
            torch.nn.utils.clip_grad_norm_([W1, b1, W2, b2], 1.0)
            topt.step()

        torch_times = [best(t_lif, reps), best(t_ro, reps), best(t_step, reps)]
    print(f"T {T}, B {B}, {F} inputs, {H} hidden, {Cn} classes")
    for (name, ours, ref), tt in zip(rows, torch_times):
        line = f"  {name:44s} ours {ours * 1e3:8.3f} ms  NumPy {ref * 1e3:8.3f} ms  ({ref / ours:5.1f}x)"
        if tt is not None:
            line += f"  PyTorch(1 thread) {tt * 1e3:8.3f} ms  ({tt / ours:5.1f}x)"
        else:
            line += "  PyTorch: not installed"
        print(line)


if __name__ == "__main__":
    for s in SIZES:
        run(s)
