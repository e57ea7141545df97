"""Hostile input on the LSTM family: sizes rebound to 0, 2**62, text or infinity, weights
removed or rebound to junk, methods replaced by non-callables, and None, text or ragged
sequences and targets. Every case must raise the named exception with a message that says
what was wrong, before any weight moves; the cases run in one child process that reports
each case as it finishes, so a crash shows as the case it stopped at."""

import pytest

SETUPS = {
    "none": "state = lambda: None",
    "cell": """
        c = C.LSTMCell(3, 4)
        W, b = c.W, c.b
        x = np.ones((2, 3))
        state = lambda: [W.tobytes(), b.tobytes(), repr((c.__dict__.get("W") is W, c.__dict__.get("b") is b))]
    """,
    "network": """
        class Pipe:
            confidence_threshold = 0.5
            def CME_Encoder(self, x):
                return 0.2
        n = C.LSTMNetwork(Pipe(), 3, 4, 2)
        x, y = np.linspace(0, 1, 6).reshape(2, 3), np.array([0.3, 0.7])
        n.forward(x)
        cell = n.cell
        arrays = [cell.W, cell.b, n.Wy, n.by]
        state = lambda: [a.tobytes() for a in arrays] + [repr([cell.W is arrays[0], n.Wy is arrays[2]])]
    """,
    "engine": """
        class Pipe:
            confidence_threshold = 0.5
            def CME_Encoder(self, x):
                return 0.2
        n = C.LSTMNetwork(Pipe(), 3, 4, 1)
        x = np.linspace(0, 1, 6).reshape(2, 3)
        n.forward(x)
        e = C.LSTMEngine(Pipe(), n, n_samples=5)
        e.quantiles = {0.9: (-0.1, 0.1)}
        e.residual_std = 0.2
        arrays = [n.cell.W, n.cell.b, n.Wy, n.by]
        state = lambda: [a.tobytes() for a in arrays] + [repr(sorted(k for k in vars(e)))]
    """,
}

# (id, setup, rebinding before the state is taken, action, exception, message pattern)
CASES = [
    # construction
    ("cell-hidden-2**62", "none", "", "C.LSTMCell(3, 2**62)", ValueError, r"hidden_size must be an integer .*4611686018427387904"),
    ("cell-hidden-2**64", "none", "", "C.LSTMCell(3, 2**64)", OverflowError, r"hidden_size is out of the 64-bit"),
    ("cell-hidden-inf", "none", "", "C.LSTMCell(3, float('inf'))", OverflowError, r"infinity"),
    ("cell-hidden-nan", "none", "", "C.LSTMCell(3, float('nan'))", ValueError, r"NaN"),
    ("cell-input-text", "none", "", "C.LSTMCell('3', 4)", TypeError, r"'input_size'.*expected int, got str"),
    ("cell-seed-2**64", "none", "", "C.LSTMCell(3, 4, seed=2**64)", OverflowError, r"seed"),
    ("network-output-2**62", "none", "", "C.LSTMNetwork(None, 3, 4, 2**62)", ValueError, r"output_size"),
    # the cell's forward pass
    ("cell-forward-None", "cell", "", "c.forward(None)", TypeError, r"x_seq must be numeric array-like, got None"),
    ("cell-forward-text", "cell", "", "c.forward('abc')", TypeError, r"x_seq must be numeric"),
    ("cell-forward-dict", "cell", "", "c.forward({'x': 1})", TypeError, r"x_seq must be numeric"),
    ("cell-forward-ragged", "cell", "", "c.forward([[1.0, 2.0], [3.0]])", ValueError, r"x_seq must be numeric"),
    ("cell-forward-text-array", "cell", "", "c.forward(np.array([['a', 'b', 'c']]))", TypeError, r"x_seq.*dtype <U1"),
    ("cell-forward-h0-text", "cell", "", "c.forward(x, h0='abcd')", TypeError, r"h0 must be numeric"),
    ("cell-hidden-rebound-2**62", "cell", "c.hidden_size = 2**62", "c.forward(x)", ValueError,
     r"hidden_size must be an integer .*4611686018427387904"),
    ("cell-hidden-rebound-0", "cell", "c.hidden_size = 0", "c.forward(x)", ValueError, r"W has shape \(16, 7\)"),
    ("cell-hidden-rebound-None", "cell", "c.hidden_size = None", "c.forward(x)", TypeError, r"'hidden_size'"),
    ("cell-hidden-rebound-text", "cell", "c.hidden_size = '4'", "c.forward(x)", TypeError, r"'hidden_size'"),
    ("cell-hidden-rebound-object", "cell", "c.hidden_size = object()", "c.forward(x)", TypeError, r"'hidden_size'"),
    ("cell-hidden-rebound-inf", "cell", "c.hidden_size = float('inf')", "c.forward(x)", OverflowError, r"infinity"),
    ("cell-hidden-removed", "cell", "del c.hidden_size", "c.forward(x)", AttributeError, r"hidden_size"),
    ("cell-input-rebound-2**62", "cell", "c.input_size = 2**62", "c.forward(x)", ValueError, r"input_size"),
    ("cell-W-removed", "cell", "del c.W", "c.forward(x)", AttributeError, r"'W'"),
    ("cell-W-None", "cell", "c.W = None", "c.forward(x)", ValueError, r"W is not set"),
    ("cell-W-object", "cell", "c.W = object()", "c.forward(x)", TypeError, r"W must be numeric"),
    ("cell-W-wrong-shape", "cell", "c.W = np.ones((3, 3))", "c.forward(x)", ValueError, r"W has shape \(3, 3\)"),
    ("cell-b-text", "cell", "c.b = 'abc'", "c.forward(x)", TypeError, r"b must be numeric"),
    ("cell-backward-dhs-None", "cell", "", "c.backward(None, c.forward(x)[2])", TypeError, r"dhs must be numeric"),
    ("cell-backward-T-2**64", "cell", "", "c.backward(np.ones((2, 4)), [], T_limit=2**64)", OverflowError, r"T_limit"),
    ("cell-block-hidden-text", "cell", "c.hidden_size = 'x'", "c._f(np.ones(16))", TypeError, r"'hidden_size'"),
    # the network's training step: nothing moves
    ("net-step-x-None", "network", "", "n.train_step(None, y)", TypeError, r"x_seq must be numeric array-like, got None"),
    ("net-step-y-None", "network", "", "n.train_step(x, None)", TypeError, r"targets must be numeric array-like, got None"),
    ("net-step-y-text", "network", "", "n.train_step(x, 'ab')", TypeError, r"targets must be numeric"),
    ("net-step-y-dict", "network", "", "n.train_step(x, {})", TypeError, r"targets must be numeric"),
    ("net-step-y-ragged", "network", "", "n.train_step(x, [[1.0], [1.0, 2.0]])", ValueError, r"targets must be numeric"),
    ("net-step-y-None-fixed-CMR", "network", "", "n.train_step(x, None, CMR=0.3)", TypeError, r"targets"),
    ("net-step-hidden-2**62", "network", "cell.hidden_size = 2**62", "n.train_step(x, y)", ValueError, r"hidden_size"),
    ("net-step-cell-None", "network", "n.cell = None", "n.train_step(x, y)", AttributeError, r"forward"),
    ("net-step-forward-None", "network", "n.forward = None", "n.train_step(x, y)", TypeError,
     r"'forward' must be callable"),
    ("net-step-update-object", "network", "n.update = object()", "n.train_step(x, y)", TypeError,
     r"'update' must be callable"),
    ("net-step-CME-None", "network", "n.pipeline.CME_Encoder = None", "n.train_step(x, y)", TypeError,
     r"'CME_Encoder' must be callable"),
    ("net-step-Wy-text", "network", "n.Wy = 'abc'", "n.train_step(x, y)", TypeError, r"Wy must be numeric"),
    ("net-loss-targets-None", "network", "", "n.loss_mse(np.ones((2, 2)), None, 0.1)", TypeError, r"targets"),
    ("net-update-gradient-text", "network", "",
     "n.update({'dW': 'abc', 'db': np.zeros(16)}, {'dWy': np.zeros((2, 4)), 'dby': np.zeros(2)})", TypeError,
     r"gradient 'dW' must be numeric"),
    ("net-backward-hs-None", "network", "", "n.backward(np.ones((2, 2)), None, [])", TypeError, r"hs must be numeric"),
    ("net-backward-dpreds-text", "network", "", "n.backward('ab', np.ones((2, 4)), [])", TypeError, r"dpreds"),
    # the confidence engine
    ("engine-no-quantiles", "engine", "del e.quantiles", "e.predict(x)", AttributeError, r"call calibrate\(X_val, Y_val\)"),
    ("engine-samples-2**62", "engine", "e.n_samples = 2**62", "e.predict(x)", ValueError, r"n_samples .*4611686018427387904"),
    ("engine-samples-text", "engine", "e.n_samples = 'many'", "e.predict(x)", TypeError, r"'n_samples'"),
    ("engine-dropout-None", "engine", "e.dropout = None", "e.predict(x)", TypeError, r"'dropout'"),
    ("engine-predict-None", "engine", "", "e.predict(None)", TypeError, r"x_seq must be numeric"),
    ("engine-model-None", "engine", "e.model = None", "e.predict(x)", AttributeError, r"cell|forward"),
    ("engine-calibrate-target-None", "engine", "", "e.calibrate([x, x], [None, None])", TypeError,
     r"target must be numeric"),
    ("engine-calibrate-x-text", "engine", "", "e.calibrate_residual(['abc'], [1.0])", TypeError, r"x_seq must be numeric"),
    ("engine-mc-None", "engine", "", "e._mc_forward(None)", TypeError, r"x_seq must be numeric"),
    ("engine-gate-text", "engine", "", "e._gate_uncertainty('abc', 0.3)", TypeError, r"x_seq must be numeric"),
    ("engine-interval-text", "engine", "", "e._interval('abc', 0.9)", TypeError, r"mc_mean must be numeric"),
    ("engine-shares-None", "engine", "", "e._label_confidence_empirical(None, {'a': (0, 1)})", TypeError,
     r"mc_samples_last must be numeric"),
    ("engine-onehot-None", "engine", "", "e.to_onehot(None, 3)", TypeError, r"y must be numeric"),
    ("engine-onehot-2**62", "engine", "", "e.to_onehot([0, 1], 2**62)", ValueError, r"n_classes"),
    ("engine-bins-None", "engine", "", "e.derive_bins_from_data(None)", TypeError, r"y_values must be numeric"),
]


@pytest.mark.parametrize("cid, setup, mutate, action, exc, pattern", CASES, ids=[c[0] for c in CASES])
def test_hostile_input_is_refused_by_name_before_any_weight_moves(assert_refused, cid, setup, mutate, action, exc, pattern):
    assert_refused(cid, exc, pattern)
