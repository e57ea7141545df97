"""What one training run leaves to answer with, tried from the entries a user calls: the pairs
form builds a network sized for hashed rows and answers new titles as well as the README's
recipe; once the held-out slice has chosen the member weights, its titles train the models
that answer, so a title seen only in that slice is learned."""
import contextlib
import io
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

KINDS = ["mail", "terminal", "game", "spreadsheet"]

@pytest.fixture
def make_pipeline(scratch_pipeline):
    """Fresh autonomous pipelines whose model stores live in tmp_path, at small settings."""
    return lambda name: scratch_pipeline(name, 150, 6)

def train(p, entry, pairs, label_map):
    """Trains through the pairs form or the README recipe; the console text."""
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        if entry == "pairs":
            p.integrated_training(titles=list(pairs), label_map=dict(label_map))
        else:
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
            X = p.data_preparation([t for t, _ in pairs])[1]
            p.integrated_training(X=X, y=np.array([label_map[k] for _, k in pairs]), label_map=dict(label_map))
    out = sink.getvalue()
    assert "[>] Training failed" not in out and "[>] All Model Trained!" in out, out[-3000:]
    return out

def weight_count(p):
    return sum(int(np.size(layer.W)) for layer in p.model3.layers)

def named_answers(p, titles):
    names = {i: k for k, i in p.label_map.items()}
    with contextlib.redirect_stdout(io.StringIO()):
        rows = np.asarray(p.prediction_batch(list(titles)))
    return [names[int(i)] for i in rows.argmax(axis=1)]

def test_pairs_form_sizes_its_network_for_hashed_rows_and_answers_as_well_as_the_recipe(make_pipeline):
    data = make_titles(408, 7)
    pairs, new = data[:108], data[108:]
    label_map = {k: i for i, k in enumerate(sorted({k for _, k in data}))}
    recipe, by_pairs = make_pipeline("recipe_titles"), make_pipeline("pairs_titles")
    train(recipe, "recipe", pairs, label_map)
    train(by_pairs, "pairs", pairs, label_map)
    # Left to itself the width formula grows with input width times classes (about a million
    # weights here): a network of the recipe's order serves a few hundred hashed rows.
    assert weight_count(by_pairs) <= 2 * weight_count(recipe)
    truth = [k for _, k in new]
    hits = {name: sum(a == k for a, k in zip(named_answers(p, [t for t, _ in new]), truth))
            for name, p in (("recipe", recipe), ("pairs", by_pairs))}
    assert hits["pairs"] >= hits["recipe"] - 2, hits

def test_a_network_the_caller_sized_is_kept_by_the_pairs_form(make_pipeline):
    p = make_pipeline("sized_titles")
    data = make_titles(120, 3)
    label_map = {k: i for i, k in enumerate(sorted({k for _, k in data}))}
    with contextlib.redirect_stdout(io.StringIO()):
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[24])
    train(p, "pairs", data, label_map)
    assert [np.shape(layer.W) for layer in p.model3.layers] == [(p.n_hash_dim, 24), (24, len(label_map))]

def odd_titles():
    """60 titles of 4 kinds (15 each); 12 of them (3 of each kind) carry another kind's label and
    a made-up word of their own, so nothing but that title itself can teach its label."""
    data = make_titles(1500, 11)
    by_kind = {k: [t for t, lab in data if lab == k] for k in KINDS}
    pairs = [(t, k) for k in KINDS for t in by_kind[k][:15]]
    odd = []
    for i, (title, kind) in enumerate(pairs):
        if i % 5 == 2:
            other = KINDS[(KINDS.index(kind) + 1 + i % 3) % len(KINDS)]
            word = "".join("bdfgklmnprstvz"[(i * 7 + j * 3) % 14] + "aeiou"[(i + j) % 5] for j in range(4))
            pairs[i] = (f"{word} {title}", other)
            odd.append(pairs[i])
    return pairs, odd

@pytest.mark.parametrize("entry", ["pairs", "recipe"])
def test_titles_of_the_held_out_slice_are_learned_by_the_models_that_answer(make_pipeline, entry):
    pairs, odd = odd_titles()
    label_map = {k: i for i, k in enumerate(KINDS)}
    p = make_pipeline("odd_titles_" + entry)
    out = train(p, entry, pairs, label_map)
    assert "labelled rows" in out  # a held-out slice weighed the members
    # Up to 30% of the titles serve the weighing first; every odd one is still answered by the
    # label it was taught, whichever part of the split it fell in.
    answers = named_answers(p, [t for t, _ in odd])
    wrong = [(t, k, a) for (t, k), a in zip(odd, answers) if a != k]
    assert not wrong, wrong
    with contextlib.redirect_stdout(io.StringIO()):
        single = [p.predict_single(t)["prediction"] for t, _ in odd]
    assert single == [k for _, k in odd]

def small_set(n_per_kind, seed=11):
    data = make_titles(4000, seed)
    return [(t, k) for k in KINDS for t in [t for t, lab in data if lab == k][:n_per_kind]]

def mlp_arrays(p):
    """Shape of every array the MLP holds (layers, their optimisers, the softmax), by path."""
    found = {}

    def walk(obj, path, depth):
        if isinstance(obj, np.ndarray):
            found[path] = obj.shape
        elif depth == 0:
            return
        elif isinstance(obj, dict):
            for k, v in obj.items():
                walk(v, f"{path}[{k!r}]", depth - 1)
        elif isinstance(obj, (list, tuple)):
            for i, v in enumerate(obj):
                walk(v, f"{path}[{i}]", depth - 1)
        elif hasattr(obj, "__dict__"):
            for k, v in vars(obj).items():
                walk(v, f"{path}.{k}", depth - 1)

    walk(p.model3, "model3", 5)
    return found

@pytest.mark.parametrize("entry", ["pairs", "recipe"])
def test_the_fit_keeps_no_array_that_grows_with_the_training_set(make_pipeline, entry):
    label_map = {k: i for i, k in enumerate(KINDS)}
    kept = []
    for n in (15, 30):
        p = make_pipeline(f"kept_{entry}_{n}")
        with contextlib.redirect_stdout(io.StringIO()):
            p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
        train(p, entry, small_set(n), label_map)
        kept.append(mlp_arrays(p))
        # The Transformer's cache keeps scalars only; its pass arrays went with the fit.
        assert not [k for k, v in p.model2.cache.items() if isinstance(v, np.ndarray)]
    # Twice the titles leave the same arrays: weights and optimiser state, no pass's rows.
    assert kept[0] == kept[1], {k: (kept[0].get(k), kept[1].get(k)) for k in set(kept[0]) | set(kept[1])
                                if kept[0].get(k) != kept[1].get(k)}
    assert "model3.layers[0].W" in kept[0]

@pytest.mark.parametrize("entry", ["pairs", "recipe"])
def test_the_final_pass_goes_on_from_the_trained_weights(make_pipeline, entry):
    pairs = small_set(15)
    label_map = {k: i for i, k in enumerate(KINDS)}
    p = make_pipeline("final_pass_" + entry)
    with contextlib.redirect_stdout(io.StringIO()):
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(label_map), hidden_layers=[64])
    mlp, calls = p.model3, []
    stock_train = mlp.train

    def recording_train(X, y, *args, **kwargs):
        start = [layer.W.copy() if layer.W is not None else None for layer in mlp.layers]
        out = stock_train(X, y, *args, **kwargs)
        calls.append((len(X), kwargs.get("epochs"), start, [layer.W.copy() for layer in mlp.layers]))
        return out

    mlp.train = recording_train
    train(p, entry, pairs, label_map)
    (n_first, _, _, trained), (n_all, epochs, start, _) = calls
    assert n_first < n_all == len(pairs)
    # The pass over every row starts where the held-out training ended, for a share of the epochs.
    assert all(np.array_equal(a, b) for a, b in zip(start, trained))
    assert epochs == p.mlp_training_epochs // 4

def test_a_title_without_a_word_gets_no_features_and_no_confident_answer(make_pipeline):
    pairs = small_set(15)
    p = make_pipeline("wordless")
    train(p, "pairs", pairs, {k: i for i, k in enumerate(KINDS)})
    blanks = ["", "   ", "\t\n"]
    worded = ["Inbox (3) - ana@mail.test - Mail", "Budget 2024.xlsx - Spreadsheet"]
    with contextlib.redirect_stdout(io.StringIO()):
        X = p.data_preparation(blanks + worded)[1]
        singles = [p.predict_single(t) for t in blanks]
        mixed = np.asarray(p.prediction_batch([blanks[0], worded[0], blanks[1], worded[1], blanks[0]]))
        alone = np.asarray(p.prediction_batch(worded))
    # Nothing is made up for a text without words; a worded text keeps its features.
    assert not X[:3].any() and X[3:].any(axis=1).all()
    flat = np.full(len(KINDS), 1 / len(KINDS))
    for record in singles:
        assert record["confidence"] < p.confidence_threshold, record
        np.testing.assert_allclose(record["probabilities"], flat)
    for row in mixed[[0, 2, 4]]:
        np.testing.assert_allclose(row, flat)
    # Worded titles in the same batch are answered as they are without the blank ones.
    np.testing.assert_allclose(mixed[[1, 3]], alone, rtol=0, atol=1e-12)
