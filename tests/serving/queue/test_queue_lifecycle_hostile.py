"""Lifecycle misuse of the result queue and worker pool: a started pool left unstopped when
asyncio.run ends, a cancelled take, and waits on a queue that was never started. A hang here
would stall the run, so the whole-program cases run in a child with a hard time limit."""
import asyncio
import os
import subprocess
import sys
import textwrap

import pytest

import CorvantisIntegratedModule as cim


def run_child(code, limit=60):
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    # The child dumps its stacks and exits before the parent's limit: a hang fails with a trace.
    prelude = f"import faulthandler, sys\nfaulthandler.dump_traceback_later({limit - 10}, exit=True)\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                          text=True, timeout=limit, env=env)


@pytest.mark.parametrize("requests", [0, 3], ids=["idle", "with-requests"])
def test_asyncio_run_ends_with_a_started_pool_left_unstopped(requests):
    done = run_child(f"""
        import asyncio, time
        import CorvantisIntegratedModule as cim

        def predict(texts, api_key=None, client_ip=None):
            return {{"n": len(texts)}}

        async def main():
            q = cim.AsyncResultQueue()
            pool = cim.WorkerPool(q, num_workers=3)
            await pool.start(predict)
            ids = [await q.submit(["t"]) for _ in range({requests})]
            for rid in ids:
                assert await q.wait_for_result(rid, 10) == {{"n": 1}}
            await asyncio.sleep(0.05)
            # returns without pool.stop()

        start = time.monotonic()
        asyncio.run(main())
        print("returned after", round(time.monotonic() - start, 1))
    """)
    assert done.returncode == 0, done.stderr[-3000:]
    assert "returned after" in done.stdout


def test_a_cancelled_take_stays_cancelled_and_leaves_the_request():
    async def main():
        q = cim.AsyncResultQueue()
        waiter = asyncio.ensure_future(q.get_pending())
        await asyncio.sleep(0)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        rid = await q.submit(["x"])
        taken = await asyncio.wait_for(q.get_pending(), 5)
        return rid, taken

    rid, taken = asyncio.run(main())
    assert taken.request_id == rid


def test_waiting_on_a_queue_that_was_never_started_is_refused_at_once():
    async def main():
        q = cim.AsyncResultQueue()
        rid = await q.submit(["x"])
        loop = asyncio.get_running_loop()
        start = loop.time()
        with pytest.raises(RuntimeError, match="AsyncResultQueue is not running"):
            await q.wait_for_result(rid, 30)
        elapsed = loop.time() - start
        # The request is untouched by the refusal: still pending, its future still registered.
        return elapsed, q.get_status(rid), rid in q._result_futures

    elapsed, status, registered = asyncio.run(main())
    assert elapsed < 5 and status is cim.RequestStatus.PENDING and registered


@pytest.mark.parametrize("attr", ["_metrics", "_requests"])
@pytest.mark.parametrize("value", [[], None, "x"], ids=["list", "none", "str"])
def test_rebound_tables_are_refused_by_name(attr, value):
    q = cim.AsyncResultQueue()
    setattr(q, attr, value)
    with pytest.raises(TypeError, match=f"attribute '{attr}' must be a dict, got"):
        q.get_metrics()


def test_a_wait_that_the_program_s_exit_cuts_short_raises_the_package_s_ending_error():
    """A daemon thread's queue asks for a result once the exit has shut the interpreter's
    executors: the worker cannot run the prediction, and the wait says why in the package's
    own words, as its other roads do, not in the executor's."""
    done = run_child("""
        import asyncio, atexit, sys, threading, time
        import CorvantisIntegratedModule as cim

        def predict(texts, api_key=None, client_ip=None):
            return {"n": len(texts)}

        answered, exit_begun, told = threading.Event(), threading.Event(), threading.Event()

        def body():
            async def main():
                q = cim.AsyncResultQueue()
                pool = cim.WorkerPool(q, num_workers=2)
                await pool.start(predict)
                assert await q.wait_for_result(await q.submit(["before"]), 10) == {"n": 1}
                print("answered", flush=True)
                answered.set()
                while not exit_begun.is_set():
                    await asyncio.sleep(0.01)
                try:
                    await q.wait_for_result(await q.submit(["during the exit"]), 10)
                except Exception as e:
                    print("raised", type(e).__name__, e, flush=True)
                told.set()
            asyncio.run(main())

        def at_exit():
            # Runs once the threads were joined and the executors shut down: the daemon's
            # next request meets them so.
            exit_begun.set()
            told.wait(30)

        atexit.register(at_exit)
        threading.Thread(target=body, daemon=True).start()
        answered.wait(30)
        sys.exit(0)
    """)
    assert done.returncode == 0 and "Traceback" not in done.stderr, done.stderr[-3000:]
    told = done.stdout.splitlines()[-2:]   # after the import's own lines
    assert told[0] == "answered" and told[1].startswith("raised RuntimeError [-] The program is ending: "), told
