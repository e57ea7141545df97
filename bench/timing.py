"""Timing helpers shared by the benchmarks."""
import time


def best(fn, reps):
    """Best wall time of `reps` calls after one warm-up call."""
    fn()
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def rate(fn, seconds):
    """Calls per second of `fn`, called back to back for at least `seconds`."""
    n, t0 = 0, time.perf_counter()
    while True:
        fn()
        n += 1
        dt = time.perf_counter() - t0
        if dt >= seconds:
            return n / dt
