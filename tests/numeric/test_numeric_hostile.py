"""Hostile input to the numeric building blocks: None, texts, dictionaries, non-finite values
and sizes or bit counts beyond what float64 holds. Each case must raise the named error that
says which argument was wrong, and an observer's range must stay as it was. The cases run in
one child process, so that a crash shows up as the case that was running."""
import json
import subprocess
import sys

import numpy as np
import pytest

from CorvantisIntegratedModule import ActObserver, fake_quant_weight

CHILD = r"""
import json, sys
import numpy as np
from CorvantisIntegratedModule import *
import CorvantisIntegratedModule as cim

W = np.array([[0.5, -1.0], [0.25, 0.0]])
for case_id, call in json.loads(sys.argv[1]):
    print(json.dumps({"id": case_id}), flush=True)
    obs = ActObserver(8)
    obs._update(np.array([-1.0, 2.0]))
    try:
        exec(call)
        got = None, ""
    except Exception as e:
        got = type(e).__name__, str(e)
    print(json.dumps({"id": case_id, "exc": got[0], "msg": got[1], "range": [obs.lo, obs.hi]}), flush=True)
"""

# (id, call, exception, text the message holds)
CASES = [
    ("sigmoid_derivative None", "Activation.sigmoid_derivative(None)", TypeError, "x must be numeric"),
    ("relu text", "Activation.relu('abc')", TypeError, "x must be numeric"),
    ("softmax dict", "Activation.softmax({'a': 1})", TypeError, "x must be numeric"),
    ("softmax ragged rows", "Activation.softmax([[1, 2], [3]])", ValueError, "x must be numeric"),
    ("module sigmoid None", "sigmoid(None)", TypeError, "x must be numeric"),
    ("tanh_deriv text", "tanh_deriv('a')", TypeError, "t must be numeric"),
    ("crossentropy labels None", "Loss.categorical_crossentropy(None, W)", TypeError, "y_true"),
    ("crossentropy gradient text", "Loss.softmax_crossentropy_derivative(W, 'abc')", TypeError, "y_pred"),
    ("align None", "cim._core._align_shapes(None, W)", TypeError, "y_true"),
    ("fake quant 1025 bits", "fake_quant_weight(W, 1025)", ValueError, "finite number of levels"),
    ("fake quant 2**62 bits", "fake_quant_weight(W, 2**62)", ValueError, "finite number of levels"),
    ("fake quant NaN bits", "fake_quant_weight(W, float('nan'))", ValueError, "bits"),
    ("fake quant bits None", "fake_quant_weight(W, None)", TypeError, "bits must be a number"),
    ("fake quant W None", "fake_quant_weight(None, 8)", TypeError, "W must be numeric"),
    ("fake quant W text", "fake_quant_weight('abc', 8)", TypeError, "W must be numeric"),
    ("observer 2000 bits", "obs.bits = 2000; obs.fake_quant(np.ones(3), True)", ValueError, "finite number of levels"),
    ("observer 2**62 bits", "obs.bits = 2**62; obs.fake_quant(np.ones(3), True)", ValueError, "finite"),
    ("observer 0 bits", "obs.bits = 0; obs.fake_quant(np.ones(3), True)", ValueError, "bits"),
    ("observer input None", "obs.fake_quant(None, True)", TypeError, "x must be numeric"),
    ("observer object array", "obs.fake_quant(np.ones(2, dtype=object), True)", TypeError, "x must be numeric"),
    ("observer empty batch", "obs._update(np.array([]))", ValueError, "zero-size"),
    ("observer state None", "ActObserver.__setstate__(obs, (5,))", ValueError, "1-tuple holding a dict"),
    ("spectral k None", "GeometricWeightShaping(4, 3).spectral_signature(np.ones((5, 4)), np.ones((5, 4)), k=None)",
     TypeError, "integer"),
    ("weight shaping None", "GeometricWeightShaping(4, 3).weight_shaping(None)", TypeError, "x must be numeric"),
    ("describe None matrix", "describe([None])", TypeError, "Ws[i] must be numeric"),
    ("limiter rate 10**30", "RateLimiter(10**30)", OverflowError, "requests_per_minute"),
]


@pytest.fixture(scope="module")
def outcomes():
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps([(c[0], c[1]) for c in CASES])],
                          capture_output=True, text=True, timeout=600)
    seen, last = {}, None
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            rec = json.loads(line)
            last = rec["id"]
            if "exc" in rec:
                seen[rec["id"]] = rec
    return seen, last, proc.returncode, proc.stderr[-2000:]


@pytest.mark.parametrize("case_id, call, exc, text", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_is_refused_naming_the_argument(outcomes, case_id, call, exc, text):
    seen, last, code, err = outcomes
    assert case_id in seen, f"child ended (code {code}) while running {last!r}: {err}"
    rec = seen[case_id]
    assert rec["exc"] == exc.__name__, rec
    assert text in rec["msg"]
    assert rec["range"] == [-1.0, 2.0], "the observer's range moved"


@pytest.mark.parametrize("batch", [np.array([np.nan, 5.0]), np.array([-np.inf, np.inf]), np.full(3, np.nan)])
def test_non_finite_values_do_not_move_the_observed_range(batch):
    o = ActObserver(8)
    o.fake_quant(np.array([-1.0, 1.0]), True)
    o.fake_quant(batch, True)
    finite = batch[np.isfinite(batch)]
    lo = -1.0 if finite.size == 0 else 0.9 * -1.0 + 0.1 * finite.min()
    hi = 1.0 if finite.size == 0 else 0.9 * 1.0 + 0.1 * finite.max()
    assert o.lo == pytest.approx(lo) and o.hi == pytest.approx(hi)
    out, mask = o.fake_quant(np.array([0.25, -0.5]), True)
    assert np.isfinite(out).all() and np.isfinite([o.lo, o.hi]).all()


def test_an_observer_that_saw_only_non_finite_values_quantises_to_zero_range():
    o = ActObserver(8)
    out, mask = o.fake_quant(np.array([np.nan, np.inf]), True)
    assert o.lo is None and o.hi is None
    out, mask = o.fake_quant(np.array([0.0, 1.0]), False)
    assert (o.lo, o.hi) == (0.0, 1.0)


@pytest.mark.parametrize("bits", [2, 53, 1024])
def test_widest_bit_counts_still_quantise_finitely(bits):
    W = np.array([[0.5, -1.0], [0.25, 1e-3]])
    out = fake_quant_weight(W, bits)
    assert np.isfinite(out).all()
    if bits >= 53:
        np.testing.assert_allclose(out, W, rtol=1e-12)
