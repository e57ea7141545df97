"""Every training entry's save restores in a new process with the same answers, by label name:
`integrated_training`, `train_mlp_model` (a fitted TF-IDF) and `transformer_utilities`, each given
a label map that is not in sorted order."""
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    sys.path.insert(0, BENCH)
    from title_data import make_titles
    out, entry, role = sys.argv[1], sys.argv[2], sys.argv[3]
    log = io.StringIO()
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        data = make_titles(240, 5)
        titles = [t for t, _ in data]
        labels = [lab for _, lab in data]
        # Not in sorted order, and not in the order the labels first appear.
        names = sorted(set(labels), key=lambda s: (len(s), s[::-1]))
        label_map = {lab: i for i, lab in enumerate(names)}
        train, held_out = titles[:200], titles[200:]
        y = np.array([label_map[v] for v in labels[:200]])
        p = cim.IntegratedPipeline(memory_name=entry)
        p.autonomous = True
        p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 10, 0.1, 1
        if role == "train":
            if entry == "integrated_training":
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
                p.integrated_training(X=p.data_preparation(train)[1], y=y, label_map=label_map)
            elif entry == "train_mlp_model":
                X = p.tfidf.fit_transform(train).toarray()
                p.label_map = label_map
                p.initialize_mlp_model(input_dim=X.shape[1], output_dim=len(label_map), hidden_layers=[16])
                assert p.train_mlp_model(X=X, y=y, label_map=label_map, train_epochs=40, lr=0.1, verbose=False)
            else:
                p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[16])
                p.transformer_utilities(X_provided=p.data_preparation(train)[1], y_true=y, label_map=label_map)
            p.save_weights(entry)
            loaded = None
        else:
            loaded = p.load_model_memory()
        if entry == "train_mlp_model":
            rows = np.asarray(p.mlp_predict(p.tfidf.transform(held_out).toarray()), dtype=float)
        else:
            rows = np.asarray(p.mlp_predict(held_out), dtype=float)
        named = [p.predict_single(t)["prediction"] for t in held_out[:8]]
    np.save(out, rows)
    with open(out + ".json", "w") as f:
        json.dump({"named": named, "loaded": None if loaded is None else bool(loaded[0]),
                   "report": getattr(p.storage, "last_restore", None), "label_map": p.label_map,
                   "log": log.getvalue()[-4000:]}, f, default=str)
    """
)


def run(run_role, entry, role):
    import numpy as np
    out, meta = run_role(SCRIPT, f"{role}.npy", entry, role)
    return np.load(out), meta


@pytest.mark.parametrize("entry", ["integrated_training", "train_mlp_model", "transformer_utilities"])
def test_each_training_entry_restores_with_the_same_answers_by_name(run_role, entry):
    import numpy as np
    first, first_meta = run(run_role, entry, "train")
    second, second_meta = run(run_role, entry, "restore")
    report = second_meta["report"]
    assert second_meta["loaded"] is True and report["refused"] == {}, second_meta["log"]
    assert {"pipeline_state", "mlp"} <= set(report["restored"]) and report["save"]["id"]
    np.testing.assert_array_equal(second, first)
    assert second_meta["named"] == first_meta["named"]
    assert all(isinstance(n, str) for n in second_meta["named"]), second_meta["named"]
    assert second_meta["label_map"] == first_meta["label_map"]
