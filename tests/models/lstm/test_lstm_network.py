import copy
import pickle
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Pipeline:
    """Stands in for the pipeline: a fixed geometry score and a call log."""

    confidence_threshold = 0.45

    def __init__(self, cme=0.3):
        self.cme = cme
        self.seen = []

    def CME_Encoder(self, x):
        self.seen.append(np.array(x, copy=True))
        return self.cme


def make(I=1, H=8, O=1, seed=0, cme=0.3):
    return cim.LSTMNetwork(Pipeline(cme), I, H, O, seed)


def test_construction_and_first_forward(capsys):
    net = make(1, 32, 1)
    assert list(vars(net)) == ["cell", "weight_shaper", "Wy", "by", "pipeline", "input_size", "output_size",
                               "_grad_norm_history"]
    assert net.Wy is None and net.by.shape == (1,)
    assert (net.weight_shaper.input_size, net.weight_shaper.output_size) == (1, 32)
    x = np.linspace(-1, 1, 7)[:, None]
    preds, hs, cs, cache = net.forward(x)
    assert capsys.readouterr().out == ""  # drawn at its true shape: no warning
    assert net.Wy.shape == (1, 32) and preds.shape == (7, 1)
    ref_hs, ref_cs, _ = net.cell.forward(x)
    np.testing.assert_allclose(hs, ref_hs)
    np.testing.assert_allclose(preds, hs @ net.Wy.T + net.by)
    Wy = net.Wy
    net.forward(x)
    assert net.Wy is Wy


def test_seeded_networks_repeat_whatever_the_global_generator_did():
    a = make(2, 5, 3, seed=4)
    np.random.rand(100)
    b = make(2, 5, 3, seed=4)
    a.forward(np.ones((2, 2)))
    np.random.rand(17)
    b.forward(np.ones((2, 2)))
    np.testing.assert_array_equal(a.Wy, b.Wy)
    np.testing.assert_array_equal(a.cell.W, b.cell.W)
    assert a.Wy.shape == (3, 5)


@pytest.mark.parametrize("preds, targets, compared", [
    (np.array([[0.0, 0.0], [1.0, 2.0]]), [0.5, 1.0], 2),
    (np.array([1.0, 2.0, 3.0]), [0.0, 0.0, 0.0], 3),   # 1-D: one step of three outputs
    (np.array([[1.0, 2.0]]), [0.0, 1.0, 5.0], 2),      # longer target: first entries only
    (np.array([[1.0, 2.0, 3.0]]), [0.5], 1),           # shorter target: the rest has no gradient
    (np.array([[1.0, 2.0]]), 0.25, 1),                 # scalar target
])
@pytest.mark.parametrize("cmr", [0.0, 0.3])
def test_loss_is_the_weighted_last_step_error_and_its_gradient_matches(preds, targets, compared, cmr):
    net = make()
    loss, dpreds = net.loss_mse(preds, targets, cmr)
    p2 = np.atleast_2d(preds)
    t = np.ravel(targets)[:compared]
    diff = p2[-1, :compared] - t
    assert loss == pytest.approx((1 - cmr) * np.mean(diff ** 2))
    assert dpreds.shape == p2.shape
    eps = 1e-6
    numeric = np.zeros_like(p2)
    for idx in np.ndindex(p2.shape):
        up, down = p2.copy(), p2.copy()
        up[idx] += eps
        down[idx] -= eps
        numeric[idx] = (net.loss_mse(up, targets, cmr)[0] - net.loss_mse(down, targets, cmr)[0]) / (2 * eps)
    np.testing.assert_allclose(dpreds, numeric, atol=1e-8)


def test_a_loss_of_zero_moves_nothing():
    net = make()
    x = np.ones((4, 1))
    net.forward(x)
    before = [net.cell.W.copy(), net.cell.b.copy(), net.Wy.copy(), net.by.copy()]
    loss, _ = net.train_step(x, [3.0], lr=0.5, CMR=1.0)
    assert loss == 0.0
    for old, new in zip(before, [net.cell.W, net.cell.b, net.Wy, net.by]):
        np.testing.assert_array_equal(old, new)


def test_backward_output_layer_and_cell_gradients():
    rng = np.random.default_rng(1)
    net = make(2, 4, 3)
    x = rng.standard_normal((5, 2))
    preds, hs, cs, cache = net.forward(x)
    dpreds = rng.standard_normal(preds.shape)
    cell_grads, out_grads, dx = net.backward(dpreds, hs, cache)
    np.testing.assert_allclose(out_grads["dWy"], dpreds.T @ hs)
    np.testing.assert_allclose(out_grads["dby"], dpreds.sum(0))
    ref_grads, ref_dx, _, _ = net.cell.backward(dpreds @ net.Wy, cache, T_limit=5)
    np.testing.assert_allclose(cell_grads["dW"], ref_grads["dW"])
    np.testing.assert_allclose(dx, ref_dx)
    # Fewer gradient rows than steps: only the first rows take part.
    _, short, dx2 = net.backward(dpreds[:2], hs, cache)
    np.testing.assert_allclose(short["dWy"], dpreds[:2].T @ hs[:2])
    assert dx2.shape == (2, 2)


def grads_like(net, value):
    return ({"dW": np.full_like(net.cell.W, value), "db": np.full_like(net.cell.b, value)},
            {"dWy": np.full_like(net.Wy, value), "dby": np.full_like(net.by, value)})


def test_update_clips_the_global_norm_in_place():
    net = make(1, 3, 1)
    net.forward(np.ones((1, 1)))
    W0, Wy0 = net.cell.W.copy(), net.Wy.copy()
    cg, og = grads_like(net, 1.0)
    arrays = [cg["dW"], cg["db"], og["dWy"], og["dby"]]
    norm = np.sqrt(sum(a.size for a in arrays))
    net.update(cg, og, lr=0.1, max_norm=2.0)
    coef = 2.0 / (norm + 1e-6)
    for a in arrays:  # the caller's arrays are scaled
        np.testing.assert_allclose(a, coef)
    np.testing.assert_allclose(np.sqrt(sum(np.sum(a ** 2) for a in arrays)), 2.0, rtol=1e-6)
    np.testing.assert_allclose(net.cell.W, W0 - 0.1 * coef)
    np.testing.assert_allclose(net.Wy, Wy0 - 0.1 * coef)

    W1 = net.cell.W.copy()
    net.update(*grads_like(net, 0.0))
    np.testing.assert_array_equal(net.cell.W, W1)


@pytest.mark.parametrize("args, exc", [
    (lambda cg, og: (None, og), TypeError),
    (lambda cg, og: ({"dW": cg["dW"]}, og), KeyError),
    (lambda cg, og: (cg, {"dWy": og["dWy"]}), KeyError),
    (lambda cg, og: (cg, {"dWy": og["dWy"], "dby": np.ones(5)}), ValueError),
])
def test_update_with_bad_gradients_changes_nothing(args, exc):
    net = make(1, 3, 1)
    net.forward(np.ones((1, 1)))
    cg, og = grads_like(net, 100.0)
    keep = [cg["dW"].copy(), net.cell.W.copy(), net.cell.b.copy(), net.Wy.copy(), net.by.copy()]
    with pytest.raises(exc):
        net.update(*args(cg, og))
    for old, new in zip(keep, [cg["dW"], net.cell.W, net.cell.b, net.Wy, net.by]):
        np.testing.assert_array_equal(old, new)


def test_update_writes_back_weights_that_are_not_float_arrays():
    net = make(1, 2, 1)
    net.forward(np.ones((1, 1)))
    net.by = [0.0]
    cg, og = grads_like(net, 0.5)
    net.update(cg, og, lr=1.0, max_norm=100.0)
    assert isinstance(net.by, np.ndarray)
    np.testing.assert_allclose(net.by, [-0.5])


def test_training_lowers_the_loss_on_a_learnable_task():
    rng = np.random.default_rng(3)
    net = make(1, 16, 1, seed=2)
    seqs = [rng.uniform(-1, 1, (6, 1)) for _ in range(16)]
    targets = [np.array([np.tanh(s.sum())]) for s in seqs]

    def mean_loss():
        return np.mean([net.loss_mse(net.forward(s)[0], t, 0.0)[0] for s, t in zip(seqs, targets)])

    start = mean_loss()
    for _ in range(60):
        for s, t in zip(seqs, targets):
            net.train_step(s, t, lr=0.05, CMR=0.0, log_grad_health=False)
    assert mean_loss() < 0.2 * start


class Composed(cim.LSTMNetwork):
    """Same maths, but forces train_step through forward/loss_mse/backward/update."""

    def forward(self, x_seq):
        return super().forward(x_seq)


def test_fused_training_step_equals_the_composed_one():
    rng = np.random.default_rng(4)
    a = make(2, 6, 2, seed=5)
    b = Composed(Pipeline(), 2, 6, 2, 5)
    for _ in range(5):
        x = rng.standard_normal((4, 2))
        t = rng.standard_normal(2)
        la, pa = a.train_step(x, t, lr=0.3, CMR=0.2)
        lb, pb = b.train_step(x, t, lr=0.3, CMR=0.2)
        assert la == pytest.approx(lb, rel=1e-12)
        np.testing.assert_allclose(pa, pb, rtol=1e-12)
    np.testing.assert_allclose(a.cell.W, b.cell.W, rtol=1e-11, atol=1e-14)
    np.testing.assert_allclose(a.Wy, b.Wy, rtol=1e-11, atol=1e-14)
    np.testing.assert_allclose(a._grad_norm_history, b._grad_norm_history, rtol=1e-11)


def test_train_step_asks_the_pipeline_for_the_geometry_only_without_a_ratio():
    net = make(cme=0.0)
    x = np.ones((3, 1))
    loss, _ = net.train_step(x, [1.0])
    assert len(net.pipeline.seen) == 1
    np.testing.assert_array_equal(net.pipeline.seen[0], x)
    net.train_step(x, [1.0], CMR=0.5)
    assert len(net.pipeline.seen) == 1


def test_gradient_health_warnings_start_at_the_tenth_logged_step(capsys):
    net = make()
    x = np.ones((2, 1))
    for _ in range(9):
        net.train_step(x, [0.0], CMR=1.0)   # zero weight: zero gradient
    assert capsys.readouterr().out == ""
    net.train_step(x, [0.0], CMR=1.0, log_grad_health=False)
    assert len(net._grad_norm_history) == 9 and capsys.readouterr().out == ""
    net.train_step(x, [0.0], CMR=1.0)
    assert "gradient norm near-zero for 10 steps" in capsys.readouterr().out

    loud = make()
    loud._grad_norm_history = [500.0] * 9
    loud.train_step(x, [0.0], CMR=1.0)  # mean of the last ten still above 100
    assert "consistently large" in capsys.readouterr().out


def test_empty_sequences_are_refused():
    net = make()
    with pytest.raises(ValueError, match="no time steps"):
        net.train_step(np.zeros((0, 1)), [1.0], CMR=0.0)
    with pytest.raises(ValueError, match="no time steps"):
        net.loss_mse(np.zeros((0, 1)), [1.0], 0.0)


def test_concurrent_training_steps_equal_the_same_steps_in_sequence():
    x = np.random.default_rng(6).standard_normal((10, 1))
    t = np.array([0.7])
    serial, shared = make(1, 32, 1, seed=9), make(1, 32, 1, seed=9)
    for _ in range(80):
        serial.train_step(x, t, lr=0.01, CMR=0.0, log_grad_health=False)

    def work():
        for _ in range(20):
            shared.train_step(x, t, lr=0.01, CMR=0.0, log_grad_health=False)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    np.testing.assert_array_equal(shared.cell.W, serial.cell.W)
    np.testing.assert_array_equal(shared.Wy, serial.Wy)


def test_network_survives_pickling_and_copying():
    net = make(1, 4, 1)
    net.train_step(np.ones((3, 1)), [1.0], CMR=0.0)
    for other in (pickle.loads(pickle.dumps(net)), copy.deepcopy(net)):
        assert type(other) is cim.LSTMNetwork and other.cell is not net.cell
        np.testing.assert_array_equal(other.forward(np.ones((3, 1)))[0], net.forward(np.ones((3, 1)))[0])


@pytest.mark.parametrize("road", [cim.LSTMNetwork, Composed], ids=["fused", "composed"])
def test_a_step_that_would_leave_nan_weights_changes_nothing(road):
    """Rows of one reading at 1e154 give the pipeline's geometry score NaN, so the step's loss weight
    is NaN: such a step once left NaN weights (and a NaN loss) that every later save refused."""
    net = road(Pipeline(cme=float("nan")), 2, 6, 1, 5)
    net.train_step(np.ones((3, 2)), np.array([0.5]), lr=0.1, CMR=0.2)
    keep = {"W": net.cell.W.copy(), "b": net.cell.b.copy(), "Wy": net.Wy.copy(), "by": net.by.copy(),
            "history": list(net._grad_norm_history)}
    with pytest.raises(ValueError, match=r"^the LSTM's training would leave a non-finite value in \S+, and nothing "
                                         r"was changed"):
        net.train_step(np.full((3, 2), 1e154), np.array([0.5]))
    got = {"W": net.cell.W, "b": net.cell.b, "Wy": net.Wy, "by": net.by, "history": net._grad_norm_history}
    for name, value in keep.items():
        np.testing.assert_array_equal(got[name], value, err_msg=name)
