"""LSTM timings: one training step on one sequence (T = 10, hidden 32) and one Monte-Carlo
confidence record with 100 dropout passes, against the same maths in plain NumPy and against
PyTorch's LSTM on the CPU with batch 1 (when torch is installed).

Run: python bench/bench_lstm.py
"""
import time

import numpy as np

import CorvantisIntegratedModule as cim

T, I, H, O = 10, 1, 32, 1
N_MC = 100
P_DROP = 0.1


class Pipeline:
    confidence_threshold = 0.45

    def CME_Encoder(self, x):
        return 0.3


def best_of(fn, repeat=5, number=None):
    """Best mean time per call (seconds) over `repeat` rounds of `number` calls."""
    if number is None:
        t0 = time.perf_counter()
        fn()
        once = max(time.perf_counter() - t0, 1e-7)
        number = max(1, int(0.2 / once))
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - t0) / number)
    return best


# ---------------------------------------------------------------------------------------
# Plain NumPy reference of the same maths.

def sig(z):
    return 1.0 / (1.0 + np.exp(-np.clip(z, -500, 500)))


def np_forward(W, b, x_seq, h=None, c=None):
    h = np.zeros(H) if h is None else h
    c = np.zeros(H) if c is None else c
    hs, cache = [], []
    for t in range(x_seq.shape[0]):
        xh = np.concatenate([x_seq[t], h])
        z = W @ xh + b
        f, i, g, o = sig(z[:H]), sig(z[H:2 * H]), np.tanh(z[2 * H:3 * H]), sig(z[3 * H:])
        c_prev = c
        c = np.clip(f * c + i * g, -10, 10)
        tc = np.tanh(c)
        h = o * tc
        cache.append((xh, c_prev, f, i, g, o, tc))
        hs.append(h)
    return np.array(hs), cache


def np_train_step(params, x_seq, target, lr, cmr):
    W, b, Wy, by = params
    hs, cache = np_forward(W, b, x_seq)
    preds = hs @ Wy.T + by
    diff = preds[-1] - target
    loss = (1 - cmr) * np.mean(diff ** 2)
    dlast = (1 - cmr) * 2 * diff / diff.size
    dWy = np.outer(dlast, hs[-1])
    dby = dlast
    dW, db = np.zeros_like(W), np.zeros_like(b)
    dh, dc = Wy.T @ dlast, np.zeros(H)
    for t in reversed(range(len(cache))):
        xh, c_prev, f, i, g, o, tc = cache[t]
        do = dh * tc
        dcn = dh * o * (1 - tc ** 2) + dc
        dz = np.concatenate([dcn * c_prev * f * (1 - f), dcn * g * i * (1 - i), dcn * i * (1 - g ** 2),
                             do * o * (1 - o)])
        dc = dcn * f
        dW += np.outer(dz, xh)
        db += dz
        dh = (W.T @ dz)[I:]
    norm = np.sqrt(sum(np.sum(a ** 2) for a in (dW, db, dWy, dby)))
    coef = min(1.0, 5.0 / (norm + 1e-6))
    for p, g in ((W, dW), (b, db), (Wy, dWy), (by, dby)):
        p -= lr * coef * g
    return loss, preds


def np_mc_record(W, b, Wy, by, x_seq, residual_std=0.2, cmr=0.57):
    hs, cache = np_forward(W, b, x_seq)
    point = (hs @ Wy.T + by)[:, 0]
    inv_keep = 1.0 / (1.0 - P_DROP)
    samples = np.empty((N_MC, x_seq.shape[0]))
    for k in range(N_MC):
        h, c = np.zeros(H), np.zeros(H)
        for t in range(x_seq.shape[0]):
            z = W @ np.concatenate([x_seq[t], h]) + b
            f, i, g, o = sig(z[:H]), sig(z[H:2 * H]), np.tanh(z[2 * H:3 * H]), sig(z[3 * H:])
            c = np.clip(f * c + i * g, -10, 10)
            h = o * np.tanh(c) * np.where(np.random.rand(H) > P_DROP, inv_keep, 0.0)
            samples[k, t] = (Wy @ h + by)[0]
    mean, std = samples.mean(0), samples.std(0)
    conf = np.exp(-std / (residual_std + 1e-8))
    _, cache = np_forward(W, b, x_seq)
    fg = np.array([e[2] for e in cache])
    ig = np.array([e[3] for e in cache])
    gate = np.clip((1 - cmr) * ((1 - fg.mean(1)) + ig.mean(1)), 0, 1)
    overall = float(np.clip((1 - cmr) * conf[-1] + 0.45 * (1 - gate[-1]), 0, 1))
    return point, mean, std, conf, gate, overall


# ---------------------------------------------------------------------------------------

def main():
    rng = np.random.default_rng(0)
    x = rng.standard_normal((T, I))
    target = np.array([0.5])

    net = cim.LSTMNetwork(Pipeline(), I, H, O, seed=1)
    net.forward(x)
    t_ours = best_of(lambda: net.train_step(x, target, lr=0.01, CMR=0.0, log_grad_health=False))

    params = [net.cell.W.copy(), net.cell.b.copy(), net.Wy.copy(), net.by.copy()]
    t_np = best_of(lambda: np_train_step(params, x, target, 0.01, 0.0))

    engine = cim.LSTMEngine(Pipeline(), net, dropout=P_DROP, n_samples=N_MC)
    engine.residual_std = 0.2
    engine.quantiles = {0.9: (-0.1, 0.1), 0.95: (-0.2, 0.2), 0.99: (-0.3, 0.3)}
    m_ours = best_of(lambda: engine.predict(x))
    W, b, Wy, by = net.cell.W, net.cell.b, net.Wy, net.by
    m_np = best_of(lambda: np_mc_record(W, b, Wy, by, x), repeat=3)

    print(f"LSTM training step (T={T}, hidden={H}, batch 1)")
    print(f"  native      {t_ours * 1e6:9.1f} us")
    print(f"  numpy       {t_np * 1e6:9.1f} us   ratio numpy/native {t_np / t_ours:6.1f}x")
    print(f"Monte-Carlo confidence record ({N_MC} passes, T={T}, hidden={H})")
    print(f"  native      {m_ours * 1e6:9.1f} us")
    print(f"  numpy       {m_np * 1e6:9.1f} us   ratio numpy/native {m_np / m_ours:6.1f}x")

    try:
        import torch
    except ImportError:
        print("torch not installed: PyTorch reference skipped")
        return
    torch.manual_seed(0)
    lstm = torch.nn.LSTM(I, H, batch_first=True).double()
    head = torch.nn.Linear(H, O).double()
    opt = torch.optim.SGD(list(lstm.parameters()) + list(head.parameters()), lr=0.01)
    xt = torch.from_numpy(x).reshape(1, T, I)
    yt = torch.from_numpy(target).reshape(1, O)

    def torch_step():
        opt.zero_grad()
        out, _ = lstm(xt)
        loss = torch.mean((head(out[:, -1, :]) - yt) ** 2)
        loss.backward()
        torch.nn.utils.clip_grad_norm_(list(lstm.parameters()) + list(head.parameters()), 5.0)
        opt.step()
        return loss.item()

    cell = torch.nn.LSTMCell(I, H).double()

    def torch_mc(batch):
        with torch.no_grad():
            out = lstm(xt)[0]
            head(out)
            reps = N_MC // batch
            res = []
            for _ in range(reps):
                h = torch.zeros(batch, H, dtype=torch.float64)
                c = torch.zeros(batch, H, dtype=torch.float64)
                steps = []
                for t in range(T):
                    h, c = cell(xt[:, t, :].expand(batch, I), (h, c))
                    h = torch.nn.functional.dropout(h, P_DROP, training=True)
                    steps.append(head(h)[:, 0])
                res.append(torch.stack(steps, 1))
            s = torch.cat(res, 0)
            return s.mean(0), s.std(0)

    for threads in (1, torch.get_num_threads()):
        torch.set_num_threads(threads)
        t_torch = best_of(torch_step)
        m_torch1 = best_of(lambda: torch_mc(1), repeat=3)
        m_torchb = best_of(lambda: torch_mc(N_MC))
        print(f"PyTorch CPU, {threads} thread(s), float64")
        print(f"  training step, nn.LSTM batch 1      {t_torch * 1e6:9.1f} us   ratio torch/native {t_torch / t_ours:6.1f}x")
        print(f"  MC record, 100 passes of batch 1    {m_torch1 * 1e6:9.1f} us   ratio torch/native {m_torch1 / m_ours:6.1f}x")
        print(f"  MC record, one batch of 100         {m_torchb * 1e6:9.1f} us   ratio torch/native {m_torchb / m_ours:6.1f}x")


if __name__ == "__main__":
    main()
