"""A retraining on another numbering while the pipeline serves: the retraining's fit time and
the process's peak memory, and what two threads asking predict_single and prediction_batch
meanwhile got (errors, answers named by neither map, None). One child process per run, so
peak memory is the run's own; run it under two builds (PYTHONPATH) to compare them.

    python bench/bench_retrain_serving.py [titles=1200] [runs=3]      (BENCH_QUIET=1: no askers)
    BENCH_ROAD=1 python bench/bench_retrain_serving.py                 (the roads alone, no retraining)
"""
import json
import os
import resource
import subprocess
import sys
import tempfile

CHILD = r"""
import contextlib, io, json, os, resource, sys, threading, time
import numpy as np
sys.path.insert(0, sys.argv[2])
from title_data import make_titles
import CorvantisIntegratedModule as cim
n = int(sys.argv[1])
data = make_titles(n, 5)
kinds = sorted({lab for _, lab in data})
first = {lab: i for i, lab in enumerate(kinds)}
second = {lab: i for i, lab in enumerate(reversed(kinds))}
asked = [t for t, _ in data[:16]]
with contextlib.redirect_stdout(io.StringIO()):
    np.random.seed(0)
    p = cim.IntegratedPipeline(memory_name="bench_retrain")
    p.autonomous = True
    p.integrated_training(titles=list(data), label_map=dict(first))
    names = set(first)
    if os.environ.get("BENCH_ROAD") == "1":
        # The roads' own cost with no training under way: batches of 32 titles and single titles.
        batch = [t for t, _ in data[-32:]]
        for _ in range(20): p.prediction_batch(batch); p.predict_single(asked[0])
        start = time.perf_counter()
        for _ in range(200): p.prediction_batch(batch)
        per_batch = (time.perf_counter() - start) / 200
        start = time.perf_counter()
        for i in range(1000): p.predict_single(asked[i % len(asked)])
        per_single = (time.perf_counter() - start) / 1000
        print(json.dumps({"batch32_ms": per_batch * 1e3, "single_us": per_single * 1e6}), file=sys.__stdout__)
        sys.exit(0)
    stats = {"calls": 0, "errors": 0, "unnamed": 0, "none": 0}
    done = threading.Event()
    def ask(kind):
        i = 0
        while not done.is_set():
            t = asked[i % len(asked)]; i += 1
            try:
                if kind == "single":
                    a = p.predict_single(t)
                    if a is None: stats["none"] += 1
                    elif a["prediction"] not in names: stats["unnamed"] += 1
                else:
                    r = np.asarray(p.prediction_batch([t]))
                    if r.shape[1] != len(first): stats["unnamed"] += 1
                stats["calls"] += 1
            except Exception:
                stats["errors"] += 1
                time.sleep(0.001)  # an error returns at once: count it, do not spin on it
    # BENCH_QUIET=1: the retraining alone, with no asker (what the kept copies cost the fit itself).
    kinds = () if os.environ.get("BENCH_QUIET") == "1" else ("single", "batch")
    threads = [threading.Thread(target=ask, args=(k,), daemon=True) for k in kinds]
    for t in threads: t.start()
    np.random.seed(0)
    start = time.perf_counter()
    p.integrated_training(titles=list(data), label_map=dict(second))
    fit = time.perf_counter() - start
    done.set()
    for t in threads: t.join()
stats.update(fit=fit, peak_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)
print(json.dumps(stats))
"""


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1200
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    here = os.path.dirname(os.path.abspath(__file__))
    for _ in range(runs):
        with tempfile.TemporaryDirectory() as work:
            env = dict(os.environ, CIM_DB_DIR=work)
            out = subprocess.run([sys.executable, "-c", CHILD, str(n), here], cwd=work, env=env,
                                 capture_output=True, text=True, timeout=1800)
            line = out.stdout.strip().splitlines()[-1] if out.stdout.strip() else out.stderr[-2000:]
            print(line, flush=True)


if __name__ == "__main__":
    main()
