"""Console lessons: what one correction does to the answers of the titles it was not about.

A pipeline trained by the README's recipe (autonomous, a 64-wide MLP, hashed rows and label
indices through `integrated_training`, the pipeline's own epochs and rates) on 600 titles of
the fourteen kinds of bench/title_data.py (`make_titles(600, 4)`), saved once to a SQLite
store in a temporary working folder. Held out: `make_titles(400, 11)`. A lesson is the
console's: an uncertain decision, the label typed at the prompt, through
`explainer.analyze_with_feedback`.

(a) 5 single true lessons, each on a held-out title the pipeline gets wrong and each from the
    trained state (restored from the store in this process): the other held-out titles'
    accuracy before and after, how many of their answers changed and how many moved to the
    taught class, and whether the taught title answers its label (alone and in a batch).
(b) 10 successive true lessons on 10 such titles on one pipeline: the other held-out titles'
    accuracy after all, and every taught title's answer (alone and in one batch).
(c) a confirming lesson (a held-out title the pipeline already answers right, taught that
    answer): how many other answers changed.
(d) the 27-title pipeline of three kinds (the lesson test's): after one lesson, how many of the
    other training titles keep their answers.
(e) what lessons cost the answers after them: on the trained state, 0, 100 and 1,000 lessons
    taught through the lesson's own entry (`_learn_from_feedback`, each confirming the MLP's
    answer of a title of `make_titles(3000, 12)`, so the lesson itself retrains nothing), then
    `predict_single` p50 over 100 calls on 32 untaught held-out titles, `prediction_batch`
    throughput on those 32, and the bytes of the record the store writes with an answered
    title, as ratios against 0 lessons (aim: within 1.2x, bytes within 10%); the row "aside"
    measures the 1,000-lesson models again with the lesson table set aside (the table's own
    cost), and a line after it gives that cost side by side: the batch with the table and with it
    set aside in BENCH_PAIRS (30) alternating pairs, as the ratio of the medians. Those rows run
    one after another; the last line measures the saved state with no
    lesson and the 1,000-lesson one in four turns each and gives the ratios of the medians, so the
    machine's drift falls on both alike. BENCH_COST_ONLY=1 runs (e) alone.

BENCH_MLP_EPOCHS / BENCH_TF_EPOCHS override the pipeline's own epochs (for a quick look).
The pipeline's console lines go to an in-memory buffer.
"""
import builtins
import contextlib
import io
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import rate  # noqa: E402
from title_data import LABELS, make_titles  # noqa: E402

import CorvantisIntegratedModule as cim  # noqa: E402

NAME = "bench_lessons"


def quiet(fn, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()):
        return fn(*args, **kwargs)


def stop(p):
    link = getattr(p, "distribution", None)
    if link is not None:
        quiet(link.stop)


def train(name, data, label_map, hidden=64):
    np.random.seed(0)
    p = cim.IntegratedPipeline(memory_name=name)
    p.autonomous = True
    if os.environ.get("BENCH_MLP_EPOCHS"):
        p.mlp_training_epochs = int(os.environ["BENCH_MLP_EPOCHS"])
    if os.environ.get("BENCH_TF_EPOCHS"):
        p.transformer_training_epochs = int(os.environ["BENCH_TF_EPOCHS"])
    p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[hidden])
    X = p.data_preparation([t for t, _ in data])[1]
    p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in data]), label_map=label_map)
    return p


def restored(name):
    p = cim.IntegratedPipeline(memory_name=name)
    p.autonomous = True
    assert p.load_model_memory()[0]
    return p


def answers(p, titles, names):
    rows = np.asarray(p.prediction_batch(list(titles)), dtype=float)
    return [names[int(i)] for i in rows.argmax(axis=1)]


def teach(p, title, label):
    """The console's lesson: an uncertain decision, `label` typed at the prompt."""
    explainer = p.ensemble.explainer
    old_input = builtins.input
    builtins.input = lambda prompt="": label
    try:
        explainer.supervised_learning = True
        details = {"final_confidence": 0.05, "final_label": "?", "input_text": title}
        log = io.StringIO()
        t0 = time.perf_counter()
        with contextlib.redirect_stdout(log):
            explainer.analyze_with_feedback(details, title, None, None, None, "expl")
        return time.perf_counter() - t0, log.getvalue()
    finally:
        builtins.input = old_input


def accuracy(got, truth):
    return float(np.mean([g == t for g, t in zip(got, truth)])) if truth else float("nan")


def record_bytes(p):
    """Bytes of the newest answer record (the memory written with an answered title), the
    store's writer flushed first."""
    quiet(p.storage.flush)
    with contextlib.closing(sqlite3.connect(quiet(p.storage.get_database_path))) as db:
        row = db.execute("SELECT length(model_data) FROM model_storage WHERE memory_name = ? AND "
                         "model_type = 'prediction' ORDER BY id DESC LIMIT 1", (p.memory_name,)).fetchone()
    return row[0] if row else 0


def table_vs_aside(q, ask):
    """The table's own cost, side by side: `prediction_batch` of the untaught titles with the
    table and with it set aside, in alternating turns (which goes first swaps every pair)."""
    table = q._lessons
    pairs = int(os.environ.get("BENCH_PAIRS", "30"))

    def batch_s():
        t0 = time.perf_counter()
        for _ in range(20):
            quiet(q.prediction_batch, ask)
        return (time.perf_counter() - t0) / 20

    times = {"table": [], "aside": []}
    quiet(q.prediction_batch, ask)
    for k in range(pairs):
        for side in ("table", "aside") if k % 2 == 0 else ("aside", "table"):
            q._lessons = table if side == "table" else {}
            times[side].append(batch_s())
    q._lessons = table
    with_t, aside = float(np.median(times["table"])), float(np.median(times["aside"]))
    slower = sum(a > b for a, b in zip(times["table"], times["aside"]))
    print(f"table vs aside, {pairs} alternating pairs, {len(table)} lessons: prediction_batch of {len(ask)} "
          f"untaught titles {with_t / aside:.3f}x ({with_t * 1e6:.0f} vs {aside * 1e6:.0f} us per call, medians), "
          f"{slower} of {pairs} pairs slower with the table (aim: within 1.05x)")


def lesson_cost(folder, held_titles):
    print("\n(e) what lessons cost the answers after them (lessons through `_learn_from_feedback`)")
    q = quiet(restored, NAME)
    names = {i: lab for lab, i in q.label_map.items()}
    ask = held_titles[:32]
    pool = [t for t, _ in make_titles(3000, 12) if t not in set(held_titles)]
    pool = list(dict.fromkeys(pool))[:1000]
    answers_of = np.asarray(quiet(q.mlp_predict, pool)).argmax(axis=1)
    explainer = q.ensemble.explainer
    base = None
    done = 0
    print(f"{'lessons':>7} {'ms/lesson':>9} {'single p50 ms':>13} {'x':>5} {'batch titles/s':>14} {'x':>5} "
          f"{'B/title':>8} {'x':>5} {'memory keys':>11}")
    def measure(p=None):
        p = q if p is None else p
        quiet(p.predict_single, ask[0])
        lat = []
        for k in range(100):
            t1 = time.perf_counter()
            quiet(p.predict_single, ask[k % len(ask)])
            lat.append(time.perf_counter() - t1)
        quiet(p.prediction_batch, ask)
        batch = len(ask) * rate(lambda: quiet(p.prediction_batch, ask), 2.0)
        quiet(p.predict_single, ask[1])
        return float(np.percentile(lat, 50)), batch, record_bytes(p)

    def row(label, per_lesson, m):
        p50, batch, per_title = m
        print(f"{label:>7} {per_lesson:9.1f} {p50 * 1e3:13.3f} {p50 / base[0]:5.2f} {batch:14.0f} "
              f"{base[1] / batch:5.2f} {per_title:8.0f} {per_title / max(base[2], 1):5.2f} {len(q.memory):11d}")

    for count in (0, 100, 1000):
        t0 = time.perf_counter()
        for title, idx in zip(pool[done:count], answers_of[done:count]):
            quiet(explainer._learn_from_feedback, title, names[int(idx)],
                  {"final_label": "?", "final_confidence": 0.05})
        per_lesson = (time.perf_counter() - t0) / max(1, count - done) * 1e3
        done = count
        m = measure()
        if base is None:
            base = m
        row(str(count), per_lesson if count else 0.0, m)
    # The same models with the lesson table set aside: what the table itself costs.
    table = getattr(q, "_lessons", None)
    if isinstance(table, dict):
        q._lessons = {}
        row("aside", 0.0, measure())
        q._lessons = table
        table_vs_aside(q, ask)
    # The rows above run one after another, so the machine's drift falls on the later ones.
    # Side by side: the saved state with no lesson and this one with 1,000, measured in turns.
    fresh = quiet(restored, NAME)
    pair = {"0": [], str(done): []}
    for _ in range(4):
        for label, pipe in (("0", fresh), (str(done), q)):
            pair[label].append(measure(pipe))
    med = {label: [float(np.median([m[k] for m in ms])) for k in range(3)] for label, ms in pair.items()}
    m0, mn = med["0"], med[str(done)]
    print(f"side by side, 4 turns each, medians: {done} lessons vs 0: single p50 {mn[0] / m0[0]:.2f}x "
          f"({mn[0] * 1e3:.3f} vs {m0[0] * 1e3:.3f} ms), batch {m0[1] / mn[1]:.2f}x ({mn[1]:.0f} vs "
          f"{m0[1]:.0f} titles/s), bytes {mn[2] / max(m0[2], 1):.2f}x (aim: within 1.2x, bytes 10%)")
    stop(fresh)
    stop(q)


def main():
    label_map = {lab: i for i, lab in enumerate(LABELS)}
    names = {i: lab for lab, i in label_map.items()}
    data = make_titles(600, 4)
    held = make_titles(400, 11)
    titles = [t for t, _ in held]
    truth = [lab for _, lab in held]
    folder = tempfile.mkdtemp(prefix="bench_lessons_")
    os.chdir(folder)
    os.environ["CIM_DB_DIR"] = folder  # every store and log of the run stays in that folder
    t0 = time.perf_counter()
    p = quiet(train, NAME, data, label_map)
    fit_s = time.perf_counter() - t0
    quiet(p.save_weights, NAME)
    base = quiet(answers, p, titles, names)
    stop(p)
    print(f"trained on 600 titles of {len(LABELS)} kinds in {fit_s:.0f} s; held-out accuracy "
          f"{accuracy(base, truth):.3f} on 400 titles")
    wrong = [i for i in range(len(titles)) if base[i] != truth[i]]
    right = [i for i in range(len(titles)) if base[i] == truth[i]]
    rehearsal = getattr(p, "lesson_rehearsal", None)
    print("rows kept for lessons:", "none" if rehearsal is None else len(rehearsal["labels"]))
    if os.environ.get("BENCH_COST_ONLY"):
        lesson_cost(folder, [titles[k] for k in right])
        os.chdir(os.path.dirname(os.path.abspath(__file__)))
        shutil.rmtree(folder, ignore_errors=True)
        return

    print("\n(a) 5 single true lessons, each from the trained state")
    print(f"{'title':48} {'taught':13} {'before':>6} {'after':>6} {'moved':>5} {'to it':>5} {'alone':>5} "
          f"{'batch':>5} {'s':>5}")
    drops = []
    for i in wrong[:5]:
        q = quiet(restored, NAME)
        others = [k for k in range(len(titles)) if k != i]
        before = accuracy([base[k] for k in others], [truth[k] for k in others])
        secs, _ = teach(q, titles[i], truth[i])
        after_all = quiet(answers, q, titles, names)
        after = accuracy([after_all[k] for k in others], [truth[k] for k in others])
        moved = sum(after_all[k] != base[k] for k in others)
        to_it = sum(after_all[k] == truth[i] and base[k] != truth[i] for k in others)
        alone = quiet(q.predict_single, titles[i])["prediction"] == truth[i]
        drops.append(before - after)
        print(f"{titles[i][:48]:48} {truth[i][:13]:13} {before:6.3f} {after:6.3f} {moved:5d} {to_it:5d} "
              f"{str(alone):>5} {str(after_all[i] == truth[i]):>5} {secs:5.1f}")
        stop(q)
    print(f"largest fall of the other titles' accuracy: {100 * max(drops):.1f} points")

    print("\n(b) 10 successive true lessons on one pipeline")
    q = quiet(restored, NAME)
    taught = wrong[:10]
    t0 = time.perf_counter()
    for i in taught:
        teach(q, titles[i], truth[i])
    secs = time.perf_counter() - t0
    after_all = quiet(answers, q, titles, names)
    others = [k for k in range(len(titles)) if k not in taught]
    before = accuracy([base[k] for k in others], [truth[k] for k in others])
    after = accuracy([after_all[k] for k in others], [truth[k] for k in others])
    alone = sum(quiet(q.predict_single, titles[i])["prediction"] == truth[i] for i in taught)
    in_batch = sum(after_all[i] == truth[i] for i in taught)
    print(f"other titles: {before:.3f} -> {after:.3f} ({100 * (before - after):+.1f} points fall), "
          f"{sum(after_all[k] != base[k] for k in others)} answers changed; taught titles answering their label: "
          f"{alone}/10 alone, {in_batch}/10 in the batch; {secs:.1f} s for the 10 lessons")
    stop(q)

    print("\n(c) a confirming lesson (the answer the pipeline already gives)")
    q = quiet(restored, NAME)
    i = right[0]
    teach(q, titles[i], truth[i])
    after_all = quiet(answers, q, titles, names)
    print(f"'{titles[i]}' -> {truth[i]}: {sum(after_all[k] != base[k] for k in range(len(titles)) if k != i)} "
          f"of {len(titles) - 1} other answers changed")
    stop(q)

    print("\n(d) the 27-title pipeline of three kinds, one lesson")
    classes = ["code editor", "mail", "chat"]
    small = [(t, lab) for t, lab in make_titles(600, 4) if lab in classes][:27]
    lm = {lab: i for i, lab in enumerate(classes)}
    nm = {i: lab for lab, i in lm.items()}
    np.random.seed(0)
    q = quiet(cim.IntegratedPipeline, memory_name="bench_lessons_27")
    q.autonomous = True
    q.mlp_training_epochs, q.mlp_lr, q.transformer_training_epochs = 15, 0.1, 1
    quiet(q.integrated_training, titles=small, label_map=lm)
    st = [t for t, _ in small]
    before27 = quiet(answers, q, st, nm)
    teach(q, "weekly sync - Teams", "chat")
    after27 = quiet(answers, q, st, nm)
    print(f"training titles keeping their answers: {sum(a == b for a, b in zip(before27, after27))}/27 "
          f"(right before: {sum(a == lab for a, (_, lab) in zip(before27, small))}, after: "
          f"{sum(a == lab for a, (_, lab) in zip(after27, small))}); the taught title answers "
          f"{quiet(q.predict_single, 'weekly sync - Teams')['prediction']}")
    stop(q)
    lesson_cost(folder, [titles[k] for k in right])
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
