import asyncio
import gc
import json
import logging
import os
import stat
import time
import uuid

import pytest

import CorvantisIntegratedModule as cim

RS = cim.RequestStatus


def echo(texts, api_key=None, client_ip=None):
    return {"echo": list(texts)}


# ----------------------------------------------------------------- construction, submit, lookups

@pytest.mark.parametrize("kwargs, bound, interval", [
    ({}, 1000, 60),
    ({"max_size": 2.9}, 2, 60),
    ({"max_size": 0}, 0, 60),
    ({"max_size": -3.7, "cleanup_interval": 1.99}, -3, 1),
])
def test_construction_converts_numbers(kwargs, bound, interval):
    q = cim.AsyncResultQueue(**kwargs)
    assert q._pending_queue.maxsize == bound
    assert q._cleanup_interval == interval and type(q._cleanup_interval) is int
    assert q._running is False and q._cleanup_task is None and q._processor_task is None
    metrics = q.get_metrics()
    assert list(metrics) == ["total_completed", "total_failed", "total_callbacks", "total_webhooks",
                             "avg_processing_time", "pending_count", "completion_count", "total_requests",
                             "pending", "processing", "completed", "failed", "timeout"]
    assert metrics["avg_processing_time"] == 0.0 and q.get_metrics() is not metrics


@pytest.mark.parametrize("kwargs, name", [
    ({"max_size": "10"}, "max_size"), ({"cleanup_interval": None}, "cleanup_interval"),
    ({"max_size": 1j}, "max_size"),
])
def test_construction_refuses_non_numbers(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        cim.AsyncResultQueue(**kwargs)


class Text(str):
    pass


def test_submit_ids_order_and_refused_arguments():
    async def run():
        q = cim.AsyncResultQueue()
        a = await q.submit(["first"], api_key="k", client_ip="10.0.0.1")
        b = await q.submit(["second"])
        for rid in (a, b):
            assert len(rid) == 36 and str(uuid.UUID(rid)) == rid and uuid.UUID(rid).version == 4
        assert a != b
        for bad, name in ((dict(api_key=5), "api_key"), (dict(client_ip=Text("1.2.3.4")), "client_ip"),
                          (dict(webhook_url=b"http://x"), "webhook_url")):
            with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type .*got "):
                await q.submit(["x"], **bad)
        assert len(q._requests) == 2 and len(q._result_futures) == 2 and q._pending_queue.qsize() == 2
        first = await q.get_pending()
        second = await q.get_pending()
        assert (first.request_id, second.request_id) == (a, b)
        assert first is q._requests[a] and first.texts == ["first"] and first.api_key == "k"
        assert q.get_status(a) is RS.PENDING and q.get_result(a) is None
        assert q.get_status("no-such-id") is None and q.get_result("no-such-id") is None
        with pytest.raises(TypeError, match="Argument 'request_id'"):
            q.get_status(None)
        with pytest.raises(TypeError, match="Argument 'request_id'"):
            q.get_result(None)
        with pytest.raises(ValueError, match="Unknown request_id: nope"):
            await q.wait_for_result("nope", 1)
        with pytest.raises(TypeError, match="Argument 'timeout'"):
            await q.wait_for_result(a, None)
        # a cancelled take stays cancelled and takes nothing
        waiter = asyncio.ensure_future(q.get_pending())
        await asyncio.sleep(0)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        assert waiter.cancelled()
        c = await q.submit(["third"])
        assert (await q.get_pending()).request_id == c

    asyncio.run(run())


def test_result_that_is_not_a_dict_is_refused():
    async def run():
        q = cim.AsyncResultQueue()
        rid = await q.submit(["x"])
        with pytest.raises(TypeError, match="Argument 'result' has incorrect type \\(expected dict, got list\\)"):
            await q.complete(rid, [1])
        q._requests[rid].status = RS.COMPLETED
        q._requests[rid].result = [1]
        with pytest.raises(TypeError):
            q.get_result(rid)

    asyncio.run(run())


# ----------------------------------------------------------------- end to end through a pool

def test_end_to_end_with_a_pool_of_two(module_log, qh):
    calls = []

    def plain(rid, result, error):
        calls.append(("plain", rid, result, error))

    async def coro(rid, result, error):
        calls.append(("coro", rid, result, error))

    def predict(texts, api_key=None, client_ip=None):
        if texts == ["boom"]:
            raise RuntimeError("model exploded")
        return {"echo": list(texts), "key": api_key, "ip": client_ip}

    async def run():
        q = cim.AsyncResultQueue()
        pool = cim.WorkerPool(q, num_workers=2)
        await pool.start(predict)
        a = await q.submit(["a"], api_key="k1", client_ip="10.0.0.9", callback=plain)
        b = await q.submit(["b"], callback=coro)
        bad = await q.submit(["boom"], callback=plain)
        assert await q.wait_for_result(a, 5) == {"echo": ["a"], "key": "k1", "ip": "10.0.0.9"}
        assert await q.wait_for_result(b, 5) == {"echo": ["b"], "key": None, "ip": None}
        with pytest.raises(RuntimeError, match="^model exploded$"):
            await q.wait_for_result(bad, 5)
        await qh.settle(lambda: len(calls) == 3)
        await asyncio.sleep(0.05)
        m = q.get_metrics()
        await pool.stop()
        return q, m, (a, b, bad)

    q, m, (a, b, bad) = asyncio.run(run())
    assert sorted(calls, key=lambda c: c[1] != a) [0] == ("plain", a, {"echo": ["a"], "key": "k1", "ip": "10.0.0.9"}, None)
    assert ("coro", b, {"echo": ["b"], "key": None, "ip": None}, None) in calls
    assert ("plain", bad, None, "model exploded") in calls
    assert len(calls) == 3
    assert (m["total_completed"], m["total_failed"], m["total_callbacks"]) == (2, 1, 3)
    assert 0.0 < m["avg_processing_time"] < 5
    assert q.get_status(bad) is RS.FAILED and q._requests[bad].error == "model exploded"
    assert q.get_result(a) == {"echo": ["a"], "key": "k1", "ip": "10.0.0.9"}
    # a completed request whose future is gone is answered from the table
    assert asyncio.run(q.wait_for_result(a, 1)) == q.get_result(a)


def test_a_request_is_finished_once(module_log, qh):
    calls = []
    release = None

    def slow(texts, api_key=None, client_ip=None):
        release.wait(5)
        return {"late": True}

    async def run():
        nonlocal release
        import threading
        release = threading.Event()
        q = cim.AsyncResultQueue()
        pool = cim.WorkerPool(q, num_workers=1)
        await pool.start(slow)
        rid = await q.submit(["x"], callback=lambda *args: calls.append(args))
        await qh.settle(lambda: q.get_status(rid) is RS.PROCESSING)
        with pytest.raises(TimeoutError):
            await q.wait_for_result(rid, 0)
        release.set()
        await qh.settle(lambda: any("already finished" in line for line in qh.lines(module_log)))
        await asyncio.sleep(0.2)
        m = q.get_metrics()
        await pool.stop()
        return q, rid, m

    q, rid, m = asyncio.run(run())
    request = q._requests[rid]
    assert request.status is RS.FAILED and request.error == "Request timeout" and request.result is None
    assert (m["total_completed"], m["total_failed"], m["completion_count"]) == (0, 1, 0)
    assert calls == [(rid, None, "Request timeout")]
    assert f"[=] Request {rid} already finished" in qh.lines(module_log, logging.WARNING)
    with pytest.raises(ValueError):
        asyncio.run(q.wait_for_result(rid, 1))


def test_complete_and_fail_of_unknown_ids(module_log):
    async def run():
        q = cim.AsyncResultQueue()
        await q.complete("ghost", {})
        loop = asyncio.get_running_loop()
        q._result_futures["orphan"] = fut = loop.create_future()
        await q._mark_failed("orphan", "gone")
        return q, fut

    q, fut = asyncio.run(run())
    assert "[=] Request ghost not found" in [r.getMessage() for r in module_log.records]
    assert q._completion_queue.qsize() == 0 and q.get_metrics()["avg_processing_time"] == 0.0
    assert str(fut.exception()) == "gone"


# ----------------------------------------------------------------- clean-up

def test_cleanup_times_out_only_waiting_requests(module_log, qh):
    async def run():
        q = cim.AsyncResultQueue(cleanup_interval=1)
        pending = await q.submit(["p"])
        running = await q.submit(["r"])
        young = await q.submit(["y"])
        for rid in (pending, running):
            q._requests[rid].created_at -= 31
        q._requests[running].status = RS.PROCESSING
        future = q._result_futures[pending]
        async with q._lock:
            q._cleanup_pass()
        return q, pending, running, young, future

    q, pending, running, young, future = asyncio.run(run())
    p = q._requests[pending]
    assert p.status is RS.TIMEOUT and p.error == "Request expired" and p.completed_at is not None
    assert pending not in q._result_futures
    assert isinstance(future.exception(), TimeoutError) and str(future.exception()) == f"Request {pending} expired"
    assert q.get_status(running) is RS.PROCESSING and q.get_status(young) is RS.PENDING
    assert q._completion_queue.qsize() == 1
    assert "[=] Cleaned up 1 expired requests" in qh.lines(module_log, logging.INFO)


def test_cleanup_waiter_gets_the_expiry_and_retention_forgets(qh):
    async def run():
        q = cim.AsyncResultQueue()
        q._running = True  # waits are refused on a queue that is not running; no tasks needed here
        rid = await q.submit(["x"])
        q._requests[rid].created_at -= 31
        waiter = asyncio.ensure_future(q.wait_for_result(rid, 10))
        await asyncio.sleep(0)
        async with q._lock:
            q._cleanup_pass()
        with pytest.raises(TimeoutError):
            await waiter
        assert q._requests[rid].status is RS.TIMEOUT
        # retention: finished more than an hour before the pass
        old = await q.submit(["old"])
        await q.complete(old, {"v": 1})
        q._requests[old].completed_at = time.time() - 3601
        edge = await q.submit(["edge"])
        await q.complete(edge, {"v": 2})
        q._requests[edge].completed_at = time.time() - 3500
        async with q._lock:
            q._cleanup_pass()
        return q, old, edge

    q, old, edge = asyncio.run(run())
    assert old not in q._requests and old not in q._result_futures and old not in q._finished
    assert q.get_result(edge) == {"v": 2}


def test_cleanup_loop_survives_a_failing_pass_and_runs_once_per_queue(module_log, qh):
    async def run():
        q = cim.AsyncResultQueue(cleanup_interval=1)
        passes = []
        real = q._cleanup_pass

        def flaky():
            passes.append(len(passes))
            if len(passes) == 1:
                raise RuntimeError("disk on fire")
            real()

        q._cleanup_pass = flaky
        await q.start()
        await q.start()
        processor, cleaner = q._processor_task, q._cleanup_task
        rid = await q.submit(["x"])
        q._requests[rid].created_at -= 40
        await qh.settle(lambda: q.get_status(rid) is RS.TIMEOUT, limit=6)
        tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
        await q.stop()
        return q, passes, tasks, processor, cleaner

    q, passes, tasks, processor, cleaner = asyncio.run(run())
    assert len(passes) >= 2
    assert "[=] Cleanup error: disk on fire" in qh.lines(module_log, logging.ERROR)
    assert "[=] AsyncResultQueue already running" in qh.lines(module_log, logging.WARNING)
    assert len(tasks) == 2 and set(tasks) == {processor, cleaner}
    assert qh.lines(module_log, logging.INFO).count("[=] Result processor started") == 1
    assert processor.done() and cleaner.done()


# ----------------------------------------------------------------- webhooks

def test_webhook_body_and_status_handling(module_log, qh):
    async def run():
        async with qh.WebhookServer() as server:
            q = cim.AsyncResultQueue(allow_loopback_webhooks=True)
            await q.start(webhook_url=server.url("/ok"))
            ok = await q.submit(["a"])
            await q.complete(ok, {"label": "é", "p": [0.25, 1e-20]})
            created = await q.submit(["b"], webhook_url=server.url("/created"))
            await q.complete(created, {"label": "b"})
            failed = await q.submit(["c"])
            await q._mark_failed(failed, "nope")
            moved = await q.submit(["d"], webhook_url=server.url("/redirect"))
            await q.complete(moved, {"label": "d"})
            await qh.settle(lambda: q.get_metrics()["total_webhooks"] == 3 and
                            q.get_metrics()["total_failed"] == 1)
            await q.stop()
            return q, server.received, ok

    q, received, ok = asyncio.run(run())
    paths = [r[0] for r in received]
    assert paths == ["/ok", "/created", "/redirect"]      # no webhook for the failure, no /ok after the redirect
    path, ctype, body = received[0]
    assert ctype.startswith("application/json")
    payload = json.loads(body)
    assert list(payload) == ["request_id", "status", "result", "timestamp"]
    assert payload["request_id"] == ok and payload["status"] == "success"
    assert payload["result"] == {"label": "é", "p": [0.25, 1e-20]}
    assert payload["timestamp"] == q._requests[ok].completed_at
    assert body == json.dumps(payload)                      # default encoder form, \u escapes
    warnings = qh.lines(module_log, logging.WARNING)
    assert "[=] Webhook failed: 201" in warnings and "[=] Webhook failed: 302" in warnings


REFUSED = [
    "ftp://example.org/hook", "http:///path-only", "not a url at all",
    "http://169.254.169.254/latest/meta-data", "http://[fd00:ec2::254]/", "http://[fe80::1]/",
    "http://0.0.0.0:8080/", "http://[::]/", "http://224.0.0.1/", "http://240.0.0.1/",
    "http://127.0.0.1:9/hook", "http://[::1]/", "http://[::ffff:127.0.0.1]/", "http://localhost:9/",
]


@pytest.mark.parametrize("url", REFUSED)
def test_refused_webhook_addresses(url):
    async def run():
        q = cim.AsyncResultQueue()
        with pytest.raises(ValueError, match="Webhook address refused"):
            await q.submit(["x"], webhook_url=url)
        assert not q._requests and not q._result_futures and q._pending_queue.empty()
        with pytest.raises(ValueError, match="Webhook address refused"):
            await q.start(webhook_url=url)
        assert q._running is False and q._processor_task is None and q._webhook_url is None

    asyncio.run(run())


def test_loopback_allowed_only_by_setting_and_checked_again_at_send(module_log, qh):
    async def run():
        async with qh.WebhookServer() as server:
            q = cim.AsyncResultQueue(allow_loopback_webhooks=True)
            rid = await q.submit(["x"], webhook_url=server.url("/ok"))
            assert rid in q._requests
            # the same address at send time from a queue without the setting: logged, not sent
            strict = cim.AsyncResultQueue()
            await strict._send_webhook(server.url("/ok"), {"a": 1})
            await strict._send_webhook(f"http://localhost:{server.port}/ok", {"a": 1})
            return server.received

    received = asyncio.run(run())
    assert received == []
    errors = qh.lines(module_log, logging.ERROR)
    assert sum(e.startswith("[=] Webhook error: Webhook address refused") for e in errors) == 2


# ----------------------------------------------------------------- websockets, stream, files

def test_broadcast_drops_the_failing_client_after_the_walk(qh):
    async def run():
        q = cim.AsyncResultQueue()
        a, b, c = qh.Handle(), qh.Handle(fail=True), qh.Handle()
        regs = [asyncio.ensure_future(q.register_websocket(h)) for h in (a, b, c)]
        twice = qh.Handle()
        regs += [asyncio.ensure_future(q.register_websocket(twice)) for _ in range(2)]
        await asyncio.sleep(0)
        assert q._websocket_clients == [a, b, c, twice, twice]
        await q._broadcast_websocket({"n": 1})
        assert q._websocket_clients == [a, c, twice, twice]
        assert a.sent == c.sent == [{"n": 1}] and twice.sent == [{"n": 1}, {"n": 1}]
        for h in (a, b, c, twice):
            h.closed.set()
        await asyncio.gather(*regs)
        assert q._websocket_clients == []

    asyncio.run(run())


def test_cancellation_ends_a_broadcast():
    async def run():
        q = cim.AsyncResultQueue()

        class Stuck:
            async def send_json(self, message):
                await asyncio.sleep(30)

        q._websocket_clients.append(Stuck())
        task = asyncio.ensure_future(q._broadcast_websocket({"n": 1}))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert len(q._websocket_clients) == 1

    asyncio.run(run())


def test_processor_messages_to_websockets_and_stream(qh):
    async def run():
        q = cim.AsyncResultQueue()
        await q.start(enable_streaming=True)
        stream = await q.get_result_stream()
        assert await q.get_result_stream() is stream
        h = qh.Handle()
        reg = asyncio.ensure_future(q.register_websocket(h))
        await asyncio.sleep(0)
        ok = await q.submit(["a"])
        bad = await q.submit(["b"])
        await q.complete(ok, {"v": 1})
        await q._mark_failed(bad, "broken")
        await qh.settle(lambda: stream.qsize() == 2)
        h.closed.set()
        await reg
        await q.stop()
        return q, h, [stream.get_nowait(), stream.get_nowait()], ok, bad

    q, h, entries, ok, bad = asyncio.run(run())
    assert [list(m) for m in h.sent] == [["type", "request_id", "result", "error", "processing_time"]] * 2
    assert [(m["type"], m["request_id"], m["result"], m["error"]) for m in h.sent] == [
        ("prediction_complete", ok, {"v": 1}, None), ("prediction_complete", bad, None, "broken")]
    assert entries[0] == {"request_id": ok, "result": {"v": 1}, "error": None,
                          "completed_at": q._requests[ok].completed_at}
    assert list(entries[1]) == ["request_id", "result", "error", "completed_at"] and entries[1]["error"] == "broken"


def test_stream_and_table_are_bounded_and_failures_never_unretrieved(qh):
    reports = []

    async def run():
        q = cim.AsyncResultQueue(max_size=5)
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reports.append(ctx["message"]))
        await q.start()
        stream = await q.get_result_stream()
        ids = []
        for i in range(60):
            rid = await q.submit([str(i)])
            await q.get_pending()
            ids.append(rid)
            await q._mark_failed(rid, f"failed {i}")
        await qh.settle(lambda: q.get_metrics()["total_failed"] == 60)
        await q.stop()
        return q, stream, ids

    q, stream, ids = asyncio.run(run())
    gc.collect()
    assert stream.maxsize == 5 and stream.qsize() == 5
    assert [stream.get_nowait()["request_id"] for _ in range(5)] == ids[-5:]
    assert list(q._requests) == ids[-50:]
    assert set(q._result_futures) <= set(ids[-50:])
    assert not any("never retrieved" in r for r in reports)


def test_unbounded_setting_falls_back_to_a_stream_of_1000():
    async def run():
        q = cim.AsyncResultQueue(max_size=0)
        return (await q.get_result_stream()).maxsize

    assert asyncio.run(run()) == 1000


def test_result_file_form(in_tmp, qh):
    async def run():
        q = cim.AsyncResultQueue()
        folder = str(in_tmp / "results" / "deep")
        await q.start(storage_path=folder)
        rid = await q.submit(["héllo", "x"])
        await q.complete(rid, {"label": "a", "empty": {}})
        empty = await q.submit([])
        await q.complete(empty, {})
        failed = await q.submit(["f"])
        await q._mark_failed(failed, "no")
        path = os.path.join(folder, rid + ".json")
        await qh.settle(lambda: os.path.exists(os.path.join(folder, empty + ".json")) and
                        q.get_metrics()["total_failed"] == 1)
        await q.stop()
        return q, folder, rid, empty, failed, path

    q, folder, rid, empty, failed, path = asyncio.run(run())
    text = open(path, encoding="ascii").read()
    request = q._requests[rid]
    expected = {"request_id": rid, "text": ["héllo", "x"], "result": {"label": "a", "empty": {}},
                "created_at": request.created_at, "completed_at": request.completed_at,
                "processing_time": request.completed_at - request.created_at}
    assert text == json.dumps(expected, indent=2) and not text.endswith("\n")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    assert '"result": {}' in open(os.path.join(folder, empty + ".json")).read()
    assert sorted(os.listdir(folder)) == sorted([rid + ".json", empty + ".json"])


def test_failed_result_file_leaves_nothing_behind(in_tmp, module_log, qh):
    async def run():
        q = cim.AsyncResultQueue()
        await q.start(storage_path=str(in_tmp))
        rid = await q.submit(["x"])
        await q.complete(rid, {"bad": object()})
        await qh.settle(lambda: q.get_metrics()["total_completed"] == 1)
        await asyncio.sleep(0.05)
        await q.stop()

    asyncio.run(run())
    assert os.listdir(in_tmp) == []
    assert any(e.startswith("[=] Storage failed: ") for e in qh.lines(module_log, logging.ERROR))


@pytest.mark.parametrize("url", ["http://93.184.216.34/hook", "https://[2606:4700::1111]:8443/h", "http://10.1.2.3/",
                                 "HTTPS://192.168.1.20/notify"])
def test_reachable_literal_addresses_are_accepted(url):
    async def run():
        q = cim.AsyncResultQueue()
        rid = await q.submit(["x"], webhook_url=url)
        return q._requests[rid].webhook_url

    assert asyncio.run(run()) == url
