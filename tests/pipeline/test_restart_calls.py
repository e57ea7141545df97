"""A save taken after any sequence of ordinary calls restores in a new process that only builds
the pipeline by name, and answers as the saving process did: the same labels and probabilities.
Each training entry (the README recipe, the labelled-pairs form, and the initialize/train entries
with model sizes of the caller's own) is followed by every ordinary call in turn, with a save
after each; a second process restores each save and answers the same titles."""
import textwrap

import numpy as np
import pytest

CALLS = ["none", "predict_single", "prediction_batch", "regular", "advanced", "advanced_labels", "async"]

SCRIPT = textwrap.dedent(
    """
    import contextlib, csv, io, json, os, sys
    import numpy as np
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, entry, role = sys.argv[1], sys.argv[2], sys.argv[3]
    CALLS = %r
    CLASSES = ["mail", "code editor", "terminal", "spreadsheet"]   # not in sorted order
    log = io.StringIO()
    answers = {}
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        data = [(t, lab) for t, lab in make_titles(500, 11) if lab in CLASSES]
        train, held = data[:120], data[120:136]
        label_map = {lab: i for i, lab in enumerate(CLASSES)}
        probes = [t for t, _ in held]

        def answer(p):
            np.random.seed(0)  # any draw an answer makes is the same in both processes
            rows = np.asarray(p.prediction_batch(probes), dtype=float)
            singles = [p.predict_single(t) for t in probes[:4]]
            counts = p.model3.pred_counts
            return {"rows": rows.tolist(), "labels": [s["prediction"] for s in singles],
                    "probs": [np.asarray(s["probabilities"], dtype=float).tolist() for s in singles],
                    "counters": None if counts is None else list(np.shape(counts))}

        def train_entry(p):
            titles = [t for t, _ in train]
            y = np.array([label_map[lab] for _, lab in train])
            if entry == "recipe":
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
                p.integrated_training(X=p.data_preparation(titles)[1], y=y, label_map=label_map)
            elif entry == "pairs":
                p.integrated_training(titles=train, label_map=label_map)
            else:
                p.label_map = dict(label_map)
                p.initialize_lstm_model(input_size=1, hidden_size=4, output_size=1)
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[8])
                X = p.data_preparation(titles)[1]
                assert p.train_mlp_model(X=X, y=y, label_map=label_map, train_epochs=30, lr=0.1, verbose=False)
                p.initialize_transformer_model(vocab_size=p.vocab_size, num_classes=len(label_map), d_model=8,
                                               n_heads=2)
                p.train_transformer(X=X, y=y, label_map=dict(label_map), d_model=8, train_epochs=1)
                p.train_lstm(raw_X=X[:, :4].reshape(-1, 4, 1), raw_Y=np.repeat((y / 3.0)[:, None], 4, axis=1),
                             train_epochs=2)

        def call(p, kind):
            if kind == "predict_single":
                p.predict_single(probes[5])
            elif kind == "prediction_batch":
                p.prediction_batch(probes[4:8])
            elif kind == "regular":
                cim.PipelinePredictionManager(p).regular_prediction_method(titles=probes[4:7], label_map=label_map,
                                                                           rules=[])
            elif kind == "advanced":
                cim.PipelinePredictionManager(p).advanced_prediction_method(probes[4:7], label_map, [])
            elif kind == "advanced_labels":
                with open("labelled.csv", "w", newline="") as f:
                    csv.writer(f).writerows([("title", "label")] + train[:24])
                m = cim.PipelinePredictionManager(p, "labelled.csv")
                m.advanced_prediction_method(probes[4:7], label_map, [])
            elif kind == "async":
                m = cim.PipelineAsyncManager(p, "PM", security_level=cim.SecurityLevel.DEVELOPMENT)
                m.config.max_cpu_percent = 100
                try:
                    assert m.start()
                    m.predict(probes[6])
                finally:
                    m.stop(timeout=5, force=True)

        if role == "train":
            p = cim.IntegratedPipeline(memory_name=entry)
            p.autonomous = True
            p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 15, 0.1, 1
            train_entry(p)
            for kind in CALLS:
                call(p, kind)
                p.save_weights(f"{entry}-{kind}")
                answers[kind] = answer(p)
        else:
            for kind in CALLS:
                p = cim.IntegratedPipeline(memory_name=f"{entry}-{kind}")
                p.autonomous = True
                loaded = p.load_model_memory()
                answers[kind] = dict(answer(p), loaded=bool(loaded[0]), report=p.storage.last_restore)
    with open(out + ".json", "w") as f:
        json.dump({"answers": answers, "log": log.getvalue()[-6000:]}, f, default=str)
    """ % (CALLS,)
)


@pytest.mark.parametrize("entry", ["recipe", "pairs", "own_sizes"])
def test_a_save_after_any_ordinary_call_restores_with_the_same_answers(run_role, entry):
    _, first = run_role(SCRIPT, "train", entry, "train")
    _, second = run_role(SCRIPT, "restore", entry, "restore")
    for kind in CALLS:
        want, got = first["answers"][kind], second["answers"][kind]
        report = got["report"]
        assert got["loaded"] is True and report["refused"] == {}, (kind, report, second["log"])
        assert {"pipeline_state", "lstm", "transformer", "mlp"} <= set(report["restored"]), (kind, report)
        assert got["labels"] == want["labels"], kind
        assert all(isinstance(name, str) for name in got["labels"]), got["labels"]
        np.testing.assert_allclose(got["rows"], want["rows"], rtol=0, atol=1e-12, err_msg=kind)
        np.testing.assert_allclose(got["probs"], want["probs"], rtol=0, atol=1e-12, err_msg=kind)
    # The advanced road's counters are the classes the model answers, with or without labels.
    for kind in CALLS[CALLS.index("advanced"):]:
        assert first["answers"][kind]["counters"] == [4], (kind, first["answers"][kind]["counters"])


@pytest.mark.parametrize("form", ["pairs", "recipe"])
def test_a_training_that_cannot_train_says_so_and_its_network_never_restores(tmp_path, monkeypatch, capsys, form):
    import CorvantisIntegratedModule as cim
    monkeypatch.setenv("CIM_DB_DIR", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    pairs = [("main.py - Visual Studio Code", "code"), ("Inbox - Mail", "mail"), ("chat - Slack", "chat")]
    label_map = {"code": 0, "mail": 1, "chat": 2}
    p = cim.IntegratedPipeline(memory_name="three")
    p.autonomous = True
    with pytest.raises(ValueError, match=r"^integrated_training needs at least 4 .* to train, got 3: "):
        if form == "pairs":
            p.integrated_training(titles=pairs, label_map=label_map)
        else:
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=3, hidden_layers=[8])
            p.integrated_training(X=p.data_preparation([t for t, _ in pairs])[1], y=np.array([0, 1, 2]),
                                  label_map=label_map)
    if form == "pairs":
        p.save_weights("three")
    else:
        # The MLP built for the recipe was never trained: its restore would refuse the save, so
        # the save raises and writes nothing.
        with pytest.raises(ValueError, match="never trained"):
            p.save_weights("three")
    again = cim.IntegratedPipeline(memory_name="three")
    again.autonomous = True
    again.load_model_memory()
    assert "mlp" not in again.storage.last_restore["restored"]
    assert again.model3 is None or all(layer.W is not None for layer in again.model3.layers)


LESSON = textwrap.dedent(
    """
    import builtins, contextlib, io, json, sys
    import numpy as np
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, form, role = sys.argv[1], sys.argv[2], sys.argv[3]
    CLASSES = ["mail", "code editor", "terminal"]
    log = io.StringIO()
    record = {}
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        data = [(t, lab) for t, lab in make_titles(400, 3) if lab in CLASSES][:90]
        label_map = {lab: i for i, lab in enumerate(CLASSES)}
        probes = [t for t, _ in make_titles(40, 9)][:8]
        p = cim.IntegratedPipeline(memory_name=form)
        p.autonomous = True
        if role == "train":
            p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 15, 0.1, 1
            if form == "pairs":
                p.integrated_training(titles=data, label_map=label_map)
            else:
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=3, hidden_layers=[64])
                X = p.data_preparation([t for t, _ in data])[1]
                p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in data]), label_map=label_map)
            explainer = p.ensemble.explainer
            details = {"input_text": probes[0], "final_label": "mail", "final_confidence": 0.01}
            # A label the models do not answer, then one they do, each typed at the console.
            for typed in ("holiday photos", "terminal"):
                builtins.input = lambda prompt="", typed=typed: typed
                explainer.supervised_learning = True
                mark = len(log.getvalue())
                explainer.analyze_with_feedback(details, probes[0], None, None, None, "why")
                record[typed] = {"lines": log.getvalue()[mark:].splitlines(), "label_map": dict(p.label_map),
                                 "learned": len(explainer.learned_from_feedback)}
            p.save_weights(form)
        else:
            loaded = p.load_model_memory()
            record["loaded"], record["report"] = bool(loaded[0]), p.storage.last_restore
        record["label_map"] = dict(p.label_map)
        np.random.seed(0)
        record["rows"] = np.asarray(p.prediction_batch(probes), dtype=float).tolist()
    with open(out + ".json", "w") as f:
        json.dump(dict(record, log=log.getvalue()[-6000:]), f, default=str)
    """
)


@pytest.mark.parametrize("form", ["pairs", "recipe"])
def test_a_lesson_leaves_the_label_map_and_the_models_agreeing(run_role, form):
    _, first = run_role(LESSON, "train", form, "train")
    label_map = {"mail": 0, "code editor": 1, "terminal": 2}
    refused, taught = first["holiday photos"], first["terminal"]
    assert refused["label_map"] == label_map and refused["learned"] == 0, first["log"]
    assert any(line.startswith("[-] Not learned: 'holiday photos' is not one of the labels") for line in
               refused["lines"]), refused["lines"]
    assert taught["label_map"] == label_map and taught["learned"] == 1, first["log"]
    assert "[✅] Learned: " in "\n".join(taught["lines"])
    _, second = run_role(LESSON, "restore", form, "restore")
    assert second["loaded"] is True and second["report"]["refused"] == {}, second["report"]
    assert second["label_map"] == label_map
    # The taught title answers its label in both; the first process answered it from the
    # lesson's stored row, which its later answers replaced in the memory the restart reads.
    first_rows, second_rows = np.asarray(first["rows"]), np.asarray(second["rows"])
    assert first_rows[0].argmax() == second_rows[0].argmax() == label_map["terminal"]
    np.testing.assert_allclose(second_rows[1:], first_rows[1:], rtol=0, atol=1e-12)
