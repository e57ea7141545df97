"""Hostile use of the message queues: a waiting id published again, blocking publishes on a
queue with no workers (an infinite time-out included) and rebound internal state. Every case
that could hang runs under a short faulthandler limit, so a regression fails instead of stalling."""
import asyncio
import faulthandler
import sys

import pytest

import CorvantisIntegratedModule as cim


def with_payload(message, payload):
    message.payload = payload
    return message


@pytest.fixture
def time_limit():
    """Dumps every thread's stack and ends the run if the test outlives 20 s."""
    faulthandler.dump_traceback_later(20, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


def test_a_waiting_id_cannot_be_published_again(msg, time_limit):
    q = cim.AsyncMessageQueue()
    release = asyncio.Event

    async def main():
        gate = release()

        async def slow(m):
            await gate.wait()
            return m.payload

        q.register_handler("w", slow)
        first = with_payload(msg("same", "w"), 1)
        task = asyncio.ensure_future(q.publish(first))
        while "same" not in q.pending:
            await asyncio.sleep(0.01)
        waiter = q.pending["same"]
        with pytest.raises(ValueError, match=r"Message id 'same' is already waiting for its answer"):
            await q.publish(with_payload(msg("same", "w"), 2))
        # The refusal changed nothing: the first publisher keeps its waiter and gets its answer.
        assert q.pending["same"] is waiter
        gate.set()
        assert await task == 1
        # Once answered, the id is free again.
        assert await q.publish(with_payload(msg("same", "w"), 3)) == 3
        stats = q.get_stats()
        await q.stop()
        return stats

    stats = asyncio.run(main())
    assert stats["pending_count"] == 0


def test_ten_publishers_with_distinct_ids_all_get_answers(msg, time_limit):
    q = cim.AsyncMessageQueue()

    async def echo(m):
        await asyncio.sleep(0.01)
        return m.payload

    async def main():
        q.register_handler("w", echo)
        answers = await asyncio.gather(*(q.publish(with_payload(msg(f"id{i}", "w", timeout=5), i)) for i in range(10)))
        await q.stop()
        return answers

    assert asyncio.run(main()) == list(range(10))


@pytest.mark.parametrize("timeout", [0, 0.5, float("inf")], ids=["zero", "short", "infinite"])
def test_blocking_publish_without_workers_is_refused_at_once(msg, time_limit, timeout):
    q = cim.ThreadedMessageQueue()
    q.register_handler("t", lambda m: "never")
    with pytest.raises(RuntimeError, match="not running"):
        q.publish(msg("m", "t"), timeout=timeout)
    q.start()
    try:
        assert q.publish(msg("m2", "t"), timeout=timeout if timeout else 5) == "never"
    finally:
        q.stop(timeout=2)
    with pytest.raises(RuntimeError, match="not running"):
        q.publish(msg("m3", "t"), timeout=timeout)


@pytest.mark.parametrize("value", [[], None, "pending"], ids=["list", "none", "str"])
def test_rebound_pending_table_is_refused_by_name(msg, time_limit, value):
    q = cim.AsyncMessageQueue()

    async def main():
        q.register_handler("w", lambda m: 1)
        q.pending = value
        with pytest.raises(TypeError, match="attribute 'pending' must be a dict, got"):
            await q.publish(msg("x", "w", timeout=1))
        q.pending = {}
        await q.stop()

    asyncio.run(main())


def test_an_unknown_counter_is_named():
    q = cim.AsyncMessageQueue()
    with pytest.raises(KeyError, match=r"unknown counter 'nope' \(an integer entry of get_stats\(\) is needed\)"):
        q._count("nope")
