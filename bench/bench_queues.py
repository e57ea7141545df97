"""Message-queue round trips per second, each side by side with a bare reference in one run.

(a) AsyncMessageQueue.publish with a trivial async handler, against a bare
    asyncio.PriorityQueue with one worker task and one future per message (same loop).
(b) ThreadedMessageQueue.publish with 4 workers, against queue.Queue with 4 threads and
    one threading.Event per message.

    PYTHONPATH=src python3 bench/bench_queues.py [--seconds 2]
"""
import argparse
import asyncio
import itertools
import logging
import queue
import threading
import time
from datetime import datetime

import CorvantisIntegratedModule as cim


def message(i):
    return cim.Message(str(i), "work", "bench", "queue", i, datetime.now())


# ---- (a) async ---------------------------------------------------------------------------

async def async_system(n):
    q = cim.AsyncMessageQueue()

    async def handler(m):
        return m.payload

    q.register_handler("work", handler)
    msgs = [message(i) for i in range(n)]
    await q.publish(message(-1))  # start the worker outside the timing
    t0 = time.perf_counter()
    for m in msgs:
        await q.publish(m)
    dt = time.perf_counter() - t0
    await q.stop()
    return n / dt


async def async_bare(n):
    pq = asyncio.PriorityQueue(maxsize=1000)
    loop = asyncio.get_running_loop()
    counter = itertools.count()

    async def handler(payload):
        return payload

    async def worker():
        while True:
            _, _, (payload, fut) = await pq.get()
            fut.set_result(await handler(payload))

    task = asyncio.create_task(worker())
    t0 = time.perf_counter()
    for i in range(n):
        fut = loop.create_future()
        await pq.put((1, next(counter), (i, fut)))
        await fut
    dt = time.perf_counter() - t0
    task.cancel()
    return n / dt


# ---- (b) threaded ------------------------------------------------------------------------

def threaded_run(publish_one, n, publishers):
    per = n // publishers
    barrier = threading.Barrier(publishers + 1)

    def run(k):
        barrier.wait()
        for i in range(per):
            publish_one(k * per + i)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(publishers)]
    for t in threads:
        t.start()
    barrier.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    return per * publishers / (time.perf_counter() - t0)


def threaded_system(n, publishers):
    q = cim.ThreadedMessageQueue(worker_threads=4)
    q.register_handler("work", lambda m: m.payload)
    q.start()
    msgs = [message(i) for i in range(n)]
    try:
        return threaded_run(lambda i: q.publish(msgs[i]), n, publishers)
    finally:
        q.stop()


def threaded_bare(n, publishers):
    jobs = queue.Queue(maxsize=1000)
    stop = object()

    def worker():
        while True:
            item = jobs.get()
            if item is stop:
                return
            payload, slot, done = item
            slot.append(payload)
            done.set()

    workers = [threading.Thread(target=worker, daemon=True) for _ in range(4)]
    for w in workers:
        w.start()

    def publish_one(i):
        slot, done = [], threading.Event()
        jobs.put((i, slot, done))
        done.wait(30)
        return slot[0]

    try:
        return threaded_run(publish_one, n, publishers)
    finally:
        for _ in workers:
            jobs.put(stop)


def measure(fn, seconds):
    # Size the run from a short probe so each side runs about `seconds`.
    rate = fn(500)
    return fn(max(500, int(rate * seconds)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=2.0)
    args = ap.parse_args()
    logging.getLogger("CorvantisIntegratedModule").setLevel(logging.WARNING)

    sys_a = measure(lambda n: asyncio.run(async_system(n)), args.seconds)
    bare_a = measure(lambda n: asyncio.run(async_bare(n)), args.seconds)
    print(f"(a) async publish round trips/s: AsyncMessageQueue {sys_a:,.0f}  bare PriorityQueue {bare_a:,.0f}  "
          f"ratio {sys_a / bare_a:.2f}x (aim >= 0.5x)")

    for publishers in (1, 4):
        sys_b = measure(lambda n: threaded_system(n, publishers), args.seconds)
        bare_b = measure(lambda n: threaded_bare(n, publishers), args.seconds)
        print(f"(b) threaded blocking publish round trips/s, {publishers} publisher thread(s): "
              f"ThreadedMessageQueue {sys_b:,.0f}  bare queue.Queue {bare_b:,.0f}  "
              f"ratio {sys_b / bare_b:.2f}x (aim >= 1x)")


if __name__ == "__main__":
    main()
