"""Hostile-input probe: calls the package's public functions, constructors and methods with
values of the wrong type or shape and sorts the errors that do not say what was wrong.

    PYTHONPATH=src python tools/hostile_probe.py [--only NAME] [--limit N]

Each class runs in its own child process (a crash or hang there is reported, not fatal); the
report lists, per category, the entries and messages seen. Nothing is sent anywhere: objects are
built with no arguments only where the constructor allows it, and methods that start servers,
threads or files (start*, connect*, save*, load*, export*, import*, run*, serve*) are skipped.
"""
import argparse
import collections
import json
import os
import subprocess
import sys
import tempfile

SKIP = ("start", "connect", "save", "load", "export", "import", "run", "serve", "stop", "train", "fit",
        "broadcast", "request", "sync", "send", "main", "demo", "interactive", "deploy", "print", "integrated")

CHILD = r'''
import inspect, json, sys, math, faulthandler
faulthandler.dump_traceback_later(60, exit=True)
import numpy as np
import CorvantisIntegratedModule as cim
SKIP = %r
VALUES = [None, "x", [], {}, -1, 10**30, float("nan"), object(), np.zeros((0,)), np.ones((2, 3, 4)), (1,)]
name = sys.argv[1]
target = getattr(cim, name)
out = []

def record(entry, args, exc):
    out.append({"entry": entry, "args": [type(a).__name__ for a in args],
                "type": type(exc).__name__, "text": str(exc)[:300]})

def probe(entry, fn, nparams):
    for v in VALUES:
        for pos in range(max(1, min(nparams, 3))):
            args = [1.0] * pos + [v]
            try:
                fn(*args)
            except Exception as exc:
                record(entry, args, exc)

def nparams_of(fn):
    try:
        return len([p for p in inspect.signature(fn).parameters.values() if p.name != "self"])
    except (TypeError, ValueError):
        return 1

if inspect.isclass(target):
    probe(name, target, nparams_of(target))
    inst = None
    try:
        inst = target()
    except Exception:
        pass
    if inst is not None:
        for attr in dir(target):
            if attr.startswith("__") or any(attr.lstrip("_").startswith(s) for s in SKIP):
                continue
            fn = getattr(inst, attr, None)
            if callable(fn) and not inspect.iscoroutinefunction(fn) and not inspect.isgeneratorfunction(fn):
                probe(name + "." + attr, fn, nparams_of(fn))
elif callable(target):
    probe(name, target, nparams_of(target))
print("@@" + json.dumps(out))
''' % (SKIP,)


def categorise(item):
    t, text = item["type"], item["text"]
    if "Unable to cast" in text or "C++ type" in text:
        return "pybind11 cast text"
    if "std::" in text or "bad_alloc" in text:
        return "C++ text"
    if t == "KeyError":
        return "bare KeyError"
    if t == "AssertionError" and not text:
        return "AssertionError without text"
    if "ufunc" in text or "operands could not be broadcast" in text or "unsupported operand" in text:
        return "NumPy text from inside"
    if t == "SystemError":
        return "SystemError"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", nargs="*")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--limit", type=int, default=0)
    a = ap.parse_args()
    sys.path.insert(0, "src")
    import CorvantisIntegratedModule as cim
    names = [n for n in dir(cim) if not n.startswith("_") and not any(n.lower().startswith(s) for s in SKIP)]
    if a.only:
        names = [n for n in names if n in a.only]
    if a.limit:
        names = names[: a.limit]
    found = collections.defaultdict(list)

    # Children build stores and write files from hostile names ("x" among them): each runs in a
    # folder of its own that also holds its model store, never beside the package.
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(cim.__file__)))
    search = os.pathsep.join(p for p in (package_root, os.environ.get("PYTHONPATH")) if p)

    def one(n):
        with tempfile.TemporaryDirectory(prefix="hostile_probe_") as work:
            env = dict(os.environ, CIM_DB_DIR=work, PYTHONPATH=search)
            try:
                return n, subprocess.run([sys.executable, "-c", CHILD, n], capture_output=True, text=True, timeout=90,
                                         cwd=work, env=env)
            except subprocess.TimeoutExpired:
                return n, None

    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(a.jobs) as pool:
        for n, done in pool.map(one, names):
            if done is None:
                found["hang"].append({"entry": n})
                continue
            if done.returncode != 0 or "@@" not in done.stdout:
                found["crash"].append({"entry": n, "rc": done.returncode, "tail": done.stderr[-400:]})
                continue
            for item in json.loads(done.stdout.split("@@", 1)[1]):
                cat = categorise(item)
                if cat:
                    found[cat].append(item)
    for cat, items in sorted(found.items(), key=lambda kv: -len(kv[1])):
        print(f"== {cat}: {len(items)}")
        seen = set()
        for it in items:
            key = (it.get("entry"), it.get("text", "")[:80])
            if key in seen:
                continue
            seen.add(key)
            print("  ", it.get("entry"), it.get("args", ""), it.get("type", ""), repr(it.get("text", it.get("tail", "")))[:200])


if __name__ == "__main__":
    main()
