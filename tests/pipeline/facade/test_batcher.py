"""The request batcher: batches, one thread at a time, failures, callbacks, restarts."""
import os
import subprocess
import sys
import textwrap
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


@pytest.mark.parametrize("text", [b"hello", None, ["hello"], 5])
def test_a_request_that_is_no_text_is_refused_alone(text):
    pipe = Pipe()
    b = cim.AutoBatcherAutomation(pipe)
    with pytest.raises(TypeError, match=r"Argument 'text' has incorrect type \(expected str"):
        b.add_request(text)
    got = []
    b.add_request("hello", got.append)                   # the batch it would have spoiled
    assert pipe.batches == [["hello"]] and got[0].tolist() == [0.0, 5.0]


def test_requests_behind_a_slow_batch_are_taken_32_at_a_time():
    started, release = threading.Event(), threading.Event()

    class Held(Pipe):
        # The first batch is held until the 70 requests behind it are queued.
        def prediction_batch(self, texts):
            if list(texts) == ["first"]:
                started.set()
                assert release.wait(30)
            return super().prediction_batch(texts)

    pipe = Held()
    b = cim.AutoBatcherAutomation(pipe)
    threads = [threading.Thread(target=b.add_request, args=("first",))]
    threads[0].start()
    assert started.wait(30)                 # the first batch is being predicted
    for i in range(70):
        t = threading.Thread(target=b.add_request, args=(f"t{i}",))
        t.start()
        threads.append(t)
    end = time.time() + 30
    while len(b.request_queue) < 70 and time.time() < end:
        time.sleep(0.01)
    release.set()
    for t in threads:
        t.join()
    assert [len(x) for x in pipe.batches] == [1, 32, 32, 6]
    assert not pipe.overlap and wait_idle(b)


def test_a_failing_batch_is_answered_request_by_request_and_the_next_batch_runs(caplog):
    """One title never fails another: the requests of a failed batch are answered alone, and
    only the one that fails alone gets the error."""
    pipe = Pipe(fail=lambda texts: "bad" in texts)
    b = cim.AutoBatcherAutomation(pipe, max_wait_ms=300)
    got = {}
    threads = [threading.Thread(target=b.add_request, args=(t, lambda v, t=t: got.setdefault(t, v)))
               for t in ("bad", "ok", "fine")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    first = pipe.batches[0]
    assert sorted(first) == ["bad", "fine", "ok"]
    assert pipe.batches[1:] == [[t] for t in first]        # each alone, in batch order
    assert isinstance(got["bad"], ValueError)
    assert got["ok"].tolist() == [0.0, 2.0] and got["fine"].tolist() == [0.0, 4.0]
    assert caplog.text.count("[!] Batch processing failed: batch broke") == 2
    assert wait_idle(b) and b.result_events == {} and b.results == {}
    good = []
    b.add_request("later", good.append)
    assert good[0].tolist() == [0.0, 5.0]


def test_a_lone_failing_request_gets_its_error_once():
    pipe = Pipe(fail=lambda texts: True)
    b = cim.AutoBatcherAutomation(pipe)
    got = []
    b.add_request("bad", got.append)
    assert pipe.batches == [["bad"]] and len(got) == 1 and isinstance(got[0], ValueError)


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
    with pytest.raises(KeyError, match="no request with id 99"):
        b.get_result(99, timeout=0.01)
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


@pytest.mark.parametrize("ask, expected", [
    (lambda b, rid: b.get_result(rid, timeout=1).tolist(), [0.0, 5.0]),   # the answer it names
    (lambda b, rid: (b.get_result(rid, timeout=1), b.get_result(rid, timeout=0.01))[1], None),  # collected
    (lambda b, rid: b.get_result(rid + 1, timeout=0.01), KeyError),       # never issued
    (lambda b, rid: b.get_result(-1, timeout=0.01), KeyError),
])
def test_get_result_answers_the_request_it_names(ask, expected):
    b = cim.AutoBatcherAutomation(Pipe())
    b.add_request("first", lambda v: None)
    rid = b.add_request("hello")
    if expected is KeyError:
        with pytest.raises(KeyError, match="was issued by this batcher"):
            ask(b, rid)
    else:
        assert ask(b, rid) == expected


def test_a_sequential_caller_is_served_by_one_batch_thread(monkeypatch):
    started = []
    real_start = threading.Thread.start

    def counting_start(thread):
        started.append(thread)
        return real_start(thread)

    monkeypatch.setattr(threading.Thread, "start", counting_start)
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.batcher = cim.AutoBatcherAutomation(p)
    p.prediction_batch = lambda texts: [np.array([0.2, 0.8]) for _ in texts]
    p.distribution = None
    p.label_map = {"mail": 0, "code": 1}
    answers = [p.predict_single(f"title {i}")["prediction"] for i in range(25)]
    assert answers == ["code"] * 25
    assert len(started) == 1
    assert wait_idle(p.batcher)                  # parked, not working: the flag comes down
    # two callers at once still meet one thread at a time
    threads = [threading.Thread(target=p.predict_single, args=(f"t{i}",)) for i in range(4)]
    for t in threads:
        real_start(t)
    for t in threads:
        t.join()
    assert len(started) == 1


EXIT_AND_FORK = textwrap.dedent("""
    import os, sys
    import numpy as np
    import CorvantisIntegratedModule as cim

    class Pipe:
        def prediction_batch(self, texts):
            return [np.array([1.0, float(len(t))]) for t in texts]

    b = cim.AutoBatcherAutomation(Pipe())
    got = []
    b.add_request("before", got.append)             # the batch thread now waits parked
    pid = os.fork()
    if pid == 0:
        # the parent's parked thread is not in the child: a request still gets its answer
        child = []
        b.add_request("in the child", child.append)
        os._exit(0 if child and child[0].tolist() == [1.0, 12.0] else 3)
    _, status = os.waitpid(pid, 0)
    print("child", os.waitstatus_to_exitcode(status), "parent", got[0].tolist())
""")


def test_a_parked_batch_thread_lets_the_process_exit_and_a_fork_get_answers(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", EXIT_AND_FORK], cwd=tmp_path, env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "child 0 parent [1.0, 6.0]" in done.stdout
