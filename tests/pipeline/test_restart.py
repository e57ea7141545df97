"""A trained pipeline survives a restart: trained and saved in one process, restored from the
same SQLite file in another, it answers every held-out title as the first one did."""
import json
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

BENCH = Path(__file__).resolve().parents[2] / "bench"
sys.path.insert(0, str(BENCH))
from title_data import make_titles  # noqa: E402

CLASSES = sorted({lab for _, lab in make_titles(260, 3)})   # the classes the train role sees

# One script, two roles: "train" trains on seeded titles, saves and answers; "restore" builds
# a pipeline of the same name, restores it and answers. Both write their answers to a file.
SCRIPT = textwrap.dedent(
    """
    import contextlib, io, json, os, sys
    import numpy as np
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, role, name = sys.argv[1], sys.argv[2], sys.argv[3]
    log = io.StringIO()
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        data = make_titles(260, 3)
        titles = [t for t, _ in data]
        labels = [lab for _, lab in data]
        label_map = {lab: i for i, lab in enumerate(sorted(set(labels)))}
        train, held_out = titles[:220], titles[220:]
        p = cim.IntegratedPipeline(memory_name=name)
        p.autonomous = True
        if role == "train":
            p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 15, 0.1, 1
            p.label_map = label_map
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
            X = p.data_preparation(train)[1]
            y = np.array([label_map[v] for v in labels[:220]])
            p.integrated_training(X=X, y=y, label_map=label_map)
            assert "[>] Training failed" not in log.getvalue(), log.getvalue()[-3000:]
            p.save_weights(name)
            loaded = None
        else:
            loaded = p.load_model_memory()
        rows = np.asarray(p.prediction_batch(held_out), dtype=float)
        single = p.predict_single(held_out[0])
        mlp = np.asarray(p.mlp_predict(held_out), dtype=float)
    np.savez(out, rows=rows, mlp=mlp, single=np.asarray(single["probabilities"], dtype=float))
    with open(out + ".json", "w") as f:
        json.dump({"label": single["prediction"], "trained": bool(p.trained),
                   "loaded": None if loaded is None else bool(loaded[0]),
                   "report": getattr(p.storage, "last_restore", None), "log": log.getvalue()[-4000:]}, f)
    """
)


def run(run_role, role, name="restart"):
    out, meta = run_role(SCRIPT, f"{role}.npz", role, name)
    with np.load(out) as answers:
        return {k: answers[k] for k in answers.files}, meta


def test_a_restored_process_answers_as_the_trained_one(tmp_path, run_role):
    first, first_meta = run(run_role, "train")
    second, second_meta = run(run_role, "restore")
    assert (tmp_path / "activity_log.db").exists()
    assert second_meta["loaded"] is True and second_meta["trained"] is True, second_meta["log"]
    assert set(second_meta["report"]["restored"]) == {"pipeline_state", "lstm", "transformer", "mlp"}
    assert not second_meta["report"]["refused"]
    assert first["rows"].shape == (40, len(CLASSES)) and not np.isnan(first["rows"]).any()
    for key in ("single", "mlp"):
        np.testing.assert_allclose(second[key], first[key], rtol=0, atol=1e-12, err_msg=key)
    # The title the first process answered last is answered from its stored record: that answer
    # came from the single road, whose rows flat enough to reach the ensemble read the feature
    # sequence with seeded 1e-6 noise placed by the row's position, so it matches the batch row
    # to that noise, and names the same class.
    np.testing.assert_allclose(second["rows"], first["rows"], rtol=0, atol=1e-5)
    np.testing.assert_array_equal(second["rows"].argmax(axis=1), first["rows"].argmax(axis=1))
    assert second_meta["label"] == first_meta["label"]
    assert isinstance(second_meta["label"], str)


def titles_of(labels_kept, n=260, seed=3):
    sys.path.insert(0, str(BENCH))
    from title_data import make_titles
    data = [(t, lab) for t, lab in make_titles(n, seed) if lab in labels_kept]
    label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
    return [t for t, _ in data], np.array([label_map[lab] for _, lab in data]), label_map


def trained_pipeline(cim, titles, y, label_map):
    p = cim.IntegratedPipeline(memory_name="gate")
    p.autonomous = True
    p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 10, 0.1, 1
    p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
    p.integrated_training(X=p.data_preparation(titles)[1], y=y, label_map=label_map)
    return p


def test_the_training_gate_loads_stored_weights_only_for_the_same_classes(tmp_path, monkeypatch, capsys):
    import CorvantisIntegratedModule as cim
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    every = {"code editor", "web page", "mail", "chat", "document", "spreadsheet", "media", "terminal",
             "file manager", "game"}
    titles, y, label_map = titles_of(every)
    first = trained_pipeline(cim, titles, y, label_map)
    first.save_weights("gate")
    assert "[>] Initiating Training..." in capsys.readouterr().out

    again = trained_pipeline(cim, titles, y, label_map)
    out = capsys.readouterr().out
    assert ("[>] Proper Models Weights loaded: True, Training is skipped: the weights stored under memory name 'gate' "
            "answer these classes and were trained on this very data. To train afresh, build the pipeline under a "
            "new memory name.") in out
    assert "[>] Initiating Training..." not in out and again.trained is True
    np.testing.assert_array_equal(again.mlp_predict(titles[:20]), first.mlp_predict(titles[:20]))

    five = sorted(every)[:5]
    other_titles, other_y, other_map = titles_of(set(five))
    other = trained_pipeline(cim, other_titles, other_y, other_map)
    out = capsys.readouterr().out
    assert "were trained on other classes" in out and "[>] Initiating Training..." in out
    assert "Training is skipped" not in out
    assert other.model3.layers[-1].output_size == 5
    assert np.asarray(other.mlp_predict(other_titles[:3])).shape == (3, 5)


# A pipeline whose TF-IDF keeps one-letter words (the caller's own token pattern) trains, saves,
# and is restored whole by the next process, which answers as the first one did.
OWN_PATTERN_SCRIPT = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    from sklearn.feature_extraction.text import TfidfVectorizer
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, role, pattern = sys.argv[1], sys.argv[2], sys.argv[3]
    log = io.StringIO()
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        data = make_titles(200, 5)
        titles = [t for t, _ in data]
        label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
        p = cim.IntegratedPipeline(memory_name="own_tokens")
        p.autonomous = True
        if role == "train":
            p.tfidf = TfidfVectorizer(max_features=70, token_pattern=pattern)
            p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 10, 0.1, 1
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
            y = np.array([label_map[lab] for _, lab in data[:160]])
            p.integrated_training(X=p.data_preparation(titles[:160])[1], y=y, label_map=label_map)
            mark = len(log.getvalue())
            p.save_weights("own_tokens")
            saved = log.getvalue()[mark:]
            loaded = None
        else:
            loaded, saved = bool(p.load_model_memory()[0]), ""
        single = p.predict_single(titles[170])
        mlp = np.asarray(p.mlp_predict(titles[160:]), dtype=float)
    np.savez(out, mlp=mlp)
    with open(out + ".json", "w") as f:
        json.dump({"label": single["prediction"], "loaded": loaded, "pattern": p.tfidf.token_pattern,
                   "report": getattr(p.storage, "last_restore", None), "saved": saved,
                   "log": log.getvalue()[-4000:]}, f)
    """
)


def test_a_save_with_the_callers_own_token_pattern_restores_in_a_new_process(run_role):
    pattern = r"(?u)\b\w+\b"
    first, first_meta = run_role(OWN_PATTERN_SCRIPT, "train.npz", "train", pattern)
    # The save's own lines: what the answers print after it can push them out of the log's tail.
    assert "[||] All Weights dictionary saved!" in first_meta["saved"], first_meta["saved"]
    second, second_meta = run_role(OWN_PATTERN_SCRIPT, "restore.npz", "restore", pattern)
    assert second_meta["loaded"] is True, second_meta["log"]
    assert not second_meta["report"]["refused"] and "pipeline_state" in second_meta["report"]["restored"]
    assert second_meta["pattern"] == pattern
    with np.load(first) as a, np.load(second) as b:
        np.testing.assert_allclose(b["mlp"], a["mlp"], rtol=0, atol=1e-12)
    assert second_meta["label"] == first_meta["label"]


# Ordinary tokenisers: words, words of two letters or more, words with inner hyphens or
# apostrophes ("e-mail", "don't"), dotted names ("main.py"), numbers with dots, addresses.
ORDINARY_TOKEN_PATTERNS = [r"(?u)\b\w\w+\b", r"(?u)\b\w+\b", r"(?u)\b\w+(?:[-']\w+)*\b", r"[a-z]+(?:\.[a-z]+)*",
                           r"\w+(?:\.\w+)*", r"[A-Za-z]+|\d+", r"\S+", r"[^\s\-]+", r"\b[a-zA-Z]{2,}\b",
                           r"\w+(?:'\w+)?", r"(?:\d+\.)+\d+", r"\w+@\w+\.\w+", r"(?:\w+[-'])*\w+"]
# Patterns whose backtracking grows past any such bound on a long title.
BACKTRACKING_TOKEN_PATTERNS = [r"(\w+)+$", r"(?:\w+\s?)+", r"(a|a)+b", r"(\w+\s?)*x", r"(?:\w+[-']?)+",
                               r"([a-z]+\.?)+!"]

# Trained once by the recipe; each ordinary pattern's vectoriser, fitted on the titles, is saved
# under its own name; a backtracking one is refused by the save over the first name. The next
# process restores every name and answers as the first one did.
TOKENS_SCRIPT = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    from sklearn.feature_extraction.text import TfidfVectorizer
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, role = sys.argv[1], sys.argv[2]
    ordinary, backtracking = json.loads(sys.argv[3]), json.loads(sys.argv[4])
    log = io.StringIO()
    meta, rows = {"saved": {}, "refused": {}, "restored": {}}, {}
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        data = make_titles(200, 5)
        titles = [t for t, _ in data]
        probes = titles[160:] + ["e-mail: don't open main.py", "setup v1.2.3 from a@b.io"]
        label_map = {lab: i for i, lab in enumerate(sorted({lab for _, lab in data}))}
        p = cim.IntegratedPipeline(memory_name="tokens")
        p.autonomous = True
        if role == "train":
            p.tfidf = TfidfVectorizer(max_features=70, token_pattern=ordinary[0])
            p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 10, 0.1, 1
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
            y = np.array([label_map[lab] for _, lab in data[:160]])
            p.integrated_training(X=p.data_preparation(titles[:160])[1], y=y, label_map=label_map)
        for i, pattern in enumerate(ordinary):
            mark = len(log.getvalue())
            if role == "train":
                p.tfidf = TfidfVectorizer(max_features=70, token_pattern=pattern).fit(titles + probes)
                p.save_weights(f"tokens{i}")
                meta["saved"][pattern] = log.getvalue()[mark:]
            else:
                loaded = bool(p.storage.load_weights(f"tokens{i}")[0])
                meta["restored"][pattern] = [loaded, p.tfidf.token_pattern, p.storage.last_restore["refused"]]
            rows[f"tfidf{i}"] = p.tfidf.transform(probes).toarray()
            rows[f"mlp{i}"] = np.asarray(p.mlp_predict(probes), dtype=float)
            meta.setdefault("labels", []).append(p.predict_single(probes[-1])["prediction"])
            meta.setdefault("vocabularies", []).append(sorted(p.tfidf.vocabulary_))
        for pattern in backtracking if role == "train" else []:
            p.tfidf = TfidfVectorizer(max_features=70, token_pattern=pattern)
            mark = len(log.getvalue())
            try:
                p.save_weights("tokens0")
            except Exception as e:  # a save that writes nothing may raise
                meta["refused"][pattern] = log.getvalue()[mark:] + repr(e)
            else:
                meta["refused"][pattern] = log.getvalue()[mark:]
    np.savez(out, **rows)
    with open(out + ".json", "w") as f:
        json.dump(meta, f)
    """
)


def test_ordinary_token_patterns_restore_in_a_new_process_and_backtracking_ones_are_refused_at_save(run_role):
    args = json.dumps(ORDINARY_TOKEN_PATTERNS), json.dumps(BACKTRACKING_TOKEN_PATTERNS)
    first, first_meta = run_role(TOKENS_SCRIPT, "train.npz", "train", *args)
    for pattern in ORDINARY_TOKEN_PATTERNS:
        said = first_meta["saved"][pattern]
        assert "[||] All Weights dictionary saved!" in said and "Cant save" not in said, (pattern, said)
    for pattern in BACKTRACKING_TOKEN_PATTERNS:
        said = first_meta["refused"][pattern]
        assert "All Weights dictionary saved" not in said, (pattern, said)
        assert "'token_pattern'" in said and "backtrack" in said, (pattern, said)
    assert len({tuple(v) for v in first_meta["vocabularies"]}) > 6  # the patterns tokenise apart
    second, second_meta = run_role(TOKENS_SCRIPT, "restore.npz", "restore", *args)
    for pattern in ORDINARY_TOKEN_PATTERNS:  # the first name too, which the refused saves left as it was
        assert second_meta["restored"][pattern] == [True, pattern, {}], pattern
    assert second_meta["vocabularies"] == first_meta["vocabularies"]
    assert second_meta["labels"] == first_meta["labels"]
    with np.load(first) as a, np.load(second) as b:
        for key in a.files:
            np.testing.assert_allclose(b[key], a[key], rtol=0, atol=1e-12, err_msg=key)
