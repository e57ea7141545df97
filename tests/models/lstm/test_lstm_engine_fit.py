"""Engine fitting, target coercion, calibration, label bins and the summary box."""
import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Pipeline:
    def __init__(self, cme=0.0, threshold=0.45):
        self.cme = cme
        self.confidence_threshold = threshold

    def CME_Encoder(self, x):
        return self.cme


class EchoNet:
    """A stand-in network: its prediction is the sequence itself (one output per step), and
    it records every training call."""

    def __init__(self, outputs=1):
        self.by = np.zeros(outputs)
        self.calls = []

    def train_step(self, x_seq, targets, lr=0.001, CMR=None):
        self.calls.append((np.array(x_seq), np.array(targets), lr, CMR))
        return 0.25, None

    def forward(self, x_seq):
        x = np.asarray(x_seq, dtype=float)
        return x.reshape(len(x), -1), None, None, None


def engine_with(net, cme=0.0, threshold=0.45):
    return cim.LSTMEngine(Pipeline(cme, threshold), net)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


# ---- construction and target coercion -----------------------------------------------------

def test_engine_construction():
    net = EchoNet()
    eng = cim.LSTMEngine("pipe", net)
    assert list(vars(eng)) == ["pipeline", "model", "dropout", "n_samples", "residual_std", "residual_mean"]
    assert (eng.dropout, eng.n_samples, eng.residual_std, eng.residual_mean) == (0.1, 50, None, None)
    assert eng.model is net
    eng = cim.LSTMEngine("pipe", net, 1, 30.7)
    assert eng.n_samples == 30 and type(eng.n_samples) is int and type(eng.dropout) is float
    with pytest.raises(TypeError, match=r"Argument 'n_samples' has incorrect type \(expected int, got str\)"):
        cim.LSTMEngine("pipe", net, 0.1, "50")
    with pytest.raises(TypeError, match="dropout"):
        cim.LSTMEngine("pipe", net, "0.1")


@pytest.mark.parametrize("y, n_classes, expected", [
    ([0, 2, 1], 3, [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
    ([[0], [2], [1]], 3, [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
    ([[0.2, 0.3, 0.5], [1, 1, 1]], 3, [[0.2, 0.3, 0.5], [1, 1, 1]]),
    ([[7.0], [3.0]], 1, [[7.0], [3.0]]),
    ([0.9, 1.2], 2, [[1, 0], [0, 1]]),
    ([], 3, np.zeros((0, 3))),
])
def test_to_onehot(y, n_classes, expected):
    eng = engine_with(EchoNet())
    source = np.array(y)
    out = eng.to_onehot(source, n_classes)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, np.array(expected, dtype=float).reshape(-1, n_classes))
    assert out is not source


@pytest.mark.parametrize("y, n_classes, message", [
    (np.zeros((4, 2)), 3, "y has 2 columns but there are 3 classes"),
    ([0, 3], 3, "y labels span 0..3 but there are only 3 classes"),
    ([-1, 1], 3, "y labels span -1..1 but there are only 3 classes"),
])
def test_to_onehot_refuses(y, n_classes, message):
    with pytest.raises(ValueError, match=message):
        engine_with(EchoNet()).to_onehot(y, n_classes)


# ---- fitting ------------------------------------------------------------------------------

@pytest.mark.parametrize("n, threshold, n_train", [
    (10, 0.45, 4),      # 4.5 rounds to even
    (10, 0.8, 8),
    (10, 1.0, 8),       # out of range: 0.8
    (10, float("nan"), 8),
    (2, 0.45, 1),
    (3, 0.45, 1),
    (5, 0.99, 4),       # at least one validation sample
])
def test_fit_splits_in_order_and_calibrates_on_the_rest(n, threshold, n_train, capsys):
    net = EchoNet()
    eng = engine_with(net, threshold=threshold)
    X = np.arange(n * 2, dtype=float).reshape(n, 2, 1)
    Y = np.linspace(0.1, 0.9, n)
    np.random.seed(0)
    eng.fit_stm(X, Y, epochs=1, lr=0.01)
    assert len(net.calls) == n_train
    assert sorted(c[0][0, 0] for c in net.calls) == list(X[:n_train, 0, 0])
    assert all(c[2] == 0.01 and c[3] == 0.5 for c in net.calls)   # CMR of CME 0
    assert eng.n_calibration_samples == n - n_train


@pytest.mark.parametrize("cme, trains, shown", [
    (float("nan"), False, "nan"),
    (float("inf"), True, None),
    (float("-inf"), True, None),
])
def test_fit_gate_on_the_geometry_ratio(cme, trains, shown, capsys):
    net = EchoNet()
    eng = engine_with(net, cme=cme)
    eng.fit_stm(np.ones((6, 2, 1)), np.full(6, 0.5), epochs=1)
    out = capsys.readouterr().out
    assert bool(net.calls) == trains
    if shown:
        assert f"training not allowed — CMR={shown}, n_samples=6" in out
    assert "===== CALIBRATION METHOD =====" in out and eng.n_calibration_samples > 0


def test_fit_on_one_sample_skips_training_and_calibration(capsys):
    net = EchoNet()
    eng = engine_with(net)
    eng.fit_stm(np.ones((1, 3, 1)), [0.5])
    assert lines(capsys) == [
        "[= =] Training LSTM with confidence layers (MC dropout + gate uncertainty + prediction intervals)",
        "[⚠️] fit_stm: only 1 sample(s) — cannot create a validation split, training is skipped",
        "[⚠️] fit_stm: no validation samples remain after split — skipping validation loss reporting this run",
        "[⚠️] fit_stm: training not allowed — CMR=0.5000, n_samples=1 — skipping training loop, proceeding to "
        "calibration if possible",
        "===== CALIBRATION METHOD =====",
        "[⚠️] Skipping calibration — no validation samples available",
    ]
    assert net.calls == [] and eng.residual_std is None


def test_fit_reports_on_schedule_with_comparable_losses(capsys):
    net = EchoNet()
    eng = engine_with(net, cme=0.0, threshold=0.5)
    X = np.array([[[0.0]], [[0.2]], [[1.0]], [[0.6]]])
    Y = np.array([0.0, 0.0, 0.5, 0.1])
    eng.fit_stm(X, Y, epochs=12, print_every=5)
    out = lines(capsys)
    reports = [l for l in out if l.startswith("[=] Epoch")]
    assert [l[10:14] for l in reports] == ["   1", "   5", "  10", "  12"]
    # Validation loss carries the training loss's weight (1 - CMR) = 0.5.
    val = 0.5 * np.mean([(1.0 - 0.5) ** 2, (0.6 - 0.1) ** 2])
    train = 0.25 * 2 / (2 + 0.001)
    assert reports[0] == f"[=] Epoch    1/12  [=] train_loss={train:.6f}  val_loss={val:.6f}"
    assert out[out.index("[=] Training complete!") + 1] == f"[=] Final val loss: {val:.6f}"


def test_fit_without_epochs_still_calibrates(capsys):
    eng = engine_with(EchoNet())
    eng.fit_stm(np.ones((4, 2, 1)), np.zeros(4), epochs=0)
    out = lines(capsys)
    assert out[out.index("[=] Training complete!") + 1] == "[=] Final val loss: 0.000000"
    assert eng.n_calibration_samples == 2


@pytest.mark.parametrize("outputs, onehot", [(4, True), (1, False)])
def test_raw_class_ids_become_one_hot_only_for_one_output_per_class(outputs, onehot, capsys):
    net = EchoNet(outputs)
    eng = engine_with(net, threshold=0.8)
    Y = np.array([0, 1, 2, 3, 0, 1, 2, 3, 1, 2])
    eng.fit_stm(np.ones((10, 2, 1)), Y, epochs=1)
    out = capsys.readouterr().out
    assert "Y looks like raw class indices (unique values: [0 1 2 3])" in out
    targets = [c[1] for c in net.calls]
    if onehot:
        assert "onehot encoding y sample..." in out
        assert f"[>] fit_stm: y one-hot encoded successful, shape: (10, 4) STD: {np.std(np.eye(4)[Y])}" in out
        assert all(t.shape == (4,) and t.sum() == 1.0 for t in targets)
    else:
        assert "one-hot encoded" not in out and "training on the ids as scalar values" in out
        assert sorted(float(t) for t in targets) == sorted(Y[:8].astype(float))


@pytest.mark.parametrize("Y", [np.arange(21), np.array([0.0, 1.0] * 3)])
def test_targets_that_are_not_few_class_ids_stay_raw(Y, capsys):
    net = EchoNet()
    eng = engine_with(net)
    eng.fit_stm(np.ones((len(Y), 2, 1)), Y, epochs=1)
    assert "raw class indices" not in capsys.readouterr().out
    assert all(c[1].shape == () for c in net.calls)


def test_fit_refuses_bad_loop_settings_before_training():
    net = EchoNet()
    eng = engine_with(net)
    with pytest.raises(ZeroDivisionError):
        eng.fit_stm(np.ones((4, 2, 1)), np.zeros(4), print_every=0)
    with pytest.raises(TypeError):
        eng.fit_stm(np.ones((4, 2, 1)), np.zeros(4), epochs=2.0)
    assert net.calls == []


def test_fit_trains_a_real_network_in_place():
    rng = np.random.default_rng(0)
    net = cim.LSTMNetwork(Pipeline(), 1, 8, 1, 3)
    eng = cim.LSTMEngine(Pipeline(cme=-5.0), net)
    X = rng.uniform(-1, 1, (12, 5, 1))
    Y = np.tanh(X.sum(axis=(1, 2)))
    W0 = net.cell.W.copy()
    eng.fit_stm(X, Y, epochs=3, lr=0.05)
    assert not np.array_equal(W0, net.cell.W)
    assert eng.residual_std >= 0.1 and eng.n_calibration_samples == 7


# ---- calibration --------------------------------------------------------------------------

def calib_data(preds, targets):
    X = [np.array([[0.0], [p]]) for p in preds]
    return X, list(targets)


@pytest.mark.parametrize("n", [1, 19, 20, 31])
def test_calibrate_residual(n, capsys):
    rng = np.random.default_rng(n)
    preds = rng.uniform(0, 1, n)
    targets = np.full(n, 0.5)
    if n == 31:   # thirty equal errors and one far larger
        preds = np.r_[np.full(30, 0.7), 9.0]
    eng = engine_with(EchoNet())
    eng.calibrate_residual(*calib_data(preds, targets))
    E = np.abs(preds - targets)
    q25, q75 = np.percentile(E, [25, 75])
    keep = (E >= q25 - 1.5 * (q75 - q25)) & (E <= q75 + 1.5 * (q75 - q25))
    std = max(E[keep].std(), 1e-6)
    if n < 20:
        std = max(std, 0.1)
    assert eng.residual_mean == pytest.approx(E[keep].mean())
    assert eng.residual_std == pytest.approx(std)
    assert eng.calibration_coverage == pytest.approx(keep.mean())
    assert eng.n_calibration_samples == n
    out = lines(capsys)
    assert (out[0] == f"[!] Small val set ({n} samples) — flooring σ to 0.1") == (n < 20)
    assert out[-1] == (f"[=] Calibrated: residual μ={eng.residual_mean:.4f} σ={eng.residual_std:.4f} "
                       f"coverage={eng.calibration_coverage:.1%} n={n}")


@pytest.mark.parametrize("n, ranks, pairs, warning", [
    (1, [10, 90], [(0, 1), (0, 1), (0, 1)], "too small for tail quantiles"),
    (19, [10, 90], [(0, 1), (0, 1), (0, 1)], "too small for tail quantiles"),
    (20, [2.5, 5, 95, 97.5], [(1, 2), (0, 3), (0, 3)], "insufficient for 99% interval"),
    (49, [2.5, 5, 95, 97.5], [(1, 2), (0, 3), (0, 3)], "insufficient for 99% interval"),
    (50, [0.5, 2.5, 5, 95, 97.5, 99.5], [(2, 3), (1, 4), (0, 5)], None),
])
def test_calibrate_quantile_regimes(n, ranks, pairs, warning, capsys):
    rng = np.random.default_rng(n)
    preds, targets = rng.normal(0.3, 0.02, n), rng.normal(0.0, 0.01, n)
    eng = engine_with(EchoNet())
    eng.calibrate(*calib_data(preds, targets))
    R = preds - targets
    P = np.percentile(R, ranks)
    assert list(eng.quantiles) == [0.9, 0.95, 0.99]
    for level, (lo, hi) in zip([0.9, 0.95, 0.99], pairs):
        assert eng.quantiles[level] == pytest.approx((P[lo], P[hi]))
        assert all(type(v) is float for v in eng.quantiles[level])
    std = max(R.std(), 1e-6)
    assert eng.residual_std == pytest.approx(max(std, 0.1) if n < 20 else std)
    assert eng.residual_mean == pytest.approx(R.mean())
    assert eng.quantiles[0.9][0] > 0   # residuals are not centred
    out = capsys.readouterr().out
    assert (warning is not None and warning in out) or (warning is None and "[!]" not in out)


@pytest.mark.parametrize("method", ["calibrate", "calibrate_residual"])
def test_calibrating_on_nothing(method, capsys):
    eng = engine_with(EchoNet())
    getattr(eng, method)([], [])
    assert (eng.residual_mean, eng.residual_std) == (0.0, 1.0)
    assert capsys.readouterr().out == ""
    assert (getattr(eng, "quantiles", None) == {}) == (method == "calibrate")


def test_calibration_reads_the_first_target_component():
    eng = engine_with(EchoNet())
    eng.calibrate(*calib_data([0.9], [[0.4, 0.6]]))
    assert eng.residual_mean == pytest.approx(0.5)


# ---- label bins ---------------------------------------------------------------------------

CALLER = dict(n_bins=4, labels=["Low", "Moderate", "High", "Extreme"], value_range=(0.0, 1.0))


@pytest.mark.parametrize("values, kwargs, expected", [
    ([0.1, 0.2, 0.3, 0.4, 0.5], CALLER,
     {"Low": (0.1, 0.2), "Moderate": (0.2, 0.3), "High": (0.3, 0.4), "Extreme": (0.4, 1.0)}),
    ([0.1, 0.2, 0.3, 0.4, 0.5], {},
     {"Level_1": (0.1, 0.2), "Level_2": (0.2, 0.3), "Level_3": (0.3, 0.4), "Level_4": (0.4, 0.54)}),
    ([0, 0, 0, 0, 0, 0.2, 0.4, 0.6, 0.8], CALLER,
     {"Low": (0.0, 0.2), "Moderate": (0.2, 0.4), "High": (0.4, 0.6), "Extreme": (0.6, 1.0)}),
    ([0, 0, 0, 0, 0, 0.2, 0.4, 0.6, 0.8], {},
     {"Base": (-1e-6, 0.2), "Level_1": (0.2, 0.4), "Level_2": (0.4, 0.6), "Level_3": (0.6, 0.88)}),
    ([1, 1, 1, 1, 0.2, 0.5, 0.7], CALLER,
     {"Low": (0.0, 0.2), "Moderate": (0.2, 0.4), "High": (0.4, 0.5 + 0.2 / 3), "Extreme": (0.5 + 0.2 / 3, 1.0)}),
    ([1, 1, 1, 1, 0.2, 0.5, 0.7], {},
     {"Base": (-1e-6, 0.2), "Level_1": (0.2, 0.4), "Level_2": (0.4, 0.5 + 0.2 / 3),
      "Level_3": (0.5 + 0.2 / 3, 1.08)}),
    ([-3, -3, -3, 1, 2], {"n_bins": 2},
     {"Base": (-3.0, 1.0), "Level_1": (1.0, 2.5)}),
    ([0, 1, 1, 0], CALLER, {"Low": (-1e-6, 1e-6), "Moderate": (1 - 1e-6, 1 + 1e-6)}),
    ([2.0, 2.0, 2.0], {}, {"Negative": (2 - 1e-6, 2 + 1e-6), "Positive": (2 - 1e-6, 2 + 1e-6)}),
    ([1, 2, 5, 5, 5, 5, 9, 9], {},   # the median holds exactly half: general regime
     {"Level_1": (1.0, 4.25), "Level_2": (4.25, 5.0), "Level_3": (5.0, 6.0), "Level_4": (6.0, 9.8)}),
    (list(np.arange(1.0, 10.0)), {"n_bins": 1}, {"Level_1": (1.0, 9.8)}),
    ([0.5, 1.0, 1.5, 2.0], {"labels": ["a", "a", "b", "c"]}, {"a": (0.875, 1.25), "b": (1.25, 1.625),
                                                             "c": (1.625, 2.15)}),
])
def test_label_bins(values, kwargs, expected):
    eng = engine_with(EchoNet())
    y = np.array(values, dtype=float)
    bins = eng.derive_bins_from_data(y, **kwargs)
    assert list(bins) == list(expected)
    for key, (lo, hi) in expected.items():
        assert bins[key] == pytest.approx((lo, hi), abs=1e-12)


@pytest.mark.parametrize("values, kwargs", [
    ([1, 1, 1, 1, 0.2, 0.5, 0.7], CALLER),          # dominant value on the top edge
    ([1, 1, 1, 1, 0.2, 0.5, 0.7], {}),
    ([-3, -3, -3, 1, 2], {}),                        # dominant value below the default base
    ([0, 0, 0, 0, 0, 0.2, 0.4, 0.6, 0.8], CALLER),
    ([0.1, 0.2, 0.3, 0.4, 1.0], CALLER),             # maximum on the closed top edge
    ([5, 5, 5, 1, 2], {"n_bins": 1}),
])
def test_every_observed_value_falls_in_exactly_one_bin(values, kwargs):
    eng = engine_with(EchoNet())
    y = np.array(values, dtype=float)
    shares = eng._label_confidence_empirical(y, eng.derive_bins_from_data(y, **kwargs))
    assert sum(shares.values()) == pytest.approx(1.0)


def test_label_bins_of_nothing():
    with pytest.raises(IndexError):
        engine_with(EchoNet()).derive_bins_from_data(np.array([]))


# ---- architecture summary -----------------------------------------------------------------

def test_architecture_summary_box(capsys):
    net = cim.LSTMNetwork(Pipeline(), 1, 32, 1)
    eng = cim.LSTMEngine(Pipeline(), net)
    with pytest.raises(AttributeError):
        eng.architectural_summary(net)   # no output layer before the first pass
    assert capsys.readouterr().out == ""
    net.forward(np.ones((2, 1)))
    eng.architectural_summary(model=net)
    out = capsys.readouterr().out.split("\n")
    rule = "─" * 41
    assert out[:11] == [
        "",
        "┌" + rule + "┐",
        "  │          LSTM Architecture Summary      │",
        "  ├" + rule + "┤",
        " │  Input  size   : " + "1".ljust(24) + " " * 16 + "│",
        " │  Hidden size   : " + "32".ljust(24) + " " * 16 + "│",
        " │  Output size   : " + "1".ljust(24) + " " * 16 + "│",
        " │  LSTM   params : " + "4,352".ljust(24) + " " * 8 + "│",
        " │  Linear params : " + "33".ljust(24) + " " * 7 + "│",
        " │  Total  params : " + "4,385".ljust(24) + " " * 11 + "│",
        "  └" + rule + "┘",
    ]
