"""Round trips per second of PipelineAsyncManager._predict_sync on a pipeline coroutine that
returns at once, from 1 and from 8 caller threads, beside the bare hand-over
(asyncio.run_coroutine_threadsafe(...).result()) to a loop running on its own thread.

Run on demand: python bench/bench_manager_roads.py   (writes its small state files in a temp folder)
"""
import asyncio
import logging
import os
import tempfile
import threading
import time

import CorvantisIntegratedModule as C

CALLS = 4000


class Pipeline:
    async def predict_async_await(self, text, timeout=30):
        return text


def rate(threads, call):
    per = CALLS // threads
    barrier = threading.Barrier(threads + 1)

    def body():
        barrier.wait()
        for _ in range(per):
            call()

    workers = [threading.Thread(target=body) for _ in range(threads)]
    for w in workers:
        w.start()
    barrier.wait()
    start = time.perf_counter()
    for w in workers:
        w.join()
    return per * threads / (time.perf_counter() - start)


def main():
    logging.getLogger("CorvantisIntegratedModule").setLevel(logging.WARNING)
    os.chdir(tempfile.mkdtemp())
    pipeline = Pipeline()
    loop = asyncio.new_event_loop()
    loop_thread = threading.Thread(target=loop.run_forever, daemon=True)
    loop_thread.start()

    def bare():
        return asyncio.run_coroutine_threadsafe(pipeline.predict_async_await("x"), loop).result(timeout=31)

    manager = C.PipelineAsyncManager(pipeline, None, security_level=C.SecurityLevel.DEVELOPMENT)
    manager.config.max_cpu_percent = 100
    assert manager.start()

    def road():
        return manager._predict_sync("x", 30)

    print(f"{'threads':>8} {'bare rt/s':>11} {'road rt/s':>11} {'ratio':>7}")
    for threads in (1, 8):
        b = max(rate(threads, bare) for _ in range(3))
        r = max(rate(threads, road) for _ in range(3))
        print(f"{threads:>8} {b:>11.0f} {r:>11.0f} {r / b:>7.2f}")
    print("aim: ratio >= 0.8")
    manager.stop(force=True)
    loop.call_soon_threadsafe(loop.stop)


if __name__ == "__main__":
    main()
