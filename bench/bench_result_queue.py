"""Round trips per second (submit, then wait for the result) through AsyncResultQueue and a
WorkerPool of 4 workers whose prediction returns at once, beside a plain asyncio version
(an asyncio.Queue, 4 consumer tasks, asyncio.to_thread, one future per request). Both
sides run with the same number of concurrent clients in one process, one after the other.

Run on demand: python bench/bench_result_queue.py
"""
import asyncio
import logging
import time

import CorvantisIntegratedModule as C

WORKERS = 4
ROUNDS = 3


def predict(texts, api_key=None, client_ip=None):
    return {"label": len(texts)}


async def plain_side(clients, per_client):
    queue = asyncio.Queue(maxsize=1000)

    async def consumer():
        while True:
            texts, future = await queue.get()
            try:
                result = await asyncio.wait_for(asyncio.to_thread(predict, texts), 30.0)
                if not future.done():
                    future.set_result(result)
            except Exception as e:
                if not future.done():
                    future.set_exception(e)

    loop = asyncio.get_running_loop()

    async def client():
        for _ in range(per_client):
            future = loop.create_future()
            await queue.put((["some text"], future))
            await asyncio.wait_for(future, 30)

    consumers = [asyncio.create_task(consumer()) for _ in range(WORKERS)]
    start = time.perf_counter()
    await asyncio.gather(*(client() for _ in range(clients)))
    elapsed = time.perf_counter() - start
    for task in consumers:
        task.cancel()
    await asyncio.gather(*consumers, return_exceptions=True)
    return clients * per_client / elapsed


async def queue_side(clients, per_client):
    queue = C.AsyncResultQueue(max_size=1000)
    pool = C.WorkerPool(queue, num_workers=WORKERS)
    await pool.start(predict)  # starts the queue too

    async def client():
        for _ in range(per_client):
            request_id = await queue.submit(["some text"], api_key=None, client_ip="127.0.0.1")
            await queue.wait_for_result(request_id, 30)

    start = time.perf_counter()
    await asyncio.gather(*(client() for _ in range(clients)))
    elapsed = time.perf_counter() - start
    await pool.stop()  # stops the queue too
    return clients * per_client / elapsed


def main():
    # The queue logs a line per request at info level; the bench measures the work, not a handler.
    logging.getLogger("CorvantisIntegratedModule").setLevel(logging.WARNING)
    print(f"{'clients':>8} {'plain rt/s':>12} {'queue rt/s':>12} {'ratio':>7}")
    for clients, per_client in ((1, 2000), (8, 500), (32, 150)):
        plain = max(asyncio.run(plain_side(clients, per_client)) for _ in range(ROUNDS))
        ours = max(asyncio.run(queue_side(clients, per_client)) for _ in range(ROUNDS))
        print(f"{clients:>8} {plain:>12.0f} {ours:>12.0f} {ours / plain:>7.2f}")
    print("aim: ratio >= 0.5")


if __name__ == "__main__":
    main()
