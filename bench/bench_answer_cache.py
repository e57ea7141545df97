"""Verified-answer lookup on a 500-entry cache of 70-wide rows, with and without token ids,
against a NumPy brute-force cosine of the query over the same 500 rows. The lookup's
printed lines are included (written to an in-memory buffer)."""
import contextlib
import io
import os
import tempfile
import timeit

import numpy as np

with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim


def main():
    folder = tempfile.mkdtemp()
    os.chdir(folder)
    sink = io.StringIO()
    rng = np.random.default_rng(0)
    rows = rng.random((500, 70))
    ids = rng.integers(2, 500, size=(500, 16))
    with contextlib.redirect_stdout(sink):
        p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
        p.confidence_threshold = 0.45
        p.memory_name = "bench"
        p.storage = cim.ModelStorage(p, "bench", db_path=os.path.join(folder, "bench.db"))
        # The models the verified answers are confirmed under (a trained pipeline has one):
        # an answer is found only while they answer.
        p._answer_models = "0" * 32
        cache = cim.AccurateAnswerCache(p)
        for i in range(500):
            cache.add_verified(rows[i], ids[i], f"label{i % 7}", 0.9, i % 7, source="automatic_verified")
    q = rows[123] + 1e-3
    q_ids = rng.integers(2, 500, size=16)   # no exact hit: the similarity path visits every entry
    norms = np.linalg.norm(rows, axis=1)

    def brute():
        return rows @ q / (norms * np.linalg.norm(q))

    def run(with_ids):
        def call():
            sink.seek(0)
            sink.truncate()
            with contextlib.redirect_stdout(sink):
                cache.lookup(q, q_ids if with_ids else None)
        return call

    ref = min(timeit.repeat(brute, number=200, repeat=5)) / 200
    print(f"NumPy brute-force cosine over 500 rows: {ref * 1e6:9.1f} µs")
    for label, with_ids in (("lookup without ids", False), ("lookup with ids", True)):
        t = min(timeit.repeat(run(with_ids), number=20, repeat=5)) / 20
        ratio = t / ref
        print(f"{label:38s}: {t * 1e6:9.1f} µs  = {ratio:5.1f}x the NumPy figure "
              f"(aim within 20x: {'met' if ratio <= 20 else 'MISSED'})")


if __name__ == "__main__":
    main()
