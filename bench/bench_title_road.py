"""Title classification: the pipeline against scikit-learn (and fastText, when installed).

N (6,000 unless BENCH_N) varied synthetic window titles (bench/title_data.py, seed 0:
fourteen kinds, several locales, typos, made-up application names), one seeded stratified
80/20 split. The peers see TF-IDF features of word 1-2-grams and character 2-5-grams.
(a) the pipeline's MLP road: `mlp_training_features` on the training pairs,
`initialize_mlp_model` with one hidden layer of HIDDEN units, `train_mlp_model` (EPOCHS
epochs, rate LR), then `mlp_predict` on the held-out titles; (b) TF-IDF + LogisticRegression
(also one title at a time, for the single-title latency); (c) TF-IDF + MLPClassifier with
the same hidden width and epochs; (c') fastText supervised, when the module is installed.
Accuracy, training time and prediction throughput (titles/s, features included);
(d) the whole pipeline (autonomous, no peers, its model store on a SQLite file in a
temporary folder, which is also the working folder): `integrated_training` on the hashed
rows (`data_preparation`) and label indices of the training part, then `prediction_batch`
on the held-out titles, in batches of 32 as the request batcher sends them and in one
call, each pass starting from the memory training left; `predict_single` and the async
manager's `predict` (plain road) one title at a time on the first SINGLE held-out titles.
The MLP gets the MLP road's width, epochs and rate; the Transformer keeps the pipeline's own
settings (BENCH_TRANSFORMER_EPOCHS overrides its epochs). The hashing width is the
pipeline's own unless BENCH_HASH_DIM sets one. Ratios against the peers close the output.
Where the agent link lacks its peer hand-off, a stand-in with its answer without peers (the
probabilities unchanged) is installed and said so in the output. The pipeline's console
lines go to an in-memory buffer.
(e) fit cost: the README's recipe (data_preparation + integrated_training) on the training part,
timed, with the process's CPU time and its peak resident memory sampled, beside TF-IDF +
LogisticRegression fitted in the same process, with the held-out accuracy of both on every
road (prediction_batch in batches of 32 and in one call, the MLP alone, predict_single and the
async manager on the first SINGLE titles). Each run is a process of its own; `--baseline PATH`
(or BENCH_BASELINE) runs the package found at PATH (another build's src folder) as well,
alternated with this tree's, BENCH_FIT_RUNS times each (1 unless set). The small set (60 titles of 4 kinds, 12 new titles) follows the
manager roads. BENCH_FIT_ONLY=1 runs (e) and the small set alone.
(f) the pairs form beside the recipe: 108 labelled titles (seed 7) through
`integrated_training(titles=pairs, label_map=...)` and through the README recipe (a 64-wide
MLP, hashed rows, `integrated_training(X=..., y=...)`), both at the pipeline's own settings,
each answering 300 new titles with `prediction_batch`: fit time and accuracy side by side.
(g) small data, held out: 60 labelled titles of 4 kinds (15 each) as pairs, 140 new titles
(35 each), the pipeline's `prediction_batch` against TF-IDF + LogisticRegression trained on
the same 60. BENCH_FIT_ONLY=1 runs (f) and (g) too.
(h) stored answers: the memory gates on held-out titles asked one at a time (see
`stored_answer_rows`); BENCH_GATES_ONLY=1 runs (h) alone.
(i) attention records: the README recipe on ATTN_TRAIN titles (with the pipeline's own
Transformer and with one of d_model 8) and the pairs form (d_model 8), with the ensemble's
Transformer weighted (measured weights 0.5/0.5) and weighed 0: `prediction_batch` in batches of 32 and `predict_single` one title at a time
on ATTN_ASK new titles: throughput, p50, the share of the calls spent saving attention records,
the longest stall another thread of the process saw, and the bytes the store keeps per title
of its attention records. BENCH_ATTENTION_ONLY=1 runs (i) alone.
(j) fit phases and what the fit keeps: the README recipe on BENCH_FIT_SIZES training titles
(4801 and 20000 unless set), each size in a process of its own: data preparation, training
with the held-out slice set aside, the final pass over every row (from its console line to
the end of the fit), the resident memory of the process once the fit has returned, and the
bytes of per-pass arrays left on the MLP; accuracy on a quarter as many new titles, beside
TF-IDF + LogisticRegression. BENCH_FIT_PHASES_ONLY=1 runs (j) alone.
"""
import contextlib
import copy
import io
import os
import re
import sys
import tempfile
import statistics
import time
import types
import warnings

import numpy as np

with contextlib.redirect_stdout(io.StringIO()):
    import CorvantisIntegratedModule as cim
from sklearn.exceptions import ConvergenceWarning
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPClassifier
from sklearn.pipeline import make_union

sys.path.insert(0, os.path.dirname(__file__))
from title_data import make_titles  # noqa: E402

N, SEED = int(os.environ.get("BENCH_N", "6000")), 0
HASH_DIM = int(os.environ["BENCH_HASH_DIM"]) if os.environ.get("BENCH_HASH_DIM") else None  # None: the pipeline's
SINGLE = int(os.environ.get("BENCH_SINGLE", "300"))  # held-out titles asked one at a time
HIDDEN = int(os.environ.get("BENCH_HIDDEN", "64"))
EPOCHS, LR = int(os.environ.get("BENCH_EPOCHS", "200")), float(os.environ.get("BENCH_LR", "0.1"))
ADVANCED = int(os.environ.get("BENCH_ADVANCED", "100"))  # advanced-road calls timed per history state
HISTORY = int(os.environ.get("BENCH_HISTORY", "1000"))  # per-request records of the full history
T_EPOCHS = os.environ.get("BENCH_TRANSFORMER_EPOCHS")  # unset: the pipeline's own default
REQUEST_BATCH = 32  # the request batcher's largest batch


def bare_pipeline():
    p = cim.IntegratedPipeline.__new__(cim.IntegratedPipeline)
    p.hashing_vectorizer = None
    p.n_hash_dim = HASH_DIM or 1024
    p.tfidf = TfidfVectorizer(max_features=70)
    p.vocab_size = 1
    p.model2 = p.model3 = None
    p.texts = p.intents = p.reverse_map = None
    p.vocab, p.manager = {}, None
    p._PAD_IDX, p._UNK_IDX = 0, 1
    p._SPECIAL_TOKENS = {"[PAD]": 0, "[UNK]": 1}
    p.max_seq_len = 16
    return p


@contextlib.contextmanager
def in_folder(path):
    """`path` as the working folder and the stores' folder: no store of the run lands beside
    the package."""
    old, old_db = os.getcwd(), os.environ.get("CIM_DB_DIR")
    os.chdir(path)
    os.environ["CIM_DB_DIR"] = os.path.abspath(path)
    try:
        yield
    finally:
        os.chdir(old)
        if old_db is None:
            os.environ.pop("CIM_DB_DIR", None)
        else:
            os.environ["CIM_DB_DIR"] = old_db


def integrated_road(tr_t, tr_y, te_t, label_map, te_idx, sink):
    """(d): train the whole pipeline, answer the held-out titles with prediction_batch."""
    real_store = cim.ModelStorage
    with tempfile.TemporaryDirectory() as tmp, in_folder(tmp), contextlib.redirect_stdout(sink):
        db = os.path.join(tmp, "store.db")

        class Store(real_store):
            def __init__(self, pipeline, memory_name, db_path="activity_log.db"):
                super().__init__(pipeline, memory_name, db_path=db)

        cim.ModelStorage = Store
        try:
            p = cim.IntegratedPipeline(memory_name="bench_titles")
        finally:
            cim.ModelStorage = real_store
        p.autonomous = True
        if HASH_DIM:
            p.n_hash_dim = HASH_DIM
        width = p.n_hash_dim
        p.mlp_training_epochs, p.mlp_lr = EPOCHS, LR
        if T_EPOCHS:
            p.transformer_training_epochs = int(T_EPOCHS)
        # The MLP road's width: left to itself the driver sizes the MLP from the input width
        # (tens of millions of weights for 1024 hashed columns).
        p.initialize_mlp_model(input_dim=width, output_dim=len(label_map), hidden_layers=[HIDDEN])
        link = p.distribution
        stand_in = not hasattr(link, "_handle_peer_agent_request")
        if stand_in:
            # Not built yet on the agent link. Without peers and without a stored peer memory
            # it hands the probabilities back unchanged, which is all this stand-in does.
            link._handle_peer_agent_request = lambda probs, attn, ids, type=None, agreement=False: probs

        def train():
            X = p.data_preparation(tr_t)[1]
            y = np.array([label_map[v] for v in tr_y])
            p.integrated_training(X=X, y=y, label_map=label_map)

        _, t_train = timed(train)
        log = sink.getvalue()
        assert "[>] Training failed" not in log and "[>] All Model Trained!" in log, log[-3000:]
        trained_memory = copy.deepcopy(p.memory)

        def answer(batch):
            p.memory = copy.deepcopy(trained_memory)
            return np.vstack([p.prediction_batch(te_t[i:i + batch]) for i in range(0, len(te_t), batch)])

        batched, t_batched = timed(lambda: answer(REQUEST_BATCH))
        mark = len(sink.getvalue())
        whole, t_whole = timed(lambda: answer(len(te_t)))
        # The one call is still cut into chunks, sized by the core from free memory.
        chunking = re.search(r"using batch size: (\d+), total batches: (\d+)", sink.getvalue()[mark:])
        # The same trained MLP on its own, for reference.
        alone = np.asarray(p.mlp_predict(te_t))
        # One title at a time: predict_single, then the async manager's plain road over it.
        p.memory = copy.deepcopy(trained_memory)
        singles = singly(lambda t: p.predict_single(t)["probabilities"], te_t[:SINGLE])
        single_threads = batch_threads_of(p, te_t[:SINGLE])
        manager = cim.PipelineAsyncManager(p, None, security_level=cim.SecurityLevel.DEVELOPMENT)
        manager.config.max_cpu_percent = 100
        manager.config.rate_limit_requests = 1_000_000
        assert manager.start()
        try:
            managed = singly(lambda t: manager.predict(t, method="plain")["probabilities"], te_t[:SINGLE])
        finally:
            manager.stop(force=True)
        manager_batch = manager_batch_road(p, te_t, trained_memory, te_idx)
        p.memory = copy.deepcopy(trained_memory)
        history = advanced_history(p, te_t, label_map, db, tr_t, tr_y)
    out = {"manager batch": manager_batch,
           "mlp alone": ((alone.argmax(axis=1) == te_idx).mean(), None, None),
           "chunking": chunking.groups() if chunking else ("?", "?"),
           "single lat": singles[1], "single threads": single_threads, "history": history,
           "answers": {"batched": batched, "whole": whole, "single": np.asarray(singles[0]),
                       "advanced": np.asarray(history["answers"], dtype=object)}}
    for name, (rows, lat) in (("single", singles), ("manager", managed)):
        out[name] = ((np.asarray(rows).argmax(axis=1) == te_idx[:len(rows)]).mean(), statistics.median(lat))
    for name, rows, t in (("32", batched, t_batched), ("all", whole, t_whole)):
        nan_rows = np.isnan(rows).any(axis=1)
        hits = (np.nan_to_num(rows, nan=-1.0).argmax(axis=1) == te_idx) & ~nan_rows
        out[name] = (hits.mean(), len(te_t) / t, int(nan_rows.sum()))
    return t_train, out, p, stand_in


class PeakRss:
    """Peak resident memory above the start, sampled every 2 ms while the block runs."""

    def __enter__(self):
        import psutil
        import threading
        self._proc = psutil.Process()
        self.base = self.peak = self._proc.memory_info().rss
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while not self._stop.wait(0.002):
            self.peak = max(self.peak, self._proc.memory_info().rss)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self._proc.memory_info().rss)

    @property
    def mb(self):
        return (self.peak - self.base) / 2**20


def recipe_pipeline(memory_name, tr_y, label_map):
    """The README recipe's untrained pipeline (MLP road's width, epochs and rate) and its label indices."""
    p = cim.IntegratedPipeline(memory_name=memory_name)
    p.autonomous = True
    p.mlp_training_epochs, p.mlp_lr = EPOCHS, LR
    if T_EPOCHS:
        p.transformer_training_epochs = int(T_EPOCHS)
    p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[HIDDEN])
    return p, np.array([label_map[v] for v in tr_y])


def pipeline_fit(tr_t, tr_y, label_map, sink):
    """The README's recipe in a temporary folder: a fitted pipeline, its fit time, the process's
    CPU time over the fit (every thread) and its peak memory."""
    import gc
    with tempfile.TemporaryDirectory() as tmp, in_folder(tmp), contextlib.redirect_stdout(sink):
        p, y = recipe_pipeline("bench_fit", tr_y, label_map)
        gc.collect()
        with PeakRss() as mem:
            t0, c0 = time.perf_counter(), time.process_time()
            X = p.data_preparation(list(tr_t))[1]
            p.integrated_training(X=X, y=y, label_map=label_map)
            t_fit, cpu_fit = time.perf_counter() - t0, time.process_time() - c0
    return p, t_fit, cpu_fit, mem.mb


def fit_cost_child(tr_t, tr_y, te_t, te_idx, label_map):
    """One run of (e) in this process, with the package this process imports: one line of figures,
    read by `fit_cost_rows`."""
    import gc
    import json
    sink = io.StringIO()
    p, t_fit, cpu_fit, mb = pipeline_fit(tr_t, tr_y, label_map, sink)
    log = sink.getvalue()
    assert "[>] Training failed" not in log and "[>] All Model Trained!" in log, log[-3000:]
    single = te_t[:SINGLE]
    with tempfile.TemporaryDirectory() as tmp, in_folder(tmp), contextlib.redirect_stdout(sink):
        trained_memory = copy.deepcopy(p.memory)
        roads = {}

        def hits(rows, idx):
            return float((np.asarray(rows).argmax(axis=1) == idx).mean())

        roads["prediction_batch x32"] = hits(np.vstack([p.prediction_batch(list(te_t[i:i + REQUEST_BATCH]))
                                                        for i in range(0, len(te_t), REQUEST_BATCH)]), te_idx)
        p.memory = copy.deepcopy(trained_memory)
        roads["prediction_batch, one call"] = hits(p.prediction_batch(list(te_t)), te_idx)
        roads["its MLP alone"] = hits(p.mlp_predict(list(te_t)), te_idx)
        p.memory = copy.deepcopy(trained_memory)
        roads["predict_single"] = hits([p.predict_single(t)["probabilities"] for t in single], te_idx[:len(single)])
        manager = cim.PipelineAsyncManager(p, None, security_level=cim.SecurityLevel.DEVELOPMENT)
        manager.config.max_cpu_percent = 100
        manager.config.rate_limit_requests = 1_000_000
        assert manager.start()
        try:
            roads["async manager predict"] = hits([manager.predict(t, method="plain")["probabilities"]
                                                   for t in single], te_idx[:len(single)])
        finally:
            manager.stop(force=True)
        link = getattr(p, "distribution", None)
        if link is not None:
            link.stop()
    weights = getattr(p.ensemble, "member_weights", None)
    stop = re.search(r"Transformer training ends after epoch (\d+)", log)
    del p
    gc.collect()
    vec, lr_model = peer_features(), LogisticRegression(max_iter=1000)
    with PeakRss() as lr_mem:
        c0 = time.process_time()
        _, t_lr = timed(lambda: lr_model.fit(vec.fit_transform(tr_t), tr_y))
        cpu_lr = time.process_time() - c0
    names = {i: k for k, i in label_map.items()}
    pred = lr_model.predict(vec.transform(te_t))
    lr_acc = float(np.mean([a == names[b] for a, b in zip(pred, te_idx)]))
    lr_single = float(np.mean([a == names[b] for a, b in zip(pred[:len(single)], te_idx[:len(single)])]))
    print("FIT-COST " + json.dumps({
        "fit": t_fit, "cpu": cpu_fit, "mb": mb, "roads": roads, "weights": weights,
        "stop": int(stop.group(1)) if stop else None, "lr": t_lr, "lr_cpu": cpu_lr, "lr_mb": lr_mem.mb,
        "lr_acc": lr_acc, "lr_single_acc": lr_single}))


def fit_cost_rows(baseline=None):
    """(e): the fit of this tree (and of the build at `baseline`, alternated with it, when one is
    given) beside TF-IDF + LogisticRegression, each run in a process of its own that fits both."""
    import json
    import subprocess
    runs = int(os.environ.get("BENCH_FIT_RUNS", "1"))
    builds = [("this tree", None)] + ([("baseline", baseline)] if baseline else [])
    results = {name: [] for name, _ in builds}
    for _ in range(runs):
        for name, path in builds:
            env = dict(os.environ, BENCH_FIT_COST_CHILD="1")
            if path:
                env["PYTHONPATH"] = os.pathsep.join([path] + [v for v in env.get("PYTHONPATH", "").split(os.pathsep)
                                                              if v])
            done = subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, capture_output=True, text=True)
            line = next((v for v in done.stdout.splitlines() if v.startswith("FIT-COST ")), None)
            assert done.returncode == 0 and line, (name, done.stdout[-2000:], done.stderr[-3000:])
            results[name].append(json.loads(line[len("FIT-COST "):]))
    print()
    print("fit cost: README recipe (data_preparation + integrated_training) vs TF-IDF + LogisticRegression, "
          f"{runs} run(s) of each build, alternated, one process per run")
    print(f"{'build':10} {'fit s':>7} {'CPU s':>7} {'peak MB':>8} {'LR s':>6} {'LR CPU':>7} {'LR MB':>6} "
          f"{'fit/LR':>7} {'acc':>7} {'LR acc':>7} {'stop':>5}  member weights")
    for name, _ in builds:
        for r in results[name]:
            acc = r["roads"]["prediction_batch, one call"]
            print(f"{name:10} {r['fit']:7.2f} {r['cpu']:7.2f} {r['mb']:8.0f} {r['lr']:6.2f} {r['lr_cpu']:7.2f} "
                  f"{r['lr_mb']:6.0f} {r['fit'] / r['lr']:7.2f} {acc:7.4f} {r['lr_acc']:7.4f} "
                  f"{str(r['stop'] or '-'):>5}  {r['weights']}")
    for name, _ in builds:
        rs = results[name]
        med = statistics.median
        print(f"{name}: fit {med(r['fit'] / r['lr'] for r in rs):.2f}x LogisticRegression's time (aim <= 2), "
              f"CPU {med(r['cpu'] / r['lr_cpu'] for r in rs):.2f}x, peak memory {med(r['mb'] for r in rs):.0f} MB "
              f"vs {med(r['lr_mb'] for r in rs):.0f} MB")
        for road in rs[0]["roads"]:
            ref = "lr_single_acc" if road in ("predict_single", "async manager predict") else "lr_acc"
            print(f"  held-out accuracy vs LogisticRegression, {road:28} "
                  f"{med(r['roads'][road] / r[ref] for r in rs):.3f} (aim >= 0.985)")
    if baseline:
        mine, base = results["this tree"], results["baseline"]
        med = statistics.median
        print(f"this tree vs baseline ({baseline}): fit time {med(r['fit'] for r in mine) / med(r['fit'] for r in base):.3f}x, "
              f"CPU {med(r['cpu'] for r in mine) / med(r['cpu'] for r in base):.3f}x, peak memory "
              f"{med(r['mb'] for r in mine) / max(med(r['mb'] for r in base), 1e-9):.3f}x (aim <= 1)")


def stored_answer_rows(tr_t, tr_y, te_t, label_map):
    """The memory gates on held-out titles. Two pipelines, each in a temporary folder with its
    own model store: one trained through the MLP entries only (initialize_mlp_model +
    train_mlp_model, so no word vocabulary), and the README recipe (integrated_training). The
    first SINGLE held-out titles are asked one at a time with predict_single, each with its
    predecessor's answer stored and every third asked twice in a row; a gate answer is what
    model_memory_gate recalls for the title just before it is asked. Counted: gate answers, those
    whose class differs from what the models answer for that title with nothing stored, labels
    of predict_single that differ from the models' (aim 0 both), and the bytes of the
    per-request records the store kept (aim < 2 KB per answered title)."""
    import sqlite3
    titles = list(te_t[:min(SINGLE, len(te_t))])
    inverse = {i: k for k, i in label_map.items()}
    print()
    print(f"stored answers: {len(titles)} held-out titles asked one at a time (every third twice in a row)")
    print(f"{'pipeline':24} {'asked':>6} {'gate':>6} {'differ':>7} {'flips':>6} {'records':>8} {'B/record':>9} "
          f"{'max B':>7}")
    for name in ("MLP entries only", "integrated_training"):
        sink = io.StringIO()
        with scratch_pipeline("bench_gates", sink) as p:
            p.mlp_training_epochs, p.mlp_lr = EPOCHS, LR
            if T_EPOCHS:
                p.transformer_training_epochs = int(T_EPOCHS)
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[HIDDEN])
            X = p.data_preparation(list(tr_t))[1]
            y = np.array([label_map[v] for v in tr_y])
            if name == "MLP entries only":
                assert p.train_mlp_model(X=X, y=y, label_map=label_map, train_epochs=EPOCHS, lr=LR, verbose=False)
            else:
                p.integrated_training(X=X, y=y, label_map=label_map)
            models = []
            for t in titles:  # what the models answer, nothing stored
                p.memory = {}
                models.append(int(np.asarray(p.prediction_batch([t]))[0].argmax()))
            p.memory = {}
            p.storage.flush()
            db = p.storage.get_database_path()
            con = sqlite3.connect(db)
            con.execute("DELETE FROM model_storage WHERE model_binary IS NULL")
            con.commit()
            features = getattr(p.model2, "input_kind", None) == "features"
            asked = gate = differ = flips = 0
            for i, t in enumerate(titles):
                for _ in range(2 if i % 3 == 0 else 1):
                    Xt = np.asarray(p.data_preparation([t])[1], dtype=float)
                    ids = Xt if features else np.array([p.encode(t, p.vocab, p.max_seq_len)], dtype=np.int64)
                    stored = p.model_memory_gate(ids, Xt, i=5)
                    label = p.predict_single(t)["prediction"]
                    asked += 1
                    if stored is not None:
                        gate += 1
                        differ += int(np.asarray(stored).reshape(-1).argmax() != models[i])
                    flips += int(label != inverse[models[i]])
            p.storage.flush()
            sizes = [r[0] for r in con.execute("SELECT length(model_data) FROM model_storage WHERE "
                                                "model_binary IS NULL AND memory_name = 'bench_gates'")]
            con.close()
        mean = statistics.mean(sizes) if sizes else float("nan")
        print(f"{name:24} {asked:6d} {gate:6d} {differ:7d} {flips:6d} {len(sizes):8d} {mean:9.0f} "
              f"{max(sizes, default=0):7d}")


MANAGER_BATCH = 100  # the async manager's largest batch (its input check's bound)


def manager_batch_road(p, te_t, trained_memory, te_idx):
    """The async manager's predict_batch beside the prediction_batch it wraps: both over the
    held-out titles in batches of MANAGER_BATCH, each pass starting from the memory training
    left; titles/s of each and whether every answer is the same."""
    chunks = [te_t[i:i + MANAGER_BATCH] for i in range(0, len(te_t), MANAGER_BATCH)]
    p.memory = copy.deepcopy(trained_memory)
    direct, t_direct = timed(lambda: np.vstack([p.prediction_batch(c) for c in chunks]))
    manager = cim.PipelineAsyncManager(p, None, security_level=cim.SecurityLevel.DEVELOPMENT)
    manager.config.max_cpu_percent = 100
    manager.config.rate_limit_requests = 1_000_000
    manager.rate_limiter = cim.RateLimiter(1_000_000)
    assert manager.start()
    try:
        p.memory = copy.deepcopy(trained_memory)
        answers, t_managed = timed(lambda: [r for c in chunks for r in manager.predict_batch(c)])
        # The road before the batch hand-off, one predict per text: taken whenever the
        # single-prediction road is rebound, as here (to the same coroutine).
        p.predict_async_await = types.MethodType(type(p).predict_async_await, p)
        p.memory = copy.deepcopy(trained_memory)
        try:
            singly_answers, t_singly = timed(lambda: [r for c in chunks for r in manager.predict_batch(c)])
        finally:
            del p.predict_async_await
    finally:
        manager.stop(force=True)
    refused = sum(r is None for r in answers)
    rows = np.array([r["probabilities"] if r is not None else [np.nan] * direct.shape[1] for r in answers])
    same = bool(np.array_equal(rows.argmax(axis=1), direct.argmax(axis=1)) and np.allclose(rows, direct))
    rows_singly = np.array([r["probabilities"] if r is not None else [np.nan] * direct.shape[1]
                            for r in singly_answers])
    return {"direct": len(te_t) / t_direct, "managed": len(te_t) / t_managed, "text by text": len(te_t) / t_singly,
            "same text by text": bool(np.allclose(rows_singly, direct)),
            "accuracy": float((rows.argmax(axis=1) == te_idx).mean()), "same": same, "refused": refused}


def manager_roads(p, te_t, te_idx, label_map, sink):
    """The prediction manager's advanced and regular roads on the held-out titles (one call each,
    the first SINGLE titles), beside the same pipeline's MLP; the caller's map compared after."""
    n = min(SINGLE, len(te_t))
    titles, truth = te_t[:n], te_idx[:n]
    inverse = {i: name for name, i in label_map.items()}
    out = {}
    with tempfile.TemporaryDirectory() as tmp, in_folder(tmp), contextlib.redirect_stdout(sink):
        alone = (np.asarray(p.mlp_predict(titles)).argmax(axis=1) == truth).mean()
        manager = cim.PipelinePredictionManager(p, "no_labels.csv")
        for road in ("advanced", "regular"):
            given = dict(label_map)
            mark = len(sink.getvalue())
            if road == "advanced":
                (results, _, _), t = timed(lambda: manager.advanced_prediction_method(titles, given, []))
            else:
                results, t = timed(lambda: manager.regular_prediction_method(titles=titles, label_map=given, rules=[]))
            names = [r.get("predicted") for r in results]
            acc = np.mean([nm == inverse[i] for nm, i in zip(names, truth)]) if len(names) == n else float("nan")
            log = sink.getvalue()[mark:]
            out[road] = (acc, n / t, given == label_map, log.count("Ensemble could not help"))
    return n, alone, out


def regular_confidence_rows(p, te_t, label_map, sink):
    """The regular road's confidence beside prediction_batch's on the same titles (the first
    SINGLE held-out titles, one call each): quartiles of both and how often their labels agree."""
    n = min(SINGLE, len(te_t))
    titles = te_t[:n]
    inverse = {i: name for name, i in label_map.items()}
    with tempfile.TemporaryDirectory() as tmp, in_folder(tmp), contextlib.redirect_stdout(sink):
        manager = cim.PipelinePredictionManager(p, "no_labels.csv")
        results = manager.regular_prediction_method(titles=titles, label_map=dict(label_map), rules=[])
        rows = np.asarray(p.prediction_batch(titles))
    road = np.array([float(r["confidence"]) for r in results])
    batch = rows.max(axis=1)
    same = np.mean([r["predicted"] == inverse[int(i)] for r, i in zip(results, rows.argmax(axis=1))])
    weights = getattr(p.ensemble, "member_weights", None)
    print(f"confidence on the first {n} held-out titles (member weights {weights}):")
    for label, c in (("regular road", road), ("prediction_batch", batch)):
        q = np.percentile(c, [0, 25, 50, 75, 100])
        print(f"  {label:18} min {q[0]:.3f}  q1 {q[1]:.3f}  median {q[2]:.3f}  q3 {q[3]:.3f}  max {q[4]:.3f}")
    print(f"  labels equal: {same:.3f}; largest confidence gap {np.abs(road - batch).max():.3f}")


def small_data_row(sink):
    """60 labelled titles of 4 kinds through integrated_training, asked on 12 new titles with
    prediction_batch, beside TF-IDF + LogisticRegression trained on the same 60."""
    kinds = ["code editor", "mail", "game", "spreadsheet"]
    pool = [(t, lab) for t, lab in make_titles(2000, SEED + 11) if lab in kinds]
    train = [(t, lab) for k in kinds for t, lab in [x for x in pool if x[1] == k][:15]]
    test = [(t, lab) for k in kinds for t, lab in [x for x in pool if x[1] == k][15:18]]
    label_map = {k: i for i, k in enumerate(kinds)}
    tr_t, tr_y = [t for t, _ in train], [lab for _, lab in train]
    te_t, te_y = [t for t, _ in test], [lab for _, lab in test]
    vec = peer_features()
    lr_model = LogisticRegression(max_iter=1000).fit(vec.fit_transform(tr_t), tr_y)
    lr_hits = int((lr_model.predict(vec.transform(te_t)) == np.array(te_y)).sum())
    with scratch_pipeline("bench_small", sink) as p:
        p.integrated_training(X=p.data_preparation(tr_t)[1], y=np.array([label_map[v] for v in tr_y]),
                              label_map=label_map)
        rows = np.asarray(p.prediction_batch(te_t))
        mlp = np.asarray(p.mlp_predict(te_t))
    truth = np.array([label_map[v] for v in te_y])
    return len(tr_t), len(te_t), int((rows.argmax(axis=1) == truth).sum()), int((mlp.argmax(axis=1) == truth).sum()), lr_hits


def print_manager_roads(p, te_t, te_idx, label_map, sink, lr_acc):
    n, alone, out = manager_roads(p, te_t, te_idx, label_map, sink)
    print(f"{'prediction manager roads':32} {'accuracy':>9} {'titles/s':>9} {'map kept':>9} {'ens. fail':>9}"
          f"   (one call on the first {n} held-out titles)")
    print(f"{'  its MLP alone (mlp_predict)':32} {alone:9.4f}")
    for road in ("advanced", "regular"):
        acc, thr, kept, fails = out[road]
        print(f"{road + ' road':32} {acc:9.4f} {thr:9.1f} {str(kept):>9} {fails:9d}")
    for road in ("advanced", "regular"):
        print(f"{road} road accuracy vs its MLP: {out[road][0] / alone:.3f} (aim >= 1); vs LogisticRegression: "
              f"{out[road][0] / lr_acc:.3f}")


def print_small_data(sink):
    n_tr, n_te, hits, mlp_hits, lr_hits = small_data_row(sink)
    print(f"small data: {n_tr} titles of 4 kinds, {n_te} new titles: prediction_batch {hits}/{n_te}, "
          f"its MLP {mlp_hits}/{n_te}, TF-IDF + LogisticRegression {lr_hits}/{n_te}; "
          f"ratio {hits / max(lr_hits, 1):.3f} (aim >= 0.95)")


@contextlib.contextmanager
def scratch_pipeline(memory_name, sink):
    """A fresh autonomous pipeline whose model store lives in a temporary folder (also the
    working folder), its console lines in `sink`."""
    with tempfile.TemporaryDirectory() as tmp, in_folder(tmp), contextlib.redirect_stdout(sink):
        p = cim.IntegratedPipeline(memory_name=memory_name)
        p.autonomous = True
        try:
            yield p
        finally:
            p.distribution.stop()


def pairs_form_rows():
    """(f): the pairs form and the README recipe on the same 108 titles, at the pipeline's own
    settings: fit time and accuracy on 300 new titles."""
    data = make_titles(408, SEED + 7)
    train, test = data[:108], data[108:]
    label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
    te_t = [t for t, _ in test]
    truth = np.array([label_map[lab] for _, lab in test])
    out = {}
    for form in ("recipe", "pairs"):
        sink = io.StringIO()
        with scratch_pipeline("bench_pairs_" + form, sink) as p:
            if form == "recipe":
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
                t0 = time.perf_counter()
                X = p.data_preparation([t for t, _ in train])[1]
                p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in train]), label_map=dict(label_map))
            else:
                t0 = time.perf_counter()
                p.integrated_training(titles=list(train), label_map=dict(label_map))
            t_fit = time.perf_counter() - t0
            log = sink.getvalue()
            assert "[>] Training failed" not in log and "[>] All Model Trained!" in log, log[-3000:]
            acc = float((np.asarray(p.prediction_batch(te_t)).argmax(axis=1) == truth).mean())
            weights = getattr(p.ensemble, "member_weights", None)
            size = sum(int(np.size(layer.W)) for layer in p.model3.layers)
        out[form] = (t_fit, acc, size, weights)
    print()
    print(f"pairs form vs README recipe: {len(train)} labelled titles of {len(label_map)} kinds, "
          f"{len(test)} new titles (pipeline's own epochs)")
    print(f"{'fit':32} {'accuracy':>9} {'fit s':>9} {'MLP weights':>12}")
    for form, label in (("recipe", "README recipe (X, y)"), ("pairs", "pairs form (titles=pairs)")):
        t_fit, acc, size, _ = out[form]
        print(f"{label:32} {acc:9.4f} {t_fit:9.3f} {size:12d}")
    print(f"member weights: recipe {out['recipe'][3]}, pairs form {out['pairs'][3]}")
    print(f"pairs form fit time vs recipe: {out['pairs'][0] / out['recipe'][0]:.2f}x (aim <= 2); "
          f"accuracy vs recipe: {out['pairs'][1] / max(out['recipe'][1], 1e-9):.3f} (aim >= 1)")


def small_data_held_out_row():
    """(g): 60 labelled titles of 4 kinds as pairs, 140 new titles, beside TF-IDF +
    LogisticRegression trained on the same 60."""
    kinds = ["code editor", "mail", "game", "spreadsheet"]
    pool = make_titles(4000, SEED + 11)
    by_kind = {k: [(t, lab) for t, lab in pool if lab == k] for k in kinds}
    train = [x for k in kinds for x in by_kind[k][:15]]
    test = [x for k in kinds for x in by_kind[k][15:50]]
    label_map = {k: i for i, k in enumerate(kinds)}
    tr_t, tr_y = [t for t, _ in train], [lab for _, lab in train]
    te_t, te_y = [t for t, _ in test], np.array([lab for _, lab in test])
    vec = peer_features()
    lr_model = LogisticRegression(max_iter=1000).fit(vec.fit_transform(tr_t), tr_y)
    lr_acc = float((lr_model.predict(vec.transform(te_t)) == te_y).mean())
    sink = io.StringIO()
    with scratch_pipeline("bench_small_pairs", sink) as p:
        p.integrated_training(titles=list(train), label_map=dict(label_map))
        rows = np.asarray(p.prediction_batch(te_t))
        mlp = np.asarray(p.mlp_predict(te_t))
    truth = np.array([label_map[v] for v in te_y])
    acc, mlp_acc = float((rows.argmax(axis=1) == truth).mean()), float((mlp.argmax(axis=1) == truth).mean())
    print(f"small data, held out: {len(train)} titles of 4 kinds as pairs, {len(test)} new titles: "
          f"prediction_batch {acc:.3f}, its MLP {mlp_acc:.3f}, TF-IDF + LogisticRegression {lr_acc:.3f}; "
          f"ratio {acc / max(lr_acc, 1e-9):.3f} (aim >= 0.95)")


ATTN_TRAIN = int(os.environ.get("BENCH_ATTENTION_TRAIN", "240"))
ATTN_ASK = int(os.environ.get("BENCH_ATTENTION_ASK", "320"))


class StallWatch:
    """The longest time a thread that asks to wake every millisecond waited, while the block runs."""

    def __enter__(self):
        import threading
        self.longest = 0.0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._tick, daemon=True)
        self._thread.start()
        return self

    def _tick(self):
        last = time.perf_counter()
        while not self._stop.wait(0.001):
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def attention_store(p):
    """Rows, bytes and titles of the attention records the ensemble's store keeps."""
    import json
    import sqlite3
    p.ensemble.storage.flush()
    con = sqlite3.connect(p.ensemble.storage.get_database_path())
    try:
        rows = con.execute("SELECT model_data FROM model_attn_storage WHERE memory_name = ?",
                           (p.ensemble.memory_name,)).fetchall()
    finally:
        con.close()
    titles = 0
    for (text,) in rows:
        entry = json.loads(text).get("TA") if text else None
        titles += len(entry[0]) if entry and isinstance(entry[0], list) else 0
    return len(rows), sum(len(t or "") for (t,) in rows), titles


def attention_pass(p, titles, weights):
    """prediction_batch in batches of 32, then predict_single one title at a time, with the
    given measured weights; the store's attention records are cleared first."""
    import sqlite3
    p.ensemble.member_weights = dict(weights)
    p.ensemble.storage.flush()
    con = sqlite3.connect(p.ensemble.storage.get_database_path())
    con.execute("DELETE FROM model_attn_storage")
    con.commit()
    con.close()
    spent = []
    real = type(p.ensemble).modular_attention_saving

    def saving(*a, **k):
        t0 = time.perf_counter()
        try:
            return real(p.ensemble, *a, **k)
        finally:
            spent.append(time.perf_counter() - t0)

    p.ensemble.modular_attention_saving = saving
    try:
        with StallWatch() as batch_stall:
            t0 = time.perf_counter()
            for i in range(0, len(titles), REQUEST_BATCH):
                p.prediction_batch(titles[i:i + REQUEST_BATCH])
            t_batch = time.perf_counter() - t0
        batch_saving, batch_records = sum(spent), len(spent)
        spent.clear()
        with StallWatch() as single_stall:
            _, lat = singly(p.predict_single, titles)
        single_saving, single_records = sum(spent), len(spent)
    finally:
        del p.ensemble.modular_attention_saving
    rows, size, kept = attention_store(p)
    return {"batch": (len(titles) / t_batch, batch_saving / t_batch, batch_records, batch_stall.longest),
            "single": (statistics.median(lat), single_saving / sum(lat), single_records, single_stall.longest),
            "store": (rows, size, kept)}


def attention_rows():
    """(i): the cost of the ensemble's attention records, Transformer weighted and weighed 0."""
    data = make_titles(ATTN_TRAIN + ATTN_ASK, SEED + 13)
    train, ask = data[:ATTN_TRAIN], [t for t, _ in data[ATTN_TRAIN:]]
    label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
    print()
    print(f"attention records: {len(train)} titles trained, {len(ask)} new titles asked "
          f"(prediction_batch x{REQUEST_BATCH}, then predict_single one at a time)")
    print(f"{'pipeline':20} {'Transformer':12} {'batch t/s':>10} {'saving %':>9} {'stall s':>8} "
          f"{'single p50 ms':>14} {'saving %':>9} {'stall s':>8} {'rows':>6} {'KB/title':>9}")
    for form, d_model in (("recipe", None), ("recipe", 8), ("pairs", 8)):
        sink = io.StringIO()
        with scratch_pipeline(f"bench_attention_{form}_{d_model or 'own'}", sink) as p:
            if d_model:
                p.transformer_d_model = d_model
            if form == "recipe":
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
                X = p.data_preparation([t for t, _ in train])[1]
                p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in train]),
                                      label_map=dict(label_map))
            else:
                p.integrated_training(titles=list(train), label_map=dict(label_map))
            log = sink.getvalue()
            assert "[>] Training failed" not in log and "[>] All Model Trained!" in log, log[-3000:]
            name = f"{form}, d_model {p.model2.d_model}"
            lines = []
            for label, weights in (("weighted", {"transformer": 0.5, "mlp": 0.5, "lstm": 0.0}),
                                   ("weighed 0", {"transformer": 0.0, "mlp": 1.0, "lstm": 0.0})):
                r = attention_pass(p, ask, weights)
                thr, b_share, _, b_stall = r["batch"]
                p50, s_share, _, s_stall = r["single"]
                rows, size, kept = r["store"]
                per_title = size / kept / 1024 if kept else 0.0
                lines.append(f"{name:20} {label:12} {thr:10.1f} {100 * b_share:9.1f} {b_stall:8.3f} "
                             f"{p50 * 1e3:14.3f} {100 * s_share:9.1f} {s_stall:8.3f} {rows:6d} {per_title:9.1f}")
        print("\n".join(lines))  # the pipeline's console lines went to the sink
        errors = sink.getvalue().count("Cant get explainability features")
        print(f"{'':20} explainability failures printed over both passes: {errors} (aim 0)")
    print("aims: saving <= 10% of a call, stall <= 0.1 s, <= 16 KB a title")
class StampedSink(io.StringIO):
    """A console buffer that notes when each written piece arrived."""

    def __init__(self):
        super().__init__()
        self.stamps = []

    def write(self, text):
        self.stamps.append((time.perf_counter(), text))
        return super().write(text)

    def first(self, marker):
        return next((t for t, text in self.stamps if marker in text), None)


def fit_phases_child(n):
    """One size of (j), in this process: prints one line of figures, read by `fit_phase_rows`."""
    import gc
    import json
    import psutil
    data = make_titles(n + n // 4, SEED)
    train, test = data[:n], data[n:]
    label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
    tr_t, tr_y = [t for t, _ in train], [lab for _, lab in train]
    te_t, te_y = [t for t, _ in test], [lab for _, lab in test]
    proc = psutil.Process()
    sink = StampedSink()
    with tempfile.TemporaryDirectory() as tmp, in_folder(tmp), contextlib.redirect_stdout(sink):
        os.environ["CIM_DB_DIR"] = tmp
        p, y = recipe_pipeline("bench_fit_phases", tr_y, label_map)
        gc.collect()
        rss_before = proc.memory_info().rss
        t0 = time.perf_counter()
        X = p.data_preparation(list(tr_t))[1]
        t_prep = time.perf_counter()
        p.integrated_training(X=X, y=y, label_map=label_map)
        t_end = time.perf_counter()
        del X
        gc.collect()
        rss_after = proc.memory_info().rss
        log = sink.getvalue()
        assert "[>] Training failed" not in log and "[>] All Model Trained!" in log, log[-3000:]
        t_final = sink.first("held-out rows join training") or t_end
        pass_bytes = 0
        for obj in list(p.model3.layers) + [p.model3.softmax]:
            for name in ("x", "z", "a", "_xmask", "out"):
                value = getattr(obj, name, None)
                if isinstance(value, np.ndarray):
                    pass_bytes += value.nbytes
        acc = float((np.asarray(p.prediction_batch(te_t)).argmax(axis=1)
                     == np.array([label_map[v] for v in te_y])).mean())
        p.distribution.stop()
    vec, lr_model = peer_features(), LogisticRegression(max_iter=1000)
    _, t_lr = timed(lambda: lr_model.fit(vec.fit_transform(tr_t), tr_y))
    lr_acc = float((lr_model.predict(vec.transform(te_t)) == np.array(te_y)).mean())
    print("FIT-PHASES " + json.dumps({
        "n": n, "test": len(te_t), "prep": t_prep - t0, "held_out": t_final - t_prep, "final": t_end - t_final,
        "fit": t_end - t0, "rss_before": rss_before / 2**20, "rss_after": rss_after / 2**20,
        "pass_mb": pass_bytes / 2**20, "acc": acc, "lr_acc": lr_acc, "t_lr": t_lr}))


def fit_phase_rows():
    """(j): the fit's phases and the memory it keeps, one process per size."""
    import json
    import subprocess
    sizes = [int(v) for v in os.environ.get("BENCH_FIT_SIZES", "4801,20000").split(",") if v.strip()]
    rows = []
    for n in sizes:
        env = dict(os.environ, BENCH_FIT_PHASES_CHILD=str(n))
        done = subprocess.run([sys.executable, os.path.abspath(__file__)], env=env, capture_output=True, text=True)
        line = next((v for v in done.stdout.splitlines() if v.startswith("FIT-PHASES ")), None)
        assert done.returncode == 0 and line, (done.stdout[-2000:], done.stderr[-3000:])
        rows.append(json.loads(line[len("FIT-PHASES "):]))
    print()
    print(f"fit phases: README recipe (hidden {HIDDEN}, MLP epochs {EPOCHS}, lr {LR}), one process per size")
    print(f"{'titles':>7} {'prep s':>7} {'held-out s':>11} {'final s':>8} {'fit s':>7} {'final %':>8} "
          f"{'RSS before':>11} {'RSS after':>10} {'pass MB':>8} {'accuracy':>9} {'LR acc':>7} {'LR fit s':>9}")
    for r in rows:
        print(f"{r['n']:7d} {r['prep']:7.2f} {r['held_out']:11.2f} {r['final']:8.2f} {r['fit']:7.2f} "
              f"{100 * r['final'] / r['fit']:7.1f}% {r['rss_before']:11.0f} {r['rss_after']:10.0f} "
              f"{r['pass_mb']:8.1f} {r['acc']:9.4f} {r['lr_acc']:7.4f} {r['t_lr']:9.2f}")
    for r in rows:
        print(f"{r['n']} titles: final pass {100 * r['final'] / r['fit']:.1f}% of the fit (aim <= 25%); "
              f"fit {r['t_lr'] / r['fit']:.2f}x TF-IDF + LogisticRegression's speed; resident memory after the fit "
              f"{r['rss_after']:.0f} MB ({r['rss_after'] - r['rss_before']:+.0f} MB over the process before it); "
              f"accuracy vs LogisticRegression {r['acc'] / max(r['lr_acc'], 1e-9):.3f}")


def batch_threads_of(p, titles):
    """Threads started while a sequential caller asks predict_single one title at a time."""
    import threading
    seen = set()
    real_start = threading.Thread.start

    def counting_start(thread):
        seen.add(id(thread))
        return real_start(thread)

    threading.Thread.start = counting_start
    try:
        for t in titles:
            p.predict_single(t)
    finally:
        threading.Thread.start = real_start
    return len(seen)


def stored_records(db):
    import sqlite3
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        return con.execute("SELECT COUNT(*) FROM model_storage WHERE model_binary IS NULL").fetchone()[0]
    finally:
        con.close()


def advanced_history(p, te_t, label_map, db, tr_t, tr_y):
    """The advanced road one title at a time: p50 with an empty request history, then again once
    the store holds HISTORY per-request records; the answers of the first pass are kept."""
    p.storage.flush()
    import sqlite3
    con = sqlite3.connect(db)
    con.execute("DELETE FROM model_storage WHERE model_binary IS NULL")
    con.commit()
    con.close()
    with open("labels.csv", "w", encoding="utf-8") as f:
        f.write("title,label\n" + "".join(f"{t.replace(',', ' ')},{y}\n" for t, y in zip(tr_t[:50], tr_y[:50])))
    manager = cim.PipelinePredictionManager(p, "labels.csv")
    rules = {}
    probe = te_t[:ADVANCED]

    def ask(t):
        out = manager.advanced_prediction_method([t], label_map, rules)
        rec = out[0][0] if isinstance(out[0], list) and out[0] else out[0]
        return rec.get("predicted") if isinstance(rec, dict) else None

    empty_answers, empty_lat = singly(ask, probe)
    p.storage.flush()
    empty_rows = stored_records(db)
    i = 0
    while stored_records(db) < HISTORY:
        chunk = [te_t[(i + k) % len(te_t)] for k in range(50)]
        for t in chunk:
            ask(t)
        i += 50
        p.storage.flush()
    full_rows = stored_records(db)
    full_answers, full_lat = singly(ask, probe)
    return {"empty": empty_lat, "full": full_lat, "rows": (empty_rows, full_rows), "answers": empty_answers,
            "answers full": full_answers}


def history_rows(road, lr_single, lr_lat):
    """prediction_batch, predict_single p50/p99 and the advanced road over a filling history."""
    lat = road["single lat"]
    print(f"predict_single p50 {np.percentile(lat, 50) * 1e3:.3f} ms, p99 {np.percentile(lat, 99) * 1e3:.3f} ms; "
          f"LogisticRegression p50 {lr_single * 1e3:.3f} ms, p99 {np.percentile(lr_lat, 99) * 1e3:.3f} ms; "
          f"p50 ratio {np.percentile(lat, 50) / lr_single:.3f} (aim <= 1)")
    print(f"threads started by {min(SINGLE, len(lat))} sequential predict_single calls: {road['single threads']}")
    h = road["history"]
    e50, f50 = statistics.median(h["empty"]) * 1e3, statistics.median(h["full"]) * 1e3
    print(f"advanced road p50: {e50:.3f} ms with {h['rows'][0]} stored records, {f50:.3f} ms with {h['rows'][1]} "
          f"(ratio {f50 / e50:.3f}, aim <= 1.2); answers equal in both passes: {h['answers'] == h['answers full']}")
    path = os.environ.get("BENCH_ANSWERS")
    if path:
        answers = road["answers"]
        if os.path.exists(path):
            kept = np.load(path, allow_pickle=True)
            same = {k: bool(np.array_equal(kept[k], answers[k])) for k in answers}
            print(f"answers identical to {path}: {same}")
        else:
            np.savez(path, **answers)
            print(f"answers kept in {path}")


def singly(ask, titles):
    """Each title asked on its own: the answers and the per-call latencies."""
    rows, lat = [], []
    for t in titles:
        t0 = time.perf_counter()
        rows.append(ask(t))
        lat.append(time.perf_counter() - t0)
    return rows, lat


def peer_features():
    return make_union(TfidfVectorizer(ngram_range=(1, 2)), TfidfVectorizer(analyzer="char_wb", ngram_range=(2, 5)))


def fasttext_row(tr_t, tr_y, te_t, te_y):
    try:
        import fasttext
    except ImportError:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "train.txt")
        with open(path, "w", encoding="utf-8") as f:
            for t, y in zip(tr_t, tr_y):
                f.write(f"__label__{y.replace(' ', '_')} {t}\n")
        model, t_train = timed(lambda: fasttext.train_supervised(path, epoch=25, wordNgrams=2, minn=2, maxn=5,
                                                                 verbose=0, thread=1))
    pred, t_pred = timed(lambda: model.predict(list(te_t))[0])
    acc = np.mean([p[0][len("__label__"):].replace("_", " ") == y for p, y in zip(pred, te_y)])
    return ("fastText supervised", acc, t_train, len(te_t) / t_pred)


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return out, time.perf_counter() - t0


def main():
    # --baseline PATH: the fit-cost rows run the package found at PATH too (another build's
    # src folder), alternated with this tree's.
    args = sys.argv[1:]
    baseline = os.environ.get("BENCH_BASELINE")
    if "--baseline" in args:
        baseline = os.path.abspath(args[args.index("--baseline") + 1])
    if os.environ.get("BENCH_FIT_PHASES_CHILD"):  # one size of (j), for fit_phase_rows
        fit_phases_child(int(os.environ["BENCH_FIT_PHASES_CHILD"]))
        return
    if os.environ.get("BENCH_FIT_PHASES_ONLY"):  # the fit phases alone
        fit_phase_rows()
        return
    data = make_titles(N, SEED)
    titles = np.array([t for t, _ in data], dtype=object)
    labels = np.array([lab for _, lab in data])
    tr_t, te_t, tr_y, te_y = train_test_split(titles, labels, test_size=0.2, stratify=labels, random_state=SEED)
    tr_t, te_t = list(tr_t), list(te_t)
    label_map = {lab: i for i, lab in enumerate(sorted(set(labels)))}
    te_idx = np.array([label_map[v] for v in te_y])
    if os.environ.get("BENCH_ATTENTION_ONLY"):  # the attention-record rows alone
        attention_rows()
        return
    if os.environ.get("BENCH_GATES_ONLY"):  # the stored-answer rows alone
        stored_answer_rows(tr_t, tr_y, te_t, label_map)
        return
    if os.environ.get("BENCH_FIT_COST_CHILD"):  # one run of (e), for fit_cost_rows
        fit_cost_child(tr_t, tr_y, te_t, te_idx, label_map)
        return
    if os.environ.get("BENCH_FIT_ONLY"):  # the fit-cost rows alone
        fit_cost_rows(baseline)
        print_small_data(io.StringIO())
        pairs_form_rows()
        small_data_held_out_row()
        return
    rows = []

    # (a) this road
    p = bare_pipeline()
    sink = io.StringIO()

    def road_train():
        with contextlib.redirect_stdout(sink):
            X, y, n_classes, input_dim = p.mlp_training_features(None, list(zip(tr_t, tr_y)), label_map=label_map)
            p.initialize_mlp_model(input_dim=input_dim, output_dim=n_classes, hidden_layers=[HIDDEN])
            ok = p.train_mlp_model(X=X, y=y, train_epochs=EPOCHS, lr=LR, momentum=0.9, verbose=False)
        assert ok, sink.getvalue()[-2000:]

    _, t_train = timed(road_train)
    with contextlib.redirect_stdout(sink):
        probs, t_pred = timed(lambda: p.mlp_predict(te_t))
    rows.append(("pipeline MLP road (hashing)", (probs.argmax(axis=1) == te_idx).mean(), t_train, len(te_t) / t_pred))

    # (b) TF-IDF + LogisticRegression
    vec = peer_features()
    lr_model = LogisticRegression(max_iter=1000)
    _, t_train = timed(lambda: lr_model.fit(vec.fit_transform(tr_t), tr_y))
    pred, t_pred = timed(lambda: lr_model.predict(vec.transform(te_t)))
    rows.append(("TF-IDF + LogisticRegression", (pred == te_y).mean(), t_train, len(te_t) / t_pred))
    _, lr_lat = singly(lambda t: lr_model.predict_proba(vec.transform([t])), te_t[:SINGLE])
    lr_single = statistics.median(lr_lat)

    # (c) TF-IDF + MLPClassifier, same width and epochs
    vec2 = peer_features()
    mlp = MLPClassifier(hidden_layer_sizes=(HIDDEN,), max_iter=EPOCHS, random_state=SEED)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        _, t_train = timed(lambda: mlp.fit(vec2.fit_transform(tr_t), tr_y))
    pred, t_pred = timed(lambda: mlp.predict(vec2.transform(te_t)))
    rows.append(("TF-IDF + MLPClassifier", (pred == te_y).mean(), t_train, len(te_t) / t_pred))
    ft = fasttext_row(tr_t, tr_y, te_t, te_y)

    print(f"{N} titles, {len(te_t)} held out; hashing width {p.hashing_vectorizer.n_features} "
          f"({p.hashing_vectorizer.analyzer} {p.hashing_vectorizer.ngram_range}); "
          f"hidden {HIDDEN}, epochs {EPOCHS}, lr {LR} (MLPClassifier stopped after {mlp.n_iter_} epochs)")
    print(f"{'road':32} {'accuracy':>9} {'train s':>9} {'predict titles/s':>17}")
    for name, acc, tt, thr in rows + ([ft] if ft else []):
        print(f"{name:32} {acc:9.4f} {tt:9.3f} {thr:17.0f}")
    if not ft:
        print("(fastText is not installed: its row is skipped)")
    print(f"TF-IDF + LogisticRegression one title at a time: p50 {lr_single * 1e3:.3f} ms")
    a, b, c = rows
    print(f"accuracy vs LogisticRegression: {a[1] / b[1]:.3f} (aim >= 1)")
    print(f"training time vs MLPClassifier: {a[2] / c[2]:.3f} (aim <= 1)")
    print(f"prediction throughput vs TF-IDF + LogisticRegression: {a[3] / b[3]:.3f} (aim >= 0.5)")

    # (d) the whole pipeline beside the MLP road
    t_train, road, p, stand_in = integrated_road(tr_t, tr_y, te_t, label_map, te_idx, sink)
    print()
    if stand_in:
        print("note: the agent link has no _handle_peer_agent_request yet; a stand-in returning the "
              "probabilities unchanged (its answer without peers) was installed")
    print(f"integrated_training + prediction_batch (Transformer epochs {p.transformer_training_epochs}, "
          f"MLP epochs {p.mlp_training_epochs}, lr {p.mlp_lr}; Transformer input {p.model2.input_kind})")
    print(f"{'road':32} {'accuracy':>9} {'train s':>9} {'titles/s':>9} {'NaN rows':>9}")
    print(f"{'MLP road (above)':32} {a[1]:9.4f} {a[2]:9.3f} {a[3]:9.0f} {'-':>9}")
    for name, label in (("32", f"prediction_batch x{REQUEST_BATCH}"), ("all", "prediction_batch, one call")):
        acc, thr, nans = road[name]
        print(f"{label:32} {acc:9.4f} {t_train:9.3f} {thr:9.0f} {nans:9d}")
    print(f"{'  its MLP alone (mlp_predict)':32} {road['mlp alone'][0]:9.4f} {'-':>9} {'-':>9} {'-':>9}")
    print(f"(the one call ran as {road['chunking'][1]} chunks of {road['chunking'][0]})")
    acc32, thr32, _ = road["32"]
    acc_all, thr_all, _ = road["all"]
    print(f"accuracy vs MLP road: {acc32 / a[1]:.3f} (batches of {REQUEST_BATCH}), {acc_all / a[1]:.3f} (one call) "
          f"(aim >= 1)")
    print(f"training time vs MLP road: {t_train / a[2]:.3f}")
    print(f"titles/s vs MLP road: {thr32 / a[3]:.3f} (batches of {REQUEST_BATCH}), {thr_all / a[3]:.3f} (one call)")
    print(f"NaN rows: {road['32'][2]} (batches of {REQUEST_BATCH}), {road['all'][2]} (one call) (aim 0)")
    print(f"{'one title at a time':32} {'accuracy':>9} {'p50 ms':>9}   (first {min(SINGLE, len(te_t))} held-out titles)")
    for name, label in (("single", "predict_single"), ("manager", "async manager predict (plain)")):
        acc, p50 = road[name]
        print(f"{label:32} {acc:9.4f} {p50 * 1e3:9.3f}")

    mb = road["manager batch"]
    print(f"batches of {MANAGER_BATCH}: prediction_batch {mb['direct']:.0f} titles/s, async manager predict_batch "
          f"{mb['managed']:.0f} titles/s ({mb['managed'] / mb['direct']:.3f}x, aim >= 0.8); "
          f"answers identical: {mb['same']}, refused: {mb['refused']}, accuracy {mb['accuracy']:.4f}")
    print(f"  its text-by-text road (one predict per text): {mb['text by text']:.0f} titles/s "
          f"({mb['text by text'] / mb['direct']:.3f}x; answers identical: {mb['same text by text']})")

    print()
    print_manager_roads(p, te_t, te_idx, label_map, sink, b[1])
    regular_confidence_rows(p, te_t, label_map, sink)
    print_small_data(sink)
    print()
    print("project vs peer (ratios)")
    print(f"whole-pipeline fit time vs MLPClassifier: {t_train / c[2]:.3f} (aim <= 1)")
    print(f"prediction_batch throughput vs LogisticRegression: {thr32 / b[3]:.3f} (batches of {REQUEST_BATCH}), "
          f"{thr_all / b[3]:.3f} (one call) (aim >= 1)")
    print(f"predict_single p50 vs LogisticRegression single title: {road['single'][1] / lr_single:.3f} (aim <= 1)")
    print(f"async manager predict_batch throughput vs LogisticRegression: {mb['managed'] / b[3]:.3f}")
    history_rows(road, lr_single, lr_lat)
    print("held-out accuracy vs LogisticRegression (aim >= 0.97):")
    for label, acc in (("MLP road", a[1]), (f"prediction_batch x{REQUEST_BATCH}", acc32),
                       ("prediction_batch, one call", acc_all), ("its MLP alone", road["mlp alone"][0]),
                       ("predict_single", road["single"][0]), ("async manager predict", road["manager"][0])):
        print(f"  {label:30} {acc / b[1]:.3f}")

    fit_cost_rows(baseline)
    pairs_form_rows()
    small_data_held_out_row()
    stored_answer_rows(tr_t, tr_y, te_t, label_map)
    attention_rows()
    fit_phase_rows()


if __name__ == "__main__":
    main()
