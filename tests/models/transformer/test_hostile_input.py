"""Hostile input to the Transformer family: attributes removed or rebound to what they
cannot hold, arguments that are not numbers. Every case must end in the named Python
exception, leave every parameter of the model as it was, and never take the interpreter
down. The cases run in child processes, so a crash is reported as the case that caused it."""
import json
import subprocess
import sys
import textwrap

import pytest

PRELUDE = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import CorvantisIntegratedModule as cim

    IDS = np.array([[3, 5, 1], [2, 4, 0]])
    Y = np.eye(3)[[2, 0]]
    X = np.random.default_rng(0).normal(size=(4, 3, 8))
    YR = np.random.default_rng(1).normal(size=(4, 3))

    def model():
        np.random.seed(0)
        return cim.Transformer(11, d_model=8, n_heads=2, num_classes=3)

    def knn():
        np.random.seed(0)
        k = cim.KNNAugmentedTransformer(11, d_model=8, n_heads=2, num_classes=3, memory_k=2)
        k.train([IDS[:1], IDS[1:]], [Y[:1], Y[1:]], epochs=2)
        return k

    def params(m):
        out = {n: np.array(v, copy=True) for n, v in vars(m).items()
               if isinstance(v, np.ndarray) and v.dtype.kind == "f"}
        heads = getattr(getattr(m, "memory", None), "values", None)
        if heads is not None:
            out["memory.values"] = [[np.array(r) for r in head] for head in heads]
        return out

    def same(a, b):
        if a.keys() != b.keys():
            return False
        for n in a:
            if n == "memory.values":
                if [len(h) for h in a[n]] != [len(h) for h in b[n]]:
                    return False
                if not all(np.array_equal(x, y) for h, g in zip(a[n], b[n]) for x, y in zip(h, g)):
                    return False
            elif a[n].shape != b[n].shape or not np.array_equal(a[n], b[n], equal_nan=True):
                return False
        return True
    """
)

RUNNER = textwrap.dedent(
    """
    cases = json.loads(sys.argv[1])
    for i, (setup, action) in cases:
        print("START", i, flush=True)
        ns = dict(globals())
        exec(setup, ns)
        m = ns["m"]
        before = params(m)
        try:
            exec(action, ns)
            result = ["no error", ""]
        except BaseException as e:
            result = [type(e).__name__, str(e)]
        print("RESULT", json.dumps([i] + result + [same(before, params(m))]), flush=True)
    """
)

T = "m = model()\n"
T_FWD = "m = model(); m.forward(IDS, CME=0.3)\n"
K = "m = knn()\n"
K_FWD = "m = knn(); m.forward(IDS, CME=0.3)\n"
STEP = "m.train_step(IDS, 0, Y, 0.05, CME=0.3)"
STEP_FIXED = "m.train_step(IDS, 0, Y, 0.05, CME=0.3, mode='fixed_backward')"
TRAIN = "m.train([IDS[:1], IDS[1:]], [Y[:1], Y[1:]], epochs=2)"

# (id, setup, action, exception, words the message must hold)
CASES = [
    # construction
    ("init-d_model-text", T, "cim.Transformer(11, d_model='8')", "TypeError", ["d_model"]),
    ("init-vocab-huge", T, "cim.Transformer(2**62)", "ValueError", ["vocab_size"]),
    ("init-n_heads-zero", T, "cim.Transformer(11, n_heads=0)", "ValueError", ["n_heads", "0"]),
    ("init-dropout-one", T, "cim.Transformer(11, attn_dropout=1.0)", "ValueError", ["attn_dropout"]),
    ("init-knn-n_heads-text", T, "cim.KNNAugmentedTransformer(11, n_heads='2')", "TypeError", ["n_heads"]),
    # sizes read from attributes
    ("n_heads-missing", T + "del m.n_heads", STEP, "AttributeError", ["n_heads"]),
    ("n_heads-None", T + "m.n_heads = None", STEP, "TypeError", ["n_heads"]),
    ("n_heads-object", T + "m.n_heads = object()", STEP, "TypeError", ["n_heads"]),
    ("n_heads-text", T + "m.n_heads = '2'", STEP, "TypeError", ["n_heads"]),
    ("n_heads-zero", T + "m.n_heads = 0", STEP, "ValueError", ["n_heads", "0"]),
    ("n_heads-zero-train", T + "m.n_heads = 0", TRAIN, "ValueError", ["n_heads", "0"]),
    ("n_heads-zero-backward", T_FWD + "m.n_heads = 0", "m.dynamic_backward(np.zeros((2, 3)))", "ValueError",
     ["n_heads"]),
    ("n_heads-huge", T + "m.n_heads = 2**62", STEP, "ValueError", ["n_heads", str(2**62)]),
    ("d_model-zero", T + "m.d_model = 0", STEP, "ValueError", ["d_model", "0"]),
    ("d_model-float", T + "m.d_model = 8.0", STEP, "TypeError", ["d_model"]),
    ("knn-n_heads-zero-fixed", K + "m.n_heads = 0", STEP_FIXED, "ValueError", []),
    ("quality-step-text", T + "m._attn_quality_step = 'x'", STEP, "TypeError", ["_attn_quality_step"]),
    # parameters removed or rebound
    ("W_o-None", T + "m.W_o = None", STEP, "TypeError", ["W_o"]),
    ("W_o-object", T + "m.W_o = object()", STEP, "TypeError", ["W_o"]),
    ("W_q-text-dtype", T + "m.W_q = m.W_q.astype(str)", STEP, "TypeError", ["W_q"]),
    ("token_embedding-missing", T + "del m.token_embedding", STEP, "AttributeError", ["token_embedding"]),
    ("fixed-projection-reshaped", T + "m.W_q_fixed = m.W_q_fixed.reshape(4, 8, 2)", STEP, "ValueError",
     ["W_q_fixed", "(4, 8, 2)", "(2, 8, 4)"]),
    ("fixed-projection-reshaped-knn", K + "m.W_v_fixed = m.W_v_fixed.reshape(2, 4, 8)", STEP, "ValueError",
     ["W_v_fixed", "(2, 4, 8)", "(2, 8, 4)"]),
    ("output-wrong-width", T + "m.output = np.zeros((8, 5))", STEP, "ValueError", ["(2, 3)", "5"]),
    ("dropout-rate-one", T + "m.attn_dropout_rate = 1.0", STEP, "ValueError", ["rate", "1.0"]),
    ("method-None", T + "m.dynamic_backward = None", STEP, "TypeError", ["dynamic_backward"]),
    ("method-missing-object", T + "m.softmax = object()", STEP, "TypeError", ["softmax"]),
    ("cache-None", T + "m.cache = None", STEP, None, []),
    # targets and labels
    ("y-None", T, "m.train_step(IDS, 0, None, 0.05, CME=0.3)", "TypeError", ["y_true"]),
    ("y-text", T, "m.train_step(IDS, 0, 'abc', 0.05, CME=0.3)", "TypeError", ["y_true"]),
    ("y-dict", T, "m.train_step(IDS, 0, {'a': 1}, 0.05, CME=0.3)", "TypeError", ["y_true"]),
    ("y-ragged", T, "m.train_step(IDS, 0, [[1, 0, 0], [1]], 0.05, CME=0.3)", "ValueError", ["y_true"]),
    ("y-five-classes", T, "m.train_step(IDS, 0, np.eye(5)[[2, 0]], 0.05, CME=0.3)", "ValueError",
     ["y_true", "(2, 5)", "(2, 3)"]),
    ("y-no-class", T, "m.train_step(IDS, 0, np.zeros((2, 0)), 0.05, CME=0.3)", "ValueError",
     ["y_true", "(2, 0)", "(2, 3)"]),
    ("y-smooth-text", T, "m.train_step(IDS, 0, Y, 0.05, CME=0.3, y_true_smooth='abc')", "TypeError",
     ["y_true_smooth"]),
    ("ids-None", T, "m.train_step(None, 0, Y, 0.05, CME=0.3)", "TypeError", ["input_ids"]),
    ("ids-text", T, "m.predict('abc')", "TypeError", ["input_ids"]),
    ("ids-text-array", T, "m.train_step(np.array([['a', 'b']]), 0, Y[:1], 0.05, CME=0.3)", "TypeError",
     ["input_ids"]),
    ("padding-mask-None", T, "m.padding_mask_utility(None)", "TypeError", ["input_ids"]),
    ("padding-mask-1d", T, "m.padding_mask_utility(np.array([1, 0]))", "ValueError", ["input_ids"]),
    ("train-labels-None", T, "m.train([IDS[:1], IDS[1:]], None, epochs=2)", "TypeError", ["y_true_list"]),
    ("train-fewer-labels", T, "m.train([IDS[:1], IDS[1:]], [Y[:1]], epochs=2)", "ValueError",
     ["y_true_list", "1", "2"]),
    ("train-label-width", T, "m.train([IDS[:1], IDS[1:]], [np.eye(5)[:1], np.eye(5)[:1]], epochs=2)", "ValueError",
     ["y_true_list", "5"]),
    ("train-label-text", T, "m.train([IDS[:1], IDS[1:]], [Y[:1], {'a': 1}], epochs=2)", "TypeError",
     ["y_true_list"]),
    ("train-epochs-text", T, "m.train([IDS[:1], IDS[1:]], [Y[:1], Y[1:]], epochs='2')", "TypeError", ["epochs"]),
    ("train-epochs-huge", T, "m.train([IDS[:1], IDS[1:]], [Y[:1], Y[1:]], epochs=2**62)", "ValueError",
     ["epochs"]),
    ("regression-y-None", T, "m.train_step_regression(X, None)", "TypeError", ["y_true"]),
    ("regression-X-text", T, "m.train_step_regression('abc', YR)", "TypeError", ["X"]),
    ("regression-rows", T, "m.train_step_regression(X, YR[:2])", "ValueError", ["y_true", "(2, 3)", "(4, 3)"]),
    ("regression-loop-rows", T, "m.train_regression(X, YR[:3], X, YR, epochs=1)", "ValueError",
     ["y_train", "3", "4"]),
    # arguments of the building blocks
    ("attention-text", T, "m.attention('abc', np.ones((1, 2, 3, 4)), np.ones((1, 2, 3, 4)))", "TypeError", ["Q"]),
    ("attention-dict", T, "m.attention(np.ones((1, 2, 3, 4)), {'a': 1}, np.ones((1, 2, 3, 4)))", "TypeError",
     ["K"]),
    ("layer_norm-text", T, "m.layer_norm('abc', np.ones(8), np.zeros(8))", "TypeError", ["x"]),
    ("layer_norm-ragged", T, "m.layer_norm([[1.0, 2.0], [3.0]], np.ones(2), np.zeros(2))", "ValueError", ["x"]),
    ("softmax-dict", T, "m.softmax({'a': 1})", "TypeError", ["x"]),
    ("softmax-text-array", T, "m.softmax(np.array(['a', 'b']))", "TypeError", ["x"]),
    ("forward_continuous-text", T, "m.forward_continuous('abc')", "TypeError", ["X"]),
    ("dynamic_backward-text", T_FWD, "m.dynamic_backward('abc')", "TypeError", ["d_logits"]),
    ("fixed_backward-ragged", T_FWD, "m.fixed_attention_backward([[1.0], [1.0, 2.0]])", "ValueError",
     ["d_logits"]),
    ("step-regression-dict", T, "m.train_step_regression({'a': 1}, YR)", "TypeError", ["X"]),
    ("dropout-rate-one-arg", T, "m.dropout(np.ones(4), rate=1.0)", "ValueError", ["rate"]),
    ("dropout-rate-negative", T, "m.dropout(np.ones(4), rate=-0.1)", "ValueError", ["rate"]),
    ("dropout-rate-nan", T, "m.dropout(np.ones(4), rate=float('nan'))", "ValueError", ["rate"]),
    ("warm-up-inf", T, "m.learning_rate_warm_up(1, float('inf'), 0.1)", "OverflowError", ["infinity"]),
    ("warm-up-nan", T, "m.learning_rate_warm_up(1, float('nan'), 0.1)", "ValueError", ["NaN"]),
    ("warm-up-1e300", T, "m.learning_rate_warm_up(1, 1e300, 0.1)", "OverflowError", []),
    ("warm-up-10**30", T, "m.learning_rate_warm_up(1, 10**30, 0.1, schedule='step')", "OverflowError", []),
    ("input_mode-unknown", T, "m._pooled(X, input_mode='embeded')", "ValueError",
     ["input_mode", "embeded", "continuous", "embedded"]),
    ("input_mode-unknown-fit", T, "m.fit_target_memory(X, YR, X, YR, input_mode='embeded')", "ValueError",
     ["input_mode", "continuous", "embedded"]),
    # the KNN-memory variant
    ("knn-y-None", K, "m.train_step(IDS, 0, None, 0.05, CME=0.3)", "TypeError", ["y_true"]),
    ("knn-train-labels-None", K, "m.train([IDS[:1], IDS[1:]], None, epochs=2)", "TypeError", ["y_true_list"]),
    ("knn-memory-heads", K + "m.memory = cim.PerHeadMemory(5, 4)", STEP, "ValueError", ["5 heads", "2 heads"]),
    ("knn-memory-None", K + "m.memory = None", STEP, "AttributeError", ["retrieve"]),
    ("knn-memory-attention-text", K, "m.memory_attention('abc', 1, 1, 1)", "TypeError", ["Q"]),
    ("knn-memory-attention-shapes", K,
     "m.memory_attention(np.ones((1, 2, 3, 4)), np.ones((1, 2, 3, 5, 3)), np.ones((1, 2, 3, 5, 4)),"
     " np.ones((1, 2, 3, 5)))", "ValueError", ["K_mem", "(1, 2, 3, 5, 3)", "(1, 2, 3, 5, 4)"]),
    ("knn-memory-attention-dict-mask", K,
     "m.memory_attention(np.ones((1, 2, 3, 4)), np.ones((1, 2, 3, 5, 4)), np.ones((1, 2, 3, 5, 4)), {})",
     "TypeError", ["mem_mask"]),
    ("knn-memory-backward-text", K,
     "m.memory_attention_backward('abc', np.ones((1, 2, 3, 4)), np.ones((1, 2, 3, 5, 4)),"
     " np.ones((1, 2, 3, 5, 4)), np.ones((1, 2, 3, 5)))", "TypeError", ["d_mem_out"]),
    ("knn-populate-None", K, "m.populate_memory(None)", "TypeError", ["X"]),
    ("knn-populate-flat", K, "m.populate_memory(np.ones(4))", "ValueError", ["X", "(4,)"]),
    ("knn-populate-batch-zero", K, "m.populate_memory(X, batch_size=0)", "ValueError", ["batch_size"]),
    ("knn-sigmoid-text", K, "m._sigmoid('abc')", "TypeError", ["x"]),
    ("knn-sigmoid-None", K, "m._sigmoid(None)", "TypeError", ["x"]),
    ("knn-gate-text", K + "m.mem_gate = 'abc'", STEP, "TypeError", []),
    ("knn-gate-split-text", K_FWD, "m._gate_and_local_mem_grads('abc')", "TypeError", ["d_combined"]),
    ("knn-memory_k-huge", K + "m.memory_read_enabled = False; m.memory_k = 2**62", STEP, "ValueError", []),
]


def run_cases(cases):
    """Runs the cases in child processes; a child that dies is restarted after its case."""
    results, pending = {}, list(enumerate(cases))
    while pending:
        payload = json.dumps([[i, [c[1], c[2]]] for i, c in pending])
        proc = subprocess.run([sys.executable, "-c", PRELUDE + RUNNER, payload], capture_output=True, text=True,
                              timeout=600)
        started = None
        for line in proc.stdout.splitlines():
            if line.startswith("START "):
                started = int(line.split()[1])
            elif line.startswith("RESULT "):
                i, exc, msg, unchanged = json.loads(line[len("RESULT "):])
                results[i] = (exc, msg, unchanged)
                started = None
        if started is None:
            assert proc.returncode == 0, proc.stderr[-2000:]
            break
        results[started] = ("crash", f"exit {proc.returncode}: {proc.stderr[-500:]}", False)
        pending = [(i, c) for i, c in pending if i > started]
    return results


@pytest.fixture(scope="module")
def outcomes():
    return run_cases(CASES)


@pytest.mark.parametrize("index", range(len(CASES)), ids=[c[0] for c in CASES])
def test_hostile_input_is_refused_by_name_and_moves_nothing(outcomes, index):
    _, _, _, exc, words = CASES[index]
    got, msg, unchanged = outcomes[index]
    assert got != "crash", msg
    assert "error_already_set" not in msg and "Unable to cast" not in msg, msg
    if exc is not None:
        assert got == exc, (got, msg)
    else:
        assert got != "no error", "the case must be refused"
    for w in words:
        assert w in msg, (w, msg)
    assert unchanged, "a refused call changed the model's parameters"
