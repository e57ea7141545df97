"""The request batcher: batches, one thread at a time, failures, callbacks, restarts."""
import threading
import time

import numpy as np
import pytest

import CorvantisIntegratedModule as cim


class Pipe:
    """Records every batch; rows are [index-in-batch, len(text)]."""

    def __init__(self, delay=0.0, fail=None):
        self.batches, self.delay, self.fail = [], delay, fail
        self.active = 0
        self.overlap = False
        self.lock = threading.Lock()

    def prediction_batch(self, texts):
        with self.lock:
            self.active += 1
            self.overlap |= self.active > 1
        try:
            self.batches.append(list(texts))
            time.sleep(self.delay)
            if self.fail and self.fail(texts):
                raise ValueError("batch broke")
            return [np.array([float(i), float(len(t))]) for i, t in enumerate(texts)]
        finally:
            with self.lock:
                self.active -= 1


def wait_idle(b, limit=5.0):
    end = time.time() + limit
    while b.processing and time.time() < end:
        time.sleep(0.01)
    return not b.processing


def test_one_request_one_batch_and_the_thread_ends():
    pipe = Pipe()
    b = cim.AutoBatcherAutomation(pipe)
    got = []
    rid = b.add_request("hello", got.append)
    assert rid == 0 and pipe.batches == [["hello"]]
    assert got[0].tolist() == [0.0, 5.0]
    assert wait_idle(b) and b.result_events == {} and b.results == {}


def test_requests_behind_a_slow_batch_are_taken_32_at_a_time():
    pipe = Pipe(delay=0.3)
    b = cim.AutoBatcherAutomation(pipe)
    threads = [threading.Thread(target=b.add_request, args=("first",))]
    threads[0].start()
    time.sleep(0.1)                         # the first batch is being predicted
    for i in range(70):
        t = threading.Thread(target=b.add_request, args=(f"t{i}",))
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    assert [len(x) for x in pipe.batches] == [1, 32, 32, 6]
    assert not pipe.overlap and wait_idle(b)


def test_failing_batch_reaches_every_callback_and_the_next_batch_runs():
    pipe = Pipe(fail=lambda texts: "bad" in texts)
    b = cim.AutoBatcherAutomation(pipe, max_wait_ms=100)
    got = {}
    threads = [threading.Thread(target=b.add_request, args=(t, lambda v, t=t: got.setdefault(t, v)))
               for t in ("bad", "ok")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(isinstance(v, ValueError) for v in got.values()) and len(got) == 2
    good = []
    b.add_request("later", good.append)
    assert good[0].tolist() == [0.0, 5.0]


def test_raising_callback_is_logged_and_the_request_signalled(caplog):
    b = cim.AutoBatcherAutomation(Pipe())

    def boom(value):
        raise RuntimeError("callback broke")

    start = time.time()
    b.add_request("x", boom)
    assert time.time() - start < 4          # the event was set, add_request did not wait 5 s
    assert "[!] Callback failed for request 0: callback broke" in caplog.text


def test_thread_start_failure_then_a_served_request(monkeypatch):
    b = cim.AutoBatcherAutomation(Pipe())
    real_start = threading.Thread.start

    def failing_start(self):
        raise RuntimeError("can't start new thread")

    monkeypatch.setattr(threading.Thread, "start", failing_start)
    with pytest.raises(RuntimeError):
        b.add_request("x")
    assert b.processing is False
    monkeypatch.setattr(threading.Thread, "start", real_start)
    got = []
    b.add_request("y", got.append)
    assert len(got) == 1


def test_get_result_and_stale_sweep():
    b = cim.AutoBatcherAutomation(Pipe())
    assert b.get_result(99, timeout=0.01) is None
    b.cleanup_stale()                       # nothing delivered: nothing swept, no error


def test_a_lone_request_goes_at_once_and_a_burst_still_gathers():
    pipe = Pipe()
    b = cim.AutoBatcherAutomation(pipe, max_wait_ms=400)
    b.add_request("first", lambda v: None)             # no history yet: the window is kept
    start = time.time()
    for i in range(3):                                  # one caller, one request at a time
        b.add_request(f"alone{i}", lambda v: None)
    assert time.time() - start < 0.4                    # a window each would take 1.2 s
    pipe.delay = 0.2                                    # requests now overlap: a burst
    threads = [threading.Thread(target=b.add_request, args=(f"burst{i}", lambda v: None)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    # the burst's first request may go alone; the rest arrive while it is in flight and wait together
    burst = [batch for batch in pipe.batches if batch[0].startswith("burst")]
    assert sum(map(len, burst)) == 6 and len(burst) <= 3
    assert wait_idle(b)


def test_get_result_collects_a_request_without_callback():
    b = cim.AutoBatcherAutomation(Pipe())
    rid = b.add_request("hello")
    assert b.get_result(rid, timeout=1).tolist() == [0.0, 5.0]
    assert b.get_result(rid, timeout=0.01) is None      # collected once
    assert b.results == {} and rid not in b.result_events
