import contextlib
import io
import os
import time
from pathlib import Path

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def pytest_configure(config):
    # Tests that need the machine to themselves (the whole demonstration, whose async manager
    # refuses to start on a fully busy machine) run after the parallel run: `make test` runs
    # `-m "not serial"` on every core, then `-m serial` alone.
    config.addinivalue_line("markers", "serial: needs the machine to itself; run apart from the parallel run")


@pytest.fixture(autouse=True, scope="session")
def db_dir(tmp_path_factory):
    """The model store's database lives in a temporary folder for the whole session, so no
    test writes beside the package (subprocesses inherit the setting)."""
    folder = tmp_path_factory.mktemp("db")
    before = os.environ.get("CIM_DB_DIR")
    os.environ["CIM_DB_DIR"] = str(folder)
    yield folder
    if before is None:
        os.environ.pop("CIM_DB_DIR", None)
    else:
        os.environ["CIM_DB_DIR"] = before


PACKAGE_DIR = os.path.dirname(os.path.abspath(cim.__file__))


def package_files():
    """What the package folder holds, the interpreter's bytecode cache aside."""
    return {name for name in os.listdir(PACKAGE_DIR) if name != "__pycache__"}


@pytest.fixture(autouse=True, scope="session")
def session_work_dir(tmp_path_factory):
    """Module and session fixtures work in a temporary folder too; at the end, nothing the tests
    ran has written into the package folder."""
    before_files = package_files()
    before_dir = os.getcwd()
    os.chdir(tmp_path_factory.mktemp("work"))
    yield
    os.chdir(before_dir)
    stray = sorted(package_files() - before_files)
    assert stray == [], f"tests wrote into the package folder {PACKAGE_DIR}: {stray}"


@pytest.fixture(autouse=True)
def work_dir(tmp_path, monkeypatch):
    """Every test runs in a temporary working folder of its own: files a test or the code under
    test writes by a relative name stay there."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Run a test in a temporary working directory (tests that write files)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path


class FakeClock:
    """A wall clock that stands still until a test moves `t`."""

    def __init__(self, start):
        self.t = start

    def __call__(self):
        return self.t


@pytest.fixture
def wall_clock(monkeypatch):
    """Factory: `wall_clock(start)` replaces time.time with a FakeClock starting at `start`."""

    def install(start):
        clock = FakeClock(start)
        monkeypatch.setattr(time, "time", clock)
        return clock

    return install


class Ticker:
    """A thread that counts 5 ms ticks while a `with` block runs: it stands still while native
    code holds the interpreter lock. `seconds` is the block's wall time."""

    def __enter__(self):
        import threading

        self.ticks, self._stop = 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        self.start = time.monotonic()
        return self

    def _run(self):
        while not self._stop.wait(0.005):
            self.ticks += 1

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.start
        self._stop.set()
        self._thread.join()


@pytest.fixture
def ticker():
    """Factory of Ticker blocks."""
    return Ticker


@pytest.fixture(scope="session")
def train_recipe():
    """The README's recipe, for fixtures of any scope: an autonomous pipeline with an MLP of the
    given width, trained by `integrated_training` on the hashed rows and label indices of
    (title, label) pairs. Console lines go where the caller redirects them."""
    def train(memory_name, data, label_map, hidden, mlp_epochs, transformer_epochs):
        p = cim.IntegratedPipeline(memory_name=memory_name)
        p.autonomous = True
        p.mlp_training_epochs, p.mlp_lr = mlp_epochs, 0.1
        p.transformer_training_epochs = transformer_epochs
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[hidden])
        X = p.data_preparation([t for t, _ in data])[1]
        p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in data]), label_map=label_map)
        return p
    return train


@pytest.fixture(scope="session")
def recipe_in_folder(train_recipe):
    """`train_recipe` run in a folder of its own, as a context manager: it works in `folder`,
    seeds NumPy's process-wide generator with 0 (the Transformer's first weights come from it),
    yields the trained pipeline and its training log, and at the end stops the pipeline's agent
    link and goes back to the folder it came from."""
    @contextlib.contextmanager
    def run(folder, memory_name, data, label_map, hidden=32, mlp_epochs=40, transformer_epochs=1):
        old = os.getcwd()
        os.chdir(folder)
        np.random.seed(0)
        log = io.StringIO()
        p = None
        try:
            with contextlib.redirect_stdout(log):
                p = train_recipe(memory_name, data, label_map, hidden, mlp_epochs, transformer_epochs)
            yield p, log.getvalue()
        finally:
            link = getattr(p, "distribution", None)
            if link is not None:
                with contextlib.redirect_stdout(io.StringIO()):
                    link.stop()
            os.chdir(old)
    return run


EXIT_STORE_NAME = "exit_in_flight"


@pytest.fixture(scope="session")
def exit_store(tmp_path_factory, train_recipe):
    """A 3-class pipeline (the three most frequent labels of the seeded titles) trained once by the
    README recipe and saved under EXIT_STORE_NAME in a folder of its own, for the exit tests'
    scripts to restore: (folder, class names, memory name)."""
    import sys
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "bench"))
    from title_data import make_titles

    counts = {}
    for _, lab in make_titles(400, 3):
        counts[lab] = counts.get(lab, 0) + 1
    names = sorted(sorted(counts, key=lambda k: -counts[k])[:3])
    data = [(t, lab) for t, lab in make_titles(400, 3) if lab in names]
    folder = tmp_path_factory.mktemp("exit_store")
    with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(io.StringIO()):
        mp.setenv("CIM_DB_DIR", str(folder))
        mp.chdir(folder)
        train_recipe(EXIT_STORE_NAME, data, {lab: i for i, lab in enumerate(names)}, 16, 10, 1).save_weights(
            EXIT_STORE_NAME)
    return folder, names, EXIT_STORE_NAME


ENDING_EPILOGUE = """
import sys as _sys, threading as _threading, time as _time
for _body in bodies:
    _threading.Thread(target=_body, daemon=True).start()
_time.sleep(0.5)
_sys.exit(int(_sys.argv[1]))
"""


@pytest.fixture
def ends_in_flight(tmp_path):
    """Runs a script that sets `bodies` (loops over native entries), starts each on a daemon
    thread, lets them run and ends with the status given, for statuses 0, 3 and 0: every run
    exits with its own status, without a signal, a hang or a traceback on stderr. The script
    runs in `cwd` (the temporary folder by default) with the test's import path."""
    import subprocess
    import sys
    import textwrap

    def run(script, cwd=None, env=None, statuses=(0, 3, 0)):
        path = tmp_path / "ending.py"
        path.write_text(textwrap.dedent(script) + ENDING_EPILOGUE)
        full_env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), **(env or {}))
        for run, status in enumerate(statuses):
            done = subprocess.run([sys.executable, str(path), str(status)], cwd=cwd or tmp_path, env=full_env,
                                  capture_output=True, text=True, timeout=60)
            assert done.returncode == status, f"run {run}: status {done.returncode}\n{done.stderr[-3000:]}"
            assert "Traceback" not in done.stderr and "Exception in thread" not in done.stderr, \
                f"run {run}:\n{done.stderr[-3000:]}"
    return run
