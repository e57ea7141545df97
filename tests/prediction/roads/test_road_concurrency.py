import threading

import numpy as np

TITLE_SETS = [["open report", "play chess"], ["call mom"], ["play chess", "open report", "call mom"],
              [("call mom", "chat")], ["chess play"], ["open mom", "report"], ["play"], ["mom call open"]]


def test_calls_on_one_pipeline_run_one_at_a_time(manager, pipe, kit, overlap, capsys):
    labels = kit.labels

    # hybrid answers that follow the titles, so each call's answer is its own
    def hybrid(rules, ids, datasets, X=None, y=None, use_embedded=True):
        return pipe.model2.predict_rows(ids)

    pipe.hybrid_prediction = hybrid

    def call(k, n):
        titles = TITLE_SETS[(k + n) % len(TITLE_SETS)]
        if (k + n) % 2:
            out = manager.regular_prediction_method(titles, labels, {"r": 1})
            return tuple((r["title"], r["predicted"], r["confidence"]) for r in out)
        return manager.simple_pass_prediction(pipe, titles, labels, {"r": 1})

    alone = {(k, n): call(k, n) for k in range(8) for n in range(10)}
    assert all(alone.values())
    overlap.overlaps = 0
    got, errors = {}, []

    def worker(k):
        try:
            for n in range(10):
                got[(k, n)] = call(k, n)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    capsys.readouterr()
    assert not errors
    assert got == alone
    assert overlap.overlaps == 0


def test_managers_on_one_pipeline_share_the_lock(manager, pipe, kit, overlap, in_tmp):
    import CorvantisIntegratedModule as cim
    second = cim.PipelinePredictionManager(pipe, "labels.csv")
    pipe.hybrid_prediction = lambda *a, **k: pipe.model2.predict_rows(a[1])
    overlap.overlaps = 0

    def run(m):
        for _ in range(15):
            m.regular_prediction_method(["open report"], kit.labels, {"r": 1})
            m.simple_pass_prediction(pipe, ["play chess"], kit.labels, {"r": 1})

    threads = [threading.Thread(target=run, args=(m,)) for m in (manager, second, manager, second)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert overlap.overlaps == 0
