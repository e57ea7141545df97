"""Poisson, rate and latency spike encoders."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim


@pytest.mark.parametrize("x, max_rate", [
    ([[0.2, 0.9, -0.5, 1.7]], 1.0),     # negatives never fire, above 1 counts as 1
    ([[0.2, 0.9, 0.5, 1.0]], 0.0),      # silent
    ([[0.2, 0.5, 0.7, 0.05]], 2.5),     # clip before scaling: 0.5 and above fire at every step
    (np.random.default_rng(3).random((4, 6)), 0.7),
])
def test_poisson_matches_same_seeded_generator(x, max_rate):
    x = np.asarray(x, dtype=float)
    enc = cim.PoissonEncoder(n_steps=7, max_rate=max_rate, rng=np.random.default_rng(42))
    twin = np.random.default_rng(42)
    want = (twin.random((7,) + x.shape) < np.clip(x, 0.0, 1.0) * max_rate).astype(float)
    got = enc.encode(x)
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, want)
    assert enc.rng.random() == twin.random()   # exactly T*B*F draws were taken


def test_poisson_encoders_share_and_interleave_one_generator():
    gen = np.random.default_rng(0)
    a = cim.PoissonEncoder(2, rng=gen)
    b = cim.PoissonEncoder(3, rng=gen)
    x = np.full((1, 2), 0.5)
    sa, sb = a.encode(x), b.encode(x)
    twin = np.random.default_rng(0)
    np.testing.assert_array_equal(sa, (twin.random((2, 1, 2)) < 0.5) * 1.0)
    np.testing.assert_array_equal(sb, (twin.random((3, 1, 2)) < 0.5) * 1.0)
    assert a.rng is gen
    assert cim.PoissonEncoder.encode.__doc__ == "x : (B, F) array in [0, 1]. Returns (T, B, F) spikes in {0,1}."


@pytest.mark.parametrize("value, T, steps", [
    (0.1, 25, [10, 19]),        # accumulated sum: 0.1 first fires at step 10
    (0.5, 8, [1, 3, 5, 7]),
    (0.25, 12, [3, 7, 11]),
    (1.0, 4, [0, 1, 2, 3]),
    (0.0, 50, []),
    (0.9, 1, []),               # T 1: only intensity 1 fires
    (1.0, 1, [0]),
])
def test_rate_encoder_steps(value, T, steps):
    out = cim.RateEncoder(T).encode(np.array([[value]]))
    assert out.shape == (T, 1, 1)
    assert np.flatnonzero(out[:, 0, 0]).tolist() == steps


@pytest.mark.parametrize("value, T, tau, step", [
    (1.0, 10, 1.0, 0),
    (0.5, 10, 1.0, 0),          # ln 2 < 1
    (0.2, 10, 1.0, 1),
    (0.0005, 10, 1.0, 6),       # below the threshold: trunc(ln 1000)
    (0.0005, 3, 1.0, 2),
    (0.3, 1, 1.0, 0),
    (0.3, 5, 100.0, 4),         # late spikes pile up at the last step
])
def test_latency_encoder_single_spike(value, T, tau, step):
    out = cim.LatencyEncoder(T, tau=tau).encode(np.array([[value, 1.0]]))
    assert out.sum(axis=0).tolist() == [[1.0, 1.0]]
    assert out[:, 0, 0].argmax() == step


def test_deterministic_encoders_repeat_and_reject_flat_input():
    x = np.random.default_rng(1).random((3, 4))
    for enc in (cim.RateEncoder(9), cim.LatencyEncoder(9)):
        np.testing.assert_array_equal(enc.encode(x), enc.encode(x))
        with pytest.raises(IndexError):
            enc.encode(np.ones(3))
