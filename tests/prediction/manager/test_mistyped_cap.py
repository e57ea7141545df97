"""A mistyped instruction-set cap (CIM_KERNEL_ISA) is what every manager road reports when a
restored pipeline is asked under it: the regular road prints the cap's error and answers [],
the advanced road prints it as the failure of all its roads and answers (None, None, 0.0), and
the async manager's predict prints it and answers None. The cap is read once per process, so
the pipeline is trained and saved in one child and asked in another, under the cap."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

CHILD = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import CorvantisIntegratedModule as cim

    pairs = ([(f"{f}.py - {w} - Code", "code") for f in ("main", "utils", "app") for w in ("api", "plan", "notes")]
             + [(f"Re: {w} - {n}@mail.test - Mail", "mail") for w in ("budget", "plan", "notes")
                for n in ("ana", "ben", "jo")])
    label_map = {"code": 0, "mail": 1}
    titles = ["server.py - api - Code", "Re: invoice - ana@mail.test - Mail"]
    with contextlib.redirect_stdout(io.StringIO()):
        p = cim.IntegratedPipeline(memory_name="capped")
        p.autonomous = True
        if sys.argv[1] == "train":
            p.integrated_training(titles=pairs, label_map=dict(label_map))
            p.save_weights(p.memory_name)
            sys.exit(0)
        assert p.load_model_memory()[0]
        manager = cim.PipelinePredictionManager(p)
        server = cim.PipelineAsyncManager(p, None, security_level=cim.SecurityLevel.DEVELOPMENT)
        server.config.max_cpu_percent = 100
        server.config.max_memory_percent = 100
    out = {}
    for road, call in (("regular", lambda: manager.regular_prediction_method(titles, dict(label_map), [])),
                       ("advanced", lambda: list(manager.advanced_prediction_method(titles, dict(label_map), []))),
                       ("async", lambda: server.predict(titles[0]))):
        said = io.StringIO()
        with contextlib.redirect_stdout(said):
            got = call()
        out[road] = [got, said.getvalue()]
    server.stop(force=True)
    print("@@" + json.dumps(out))
    """
)


def child(step, folder, cap=None):
    env = dict(os.environ, CIM_DB_DIR=str(folder))
    env.pop("CIM_KERNEL_ISA", None)
    if cap is not None:
        env["CIM_KERNEL_ISA"] = cap
    proc = subprocess.run([sys.executable, "-c", CHILD, step], cwd=folder, env=env, capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    folder = tmp_path_factory.mktemp("capped")
    child("train", folder)
    return folder


@pytest.mark.parametrize("cap", ["AVX2", "avx-512"])
def test_every_manager_road_reports_the_cap_by_name(saved, cap):
    line = next(l for l in child("ask", saved, cap).splitlines() if l.startswith("@@"))
    got = json.loads(line[2:])
    named = f"CIM_KERNEL_ISA='{cap}' is no instruction-set cap: use avx512, avx2 or portable"
    failure = {"regular": ([], "[=] Error during prediction: "), "advanced": ([None, None, 0.0],
               "[= ! =] Error in all prediction method: "), "async": (None, "[-] Error in predict function: ")}
    for road, (answer, said) in got.items():
        want, prefix = failure[road]
        assert answer == want, (road, answer)
        # The road's own failure line names the cap, not an error of a later step.
        last = [l for l in said.splitlines() if l.startswith(prefix)]
        assert last and named in last[-1], (road, said[-2000:])
        assert "too many values to unpack" not in said and "list index out of range" not in said, (road, said[-2000:])
