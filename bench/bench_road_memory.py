"""Peak memory and time a title of a long call on each title road: prediction_batch, the
manager's regular_prediction_method(titles, label_map, []) and advanced_prediction_method,
after a training on 80 titles. One child process per (build, road), so each peak is the call's
own: the growth is the process's peak during the call over its resident size just before it.

    python bench/bench_road_memory.py [titles=6000] [peer_src]

peer_src names another build's package folder (the `src` of a checkout built with
tools/dev_build.sh); the table then shows both builds side by side, with the ratios.
"""
import json
import os
import subprocess
import sys
import tempfile

ROADS = ["prediction_batch", "regular_prediction_method", "advanced_prediction_method"]

CHILD = r"""
import contextlib, json, os, sys, time
import numpy as np
sys.path.insert(0, sys.argv[3])
from title_data import make_titles
import CorvantisIntegratedModule as cim

def kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field):
                return int(line.split()[1])

road, n = sys.argv[1], int(sys.argv[2])
train = make_titles(80, 3)
label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in train}))}
asked = [t for t, _ in make_titles(n, 11)]
with open(os.devnull, "w") as sink, contextlib.redirect_stdout(sink):
    np.random.seed(0)
    p = cim.IntegratedPipeline(memory_name="bench_road_memory")
    p.autonomous = True
    p.integrated_training(titles=list(train), label_map=dict(label_map))
    manager = cim.PipelinePredictionManager(p)
    calls = {
        "prediction_batch": lambda: p.prediction_batch(asked),
        "regular_prediction_method": lambda: manager.regular_prediction_method(asked, dict(label_map), []),
        "advanced_prediction_method": lambda: manager.advanced_prediction_method(asked, dict(label_map), []),
    }
    # Reset the peak to the resident size now, so the peak read after is the call's own.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = kib("VmRSS:")
    start = time.perf_counter()
    got = calls[road]()
    seconds = time.perf_counter() - start
    peak = kib("VmHWM:")
answered = len(got) if road != "advanced_prediction_method" else len(got[0] or [])
print("@@" + json.dumps({"growth_mb": (peak - before) / 1024, "ms_title": seconds * 1e3 / n, "answered": answered}))
"""


def run(src, road, n):
    env = dict(os.environ, PYTHONPATH=src)
    with tempfile.TemporaryDirectory() as work:
        env["CIM_DB_DIR"] = work
        proc = subprocess.run([sys.executable, "-c", CHILD, road, str(n), os.path.dirname(os.path.abspath(__file__))],
                              cwd=work, env=env, capture_output=True, text=True, timeout=3600)
    line = next((l for l in proc.stdout.splitlines() if l.startswith("@@")), None)
    if proc.returncode != 0 or line is None:
        return {"error": (proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"])[-1]}
    return json.loads(line[2:])


def cell(r):
    if "error" in r:
        return f"{'failed':>22}"
    return f"{r['growth_mb']:>+9.0f} MB {r['ms_title']:>7.2f} ms"


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 6000
    here = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "src")
    peer = sys.argv[2] if len(sys.argv) > 2 else None
    builds = [("this", here)] + ([("peer", peer)] if peer else [])
    print(f"{n} titles after a training on 80; peak RSS growth of the call and time a title")
    head = f"{'call':<28}" + "".join(f"{name:>24}" for name, _ in builds)
    if peer:
        head += f"{'memory x':>10}{'time x':>8}"
    print(head)
    for road in ROADS:
        got = [run(src, road, n) for _, src in builds]
        line = f"{road:<28}" + "".join(f"{cell(r):>24}" for r in got)
        if peer and all("error" not in r for r in got):
            a, b = got
            line += f"{a['growth_mb'] / max(b['growth_mb'], 1e-9):>10.2f}{a['ms_title'] / b['ms_title']:>8.2f}"
        print(line)
        for (name, _), r in zip(builds, got):
            if "error" in r:
                print(f"    {name}: {r['error']}")
            elif r["answered"] != n:
                print(f"    {name}: answered {r['answered']} of {n} titles")


if __name__ == "__main__":
    main()
