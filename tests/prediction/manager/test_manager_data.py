import numpy as np
import pytest


@pytest.mark.parametrize(
    "X, y, lens, lines",
    [
        ([[1, 2], [3, 4], [5, 6]], [0, 1, 0], (3, 0, 3, 0, 0, 0),
         ["[⚠️] Only 3 samples — too few for a train/val split, returning all data as training set, no validation"]),
        (np.arange(10.0).reshape(10, 1), [0, 1] * 4, (3, 3, 3, 3, 2, 2),
         ["[⚠️] X/y sample count mismatch: X=10, y=8 — aligning to shorter length. This likely indicates an upstream "
          "bug where X and y became desynchronized; investigate the caller."]),
        (np.arange(5.0), [1, 2, 3], (3, 0, 3, 0, 0, 0), ["[⚠️] Only 3 samples — too few for a train/val split, "
                                                         "returning all data as training set, no validation"]),
        (np.arange(200.0).reshape(100, 2), [0] * 50 + [1] * 50, (72, 10, 72, 10, 18, 18), []),
        (np.arange(20.0).reshape(10, 2), [0] + [1] * 4 + [2] * 5, (4, 3, 4, 3, 3, 3),
         ["[⚠️] Cannot stratify: class(es) with length: 1 have fewer than 2 samples — falling back to non-stratified "
          "split"]),
        (np.arange(20.0).reshape(10, 2), [[3]] * 10, (4, 3, 4, 3, 3, 3),
         ["[⚠️] Cannot stratify: class(es) with length: 0 have fewer than 2 samples — falling back to non-stratified "
          "split"]),
    ],
    ids=["three-rows", "mismatch", "mismatch-then-small", "two-classes", "sparse-class", "one-class-column"],
)
def test_split_parts(manager, capsys, X, y, lens, lines):
    parts = manager._prepare_train_val_split(X, y)
    assert tuple(len(p) for p in parts) == lens
    assert all(parts[k].ndim == 2 for k in (0, 1, 4))
    assert all(np.ndim(p) == 1 for p in (parts[2], parts[3], parts[5]))
    out = capsys.readouterr().out.splitlines()
    for line in lines:
        assert line in out


def test_split_keeps_classes_and_repeats(manager):
    X = np.arange(200.0).reshape(100, 2)
    y = np.array([0] * 50 + [1] * 50)
    a = manager._prepare_train_val_split(X, y)
    b = manager._prepare_train_val_split(X, y)
    for p, q in zip(a, b):
        np.testing.assert_array_equal(p, q)
    X_train, X_test, y_train, y_test, X_val, y_val = a
    assert sorted(np.concatenate([y_train, y_test, y_val]).tolist()) == y.tolist()
    assert np.bincount(y_test).tolist() == [5, 5]
    assert all((X[int(r[0]) // 2] == r).all() for r in X_train)


def test_a_slice_too_small_for_every_class_is_drawn_without_stratifying(manager, capsys):
    X = np.arange(12.0).reshape(6, 2)
    y = np.array([0, 0, 1, 1, 2, 2])
    X_train, X_test, y_train, y_test, X_val, y_val = manager._prepare_train_val_split(X, y)
    assert ("[⚠️] Cannot stratify: 6 samples in 3 classes leave a held-out slice too small to hold one of each "
            "class — falling back to non-stratified split") in capsys.readouterr().out
    assert len(X_test) == 2 and sorted(np.concatenate([y_train, y_test, y_val]).tolist()) == y.tolist()


def test_split_failure_raises_warning(manager):
    X = np.arange(80.0).reshape(40, 2)
    y = np.arange(40) % 2
    with pytest.raises(Warning, match=r"^\[⚠️\] train_test_split failed even without stratify: .* — The model cant "
                                      r"learn with very Few Y Signals inside the sample,Cannot proceed with Training"):
        manager._prepare_train_val_split(X, y, min_frac=0.6, max_frac=0.7)


def test_split_reads_module_fraction_at_each_call(manager, monkeypatch):
    import CorvantisIntegratedModule as cim
    seen = []
    monkeypatch.setattr(cim, "dynamic_test_size",
                        lambda y, **kw: seen.append(kw) or 0.25, raising=False)
    parts = manager._prepare_train_val_split(np.arange(40.0).reshape(20, 2), [0, 1] * 10, 4, 0.05, 0.5)
    assert seen == [{"min_val_per_class": 4, "min_frac": 0.05, "max_frac": 0.5}]
    assert len(parts[1]) == 5 and len(parts[4]) == 5


@pytest.mark.parametrize(
    "vocab, y, words, intents, expected",
    [
        (None, [0, 1, 1, 0], False, None, "regression"),
        (None, [0, 1, 1, 0], False, ["a", "b", "c"], "classification"),
        (1, [0.5, 1.5], False, None, "regression"),
        (0, [0.5, 1.5] * 50, False, None, "classification"),
        (5, [0.5, 1.5] * 50, False, None, "regression"),
        (5, [0.5, 1.5] * 50, True, None, "classification"),
        (None, list(range(3)) * 334, False, None, "classification"),
        (None, [0.5] + [1] * 999, False, None, "regression"),
        (1, list(range(50)) * 20, False, None, "classification"),
        (None, list(range(50)) * 20, False, None, "classification"),
        (None, list(range(51)) * 20, False, None, "regression"),
        (None, [1] * 39 + [2], False, None, "classification"),
        (None, [1] * 19 + [float("nan")], False, None, "regression"),
    ],
)
def test_infer_target_type(manager, vocab, y, words, intents, expected):
    manager.pipeline.intents = intents
    assert manager.infer_target_type(vocab, y, words=words) == expected


def test_infer_target_type_empty_targets(manager):
    with pytest.raises(ZeroDivisionError):
        manager.infer_target_type(None, [])


@pytest.mark.parametrize(
    "y, n, expected",
    [
        ([2, 0, 1], 3, [[0, 0, 1], [1, 0, 0], [0, 1, 0]]),
        ([0.9, 2.7, -0.5], 3, [[1, 0, 0], [0, 0, 1], [1, 0, 0]]),
        ([[0.2, 0.3, 0.5]], 3, [[0.2, 0.3, 0.5]]),
        ([[1], [0]], 1, [[1.0], [0.0]]),
        ([[3], [0]], 4, [[0, 0, 0, 1], [1, 0, 0, 0]]),
        (2, 3, [[0, 0, 1]]),
    ],
)
def test_to_onehot(manager, y, n, expected):
    out = manager.to_onehot(y, n)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


def test_to_onehot_empty_and_copy(manager):
    assert manager.to_onehot([], 3).shape == (0, 3)
    m = np.ones((2, 3), dtype=int)
    out = manager.to_onehot(m, 3)
    out[0, 0] = 5
    assert m[0, 0] == 1


@pytest.mark.parametrize(
    "y, n, name, message",
    [
        (np.zeros((2, 2)), 3, "y", "y has 2 columns but there are 3 classes"),
        (np.zeros((2, 4)), 3, "y_val", "y_val has 4 columns but there are 3 classes"),
        ([0, 5], 3, "y_train", "y_train labels span 0..5 but there are only 3 classes"),
        ([0, 3], 3, "y", "y labels span 0..3 but there are only 3 classes"),
        ([-1, 1], 3, "y", "y labels span -1..1 but there are only 3 classes"),
    ],
)
def test_to_onehot_errors(manager, y, n, name, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        manager.to_onehot(y, n, name)


@pytest.mark.parametrize(
    "y, kwargs, expected",
    [
        ([0] * 40 + [1] * 20, {}, 0.25),
        ([0] * 100 + [1] * 3, {}, 0.3),
        ([0] * 200 + [1] * 80, {}, 0.1),
        ([0] * 17 + [1] * 30, {}, 5 / 17),
        ([0] * 16 + [1] * 30, {}, 0.3),
        ([0, 1], {"min_frac": 0.6, "max_frac": 0.4}, 0.4),
    ],
)
def test_dynamic_test_size(manager, y, kwargs, expected):
    out = manager.dynamic_test_size(y, **kwargs)
    assert type(out) is float and out == pytest.approx(expected)


@pytest.mark.parametrize("y, error", [([], ValueError), (5, TypeError)])
def test_dynamic_test_size_errors(manager, y, error):
    with pytest.raises(error):
        manager.dynamic_test_size(y)
