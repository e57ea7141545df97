"""Single predictions as records, failures raised, the coroutines of the facade."""
import asyncio
import inspect
import threading
import time

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


def make_pipe(batch, **attrs):
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.batcher = cim.AutoBatcherAutomation(p)
    p.prediction_batch = batch
    p.distribution = None
    p._async_tasks = set()
    for k, v in attrs.items():
        setattr(p, k, v)
    return p


def rows(texts):
    return [np.array([0.1, 0.7, 0.2]) for _ in texts]


@pytest.mark.parametrize("attrs, label", [
    ({"label_map": {"mail": 0, "code": 1, "web": 2}}, "code"),
    ({"reverse_map": {0: "a", 1: "b", 2: "c"}}, "b"),
    ({"reverse_map": {0: "a"}, "manager": type("M", (), {"label_map": {"x": 0, "y": 1}})()}, "y"),
    ({"distribution": type("L", (), {"predict_manager": type("M", (), {"label_map": {"y": np.int64(1)}})()})()}, "y"),
    ({"label_map": {}, "manager": None}, 1),
    ({}, 1),
])
def test_predict_single_record(attrs, label):
    p = make_pipe(rows, **attrs)
    rec = p.predict_single("hello")
    assert rec == {"prediction": label, "confidence": 0.7, "probabilities": [0.1, 0.7, 0.2]}


def test_failures_are_raised():
    def broken(texts):
        raise KeyError("no model")

    with pytest.raises(KeyError):
        make_pipe(broken).predict_single("x")
    with pytest.raises(RuntimeError, match="no row"):
        make_pipe(lambda texts: []).predict_single("x")


@pytest.mark.parametrize("row", [
    [np.nan, 0.7, 0.2], [0.1, np.inf, 0.2], [0.0, 0.0, 0.0], [-0.1, 0.9, 0.2],
], ids=["nan", "infinite", "no mass", "negative"])
def test_a_row_that_is_no_probability_names_no_class(row):
    p = make_pipe(lambda texts: [np.array(row)] * len(texts), label_map={"mail": 0, "code": 1, "web": 2})
    with pytest.raises(ValueError, match="the prediction failed"):
        p.predict_single("x")


def test_time_out_and_batch_thread_call():
    p = make_pipe(lambda texts: time.sleep(1.0) or rows(texts), timeout=0.2)
    real_get = p.batcher.get_result
    p.batcher.get_result = lambda rid, timeout=5: real_get(rid, 0.05)   # the batcher's own wait, shortened
    start = time.time()
    with pytest.raises(TimeoutError):
        p.predict_single("slow")
    assert time.time() - start < 0.9

    inner = {}

    def reentrant(texts):
        try:
            p2.predict_single("again")
        except RuntimeError as e:
            inner["error"] = str(e)
        return rows(texts)

    p2 = make_pipe(reentrant)
    p2.predict_single("outer")
    assert "batch thread" in inner["error"]


def test_two_threads_share_one_batch():
    calls = []
    p = make_pipe(lambda texts: calls.append(list(texts)) or [np.array([1.0, 0.0]) if t == "a" else
                                                               np.array([0.0, 1.0]) for t in texts])
    out = {}
    threads = [threading.Thread(target=lambda t=t: out.setdefault(t, p.predict_single(t))) for t in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 1 and sorted(calls[0]) == ["a", "b"]
    assert out["a"]["prediction"] == 0 and out["b"]["prediction"] == 1


class AsyncLink:
    use_async = True

    def __init__(self, delay):
        self.delay, self.stopped = delay, []

    async def request_prediction_async(self, agent_id, text, timeout=30):
        await asyncio.sleep(self.delay)
        return {"prediction": text}

    def stop(self):
        self.stopped.append("stop")

    def stop_server(self):
        self.stopped.append("server")


@pytest.mark.parametrize("timeout, text", [(30, "35"), (2.5, "7.5")])
def test_async_mode_time_out_messages(monkeypatch, timeout, text):
    p = make_pipe(rows)
    p.distribution = AsyncLink(delay=100)
    real_wait_for = asyncio.wait_for

    async def quick(aw, timeout):
        assert timeout == (35 if text == "35" else 7.5)
        return await real_wait_for(aw, 0.01)

    monkeypatch.setattr(asyncio, "wait_for", quick)
    with pytest.raises(TimeoutError, match=rf"^\[-\] Prediction timed out after {text}s$"):
        asyncio.run(p.predict_async_await("x", timeout=timeout))


def test_local_mode_runs_off_the_loop_thread():
    loop_thread = []

    def batch(texts):
        loop_thread.append(threading.get_ident())
        return rows(texts)

    p = make_pipe(batch)

    async def main():
        loop_thread.append(threading.get_ident())
        rec = await p.predict_async_await("x")
        seen = []
        result = await p.predict_batch_async(["a", "b"], seen.append)
        return rec, result, seen

    rec, result, seen = asyncio.run(main())
    assert rec["prediction"] == 1 and len(result) == 2 and seen == [result]
    assert loop_thread[0] not in loop_thread[1:]


def test_shutdowns_cancel_tasks():
    async def main(p, coro_name):
        p._async_tasks = {asyncio.ensure_future(asyncio.sleep(100))}
        await getattr(p, coro_name)()
        return all(t.cancelled() for t in p._async_tasks)

    p = make_pipe(rows)
    assert asyncio.run(main(p, "shutdown")) is False        # no link: nothing happens
    p.distribution = AsyncLink(0)
    assert asyncio.run(main(p, "shutdown")) is True and p.distribution.stopped == ["stop", "server"]
    p.distribution = AsyncLink(0)
    assert asyncio.run(main(p, "shutdown_async")) is True and p.distribution.stopped == ["stop"]


class Message:
    def __init__(self, payload):
        self.payload = payload


def test_queue_handlers():
    p = make_pipe(rows, label_map={"x": 0, "y": 1, "z": 2})
    assert inspect.iscoroutinefunction(cim.IntegratedPipeline._handle_custom_prediction_async)
    ok = asyncio.run(p._handle_custom_prediction_async(Message({"text": "hi"})))
    assert ok == {"prediction": "y", "confidence": 0.7, "success": True}
    bad = asyncio.run(p._handle_custom_prediction_async(Message(None)))
    assert bad["success"] is False and bad["prediction"] is None and "error" in bad
    for payload in ({}, {"weights": None}, {"weights": {}}):
        assert asyncio.run(p._handle_model_update_async(Message(payload))) == {
            "success": False, "message": "No weights provided"}
    refused = asyncio.run(p._handle_model_update_async(Message({"weights": {"W": [1]}})))
    assert refused["success"] is False and "update_weights" in refused["error"]


class QueueLink:
    use_async = True

    def __init__(self):
        self.handlers, self.started = {}, []

        class Q:
            def register_handler(q, kind, handler):
                self.handlers[kind] = handler
        self.message_queue = Q()

    def start_queue_processor(self):
        self.started.append("queue")

    def _start_health_checker(self):
        self.started.append("health")


def test_async_queue_setup_registers_once_per_call():
    p = make_pipe(rows)
    p._setup_async_queue()                      # no link: nothing
    p.distribution = QueueLink()
    p._setup_async_queue()
    assert set(p.distribution.handlers) == {"custom_prediction", "model_update"}
    assert p.distribution.started == ["queue", "health"]
    assert inspect.iscoroutinefunction(p.distribution.handlers["model_update"])


def test_a_refused_request_is_raised_at_once(monkeypatch):
    p = make_pipe(rows, timeout=120)

    def failing_start(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", failing_start)
    start = time.time()
    with pytest.raises(RuntimeError, match="can't start new thread"):
        p.predict_single("x")
    assert time.time() - start < 5
    monkeypatch.undo()
    assert p.predict_single("y")["prediction"] == 1
