import importlib
import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import CorvantisIntegratedModule as cim

KERNELS = [
    "optimized_sigmoid", "optimized_sigmoid_deriv", "optimized_tanh_deriv", "optimized_lstm_cell_forward",
    "optimized_project_heads", "optimized_cme_encoder", "optimized_anisotropy", "optimized_cosine_similarity",
    "optimized_softmax_2d", "optimized_dynamic_weighted_ensemble", "optimized_qkv_weight_grad",
    "optimized_qkv_input_grad", "optimized_lstm_cell_backward",
]

# Imports the package in a fresh interpreter and reports what start-up left behind, after
# a marker line so that the import's own output can be told apart.
PROBE = textwrap.dedent(
    """
    import json, os, threading, logging
    import numpy
    before_threads = {t.ident for t in threading.enumerate()}
    before_print = numpy.get_printoptions()
    root_handlers = list(logging.getLogger().handlers)
    import CorvantisIntegratedModule as m
    ns = vars(m)
    kernels = [n for n in ns if n.startswith("optimized_")]
    report = {
        "opt": m._OPT_AVAILABLE,
        "native": m._NATIVE_STORAGE_AVAILABLE,
        "kernels": kernels,
        "kernels_from_sibling": all(getattr(ns[n], "__module__", None) == "CorvantisOptimizedModules"
                                    for n in kernels),
        "wc": ns["wc"].__name__ if "wc" in ns else None,
        "probe_error_left": [n for n in ns if "error" in n.lower() and n not in ("SecurityError",
                                                                                   "FutureTimeoutError",
                                                                                   "expected_calibration_error")],
        "new_threads": [t.name for t in threading.enumerate() if t.ident not in before_threads],
        "files": sorted(os.listdir(".")),
        "printoptions_same": numpy.get_printoptions() == before_print,
        "root_handlers_same": logging.getLogger().handlers == root_handlers,
    }
    print("@@" + json.dumps(report))
    """
)

KERNEL_MODULE = "\n".join(f"def {name}(*a):\n    return {name!r}\n" for name in KERNELS)


def run_probe(tmp_path, modules):
    site = tmp_path / "site"
    work = tmp_path / "work"
    site.mkdir()
    work.mkdir()
    for name, source in modules.items():
        (site / f"{name}.py").write_text(textwrap.dedent(source))
    env = dict(os.environ)
    env["PYTHONPATH"] = str(site) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    return subprocess.run([sys.executable, "-c", PROBE], cwd=work, env=env, capture_output=True, text=True,
                          timeout=120)


def split(proc):
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    marker = next(i for i, line in enumerate(lines) if line.startswith("@@"))
    return lines[:marker], json.loads(lines[marker][2:])


def without(name):
    return "\n".join(f"def {k}(*a):\n    return {k!r}\n" for k in KERNELS if k != name)


CASES = {
    "neither sibling present": (
        {},
        dict(opt=False, native=False, kernels=[], wc=None),
        ["No module named 'CorvantisOptimizedModules'", "No module named 'corvantis_weights_core'"],
    ),
    "all 13 kernels": (
        {"CorvantisOptimizedModules": KERNEL_MODULE},
        dict(opt=True, native=False, kernels=KERNELS, wc=None),
        ["✅", "No module named 'corvantis_weights_core'"],
    ),
    "kernel module lacking optimized_cme_encoder": (
        {"CorvantisOptimizedModules": without("optimized_cme_encoder")},
        dict(opt=False, native=False, kernels=KERNELS[:5], wc=None),
        ["optimized_cme_encoder", "No module named 'corvantis_weights_core'"],
    ),
    "kernel module whose own import raises an import error": (
        {"CorvantisOptimizedModules": "raise ImportError('needs a newer CPU')\n"},
        dict(opt=False, native=False, kernels=[], wc=None),
        ["needs a newer CPU", "No module named 'corvantis_weights_core'"],
    ),
    "native weight storage present": (
        {"corvantis_weights_core": "VERSION = 1\n"},
        dict(opt=False, native=True, kernels=[], wc="corvantis_weights_core"),
        ["No module named 'CorvantisOptimizedModules'", "✅"],
    ),
}


@pytest.mark.parametrize("modules,expected,line_marks", CASES.values(), ids=CASES.keys())
def test_probes(tmp_path, modules, expected, line_marks):
    lines, report = split(run_probe(tmp_path, modules))
    assert {k: report[k] for k in expected} == expected
    assert report["kernels_from_sibling"]
    assert len(lines) == 2, lines
    for line, mark in zip(lines, line_marks):
        assert line.startswith("[=] ") and mark in line, line
    assert "CorvantisOptimizedModules" in lines[0] and "corvantis_weights_core" in lines[1]
    # the caught probe error leaves no name behind
    assert report["probe_error_left"] == []


def test_nothing_is_opened_or_configured_at_import(tmp_path):
    _, report = split(run_probe(tmp_path, {}))
    assert report["new_threads"] == []
    assert report["files"] == []
    assert report["printoptions_same"] and report["root_handlers_same"]


@pytest.mark.parametrize("sibling", ["CorvantisOptimizedModules", "corvantis_weights_core"])
def test_sibling_failing_otherwise_fails_the_import(tmp_path, sibling):
    proc = run_probe(tmp_path, {sibling: "raise RuntimeError('sibling exploded')\n"})
    assert proc.returncode != 0
    assert "@@" not in proc.stdout
    assert "RuntimeError: sibling exploded" in proc.stderr


def test_module_objects():
    assert cim.logger.name == "CorvantisIntegratedModule"
    assert cim.logger.level == 0 and cim.logger.handlers == []
    lock = cim._integrated_pipeline_lock
    assert type(lock) is type(threading.Lock()) and not lock.locked()


# Bound name -> (module, attribute or None for the module itself).
IMPORT_TABLE = [
    ("np", "numpy", None), ("StandardScaler", "sklearn.preprocessing", "StandardScaler"), ("pd", "pandas", None),
    ("CountVectorizer", "sklearn.feature_extraction.text", "CountVectorizer"), ("random", "random", None),
    ("TfidfVectorizer", "sklearn.feature_extraction.text", "TfidfVectorizer"),
    ("train_test_split", "sklearn.model_selection", "train_test_split"),
    ("datetime", "datetime", "datetime"), ("timedelta", "datetime", "timedelta"),
    *[(n, n, None) for n in ("sqlite3", "json", "joblib", "ast", "re", "base64", "sys", "heapq", "threading",
                             "math", "time", "socket", "pickle", "hashlib", "ssl", "os", "glob", "asyncio",
                             "queue", "uuid", "logging", "traceback", "secrets", "ipaddress", "hmac", "aiohttp",
                             "psutil", "io", "struct", "stat")],
    ("deque", "collections", "deque"), ("defaultdict", "collections", "defaultdict"),
    ("Counter", "collections", "Counter"), ("dataclass", "dataclasses", "dataclass"),
    ("field", "dataclasses", "field"),
    *[(n, "typing", n) for n in ("Any", "Callable", "Dict", "List", "Optional", "Tuple")],
    ("timezone", "datetime", "timezone"), ("Enum", "enum", "Enum"), ("IntEnum", "enum", "IntEnum"),
    ("FutureTimeoutError", "concurrent.futures", "TimeoutError"), ("wraps", "functools", "wraps"),
    ("concurrent", "concurrent", None), ("HashingVectorizer", "sklearn.feature_extraction.text", "HashingVectorizer"),
    ("x509", "cryptography.x509", None), ("NameOID", "cryptography.x509.oid", "NameOID"),
    ("hashes", "cryptography.hazmat.primitives.hashes", None),
    ("serialization", "cryptography.hazmat.primitives.serialization", None),
    ("rsa", "cryptography.hazmat.primitives.asymmetric.rsa", None),
]


@pytest.mark.parametrize("name,module,attr", IMPORT_TABLE, ids=[row[0] for row in IMPORT_TABLE])
def test_import_table(name, module, attr):
    target = importlib.import_module(module)
    if attr is not None:
        target = getattr(target, attr)
    assert getattr(cim, name) is target
    if name == "concurrent":
        assert cim.concurrent.futures is importlib.import_module("concurrent.futures")
