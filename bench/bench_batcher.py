"""Request batcher under load: 64 threads x 50 predict_single calls against a stubbed
prediction_batch (1 ms plus 20 µs per text), beside the same gather-and-predict loop
written with Python's queue.Queue and threading.Event. Prints requests per second,
median and 99th-percentile latency and mean batch size for both."""
import contextlib
import io
import queue
import statistics
import threading
import time

import numpy as np

with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim

THREADS, CALLS, MAX_BATCH, WAIT = 64, 50, 32, 0.05
ROW = np.array([0.2, 0.8])


class Stub:
    def __init__(self):
        self.sizes = []

    def __call__(self, texts):
        self.sizes.append(len(texts))
        time.sleep(0.001 + 20e-6 * len(texts))
        return [ROW for _ in texts]


class PythonBatcher:
    """The reference: one worker gathering with queue.Queue, replies through Events."""

    def __init__(self, predict):
        self.predict, self.q = predict, queue.Queue()
        threading.Thread(target=self.loop, daemon=True).start()

    def loop(self):
        while True:
            first = self.q.get()
            if first is None:
                return
            time.sleep(WAIT)
            batch = [first]
            while len(batch) < MAX_BATCH:
                try:
                    batch.append(self.q.get_nowait())
                except queue.Empty:
                    break
            rows = self.predict([t for t, _, _ in batch])
            for (_, slot, ev), row in zip(batch, rows):
                slot.append(row)
                ev.set()

    def predict_single(self, text):
        slot, ev = [], threading.Event()
        self.q.put((text, slot, ev))
        ev.wait()
        return slot[0]


def drive(call):
    latencies = []
    lock = threading.Lock()

    def worker(i):
        mine = []
        for j in range(CALLS):
            t0 = time.perf_counter()
            call(f"title {i} {j}")
            mine.append(time.perf_counter() - t0)
        with lock:
            latencies.extend(mine)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(THREADS)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    latencies.sort()
    return len(latencies) / wall, statistics.median(latencies), latencies[int(0.99 * len(latencies)) - 1]


def main():
    stub = Stub()
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.batcher = cim.AutoBatcherAutomation(p)
    p.prediction_batch = stub
    native = drive(p.predict_single)
    native_batch = statistics.mean(stub.sizes)

    ref_stub = Stub()
    ref = PythonBatcher(ref_stub)
    python = drive(ref.predict_single)
    ref.q.put(None)
    ref_batch = statistics.mean(ref_stub.sizes)

    print(f"{'':22s} {'req/s':>9s} {'median ms':>10s} {'p99 ms':>8s} {'mean batch':>11s}")
    for name, (rps, med, p99), mb in (("AutoBatcherAutomation", native, native_batch),
                                      ("Python queue loop", python, ref_batch)):
        print(f"{name:22s} {rps:9.0f} {med * 1e3:10.1f} {p99 * 1e3:8.1f} {mb:11.1f}")
    print(f"throughput ratio {native[0] / python[0]:.2f}x (aim >= 1), mean batch {native_batch:.1f} (aim >= 24)")


if __name__ == "__main__":
    main()
