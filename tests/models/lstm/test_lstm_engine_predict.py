"""The Monte-Carlo confidence record and its parts, and the sample-count search."""
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

KEYS = ["prediction", "mc_mean", "mc_std", "mc_confidence", "gate_uncertainty", "interval_low", "interval_high",
        "label_confidence", "overall"]
QUANTILES = {0.9: (-0.1, 0.2), 0.95: (-0.2, 0.3), 0.99: (-0.3, 0.4)}


class Pipeline:
    def __init__(self, cme=0.3, threshold=0.45):
        self.cme = cme
        self.confidence_threshold = threshold

    def CME_Encoder(self, x):
        return self.cme


def sig(z):
    return 1.0 / (1.0 + np.exp(-np.clip(z, -500, 500)))


def engine(I=1, H=8, O=1, seed=0, dropout=0.1, n_samples=50, cme=0.3, calibrated=True):
    net = cim.LSTMNetwork(Pipeline(), I, H, O, seed)
    eng = cim.LSTMEngine(Pipeline(cme), net, dropout, n_samples)
    if calibrated:
        eng.residual_std = 0.2
        eng.quantiles = dict(QUANTILES)
    return eng


def ref_mc_pass(eng, x, draws):
    """One dropout pass written out: the cell's maths and clipping, masked hidden state."""
    cell, net = eng.model.cell, eng.model
    H, I, p = cell.hidden_size, cell.input_size, eng.dropout
    h, c, out = np.zeros(H), np.zeros(H), []
    for t, row in enumerate(x):
        z = cell.W @ np.concatenate([np.pad(row[:I], (0, max(0, I - len(row)))), h]) + cell.b
        f, i, g, o = sig(z[:H]), sig(z[H:2 * H]), np.tanh(z[2 * H:3 * H]), sig(z[3 * H:])
        c = np.clip(f * c + i * g, -10, 10)
        h = o * np.tanh(c) * np.where(draws[t] > p, 1.0 / (1.0 - p), 0.0)
        out.append((net.Wy @ h + net.by)[0])
    return np.array(out)


def test_record_matches_the_formulas():
    eng = engine(I=2, H=6, O=2, n_samples=40, cme=0.3)
    x = np.random.default_rng(0).standard_normal((7, 2))
    bins = {"Low": (-5.0, 0.0), "High": (0.0, 5.0)}
    np.random.seed(21)
    rec = eng.predict(x, label_bins=bins, confidence_level=0.95)
    assert list(rec) == KEYS

    np.random.seed(21)
    draws = np.random.rand(40, 7, 6)
    samples = np.array([ref_mc_pass(eng, x, d) for d in draws])
    preds, hs, cs, cache = eng.model.forward(x)
    np.testing.assert_allclose(rec["prediction"], preds[:, 0], rtol=1e-12)
    np.testing.assert_allclose(rec["mc_mean"], samples.mean(0), atol=1e-12)
    np.testing.assert_allclose(rec["mc_std"], samples.std(0), atol=1e-12)
    np.testing.assert_allclose(rec["mc_confidence"], np.exp(-samples.std(0) / (0.2 + 1e-8)), atol=1e-12)
    cmr = 1 / (1 + np.exp(-0.3))
    f = np.array([e[3] for e in cache])
    i = np.array([e[4] for e in cache])
    gate = np.clip((1 - cmr) * ((1 - f.mean(1)) + i.mean(1)), 0, 1)
    np.testing.assert_allclose(rec["gate_uncertainty"], gate, rtol=1e-12)
    np.testing.assert_allclose(rec["interval_low"], samples.mean(0) - 0.2, atol=1e-12)
    np.testing.assert_allclose(rec["interval_high"], samples.mean(0) + 0.3, atol=1e-12)
    last = samples[:, -1]
    raw = {"Low": np.mean((last >= -5) & (last < 0)), "High": np.mean((last >= 0) & (last <= 5))}
    total = sum(raw.values()) + 1e-8
    assert rec["label_confidence"] == pytest.approx({k: v / total for k, v in raw.items()})
    overall = (1 - cmr) * rec["mc_confidence"][-1] + 0.45 * (1 - gate[-1])
    assert rec["overall"] == pytest.approx(overall)
    assert type(rec["overall"]) is np.float64


def test_seeded_predictions_repeat_and_batched_passes_equal_single_passes():
    class OneByOne(cim.LSTMEngine):
        def _mc_forward(self, x_seq):
            return super()._mc_forward(x_seq)

    eng = engine(n_samples=25)
    slow = OneByOne(Pipeline(), eng.model, 0.1, 25)
    slow.residual_std, slow.quantiles = eng.residual_std, eng.quantiles
    x = np.linspace(-1, 1, 9)[:, None]
    records = []
    for e in (eng, eng, slow):
        np.random.seed(5)
        records.append(e.predict(x, label_bins={"a": (-1.0, 1.0)}))
    for other in records[1:]:
        for key in KEYS:
            if key == "label_confidence":
                assert other[key] == records[0][key]
            else:
                np.testing.assert_allclose(other[key], records[0][key], rtol=1e-12, atol=1e-15)


def test_without_dropout_the_passes_are_the_deterministic_pass_clipping_included():
    H = 5
    eng = engine(H=H, dropout=0.0, n_samples=3)
    cell = eng.model.cell
    # Forget and input gates open, candidate following the input: the state climbs by one
    # per step into its bound, then falls; unclipped it would end two units higher.
    cell.W = np.zeros_like(cell.W)
    cell.W[2 * H:3 * H, 0] = 20.0
    cell.b = np.r_[np.full(2 * H, 20.0), np.zeros(2 * H)]
    x = np.r_[np.ones(12), -np.ones(5)][:, None]
    cs = cell.forward(x)[1]
    assert cs.max() == 10.0 and cs[-1, 0] == pytest.approx(5.0, abs=1e-6)
    rec = eng.predict(x)
    np.testing.assert_allclose(rec["mc_mean"], rec["prediction"], atol=1e-12)
    np.testing.assert_allclose(rec["mc_std"], 0.0, atol=1e-12)
    np.testing.assert_allclose(rec["mc_confidence"], 1.0, atol=1e-9)


def test_kept_units_are_scaled_by_the_inverse_keep_rate(monkeypatch):
    eng = engine(H=4, dropout=0.25, n_samples=2)
    x = np.array([[0.7]])
    pred = eng.model.forward(x)[0][0, 0]
    calls = []

    def all_kept(*shape):
        calls.append(shape)
        return np.ones(shape)

    monkeypatch.setattr(np.random, "rand", all_kept)
    rec = eng.predict(x)
    assert calls == [(2, 1, 4)]   # every mask of the record in one draw
    by = eng.model.by[0]
    np.testing.assert_allclose(rec["mc_mean"], by + (pred - by) / 0.75, rtol=1e-12)


@pytest.mark.parametrize("cme, H, dropout", [(-30.0, 4, 0.0), (float("nan"), 4, 0.0), (40.0, 16, 0.5)])
def test_every_confidence_is_a_probability(cme, H, dropout):
    eng = engine(H=H, dropout=dropout, n_samples=30, cme=cme)
    eng.residual_std = 1e-6
    rec = eng.predict(np.random.default_rng(1).standard_normal((5, 1)), label_bins={"x": (-9.0, 9.0)})
    for key in ("mc_confidence", "gate_uncertainty"):
        assert np.all((rec[key] >= 0) & (rec[key] <= 1))
    assert 0.0 <= rec["overall"] <= 1.0
    assert all(0.0 <= v <= 1.0 for v in rec["label_confidence"].values())
    assert np.all(rec["interval_low"] <= rec["interval_high"])


def test_a_tiny_geometry_ratio_is_replaced_by_the_threshold():
    eng = engine(dropout=0.0, n_samples=2, cme=-30.0)
    x = np.ones((3, 1))
    cache = eng.model.cell.forward(x)[2]
    u = eng._gate_uncertainty(x, 0.45 + 1e-5)
    np.testing.assert_allclose(eng.predict(x)["gate_uncertainty"], u)
    f, i = cache[-1][3], cache[-1][4]
    np.testing.assert_allclose(u[-1], np.clip(0.54999 * ((1 - f.mean()) + i.mean()), 0, 1))


@pytest.mark.parametrize("change, exc, text", [
    (lambda e: None, TypeError, "label_bins"),
    (lambda e: setattr(e, "residual_std", None), TypeError, "residual_std"),
    (lambda e: setattr(e, "residual_std", -1.0), ValueError, "residual_std"),
    (lambda e: delattr(e, "quantiles"), AttributeError, "quantiles"),
    (lambda e: setattr(e, "n_samples", 0), ValueError, "at least one"),
    (lambda e: setattr(e, "dropout", 1.0), ZeroDivisionError, "division"),
])
def test_predict_refuses(change, exc, text):
    eng = engine()
    change(eng)
    bins = type("Bins", (dict,), {})(a=(0.0, 1.0)) if exc is TypeError and text == "label_bins" else None
    with pytest.raises(exc, match=text):
        eng.predict(np.ones((3, 1)), label_bins=bins)


def test_predict_argument_types():
    eng = engine()
    with pytest.raises(TypeError, match=r"Argument 'label_bins' has incorrect type \(expected dict, got list\)"):
        eng.predict(np.ones((2, 1)), [("a", (0, 1))])
    with pytest.raises(TypeError, match="confidence_level"):
        eng.predict(np.ones((2, 1)), None, "0.9")
    with pytest.raises(ValueError, match="no time steps"):
        eng.predict(np.zeros((0, 1)))
    rec = eng.predict(np.ones((2, 1)), label_bins={})
    assert rec["label_confidence"] == {} and rec["overall"] <= 1.0


def test_monte_carlo_pass_creates_the_output_layer_through_the_shaper():
    eng = engine(I=1, H=6, O=2, calibrated=False)
    x = np.random.default_rng(2).standard_normal((5, 1))
    out = eng._mc_forward(x)
    assert out.shape == (5,) and eng.model.Wy.shape == (2, 6)
    shaped = eng.model.Wy.copy()
    eng.model.forward(x)
    np.testing.assert_array_equal(eng.model.Wy, shaped)


def test_gate_uncertainty_of_an_empty_pass():
    np.testing.assert_array_equal(engine()._gate_uncertainty(np.zeros((0, 1)), 0.5), [0.0])


# ---- intervals and label shares ------------------------------------------------------------

@pytest.mark.parametrize("quantiles, level, expected, message", [
    (QUANTILES, 0.95, (0.8, 1.3), None),
    (QUANTILES, 0.8, (0.9, 1.2), "0.9"),
    (QUANTILES, 0.97, (0.8, 1.3), "0.95"),   # a tie goes to the smaller level
    (QUANTILES, 2.0, (0.7, 1.4), "0.99"),
    ({}, 0.9, (0.8, 1.2), None),
    ({0.9: (0.3, -0.1)}, 0.9, (0.9, 1.3), None),   # swapped so that low <= high
    ({0.9: ([0.1, 5.0], np.array([0.2]))}, 0.9, (1.1, 1.2), None),
])
def test_interval(quantiles, level, expected, message, capsys):
    eng = engine(calibrated=False)
    eng.residual_std = 0.2
    eng.quantiles = quantiles
    assert eng._interval(np.array([1.0, 7.0]), level) == pytest.approx(expected)
    out = capsys.readouterr().out
    assert out == ("" if message is None else f"[!] Confidence level not found, using closest: {message}\n")


def test_interval_refuses_a_level_that_is_not_a_pair():
    eng = engine()
    eng.quantiles = {0.9: (0.1, 0.2, 0.3)}
    with pytest.raises(ValueError, match="unpack"):
        eng._interval(1.0, 0.9)


@pytest.mark.parametrize("draws, bins, expected", [
    ([0.0, 0.5, 1.0], {"a": (0.0, 0.5), "b": (0.5, 1.0)}, {"a": 1 / 3, "b": 2 / 3}),   # top bin closed
    ([0.5], {"a": (0.0, 0.5), "b": (0.5, 0.7), "c": (0.2, 0.4)}, {"a": 0.0, "b": 1.0, "c": 0.0}),
    ([5.0, 6.0], {"a": (0.0, 1.0)}, {"a": 0.0}),
    ([0.1, 0.2], {"a": (0.0, 1.0), "b": (0.0, 1.0)}, {"a": 1.0, "b": 1.0}),
    ([], {"a": (0.0, 1.0), "b": (1.0, 2.0)}, {"a": 0.0, "b": 0.0}),
])
def test_label_shares(draws, bins, expected):
    shares = engine()._label_confidence_empirical(np.array(draws), bins)
    assert list(shares) == list(expected)
    assert shares == pytest.approx(expected)


def test_two_identical_covering_bins_share_the_confidence():
    rec = engine(n_samples=10).predict(np.ones((2, 1)), label_bins={"a": (-50.0, 50.0), "b": (-50.0, 50.0)})
    assert rec["label_confidence"] == pytest.approx({"a": 1 / 2.00000001, "b": 1 / 2.00000001})


# ---- sample-count search ------------------------------------------------------------------

@pytest.mark.parametrize("max_n, dropout, tolerance, result, progress", [
    (10, 0.1, 0.005, 10, 0),
    (20, 0.1, 0.005, 20, 0),
    (500, 0.0, 0.005, 20, 1),
    (55, 0.3, -1.0, 55, 4),
])
def test_sample_count_search(max_n, dropout, tolerance, result, progress, capsys):
    eng = engine(dropout=dropout)
    n = eng.lstm_optimal_samples(eng, np.ones((4, 1)), tolerance, max_n)
    assert n == result
    out = capsys.readouterr().out.splitlines()
    assert len([l for l in out if l.startswith("  n=")]) == progress
    if dropout == 0.0:
        assert out == ["  n=  20  std=0.00000  delta=0.00000", "  → Converged at n=20"]


def test_sample_count_search_draws_through_the_given_engine():
    class Counting(cim.LSTMEngine):
        calls = 0

        def _mc_forward(self, x_seq):
            Counting.calls += 1
            return np.zeros(len(x_seq))

    target = Counting(Pipeline(), engine().model)
    assert engine().lstm_optimal_samples(target, np.ones((3, 1))) == 20
    assert Counting.calls == 30


# ---- threads ------------------------------------------------------------------------------

def test_predictions_run_alongside_training():
    eng = engine(H=16, n_samples=200)
    x = np.random.default_rng(3).standard_normal((10, 1))
    errors = []

    def predict():
        try:
            for _ in range(5):
                rec = eng.predict(x)
                assert np.isfinite(rec["mc_mean"]).all()
        except Exception as exc:   # reported below
            errors.append(exc)

    def train():
        for _ in range(50):
            eng.model.train_step(x, [0.2], lr=0.01, CMR=0.0, log_grad_health=False)

    threads = [threading.Thread(target=predict) for _ in range(3)] + [threading.Thread(target=train)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
