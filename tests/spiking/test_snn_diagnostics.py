"""Layer statistics, report and health check, the tracker, confidence and calibration."""
import math

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def run_net(seed=0, hidden=(6,), dropout=True):
    rng = np.random.default_rng(seed)
    layers, width = [], 4
    for h in hidden:
        layers.append(cim.LIFDenseLayer(width, h, rng=rng, weight_scale=3.0))
        if dropout:
            layers.append(cim.SpikeDropout(0.2, rng=rng))
        width = h
    layers.append(cim.ReadoutLayer(width, 3, rng=rng))
    net = cim.SNNNetwork(layers, rng=rng)
    net.forward((rng.random((5, 3, 4)) < 0.5) * 1.0)
    return net


# ---- statistics and report -------------------------------------------------------------------

def test_firing_stats_and_report_entries():
    net = run_net(hidden=(6, 5))
    layer = net.layers[0]
    hist = layer._cache["spike_hist"]
    stats = cim.layer_firing_stats(layer)
    per = hist.mean(axis=(0, 1))
    assert list(stats) == ["mean_rate", "min_rate", "max_rate", "std_rate", "per_neuron_rate", "n_neurons",
                           "n_dead", "n_saturated", "threshold"]
    np.testing.assert_allclose(stats["per_neuron_rate"], per)
    assert stats["std_rate"] == pytest.approx(per.std()) and stats["n_neurons"] == 6
    assert stats["n_dead"] == int((per < 1e-4).sum()) and type(stats["n_dead"]) is int
    report = cim.network_report(net)
    assert [e["index"] for e in report] == [0, 2, 4]
    assert len(report[0]) == 17 and len(report[1]) == 17 and len(report[-1]) == 8
    assert "mean_rate" not in report[-1]
    layer.grad_b = None
    assert "grad_b_norm" not in cim.grad_norm_stats(layer)
    layer.grad_W = None
    assert cim.grad_norm_stats(layer) == {"grad_W_norm": None}
    with pytest.raises(TypeError, match="layer_firing_stats expects a LIFDenseLayer"):
        cim.layer_firing_stats(net.layers[-1])
    with pytest.raises(RuntimeError, match="call forward\\(\\) first"):
        cim.layer_firing_stats(cim.LIFDenseLayer(2, 2))


def test_dead_and_saturated_thresholds_are_strict():
    layer = cim.LIFDenseLayer(1, 3)
    hist = np.zeros((10, 1000, 3))
    hist[0, 0, 0] = 1.0                     # rate exactly 1e-4: not dead
    hist[:, :, 2] = 1.0
    hist[:, :100, 2] = 0.0                  # rate exactly 0.99: not saturated
    layer._cache = {"spike_hist": hist}
    s = cim.layer_firing_stats(layer)
    assert (s["n_dead"], s["n_saturated"]) == (1, 0)


def test_print_report_lines(capsys):
    report = [
        {"index": 0, "type": "LIFDenseLayer", "mean_rate": 0.1234, "min_rate": 0.0, "max_rate": 0.5, "std_rate": 0.05,
         "n_dead": 1, "n_neurons": 8, "n_saturated": 0, "threshold": 1.0, "norm": 2.34567,
         "grad_W_norm": 0.012345678901234568},
        {"index": 2, "type": "ReadoutLayer", "norm": 1.0, "grad_W_norm": None},
        {"index": 3, "type": "AVeryLongLayerClassName", "norm": 1.0, "grad_W_norm": 0.5},
    ]
    cim.print_report(report)
    assert capsys.readouterr().out.splitlines() == [
        "[0] LIFDenseLayer  rate(mean/min/max/std)=0.123/0.000/0.500/0.050  dead=1/8  saturated=0/8"
        "  thresh=1.000  |W|=2.346  |gW|=0.012345678901234568",
        "[2] ReadoutLayer   |W|=1.000  |gW|=None",
        "[3] AVeryLongLayerClassName |W|=1.000  |gW|=0.5",
    ]


def entry(**kw):
    base = {"index": 0, "type": "LIFDenseLayer", "mean_rate": 0.15, "n_dead": 0, "n_saturated": 0,
            "n_neurons": 10, "norm": 1.0, "grad_W_norm": 0.1}
    base.update(kw)
    return base


@pytest.mark.parametrize("kw, args, expected", [
    ({"mean_rate": 0.075}, {}, []),
    ({"mean_rate": 0.225}, {},
     ["layer 0 (LIFDenseLayer): mean firing rate 0.225 is outside [0.075, 0.225] around target 0.15"]),
    ({"mean_rate": float("nan")}, {},
     ["layer 0 (LIFDenseLayer): mean firing rate nan is outside [0.075, 0.225] around target 0.15"]),
    ({"grad_W_norm": None}, {}, []),
    ({"grad_W_norm": 0.0}, {}, []),
    ({"grad_W_norm": float("nan")}, {}, ["layer 0 (LIFDenseLayer): grad_W contains NaN/Inf"]),
    ({"grad_W_norm": float("-inf")}, {}, ["layer 0 (LIFDenseLayer): grad_W contains NaN/Inf"]),
    ({"norm": 12.345}, {"max_weight_norm": 10.0}, ["layer 0 (LIFDenseLayer): weight norm 12.35 exceeds 10.0"]),
    ({"norm": 10.0}, {"max_weight_norm": 10}, []),
    ({"n_dead": 2, "n_saturated": 1, "mean_rate": 0.9}, {"target_rate": 1}, [
        "layer 0 (LIFDenseLayer): 2/10 neurons are dead (never fire)",
        "layer 0 (LIFDenseLayer): 1/10 neurons are saturated (fire almost every step)",
    ]),
    ({"n_dead": 2, "mean_rate": 0.0}, {}, [
        "layer 0 (LIFDenseLayer): 2/10 neurons are dead (never fire)",
        "layer 0 (LIFDenseLayer): mean firing rate 0.000 is outside [0.075, 0.225] around target 0.15",
    ]),
])
def test_check_health(kw, args, expected):
    assert cim.check_health([entry(**kw)], **args) == expected


# ---- tracker -----------------------------------------------------------------------------------

class FakeNet:
    """A network whose hidden layer fired at given mean rates (one pass per record)."""

    def __init__(self, rates):
        self.hidden = cim.LIFDenseLayer(1, 10)
        self.layers = [self.hidden, cim.SpikeDropout(), cim.ReadoutLayer(10, 2)]
        self.rates = list(rates)

    def fire(self):
        rate = self.rates.pop(0)
        hist = np.zeros((10, 10, 10))
        hist.reshape(-1)[: int(round(rate * 1000))] = 1.0
        self.hidden._cache = {"spike_hist": hist}


def test_tracker_example_summary(capsys):
    net = FakeNet([0.10, 0.12, 0.15])
    t = cim.DiagnosticsTracker()
    for epoch, loss, acc in [(1, 1.2, 0.5), (2, 0.9, 0.62), (3, 0.75, 0.705)]:
        net.fire()
        t.record(net, epoch, loss, acc)
    assert list(t.per_layer) == [0, 2]
    assert t.per_layer[2]["type"] == "ReadoutLayer" and t.per_layer[2]["mean_rate"] == [None] * 3
    t.summary(2)
    assert capsys.readouterr().out.splitlines() == [
        "[=] Epochs recorded: 3",
        "[=] loss: 1.2000 -> 0.7500",
        "[=] test_acc: 50.0% -> 70.5%",
        "[=] layer 0 last 2 epochs -- rate: ['0.120', '0.150']  threshold: ['1.000', '1.000']",
    ]
    t.summary(0)
    assert "last 3 epochs" in capsys.readouterr().out


def test_tracker_missing_values_and_failed_report(capsys):
    t = cim.DiagnosticsTracker()
    t.summary()
    assert capsys.readouterr().out == "[=] Epochs recorded: 0\n"
    net = FakeNet([0.1, 0.2])
    net.fire()
    t.record(net, 1)
    net.fire()
    t.record(net, 2, 0.5, 0.25)
    t.summary()
    out = capsys.readouterr().out.splitlines()
    assert out[1] == "[=] loss: 0.5000 -> 0.5000" and out[2] == "[=] test_acc: 25.0% -> 25.0%"
    with pytest.raises(RuntimeError):
        t.record(cim.SNNNetwork([cim.LIFDenseLayer(2, 2), cim.ReadoutLayer(2, 2)]), 3)
    assert len(t.epochs) == 3 and len(t.per_layer[0]["mean_rate"]) == 2


# ---- softmax and confidence --------------------------------------------------------------------

def test_softmax_and_confidence_records():
    logits = np.array([[1000.0, 1000.0, 1000.0, 1000.0], [2.0, 1.0, 0.0, -1.0]])
    probs = cim.softmax_probs(logits)
    np.testing.assert_allclose(probs[0], 0.25)
    np.testing.assert_allclose(probs, cim.softmax_probs(logits - 3.0), atol=1e-15)
    hot = cim.predict_with_confidence(logits, temperature=0.5, class_names={0: "a"})
    assert [r["pred_name"] for r in hot] == ["a", "a"]
    recs = cim.predict_with_confidence(logits)
    assert list(recs[0]) == ["pred_index", "pred_name", "confidence", "probs", "entropy", "entropy_frac"]
    assert recs[0]["pred_index"] == 0 and recs[0]["pred_name"] == 0
    assert recs[0]["entropy"] == pytest.approx(math.log(4)) and isinstance(recs[0]["entropy_frac"], np.float64)
    assert recs[1]["probs"].base is not None   # a row of the probability array
    flat = cim.predict_with_confidence(logits, temperature=10.0)[1]["entropy"]
    assert flat > recs[1]["entropy"]
    assert cim.predict_with_confidence(np.zeros((0, 3))) == []
    with pytest.raises(ValueError):
        cim.predict_with_confidence(np.zeros((2, 2, 2)))


class FixedEncoder:
    def __init__(self):
        self.calls = 0

    def encode(self, x):
        self.calls += 1
        return np.asarray(x)


class FixedNet:
    """forward returns the logits of given probabilities, one per pass."""

    def __init__(self, rows):
        self.rows = list(rows)
        self.training = False
        self.modes = []

    def train(self):
        self.training = True
        self.modes.append("train")

    def eval(self):
        self.training = False
        self.modes.append("eval")

    def forward(self, spikes):
        return np.log(np.asarray(self.rows.pop(0), dtype=float))


def test_mc_confidence_records_and_modes():
    net = FixedNet([[[0.7, 0.2, 0.1]]])
    recs = cim.mc_confidence(net, FixedEncoder(), np.zeros((1, 2)), n_samples=1, class_names={1: "x"})
    r = recs[0]
    assert list(r) == ["pred_index", "pred_name", "confidence", "confidence_std", "probs", "probs_std", "entropy",
                       "entropy_frac", "n_samples"]
    assert (r["pred_index"], r["pred_name"], r["n_samples"]) == (0, "Unknown", 1)
    assert r["confidence"] == pytest.approx(0.7) and r["confidence_std"] == 0.0 and not r["probs_std"].any()
    assert r["entropy"] == pytest.approx(0.8018, abs=1e-4) and r["entropy_frac"] == pytest.approx(0.7298, abs=1e-4)
    assert net.modes == ["train", "eval"] and net.training is False
    net = FixedNet([[[0.6, 0.4]], [[0.2, 0.8]]])
    net.training = True
    r = cim.mc_confidence(net, FixedEncoder(), np.zeros((1, 2)), n_samples=2, enable_dropout=False)[0]
    assert net.modes == ["eval", "train"]
    assert r["pred_index"] == 1 and r["confidence"] == pytest.approx(0.6)
    assert r["confidence_std"] == pytest.approx(0.2)
    with pytest.raises(ValueError):
        cim.mc_confidence(FixedNet([]), FixedEncoder(), np.zeros((1, 2)), n_samples=0)


# ---- temperature and calibration -----------------------------------------------------------------

def test_temperature_scaler():
    rng = np.random.default_rng(0)
    logits = rng.normal(size=(200, 4)) * 8.0
    labels = rng.integers(0, 4, 200)            # confident and often wrong
    ts = cim.TemperatureScaler()
    assert ts.temperature == 1.0
    assert ts.fit(logits, labels, n_steps=0) == 1.0
    T = ts.fit(logits, labels)
    assert T > 1.0 and ts.temperature == T and ts.fit(logits, labels) == T
    np.testing.assert_array_equal(ts.apply(logits).argmax(1), logits.argmax(1))
    right = cim.TemperatureScaler().fit(logits, logits.argmax(1), lr=1.0, n_steps=500)
    assert 0.001 <= right < 0.05
    nll = cim.TemperatureScaler._nll(logits, labels, 2.0)
    p = cim.softmax_probs(logits, 2.0)[np.arange(200), labels]
    assert nll == pytest.approx(-np.mean(np.log(p + 1e-12)))


@pytest.mark.parametrize("probs, labels, n_bins, ece", [
    ([[0.75, 0.25]] * 4, [0, 0, 0, 1], 10, 0.0),
    ([[0.75, 0.25]] * 4, [0, 0, 1, 1], 10, 0.25),
    (np.zeros((0, 2)), [], 10, 0.0),
    ([[0.75, 0.25]] * 4, [0, 0, 1, 1], 0, 0.0),
])
def test_expected_calibration_error(probs, labels, n_bins, ece):
    assert cim.expected_calibration_error(np.asarray(probs, dtype=float), labels, n_bins) == pytest.approx(ece)


def test_reliability_bins():
    probs = np.array([[0.5, 0.5], [1.0, 0.0], [0.95, 0.05]])
    centres, acc, conf, counts = cim.reliability_diagram_data(probs, [0, 0, 1])
    np.testing.assert_allclose(centres, np.arange(10) / 10 + 0.05)
    assert counts.tolist() == [0, 0, 0, 0, 1, 0, 0, 0, 0, 2] and counts.dtype.kind == "i"
    assert acc[4] == 1.0 and acc[9] == 0.5 and conf[9] == pytest.approx(0.975)
    assert np.isnan(acc[0]) and np.isnan(conf[0])
    empty = cim.reliability_diagram_data(np.zeros((2, 2)), [0, 1], 0)
    assert all(len(a) == 0 for a in empty)


def test_confidence_report_lines(capsys):
    mc = {"pred_name": "walking", "confidence": 0.875, "confidence_std": 0.032, "entropy_frac": 0.3986,
          "probs": np.array([0.101, 0.024, 0.875])}
    single = {"pred_name": 1, "confidence": 0.5, "entropy_frac": 0.9, "probs": np.array([0.3, 0.5, 0.2])}
    names = cim.print_confidence_report([single] * 7 + [mc], max_print_threshold=8)
    lines = capsys.readouterr().out.splitlines()
    assert lines[-1] == ("[>] Sample   7 -> predicted=walking  || Confidence=87.5%  (±3.2%)  || Entropy=40%"
                         "  || Top-3: [2:87.5%, 0:10.1%, 1:2.4%]")
    assert lines[0] == "[>] Sample   0 -> predicted=1  || Confidence=50.0%  || Entropy=90%  || Top-3: [1:50.0%, 0:30.0%, 2:20.0%]"
    assert names == [1] * 7 + ["walking"]
    assert cim.print_confidence_report([single] * 60) == [1] * 60
    assert len(capsys.readouterr().out.splitlines()) == 50
    cim.print_confidence_report([single], top_k=0, max_print_threshold=1)
    assert capsys.readouterr().out.rstrip().endswith("Top-0: []")
    assert cim.print_confidence_report([single], max_print_threshold=0) == [1]
    assert capsys.readouterr().out == ""
