"""Titles of several callers answered together: a title holding a surrogate (a valid Python str
that no UTF-8 text can carry, as window titles read from the desktop can be) is answered, read
with the surrogate replaced by U+FFFD, and no title fails another title or another caller on
any road that gathers titles (the request batcher, prediction_batch, the async manager)."""
import contextlib
import io
import os
import sys
import textwrap
import threading

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

BAD = "Playing Steam Game \ud800"
READ = "Playing Steam Game \ufffd"          # how BAD is read
OK = "Programming in Visual Studio Code"
OTHER = "Inbox (3) - ana@mail.test - Mail"
CALLERS = [OK, BAD, OTHER]


@pytest.fixture(scope="module")
def trained(tmp_path_factory, recipe_in_folder):
    data = make_titles(240, 3)
    label_map = {name: i for i, name in enumerate(sorted({lab for _, lab in data}))}
    with recipe_in_folder(tmp_path_factory.mktemp("one_title"), "one_title", data, label_map) as (p, _):
        yield p


def alone(p, title):
    with contextlib.redirect_stdout(io.StringIO()):
        return np.asarray(p.prediction_batch([title]), dtype=float)[0]


def assert_own_answer(p, title, record):
    """`record` (a predict_single record) is what `title` gets when it is asked alone."""
    assert isinstance(record, dict) and "probabilities" in record, record
    want = alone(p, title)
    np.testing.assert_allclose(record["probabilities"], want, rtol=0, atol=1e-5, err_msg=repr(title))
    inverse = {i: k for k, i in p.label_map.items()}
    assert record["prediction"] == inverse[int(want.argmax())]


@pytest.fixture
def recorded_batches(trained, monkeypatch):
    """The batches the pipeline's batch prediction sees, and a request batcher whose window
    gathers callers that arrive together into one batch."""
    p = trained
    seen = []
    own = cim.IntegratedPipeline.prediction_batch

    def prediction_batch(texts):
        seen.append(list(texts))
        return own(p, texts)

    monkeypatch.setattr(p, "prediction_batch", prediction_batch, raising=False)
    monkeypatch.setattr(p, "batcher", cim.AutoBatcherAutomation(p, max_wait_ms=400))
    return seen


def ask_from_threads(p, titles):
    out = {}

    def ask(i, title):
        try:
            out[i] = p.predict_single(title)
        except Exception as e:  # noqa: BLE001 - the test names what each caller got
            out[i] = e

    threads = [threading.Thread(target=ask, args=(i, t)) for i, t in enumerate(titles)]
    with contextlib.redirect_stdout(io.StringIO()):
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    return [out.get(i) for i in range(len(titles))]


def test_a_title_with_a_surrogate_is_answered_as_it_reads(trained):
    p = trained
    np.testing.assert_array_equal(alone(p, BAD), alone(p, READ))
    with contextlib.redirect_stdout(io.StringIO()):
        single = p.predict_single(BAD)
        X = np.asarray(p.data_preparation([BAD, READ])[1])
        ids = [p.encode(t, p.vocab) for t in (BAD, READ)]
    np.testing.assert_array_equal(X[0], X[1])
    assert ids[0] == ids[1]
    assert_own_answer(p, READ, single)


def test_threads_batched_with_a_surrogate_title_each_get_their_own_answer(trained, recorded_batches):
    p = trained
    got = ask_from_threads(p, CALLERS)
    assert any(len(b) == 3 for b in recorded_batches), recorded_batches   # they were one batch
    for title, record in zip(CALLERS, got):
        assert_own_answer(p, title, record)


def test_prediction_batch_answers_each_title_of_a_batch_with_a_surrogate_title(trained):
    p = trained
    titles = [OK, BAD, OTHER, BAD, READ]
    with contextlib.redirect_stdout(io.StringIO()):
        rows = np.asarray(p.prediction_batch(titles), dtype=float)
    for title, row in zip(titles, rows):
        np.testing.assert_allclose(row, alone(p, title), rtol=0, atol=1e-5, err_msg=repr(title))
    np.testing.assert_array_equal(rows[1], rows[4])   # a title reads the same wherever it stands


@pytest.mark.parametrize("road", ["advanced", "regular"])
def test_the_prediction_managers_roads_answer_a_surrogate_title_as_it_reads(trained, road):
    p = trained
    titles = [OK, BAD, READ]
    with contextlib.redirect_stdout(io.StringIO()):
        manager = cim.PipelinePredictionManager(p, "no_labels.csv")
        if road == "advanced":
            results = manager.advanced_prediction_method(titles, dict(p.label_map), [])[0]
        else:
            results = manager.regular_prediction_method(titles=titles, label_map=dict(p.label_map), rules=[])
    assert len(results) == 3
    assert results[1]["predicted"] == results[2]["predicted"]
    assert results[1]["confidence"] == pytest.approx(results[2]["confidence"], abs=1e-9)


def test_a_title_that_cannot_be_answered_fails_only_its_own_caller(trained, recorded_batches, monkeypatch):
    """Any failure, not only a surrogate: the batch is answered title by title, and only the
    caller whose title fails gets the error."""
    p = trained
    own = p.prediction_batch

    def poisoned(texts):
        if "poison" in texts:
            recorded_batches.append(list(texts))
            raise ValueError("this title cannot be answered")
        return own(texts)

    monkeypatch.setattr(p, "prediction_batch", poisoned)
    got = ask_from_threads(p, [OK, "poison", BAD])
    assert len(recorded_batches[0]) == 3, recorded_batches          # one batch, then each alone
    assert sorted(map(tuple, recorded_batches[1:])) == [("Playing Steam Game \ud800",), (OK,), ("poison",)]
    assert isinstance(got[1], ValueError) and "cannot be answered" in str(got[1])
    assert_own_answer(p, OK, got[0])
    assert_own_answer(p, READ, got[2])


@pytest.fixture
def manager(trained):
    m = cim.PipelineAsyncManager(trained, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
    m.config.max_cpu_percent = 100
    with contextlib.redirect_stdout(io.StringIO()):
        m.start()
    yield m
    with contextlib.redirect_stdout(io.StringIO()):
        m.stop(timeout=5, force=True)


def test_the_managers_async_callers_each_get_their_own_answer(trained, recorded_batches, manager):
    p, m = trained, manager
    got = {}
    done = [threading.Event() for _ in CALLERS]

    def callback(i):
        def deliver(value):
            got[i] = value
            done[i].set()
        return deliver

    with contextlib.redirect_stdout(io.StringIO()):
        for i, title in enumerate(CALLERS):
            m.predict_async(title, callback=callback(i), api_key=m._default_api_key)
        for event in done:
            assert event.wait(60)
    assert any(len(b) == 3 for b in recorded_batches), recorded_batches
    for i, title in enumerate(CALLERS):
        assert_own_answer(p, title, got[i])


def test_the_managers_batch_answers_each_text_alone_when_one_fails(trained, manager, monkeypatch):
    p, m = trained, manager
    key = m._default_api_key
    with contextlib.redirect_stdout(io.StringIO()):
        answers = m.predict_batch([OK, BAD, OTHER], api_key=key)
    for title, record in zip([OK, BAD, OTHER], answers):
        assert_own_answer(p, title, record)
    own = p.prediction_batch

    def poisoned(texts):
        if "poison" in texts:
            raise ValueError("this title cannot be answered")
        return own(texts)

    monkeypatch.setattr(p, "prediction_batch", poisoned, raising=False)
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink), contextlib.redirect_stderr(io.StringIO()):
        answers = m.predict_batch([OK, "poison", BAD], api_key=key)
    assert answers[1] is None and "cannot be answered" in sink.getvalue()
    assert_own_answer(p, OK, answers[0])
    assert_own_answer(p, READ, answers[2])


SAVE_SCRIPT = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, role = sys.argv[1], sys.argv[2]
    titles = ["Playing Steam Game \\ud800", "\\udcff notes.txt - Writer", "Programming in Visual Studio Code"]
    log = io.StringIO()
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        p = cim.IntegratedPipeline(memory_name="surrogates")
        p.autonomous = True
        if role == "train":
            data = make_titles(200, 5)
            label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
            p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 15, 0.1, 1
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
            X = p.data_preparation([t for t, _ in data])[1]
            p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in data]), label_map=label_map)
            for t in titles:                        # per-request records of these titles
                p.predict_single(t)
            p.prediction_batch(titles)
            p.save_weights("surrogates")
            p.storage.flush()
            loaded = None
        else:
            loaded = bool(p.load_model_memory()[0])
        rows = np.asarray(p.prediction_batch(titles), dtype=float)
    np.save(out + ".npy", rows)
    with open(out + ".json", "w") as f:
        json.dump({"loaded": loaded, "report": getattr(p.storage, "last_restore", None),
                   "log": log.getvalue()[-3000:]}, f)
    """
)


def test_a_save_after_surrogate_titles_restores_in_a_new_process(run_role):
    first_out, first = run_role(SAVE_SCRIPT, "train", "train")
    second_out, second = run_role(SAVE_SCRIPT, "restore", "restore")
    assert "Cant save" not in first["log"], first["log"]
    assert second["loaded"] is True, second["log"]
    assert not second["report"]["refused"], second["report"]
    before, after = np.load(first_out + ".npy"), np.load(second_out + ".npy")
    assert np.isfinite(before).all()
    np.testing.assert_allclose(after, before, rtol=0, atol=1e-5)
