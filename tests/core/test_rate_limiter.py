import itertools
import logging
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import CorvantisIntegratedModule as cim
from CorvantisIntegratedModule import RateLimiter

BASE = 1_000_000.0
NO_KEY = object()


@pytest.fixture
def clock(wall_clock):
    return wall_clock(BASE)


def _acquire(lim, key):
    return lim.acquire() if key is NO_KEY else lim.acquire(key)


# Steps: ("at", seconds after start), ("acq", key, granted), ("acq*", n, key, granted count),
# ("wait", key, seconds), ("tokens", stored shared count), ("keys", per-key table in order),
# ("stats", expected items in order).
SCENARIOS = {
    "shared defaults: 60 then refuse, one more a second later": (
        {},
        [("acq*", 60, NO_KEY, 60), ("acq", NO_KEY, False), ("at", 1.0), ("acq", NO_KEY, True),
         ("acq", NO_KEY, False)],
    ),
    "refused attempt still moves the refill time": (
        {"requests_per_minute": 60},
        [("acq*", 60, NO_KEY, 60), ("at", 0.5), ("acq", NO_KEY, False), ("tokens", 0.5), ("at", 30.5),
         ("acq", NO_KEY, True), ("tokens", 29.5)],
    ),
    "refill never exceeds capacity": (
        {"requests_per_minute": 2},
        [("at", 3600.0), ("acq*", 3, NO_KEY, 2)],
    ),
    "shared mode: keys draw on one bucket": (
        {"requests_per_minute": 2},
        [("acq", "a", True), ("acq", "b", True), ("acq", "c", False)],
    ),
    "per-key: no key, None and empty text share _default": (
        {"requests_per_minute": 2, "per_key": True},
        [("acq", NO_KEY, True), ("acq", None, True), ("acq", "", False), ("acq", "a", True),
         ("keys", ["_default", "a"])],
    ),
    "per-key: any text is a key": (
        {"requests_per_minute": 1, "per_key": True},
        [("acq", "\ud800x", True), ("acq", "\ud800x", False), ("acq", "é", True), ("keys", ["\ud800x", "é"])],
    ),
    "eviction drops the key tried longest ago": (
        {"per_key": True, "max_keys": 2},
        [("acq", "a", True), ("at", 1.0), ("acq", "b", True), ("at", 2.0), ("acq", "a", True), ("at", 3.0),
         ("acq", "c", True), ("keys", ["a", "c"])],
    ),
    "eviction tie goes to the first created": (
        {"per_key": True, "max_keys": 2},
        [("acq", "a", True), ("acq", "b", True), ("at", 1.0), ("acq", "c", True), ("keys", ["b", "c"])],
    ),
    "max_keys 0 keeps at most one bucket": (
        {"per_key": True, "max_keys": 0},
        [("acq", "a", True), ("acq", "b", True), ("keys", ["b"]), ("acq", "a", True), ("keys", ["a"])],
    ),
    "an evicted key comes back with a full bucket": (
        {"requests_per_minute": 1, "per_key": True, "max_keys": 1},
        [("acq", "a", True), ("acq", "a", False), ("acq", "b", True), ("acq", "a", True), ("keys", ["a"])],
    ),
    "wait time of an unknown key is zero and creates nothing": (
        {"per_key": True},
        [("wait", "zz", 0.0), ("wait", None, 0.0), ("keys", [])],
    ),
    "wait time uses the stored count, not the refill since": (
        {},
        [("acq*", 60, NO_KEY, 60), ("at", 0.4), ("acq", NO_KEY, False), ("at", 500.0), ("wait", NO_KEY, 0.6),
         ("stats", [("mode", "global"), ("current_tokens", 0.4), ("requests_per_minute", 60)])],
    ),
    "per-key wait time of a drained key": (
        {"requests_per_minute": 30, "per_key": True},
        [("acq*", 30, "a", 30), ("wait", "a", 2.0), ("wait", "b", 0.0), ("wait", "", 0.0)],
    ),
    "stats of a fresh shared limiter": (
        {},
        [("wait", None, 0.0), ("stats", [("mode", "global"), ("current_tokens", 60.0), ("requests_per_minute", 60)])],
    ),
    "stats round the stored count to 2 decimals": (
        {"requests_per_minute": 60},
        [("acq", NO_KEY, True), ("at", 0.123456), ("acq", NO_KEY, True), ("at", 10.0),
         ("stats", [("mode", "global"), ("current_tokens", 58.12), ("requests_per_minute", 60)])],
    ),
    "stats per-key count buckets, no tokens": (
        {"requests_per_minute": 5, "per_key": True, "max_keys": 7},
        [("acq", "a", True), ("acq", None, True), ("acq", "a", True),
         ("stats", [("mode", "per_key"), ("tracked_keys", 2), ("max_keys", 7), ("requests_per_minute", 5)])],
    ),
}


@pytest.mark.parametrize("kwargs,steps", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_scenario(clock, kwargs, steps):
    lim = RateLimiter(**kwargs)
    for step in steps:
        op, *args = step
        if op == "at":
            clock.t = BASE + args[0]
        elif op == "acq":
            assert _acquire(lim, args[0]) is args[1], step
        elif op == "acq*":
            n, key, granted = args
            assert sum(_acquire(lim, key) for _ in range(n)) == granted, step
        elif op == "wait":
            key = args[0]
            got = lim.get_wait_time() if key is NO_KEY else lim.get_wait_time(key)
            assert got == pytest.approx(args[1], abs=1e-9), step
        elif op == "tokens":
            assert lim.tokens == pytest.approx(args[0], abs=1e-9), step
        elif op == "keys":
            assert list(lim._buckets) == args[0], step
        elif op == "stats":
            items = list(lim.get_stats().items())
            assert [k for k, _ in items] == [k for k, _ in args[0]], step
            assert [v for _, v in items] == pytest.approx([v for _, v in args[0]], abs=1e-9), step
        else:
            raise AssertionError(op)


def test_per_key_buckets_record_tokens_and_last_attempt(clock):
    lim = RateLimiter(10, per_key=True)
    lim.acquire("a")
    clock.t = BASE + 3.0
    lim.acquire("b")
    lim.acquire("a")
    assert lim._buckets == {
        "a": {"tokens": pytest.approx(8.0 + 0.5), "last_refill": BASE + 3.0},
        "b": {"tokens": 9.0, "last_refill": BASE + 3.0},
    }


@pytest.mark.parametrize(
    "make,exc,message",
    [
        (lambda: RateLimiter("60"), TypeError,
         "Argument 'requests_per_minute' has incorrect type (expected int, got str)"),
        (lambda: RateLimiter(None), TypeError,
         "Argument 'requests_per_minute' has incorrect type (expected int, got NoneType)"),
        (lambda: RateLimiter(1 + 2j), TypeError,
         "Argument 'requests_per_minute' has incorrect type (expected int, got complex)"),
        (lambda: RateLimiter(60, False, "10"), TypeError,
         "Argument 'max_keys' has incorrect type (expected int, got str)"),
        (lambda: RateLimiter().acquire(5), TypeError, "Argument 'key' has incorrect type (expected str, got int)"),
        (lambda: RateLimiter(per_key=True).acquire(b"a"), TypeError,
         "Argument 'key' has incorrect type (expected str, got bytes)"),
        (lambda: RateLimiter(per_key=True).get_wait_time(1.5), TypeError,
         "Argument 'key' has incorrect type (expected str, got float)"),
        (lambda: RateLimiter(per_key=True)._acquire_keyed(None), TypeError,
         "Argument 'key' has incorrect type (expected str, got NoneType)"),
        (lambda: RateLimiter(0), ValueError, "[-] requests_per_minute must be > 0, got 0"),
        (lambda: RateLimiter(-5), ValueError, "[-] requests_per_minute must be > 0, got -5"),
        (lambda: RateLimiter(0.9), ValueError, "[-] requests_per_minute must be > 0, got 0"),
    ],
)
def test_bad_arguments(make, exc, message):
    with pytest.raises(exc) as info:
        make()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args,expected",
    [
        ((2.7,), (2, False, 1000)),
        ((True,), (1, False, 1000)),
        ((np.int64(5), None, np.float64(3.9)), (5, False, 3)),
        ((7, "yes", 0), (7, True, 0)),
        ((7, [], -2), (7, False, -2)),
    ],
)
def test_argument_conversion(args, expected):
    lim = RateLimiter(*args)
    got = (lim.requests_per_minute, lim.per_key, lim.max_keys)
    assert got == expected
    assert [type(v) for v in got] == [int, bool, int]


def test_mode_attributes(clock):
    shared = RateLimiter(12)
    assert (shared.tokens, shared.last_refill) == (12.0, BASE)
    assert type(shared.tokens) is float
    assert not hasattr(shared, "_buckets")
    keyed = RateLimiter(12, per_key=True)
    assert keyed._buckets == {}
    assert not hasattr(keyed, "tokens") and not hasattr(keyed, "last_refill")


def _warnings(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


@pytest.mark.parametrize(
    "kwargs,key,message",
    [
        ({}, None, "[!] RateLimiter: system clock moved backward by 2.500s — ignoring this interval for refill"),
        ({"per_key": True}, "peer-1", "[!] RateLimiter[peer-1]: clock moved backward by 2.500s — ignoring interval"),
    ],
)
def test_clock_moving_backward(clock, caplog, kwargs, key, message):
    lim = RateLimiter(60, **kwargs)
    caplog.set_level(logging.WARNING, logger="CorvantisIntegratedModule")
    clock.t = BASE + 100.0
    assert sum(lim.acquire(key) for _ in range(61)) == 60
    clock.t = BASE + 97.5
    assert lim.acquire(key) is False  # the backward interval earns nothing
    assert _warnings(caplog) == [("CorvantisIntegratedModule", logging.WARNING, message)]
    caplog.clear()
    clock.t = BASE + 98.5  # refill is measured from the new, earlier time
    assert lim.acquire(key) is True
    assert lim.acquire(key) is False
    assert caplog.records == []


def test_warning_goes_to_the_package_logger_of_the_moment(clock, monkeypatch, caplog):
    monkeypatch.setattr(cim, "logger", logging.getLogger("replacement"))
    caplog.set_level(logging.WARNING)
    lim = RateLimiter()
    clock.t -= 1.0
    lim.acquire()
    assert [r.name for r in caplog.records] == ["replacement"]


@pytest.mark.parametrize("per_key", [False, True])
def test_threads_never_over_grant(monkeypatch, caplog, per_key):
    # A clock that moves forward on every read: under contention no thread may act on a time
    # older than the bucket's last attempt (which would log a false backward step).
    ticks = itertools.count()
    monkeypatch.setattr(time, "time", lambda: BASE + next(ticks) * 1e-9)
    caplog.set_level(logging.WARNING, logger="CorvantisIntegratedModule")
    capacity, threads, tries = 50, 16, 40
    keys = ["k0", "k1", "k2", "k3"]
    lim = RateLimiter(capacity, per_key=per_key)
    start = threading.Barrier(threads)
    granted = []

    def work(i):
        start.wait()
        mine = 0
        for j in range(tries):
            mine += lim.acquire(keys[(i + j) % len(keys)])
        granted.append(mine)

    pool = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    assert sum(granted) == capacity * (len(keys) if per_key else 1)
    assert caplog.records == []


def test_caller_held_lock_and_helpers(clock):
    lim = RateLimiter(3)
    lock = lim._lock
    assert lock is lim._lock
    with lock:
        assert lock.locked()
        assert lock.acquire(False) is False  # not re-entrant
        assert lock.acquire(True, 0.01) is False
        assert lim._acquire_global() is True
    assert not lock.locked()
    assert lim.tokens == 2.0
    with pytest.raises(RuntimeError):
        lock.release()
    keyed = RateLimiter(3, per_key=True, max_keys=5)
    with keyed._lock:
        keyed._acquire_keyed("x")
        keyed._acquire_keyed("y")
        keyed._evict_oldest_bucket()
    assert list(keyed._buckets) == ["y"]
    keyed._evict_oldest_bucket()
    keyed._evict_oldest_bucket()  # empty table: nothing to do
    assert keyed._buckets == {}


def test_helpers_of_the_other_mode_do_not_exist():
    with pytest.raises(AttributeError):
        RateLimiter()._acquire_keyed("a")
    with pytest.raises(AttributeError):
        RateLimiter()._evict_oldest_bucket()
    with pytest.raises(AttributeError):
        RateLimiter(per_key=True)._acquire_global()


def test_acquire_reaches_replaced_helpers():
    class Closed(RateLimiter):
        def _acquire_global(self):
            return False

    assert Closed(5).acquire() is False
    seen = []
    lim = RateLimiter(5, per_key=True)
    lim._acquire_keyed = lambda key: seen.append(key) or True
    assert lim.acquire() is True and lim.acquire("p") is True
    assert seen == ["_default", "p"]
    assert lim._buckets == {}


def test_waiting_for_the_lock_releases_the_gil():
    # If a waiting acquire kept the GIL, the holder could never run again to release the lock.
    code = textwrap.dedent(
        """
        import threading, CorvantisIntegratedModule as m
        lim = m.RateLimiter(5)
        done = threading.Event()
        out = []
        lim._lock.acquire()
        t = threading.Thread(target=lambda: (out.append(lim.acquire()), done.set()))
        t.start()
        assert not done.wait(0.3)
        sum(range(100000))
        lim._lock.release()
        assert done.wait(20)
        print("result", out)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "result [True]"


def test_namespace_shape():
    assert cim.RateLimiter.__module__ == "CorvantisIntegratedModule"
    methods = ["__init__", "acquire", "_acquire_global", "_acquire_keyed", "_evict_oldest_bucket",
               "get_wait_time", "get_stats"]
    names = [n for n in vars(RateLimiter) if n in methods]
    assert names == methods
    assert RateLimiter.__doc__.splitlines() == [
        "Token bucket rate limiter.",
        "Supports both:",
        "- a single shared bucket (original behavior, backward compatible)",
        "- independent per-key buckets (e.g. per peer IP/agent_id),",
        "so one noisy peer cannot starve rate-limit capacity from others",
    ]
    assert RateLimiter.get_wait_time.__doc__ == (
        "Seconds until at least 1 token will be available.\nUseful for callers that want to back off."
    )
    assert RateLimiter.get_stats.__doc__ == "Visibility into limiter state"
    assert RateLimiter._evict_oldest_bucket.__doc__ == "Evict the least-recently-refilled bucket to bound memory use."
    lim = RateLimiter(requests_per_minute=4, per_key=True, max_keys=2)
    lim.note = "callers may attach attributes"
    assert lim.note == "callers may attach attributes"
