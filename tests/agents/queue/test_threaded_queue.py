"""ThreadedMessageQueue with real worker threads: blocking and non-blocking publishing,
failure objects passed through, time-outs, start/stop/restart and statistics."""
import threading

import pytest

import CorvantisIntegratedModule as cim


@pytest.fixture
def running():
    """Factory for started queues; every queue made here is stopped at the end."""
    made = []

    def make(*handlers, **kwargs):
        q = cim.ThreadedMessageQueue(**kwargs)
        for mtype, fn in handlers:
            q.register_handler(mtype, fn)
        q.start()
        made.append(q)
        return q

    yield make
    for q in made:
        q.stop(timeout=2.0)


def counters(q):
    s = q.get_stats()
    return s["messages_processed"], s["messages_failed"]


def test_blocking_publish_returns_the_result_empty_included(running, msg):
    q = running(("echo", lambda m: m.payload), ("none", lambda m: None))
    m = msg("a", "echo")
    m.payload = {"x": 1}
    assert q.publish(m) == {"x": 1}
    assert q.publish(msg("b", "none"), timeout=5) is None
    assert counters(q) == (2, 0)


@pytest.mark.parametrize("mode", ["raised", "returned"])
def test_blocking_publish_passes_the_same_failure_object(running, msg, logs, mode):
    error = KeyError("missing")

    def handler(m):
        if mode == "raised":
            raise error
        return error

    q = running(("bad", handler))
    with pytest.raises(KeyError) as caught:
        q.publish(msg("f", "bad"))
    assert caught.value is error
    # A raised failure is counted once, by the worker; a returned one by nobody but the publisher's
    # outcome, which the publisher does not count again.
    assert counters(q) == (0, 1 if mode == "raised" else 0)
    assert any(t.startswith("[=] Worker ") and "handler failed: 'missing'" in t for t in logs.texts("ERROR")) == (mode == "raised")


def test_full_queue_times_out_and_a_stopped_queue_refuses_at_once(running, msg, logs):
    gate = threading.Event()
    taken = threading.Event()

    def hold(m):
        taken.set()
        gate.wait(5)
        return "late"

    q = running(("t", hold), max_size=1, worker_threads=1)
    try:
        assert q.publish_async(msg("first", "t")) is True
        assert taken.wait(5)
        assert q.publish_async(msg("filler", "t")) is True
        with pytest.raises(TimeoutError, match=r"^\[!\] Queue full, could not enqueue message second$"):
            q.publish(msg("second", "t"), timeout=0.05)
        assert counters(q) == (0, 0)
        assert q.publish_async(msg("third", "t")) is False
        assert "[=] Queue full, cannot publish message third" in logs.texts("ERROR")
    finally:
        gate.set()

    # Nothing answers a queue without workers: a blocking publish is refused at once, even with
    # an infinite time-out, and the message is neither queued nor changed.
    q2 = cim.ThreadedMessageQueue()
    q2.register_handler("t", lambda m: "late")
    for timeout in (0, 0.05, float("inf")):
        m = msg("waiting", "t", callback=print)
        with pytest.raises(RuntimeError, match=r"not running: start\(\) it before a blocking publish \(message waiting\)"):
            q2.publish(m, timeout=timeout)
        assert m.callback is print
    assert counters(q2) == (0, 0) and q2.get_stats()["queue_size"] == 0


@pytest.mark.parametrize("bad, error", [(-1, ValueError), (float("nan"), ValueError), ("1", TypeError), (None, TypeError)])
def test_publish_timeout_must_be_a_non_negative_number(msg, bad, error):
    q = cim.ThreadedMessageQueue()
    with pytest.raises(error, match="timeout"):
        q.publish(msg("x"), timeout=bad)
    assert q.get_stats()["queue_size"] == 0


def test_unbounded_queue_never_reports_full(msg):
    q = cim.ThreadedMessageQueue(max_size=0)
    assert all(q.publish_async(msg(f"m{i}")) for i in range(3000))
    assert q.get_stats()["queue_size"] == 3000


def test_publish_async_callbacks_and_unhandled_types(running, msg, logs):
    got = []
    done = threading.Event()

    def collect(outcome):
        got.append(outcome)
        if len(got) == 2:
            done.set()

    error = ValueError("no")

    def bad(m):
        raise error

    q = running(("ok", lambda m: "yes"), ("bad", bad))
    stale = []
    orphan = msg("o", "nobody", callback=stale.append)
    assert q.publish_async(orphan, collect)
    cleared = msg("c", "ok", callback=stale.append)
    assert q.publish_async(cleared)
    assert q.publish_async(msg("a", "ok"), collect) and q.publish_async(msg("b", "bad"), collect)
    assert done.wait(5)
    assert sorted(map(repr, got)) == sorted([repr("yes"), repr(error)]) and got[got.index(error)] is error
    q.stop()
    assert stale == [] and cleared.callback is None
    assert "[=] No handler for message type: nobody" in logs.texts("WARNING")
    assert counters(q) == (0, 1)


def test_failing_callback_is_counted_then_called_with_its_own_failure(running, msg, logs):
    calls = []
    finished = threading.Event()

    def callback(outcome):
        calls.append(outcome)
        if len(calls) == 2:
            finished.set()
        raise RuntimeError(f"callback failure {len(calls)}")

    q = running(("ok", lambda m: "fine"), worker_threads=1)
    q.publish_async(msg("c", "ok"), callback)
    assert finished.wait(5)
    q.stop()
    assert calls[0] == "fine" and str(calls[1]) == "callback failure 1"
    stats = q.get_stats()
    assert stats["messages_failed"] == 1 and stats["worker_errors"] == {0: 1}
    assert "[=] Worker 0 handler failed: callback failure 1" in logs.texts("ERROR")
    assert "[=] Worker 0 error: callback failure 2" in logs.texts("ERROR")


def test_register_handler_refuses_non_text_and_replaces(logs):
    q = cim.ThreadedMessageQueue()
    with pytest.raises(TypeError, match="message_type"):
        q.register_handler(3, print)
    q.register_handler("t", print)
    q.register_handler("t", repr)
    assert q.handlers == {"t": repr}
    assert logs.texts("INFO").count("[=] Registered handler for t") == 2


def test_lifecycle_stats_duplicate_start_and_restart(msg, logs):
    q = cim.ThreadedMessageQueue()
    fresh = q.get_stats()
    assert fresh == {"messages_processed": 0, "messages_failed": 0, "active_workers": 0,
                     "queue_size": 0, "workers": 0, "is_running": False}
    q.stop()
    assert logs.texts() == []
    q.start()
    q.start()
    assert "[=] ThreadedMessageQueue already running — ignoring duplicate start" in logs.texts("WARNING")
    s = q.get_stats()
    assert (s["workers"], s["active_workers"], s["is_running"]) == (4, 4, True)
    q.stop()
    s = q.get_stats()
    assert (s["workers"], s["active_workers"], s["is_running"]) == (0, 0, False)
    assert logs.texts("INFO").count("[=] Threaded message queue stopped") == 1

    # Messages queued while stopped are served after the next start, by workers 0.. again.
    seen = []
    handled = threading.Event()
    q.register_handler("t", lambda m: seen.append(m.id) or handled.set())
    q.publish_async(msg("queued", "t"))
    q.start()
    assert handled.wait(5) and seen == ["queued"]
    q.stop()
    assert logs.texts("INFO").count("[=] Worker started: 0") == 2


def test_zero_workers_leave_messages_queued(msg, logs):
    q = cim.ThreadedMessageQueue(worker_threads=0)
    q.start()
    q.publish_async(msg("m"))
    s = q.get_stats()
    assert (s["active_workers"], s["workers"], s["queue_size"], s["is_running"]) == (0, 0, 1, True)
    assert "[=] Threaded message queue started with 0 workers" in logs.texts("INFO")
    q.stop()


@pytest.mark.parametrize("timeout, shown", [(0.2, "0.2"), (1, "1.0")])
def test_blocked_worker_is_abandoned_with_a_warning(msg, logs, timeout, shown):
    release, entered = threading.Event(), threading.Event()

    def blocker(m):
        entered.set()
        release.wait(10)

    q = cim.ThreadedMessageQueue(worker_threads=1)
    q.register_handler("block", blocker)
    q.start()
    q.publish_async(msg("b", "block"))
    assert entered.wait(5)
    [thread] = q._workers
    q.stop(timeout=timeout)
    warning = (f"[!] Worker thread {thread.name} did not stop within {shown}s — "
               "it will be abandoned as a daemon thread")
    assert any(t.startswith(warning) for t in logs.texts("WARNING"))
    assert q.get_stats()["active_workers"] == 0 and q._workers == []
    release.set()
    thread.join(5)
    assert not thread.is_alive() and q.get_stats()["active_workers"] == 0


def test_get_stats_while_start_and_stop_run(msg):
    q = cim.ThreadedMessageQueue(worker_threads=3)
    q.register_handler("t", lambda m: m.id)
    stop_reading = threading.Event()
    seen, errors = [], []

    def reader():
        try:
            while not stop_reading.is_set():
                s = q.get_stats()
                seen.append((s["workers"], s["active_workers"], s["is_running"]))
        except BaseException as e:  # reported below
            errors.append(e)

    t = threading.Thread(target=reader)
    t.start()
    try:
        for i in range(15):
            q.start()
            assert q.publish(msg(f"m{i}", "t"), timeout=5) == f"m{i}"
            q.stop(timeout=2)
    finally:
        stop_reading.set()
        t.join(5)
    assert errors == [] and seen
    assert all(0 <= w <= 3 and 0 <= a <= 3 for w, a, _ in seen)
    assert q.get_stats()["messages_processed"] == 15


def test_many_publishers_get_their_own_outcomes(running, msg):
    q = running(("sq", lambda m: m.payload * m.payload), worker_threads=4)
    results, errors = {}, []

    def publisher(k):
        try:
            for i in range(50):
                m = msg(f"{k}-{i}", "sq")
                m.payload = k * 1000 + i
                results[m.id] = q.publish(m, timeout=10) == m.payload * m.payload
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=publisher, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(results) == 400 and all(results.values())
    assert counters(q) == (400, 0)


def test_interpreter_exits_cleanly_with_workers_still_waiting(tmp_path):
    # Daemon workers blocked in native waits while the interpreter shuts down must not crash it.
    import os
    import subprocess
    import sys

    script = tmp_path / "leave_running.py"
    script.write_text(
        "import threading, time\n"
        "from datetime import datetime\n"
        "import CorvantisIntegratedModule as cim\n"
        "q = cim.ThreadedMessageQueue(worker_threads=4)\n"
        "def busy(m):\n"
        "    for _ in range(5000):\n"
        "        time.sleep(0.001)  # asks for the GIL again and again while the interpreter exits\n"
        "q.register_handler('t', busy)\n"
        "q.start()\n"
        "q.publish_async(cim.Message('m', 't', 'a', 'b', None, datetime.now()))\n"
        "time.sleep(0.05)\n"
        "print('leaving')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    for _ in range(2):
        done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip().endswith("leaving")
