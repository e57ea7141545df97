"""A NumPy transcription of the spiking layers' formulas, one time step per loop iteration:
the reference the native layers are checked against."""
import types

import numpy as np
import pytest


def fast_sg(x, k=25.0, eps=1e-5):
    d = 1.0 + k * np.abs(x)
    return 1.0 / (d * d) + eps


def atan_sg(x, alpha=2.0, eps=1e-5):
    v = (np.pi / 2.0) * alpha * x
    return alpha / (2.0 * (1.0 + v * v) + eps)


def lif_forward(x, W, b, decay, th):
    T, B, _ = x.shape
    mem = np.zeros((B, W.shape[1]))
    prev = np.zeros_like(mem)
    mh, sh = np.zeros((T, B, W.shape[1])), np.zeros((T, B, W.shape[1]))
    for t in range(T):
        I = x[t] @ W
        if b is not None:
            I = I + b
        mem = decay * mem + I - th * prev
        s = (mem - th >= 0.0).astype(float)
        mh[t], sh[t] = mem, s
        prev = s
    return mh, sh


def lif_backward(x, mh, go, W, b, decay, th, sg):
    T, B, F = go.shape
    gW, gb = np.zeros_like(W), None if b is None else np.zeros_like(b)
    gi = np.zeros_like(x)
    fut = np.zeros((B, F))
    for t in range(T - 1, -1, -1):
        gs = go[t] - th * fut
        gm = gs * sg(mh[t] - th) + decay * fut
        gi[t] = gm @ W.T
        gW += x[t].T @ gm
        if gb is not None:
            gb += gm.sum(0)
        fut = gm
    return gi, gW, gb


def readout_forward(x, W, b, decay):
    T, B, _ = x.shape
    mem = np.zeros((B, W.shape[1]))
    out = np.zeros((T, B, W.shape[1]))
    for t in range(T):
        I = x[t] @ W
        if b is not None:
            I = I + b
        mem = decay * mem + I
        out[t] = mem
    return out


def readout_backward(x, gh, W, b, decay):
    T, B, F = gh.shape
    gW, gb = np.zeros_like(W), None if b is None else np.zeros_like(b)
    gi = np.zeros_like(x)
    fut = np.zeros((B, F))
    for t in range(T - 1, -1, -1):
        gm = gh[t] + decay * fut
        gi[t] = gm @ W.T
        gW += x[t].T @ gm
        if gb is not None:
            gb += gm.sum(0)
        fut = gm
    return gi, gW, gb


@pytest.fixture
def ref():
    return types.SimpleNamespace(fast_sg=fast_sg, atan_sg=atan_sg, lif_forward=lif_forward,
                                 lif_backward=lif_backward, readout_forward=readout_forward,
                                 readout_backward=readout_backward)
