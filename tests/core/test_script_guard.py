import importlib.resources
import subprocess
import sys
import textwrap

import pytest

CRASH = "|| Program Crashed...,  Error: "


def run(args, tmp_path):
    return subprocess.run([sys.executable, *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)


# The demonstration with stand-ins for the pipeline and the two test blocks, over the
# real prediction manager, run as `python -m` runs it with no terminal input.
NO_TERMINAL = textwrap.dedent(
    """
    import runpy, CorvantisIntegratedModule as m

    class Pipeline:
        error_decay = 0.9

        def __init__(self, *args, **kwargs):
            self.distribution = type("Link", (), {})()
            self.trained = False
            self.timeout = 120

        def __getattr__(self, name):
            if name.startswith(("train", "initialize_")):
                return lambda *a, **k: print("@@", name)
            raise AttributeError(name)

    class Manager(m.PipelinePredictionManager):
        def advanced_prediction_method(self, *a, **k):
            print("@@ advanced")

        def regular_prediction_method(self, *a, **k):
            print("@@ regular")

    m.IntegratedPipeline = Pipeline
    m.PipelinePredictionManager = Manager
    m.AsyncWrappertest = lambda *a: print("@@ async")
    m.initiate_cohesive_agent_deployment_test = lambda *a, **k: print("@@ deployment", a[6:10], a[10].label_map == a[2])
    runpy.run_module("CorvantisIntegratedModule", run_name="__main__")
    """
)


def test_python_dash_m_without_a_terminal_answers_for_itself_and_finds_the_shipped_file(tmp_path):
    shipped = importlib.resources.files("CorvantisIntegratedModule").joinpath("ManualsTraining.txt")
    rows = shipped.read_text().splitlines()
    assert rows[0] == "window_title,label"
    proc = subprocess.run([sys.executable, "-c", NO_TERMINAL], cwd=tmp_path, capture_output=True, text=True,
                          timeout=120, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0 and proc.stderr == ""
    out = proc.stdout.splitlines()
    assert f"✅ Found CSV at: {shipped}" in out
    assert out.count(f"✅ Loaded {len(rows) - 1} labeled examples") == 2  # the manager's and the script's
    steps = [line for line in out if line.startswith(("@@", "|| Insert", "|| Allow", "|| Do you"))]
    training = ["@@ initialize_lstm_model", "@@ initialize_mlp_model", "@@ initialize_transformer_model",
                "@@ initialize_lstm_model", "@@ train_lstm", "@@ train_mlp_model", "@@ train_transformer"]
    assert steps == [
        "|| Insert Filename (press N to skip): N",
        "|| Insert Title name you have in your file (press N to skip): N",
        "|| Insert Label name you have in your file (press N to skip): N",
        "|| Insert Agent ID for distributed inference (press N to skip): N",
        "|| Insert Memory name: ",
        "|| Insert SSL certificate file (press N to skip): N",
        "|| Insert SSL key file (press N to skip): N",
        "@@ train", *training,
        "|| Allow Hybrid prediction test? [Y/N]: Y", "@@ advanced", "@@ advanced", "@@ regular", "@@ regular",
        "|| Do you want to test the Asynchronous wrapper for multiple predictions? [Y/N]: Y", "@@ async",
        "|| Do you want to test the Cohesive Agent Deployment with Async Manager? [Y/N]: Y",
        "@@ deployment ('local', 'ManualsTraining.txt', 'window_title', 'label') True",
        "|| Allow Hybrid prediction test? [Y/N]: N",
        "|| Do you want to test the Asynchronous wrapper for multiple predictions? [Y/N]: N",
        "|| Do you want to test the Cohesive Agent Deployment with Async Manager? [Y/N]: N",
    ]
    assert out[-1] == "|| Program Prediction test aborted!"
    assert list(tmp_path.iterdir()) == []


# A stand-in demonstration that ends with `raises`; the guard runs as `python -m` runs it.
RUNNER = textwrap.dedent(
    """
    import runpy, CorvantisIntegratedModule as m
    def PermissiveTest(*args, **kwargs):
        print("called with", args, kwargs, m.logger.name)
        {raises}
    m.PermissiveTest = PermissiveTest
    runpy.run_module("CorvantisIntegratedModule", run_name="__main__")
    print("@@ finished")
    """
)

# A crash is reported and ends the run with status 1; a normal end with 0.
GUARD_CASES = {
    "value error": ("raise ValueError('bad label file')", [CRASH + "bad label file"], "ValueError: bad label file", 1),
    "security error": ("raise m.SecurityError('denied')", [CRASH + "denied"], "SecurityError: denied", 1),
    "normal end": ("return None", [], None, 0),
    "system exit passes through": ("raise SystemExit(3)", [], None, 3),
    "keyboard interrupt passes through": ("raise KeyboardInterrupt", [], "KeyboardInterrupt", None),
}


@pytest.mark.parametrize("raises,stdout_tail,stderr_last,code", GUARD_CASES.values(), ids=GUARD_CASES.keys())
def test_guard(tmp_path, raises, stdout_tail, stderr_last, code):
    proc = run(["-c", RUNNER.replace("{raises}", raises)], tmp_path)
    lines = [line for line in proc.stdout.splitlines() if not line.startswith("[=] ")]
    assert lines == ["called with () {} __main__"] + stdout_tail
    if code is None:
        assert proc.returncode != 0
    else:
        assert proc.returncode == code
    if stderr_last is None:
        assert proc.stderr == ""
    else:
        assert proc.stderr.startswith("Traceback (most recent call last):")
        assert proc.stderr.rstrip().splitlines()[-1].endswith(stderr_last)
