"""Hostile input to the MLP family: attributes removed or rebound to values the layers cannot
use, None and texts as arguments. Each case must raise the named error and leave every
layer's W and b as they were. The cases run in one child process, so that a crash shows up
as the case that was running instead of ending the test run."""
import json
import subprocess
import sys

import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import MLP

CHILD = r"""
import json, sys
import numpy as np
from CorvantisIntegratedModule import MLP, Dense, SoftmaxOutput, AdamOptimizer

class NoForward:
    input_size, output_size = 4, 5

rng = np.random.default_rng(0)
X = rng.normal(size=(12, 4))
Y = np.eye(3)[np.arange(12) % 3]

def values(layers):
    return [np.array(getattr(l, k), copy=True) if isinstance(getattr(l, k, None), np.ndarray) else None
            for l in layers for k in ("W", "b")]

for case_id, setup, call in json.loads(sys.argv[1]):
    print(json.dumps({"id": case_id}), flush=True)
    m = MLP.from_sizes(4, [5], 3, seed=1)
    m.forward(X)
    layers = list(m.layers)
    exec(setup)
    before = values(layers)
    try:
        exec(call)
        got = None, ""
    except Exception as e:
        got = type(e).__name__, str(e)
    after = values(layers)
    same = all((a is None and b is None) or (a is not None and b is not None and a.shape == b.shape
               and np.array_equal(a, b, equal_nan=True)) for a, b in zip(before, after))
    print(json.dumps({"id": case_id, "exc": got[0], "msg": got[1], "same": same}), flush=True)
"""

TRAIN = "m.train(X, Y, epochs=2, verbose=False)"
GRADS = "m.backward(m.forward(X) - Y)"

# (id, setup, call, exception, text the message holds)
CASES = [
    ("softmax None", "m.softmax = None", "m.forward(X)", AttributeError, "forward"),
    ("softmax object", "m.softmax = object()", "m.forward(X)", AttributeError, "forward"),
    ("softmax removed", "del m.softmax", "m.forward(X)", AttributeError, "softmax"),
    ("softmax forward not callable", "m.softmax.forward = 5", "m.forward(X)", TypeError, "'forward' must be callable"),
    ("optimiser object", "m.layers[0].opt = object()", TRAIN, AttributeError, "step"),
    ("optimiser step not callable", "m.layers[0].opt.step = None", TRAIN, TypeError, "'step' must be callable"),
    ("layer without forward", "m.layers.insert(0, NoForward())", "m.forward(X)", AttributeError, "forward"),
    ("W object", "m.layers[0].W = object()", "m.forward(X)", TypeError, "Dense.W"),
    ("W text", "m.layers[0].W = 'abc'", TRAIN, TypeError, "Dense.W"),
    ("W wrong shape", "m.layers[0].W = np.ones((5, 4))", TRAIN, ValueError, "(5, 4)"),
    ("W integer dtype", "m.layers[0].W = np.ones((4, 5), dtype=np.int64)", TRAIN, TypeError, "Dense.W"),
    ("W rebound to another shape before the step", GRADS + "; m.layers[0].W = np.ones((6, 5))",
     "m.apply_gradients()", ValueError, "(6, 5)"),
    ("input_size 2**62", "m.layers[0].input_size = 2**62", TRAIN, ValueError, "4611686018427387904"),
    ("input_size 0", "m.layers[0].input_size = 0", "m.forward(X)", ValueError, "input_size must be an integer"),
    ("output_size 2**62", "m.layers[1].output_size = 2**62", "m.forward(X)", ValueError, "4611686018427387904"),
    ("b of shape (5, 1)", "m.layers[0].b = np.zeros((5, 1))", TRAIN, ValueError, "(5, 1) does not match (1, 5)"),
    ("b None", "m.layers[0].b = None", "m.forward(X)", TypeError, "Dense.b"),
    ("b rebound to another shape before the step", GRADS + "; m.layers[1].b = np.zeros((1, 4))",
     "m.apply_gradients()", ValueError, "(1, 4) does not match (1, 3)"),
    ("activation not callable", "m.layers[0].activation = object()", "m.forward(X)", TypeError, "callable"),
    ("gradients of text", GRADS + "; m.layers[0].grads = {'W1': 'abc', 'b1': 'abc'}", "m.apply_gradients()",
     TypeError, "grads['W1']"),
    ("gradients of None", GRADS + "; m.layers[1].grads = {'W1': None, 'b1': None}", "m.apply_gradients()",
     TypeError, "grads['W1']"),
    ("forward None", "", "m.forward(None)", TypeError, "x must be numeric"),
    ("forward text without numbers", "", "m.forward('abc')", ValueError, "x holds no values"),
    ("forward dict", "", "m.forward({'a': 1})", TypeError, "x must be numeric"),
    ("forward unknown mode", "", "m.forward(X, mode='bogus')", ValueError, "known: classification, regression"),
    ("train X None", "", "m.train(None, Y, epochs=2, verbose=False)", TypeError, "X must be numeric"),
    ("train y None", "", "m.train(X, None, epochs=2, verbose=False)", TypeError, "y must be numeric"),
    ("train y text", "", "m.train(X, 'abc', epochs=2, verbose=False)", ValueError, "y holds no values"),
    ("train epochs None", "", "m.train(X, Y, epochs=None, verbose=False)", TypeError, "integer"),
    ("predict labels None", "", "m.predict(X, None, epochs=1, verbose=False)", TypeError, "y_true"),
    ("regression targets None", "", "m.regressive_training(0, X, None)", TypeError, "targets"),
    ("layer forward None", "", "m.layers[0].forward(None)", TypeError, "x must be numeric"),
    ("softmax forward None", "", "m.softmax.forward(None)", TypeError, "x must be numeric"),
    ("optimiser shapes None", "", "AdamOptimizer(None)", TypeError, "params_shapes"),
    ("optimiser parameter None", "", "m.layers[0].opt.step({'W1': None}, {'W1': np.ones((4, 5))})", TypeError,
     "params['W1']"),
]


@pytest.fixture(scope="module")
def outcomes():
    cases = [(cid, setup, call) for cid, setup, call, *_ in CASES]
    proc = subprocess.run([sys.executable, "-c", CHILD, json.dumps(cases)], capture_output=True, text=True,
                          timeout=600)
    seen, last = {}, None
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            rec = json.loads(line)
            last = rec["id"]
            if "exc" in rec:
                seen[rec["id"]] = rec
    return seen, last, proc.returncode, proc.stderr[-2000:]


@pytest.mark.parametrize("case_id, setup, call, exc, text", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_is_refused_and_changes_nothing(outcomes, case_id, setup, call, exc, text):
    seen, last, code, err = outcomes
    assert case_id in seen, f"child ended (code {code}) while running {last!r}: {err}"
    rec = seen[case_id]
    assert rec["exc"] is not None, f"{call} raised nothing"
    assert issubclass(getattr(__builtins__, rec["exc"], Exception), exc) or rec["exc"] == exc.__name__, rec
    assert text in rec["msg"]
    assert rec["same"], "a parameter moved"


def blobs(n=60, seed=3):
    rng = np.random.default_rng(seed)
    labels = np.arange(n) % 3
    X = rng.normal(size=(n, 4)) + labels[:, None] * 2.0
    return X, np.eye(3)[labels]


@pytest.mark.parametrize("name", ["W", "b"])
def test_a_rebound_parameter_trains(name):
    X, Y = blobs()
    m = MLP.from_sizes(4, [6], 3, seed=2)
    m.train(X, Y, epochs=2, verbose=False)
    layer = m.layers[0]
    setattr(layer, name, getattr(layer, name).copy())  # same values, another array
    rebound = getattr(layer, name)
    before = rebound.copy()
    m.train(X, Y, epochs=3, verbose=False)
    assert getattr(layer, name) is rebound and not np.array_equal(rebound, before)
    assert layer.params[name + "1"] is rebound


def test_a_replaced_params_dict_is_linked_again():
    X, Y = blobs()
    m = MLP.from_sizes(4, [6], 3, seed=2)
    m.train(X, Y, epochs=1, verbose=False)
    layer = m.layers[1]
    layer.params = None
    before = layer.W.copy()
    m.train(X, Y, epochs=2, verbose=False)
    assert layer.params["W1"] is layer.W and layer.params["b1"] is layer.b
    assert not np.array_equal(layer.W, before)


def test_training_reads_nested_lists_as_arrays():
    X, Y = blobs()
    a = MLP.from_sizes(4, [6], 3, seed=2)
    b = MLP.from_sizes(4, [6], 3, seed=2)
    a.train(X, Y, epochs=3, verbose=False)
    b.train(X.tolist(), Y.tolist(), epochs=3, verbose=False)
    for la, lb in zip(a.layers, b.layers):
        np.testing.assert_array_equal(la.W, lb.W)


def test_unreadable_text_is_named_by_the_coercion_entry():
    with pytest.raises(ValueError, match=r"cannot turn the input into a 2-D float array \(got str: 'abc'\)"):
        MLP._safe_to_2d_float(MLP(), "abc")


def test_constructors_run_again_on_live_objects_and_methods_take_stand_ins():
    m = MLP.from_sizes(4, [5], 3)
    m.__init__()
    assert m.layers == [] and isinstance(m.softmax, cim.SoftmaxOutput)
    d = cim.Dense(3, 2)
    cim.Dense.__init__(d, 4, 6, seed=3)
    assert (d.input_size, d.output_size, d.seed) == (4, 6, 3)

    class Stand:
        pass

    s = Stand()
    cim.Dense.__init__(s, 2, 2)  # a plain function of its first argument
    assert (s.input_size, s.output_size, s.W) == (2, 2, None)
