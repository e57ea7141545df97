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
    assert refused == {"error": "[==] Authentication failed", "success": False}
    assert queued_outcome(m, api_key="wrong-key-wrong-key") == refused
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
