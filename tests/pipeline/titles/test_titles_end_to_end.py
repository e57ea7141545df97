"""The whole pipeline trained on labelled window titles, asked through every entry a user
calls: each answers by class name, with finite probabilities, at least as well as the
pipeline's own MLP on the same held-out titles."""
import asyncio
import contextlib
import io
import os
import sys
import textwrap
import warnings

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

# Deliberately not in sorted order: names must come from the map, not from sorting.
LABEL_ORDER = ["terminal", "mail", "video call", "game", "web page", "settings", "code editor", "media", "chat",
               "spreadsheet", "calendar", "file manager", "presentation", "document"]


@pytest.fixture(scope="module")
def trained(tmp_path_factory, recipe_in_folder):
    data = make_titles(760, 7)
    train, held = data[:700], data[700:]
    label_map = {name: i for i, name in enumerate(LABEL_ORDER)}
    caller_map = dict(label_map)
    with recipe_in_folder(tmp_path_factory.mktemp("titles"), "titles_e2e", train, label_map,
                          hidden=64, mlp_epochs=150, transformer_epochs=2) as (p, log):
        assert "[>] All Model Trained!" in log, log[-3000:]
        yield p, label_map, caller_map, held


def named_accuracy(names, held):
    return np.mean([n == lab for n, (_, lab) in zip(names, held)])


def check_records(records, label_map):
    inverse = {i: name for name, i in label_map.items()}
    for r in records:
        probs = np.asarray(r["probabilities"])
        assert np.isfinite(probs).all() and (probs >= 0).all() and abs(probs.sum() - 1) < 1e-6
        assert 0.0 <= r["confidence"] <= 1.0
        assert r["prediction"] == inverse[int(np.argmax(probs))]


def test_every_entry_answers_at_least_as_well_as_its_mlp(trained, capfd):
    p, label_map, caller_map, held = trained
    titles = [t for t, _ in held]
    truth = np.array([label_map[lab] for _, lab in held])
    inverse = {i: name for name, i in label_map.items()}
    with contextlib.redirect_stdout(io.StringIO()) as log, warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        mlp_acc = (np.asarray(p.mlp_predict(titles)).argmax(axis=1) == truth).mean()
        rows = np.asarray(p.prediction_batch(titles))
        assert "Ensemble could not help" not in log.getvalue()
        singles = [p.predict_single(t) for t in titles]
        link_answers = [p.distribution.request_prediction("local", t) for t in titles[:20]]
        manager = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
        manager.config.max_cpu_percent = 100
        try:
            assert manager.start()
            managed = [manager.predict(t) for t in titles[:20]]
        finally:
            manager.stop(timeout=5, force=True)
    assert mlp_acc >= 0.7  # the data are learnable: the comparison below means something
    assert rows.shape == (len(titles), len(label_map)) and np.isfinite(rows).all()
    # When the held-out weighing gives the Transformer a share (it varies from run to run), the
    # blend was measured on other titles than these: one title of slack, as for the ensemble.
    slack = 1 / len(titles)
    assert (rows.argmax(axis=1) == truth).mean() >= mlp_acc - slack
    assert named_accuracy([r["prediction"] for r in singles], held) >= mlp_acc - slack
    check_records(singles, label_map)
    # The link's local answer and the async manager give the same records as predict_single.
    for answers in (link_answers, managed):
        check_records(answers, label_map)
        assert [a["prediction"] for a in answers] == [r["prediction"] for r in singles[:20]]
    assert {inverse[i] for i in range(len(label_map))} == set(LABEL_ORDER)
    assert label_map == caller_map and p.label_map == caller_map
    err = capfd.readouterr().err
    assert "Traceback" not in err and "invalid value encountered" not in err


def test_ensemble_and_advanced_confidences_are_probabilities(trained):
    p, label_map, _, held = trained
    titles = [t for t, _ in held]
    truth = np.array([label_map[lab] for _, lab in held])
    X = p.data_preparation(titles)[1]
    ids = np.array([p.encode(t, p.vocab, p.max_seq_len) for t in titles])
    with contextlib.redirect_stdout(io.StringIO()):
        mlp_acc = (np.asarray(p.mlp_predict(titles)).argmax(axis=1) == truth).mean()
        for method in ("dynamic", "attention"):
            probs = np.asarray(p.ensemble.predict_ensemble(ids, X, np.zeros((len(titles), len(label_map))),
                                                           method=method)[0])
            assert np.isfinite(probs).all() and np.allclose(probs.sum(axis=1), 1)
            # The weights were measured on other rows than these: one title of slack.
            assert (probs.argmax(axis=1) == truth).mean() >= mlp_acc - 1 / len(titles)
    assert set(p.ensemble.member_weights) == {"transformer", "mlp", "lstm"}


def test_same_title_gets_the_same_row_anywhere_in_a_batch(trained):
    p, _, _, held = trained
    titles = [t for t, _ in held[:10]]
    batch = titles + titles[:3] + titles[::-1]
    with contextlib.redirect_stdout(io.StringIO()):
        rows = np.asarray(p.prediction_batch(batch))
    first = {t: rows[i] for i, t in reversed(list(enumerate(batch)))}
    for i, t in enumerate(batch):
        np.testing.assert_array_equal(rows[i], first[t])


def test_async_manager_batch_is_one_batch_prediction_with_the_single_records(trained, monkeypatch, capsys):
    p, _, _, held = trained
    titles = [t for t, _ in held[:24]]
    key = "batch-road-key-" + "k" * 20
    with contextlib.redirect_stdout(io.StringIO()):
        singles = [p.predict_single(t) for t in titles]
    batches = []
    real = p.prediction_batch
    monkeypatch.setattr(p, "prediction_batch", lambda texts: batches.append(list(texts)) or real(texts))
    manager = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.PRODUCTION, api_key=key)
    manager.config.max_cpu_percent = 100
    asked = titles[:12] + [None, ""] + titles[12:]
    before = list(asked)
    try:
        answers = manager.predict_batch(asked, timeout=30, api_key=key)
        capsys.readouterr()
        without_key = manager.predict_batch(titles[:3])
        out = capsys.readouterr().out
    finally:
        manager.stop(timeout=5, force=True)
    assert asked == before                                        # the caller's list is untouched
    # one call, the refused text (None) left out; the empty title is answered, by the row
    # that favours no class
    assert batches == [titles[:12] + [""] + titles[12:]]
    assert answers[12] is None
    assert answers[13]["probabilities"] == [1 / len(singles[0]["probabilities"])] * len(singles[0]["probabilities"])
    for got, single in zip(answers[:12] + answers[14:], singles):
        assert got["prediction"] == single["prediction"]
        # A row the MLP answers alone is bit-identical. A row flat enough to reach the ensemble
        # (when the Transformer was weighed above 0) reads the feature sequence, whose flat
        # positions get seeded 1e-6 noise drawn over the whole batch: it moves with the row's place.
        np.testing.assert_allclose(got["probabilities"], single["probabilities"], rtol=0, atol=1e-5)
    stats = manager.get_stats()
    assert (stats["total_requests"], stats["successful_requests"]) == (25, 25)
    assert without_key == [None] * 3 and "Authentication failed: no API key given" in out
    assert batches == [titles[:12] + [""] + titles[12:]]


def test_a_transformer_weighed_zero_changes_no_answer(trained):
    """Weighed 0 the Transformer never wins a row, so whether it is asked for the rows the
    MLP answers alone must not matter. Rows too flat to be answers get the ensemble's answer,
    which with only the MLP weighed is the MLP's row (taken without asking the ensemble when
    nothing else counts, so within a rounding of the ensemble's own sum)."""
    import copy
    p, _, _, held = trained
    titles = [t for t, _ in held[:24]] + ["", "zzzz qqqq", "x y z", "1234 5678", "- - -"]
    memory, weights = copy.deepcopy(p.memory), p.ensemble.member_weights
    rows = {}
    try:
        for w in (1e-300, 0.0):
            p.memory = copy.deepcopy(memory)
            p.ensemble.member_weights = {"transformer": w, "mlp": 1.0, "lstm": 0.0}
            with contextlib.redirect_stdout(io.StringIO()):
                rows[w] = np.asarray(p.prediction_batch(titles))
    finally:
        p.memory, p.ensemble.member_weights = memory, weights
    np.testing.assert_array_equal(rows[0.0].argmax(axis=1), rows[1e-300].argmax(axis=1))
    np.testing.assert_allclose(rows[0.0], rows[1e-300], rtol=0, atol=1e-15)


@pytest.fixture
def fresh(in_tmp):
    with contextlib.redirect_stdout(io.StringIO()):
        p = cim.IntegratedPipeline(memory_name="titles_partial")
    p.autonomous = True
    yield p
    with contextlib.redirect_stdout(io.StringIO()):
        p.distribution.stop()


def test_untrained_pipeline_names_what_to_train(fresh):
    data = make_titles(20, 1)
    titles = [t for t, _ in data]
    with contextlib.redirect_stdout(io.StringIO()):
        fresh.train(titles, np.array([LABEL_ORDER.index(lab) for _, lab in data]))   # fits the encoders only
        with pytest.raises(RuntimeError, match="train it first"):
            fresh.prediction_batch(titles[:3])
        with pytest.raises(RuntimeError, match="train it first"):
            fresh.predict_single(titles[0])


def test_pipeline_with_only_its_mlp_answers_with_the_mlp(fresh):
    data = make_titles(120, 2)
    label_map = {name: i for i, name in enumerate(LABEL_ORDER)}
    with contextlib.redirect_stdout(io.StringIO()):
        X = fresh.data_preparation([t for t, _ in data])[1]
        fresh.initialize_mlp_model(input_dim=X.shape[1], output_dim=len(label_map), hidden_layers=[32])
        assert fresh.train_mlp_model(X=X, y=np.array([label_map[lab] for _, lab in data]), train_epochs=40, lr=0.1,
                                     verbose=False)
        titles = [t for t, _ in data[:12]]
        rows = np.asarray(fresh.prediction_batch(titles))
        record = fresh.predict_single(titles[0])
        alone = np.asarray(fresh.mlp_predict(titles))
    assert np.isfinite(rows).all()
    np.testing.assert_allclose(rows, alone, atol=1e-12)
    assert np.isfinite(record["confidence"]) and record["probabilities"] == pytest.approx(alone[0].tolist())


@pytest.mark.parametrize("road", ["advanced", "regular"])
def test_prediction_manager_roads_answer_as_well_as_the_mlp(trained, road, capfd):
    p, label_map, caller_map, held = trained
    titles = [t for t, _ in held]
    truth = np.array([label_map[lab] for _, lab in held])
    given = dict(label_map)  # the caller's own dictionary, in the caller's order
    with contextlib.redirect_stdout(io.StringIO()) as out, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        mlp_acc = (np.asarray(p.mlp_predict(titles)).argmax(axis=1) == truth).mean()
        manager = cim.PipelinePredictionManager(p, "no_labels.csv")
        if road == "advanced":
            results, label, confidence = manager.advanced_prediction_method(titles, given, [])
            assert label in label_map and 0.0 <= confidence <= 1.0
        else:
            results = manager.regular_prediction_method(titles=titles, label_map=given, rules=[])
    assert len(results) == len(titles), out.getvalue()[-3000:]
    assert named_accuracy([r["predicted"] for r in results], held) >= mlp_acc - 0.03
    assert list(given.items()) == list(caller_map.items()) and p.label_map == caller_map
    log = out.getvalue()
    assert "Ensemble could not help" not in log and "Error in advanced prediction method" not in log
    assert "Traceback" not in capfd.readouterr().err
    # A manager built without labels has empty per-class counters: nothing of NumPy's reaches the user.
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == []


UNSORTED = {"gaming": 0, "communication": 1, "focused_work": 2}
KIND_TITLES = {
    "gaming": ["Steam - Dungeon Quest", "Chess Master - Game", "Kart Legends launcher", "Star Racer - Play"],
    "communication": ["Inbox - Mail", "Slack | general chat", "Video Call with Ana", "Messenger - Ben"],
    "focused_work": ["main.py - Code", "report.docx - Writer", "budget.xlsx - Calc", "Terminal - build"],
}
KIND_RULES = [(r"dungeon|chess|kart|racer|steam|game|play", "gaming"),
              (r"inbox|mail|slack|chat|call|messenger", "communication"),
              (r"\.py|\.docx|\.xlsx|terminal|code|writer|calc", "focused_work")]


def kind_titles(repeat):
    return [(f"{t} {i}", kind) for kind, ts in KIND_TITLES.items() for t in ts for i in range(repeat)]


@pytest.mark.parametrize("entry", ["train_mlp_model", "transformer_utilities"])
def test_training_entries_name_classes_through_the_callers_unsorted_map(fresh, entry):
    p = fresh
    data = kind_titles(3)
    titles = [t for t, _ in data]
    given = dict(UNSORTED)
    p.mlp_training_epochs, p.transformer_training_epochs = 80, 1
    with contextlib.redirect_stdout(io.StringIO()) as out:
        if entry == "train_mlp_model":
            p.initialize_mlp_model(titles=titles, rules=KIND_RULES, label_map=given, hidden_layers=[32])
            assert p.train_mlp_model(titles=titles, rules=KIND_RULES, label_map=given, train_epochs=80, lr=0.1,
                                     verbose=False), out.getvalue()[-2000:]
        else:
            X = p.data_preparation(titles)[1]
            y = np.array([UNSORTED[k] for _, k in data])
            p.initialize_mlp_model(input_dim=X.shape[1], output_dim=3, hidden_layers=[32])
            assert p.train_mlp_model(X=X, y=y, train_epochs=80, lr=0.1, verbose=False)
            p.transformer_utilities(X_val=X, y_val=y, X_provided=X, X_raw=X, y_true=y, label_map=given,
                                    train_mode="classification")
        names = []
        for t in titles[::3]:
            p.memory = {}  # each title is answered by the models, not by an answer stored for another
            names.append(p.predict_single(t)["prediction"])
    assert p.label_map == UNSORTED and p.label_map is not given and given == UNSORTED
    assert np.mean([n == k for n, (_, k) in zip(names, data[::3])]) >= 0.9


# A pipeline trained through the MLP entries only has no word vocabulary: every word of every
# title encodes as the same id, so token ids say nothing about which title was asked. One
# script, two roles: "train" trains and saves, "restore" restores in a new process; both ask
# the stored title first (the one the memory holds after "train"), then every held-out title
# one at a time and in one batch, and write what they answered beside what the MLP answers.
MLP_ONLY = textwrap.dedent(
    """
    import contextlib, io, json, sqlite3, sys
    import numpy as np
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, role = sys.argv[1], sys.argv[2]
    log = io.StringIO()
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        data = make_titles(330, 11)
        label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
        train, held = data[:300], [t for t, _ in data[300:]]
        p = cim.IntegratedPipeline(memory_name="mlp_only")
        p.autonomous = True
        if role == "train":
            X = p.data_preparation([t for t, _ in train])[1]
            y = np.array([label_map[lab] for _, lab in train])
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
            assert p.train_mlp_model(X=X, y=y, label_map=label_map, train_epochs=60, lr=0.1, verbose=False)
            p.save_weights("mlp_only")
        else:
            p.load_model_memory()
        mlp = np.asarray(p.mlp_predict(held), dtype=float)
        mark = len(log.getvalue())
        first = p.predict_single(held[-1])
        first_log = log.getvalue()[mark:]
        singles = [p.predict_single(t) for t in held]
        rows = np.asarray(p.prediction_batch(held), dtype=float)
        p.predict_single(held[-1])
        p.storage.flush()
        con = sqlite3.connect(p.storage.get_database_path())
        sizes = [r[0] for r in con.execute("SELECT length(model_data) FROM model_storage WHERE "
                                           "model_binary IS NULL AND memory_name = 'mlp_only'")]
        con.close()
        p.distribution.stop()
    np.savez(out, mlp=mlp, rows=rows, first=np.asarray(first["probabilities"], dtype=float),
             singles=np.array([s["probabilities"] for s in singles], dtype=float))
    inverse = {i: k for k, i in p.label_map.items()}
    with open(out + ".json", "w") as f:
        json.dump({"names": [s["prediction"] for s in singles], "first": first["prediction"],
                   "mlp_names": [inverse[int(i)] for i in mlp.argmax(axis=1)], "first_log": first_log,
                   "sizes": sizes, "log": log.getvalue()}, f)
    """
)


def test_mlp_only_pipeline_answers_every_title_as_its_mlp_before_and_after_a_restart(run_role):
    for role in ("train", "restore"):
        path, meta = run_role(MLP_ONLY, f"{role}.npz", role)
        with np.load(path) as got:
            mlp, rows, singles, first = got["mlp"], got["rows"], got["singles"], got["first"]
        assert meta["names"] == meta["mlp_names"], role
        assert meta["first"] == meta["mlp_names"][-1], role
        for answered in (rows, singles, first[None, :]):
            np.testing.assert_allclose(answered, mlp[-len(answered):], rtol=0, atol=1e-9, err_msg=role)
        assert "corrupt" not in meta["log"].lower(), meta["log"][-3000:]
        assert meta["sizes"] and max(meta["sizes"]) < 2048, meta["sizes"]
    # The restored process answered the title its predecessor stored from the stored record:
    # no model pass, no new answer stored.
    assert "No Matching Memory" not in meta["first_log"], meta["first_log"]
    assert "Memory Prediction Added" not in meta["first_log"], meta["first_log"]


@pytest.fixture(scope="module")
def mlp_only(tmp_path_factory):
    folder = tmp_path_factory.mktemp("mlp_only")
    old = os.getcwd()
    os.chdir(folder)
    data = make_titles(330, 11)
    label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            p = cim.IntegratedPipeline(memory_name="mlp_only_near")
            p.autonomous = True
            X = p.data_preparation([t for t, _ in data])[1]
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
            assert p.train_mlp_model(X=X, y=np.array([label_map[lab] for _, lab in data]), label_map=label_map,
                                     train_epochs=60, lr=0.1, verbose=False)
        yield p
    finally:
        if "p" in locals():
            with contextlib.redirect_stdout(io.StringIO()):
                p.distribution.stop()
        os.chdir(old)


# Titles a few characters apart: their hashed n-gram rows have a cosine of 0.8 or more.
NEAR_PAIRS = [
    ("main.py - budget - Mail", "main.py - budget@mail.test - Mail"),
    ("jo, gus chen.py - Code", "jo, gus chen - Code"),
    ("Inbox (3) - ana@mail.test - Mail", "Inbox (3) - ana@mail.test - Chat"),
    ("Terminal - build", "Terminal - build.py"),
    ("quarterly budget report.xlsx - Calc", "quarterly budget report.xlsx - Chat"),
    ("weekly team meeting notes - Calendar", "weekly team meeting notes - Mail"),
    ("config.py - server project - Code", "config.py - server project - Files"),
]


@pytest.mark.parametrize("first, then", NEAR_PAIRS)
def test_a_near_title_is_answered_as_its_own_mlp_answers_it(mlp_only, first, then):
    p = mlp_only
    with contextlib.redirect_stdout(io.StringIO()):
        X = np.asarray(p.data_preparation([first, then])[1], dtype=float)
        alone = np.asarray(p.mlp_predict([then]), dtype=float)[0]
        p.predict_single(first)
        single = p.predict_single(then)
        p.predict_single(first)
        batch = np.asarray(p.prediction_batch([then]), dtype=float)[0]
    assert X[0] @ X[1] / (np.linalg.norm(X[0]) * np.linalg.norm(X[1])) >= 0.8   # near enough to matter
    inverse = {i: k for k, i in p.label_map.items()}
    assert single["prediction"] == inverse[int(alone.argmax())]
    np.testing.assert_allclose(single["probabilities"], alone, rtol=0, atol=1e-9)
    np.testing.assert_allclose(batch, alone, rtol=0, atol=1e-9)


# ---------------------------------------------------------------- inputs, serving work, regular road

@pytest.mark.parametrize("value, got", [(None, "NoneType"), (42, "int"), (["a", "b"], "list"), (b"Inbox - Mail", "bytes")])
def test_predict_single_refuses_what_is_not_a_text(trained, value, got):
    p = trained[0]
    with pytest.raises(TypeError, match=rf"Argument 'text' has incorrect type \(expected str, got {got}\)"):
        p.predict_single(value)


@pytest.mark.parametrize("make", [list, tuple, np.array, lambda ts: np.array(ts, dtype=object)],
                         ids=["list", "tuple", "numpy str", "numpy object"])
def test_prediction_batch_answers_any_sequence_of_texts_as_the_list(trained, make):
    import copy
    p, _, _, held = trained
    titles = [t for t, _ in held[:8]] + [held[0][0]]
    memory = copy.deepcopy(p.memory)
    answers = []
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            for asked in (titles, make(titles)):
                p.memory = copy.deepcopy(memory)  # each call answered from the same stored answers
                answers.append(np.asarray(p.prediction_batch(asked)))
            p.memory = copy.deepcopy(memory)
            single = p.predict_single(np.str_(titles[0]))
    finally:
        p.memory = memory
    want, got = answers
    assert got.shape == want.shape and np.isfinite(got).all()
    np.testing.assert_array_equal(got.argmax(axis=1), want.argmax(axis=1))
    # A row flat enough to reach the ensemble (when the Transformer has a share) reads the feature
    # sequence, whose flat positions get seeded noise drawn over the whole call.
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-5)
    assert single["probabilities"] == pytest.approx(want[0].tolist(), abs=1e-5)


def test_a_member_weighed_zero_gets_no_forward_pass_and_flat_rows_keep_their_answer(trained, monkeypatch):
    """Weighed 0, the Transformer and the LSTM add nothing to a flat row: the batch answers without
    asking the Transformer, with the rows the stock ensemble gives (asked here as a replaced method)."""
    import copy
    p, _, _, held = trained
    titles = [t for t, _ in held[:24]] + ["", "zzzz qqqq", "x y z", "1234 5678", "- - -"]
    memory, weights = copy.deepcopy(p.memory), p.ensemble.member_weights
    calls = []
    real_forward = p.model2.forward
    monkeypatch.setattr(p.model2, "forward", lambda *a, **k: calls.append(1) or real_forward(*a, **k), raising=False)
    rows = {}
    try:
        p.ensemble.member_weights = {"transformer": 0.0, "mlp": 1.0, "lstm": 0.0}
        for road in ("direct", "through the ensemble"):
            if road != "direct":
                # an instance attribute: the road then asks the ensemble as a replaced object
                p.ensemble.predict_ensemble = type(p.ensemble).predict_ensemble.__get__(p.ensemble)
            p.memory = copy.deepcopy(memory)
            calls.clear()
            with contextlib.redirect_stdout(io.StringIO()):
                rows[road] = np.asarray(p.prediction_batch(titles))
            rows[road + " calls"] = len(calls)
    finally:
        p.memory, p.ensemble.member_weights = memory, weights
        p.ensemble.__dict__.pop("predict_ensemble", None)
    assert rows["direct calls"] == 0
    flat = np.std(rows["direct"], axis=1) < 0.6 * np.sqrt(rows["direct"].shape[1] - 1) / rows["direct"].shape[1]
    assert flat.any() and rows["through the ensemble calls"] > 0   # the case is exercised
    np.testing.assert_array_equal(rows["direct"].argmax(axis=1), rows["through the ensemble"].argmax(axis=1))
    np.testing.assert_allclose(rows["direct"], rows["through the ensemble"], rtol=0, atol=1e-15)


@pytest.mark.parametrize("transformer_weight", [0.0, 0.5])
def test_regular_road_confidence_follows_the_members_that_count(trained, transformer_weight):
    import copy
    p, label_map, _, held = trained
    titles = [t for t, _ in held[:20]]
    inverse = {i: name for name, i in label_map.items()}
    memory, weights = copy.deepcopy(p.memory), p.ensemble.member_weights
    try:
        p.ensemble.member_weights = {"transformer": transformer_weight, "mlp": 1.0 - transformer_weight, "lstm": 0.0}
        with contextlib.redirect_stdout(io.StringIO()):
            p.memory = copy.deepcopy(memory)
            rows = np.asarray(p.prediction_batch(titles))
            p.memory = copy.deepcopy(memory)
            manager = cim.PipelinePredictionManager(p, "no_labels.csv")
            results = manager.regular_prediction_method(titles=titles, label_map=dict(label_map), rules=[],
                                                        show_proba=True)
            mlp = np.asarray(p.mlp_predict(titles))
    finally:
        p.memory, p.ensemble.member_weights = memory, weights
    assert [r["predicted"] for r in results] == [inverse[i] for i in mlp.argmax(axis=1)]
    road = np.array([r["confidence"] for r in results])
    at_class = rows[np.arange(len(titles)), mlp.argmax(axis=1)]
    if transformer_weight == 0.0:
        # the pipeline's own best rows: what prediction_batch answers for the same titles
        np.testing.assert_allclose(road, at_class, rtol=0, atol=1e-12)
        for r, row in zip(results, rows):
            top = r["top_predictions"][0]
            assert top["label"] == inverse[int(row.argmax())] and top["confidence"] == pytest.approx(row.max())
    else:
        # the Transformer has a say: its row lifted at the MLP's class, not the batch's rows
        assert not np.allclose(road, at_class)
        assert ((road > 0) & (road <= 1)).all()
