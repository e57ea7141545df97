import concurrent.futures
import hashlib
import logging
import threading
import time

import pytest

import CorvantisIntegratedModule as cim

L = cim.SecurityLevel
WS = cim.WrapperState


def wait_until(predicate, limit=5.0):
    end = time.monotonic() + limit
    while not predicate():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.01)


# ------------------------------------------------------------------ state and registry

def test_fresh_manager_views_stats_and_registry(make_manager):
    m = make_manager()
    assert (m.state, m.is_running) == ("uninitialized", False)
    stats = m.get_stats()
    assert stats == {"total_requests": 0, "successful_requests": 0, "failed_requests": 0, "timed_out_requests": 0,
                     "avg_response_time": 0.0, "queue_size": 0, "state": "uninitialized", "pending_tasks": 0,
                     "loop_running": None, "uptime": 0}
    assert list(stats)[:6] == ["total_requests", "successful_requests", "failed_requests", "timed_out_requests",
                               "avg_response_time", "queue_size"]
    stats["total_requests"] = 99
    assert m.get_stats()["total_requests"] == 0
    a = m._add_task("f0", 1)
    b = m._add_task("f1", 2.5)
    assert (a, b) == ("[=] task_0", "[=] task_1")
    task = m._pending_tasks[b]
    assert isinstance(task, cim.AsyncTask) and (task.id, task.future, task.timeout) == (b, "f1", 2.5)
    assert type(m._pending_tasks[a].timeout) is float and m.get_stats()["pending_tasks"] == 2
    with pytest.raises(TypeError, match="Argument 'timeout'"):
        m._add_task("f", "soon")
    with pytest.raises(TypeError, match="Argument 'task_id'"):
        m._remove_task(1)
    assert m._task_counter == 2
    m._remove_task(a)
    m._remove_task(a)
    m._remove_task(b)
    started = time.monotonic()
    assert m.wait_for_idle(5) is True and time.monotonic() - started < 0.1
    m._request_queue.put({"text": "waiting"})
    assert m.wait_for_idle(0.25) is False


# ------------------------------------------------------------------ start and stop

def test_start_runs_three_named_daemon_threads_and_stop_ends_them(make_manager, module_log, capsys, mh):
    m = make_manager()
    assert m.start() is True
    out = capsys.readouterr().out
    assert "[=] Starting PipelineAsyncManager with method: default" in out and "[=] Event loop started in " in out
    assert (m.state, m.is_running) == ("running", True)
    threads = {t.name: t for t in (m._thread, m._queue_worker, m._health_thread)}
    assert set(threads) == {"AsyncLoopThread", "QueueWorker", "HealthMonitor"}
    assert all(t.daemon and t.is_alive() for t in threads.values())
    loop = m._loop
    assert loop.is_running() and m.get_stats()["loop_running"] is True
    assert m.start() is True
    assert "[=] AsyncWrapper already in state: WrapperState.RUNNING" in mh.messages(module_log, logging.WARNING)
    assert len(mh.named("AsyncLoopThread")) == 1
    started = time.monotonic()
    assert m.stop() is True
    assert time.monotonic() - started < 3
    assert "[=] PipelineAsync Wrapper stopped" in capsys.readouterr().out
    assert (m._loop, m._thread, m._queue_worker, m._health_thread) == (None, None, None, None)
    assert m.state == "stopped" and not any(t.is_alive() for t in threads.values())
    assert loop.is_closed()
    assert m.stop() is True and capsys.readouterr().out == ""


def test_admission_throttle_breaker_and_resource_gate(make_manager, module_log, mh):
    m = make_manager(L.PRODUCTION)
    m.config.min_start_interval = 0.4
    m.config.max_consecutive_failures = 1
    m.config.max_cpu_percent = -1
    assert m.start() is False                                       # first start never throttled; launch fails
    assert m.state == "error" and m._thread is None and not mh.named("AsyncLoopThread")
    errors = mh.messages(module_log, logging.ERROR)
    assert any(e.startswith("[-] Startup failed due to resource limits: [=] System CPU too high (") for e in errors)
    assert any(e.startswith("[-] Failed to start manager: ") for e in errors)
    assert m.start() is False                                       # within the interval: throttled
    assert [e["event"] for e in m._audit_log].count("start_throttled") == 1
    assert m.state == "error" and m._failed_starts == 0
    time.sleep(0.45)
    assert m.start() is False and m._failed_starts == 1             # admitted retry, fails again
    time.sleep(0.45)
    assert m.start() is False and m._failed_starts == 2             # circuit open
    assert "[-] Too many failed starts (2) - circuit open" in mh.messages(module_log, logging.ERROR)
    assert [e["details"] for e in m._audit_log if e["event"] == "circuit_open"] == [{"failures": 2}]
    m.stop()
    m.config.max_cpu_percent = 100
    time.sleep(0.45)
    assert m.start() is True and m._failed_starts == 0


def test_hardened_start_needs_the_token(make_manager, module_log, mh):
    m = make_manager(L.HARDENED)
    m.config.min_start_interval = 0
    token = "a-long-enough-bootstrap-token-for-tests"
    m._bootstrap_token_hash = hashlib.sha256(token.encode()).hexdigest()
    assert m.start() is False and m.state == "uninitialized"
    assert "[=] Bootstrap token required for HARDENED security level" in mh.messages(module_log, logging.ERROR)
    assert m.start(bootstrap_token="wrong") is False
    assert m.start(bootstrap_token=token) is True
    with pytest.raises(TypeError, match="Argument 'bootstrap_token'"):
        m.start(bootstrap_token=5)


def hold_in_resource_check(m, monkeypatch, gate):
    """Holds the launch while it samples the machine, before anything runs."""
    import psutil
    entered = threading.Event()

    def slow_sample(interval=None):
        if interval:
            entered.set()
            gate.wait(5)
        return 5.0

    monkeypatch.setattr(psutil, "cpu_percent", slow_sample)
    return entered


def hold_with_the_loop_running(m, monkeypatch, gate):
    """Holds the launch after its loop turns, before its worker and monitor start."""
    start_worker = m._start_queue_worker
    entered = threading.Event()

    def slow_worker(method=None):
        entered.set()
        gate.wait(5)
        return start_worker(method=method)

    m._start_queue_worker = slow_worker
    return entered


@pytest.mark.parametrize("hold", [hold_in_resource_check, hold_with_the_loop_running])
@pytest.mark.parametrize("stop_timeout", [0.5, 30, float("inf")])
def test_stop_during_a_launch_leaves_the_manager_stopped(make_manager, monkeypatch, hold, stop_timeout):
    m = make_manager()
    m.config.min_start_interval = 0
    gate = threading.Event()
    held = hold(m, monkeypatch, gate)
    answer, stopped = [], []
    starter = threading.Thread(target=lambda: answer.append(m.start()))
    starter.start()
    assert held.wait(5)
    stopper = threading.Thread(target=lambda: stopped.append(m.stop(timeout=stop_timeout)))
    stopper.start()
    if stop_timeout < 1:
        # The launch cannot be ended within the time-out: the stop says so, and no start is
        # taken while it is unfinished.
        stopper.join(5)
        assert stopped == [False] and m.state == "stopping"
        assert m.start() is False
    else:
        wait_until(lambda: m.state == "stopping")
    gate.set()
    starter.join(10)
    stopper.join(10)
    # The launch gave way to the stop and ended what it had started: nothing is left running.
    assert answer == [False] and stopped == [stop_timeout >= 1]
    assert m.state == "stopped" and (m._loop, m._thread, m._queue_worker, m._health_thread) == (None,) * 4
    wait_until(lambda: not any(t.name in ("AsyncLoopThread", "QueueWorker", "HealthMonitor") and t.is_alive()
                               for t in threading.enumerate()))
    assert m.stop(timeout=1) is True
    assert m.start() is True and m.state == "running"      # the next start runs again


# ------------------------------------------------------------------ synchronous roads

def test_plain_road_result_timeout_and_refusal(make_manager, mh):
    m = make_manager()
    with pytest.raises(RuntimeError, match=r"^\[-\] Event loop not available$"):
        m._predict_sync("x", 1)
    assert m._pending_tasks == {}
    m.start()
    assert m._predict_sync("hello", 2) == [0.25, 0.75, "hello"]
    assert m.get_stats()["pending_tasks"] == 0
    m.pipeline.delay = 5
    started = time.monotonic()
    with pytest.raises(cim.FutureTimeoutError, match=r"^\[-\] Prediction timed out after 0\.5s$"):
        m._predict_sync("slow", 0.5)
    assert 0.4 < time.monotonic() - started < 1.4
    assert m._pending_tasks == {}
    m.pipeline.delay = 0
    m.pipeline.fail = KeyError("broken model")
    with pytest.raises(KeyError, match="broken model"):
        m._predict_sync("x", 1)
    with pytest.raises(TypeError, match="Argument 'timeout'"):
        m._predict_sync("x", "1")


def test_advanced_road_arguments_and_failures(make_manager, capsys):
    m = make_manager()
    m.start()
    link = m.pipeline.distribution
    out = m._advanced_predict_sync(["t1"], {"a": 0}, ["r"], "X", "y", "agent-7", 1, 3)
    assert out == ([{"index": 0}], "label-a", 0.9)
    assert link.calls[-1] == dict(manager="PM", use_transformer=True, agent_id="agent-7", test_titles=["t1"],
                                  label_map={"a": 0}, rules=["r"], X="X", y="y", timeout=3.0)
    with pytest.raises(TypeError, match="Argument 'label_map' has incorrect type \\(expected dict, got list\\)"):
        m.advanced_predict_async_await(["t"], [], [])
    with pytest.raises(TypeError, match="Argument 'agent_id'"):
        m._advanced_predict_sync(["t"], {}, [], agent_id=3)
    assert m._pending_tasks == {} and len(link.calls) == 1
    m.pipeline.distribution = None
    capsys.readouterr()
    assert m._advanced_predict_sync(["t"], {}, []) is None
    lines = capsys.readouterr().out.splitlines()
    assert [x for x in lines if x.startswith("[!] Error in asynchronous advanced prediction: ")] == [lines[0]]


# ------------------------------------------------------------------ queued road

def test_queued_requests_reach_their_callbacks_once(make_manager, module_log, mh):
    m = make_manager()
    got = []
    seen_on = []

    def callback(value):
        seen_on.append(threading.current_thread().name)
        got.append(value)

    first = m.predict_async("hello", callback=callback)
    second = m.predict_async("world", callback=callback)
    assert first == "[=] req_0" and second.startswith("[=] req_")
    wait_until(lambda: len(got) == 2)
    assert sorted(map(str, got)) == sorted(map(str, [[0.25, 0.75, "hello"], [0.25, 0.75, "world"]]))
    assert set(seen_on) <= {"AsyncLoopThread", "QueueWorker"}

    calls = []

    def raising(value):
        calls.append(value)
        raise RuntimeError("callback broke")

    m.predict_async("boom", callback=raising)
    wait_until(lambda: any("callback broke" in x for x in mh.messages(module_log, logging.ERROR)))
    time.sleep(0.1)
    assert calls == [[0.25, 0.75, "boom"]]
    assert "[-] Async request callback failed: callback broke" in mh.messages(module_log, logging.ERROR)


def test_request_ids_share_the_task_counter_and_wait_while_stopped(make_manager, capsys):
    m = make_manager()
    m.config.max_cpu_percent = -1                      # every start fails: requests stay queued
    assert m.predict_async("a") == "[=] req_0"
    m._remove_task(m._add_task(concurrent.futures.Future(), 1.0))
    assert m.predict_async("b") == "[=] req_2"
    assert m._request_queue.qsize() == 2 and "[===] request Queued... " in capsys.readouterr().out
    assert [r["text"] for r in (m._request_queue.get_nowait(), m._request_queue.get_nowait())] == ["a", "b"]


def test_queued_advanced_road_runs_without_x_and_y(make_manager):
    m = make_manager()
    assert m.start(method="advanced")
    got = []
    m.predict_async("ignored", test_titles=["t1"], label_map={"k": 1}, rules=["r"], callback=got.append)
    wait_until(lambda: got)
    assert got == [([{"index": 0}], "label-a", 0.9)]
    call = m.pipeline.distribution.calls[-1]
    assert (call["X"], call["y"], call["test_titles"], call["timeout"]) == (None, None, ["t1"], 30.0)


@pytest.mark.parametrize("text, reason", [("x" * 20, "too long"), (None, "not a string")])
def test_predict_async_input_check(make_manager, text, reason):
    m = make_manager()
    m.config.max_text_length = 10
    got = []
    rid = m.predict_async(text, callback=got.append)
    assert rid.startswith("[=] req_") and m._request_queue.qsize() == 0
    assert len(got) == 1 and got[0]["success"] is False and got[0]["error"]
    rejected = [e for e in m._audit_log if e["event"] == "input_rejected"]
    assert len(rejected) == 1 and rejected[0]["details"]["reason"] == got[0]["error"]


def test_predict_async_rate_limit_and_type_checks(make_manager):
    m = make_manager()
    m.rate_limiter = cim.RateLimiter(1)
    got = []
    m.predict_async("a", callback=got.append)
    m.predict_async("b", callback=got.append)
    wait_until(lambda: len(got) == 2)
    refusals = [o for o in got if isinstance(o, dict) and o.get("success") is False]
    assert len(refusals) == 1 and refusals[0]["error"].startswith("[==] Rate limit exceeded")
    with pytest.raises(TypeError, match="Argument 'test_titles'"):
        m.predict_async("x", test_titles=("t",))
    with pytest.raises(TypeError, match="Argument 'label_map'"):
        m.predict_async("x", label_map=[])


# ------------------------------------------------------------------ health and recovery

def test_health_check_cancels_stuck_tasks(make_manager, module_log, mh):
    m = make_manager()
    m.start()
    m.pipeline.delay = 30
    got = []
    m.predict_async("stuck", callback=got.append)
    wait_until(lambda: m._pending_tasks)
    (task_id, task), = m._pending_tasks.items()
    task.created_at -= 61
    m._check_health()
    assert m._pending_tasks == {} and task.future.cancelled()
    assert f"[-] Cancelling stuck task {task_id}" in mh.messages(module_log, logging.WARNING)
    wait_until(lambda: got)
    assert got == [{"error": "Request cancelled: it ran past twice its time-out (30.0s) and the health check ended it",
                    "success": False}]


@pytest.mark.parametrize("level", [L.DEVELOPMENT, L.HARDENED])
def test_a_dead_loop_is_recovered_with_one_monitor(make_manager, module_log, mh, level):
    m = make_manager(level)
    m.config.min_start_interval = 0
    token = "bootstrap-token-for-recovery-tests"
    m._bootstrap_token_hash = hashlib.sha256(token.encode()).hexdigest()
    before = set(threading.enumerate())
    assert m.start(bootstrap_token=token)
    old_loop = m._loop
    old_loop.call_soon_threadsafe(old_loop.stop)
    wait_until(lambda: m._loop is None)
    assert m.state == "running"
    m._check_health()
    assert m.state == "running" and m._loop is not None and m._loop is not old_loop
    assert m._predict_sync("after", 2) == [0.25, 0.75, "after"]
    def ours(name):
        return [t for t in mh.named(name) if t not in before]

    wait_until(lambda: len(ours("HealthMonitor")) == 1)
    assert ours("AsyncLoopThread") == [m._thread] and ours("QueueWorker") == [m._queue_worker]
    assert ours("HealthMonitor") == [m._health_thread]
    assert "[==] Attempting recovery..." in mh.messages(module_log, logging.WARNING)


def test_recover_when_not_running_does_nothing(make_manager, module_log, mh):
    m = make_manager()
    m._recover()
    assert m.state == "uninitialized" and mh.messages(module_log) == ["[==] Attempting recovery..."]


# ------------------------------------------------------------------ context protocol and finaliser

def test_context_manager_stops_also_when_the_block_raises(make_manager):
    m = make_manager()
    with m as entered:
        assert entered is m and m.state == "running"
    assert m.state == "stopped"
    m2 = make_manager()
    with pytest.raises(ZeroDivisionError):
        with m2:
            1 / 0
    assert m2.state == "stopped" and m2._thread is None


def test_finaliser_of_a_never_started_manager_does_nothing(make_manager, module_log, capsys):
    m = make_manager()
    module_log.clear()
    capsys.readouterr()
    m.__del__()
    assert m.state == "uninitialized" and module_log.records == [] and capsys.readouterr().out == ""
    running = make_manager()
    running.start()
    running.__del__()
    assert running.state == "stopped"


# ------------------------------------------------------------------ the sliced wait for an answer

class AnsweredAsTheSliceEnds(concurrent.futures.Future):
    """A future whose outcome comes just as the waiter's slice runs out."""

    def __init__(self, outcome):
        super().__init__()
        self.outcome = outcome

    def result(self, timeout=None):
        if not self.done():
            if isinstance(self.outcome, BaseException):
                self.set_exception(self.outcome)
            else:
                self.set_result(self.outcome)
            raise concurrent.futures.TimeoutError()
        return super().result(timeout)


@pytest.mark.parametrize("timeout", [0.01, 5.0])   # the last slice, and one of many
@pytest.mark.parametrize("outcome", [{"prediction": "x"}, ValueError("the request failed")])
def test_a_daemon_threads_wait_takes_an_answer_that_came_in_its_last_slice(outcome, timeout):
    from CorvantisIntegratedModule._async_manager import _result_of

    got = []

    def wait():
        try:
            got.append(_result_of(AnsweredAsTheSliceEnds(outcome), timeout))
        except BaseException as e:  # noqa: BLE001 - the outcome is what is looked at
            got.append(e)

    t = threading.Thread(target=wait, daemon=True)
    t.start()
    t.join(10)
    assert got == [outcome]
