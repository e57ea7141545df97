"""The demonstration as a user meets it: `python -m CorvantisIntegratedModule` with no
terminal, in a folder of its own. A normal run ends with status 0 and prints no traceback and
no error line for a condition that is not an error; a run that cannot keep its database
fails loudly."""
import os
import pathlib
import re
import subprocess
import sys

import pytest

import CorvantisIntegratedModule as cim

pytestmark = pytest.mark.serial

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
PACKAGE_DIR = pathlib.Path(cim.__file__).resolve().parent


def package_files():
    return {p.name for p in PACKAGE_DIR.iterdir() if p.name != "__pycache__"}


def demo(tmp_path, db_dir):
    env = dict(os.environ, CIM_DB_DIR=str(db_dir), PYTHONUNBUFFERED="1")
    return subprocess.run([sys.executable, "-m", "CorvantisIntegratedModule"], cwd=tmp_path, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=1200)


@pytest.fixture(scope="module")
def normal_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("demo")
    before = package_files()
    run = demo(folder, folder)
    run.left_in_work = sorted(p.name for p in folder.iterdir())
    run.new_in_package = sorted(package_files() - before)
    return run


def test_normal_run_ends_cleanly(normal_run):
    assert normal_run.returncode == 0, normal_run.stdout[-3000:] + normal_run.stderr[-3000:]
    assert "Traceback" not in normal_run.stdout
    assert "Traceback" not in normal_run.stderr
    assert "|| Program Crashed" not in normal_run.stdout
    out = normal_run.stdout.splitlines()
    assert out[-1] == "|| Program Prediction test aborted!"
    assert "== Cohesive Agent Deployment Successfully tested! ==" in out


# Lines that reported an error where none happened, or left out what they announce.
FALSE_LINES = {
    "unscorable rows": "Cant calculate",
    "key-value-less peer memory": "'tuple' object has no attribute 'items' problem",
    "answer missing": "Model Answer: : ",
    "restart throttle": "Start too frequent",
    "misreported load": "System CPU too high (0.0%)",
    "score without targets": "MLP Forward validation score: | loss: -0.0000",
    "report without its rows' texts": "Explainability report skipped",
}


@pytest.mark.parametrize("text", FALSE_LINES.values(), ids=FALSE_LINES.keys())
def test_no_false_error_line(normal_run, text):
    assert text not in normal_run.stdout
    assert text not in normal_run.stderr


# An exception's text printed as a line of its own ("AttributeError: ...", "ssl.SSLError: ...").
ERROR_LINE = re.compile(r"^\s*(?:[A-Za-z_]\w*\.)*[A-Z]\w*(?:Error|Exception): ", re.M)


@pytest.mark.parametrize("stream", ["stdout", "stderr"])
def test_no_exception_line(normal_run, stream):
    text = getattr(normal_run, stream)
    assert [m.group(0) for m in ERROR_LINE.finditer(text)] == [], text[-3000:]
    assert "Cant get explainability features" not in text


@pytest.mark.parametrize("text", ["auth_failure", "Authentication failed"])
def test_the_demonstration_passes_its_own_gate(normal_run, text):
    assert text not in normal_run.stdout
    assert text not in normal_run.stderr


def test_every_file_the_run_leaves_is_named_by_the_readme(normal_run):
    # The model store goes where CIM_DB_DIR says (here the working folder), so the package
    # folder gains nothing; every file in the working folder is one the README names.
    assert normal_run.new_in_package == []
    named = set(re.findall(r"`([^`\s]+)`", README.read_text(encoding="utf-8")))
    assert [name for name in normal_run.left_in_work if name not in named] == []
    assert "activity_log.db" in normal_run.left_in_work


def test_low_confidence_is_only_said_of_a_low_confidence(normal_run):
    low = re.findall(r"No model chosen for sample \d+ due to low confidence: MLP=([\d.]+)%, Transformer=([\d.]+)%, "
                     r"LSTM=([\d.]+)%", normal_run.stdout)
    # The chosen confidence (the LSTM's, or the MLP's standing in for it) is under the threshold.
    assert all(float(lstm) < 45.0 for _, _, lstm in low), low


def test_display_lines_show_the_answers(normal_run):
    answers = re.findall(r"Expectation: (.+?) \|\| Model Answer: (.+?): (✅|❌)", normal_run.stdout)
    assert answers
    assert all((expected == answer) == (mark == "✅") for expected, answer, mark in answers)


def test_cluster_agents_link_to_each_other(normal_run):
    out = normal_run.stdout
    cluster = out[out.index("=== SECURE PEER-TO-PEER CLUSTER ==="):out.index("✅ Cluster shutdown complete")]
    assert "Connection refused" not in cluster
    assert "Failed to add peer" not in cluster
    # Each agent serves on the port it announces (or says which free one it took instead),
    # counts the other agent as its one peer, and asks it.
    served = re.findall(r"\[🤖\] Agent listening on port (\d+)", cluster)
    started = re.findall(r"✅ Agent [12] started on port (\d+)", cluster)
    assert len(set(started)) == 2 and set(started) <= set(served), (served, started)
    assert re.findall(r"🔗 Connected Peers: (\d+)", cluster) == ["1", "1"]
    assert "[=/=] Asking 1 peers..." in cluster


def test_a_crash_exits_non_zero(tmp_path):
    # The database folder is a file: the model store cannot open its database.
    blocked = tmp_path / "not-a-folder"
    blocked.write_text("")
    proc = demo(tmp_path, blocked)
    assert proc.returncode != 0
    assert "|| Program Crashed...,  Error: " in proc.stdout
