import math
import sys
import types

import numpy as np
import pytest


class Cache:
    def __init__(self, similarity):
        self.similarity = similarity
        self.calls = []

    def lookup(self, x_mlp=None, input_ids=None):
        self.calls.append((x_mlp, input_ids))
        return None if self.similarity is None else {"similarity": self.similarity}


@pytest.fixture
def gate_pipe(pipe):
    def make(aniso=0.5, cme=0.2, memory=None, similarity=None, final=0.0, threshold=0.45, freeze=False, peer=0.5):
        pipe.anisotropy_measurement = lambda x: aniso
        pipe.CME_Encoder = lambda x: cme
        pipe.model_memory_gate = lambda ids, x: memory
        pipe.accurate_cache_lookup = Cache(similarity)
        pipe.final_conf_score = final
        pipe.confidence_threshold = threshold
        pipe.freeze_learning = freeze
        pipe.peer_assistance_threshold = peer
        return pipe

    return make


def expected_threshold(aniso, cme):
    agreement = (1 - 1 / (1 + math.exp(-aniso))) * (1 / (1 + math.exp(-cme))) + 1e-5
    return aniso * agreement


def test_threshold_derived_from_scores(gate_pipe, capsys):
    p = gate_pipe(aniso=0.5, cme=0.2)
    assert p.training_necessary_condition([[1, 2]], [[0.1]]) is False
    assert p.confidence_threshold == pytest.approx(expected_threshold(0.5, 0.2))
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("[||] Confidence threshold set to: 0.1")
    assert out[-1] == "[==] Final Decision on Training: Suitable for training."
    assert (p.unsuitable_tolerance, p.unsuitable_conditions, p.unsuitable_peer_request) == (False, False, False)
    assert p.accurate_cache_lookup.calls == [([[0.1]], [[1, 2]])]


@pytest.mark.parametrize("aniso, cme", [(float("nan"), 0.1), (0.3, float("nan")), (float("inf"), 0.1)])
def test_non_finite_threshold_becomes_default(gate_pipe, aniso, cme):
    p = gate_pipe(aniso=aniso, cme=cme)
    p.training_necessary_condition([[1]], [[1]])
    assert p.confidence_threshold == 0.45


@pytest.mark.parametrize(
    "kwargs, flags",
    [
        (dict(memory=[1], similarity=0.95), (True, False, True)),
        (dict(memory=[1], similarity=0.9499), (False, False, True)),
        (dict(memory=None, similarity=1.0, peer=5.0), (False, False, False)),
        (dict(memory=[1], similarity=None, peer=0.0), (False, False, False)),
        (dict(aniso=0.9, final=0.5, threshold=0.45), (False, True, False)),
        (dict(aniso=0.9, final=0.5, threshold=0.5), (False, False, False)),
        (dict(freeze=True), (False, True, False)),
        (dict(aniso=-6.0, cme=6.0), (True, False, False)),  # agreement above 0.75
    ],
)
def test_flags_stored_and_decision(gate_pipe, capsys, kwargs, flags):
    p = gate_pipe(**kwargs)
    decision = p.training_necessary_condition([[1, 2]], [[0.1]])
    assert (p.unsuitable_tolerance, p.unsuitable_conditions, p.unsuitable_peer_request) == flags
    assert decision is any(flags)
    out = capsys.readouterr().out
    assert ("[==] Unsuitable training condition detected! Tolerance: " in out) == any(flags)


@pytest.mark.parametrize(
    "seq, kwargs, verdict, reason",
    [
        (np.zeros((9, 5)), {}, False, "only 9 samples (need >= 10) — too little data"),
        (np.zeros((10, 2)), {}, False, "sequence length T=2 (need >= 3) — attention has too few positions"),
        ([[1, 2]] * 12 + [[1]], {}, False, "sequence length T=1 (need >= 3)"),
        (5, {}, False, "only 0 samples (need >= 10)"),
        (np.zeros((10, 3)), {"aniso": 0.2}, False, "anisotropy=0.2000 (need >= 0.35) — data lacks directional"),
        (np.zeros((10, 3)), {"aniso": 0.35, "ram": None}, True, "n=10, T=3, anisotropy=0.3500 — sufficient structure"),
        (np.zeros((10, 3)), {"aniso": 0.5, "avail": 79.6}, False, "only 80MB RAM available (need >= 80MB headroom)"),
        (np.zeros((10, 3)), {"aniso": 0.5, "avail": 80.0}, True, "n=10, T=3, anisotropy=0.5000"),
    ],
)
def test_should_train_transformer(pipe, monkeypatch, seq, kwargs, verdict, reason):
    measured = []
    pipe.anisotropy_measurement = lambda x: measured.append(1) or kwargs.get("aniso", 0.5)
    queried = []
    avail = kwargs.get("avail", 1e6)
    fake = types.SimpleNamespace(virtual_memory=lambda: queried.append(1) or types.SimpleNamespace(available=avail * 1048576))
    monkeypatch.setitem(sys.modules, "psutil", fake)
    ram = kwargs.get("ram", 80)
    ok, why = pipe._should_train_transformer(seq, None, ram_headroom_mb=ram)
    assert ok is verdict and why.startswith(reason)
    assert bool(measured) == ("anisotropy" in reason or ok or "RAM" in reason)
    assert bool(queried) == (ram is not None and ("RAM" in reason or ok))


def test_memory_facility_absent_skips_the_memory_test(pipe, monkeypatch):
    pipe.anisotropy_measurement = lambda x: 0.5
    monkeypatch.setitem(sys.modules, "psutil", None)  # importing it fails
    ok, why = pipe._should_train_transformer(np.zeros((10, 3)), None)
    assert ok is True and why.startswith("n=10, T=3, anisotropy=0.5000")
