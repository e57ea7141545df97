"""The instruction-set cap (CIM_KERNEL_ISA): every kernel family built for several
instruction sets takes the road the cap allows, and a cap that is no road is refused by name,
from every family's first call, without crashing the interpreter. Each case runs in a child,
since the cap is read once per process."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

ROADS = ["portable", "avx2", "avx512"]
# The widest build each family has.
WIDEST = {"mlp": "avx512", "transformer": "avx512", "ensemble": "avx2", "memory": "avx2", "spiking": "avx2"}

# One call per family that reaches its kernels, then the report itself.
CALLS = textwrap.dedent(
    """
    import json
    import numpy as np
    import CorvantisIntegratedModule as cim

    rng = np.random.default_rng(0)

    def ensemble():
        e = cim.WeightedEnsemblePredictor.__new__(cim.WeightedEnsemblePredictor)
        return cim.WeightedEnsemblePredictor.anisotropy_measurement(e, rng.random((2, 2, 6, 6)))

    calls = {
        "mlp": lambda: cim.Dense(8, 4, seed=0).forward(rng.normal(size=(5, 8))),
        "transformer": lambda: cim.Transformer(20, d_model=8, n_heads=2, num_classes=3).forward(np.array([[1, 2]])),
        "memory": lambda: [cim.HNSW(4, seed=0).insert(v) for v in rng.random((3, 4))],
        "spiking": lambda: cim.LIFDenseLayer(4, 3, rng=np.random.default_rng(1)).forward(rng.normal(size=(2, 5, 4))),
        "ensemble": ensemble,
        "report": cim._core._kernel_isa,
    }
    out = {}
    for name, call in calls.items():
        try:
            got = call()
            out[name] = ["ok", got if name == "report" else None]
        except Exception as e:
            out[name] = [type(e).__name__, str(e)]
    print("@@" + json.dumps(out))
    """
)


def run_with_cap(cap):
    env = dict(os.environ)
    if cap is None:
        env.pop("CIM_KERNEL_ISA", None)
    else:
        env["CIM_KERNEL_ISA"] = cap
    proc = subprocess.run([sys.executable, "-c", CALLS], env=env, capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    line = next(line for line in proc.stdout.splitlines() if line.startswith("@@"))
    return json.loads(line[2:])


@pytest.fixture(scope="module")
def machine():
    got = run_with_cap(None)
    assert all(v[0] == "ok" for v in got.values()), got
    report = got["report"][1]
    assert report["cap"] is None and report["machine"] in ROADS
    # No cap: each family takes the widest road that the machine runs and it has a build for.
    for family, widest in WIDEST.items():
        assert report[family] == ROADS[min(ROADS.index(report["machine"]), ROADS.index(widest))], report
    return report["machine"]


@pytest.mark.parametrize("cap", ["", "portable", "avx2", "avx512"])
def test_each_family_takes_the_road_the_cap_allows(machine, cap):
    got = run_with_cap(cap)
    assert all(v[0] == "ok" for v in got.values()), got
    report = got["report"][1]
    assert report["cap"] == (cap or None) and report["machine"] == machine
    # A cap above the machine's best is the machine's best; empty is no cap.
    limit = ROADS.index(cap) if cap else len(ROADS) - 1
    for family, widest in WIDEST.items():
        want = ROADS[min(limit, ROADS.index(machine), ROADS.index(widest))]
        assert report[family] == want, (family, report)
    assert set(report) == set(WIDEST) | {"cap", "machine"}  # no family goes unreported


@pytest.mark.parametrize("cap", ["AVX2", "avx2 ", "sse4", "native", "avx-512", "0"])
def test_a_cap_that_is_no_road_is_refused_by_name_from_every_family(cap):
    got = run_with_cap(cap)  # the import itself does not read the cap: it succeeds
    for name, (kind, text) in got.items():
        assert kind == "ValueError", (name, kind, text)
        assert f"CIM_KERNEL_ISA='{cap}'" in text and "avx512, avx2 or portable" in text, (name, text)


@pytest.mark.parametrize("cap, shown", [("\udcffavx2", r"\xffavx2"), ("avx\udcc3", r"avx\xc3"), ("é\t", r"é\x09")])
def test_a_cap_that_is_no_text_is_refused_by_name_with_its_bytes_shown(cap, shown):
    # A value the locale cannot decode reaches the child as its raw bytes (\udcXX: one byte).
    got = run_with_cap(cap)
    for name, (kind, text) in got.items():
        assert kind == "ValueError", (name, kind, text)
        assert f"CIM_KERNEL_ISA='{shown}'" in text and "avx512, avx2 or portable" in text, (name, text)
