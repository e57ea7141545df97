"""One training run of the whole pipeline on a small title set, from the entries a user calls:
one held-out slice, every other title trains every model, then every title trains the models
that answer; labelled pairs train without rules;
the Transformer is weighed while it learns; nothing is computed only to be cut off."""
import contextlib
import io
import os
import re
import sys

import numpy as np
import pytest
from sklearn.feature_extraction.text import TfidfVectorizer
from sklearn.linear_model import LogisticRegression
from sklearn.pipeline import make_union

import CorvantisIntegratedModule as cim

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "..", "bench"))
from title_data import make_titles  # noqa: E402

KINDS = ["mail", "terminal", "game", "spreadsheet"]


def small_set(per_class=15, fresh=3):
    """60 titles of 4 classes (15 each), and 12 new titles of the same classes."""
    data = make_titles(1500, 11)
    by_kind = {k: [t for t, lab in data if lab == k] for k in KINDS}
    train = [(t, k) for k in KINDS for t in by_kind[k][:per_class]]
    new = [(t, k) for k in KINDS for t in by_kind[k][per_class:per_class + fresh]]
    return train, new


@pytest.fixture
def pipeline(scratch_pipeline):
    return scratch_pipeline("small_titles", 150, 12)


def spy(obj, name, seen):
    """Records the row count of every call of obj.<name>, then calls it."""
    real = getattr(obj, name)

    def recorded(rows, *args, **kwargs):
        seen.append(len(rows))
        return real(rows, *args, **kwargs)

    return recorded


def train_on(p, entry, train, label_map, monkeypatch):
    """Trains through `entry`; the rows each model trained on and the console text."""
    mlp_rows, transformer_rows = [], []
    real_train = cim.Transformer.train

    def transformer_train(self, input_ids_list, *args, **kwargs):
        transformer_rows.append(len(input_ids_list))
        return real_train(self, input_ids_list, *args, **kwargs)

    monkeypatch.setattr(cim.Transformer, "train", transformer_train)
    p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(KINDS), hidden_layers=[32])
    p.model3.train = spy(p.model3, "train", mlp_rows)
    sink = io.StringIO()
    with contextlib.redirect_stdout(sink):
        if entry.startswith("pairs"):
            p.integrated_training(titles=list(train), label_map=label_map)
        else:
            X = p.data_preparation([t for t, _ in train])[1]
            y = np.array([label_map[k] for _, k in train])
            p.integrated_training(X=X, y=y, label_map=label_map)
    out = sink.getvalue()
    assert "[>] Training failed" not in out and "[>] All Model Trained!" in out, out[-3000:]
    return mlp_rows, transformer_rows, out


@pytest.mark.parametrize("entry", ["pairs", "pairs, empty map", "features"])
def test_every_title_outside_the_held_out_slice_trains_every_model(pipeline, entry, monkeypatch):
    train, new = small_set()
    # Not in sorted order: names come from the map. An empty map is numbered from the pairs.
    label_map = {} if entry == "pairs, empty map" else {k: i for i, k in enumerate(reversed(KINDS))}
    caller_map = dict(label_map)
    caller_train = list(train)
    mlp_rows, transformer_rows, out = train_on(pipeline, entry, train, label_map, monkeypatch)
    held = int(re.search(r"Ensemble member weights from (\d+) labelled rows", out).group(1))
    # One held-out slice within the split's bounds (10%-30%), the rest trains both models.
    assert 0.1 * len(train) <= held <= 0.3 * len(train)
    assert mlp_rows[0] == len(train) - held and transformer_rows[0] == len(train) - held
    # Once the slice has weighed the members, every title trains the MLP, and the Transformer
    # too when the blend gives it weight.
    assert mlp_rows[1:] == [len(train)]
    weighted = pipeline.ensemble.member_weights["transformer"] > 0
    assert transformer_rows[1:] == ([len(train)] if weighted else [])
    assert label_map == caller_map and train == caller_train  # the caller's data is left alone
    if not label_map:
        assert pipeline.label_map == {k: i for i, k in enumerate(sorted(KINDS))}
    names = {i: k for k, i in pipeline.label_map.items()}
    with contextlib.redirect_stdout(io.StringIO()):
        rows = np.asarray(pipeline.prediction_batch([t for t, _ in new]))
    right = sum(names[int(i)] == k for i, (_, k) in zip(rows.argmax(axis=1), new))
    # Within one title of TF-IDF + LogisticRegression trained on the same 60 titles.
    vec = make_union(TfidfVectorizer(ngram_range=(1, 2)), TfidfVectorizer(analyzer="char_wb", ngram_range=(2, 5)))
    peer = LogisticRegression(max_iter=1000).fit(vec.fit_transform([t for t, _ in train]), [k for _, k in train])
    peer_right = sum(a == k for a, (_, k) in zip(peer.predict(vec.transform([t for t, _ in new])), new))
    assert right >= peer_right - 1, (right, peer_right)


@pytest.mark.parametrize("titles, message", [
    (["inbox - Mail", "bash - Terminal"], r"titles=\[\(title, label\), \.\.\.\].*rules=\[\(pattern, label\)"),
    ([("inbox - Mail", "mail"), ("ben, eli - Messenger", "chat")], r"labels \['chat'\] of the titles are not in"),
])
def test_titles_without_labels_the_map_knows_say_what_to_pass(pipeline, titles, message):
    with pytest.raises(ValueError, match=message):
        pipeline.integrated_training(titles=titles, label_map={"mail": 0, "terminal": 1})


def test_readme_recipe_computes_nothing_it_cuts_and_keeps_line_order(pipeline, monkeypatch):
    train, _ = small_set()
    label_map = {k: i for i, k in enumerate(KINDS)}
    _, _, out = train_on(pipeline, "features", train, label_map, monkeypatch)
    assert "TRUNCATED" not in out
    # The Transformer's lines come before the MLP's, as the driver's steps run.
    allowed = out.index("[=] Transformer Training")
    assert allowed < out.index("[>] All Model Trained!")
    # Training caches are let go once training ends; the model still answers.
    assert not [k for k, v in pipeline.model2.cache.items() if isinstance(v, np.ndarray)]
    with contextlib.redirect_stdout(io.StringIO()):
        assert np.isfinite(np.asarray(pipeline.prediction_batch(["inbox (3) - ana@mail.test - Mail"]))).all()


def test_a_transformer_that_changes_no_answer_stops_early(pipeline, monkeypatch):
    train, _ = small_set()
    label_map = {k: i for i, k in enumerate(KINDS)}
    pipeline.transformer_training_epochs = 40
    _, _, out = train_on(pipeline, "features", train, label_map, monkeypatch)
    stop = re.search(r"Transformer training ends after epoch (\d+)", out)
    # On these titles the MLP is far ahead and the measured ensemble weighs the Transformer 0:
    # its remaining epochs cannot change an answer, so they do not run.
    assert pipeline.ensemble.member_weights["transformer"] == 0.0
    assert stop and int(stop.group(1)) < 40, out[-3000:]
    epochs = [int(e) for e in re.findall(r"\[=\] Epoch (\d+) \| loss", out)]
    assert max(epochs) < int(stop.group(1))
