"""The manager's roads under hostile order and input: every road passes the same gates, a stop
is final until the next start, starts and stops racing from many threads leave no thread
behind, and batches are bounded."""
import threading
import time

import psutil
import pytest

import CorvantisIntegratedModule as cim

L = cim.SecurityLevel


def manager_threads():
    return [t for t in threading.enumerate()
            if t.name in ("AsyncLoopThread", "QueueWorker", "HealthMonitor") and t.is_alive()]


def queued_outcome(m, **kwargs):
    got = []
    done = threading.Event()

    def callback(outcome):
        got.append(outcome)
        done.set()

    m.predict_async("hello world", callback=callback, **kwargs)
    assert done.wait(10)
    return got[0]


def test_predict_async_passes_the_key_gate(make_manager):
    m = make_manager(L.PRODUCTION)
    assert m.start() is True
    refused = queued_outcome(m)
    assert refused["success"] is False and refused["error"].startswith("[==] Authentication failed: no API key")
    wrong = queued_outcome(m, api_key="wrong-key-wrong-key")
    assert wrong["success"] is False and wrong["error"].startswith("[==] Authentication failed")
    assert m.pipeline.calls == []                                   # nothing ran
    answered = queued_outcome(m, api_key=m._default_api_key)
    assert answered == [0.25, 0.75, "hello world"]
    with pytest.raises(TypeError, match="Argument 'api_key'"):
        m.predict_async("x", api_key=3)


def test_queue_capacity_refuses_past_the_bound(make_manager):
    m = make_manager()
    m.config.max_pending_tasks = 0
    assert queued_outcome(m) == {"error": "[--] Server at capacity - too many pending requests", "success": False}


def test_a_stop_is_final_until_the_next_start(make_manager, capsys):
    m = make_manager()
    assert m.predict("first", method="plain") == [0.25, 0.75, "first"]
    assert m.stop(timeout=2) is True
    capsys.readouterr()
    assert m.predict("after stop", method="plain") is None
    assert "Manager is stopped: call start() before predicting" in capsys.readouterr().out
    with pytest.raises(RuntimeError, match="Manager is stopped"):
        m.predict_async("after stop")
    with pytest.raises(RuntimeError, match="Manager is stopped"):
        m.predict_batch(["after stop"])
    assert m.state == "stopped" and manager_threads() == []
    m.config.min_start_interval = 0
    assert m.start() is True
    assert m.predict("again", method="plain") == [0.25, 0.75, "again"]


def test_racing_stops_leave_the_manager_stopped(make_manager):
    m = make_manager()
    assert m.start() is True
    threads = [threading.Thread(target=m.stop, kwargs={"timeout": 5, "force": True}) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert m.state == "stopped" and not m.is_running
    assert manager_threads() == []


def test_racing_starts_and_stops_leave_no_thread_after_the_last_stop(make_manager):
    m = make_manager()
    m.config.min_start_interval = 0
    errors = []

    def churn(i):
        try:
            for _ in range(2):
                m.start() if i % 2 else m.stop(timeout=5, force=True)
        except Exception as e:   # noqa: BLE001 - any error is the failure looked for
            errors.append(e)

    threads = [threading.Thread(target=churn, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert m.stop(timeout=5, force=True) is True
    assert errors == [] and m.state == "stopped"
    deadline = time.monotonic() + 15
    while manager_threads() and time.monotonic() < deadline:
        time.sleep(0.05)
    assert manager_threads() == []


def test_batches_are_bounded_and_one_text_is_one_title(make_manager):
    m = make_manager()
    with pytest.raises(cim.SecurityError, match="between 1 and 100"):
        m.predict_batch(["t"] * 101)
    assert m.pipeline.calls == []
    assert m.predict_batch([]) == []
    assert m.predict(["t"] * 101, method="plain") is None                   # one request, at most 100 texts
    assert m.pipeline.calls == []
    assert m.single_pass_predict_batch("Watching Slack", 5.0) == [[0.25, 0.75, "Watching Slack"]]  # one title
    assert len(m.single_pass_predict_batch(["a", "b"], 5.0)) == 2


def test_cpu_refusal_names_the_sample_that_refused(make_manager, monkeypatch, module_log):
    m = make_manager()
    m.config.max_cpu_percent = 50
    samples = iter([97.5, 0.0, 0.0])
    monkeypatch.setattr(psutil, "cpu_percent", lambda interval=None: next(samples))
    assert m.start() is False
    assert any("System CPU too high (97.5%)" in r.getMessage() for r in module_log.records)


@pytest.mark.parametrize("field, value, says", [
    ("max_cpu_percent", 50, "System CPU too high (97.5%) - the limit is config.max_cpu_percent (50)"),
    ("max_memory_percent", -1, "System memory too high"),
])
def test_a_request_after_a_refused_start_names_the_limit_and_how_to_lift_it(make_manager, monkeypatch, capsys,
                                                                            field, value, says):
    m = make_manager()
    setattr(m.config, field, value)
    monkeypatch.setattr(psutil, "cpu_percent", lambda interval=None: 97.5)
    assert m.start() is False
    capsys.readouterr()
    assert m.predict("title", method="plain") is None                # the next start is throttled
    line = [x for x in capsys.readouterr().out.splitlines() if "Error in predict function" in x][0]
    assert "[-] AsyncWrapper not running and failed to start: " in line and says in line
    assert f"manager.config.{field} = " in line and f"SecurityConfig({field}=" in line
    # Lifted, the manager starts and the reason is gone.
    setattr(m.config, field, 100)
    m.config.min_start_interval = 0
    assert m.predict("title", method="plain") == [0.25, 0.75, "title"]


def test_a_request_cancelled_by_stop_is_told_why(make_manager):
    m = make_manager()
    m.pipeline.delay = 5
    assert m.start() is True
    got = []
    done = threading.Event()
    m.predict_async("slow", callback=lambda outcome: (got.append(outcome), done.set()))
    deadline = time.time() + 5
    while not m._pending_tasks and time.time() < deadline:
        time.sleep(0.01)
    assert m.stop(timeout=2, force=True) is True
    assert done.wait(5)
    assert got == [{"error": "Request cancelled: the manager was stopped before it finished", "success": False}]


# ------------------------------------------------------------------ start and stop in any order

NAMES = ("AsyncLoopThread", "QueueWorker", "HealthMonitor")


def flood_of_queued_requests(m):
    """Callers keep queueing requests while the stop runs; the stop refuses them from then on."""
    m.pipeline.delay = 0.05
    assert m.start() is True
    halt = threading.Event()
    refused = []

    def caller():
        while not halt.is_set():
            try:
                m.predict_async("title")
            except RuntimeError as e:   # the manager is stopping or stopped
                refused.append(str(e))
                time.sleep(0.01)

    callers = [threading.Thread(target=caller) for _ in range(4)]
    for c in callers:
        c.start()
    time.sleep(0.3)
    try:
        yield m.stop(timeout=2)
    finally:
        halt.set()
        for c in callers:
            c.join(10)
    assert refused and all("Manager is stopped" in r for r in refused)


def prediction_in_flight(m):
    """A predict whose answer is still on its way when stop() comes: it ends, and does not start the manager again."""
    m.pipeline.delay = 1.0
    got = []
    caller = threading.Thread(target=lambda: got.append(m.predict("title", method="plain", retries=3)))
    caller.start()
    deadline = time.monotonic() + 10
    # The task is queued before the pipeline sees the title; wait for the call itself so the stop
    # really meets a prediction in flight (on two cores it could otherwise cancel it unstarted).
    while not m.pipeline.calls and time.monotonic() < deadline:
        time.sleep(0.01)
    yield m.stop(timeout=2, force=True)
    caller.join(10)
    assert got == [None] and m.pipeline.calls == ["title"]


def in_flight(m, delay):
    """Starts m and leaves one plain prediction in flight for delay seconds; returns its caller."""
    m.pipeline.delay = delay
    assert m.start() is True
    caller = threading.Thread(target=m.predict, args=("title",), kwargs={"method": "plain"})
    caller.start()
    while not m._pending_tasks:
        time.sleep(0.01)
    return caller


def start_while_stopping(m):
    """A start asked for while a stop waits for in-flight work is refused; the stop ends the run."""
    caller = in_flight(m, 0.6)
    starts = []
    starter = threading.Timer(0.2, lambda: starts.append(m.start()))
    starter.start()
    yield m.stop(timeout=3)
    starter.join(10)
    caller.join(10)
    assert starts == [False]


def start_in_background(m, monkeypatch, sample):
    """start() on another thread, with the machine's load read through `sample`; the list
    receives start()'s answer."""
    monkeypatch.setattr(psutil, "cpu_percent", sample)
    starts = []
    starter = threading.Thread(target=lambda: starts.append(m.start()))
    starter.start()
    return starter, starts


def stop_while_starting(m, monkeypatch):
    """A stop that comes while a start samples the machine: the start gives up, the stop ends it."""
    def slow_sample(interval=None):
        time.sleep(0.5)
        return 5.0

    starter, starts = start_in_background(m, monkeypatch, slow_sample)
    time.sleep(0.2)
    yield m.stop(timeout=3)
    starter.join(10)
    assert starts == [False]


def two_stops(m):
    """A second stop while the first still waits: it waits too and both answer the same."""
    caller = in_flight(m, 0.5)
    second = []
    other = threading.Thread(target=lambda: second.append(m.stop(timeout=3)))
    other.start()
    time.sleep(0.05)
    yield m.stop(timeout=3)
    other.join(10)
    caller.join(10)
    assert second == [True]


def infinite_time_out(m):
    """A stop with no deadline waits for the prediction in flight and ends the run."""
    got = []
    m.pipeline.delay = 0.6
    assert m.start() is True
    caller = threading.Thread(target=lambda: got.append(m.predict("title", method="plain")))
    caller.start()
    while not m.pipeline.calls:
        time.sleep(0.01)
    yield m.stop(timeout=float("inf"))
    caller.join(10)
    assert got == [[0.25, 0.75, "title"]]


def requests_left_in_the_queue(m):
    """Requests still queued when the stop comes (no queue worker took them) cannot finish while
    the manager stops: the stop does not wait for them, and the next run answers them."""
    m._start_queue_worker = lambda method=None: None
    assert m.start() is True
    got = []
    for i in range(3):
        m.predict_async(f"title {i}", callback=got.append)
    assert m._request_queue.qsize() == 3
    yield m.stop(timeout=60)
    del m._start_queue_worker
    assert m.start() is True
    deadline = time.monotonic() + 10
    while len(got) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert sorted(r[2] for r in got) == ["title 0", "title 1", "title 2"]
    assert m.stop(timeout=5) is True


def stop_during_a_launch_that_outlasts_it(m, monkeypatch):
    """A stop whose time-out ends before the launch it overtook: it says so, and the launch,
    giving way, ends the run itself, leaving the manager stopped."""
    gate = threading.Event()

    def slow_sample(interval=None):
        gate.wait(5)
        return 5.0

    starter, starts = start_in_background(m, monkeypatch, slow_sample)
    while m.state != "starting":
        time.sleep(0.01)
    assert m.stop(timeout=0.3) is False and m.state == "stopping"
    gate.set()
    starter.join(10)
    assert starts == [False]
    yield True


@pytest.mark.parametrize("order", [flood_of_queued_requests, prediction_in_flight, start_while_stopping,
                                   stop_while_starting, two_stops, infinite_time_out, requests_left_in_the_queue,
                                   stop_during_a_launch_that_outlasts_it])
def test_a_stop_ends_within_its_time_out_and_leaves_no_thread(make_manager, monkeypatch, order):
    m = make_manager()
    m.config.min_start_interval = 0
    before = set(threading.enumerate())
    steps = order(m, monkeypatch) if "monkeypatch" in order.__code__.co_varnames else order(m)
    t0 = time.monotonic()
    answer = next(steps)
    took = time.monotonic() - t0
    for _ in steps:
        pass
    assert answer is True and took < 3.5, took
    assert m.state == "stopped" and not m.is_running
    left = [t for t in threading.enumerate() if t not in before and t.name in NAMES and t.is_alive()]
    assert left == []
    assert m.stop(timeout=1) is True                       # a second stop has nothing left to do
    time.sleep(0.2)
    assert [t for t in threading.enumerate() if t not in before and t.name in NAMES] == []



def test_a_stop_that_cannot_end_the_run_in_time_says_so_and_a_later_stop_ends_it(make_manager, mh, module_log):
    running = threading.Event()

    class Blocking(mh.StubPipeline):
        async def predict_async_await(self, text, timeout=30):
            running.set()
            time.sleep(3.0)              # holds the loop's own thread
            return [1.0]

    m = make_manager(pipeline=Blocking(mh.StubLink()))
    before = set(threading.enumerate())
    assert m.start() is True
    caller = threading.Thread(target=m.predict, args=("title",), kwargs={"method": "plain", "timeout": 5.0})
    caller.start()
    assert running.wait(10)
    t0 = time.monotonic()
    assert m.stop(timeout=0.4, force=True) is False
    assert time.monotonic() - t0 < 2.0
    assert m.state == "stopping"
    assert "[-] Stop did not finish within 0.4s: AsyncLoopThread still running; call stop() again" in \
        mh.messages(module_log)
    assert m.start() is False                              # no new run while the stop is unfinished
    assert m.predict("again", method="plain") is None
    assert m.stop(timeout=5) is True
    caller.join(10)
    assert m.state == "stopped"
    assert [t for t in threading.enumerate() if t not in before and t.name in NAMES and t.is_alive()] == []
