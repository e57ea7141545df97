"""What the fit's member weights and answers are on two seeded small title sets: one where the
measured blend weighs the Transformer beside the MLP, and one where only the MLP earns weight.
The values were measured before the fit learned to stop a member early; a fit that spends less
time on members weighed 0 must still come to the same weights and answers."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

BLENDED = ["video call", "terminal", "mail", "video call", "game", "settings", "chat", "web page", "chat", "chat",
           "calendar", "chat", "chat", "game", "terminal", "terminal", "terminal", "chat", "game", "document"]
MLP_ONLY = ["spreadsheet", "terminal", "calendar", "calendar", "terminal", "code editor", "chat", "terminal",
            "code editor", "chat", "mail", "chat", "chat", "chat", "terminal", "terminal", "settings", "chat", "chat",
            "code editor"]


@pytest.mark.parametrize("mlp_epochs, weights, answers, first_row", [
    # Five MLP epochs leave it as weak as the Transformer: the blend of both gets more right.
    (5, {"transformer": 0.4, "mlp": 0.6, "lstm": 0.0}, BLENDED,
     [0.070853, 0.072602, 0.071371, 0.072386, 0.069533, 0.069975, 0.072592, 0.070208, 0.069414, 0.072278,
      0.071012, 0.073092, 0.073545, 0.07114]),
    (30, {"transformer": 0.0, "mlp": 1.0, "lstm": 0.0}, MLP_ONLY,
     [0.076343, 0.081308, 0.073147, 0.075013, 0.060034, 0.071729, 0.068991, 0.061521, 0.058673, 0.072075,
      0.085861, 0.083968, 0.063516, 0.067822]),
], ids=["transformer and mlp weighted", "mlp alone weighted"])
def test_member_weights_and_answers_of_a_seeded_small_fit(scratch_pipeline, mlp_epochs, weights, answers,
                                                          first_row):
    data = make_titles(60, seed=3)
    new = [t for t, _ in make_titles(20, seed=9)]
    label_map = {k: i for i, k in enumerate(sorted({k for _, k in data}))}
    p = scratch_pipeline("kept_weights_%d" % mlp_epochs, mlp_epochs, 12)
    with contextlib.redirect_stdout(io.StringIO()):
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[32], seed=0)
        X = p.data_preparation([t for t, _ in data])[1]
        p.integrated_training(X=X, y=np.array([label_map[k] for _, k in data]), label_map=label_map)
        rows = np.asarray(p.prediction_batch(new))
    assert p.ensemble.member_weights == weights
    names = {i: k for k, i in label_map.items()}
    assert [names[int(i)] for i in rows.argmax(axis=1)] == answers
    np.testing.assert_allclose(rows[0], first_row, atol=2e-6)


def test_a_replaced_scorer_is_asked_at_every_call_and_the_fit_comes_out_the_same(scratch_pipeline):
    # The fit measures the scores of one array once with the package's own scorers; a scorer
    # the caller put on the pipeline is asked each time, and it changes no weight or answer.
    data = make_titles(60, seed=3)
    new = [t for t, _ in make_titles(20, seed=9)]
    label_map = {k: i for i, k in enumerate(sorted({k for _, k in data}))}
    results = []
    for replaced in (False, True):
        p = scratch_pipeline("scores_once_%d" % replaced, 30, 12)
        asked = []
        if replaced:
            for name in ("anisotropy_measurement", "CME_Encoder"):
                stock = getattr(p, name)

                def scorer(x, _stock=stock, _name=name):
                    asked.append((_name, id(x)))
                    return _stock(x)

                setattr(p, name, scorer)
        with contextlib.redirect_stdout(io.StringIO()):
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[32], seed=0)
            X = p.data_preparation([t for t, _ in data])[1]
            p.integrated_training(X=X, y=np.array([label_map[k] for _, k in data]), label_map=label_map)
            rows = np.asarray(p.prediction_batch(new))
        results.append((dict(p.ensemble.member_weights), rows, asked))
    (weights, rows, _), (weights_r, rows_r, asked) = results
    assert weights_r == weights
    np.testing.assert_array_equal(rows_r, rows)
    # The training sequences are scored by the gate, the driver and the Transformer's check.
    assert max(asked.count(a) for a in asked if a[0] == "anisotropy_measurement") >= 3
    assert max(asked.count(a) for a in asked if a[0] == "CME_Encoder") >= 2
