import asyncio
import logging
import threading
import time

import pytest

import CorvantisIntegratedModule as cim

RS = cim.RequestStatus


def echo(texts, api_key=None, client_ip=None):
    return {"echo": texts}


@pytest.mark.parametrize("kwargs, workers, budget", [
    ({}, 4, 10), ({"num_workers": 2.7, "max_consecutive_errors": 1.2}, 2, 1), ({"num_workers": 0}, 0, 10),
])
def test_construction_and_health_before_start(kwargs, workers, budget):
    q = cim.AsyncResultQueue()
    pool = cim.WorkerPool(q, **kwargs)
    assert pool.result_queue is q and pool.num_workers == workers and pool.max_consecutive_errors == budget
    health = pool.get_health()
    assert list(health) == ["num_workers", "active_workers", "dead_workers", "worker_error_counts",
                            "worker_idle_seconds", "is_running"]
    assert health["worker_error_counts"] == [0] * workers and health["is_running"] is False
    assert (health["active_workers"], health["dead_workers"]) == (0, 0)
    assert all(abs(t - round(time.time(), 1)) < 5 for t in health["worker_idle_seconds"])


@pytest.mark.parametrize("kwargs, name", [({"num_workers": "4"}, "num_workers"),
                                          ({"max_consecutive_errors": None}, "max_consecutive_errors")])
def test_construction_refuses_non_numbers(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        cim.WorkerPool(cim.AsyncResultQueue(), **kwargs)


def test_duplicate_start_and_restart(caplog):
    caplog.set_level(logging.INFO, logger="CorvantisIntegratedModule")

    async def run():
        q = cim.AsyncResultQueue()
        pool = cim.WorkerPool(q, num_workers=3)
        await pool.start(echo)
        first = list(pool._workers)
        await pool.start(echo)
        assert pool._workers == first
        health = pool.get_health()
        assert (health["active_workers"], health["dead_workers"], health["is_running"]) == (3, 0, True)
        await pool.stop()
        after = pool.get_health()
        assert (after["active_workers"], after["dead_workers"], after["is_running"]) == (0, 0, False)
        assert all(t.done() for t in first) and q._running is False
        await pool.start(echo)
        assert len(pool._workers) == 3 and not set(pool._workers) & set(first)
        await pool.stop()

    asyncio.run(run())
    msgs = [r.getMessage() for r in caplog.records]
    assert msgs.count("[=] WorkerPool.start() called while already running — ignoring duplicate start") == 1
    assert msgs.count("[=] WorkerPool started with 3 workers") == 2


def test_error_budget_ends_the_worker(caplog):
    caplog.set_level(logging.INFO, logger="CorvantisIntegratedModule")

    async def run():
        q = cim.AsyncResultQueue()

        async def broken():
            raise RuntimeError("queue unreachable")

        q.get_pending = broken
        pool = cim.WorkerPool(q, num_workers=1, max_consecutive_errors=2)
        started = time.monotonic()
        await pool.start(echo)
        await asyncio.wait_for(asyncio.shield(pool._workers[0]), 5)
        elapsed = time.monotonic() - started
        health = pool.get_health()
        await pool.stop()
        return health, elapsed

    health, elapsed = asyncio.run(run())
    assert (health["active_workers"], health["dead_workers"], health["worker_error_counts"]) == (0, 1, [2])
    errors = [r.getMessage() for r in caplog.records if r.levelno == logging.ERROR]
    assert errors == ["[=] Worker 0 error (1/2): queue unreachable", "[=] Worker 0 error (2/2): queue unreachable",
                      "[!!] Worker 0 exceeded 2 consecutive errors — stopping this worker to avoid runaway "
                      "resource use. Pool now running with reduced capacity."]
    assert elapsed >= 0.2  # one pause of 0.2 s between the two failures


def test_stop_during_a_prediction_fails_it_as_cancelled():
    release = threading.Event()
    entered = threading.Event()

    def slow(texts, api_key=None, client_ip=None):
        entered.set()
        release.wait(5)
        return {"late": True}

    async def run():
        q = cim.AsyncResultQueue()
        pool = cim.WorkerPool(q, num_workers=1)
        await pool.start(slow)
        rid = await q.submit(["x"])
        while not entered.is_set():
            await asyncio.sleep(0.01)
        worker = pool._workers[0]
        await pool.stop()
        release.set()
        return q, rid, worker

    q, rid, worker = asyncio.run(run())
    assert q.get_status(rid) is RS.FAILED and q._requests[rid].error == "cancelled"
    assert worker.done() and not worker.cancelled()


def test_prediction_errors_do_not_spend_the_budget():
    def failing(texts, api_key=None, client_ip=None):
        raise ValueError(f"cannot read {texts[0]}")

    async def run():
        q = cim.AsyncResultQueue()
        pool = cim.WorkerPool(q, num_workers=1, max_consecutive_errors=1)
        await pool.start(failing)
        ids = [await q.submit([f"t{i}"]) for i in range(3)]
        outcomes = []
        for rid in ids:
            with pytest.raises(RuntimeError) as info:
                await q.wait_for_result(rid, 5)
            outcomes.append(str(info.value))
        health = pool.get_health()
        await pool.stop()
        return outcomes, health

    outcomes, health = asyncio.run(run())
    assert outcomes == ["cannot read t0", "cannot read t1", "cannot read t2"]
    assert health["active_workers"] == 1 and health["worker_error_counts"] == [0]


def test_two_hundred_concurrent_requests_are_all_answered_correctly():
    def predict(texts, api_key=None, client_ip=None):
        time.sleep(0.001)
        return {"n": int(texts[0]), "key": api_key, "ip": client_ip}

    async def run():
        q = cim.AsyncResultQueue()
        pool = cim.WorkerPool(q, num_workers=4)
        await pool.start(predict)

        async def client(i):
            rid = await q.submit([str(i)], api_key=f"k{i}", client_ip=f"10.0.{i // 256}.{i % 256}")
            return i, await q.wait_for_result(rid, 20)

        answers = await asyncio.gather(*(client(i) for i in range(200)))
        metrics = q.get_metrics()
        await pool.stop()
        return answers, metrics

    answers, metrics = asyncio.run(run())
    assert all(r == {"n": i, "key": f"k{i}", "ip": f"10.0.{i // 256}.{i % 256}"} for i, r in answers)
    assert len(answers) == 200 and metrics["completed"] == 200
