"""A training call restores the save under its memory name instead of training only when the
save was trained on the very same data: in a new process, the same titles and labels restore
the save (the skip line, no training); one title's label corrected trains, and the corrected
title answers its new label; a save that records no digest of its data restores by
`load_model_memory`, and a training call on it trains."""
import textwrap

import pytest

SCRIPT = textwrap.dedent(
    """
    import contextlib, io, json, sys
    import numpy as np
    out, data, action = sys.argv[1], sys.argv[2], sys.argv[3]
    # Four classes by the README recipe; one shop title is labelled video in the first data
    # and corrected to shop in the second.
    labelled = ([(f"{f}.py - {w} - Code", "code") for f in ("main", "utils", "app") for w in ("api", "plan", "notes")]
                + [(f"Re: {w} - {n}@mail.test - Mail", "mail") for w in ("budget", "plan", "notes")
                   for n in ("ana", "ben", "jo")]
                + [(f"{s} - Video Player", "video") for s in ("Neon City", "Blue Night", "Lost Road", "Old Friends",
                                                            "Silent Sea", "La Nuit", "Summer Rain", "Corazón")]
                + [(f"{s} - Online Shop - Cart", "shop") for s in ("Shoes", "Lamp", "Desk", "Kettle", "Chair",
                                                                 "Bike", "Jacket", "Mixer")])
    corrected = "Headphones - Online Shop - Cart"
    labelled.append((corrected, "shop" if data == "corrected" else "video"))
    label_map = {"mail": 0, "code": 1, "video": 2, "shop": 3}
    log = io.StringIO()
    with contextlib.redirect_stdout(log):
        import CorvantisIntegratedModule as cim
        np.random.seed(0)
        p = cim.IntegratedPipeline(memory_name="retrain")
        p.autonomous = True
        p.mlp_training_epochs, p.mlp_lr, p.transformer_training_epochs = 40, 0.1, 1
        loaded = None
        if action == "load":
            loaded = bool(p.load_model_memory()[0])
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[32])
        X = p.data_preparation([t for t, _ in labelled])[1]
        p.integrated_training(X=X, y=np.array([label_map[lab] for _, lab in labelled]), label_map=label_map)
        if action == "save_without_digest":
            p._trained_on = None  # as a save of an earlier release: no digest of its data
        if action.startswith("save"):
            p.save_weights(p.memory_name)
        answer = p.predict_single(corrected)
        rows = np.asarray(p.mlp_predict([t for t, _ in labelled]), dtype=float)
    text = log.getvalue()
    np.save(out, rows)
    with open(out + ".json", "w") as f:
        json.dump({"loaded": loaded, "answer": answer["prediction"], "text": text[-6000:],
                   "skipped": "Training is skipped" in text, "trained": "[>] Initiating Training..." in text,
                   "other_data": "were trained on other data than this call's" in text,
                   "no_digest": "does not show which data it was trained on" in text}, f)
    """
)

SKIP = ("[>] Proper Models Weights loaded: True, Training is skipped: the weights stored under memory name "
        "'retrain' answer these classes and were trained on this very data.")


def run(run_role, step, data, action):
    import numpy as np
    out, meta = run_role(SCRIPT, f"{step}.npy", data, action)
    return np.load(out), meta


def test_a_retraining_on_corrected_titles_trains_and_the_same_titles_restore(run_role):
    import numpy as np
    first_rows, first = run(run_role, "first", "original", "save")
    assert first["trained"] and not first["skipped"] and first["answer"] == "video", first["text"]

    # The same data in a new process: the save stands in for the training.
    same_rows, same = run(run_role, "same", "original", "none")
    assert SKIP in same["text"] and not same["trained"], same["text"]
    np.testing.assert_array_equal(same_rows, first_rows)

    # One label corrected: the call trains on it, and the corrected title answers its label.
    _, fixed = run(run_role, "fixed", "corrected", "save")
    assert fixed["other_data"] and fixed["trained"] and not fixed["skipped"], fixed["text"]
    assert fixed["answer"] == "shop"

    # Its save now stands for the corrected data: that data restores, the first data trains.
    _, again = run(run_role, "again", "corrected", "none")
    assert again["skipped"] and not again["trained"] and again["answer"] == "shop", again["text"]
    _, back = run(run_role, "back", "original", "none")
    assert back["other_data"] and back["trained"] and not back["skipped"], back["text"]


def test_a_save_without_a_digest_restores_and_a_training_call_on_it_trains(run_role):
    _, first = run(run_role, "first", "original", "save_without_digest")
    assert first["trained"], first["text"]
    _, later = run(run_role, "later", "original", "load")
    assert later["loaded"] is True, later["text"]
    assert later["no_digest"] and later["trained"] and not later["skipped"], later["text"]
