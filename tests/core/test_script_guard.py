import subprocess
import sys
import textwrap

import pytest

CRASH = "|| Program Crashed...,  Error: "


def run(args, tmp_path):
    return subprocess.run([sys.executable, *args], cwd=tmp_path, capture_output=True, text=True, timeout=120)


def test_python_dash_m_reports_the_missing_demonstration(tmp_path):
    proc = run(["-m", "CorvantisIntegratedModule"], tmp_path)
    assert proc.returncode == 0
    lines = proc.stdout.splitlines()
    assert len(lines) == 3 and all(line.startswith("[=] ") for line in lines[:2])
    assert lines[2] == CRASH + "module 'CorvantisIntegratedModule' has no attribute 'PermissiveTest'"
    assert proc.stderr.startswith("Traceback (most recent call last):")
    assert proc.stderr.rstrip().splitlines()[-1].startswith("AttributeError:")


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

GUARD_CASES = {
    "value error": ("raise ValueError('bad label file')", [CRASH + "bad label file", "@@ finished"],
                    "ValueError: bad label file", 0),
    "security error": ("raise m.SecurityError('denied')", [CRASH + "denied", "@@ finished"],
                       "SecurityError: denied", 0),
    "normal end": ("return None", ["@@ finished"], None, 0),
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
