"""What an attribute read of a pipeline costs on another thread while a training keeps its copy,
beside the same read outside any training: a kept name (`label_map`), a name that is not kept
(`memory_name`), and a missing attribute read with a default. Run it under two builds
(PYTHONPATH) to compare them.

    python bench/bench_kept_reads.py [reads=200000]
"""
import contextlib
import io
import os
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(__file__))
from title_data import make_titles  # noqa: E402


def per_read(fn, n):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - start) / n)
    return best


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    work = tempfile.mkdtemp()
    os.chdir(work)
    os.environ["CIM_DB_DIR"] = work
    import numpy as np
    import CorvantisIntegratedModule as cim
    data = make_titles(200, 5)
    kinds = sorted({lab for _, lab in data})
    first = {lab: i for i, lab in enumerate(kinds)}
    second = {lab: i for i, lab in enumerate(reversed(kinds))}
    with contextlib.redirect_stdout(io.StringIO()):
        np.random.seed(0)
        p = cim.IntegratedPipeline(memory_name="bench_reads")
        p.autonomous = True
        p.integrated_training(titles=list(data), label_map=dict(first))
    reads = {"kept (label_map)": lambda: p.label_map, "not kept (memory_name)": lambda: p.memory_name,
             "missing, with a default": lambda: getattr(p, "no_such_attribute", None)}
    alone = {k: per_read(f, n) for k, f in reads.items()}
    held, go, during = threading.Event(), threading.Event(), {}
    stock = p.data_preparation

    def prep(*args, **kwargs):  # the training holds here while the reads are timed
        held.set()
        go.wait(300)
        return stock(*args, **kwargs)
    p.data_preparation = prep

    def reader():
        held.wait(300)
        for k, f in reads.items():
            during[k] = per_read(f, n)
        go.set()
    t = threading.Thread(target=reader)
    t.start()
    with contextlib.redirect_stdout(io.StringIO()):
        p.integrated_training(titles=list(data), label_map=dict(second))
    t.join()
    print(f"{'read':26s} {'alone ns':>10s} {'training ns':>12s} {'ratio':>7s}")
    for k in reads:
        print(f"{k:26s} {alone[k] * 1e9:10.1f} {during[k] * 1e9:12.1f} {during[k] / alone[k]:7.2f}")


if __name__ == "__main__":
    main()
