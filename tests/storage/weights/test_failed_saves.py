"""A save that does not write raises a named error after its line and leaves the older save as it
was: a store locked past its time-out (sqlite3.OperationalError), a setting or a value its own
restore would refuse (ValueError). A new process then restores the older save."""
import contextlib
import io
import json
import os
import sqlite3
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

BENCH = Path(__file__).resolve().parents[3] / "bench"
sys.path.insert(0, str(BENCH))
from title_data import make_titles  # noqa: E402

PROBES = ["main.py - Visual Studio Code", "Inbox (3) - Mail", "Quarterly report.xlsx - Excel", "bash - Terminal"]
CLASSES = ("code editor", "mail", "spreadsheet")
BUSY_TIMEOUT = 5.0  # the store's SQLite busy time-out, in seconds

# Holds the store's write lock from another process until it has waited `hold` seconds.
LOCKER = textwrap.dedent(
    """
    import sqlite3, sys, time
    c = sqlite3.connect(sys.argv[1], isolation_level=None, timeout=30)
    c.execute("BEGIN IMMEDIATE")
    print("locked", flush=True)
    time.sleep(float(sys.argv[2]))
    c.execute("ROLLBACK")
    """
)

# A new process restores the memory name and writes what it answers.
RESTORER = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    out, name, probes = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    with contextlib.redirect_stdout(io.StringIO()):
        import CorvantisIntegratedModule as cim
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        loaded = p.load_model_memory()[0]
        rows = np.asarray(p.mlp_predict(probes), dtype=float)
    np.save(out, rows)
    with open(out + ".json", "w") as f:
        json.dump({"loaded": bool(loaded), "report": p.storage.last_restore}, f)
    """
)


def env_for(folder):
    return dict(os.environ, CIM_DB_DIR=str(folder), PYTHONPATH=os.pathsep.join(sys.path))


@pytest.fixture(scope="module")
def saved(tmp_path_factory, train_recipe):
    """A trained three-class pipeline whose save is in its store: the older save every case keeps."""
    root = tmp_path_factory.mktemp("failed_saves")
    data = [(t, lab) for t, lab in make_titles(300, 4) if lab in CLASSES][:120]
    with pytest.MonkeyPatch.context() as mp, contextlib.redirect_stdout(io.StringIO()):
        mp.setenv("CIM_DB_DIR", str(root))
        mp.chdir(root)
        p = train_recipe("older", data, {lab: i for i, lab in enumerate(CLASSES)}, 16, 6, 1)
        p.save_weights("older")
        answers = np.asarray(p.mlp_predict(PROBES), dtype=float)
    return {"root": root, "pipeline": p, "answers": answers, "db": p.storage.get_database_path()}


def table(db):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT id, memory_name, model_type, is_active, weights FROM weight_storage ORDER BY id").fetchall()


@contextlib.contextmanager
def locked(db, folder):
    """The store's write lock held by another process a little longer than the time-out."""
    script = folder / "locker.py"
    script.write_text(LOCKER)
    proc = subprocess.Popen([sys.executable, str(script), str(db), str(BUSY_TIMEOUT + 2.5)], stdout=subprocess.PIPE,
                            text=True, env=env_for(folder))
    try:
        assert proc.stdout.readline().strip() == "locked"
        yield
    finally:
        assert proc.wait(timeout=60) == 0


@contextlib.contextmanager
def changed(obj, attr, value):
    kept = getattr(obj, attr)
    setattr(obj, attr, value)
    try:
        yield
    finally:
        setattr(obj, attr, kept)


@contextlib.contextmanager
def token_pattern(p, pattern):
    kept = p.tfidf.token_pattern
    p.tfidf.set_params(token_pattern=pattern)
    try:
        yield
    finally:
        p.tfidf.set_params(token_pattern=kept)


@contextlib.contextmanager
def nan_weight(p):
    W = p.model3.layers[0].W
    kept = W[0, 0]
    W[0, 0] = np.nan
    try:
        yield
    finally:
        W[0, 0] = kept


def extra_label(p):
    return changed(p, "label_map", dict(p.label_map, **{"unseen": len(p.label_map)}))


@contextlib.contextmanager
def nan_calibration(p):
    kept = p.lstm_engine
    engine = cim.LSTMEngine(p, p.network_model, n_samples=5)
    engine.residual_mean, engine.residual_std, engine.quantiles = 0.0, float("nan"), {}
    p.lstm_engine = engine
    try:
        yield
    finally:
        p.lstm_engine = kept


# case: (what goes wrong, the entry, the error, what its line says)
CASES = {
    "store locked past its time-out": (lambda s: locked(s["db"], s["root"]), "pipeline",
                                      sqlite3.OperationalError, "database is locked"),
    "token pattern a restore refuses": (lambda s: token_pattern(s["pipeline"], r"(\w+)+$"), "store",
                                       ValueError, "'token_pattern'"),
    "MLP weight not finite": (lambda s: nan_weight(s["pipeline"]), "pipeline", ValueError,
                              "non-finite value"),
    "label map wider than the models": (lambda s: extra_label(s["pipeline"]), "store", ValueError,
                                        "label_map"),
    "LSTM calibration not finite": (lambda s: nan_calibration(s["pipeline"]), "store", ValueError,
                                    "'residual_std' is not finite"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_save_that_does_not_write_raises_and_keeps_the_older_save(saved, case, tmp_path):
    make, entry, error, said = CASES[case]
    p = saved["pipeline"]
    before = table(saved["db"])
    out = io.StringIO()
    with make(saved), contextlib.redirect_stdout(out), pytest.raises(error) as raised:
        (p.save_weights if entry == "pipeline" else p.storage.save_weights)("older")
    lines = out.getvalue()
    assert "[-] Cant save Weights due to: " in lines and said in lines, lines
    assert said in str(raised.value)
    assert "saved!" not in lines, lines
    if entry == "pipeline":
        assert "[>] Failed to save Weights due to: " in lines, lines
    assert table(saved["db"]) == before  # nothing half-written, nothing retired
    assert_restores(saved, "older", tmp_path)


def assert_restores(saved, name, folder):
    """A new process restores the save under `name` whole and answers as the pipeline did."""
    script = folder / "restore.py"
    script.write_text(RESTORER)
    out_file = str(folder / "answers.npy")
    done = subprocess.run([sys.executable, str(script), out_file, name, json.dumps(PROBES)], cwd=folder,
                          env=env_for(saved["root"]), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    with open(out_file + ".json") as f:
        meta = json.load(f)
    assert meta["loaded"] is True and not meta["report"]["refused"], meta
    np.testing.assert_allclose(np.load(out_file), saved["answers"], rtol=0, atol=1e-12)


# The single-model entries fail the same way, each before it writes.
@pytest.mark.parametrize("entry, make, error, said", [
    ("save_mlp_weights", nan_weight, ValueError, "[-] Cant save Weights due to: "),
    ("save_pipeline_state", lambda p: token_pattern(p, r"(\w+)+$"), ValueError, "[-] Cant save Weights due to: "),
    ("save_transformer_weights", None, ValueError, "[!] Transformer weight save failed: "),
])
def test_a_single_model_save_that_does_not_write_raises(saved, entry, make, error, said):
    p = saved["pipeline"]
    before = table(saved["db"])
    call = {"save_mlp_weights": lambda: p.storage.save_mlp_weights(p.model3, "older"),
            "save_pipeline_state": lambda: p.storage.save_pipeline_state("older"),
            "save_transformer_weights": lambda: p.storage.save_transformer_weights("older")}[entry]
    if make is None:
        make = lambda p: changed(p.model2, "output", np.full_like(p.model2.output, np.inf))  # noqa: E731
    out = io.StringIO()
    with make(p), contextlib.redirect_stdout(out), pytest.raises(error):
        call()
    assert said in out.getvalue() and "saved!" not in out.getvalue(), out.getvalue()
    assert table(saved["db"]) == before


def test_a_save_that_writes_returns_none_and_is_restored(saved):
    p = saved["pipeline"]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        assert p.storage.save_weights("again") is None
        assert p.save_weights("again") is None
    assert out.getvalue().count("[||] All Weights dictionary saved!") == 2, out.getvalue()


# A single save combines with the rows already stored: a state saved alone is restored with the
# newest model rows, and model rows saved beside a state that names no save are restored with it.
def whole_save(p, name):
    p.storage.save_weights(name)


def state_alone(p, name):
    p.storage.save_weights(name)
    p.storage.save_pipeline_state(name)  # the restore now reads the newest model rows beside it


def one_class_two_names(p):
    first, second = list(p.label_map)[:2]
    return changed(p, "label_map", dict(p.label_map, **{second: p.label_map[first]}))


@contextlib.contextmanager
def four_classes(obj, weights, bias, size=None):
    """The model's output layer given a fourth class (a copy of the first one's weights)."""
    W, b = getattr(obj, weights), getattr(obj, bias)
    with contextlib.ExitStack() as stack:
        stack.enter_context(changed(obj, weights, np.concatenate([W, W[..., :1]], axis=-1)))
        stack.enter_context(changed(obj, bias, np.concatenate([b, b[..., :1]], axis=-1)))
        if size:
            stack.enter_context(changed(obj, size, W.shape[-1] + 1))
        yield


# case: (entry, how the older save was written, what goes wrong, its line, what the error names)
SINGLE_CASES = {
    "state with a label map wider than the stored models": (
        "save_pipeline_state", whole_save, extra_label, "[-] Cant save Weights due to: ", "label_map"),
    "state whose label map names one class twice": (
        "save_pipeline_state", whole_save, one_class_two_names, "[-] Cant save Weights due to: ", "two names"),
    "MLP answering other classes than the stored Transformer": (
        "save_mlp_weights", state_alone, lambda p: four_classes(p.model3.layers[-1], "W", "b", "output_size"),
        "[-] Cant save Weights due to: ", "not of one pipeline"),
    "Transformer answering other classes than the stored MLP": (
        "save_transformer_weights", state_alone, lambda p: four_classes(p.model2, "output", "output_bias"),
        "[!] Transformer weight save failed: ", "not of one pipeline"),
}


@pytest.mark.parametrize("case", list(SINGLE_CASES))
def test_a_single_save_its_restore_would_refuse_keeps_the_older_save(saved, case, tmp_path):
    entry, older, make, line, said = SINGLE_CASES[case]
    p = saved["pipeline"]
    name = "single%d" % list(SINGLE_CASES).index(case)
    with contextlib.redirect_stdout(io.StringIO()):
        older(p, name)
    before = table(saved["db"])
    call = {"save_mlp_weights": lambda: p.storage.save_mlp_weights(p.model3, name),
            "save_pipeline_state": lambda: p.storage.save_pipeline_state(name),
            "save_transformer_weights": lambda: p.storage.save_transformer_weights(name)}[entry]
    out = io.StringIO()
    with make(p), contextlib.redirect_stdout(out), pytest.raises(ValueError, match="its restore would refuse") as raised:
        call()
    assert said in str(raised.value)
    assert line in out.getvalue() and "saved!" not in out.getvalue(), out.getvalue()
    assert table(saved["db"]) == before
    assert_restores(saved, name, tmp_path)
