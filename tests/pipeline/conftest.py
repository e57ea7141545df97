import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"


@pytest.fixture
def run_role(tmp_path):
    """Runs a role script in a new process, its model store in tmp_path, and returns the path of
    its answers (the script's first argument) with the record it wrote beside them as JSON."""
    def run(script, out_name, *args):
        path = tmp_path / "roles.py"
        path.write_text(f"BENCH = {str(BENCH)!r}\n" + script)
        out = str(tmp_path / out_name)
        env = dict(os.environ, CIM_DB_DIR=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
        done = subprocess.run([sys.executable, str(path), out, *args], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
        with open(out + ".json") as f:
            return out, json.load(f)
    return run
