"""AsyncMessageQueue on real event loops: ordering, admission thresholds, retries and dead
letters, lazy start, stop (also from another loop), and statistics read from other threads."""
import asyncio
import threading
import time

import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import MessagePriority as P


class Gate:
    """Holds the worker busy (in `handler`) until released."""

    def __init__(self):
        self.entered = asyncio.Event()
        self.release = asyncio.Event()

        async def handler(message):
            self.entered.set()
            await self.release.wait()
            return "gate"

        self.handler = handler


async def hold_worker(q, msg, gate):
    q.register_handler("gate", gate.handler)
    task = asyncio.ensure_future(q.publish(msg("g", "gate")))
    await gate.entered.wait()
    return task


# ---- ordering ----------------------------------------------------------------------------

def test_most_urgent_first_and_fifo_within_a_priority(msg):
    q = cim.AsyncMessageQueue()
    seen = []

    async def record(m):
        seen.append(m.id)

    async def main():
        gate = Gate()
        q.register_handler("work", record)
        blocker = await hold_worker(q, msg, gate)
        old = time.time() - 5
        # A younger message published first stays ahead of an older one of the same priority.
        plan = [("n1", P.NORMAL, None), ("l1", P.LOW, None), ("c1", P.CRITICAL, None),
                ("n2", P.NORMAL, old), ("h1", P.HIGH, None), ("c2", P.CRITICAL, old)]
        for mid, prio, created in plan:
            extra = {"created_at": created} if created else {}
            await q.publish_async(msg(mid, priority=prio, **extra))
        gate.release.set()
        assert await blocker == "gate"
        while len(seen) < len(plan):
            await asyncio.sleep(0.01)
        await q.stop()

    asyncio.run(main())
    assert seen == ["c1", "c2", "h1", "n1", "n2", "l1"]


def test_retry_lines_up_behind_waiting_entries_of_its_priority(msg):
    q = cim.AsyncMessageQueue()
    seen = []
    failed_once = set()

    async def flaky(m):
        seen.append(m.id)
        if m.id == "a" and "a" not in failed_once:
            failed_once.add("a")
            raise ValueError("first try")

    async def main():
        gate = Gate()
        q.register_handler("work", flaky)
        blocker = await hold_worker(q, msg, gate)
        for mid, prio in [("a", P.NORMAL), ("b", P.NORMAL), ("c", P.NORMAL), ("h", P.HIGH)]:
            await q.publish_async(msg(mid, priority=prio))
        gate.release.set()
        await blocker
        while len(seen) < 5:
            await asyncio.sleep(0.01)
        await q.stop()

    asyncio.run(main())
    assert seen == ["h", "a", "b", "c", "a"]


# ---- admission at publish ----------------------------------------------------------------

@pytest.mark.parametrize("avg_latency, trust, outcome, trust_after", [
    (0.25, 0.35, "ok", 0.35),       # equal to the threshold: no penalty
    (0.26, 0.35, Warning, None),    # penalty brings it to 0.25: refused
    (0.26, 1.0, "ok", 0.9),
    (0.0, 0.3, Warning, None),      # exactly 0.3 is not trusted
    (0.0, 0.31, "ok", 0.31),
])
def test_latency_penalty_and_trust_threshold(msg, avg_latency, trust, outcome, trust_after):
    q = cim.AsyncMessageQueue()
    q.register_handler("work", lambda m: m.trust)
    q._stats["avg_latency"] = avg_latency
    m = msg("m", trust=trust)

    async def main():
        try:
            return await q.publish(m)
        finally:
            await q.stop()

    if outcome == "ok":
        assert asyncio.run(main()) == pytest.approx(trust_after)
    else:
        with pytest.raises(Warning, match=r"^\[!\] Message is not properly Trusted!$"):
            asyncio.run(main())
        assert q.pending == {}


@pytest.mark.parametrize("fields", [{"timeout": 0}, {"created_at": 1000.0, "timeout": 5.0}],
                         ids=["timeout-0", "already-expired"])
def test_expired_message_is_refused_before_queueing(msg, logs, fields):
    q = cim.AsyncMessageQueue()
    q.register_handler("work", lambda m: "done")
    m = msg("old", **fields)

    async def main():
        await q.start()
        before = q._counter
        with pytest.raises(TimeoutError) as refused:
            await q.publish(m)
        stats = q.get_stats()
        # The refused message used a sequence number; the next entry takes the one after it.
        entry_seq = []
        real_put = q.queue.put

        async def spy(entry):
            entry_seq.append(entry[1])
            await real_put(entry)

        q.queue.put = spy
        assert await q.publish(msg("fresh")) == "done"
        await q.stop()
        return refused.value, stats, before, entry_seq

    error, stats, before, entry_seq = asyncio.run(main())
    assert str(error) == "[-] Message old already expired"
    assert "[-] Message old already expired" in logs.texts("WARNING")
    assert stats["pending_count"] == 0 and stats["messages_expired"] == 0
    assert entry_seq == [before + 2]
    assert m.trust == pytest.approx(0.9)


def test_handler_result_is_returned_unchanged_none_included(msg):
    q = cim.AsyncMessageQueue()
    token = object()
    q.register_handler("none", lambda m: None)
    q.register_handler("obj", lambda m: token)

    async def main():
        r = (await q.publish(msg("a", "none")), await q.publish(msg("b", "obj")))
        await q.stop()
        return r

    assert asyncio.run(main()) == (None, token)


def test_register_handler_checks_the_type_and_replaces(logs):
    q = cim.AsyncMessageQueue()
    with pytest.raises(TypeError, match="message_type"):
        q.register_handler(None, print)
    assert q.handlers == {}
    first, second = (lambda m: 1), (lambda m: 2)
    q.register_handler("t", first)
    q.register_handler("t", second)
    assert q.handlers == {"t": second}
    assert logs.texts("INFO").count("[=] Registered handler for t") == 2


# ---- worker: retries, dead letters -------------------------------------------------------

class Flaky:
    """A coroutine-function handler (`.handler`) that fails `failures` times, then succeeds."""

    def __init__(self, failures):
        self.errors = []

        async def handler(message):
            if len(self.errors) < failures:
                self.errors.append(RuntimeError(f"attempt {len(self.errors) + 1}"))
                raise self.errors[-1]
            return "third time lucky"

        self.handler = handler


@pytest.mark.parametrize("failures, max_retries, processed, failed, retried, dead_retry_count", [
    (2, 3, 1, 2, 2, None),
    (10, 3, 0, 4, 3, 3),
    (10, 0, 0, 1, 0, 0),
])
def test_retry_budget(msg, logs, failures, max_retries, processed, failed, retried, dead_retry_count):
    q = cim.AsyncMessageQueue()
    handler = Flaky(failures)
    q.register_handler("work", handler.handler)
    m = msg("r", max_retries=max_retries)

    async def main():
        try:
            return await q.publish(m)
        finally:
            await q.stop()

    if dead_retry_count is None:
        assert asyncio.run(main()) == "third time lucky"
        assert q.get_dead_letter_queue() == []
    else:
        with pytest.raises(RuntimeError) as caught:
            asyncio.run(main())
        assert caught.value is handler.errors[-1]
        [dead] = q.get_dead_letter_queue()
        assert dead["message"] is m and dead["error"] == str(handler.errors[-1])
        assert dead["retry_count"] == dead_retry_count
        assert f"[=] Message r sent to DLQ after {dead_retry_count} retries" in logs.texts("ERROR")
        assert f"[-] Error processing message r: {handler.errors[-1]}" in logs.texts("ERROR")
    stats = q.get_stats()
    assert (stats["messages_processed"], stats["messages_failed"], stats["messages_retried"]) == (processed, failed, retried)
    handler_lines = [t for t in logs.texts("ERROR") if t.startswith("[-] Handler failed for work: attempt")]
    assert len(handler_lines) == failed and "Traceback" in handler_lines[0]


def test_callback_gets_result_or_final_failure(msg):
    q = cim.AsyncMessageQueue()
    q.register_handler("good", lambda m: "fine")
    q.register_handler("bad", Flaky(10).handler)
    got = []

    async def main():
        await q.publish_async(msg("g", "good"), got.append)
        await q.publish_async(msg("b", "bad", max_retries=1), got.append)
        while len(got) < 2:
            await asyncio.sleep(0.01)
        await q.stop()

    asyncio.run(main())
    assert got[0] == "fine" and isinstance(got[1], RuntimeError) and str(got[1]) == "attempt 2"


def test_failing_callback_does_not_rerun_the_handler(msg, logs):
    q = cim.AsyncMessageQueue()
    calls = []
    q.register_handler("work", lambda m: calls.append(m.id) or "ok")

    def bad_callback(result):
        raise ValueError("callback broke")

    async def main():
        await q.publish_async(msg("c"), bad_callback)
        while not q.get_stats()["messages_processed"]:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.05)
        await q.stop()

    asyncio.run(main())
    assert calls == ["c"]
    stats = q.get_stats()
    assert (stats["messages_processed"], stats["messages_failed"], stats["messages_retried"]) == (1, 0, 0)
    assert any("callback broke" in t for t in logs.texts("ERROR"))


def test_publish_async_clears_an_earlier_callback(msg):
    q = cim.AsyncMessageQueue()
    q.register_handler("work", lambda m: "x")
    stale = []
    m = msg("s", callback=stale.append)

    async def main():
        await q.publish_async(m)
        while not q.get_stats()["messages_processed"]:
            await asyncio.sleep(0.01)
        await q.stop()

    asyncio.run(main())
    assert m.callback is None and stale == []


def test_no_handler_dead_letters_and_fails_the_publisher(msg, logs):
    q = cim.AsyncMessageQueue()

    async def main():
        try:
            await q.publish(msg("n", "nobody"))
        finally:
            await q.stop()

    with pytest.raises(Exception, match=r"^No handler for nobody$"):
        asyncio.run(main())
    [dead] = q.get_dead_letter_queue()
    assert dead["error"] == "[!] No handler for nobody" and dead["retry_count"] == 0
    assert "[-] No handler for message type: nobody" in logs.texts("WARNING")
    stats = q.get_stats()
    assert [stats[k] for k in ("messages_processed", "messages_failed", "messages_expired")] == [0, 0, 0]


@pytest.mark.parametrize("spoil, counter", [
    (lambda m: setattr(m, "trust", 0.2), "messages_untrusted"),
    (lambda m: setattr(m, "created_at", time.time() - 100), "messages_expired"),
])
def test_untrusted_or_expired_at_pickup_is_orphaned(msg, logs, spoil, counter):
    q = cim.AsyncMessageQueue()
    q.register_handler("work", lambda m: pytest.fail("must not be handled"))
    m = msg("o", timeout=30.0)
    quiet = []

    async def main():
        gate = Gate()
        blocker = await hold_worker(q, msg, gate)
        waiter = asyncio.ensure_future(q.publish(m))
        other = msg("o2", timeout=30.0)
        await q.publish_async(other, quiet.append)
        await asyncio.sleep(0.01)
        spoil(m)
        spoil(other)
        gate.release.set()
        await blocker
        try:
            await waiter
        finally:
            await q.stop()

    with pytest.raises(TimeoutError, match=r"^Message o expired$"):
        asyncio.run(main())
    dead = q.get_dead_letter_queue()
    assert sorted(d["message"].id for d in dead) == ["o", "o2"]
    assert all(d["error"] == "Orphaned message - expired before processing" and "retry_count" not in d for d in dead)
    assert q.get_stats()[counter] >= 2 and quiet == []
    assert "[=] Orphaned message o of type work" in logs.texts("WARNING")


def test_dead_letter_store_is_bounded_and_refuses_non_errors(msg):
    q = cim.AsyncMessageQueue()
    for i in range(101):
        q._dead_letter_message(msg(f"d{i}"), ValueError(str(i)))
    dead = q.get_dead_letter_queue()
    assert len(dead) == 100 and dead[0]["message"].id == "d1" and dead[-1]["error"] == "100"
    assert q.get_stats()["dlq_size"] == 100
    with pytest.raises(TypeError):
        q._dead_letter_message(msg("x"), "not an exception")
    assert len(q.get_dead_letter_queue()) == 100


def test_latency_average_is_not_seeded():
    q = cim.AsyncMessageQueue()
    q._update_stats(0.5, True)
    assert q.get_stats()["avg_latency"] == pytest.approx(0.1)
    q._update_stats(0.5, True)
    assert q.get_stats()["avg_latency"] == pytest.approx(0.18)
    q._update_stats(0.0, False)
    assert (q._stats["messages_processed"], q._stats["messages_failed"]) == (3, 1)


def test_retry_into_a_full_queue_is_dead_lettered_at_once(msg):
    q = cim.AsyncMessageQueue(max_size=1)
    error = ValueError("handler down")
    entered, release = asyncio.Event(), asyncio.Event()

    async def fails_later(m):
        entered.set()
        await release.wait()
        raise error

    q.register_handler("work", fails_later)
    q.register_handler("filler", lambda m: "filled")

    async def main():
        waiter = asyncio.ensure_future(q.publish(msg("f")))
        await entered.wait()
        await q.publish_async(msg("fill", "filler"))   # the queue is now full
        release.set()
        try:
            return await waiter
        finally:
            await q.stop()

    with pytest.raises(ValueError) as caught:
        asyncio.run(main())
    assert caught.value is error
    [dead] = q.get_dead_letter_queue()
    assert dead["retry_count"] == 0 and dead["error"] == "handler down"
    stats = q.get_stats()
    assert (stats["messages_failed"], stats["messages_retried"], stats["messages_processed"]) == (1, 0, 1)


# ---- start and stop ----------------------------------------------------------------------

def test_two_publishers_on_a_new_queue_start_one_worker(msg, logs):
    q = cim.AsyncMessageQueue()
    q.register_handler("work", lambda m: m.id)

    async def main():
        r = await asyncio.gather(q.publish(msg("a")), q.publish(msg("b")))
        await q.stop()
        return r

    assert asyncio.run(main()) == ["a", "b"]
    assert logs.texts("INFO").count("[=] Async message queue worker started") == 1


def test_worker_that_dies_at_once(msg, logs, capsys):
    q = cim.AsyncMessageQueue()
    boom = OSError("no worker today")

    async def dead_worker():
        raise boom

    q._worker = dead_worker

    async def main():
        with pytest.raises(OSError) as caught:
            await q.publish(msg("x"))
        assert caught.value is boom and q._running is False
        await q.start()
        return q._running

    assert asyncio.run(main()) is False
    assert capsys.readouterr().out.endswith("[!] Workers failed to start: no worker today\n")
    assert logs.texts("ERROR").count("[=] Worker failed: no worker today") == 2


def test_stop_releases_publishers_when_the_handler_outlasts_the_timeout(msg, logs):
    q = cim.AsyncMessageQueue()

    async def slow(m):
        await asyncio.sleep(2)

    q.register_handler("work", slow)

    async def main():
        first = asyncio.ensure_future(q.publish(msg("slow1")))
        second = asyncio.ensure_future(q.publish(msg("slow2")))
        while q.get_stats()["queue_size"] != 1:
            await asyncio.sleep(0.01)
        await q.stop(0.5)
        return await asyncio.gather(first, second, return_exceptions=True)

    outcomes = asyncio.run(main())
    assert [type(o) for o in outcomes] == [RuntimeError, RuntimeError]
    assert all(str(o) == "Queue stopped" for o in outcomes)
    assert "[=] Worker task did not stop gracefully" in logs.texts("WARNING")
    assert q.pending == {} and q.get_stats()["queue_size"] == 1 and q._worker_task.done()


def test_stop_on_idle_queue_and_twice_and_on_a_new_queue(logs):
    q = cim.AsyncMessageQueue()

    async def main():
        await q.stop()           # never started
        await q.start()
        await q.stop()
        await q.stop()

    asyncio.run(main())
    info = logs.texts("INFO")
    assert info.count("[=] Stopping message queue...") == 3
    assert info.count("[=] Async message queue stopped") == 3
    assert logs.texts("WARNING") == []
    with pytest.raises(TypeError):
        asyncio.run(q.stop("soon"))


def test_publish_after_stop_starts_a_new_worker_that_serves_waiting_entries(msg):
    q = cim.AsyncMessageQueue()
    seen = []
    q.register_handler("work", lambda m: seen.append(m.id))

    async def main():
        await q.start()
        await q.stop()
        await q.publish_async(msg("left"))   # restarts
        await q.publish(msg("next"))
        await q.stop()

    asyncio.run(main())
    assert seen == ["left", "next"]


def test_second_asyncio_run_starts_a_new_worker_and_keeps_waiting_entries(msg):
    q = cim.AsyncMessageQueue()
    seen = []
    q.register_handler("work", lambda m: seen.append(m.id) or m.id)

    async def first_run():
        gate = Gate()
        await hold_worker(q, msg, gate)
        await q.publish_async(msg("kept"))
        # leaving asyncio.run cancels the worker inside the gate and closes the loop

    async def second_run():
        return await q.publish(msg("after"))

    asyncio.run(first_run())
    assert q.get_stats()["queue_size"] == 1
    assert asyncio.run(second_run()) == "after"
    assert seen == ["kept", "after"]
    asyncio.run(q.stop())


def test_stop_from_another_thread_loop_releases_publishers(msg, logs):
    q = cim.AsyncMessageQueue()
    home = asyncio.new_event_loop()
    thread = threading.Thread(target=home.run_forever, daemon=True)
    thread.start()
    try:
        entered = threading.Event()

        async def slow(m):
            entered.set()
            await asyncio.sleep(10)

        q.register_handler("work", slow)
        first = asyncio.run_coroutine_threadsafe(q.publish(msg("a")), home)
        second = asyncio.run_coroutine_threadsafe(q.publish(msg("b")), home)
        assert entered.wait(5)
        asyncio.run(q.stop(0.2))
        for fut in (first, second):
            with pytest.raises(RuntimeError, match="^Queue stopped$"):
                fut.result(5)
        assert q.pending == {} and not q.get_stats()["is_running"]
        assert asyncio.run_coroutine_threadsafe(asyncio.sleep(0, q._worker_task.done()), home).result(5)
    finally:
        home.call_soon_threadsafe(home.stop)
        thread.join(5)
        home.close()


def test_stop_on_another_loop_after_the_worker_loop_closed(msg, logs):
    q = cim.AsyncMessageQueue()
    q.register_handler("work", lambda m: m.id)
    assert asyncio.run(q.publish(msg("a"))) == "a"
    asyncio.run(q.stop())
    assert "[=] Async message queue stopped" in logs.texts("INFO") and not q._running


def test_publish_from_another_live_loop_is_refused(msg):
    q = cim.AsyncMessageQueue()
    q.register_handler("work", lambda m: m.id)
    home = asyncio.new_event_loop()
    thread = threading.Thread(target=home.run_forever, daemon=True)
    thread.start()
    try:
        assert asyncio.run_coroutine_threadsafe(q.publish(msg("a")), home).result(5) == "a"
        with pytest.raises(RuntimeError, match="another event loop"):
            asyncio.run(q.publish(msg("b")))
        asyncio.run_coroutine_threadsafe(q.stop(), home).result(5)
    finally:
        home.call_soon_threadsafe(home.stop)
        thread.join(5)
        home.close()


# ---- statistics from other threads -------------------------------------------------------

def test_get_stats_from_another_thread_while_the_worker_runs(msg):
    q = cim.AsyncMessageQueue()
    q.register_handler("work", lambda m: None)
    snapshots, errors = [], []
    done = threading.Event()

    def reader():
        try:
            while not done.is_set():
                snapshots.append(q.get_stats())
                q.get_dead_letter_queue()
        except BaseException as e:  # reported below
            errors.append(e)

    async def main():
        for i in range(300):
            await q.publish(msg(f"m{i}"))
        await q.stop()

    t = threading.Thread(target=reader)
    t.start()
    try:
        asyncio.run(main())
    finally:
        done.set()
        t.join(5)
    assert errors == [] and snapshots
    keys = ["messages_processed", "messages_failed", "messages_retried", "messages_expired", "avg_latency",
            "messages_untrusted", "pending_count", "queue_size", "dlq_size", "is_running"]
    assert all(list(s) == keys for s in snapshots)
    processed = [s["messages_processed"] for s in snapshots]
    assert processed == sorted(processed) and q.get_stats()["messages_processed"] == 300


def test_idle_worker_notices_a_cleared_flag_and_ends_normally():
    q = cim.AsyncMessageQueue()

    async def main():
        await q.start()
        task = q._worker_task
        q._running = False
        await asyncio.wait_for(task, 5)
        return task

    task = asyncio.run(main())
    assert task.done() and not task.cancelled() and task.exception() is None
