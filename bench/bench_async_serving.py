"""Requests per second and latency of the async serving stack beside a plain asyncio server,
with the same prediction on both sides: a predict_single that sleeps 8 ms (standing for
model work that releases the GIL), run through run_in_executor as the pipeline does.

  ours:  32 asyncio clients -> AsyncResultQueue -> WorkerPool(N) -> PipelineAsyncManager.predict
         (plain road, DEVELOPMENT level, rate and capacity limits raised) -> predict_single
  plain: 32 asyncio clients -> predict_single on a ThreadPoolExecutor of N threads

Run on demand: python bench/bench_async_serving.py   (the manager's small state files go to a temp folder)
"""
import asyncio
import concurrent.futures
import logging
import os
import statistics
import tempfile
import time

import CorvantisIntegratedModule as C

CLIENTS = 32
PER_CLIENT = 40


def predict_single(text):
    time.sleep(0.008)
    return [0.5, 0.5]


class Pipeline:
    autonomous = True

    async def predict_async_await(self, text, timeout=30):
        return await asyncio.get_running_loop().run_in_executor(None, predict_single, text)


def percentiles(latencies):
    ordered = sorted(latencies)
    return ordered[len(ordered) // 2] * 1000, ordered[int(len(ordered) * 0.99) - 1] * 1000


async def plain_side(n):
    pool = concurrent.futures.ThreadPoolExecutor(n)
    loop = asyncio.get_running_loop()
    latencies = []

    async def client(c):
        for i in range(PER_CLIENT):
            t = time.perf_counter()
            await loop.run_in_executor(pool, predict_single, f"{c}-{i}")
            latencies.append(time.perf_counter() - t)

    start = time.perf_counter()
    await asyncio.gather(*(client(c) for c in range(CLIENTS)))
    elapsed = time.perf_counter() - start
    pool.shutdown()
    return CLIENTS * PER_CLIENT / elapsed, latencies


async def our_side(manager, n):
    queue = C.AsyncResultQueue(max_size=1000)
    workers = C.WorkerPool(queue, num_workers=n)
    # The pool's prediction threads block in predict; give the loop's default pool room for them.
    asyncio.get_running_loop().set_default_executor(concurrent.futures.ThreadPoolExecutor(max(n, 8)))

    def predict_func(texts, api_key=None, client_ip=None):
        return {"p": manager.predict(texts[0], api_key=api_key, client_ip=client_ip, method="plain")}

    await workers.start(predict_func)
    latencies = []

    async def client(c):
        ip = f"10.2.0.{c + 1}"
        for i in range(PER_CLIENT):
            t = time.perf_counter()
            rid = await queue.submit([f"{c}-{i}"], client_ip=ip)
            await queue.wait_for_result(rid, 30)
            latencies.append(time.perf_counter() - t)

    start = time.perf_counter()
    await asyncio.gather(*(client(c) for c in range(CLIENTS)))
    elapsed = time.perf_counter() - start
    await workers.stop()
    return CLIENTS * PER_CLIENT / elapsed, latencies


def main():
    logging.getLogger("CorvantisIntegratedModule").setLevel(logging.WARNING)
    os.chdir(tempfile.mkdtemp())
    manager = C.PipelineAsyncManager(Pipeline(), None, security_level=C.SecurityLevel.DEVELOPMENT)
    manager.config.max_cpu_percent = 100
    manager.config.rate_limit_requests = 100_000
    manager.config.max_pending_tasks = 10_000
    assert manager.start()
    # The manager's loop runs predict_single on its default pool: as wide as the widest side.
    manager._loop.call_soon_threadsafe(manager._loop.set_default_executor,
                                       concurrent.futures.ThreadPoolExecutor(8))
    print(f"{'N':>3} {'plain req/s':>12} {'ours req/s':>11} {'ratio':>6}   "
          f"{'plain p50/p99 ms':>17} {'ours p50/p99 ms':>16}")
    for n in (4, 8):
        plain, plain_lat = asyncio.run(plain_side(n))
        ours, our_lat = asyncio.run(our_side(manager, n))
        pp50, pp99 = percentiles(plain_lat)
        op50, op99 = percentiles(our_lat)
        print(f"{n:>3} {plain:>12.0f} {ours:>11.0f} {ours / plain:>6.2f}   "
              f"{pp50:>8.1f}/{pp99:<8.1f} {op50:>7.1f}/{op99:<8.1f}")
    print("aim: ratio >= 0.8 at N = 4")
    manager.stop(force=True)


if __name__ == "__main__":
    main()
