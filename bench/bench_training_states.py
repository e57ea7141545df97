"""What other threads see of a pipeline while it trains: answers, saves and map reads during
retrainings (back to back, interrupted by Ctrl-C, with saves or map reads meanwhile, two
started together), and the fit time and peak memory of one retraining with and without
askers. Each scenario runs in its own child process (peak memory is its own; a child that
runs past the limit is killed and reported as hung); restores run in a further new process.
Run it under two builds (PYTHONPATH) to compare them.

    python bench/bench_training_states.py [scenario ...] [--runs N]
        scenarios: back-to-back ctrl-c save-meanwhile maps-meanwhile two-at-once fit
"""
import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD_LIMIT = 180
SCENARIOS = ["back-to-back", "ctrl-c", "save-meanwhile", "maps-meanwhile", "two-at-once", "fit"]
A = {"code": 0, "mail": 1, "video": 2, "shop": 3}
B = {"shop": 0, "video": 1, "code": 2, "mail": 3}
KINDS = {"code editor": "code", "mail": "mail", "media": "video", "web page": "shop"}


# --- child side ------------------------------------------------------------------------

def data():
    sys.path.insert(0, HERE)
    from title_data import make_titles
    pool = [(t, KINDS[lab]) for t, lab in make_titles(600, 5) if lab in KINDS]
    return pool[:40]


def new_pipeline(cim, name="states"):
    import numpy as np
    np.random.seed(0)
    p = cim.IntegratedPipeline(memory_name=name)
    p.autonomous = True
    p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 40, 0.1, 1
    return p


def train(p, titles, label_map):
    import numpy as np
    np.random.seed(0)
    return p.integrated_training(titles=list(titles), label_map=dict(label_map))


def answers(p, titles):
    return [p.predict_single(t)["prediction"] for t in titles]


def batch_answers(p, titles):
    import numpy as np
    rows = np.asarray(p.prediction_batch(list(titles)))
    names = {i: lab for lab, i in p.label_map.items()}
    return [names.get(int(r.argmax())) for r in rows]


def restore(names, titles):
    """In a new process: each saved name restored into a fresh pipeline, and its answers."""
    cmd = [sys.executable, os.path.abspath(__file__), "--restore", json.dumps(names), json.dumps(titles)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=CHILD_LIMIT - 30, env=os.environ)
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("{")]
    if not lines:
        raise RuntimeError("restore failed: " + out.stderr[-500:])
    return json.loads(lines[-1])


def child_restore(names, titles):
    import CorvantisIntegratedModule as cim
    got = {}
    with contextlib.redirect_stdout(io.StringIO()):
        for name in names:
            try:
                p = cim.IntegratedPipeline(memory_name=name)
                p.autonomous = True
                loaded = bool(p.load_model_memory()[0])
                got[name] = {"loaded": loaded, "answers": answers(p, titles) if loaded else None,
                             "label_map": p.label_map}
            except Exception as e:
                got[name] = {"loaded": False, "answers": None, "error": repr(e)[:200]}
    return got


class Askers:
    """Daemon threads running `fn(i)` in a loop until stopped; an exception is counted, not spun on."""

    def __init__(self, *fns):
        self.done = threading.Event()
        self.errors, self.first_error = 0, None
        self.threads = [threading.Thread(target=self._loop, args=(fn,), daemon=True) for fn in fns]

    def _loop(self, fn):
        i = 0
        while not self.done.is_set():
            try:
                fn(i)
            except Exception as e:
                self.errors += 1
                self.first_error = self.first_error or repr(e)[:160]
                time.sleep(0.001)
            i += 1

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join(30)
        self.stuck = sum(t.is_alive() for t in self.threads)
        return False


def back_to_back(cim, train_set):
    import numpy as np
    asked = [t for t, _ in train_set[:6]]
    p = new_pipeline(cim)
    train(p, train_set, A)
    states = set(zip(asked, answers(p, asked))) | set(zip(asked, batch_answers(p, asked)))
    got, c = [], {"none": 0, "moved": 0, "width": 0}

    def single(i):
        t = asked[i % len(asked)]
        a = p.predict_single(t)
        if a is None or a.get("prediction") is None:
            c["none"] += 1
        else:
            got.append((t, a["prediction"]))

    def batch(i):
        t = asked[i % len(asked)]
        names = {k: lab for lab, k in p.label_map.items()}
        rows = np.asarray(p.prediction_batch([t]))
        if rows.shape[1] != 4:
            c["width"] += 1
        if {k: lab for lab, k in p.label_map.items()} != names:
            c["moved"] += 1  # the map changed between the two reads: the row cannot be named
            return
        got.append((t, names.get(int(rows[0].argmax()))))

    with Askers(single, batch) as askers:
        for k in range(6):
            train(p, train_set, B if k % 2 == 0 else A)
            states |= set(zip(asked, answers(p, asked))) | set(zip(asked, batch_answers(p, asked)))
    neither = [g for g in got if g not in states]
    return [{"scenario": "back-to-back", "errors": askers.errors, "none": c["none"], "neither": len(neither),
             "total": len(got) + c["none"] + c["moved"] + askers.errors,
             "extra": f"map_moved={c['moved']} bad_width={c['width']} stuck={askers.stuck}"
                      + (f" first_error={askers.first_error}" if askers.first_error else "")
                      + (f" e.g.={neither[0]}" if neither else "")}]


def ctrl_c(cim, train_set):
    asked = [t for t, _ in train_set[:6]]
    p = new_pipeline(cim)
    train(p, train_set, A)
    before = answers(p, asked)
    maps = (dict(p.label_map), dict(p.reverse_map))
    cls = type(p.model3)
    stock = cls.__dict__.get("train", cls.train)

    def fit(self, *args, **kwargs):
        kwargs["epochs"] = 2
        stock(self, *args, **kwargs)
        raise KeyboardInterrupt

    interrupted = "no"
    cls.train = fit
    try:
        train(p, train_set, B)
    except KeyboardInterrupt:
        interrupted = "yes"
    except Exception as e:
        interrupted = "other:" + type(e).__name__
    finally:
        cls.train = stock
    maps_kept = (dict(p.label_map), dict(p.reverse_map)) == maps
    asks = [0]

    def single(i):
        p.predict_single(asked[i % len(asked)])["prediction"]
        asks[0] += 1

    with Askers(single) as askers:
        time.sleep(0.3)
    changed = sum(a != b for a, b in zip(answers(p, asked), before))
    try:
        p.save_weights("states")
        got = restore(["states"], asked)["states"]
        restored = (f"{sum(a != b for a, b in zip(got['answers'], before))}/6" if got["loaded"]
                    else "not loaded")
    except Exception as e:
        restored = "save refused" if "restore failed" not in str(e) else "restore failed"
    return [{"scenario": "ctrl-c", "errors": askers.errors, "none": "-", "neither": f"{changed}/6",
             "total": asks[0] + askers.errors,
             "extra": f"restored_changed={restored} interrupted={interrupted} maps_kept={maps_kept}"
                      + (f" first_error={askers.first_error}" if askers.first_error else "")}]


def save_meanwhile(cim, train_set):
    asked = [t for t, _ in train_set[:16]]
    p = new_pipeline(cim)
    train(p, train_set, A)
    before = answers(p, asked)
    written, refused, first = [], [0], [None]
    done = threading.Event()

    def saver():
        i = 0
        while not done.is_set() and i < 40:
            name = f"s{i}"
            i += 1
            try:
                if p.save_weights(name) is False:
                    refused[0] += 1
                else:
                    written.append(name)
            except Exception as e:
                refused[0] += 1
                first[0] = first[0] or repr(e)[:160]
            done.wait(0.01)

    t = threading.Thread(target=saver, daemon=True)
    t.start()
    try:
        train(p, train_set, B)
    finally:
        done.set()
        t.join(60)
    after = answers(p, asked)
    got = restore(written, asked) if written else {}
    per = []
    unloaded = 0
    for name in written:
        g = got.get(name, {})
        if not g.get("loaded"):
            unloaded += 1
            continue
        per.append(sum(a not in (b, c) for a, b, c in zip(g["answers"], before, after)))
    return [{"scenario": "save-meanwhile", "errors": refused[0], "none": "-", "neither": sum(per),
             "total": len(written) + refused[0],
             "extra": f"written={len(written)} refused={refused[0]} unloaded={unloaded} "
                      f"worst={max(per) if per else 0}/16 differ_before_after={sum(b != c for b, c in zip(before, after))}/16"
                      + (f" first_error={first[0]}" if first[0] else "")}]


def maps_meanwhile(cim, train_set, tmp):
    import numpy as np
    asked = [t for t, _ in train_set[:6]]
    p = new_pipeline(cim)
    train(p, train_set, A)
    before = dict(zip(asked, answers(p, asked)))
    manager = cim.PipelinePredictionManager(p, os.path.join(tmp, "labels.csv"))
    rev, man = [], []
    keys = set()

    def by_reverse(i):
        t = asked[i % len(asked)]
        reverse = dict(p.reverse_map)
        row = np.asarray(p.prediction_batch([t]))[0]
        rev.append((t, reverse.get(int(row.argmax()))))

    def by_manager(i):
        t = asked[i % len(asked)]
        records = manager.regular_prediction_method([t], dict(p.label_map), [])
        for r in records:
            if isinstance(r, dict):
                keys.update(r)
                # The regular road's records name their answer "predicted".
                if "prediction" in r or "predicted" in r:
                    man.append((t, r.get("prediction", r.get("predicted"))))

    with Askers(by_reverse) as a1, Askers(by_manager) as a2:
        train(p, train_set, B)
    after = dict(zip(asked, answers(p, asked)))
    out = []
    for name, got, ask in (("maps-reverse", rev, a1), ("maps-manager", man, a2)):
        neither = [(t, a) for t, a in got if a not in (before[t], after[t])]
        out.append({"scenario": name, "errors": ask.errors, "none": sum(a is None for _, a in got),
                    "neither": len(neither), "total": len(got) + ask.errors,
                    "extra": (f"e.g.={neither[0]}" if neither else "")
                             + (f" first_error={ask.first_error}" if ask.first_error else "")})
    return out


def two_at_once(cim, train_set):
    titles = [t for t, _ in train_set]
    p = new_pipeline(cim)
    train(p, train_set, A)
    results = {}

    def run(tag, label_map):
        try:
            results[tag] = ("ok", repr(train(p, train_set, label_map))[:40])
        except Exception as e:
            results[tag] = ("raised", repr(e)[:120])

    other = threading.Thread(target=run, args=("B", B), daemon=True)
    other.start()
    time.sleep(0.05)
    run("A", A)
    other.join(120)
    if other.is_alive():
        results["B"] = ("hung", "")
    final = "A" if p.label_map == A else "B" if p.label_map == B else str(p.label_map)
    here = answers(p, titles)
    acc = sum(a == lab for a, (_, lab) in zip(here, train_set))
    try:
        p.save_weights("states")
        got = restore(["states"], titles)["states"]
        restored = (f"{sum(a == lab for a, (_, lab) in zip(got['answers'], train_set))}/40" if got["loaded"]
                    else "not loaded")
        same = got["answers"] == here if got["loaded"] else False
    except Exception as e:
        restored, same = "save refused: " + repr(e)[:80], False
    ok = sum(r[0] == "ok" for r in results.values())
    return [{"scenario": "two-at-once", "errors": 2 - ok, "none": "-", "neither": "-", "total": 2,
             "extra": f"succeeded={ok}/2 final_map={final} acc={acc}/40 restored_acc={restored} "
                      f"restored_same={same}"
                      + "".join(f" {k}:{v[1]}" for k, v in results.items() if v[0] != "ok")}]


def fit(cim, train_set, askers_on):
    import resource
    import numpy as np
    asked = [t for t, _ in train_set[:6]]
    p = new_pipeline(cim)
    train(p, train_set, A)
    rss0 = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    fns = (lambda i: p.predict_single(asked[i % 6]), lambda i: np.asarray(p.prediction_batch([asked[i % 6]])))
    with Askers(*(fns if askers_on else ())) as ask:
        start = time.perf_counter()
        train(p, train_set, B)
        took = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    return [{"scenario": "fit-askers" if askers_on else "fit-alone", "errors": ask.errors, "none": "-",
             "neither": "-", "total": "-",
             "extra": f"fit_s={took:.3f} peak_mb={peak:.1f} peak_before_mb={rss0:.1f}"}]


def child(name):
    tmp = os.getcwd()
    with contextlib.redirect_stdout(io.StringIO()):
        import CorvantisIntegratedModule as cim
        train_set = data()
        if name == "back-to-back":
            rows = back_to_back(cim, train_set)
        elif name == "ctrl-c":
            rows = ctrl_c(cim, train_set)
        elif name == "save-meanwhile":
            rows = save_meanwhile(cim, train_set)
        elif name == "maps-meanwhile":
            rows = maps_meanwhile(cim, train_set, tmp)
        elif name == "two-at-once":
            rows = two_at_once(cim, train_set)
        elif name == "fit-alone":
            rows = fit(cim, train_set, False)
        else:
            rows = fit(cim, train_set, True)
    print(json.dumps(rows), flush=True)


# --- parent side -----------------------------------------------------------------------

def run_child(name):
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, CIM_DB_DIR=work)
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env.setdefault(var, "1")  # a shared machine: one BLAS thread per process
        start = time.perf_counter()
        try:
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", name], cwd=work, env=env,
                                 capture_output=True, text=True, timeout=CHILD_LIMIT)
        except subprocess.TimeoutExpired:
            return [{"scenario": name, "errors": "hung", "none": "", "neither": "", "total": "",
                     "extra": f"killed after {CHILD_LIMIT}s"}]
        wall = time.perf_counter() - start
        lines = [ln for ln in out.stdout.splitlines() if ln.startswith("[")]
        if not lines:
            tail = " ".join(out.stderr.strip().splitlines()[-2:])[-300:]
            return [{"scenario": name, "errors": "crash", "none": "", "neither": "", "total": "",
                     "extra": f"rc={out.returncode} {tail}"}]
        rows = json.loads(lines[-1])
        for r in rows:
            r["extra"] = (r["extra"] + f" wall_s={wall:.1f}").strip()
        return rows


def main():
    args = sys.argv[1:]
    runs = 1
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    names = args or SCENARIOS
    unknown = [n for n in names if n not in SCENARIOS]
    if unknown:
        sys.exit(f"unknown scenario(s) {unknown}; choose from {SCENARIOS}")
    print(f"{'scenario':<16}{'errors':>8}{'none':>6}{'neither':>9}{'total':>8}  extra", flush=True)
    for _ in range(runs):
        for name in names:
            for child_name in (("fit-alone", "fit-askers") if name == "fit" else (name,)):
                for r in run_child(child_name):
                    print(f"{r['scenario']:<16}{str(r['errors']):>8}{str(r['none']):>6}{str(r['neither']):>9}"
                          f"{str(r['total']):>8}  {r['extra']}", flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--child":
        child(sys.argv[2])
        sys.stdout.flush()
        os._exit(0)  # daemon threads may still be inside the library: do not wait on them
    elif len(sys.argv) > 3 and sys.argv[1] == "--restore":
        with contextlib.redirect_stdout(io.StringIO()):
            result = child_restore(json.loads(sys.argv[2]), json.loads(sys.argv[3]))
        print(json.dumps(result), flush=True)
        os._exit(0)
    else:
        main()
