"""Trainings on a handful of samples: each training entry either trains (with no validation
where the split leaves none) or refuses with a ValueError that says how many samples it needs,
before anything changes."""
import contextlib
import io

import numpy as np
import pytest

import CorvantisIntegratedModule as cim

LABEL_MAP = {"mail": 0, "code": 1, "chat": 2, "video": 3}
# Two titles per class: eight of them leave a held-out slice too small to hold every class.
PAIRS = [("Re: plan - ana@mail.test - Mail", "mail"), ("main.py - api - Code", "code"),
         ("ana, eli - Messenger", "chat"), ("Neon City - Video Player", "video"),
         ("Re: notes - ben@mail.test - Mail", "mail"), ("utils.py - notes - Code", "code"),
         ("ben, gus - Messenger", "chat"), ("Blue Night - Video Player", "video")]
WIDTH = 6


def rows(n):
    X = np.abs(np.random.default_rng(0).normal(size=(n, WIDTH)))
    return X, np.arange(n) % len(LABEL_MAP)


def pairs_call(entry, p, n):
    if entry == "integrated_training":
        return lambda: p.integrated_training(titles=PAIRS[:n], label_map=dict(LABEL_MAP))
    if entry == "train_mlp_model":
        p.initialize_mlp_model(input_dim=p.n_hash_dim, output_dim=len(LABEL_MAP), hidden_layers=[8])
        return lambda: p.train_mlp_model(titles=PAIRS[:n], rules=[], label_map=dict(LABEL_MAP), train_epochs=5)
    p.initialize_transformer_model(vocab_size=64, num_classes=len(LABEL_MAP), d_model=8, n_heads=2)
    return lambda: p.train_transformer(titles=PAIRS[:n], rules=[], label_map=dict(LABEL_MAP), d_model=8,
                                       train_epochs=2)


def rows_call(entry, p, n):
    X, y = rows(n)
    if entry == "integrated_training":
        return lambda: p.integrated_training(X=X, y=y, label_map=dict(LABEL_MAP))
    if entry == "train_mlp_model":
        p.initialize_mlp_model(input_dim=WIDTH, output_dim=len(LABEL_MAP), hidden_layers=[8])
        return lambda: p.train_mlp_model(X=X, y=y, label_map=dict(LABEL_MAP), train_epochs=5)
    p.initialize_transformer_model(vocab_size=64, num_classes=len(LABEL_MAP), d_model=8, n_heads=2)
    return lambda: p.train_transformer(X=X, y=y, label_map=dict(LABEL_MAP), d_model=8, train_epochs=2)


def snapshot(p):
    """What a training changes: the map, the encoders, the models' identity and weights."""
    weights = []
    for model in (p.model3, p.model2):
        layers = getattr(model, "layers", None) or []
        weights.append([np.array(layer.W, copy=True) for layer in layers if getattr(layer, "W", None) is not None])
        if model is not None and getattr(model, "output", None) is not None:
            weights.append(np.array(model.output, copy=True))
    kept = {name: getattr(p, name, None) for name in ("texts", "intents", "vocab_size", "_answer_models")}
    return {**kept, "label_map": dict(getattr(p, "label_map", None) or {}), "vocab": dict(getattr(p, "vocab", {})),
            "models": (p.model2, p.model3), "weights": weights}


def same(a, b):
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return np.array_equal(a, b)
    return a is b or a == b


# The fewest samples each entry takes: integrated_training holds some out to validate the models
# and weigh the ensemble's members; the MLP measures the spread of its samples before it trains;
# the Transformer (a classification) trains on what it is given.
NEEDS = {"integrated_training": 4, "train_mlp_model": 2, "train_transformer": 1}


@pytest.mark.parametrize("n", [0, 1, 3, 8])
@pytest.mark.parametrize("form", ["pairs", "rows"])
@pytest.mark.parametrize("entry", sorted(NEEDS))
def test_a_tiny_training_trains_or_refuses_naming_the_count(scratch_pipeline, entry, form, n):
    p = scratch_pipeline(f"tiny_{entry}_{form}_{n}", mlp_epochs=5, transformer_epochs=1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        call = (pairs_call if form == "pairs" else rows_call)(entry, p, n)
    before = snapshot(p)
    if n < NEEDS[entry]:
        with pytest.raises(ValueError, match=rf"^{entry} needs at least {NEEDS[entry]} .* to train, got {n}: "):
            with contextlib.redirect_stdout(out):
                call()
        after = snapshot(p)
        for key in before:
            assert same(before[key], after[key]), key
        return
    with contextlib.redirect_stdout(out):
        call()
    text = out.getvalue()
    assert "Training failed" not in text and "Training Failed" not in text, text[-3000:]
    assert not same(before["weights"], snapshot(p)["weights"])  # the models learned
