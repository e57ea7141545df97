"""Both Transformer models survive pickle and joblib with every parameter, their settings
and their memories; the forward cache stays behind (but for the blend weight the next pass
reads); the copy predicts and trains on exactly as the original does."""
import copy
import io
import pickle

import joblib
import numpy as np
import pytest

import CorvantisIntegratedModule as cim

IDS = np.array([[3, 5, 1, 0], [2, 4, 6, 7]])
Y = np.eye(3)[[2, 0]]


def pickle_trip(obj):
    return pickle.loads(pickle.dumps(obj))


def joblib_trip(obj):
    buf = io.BytesIO()
    joblib.dump(obj, buf)
    buf.seek(0)
    return joblib.load(buf)


def arrays(m):
    return {k: v for k, v in vars(m).items() if isinstance(v, np.ndarray)}


def trained(kind):
    np.random.seed(0)
    if kind == "Transformer":
        m = cim.Transformer(11, d_model=8, n_heads=2, num_classes=3, attn_dropout=0.1)
    else:
        m = cim.KNNAugmentedTransformer(11, d_model=8, n_heads=2, num_classes=3, memory_k=2,
                                        memory_metric="cosine")
    m.train([IDS[:1], IDS[1:]], [Y[:1], Y[1:]], epochs=3)
    return m


@pytest.mark.parametrize("kind", ["Transformer", "KNNAugmentedTransformer"])
@pytest.mark.parametrize("trip", [pickle_trip, joblib_trip, copy.deepcopy])
def test_round_trip_keeps_parameters_settings_and_predictions(kind, trip):
    m = trained(kind)
    _, probs, _ = m.predict(IDS)
    before = {k: v.copy() for k, v in arrays(m).items()}
    assert m.cache  # the last pass left its cache

    c = trip(m)
    assert type(c) is type(m) and c is not m
    assert m.cache and m.__dict__.keys() == c.__dict__.keys()  # the original keeps what it had
    assert c.cache == {"alpha": m.cache["alpha"]}
    for k, v in before.items():
        np.testing.assert_array_equal(getattr(c, k), v, err_msg=k)
        np.testing.assert_array_equal(getattr(m, k), v, err_msg=k)
    for k in ("d_model", "n_heads", "attn_dropout_rate", "transformer_lr", "weight_decay", "task", "encoded"):
        assert getattr(c, k) == getattr(m, k)
    if kind == "KNNAugmentedTransformer":
        assert c.memory is not m.memory and type(c.memory) is cim.PerHeadMemory
        assert c.memory.metric == "cosine" and c.memory.memory_k == m.memory.memory_k
        assert c.memory._count == m.memory._count and sum(c.memory._count) > 0
        for hc, hm in zip(c.memory.values, m.memory.values):
            np.testing.assert_array_equal(np.array(hc), np.array(hm))
        for ic, im in zip(c.memory.indices, m.memory.indices):
            assert ic.to_dict() == im.to_dict()
    _, probs_c, _ = c.predict(IDS)
    np.testing.assert_array_equal(probs_c, probs)


@pytest.mark.parametrize("kind", ["Transformer", "KNNAugmentedTransformer"])
def test_copy_trains_on_like_the_original(kind):
    m = trained(kind)
    c = pickle_trip(m)
    for model in (m, c):
        np.random.seed(5)
        model.train([IDS[:1], IDS[1:]], [Y[:1], Y[1:]], epochs=2)
    for k, v in arrays(m).items():
        np.testing.assert_array_equal(getattr(c, k), v, err_msg=k)
    if kind == "KNNAugmentedTransformer":
        assert c.memory._count == m.memory._count
    np.testing.assert_array_equal(c.predict(IDS)[1], m.predict(IDS)[1])


def test_unpickling_leaves_the_global_generator_alone():
    blob = pickle.dumps(trained("KNNAugmentedTransformer"))
    np.random.seed(3)
    expect = np.random.rand(4)
    np.random.seed(3)
    pickle.loads(blob)
    np.testing.assert_array_equal(np.random.rand(4), expect)


def test_fitted_target_memory_travels_with_the_model():
    np.random.seed(0)
    m = cim.Transformer(5, d_model=16, n_heads=2, num_classes=1, n_features=2, task="regression")
    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 4, 2))
    y = X[:, :, 0].mean(1) * 2
    m.fit_target_memory(X[:90], y[:90], X[90:], y[90:], verbose=False)
    c = joblib_trip(m)
    assert c.target_memory_cfg == m.target_memory_cfg and c.target_memory_fp == m.target_memory_fp
    np.testing.assert_array_equal(c.target_memory.keys, m.target_memory.keys)
    np.testing.assert_array_equal(c.predict_with_memory(X[90:]), m.predict_with_memory(X[90:]))
