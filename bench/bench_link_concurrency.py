"""Capacity of one link server under many closed-loop clients, and of the async manager's
`predict` and `predict_async` under many callers, side by side with another build of the package.

(a) One link server (its own process, rate limits lifted, loopback TLS, signed frames) and 1, 8
    and 50 clients spread over up to 3 client processes. Every client dials and authenticates
    and makes one request before the load starts; then each sends its next
    `request_prediction_method` as soon as the last is answered, for --seconds. Requests/s,
    p50/p99 latency, failed requests; and, within one build's run, 50 clients against one
    (requests/s ratio, aim >= 1.2x; p50 ratio, aim <= 50x).
(b) `PipelineAsyncManager.predict` (plain road) and `predict_async` (its callback awaited) from
    50 caller threads in one process, on a pipeline whose coroutine answers at once.

Every load runs in child processes with PYTHONPATH set to the build under test; with
--baseline SRC (given once or more) the same loads run against the package in SRC too, the builds
taking turns load by load (the order reversed every turn), and the figures are the medians of the
turns with the ratios this build / each other build.

    python bench/bench_link_concurrency.py [--src SRC] [--baseline [NAME=]SRC ...] [--turns 3] [--seconds 3]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from link_bench import HERE, bench_env, link_server, percentile

KEY = "c" * 64
TEXT = "Inbox - Mail"


# ---------------------------------------------------------------- child processes

def quiet_package():
    """The package, its logger quiet and its console lines discarded; the real stdout for results."""
    import logging

    out = sys.stdout
    sys.stdout = open(os.devnull, "w")
    import CorvantisIntegratedModule as cim

    logging.getLogger("CorvantisIntegratedModule").setLevel(logging.WARNING)
    return cim, out


def closed_loop(calls, start, end):
    """Each of `calls` (one per client) called back to back from its own thread from monotonic
    `start` until `end`: its latencies, failures and when the last answer came."""
    latencies, failures, last = [], [0], [start]
    lock = threading.Lock()

    def client(call):
        mine, failed = [], 0
        time.sleep(max(0.0, start - time.monotonic()))
        while time.monotonic() < end:
            began = time.monotonic()
            ok = call()
            done = time.monotonic()
            if ok:
                mine.append(done - began)
            else:
                failed += 1
        with lock:
            latencies.extend(mine)
            failures[0] += failed
            last[0] = max(last[0], time.monotonic())

    threads = [threading.Thread(target=client, args=(c,)) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"latencies": latencies, "failures": failures[0], "last": last[0]}


def link_clients_role(port, count, folder):
    """`count` link clients of the server at `port`, dialled and warmed, then driven on 'go START END'."""
    cim, out = quiet_package()
    from link_bench import QueryNode

    cim.QueryNode = QueryNode
    os.chdir(folder)   # the clients share the server's authority files

    class Pipeline:
        def predict_single(self, text):
            return {"prediction": "constant", "confidence": 1.0}

    links = []
    for _ in range(count):
        link = cim.AgentDistributedInference(Pipeline(), None, "cli", secret_key=KEY, shared_auth_token="tok")
        if link.connect_to_agent("127.0.0.1", port) is None:
            raise RuntimeError("a client could not connect")
        peer = next(iter(link.remote_agents))
        answer = link.request_prediction_method(peer, "warm")
        if not answer or answer.get("prediction") != "constant":
            raise RuntimeError(f"a warm-up request failed: {answer!r}")
        links.append((link, peer))

    def call_of(link, peer):
        def call():
            answer = link.request_prediction_method(peer, TEXT)
            return bool(answer) and answer.get("prediction") == "constant"
        return call

    print("ready", file=out, flush=True)
    _, start, end = sys.stdin.readline().split()
    result = closed_loop([call_of(link, peer) for link, peer in links], float(start), float(end))
    print(json.dumps(result), file=out, flush=True)
    for link, _ in links:
        link.stop_server()


def manager_role(road, clients, seconds):
    """`clients` threads calling the manager's `road` back to back; prints the figures."""
    cim, out = quiet_package()

    class Pipeline:
        autonomous = True

        async def predict_async_await(self, text, timeout=30):
            return {"prediction": "constant", "confidence": 1.0}

    os.chdir(tempfile.mkdtemp())
    manager = cim.PipelineAsyncManager(Pipeline(), None, security_level=cim.SecurityLevel.DEVELOPMENT)
    manager.config.max_cpu_percent = 100
    manager.config.rate_limit_requests = 10 ** 9
    manager.config.max_pending_tasks = 10 ** 6
    if not manager.start():
        raise RuntimeError("the manager did not start")

    def call_of(c):
        ip = f"10.2.{c // 250}.{c % 250 + 1}"
        if road == "predict":
            def call():
                answer = manager.predict(TEXT, api_key=None, client_ip=ip, method="plain")
                return answer is not None and not (isinstance(answer, dict) and answer.get("success") is False)
            return call
        done = threading.Event()
        box = {}

        def callback(outcome):
            box["outcome"] = outcome
            done.set()

        def call():
            done.clear()
            manager.predict_async(TEXT, callback=callback)
            if not done.wait(30):
                return False
            outcome = box["outcome"]
            return not (isinstance(outcome, dict) and (outcome.get("success") is False or "error" in outcome))
        return call

    calls = [call_of(c) for c in range(clients)]
    for call in calls:   # every caller's first request made before the load starts
        if not call():
            raise RuntimeError(f"a warm-up call of {road} failed")
    start = time.monotonic() + 0.2
    result = closed_loop(calls, start, start + seconds)
    result["start"] = start
    print(json.dumps(result), file=out, flush=True)
    manager.stop(force=True)


# ---------------------------------------------------------------- the orchestrator

def figures(latencies, failures, start, last):
    elapsed = max(last - start, 1e-9)
    if not latencies:
        return {"rate": 0.0, "p50": float("nan"), "p99": float("nan"), "failures": failures}
    return {"rate": len(latencies) / elapsed, "p50": percentile(latencies, 0.5) * 1e3,
            "p99": percentile(latencies, 0.99) * 1e3, "failures": failures}


def child(args, src):
    return subprocess.Popen([sys.executable, os.path.join(HERE, "bench_link_concurrency.py"), *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=bench_env(src))


def read_line(proc, what):
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError(f"a bench child ended before it said {what!r} (status {proc.wait()})")
    return line


def link_load(src, clients, processes, seconds):
    """One run of (a) against the package in `src`."""
    with tempfile.TemporaryDirectory() as folder, link_server(folder, KEY, src=src) as (_, port):
        shares = [clients // processes + (i < clients % processes) for i in range(min(processes, clients))]
        kids = [child(["--role", "link-clients", port, share, folder], src) for share in shares]
        try:
            for kid in kids:
                while read_line(kid, "ready").strip() != "ready":
                    pass
            start = time.monotonic() + 0.2
            for kid in kids:
                kid.stdin.write(f"go {start} {start + seconds}\n")
                kid.stdin.flush()
            parts = [json.loads(read_line(kid, "its figures")) for kid in kids]
        finally:
            for kid in kids:
                if kid.wait(120) != 0:
                    raise RuntimeError(f"a client process ended with status {kid.returncode}")
    return figures([x for p in parts for x in p["latencies"]], sum(p["failures"] for p in parts), start,
                   max(p["last"] for p in parts))


def manager_load(src, road, clients, seconds):
    """One run of (b) against the package in `src`."""
    kid = child(["--role", "manager", road, clients, seconds], src)
    part = json.loads(read_line(kid, "its figures"))
    if kid.wait(120) != 0:
        raise RuntimeError(f"the manager process ended with status {kid.returncode}")
    return figures(part["latencies"], part["failures"], part["start"], part["last"])


def median_of(runs):
    return {k: statistics.median(r[k] for r in runs) for k in runs[0]}


def show(title, loads, builds, results):
    """One row per load: each build's medians, then this build's ratios to each other build."""
    here, *rest = builds
    print(title)
    head = f"{'load':<24}"
    for name in builds:
        head += f" {name + ' req/s':>18} {'p50 ms':>8} {'p99 ms':>8} {'fail':>5}"
    for name in rest:
        head += f" {'req/s /' + name:>18} {'p50 /' + name:>16}"
    print(head)
    for load in loads:
        row = f"{load:<24}"
        for name in builds:
            m = median_of(results[name][load])
            row += f" {m['rate']:>18,.0f} {m['p50']:>8.2f} {m['p99']:>8.2f} {m['failures']:>5.0f}"
        a = median_of(results[here][load])
        for name in rest:
            b = median_of(results[name][load])
            row += f" {a['rate'] / b['rate']:>17.2f}x {a['p50'] / b['p50']:>15.2f}x"
        print(row, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", action="append", default=[], metavar="[NAME=]SRC",
                    help="the src folder of another build, run side by side (may be given more than once)")
    ap.add_argument("--src", help="the src folder of the build under test (this tree's by default)")
    ap.add_argument("--turns", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--clients", default="1,8,50", help="client counts of (a)")
    ap.add_argument("--processes", type=int, default=3, help="client processes of (a)")
    ap.add_argument("--callers", type=int, default=50, help="caller threads of (b)")
    ap.add_argument("--skip-manager", action="store_true")
    args = ap.parse_args()

    builds = {"this": os.path.abspath(args.src) if args.src else None}
    for i, given in enumerate(args.baseline):
        name, _, src = given.rpartition("=")
        builds[name or ("baseline" if len(args.baseline) == 1 else f"baseline{i + 1}")] = os.path.abspath(src)
    counts = [int(c) for c in args.clients.split(",")]
    link_loads = {f"{n} client{'s' * (n > 1)}": n for n in counts}
    roads = {} if args.skip_manager else {f"{road}, {args.callers} callers": road for road in ("predict", "predict_async")}
    results = {name: {load: [] for load in [*link_loads, *roads]} for name in builds}
    for turn in range(args.turns):
        order = list(builds) if turn % 2 == 0 else list(reversed(builds))   # drift falls on each alike
        for load, n in link_loads.items():
            for name in order:
                results[name][load].append(link_load(builds[name], n, args.processes, args.seconds))
        for load, road in roads.items():
            for name in order:
                results[name][load].append(manager_load(builds[name], road, args.callers, args.seconds))
        print(f"turn {turn + 1} of {args.turns} done", file=sys.stderr, flush=True)

    print(f"medians of {args.turns} turns of {args.seconds:g} s; builds: "
          + ", ".join(f"{name} = {src or os.path.normpath(os.path.join(HERE, '..', 'src'))}" for name, src in builds.items()))
    show("(a) link server, closed-loop clients over loopback TLS, signed frames, rate limits lifted",
         list(link_loads), list(builds), results)
    if len(counts) > 1:
        lo, hi = min(link_loads, key=link_loads.get), max(link_loads, key=link_loads.get)
        for name in builds:
            a, b = median_of(results[name][hi]), median_of(results[name][lo])
            print(f"    {name}: {hi} against {lo}: req/s {a['rate'] / b['rate']:.2f}x (aim >= 1.2x), "
                  f"p50 {a['p50'] / b['p50']:.1f}x (aim <= 50x)")
    if roads:
        show("(b) async manager, closed-loop caller threads", list(roads), list(builds), results)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--role":
        role, rest = sys.argv[2], sys.argv[3:]
        if role == "link-clients":
            link_clients_role(int(rest[0]), int(rest[1]), rest[2])
        else:
            manager_role(rest[0], int(rest[1]), float(rest[2]))
    else:
        main()
