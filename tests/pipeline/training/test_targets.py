import numpy as np
import pytest


@pytest.mark.parametrize(
    "vocab_size, y, words, intents, expected",
    [
        (50, [0, 1, 2] * 333 + [0], False, ["a", "b"], "classification"),
        (None, [0, 1, 2, 0, 1, 2, 0, 1, 2, 0], False, None, "regression"),
        (None, [0, 1, 2, 0, 1, 2, 0, 1, 2, 0], True, None, "classification"),
        (50, [0.5, 1.5] * 500, False, None, "regression"),
        (1, [0.5, 1.5] * 500, False, None, "classification"),
        (1, list(np.arange(60) + 0.5) * 16 + [0.5] * 40, True, None, "regression"),
        (1, [0.5, 1.5] * 500, True, None, "classification"),  # one hint at most
        (50, list(range(50)) * 20, False, None, "classification"),  # 50 values, ratio 0.05: not a sign
        (50, [[1, 0], [0, 1]] * 30, False, None, "classification"),
    ],
)
def test_infer_target_type(pipe, vocab_size, y, words, intents, expected):
    pipe.intents = intents
    assert pipe.infer_target_type(vocab_size, y, words=words) == expected


def test_infer_target_type_empty_divides_by_zero(pipe):
    with pytest.raises(ZeroDivisionError):
        pipe.infer_target_type(None, [])


@pytest.mark.parametrize(
    "y, n, expected",
    [
        ([0, 2, 1], 3, [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
        ([[0], [2], [1]], 3, [[1, 0, 0], [0, 0, 1], [0, 1, 0]]),
        ([[0.2, 0.8, 0.0]], 3, [[0.2, 0.8, 0.0]]),
        ([[1.0], [1.0]], 1, [[1.0], [1.0]]),
        ([0.9, 1.7], 3, [[1, 0, 0], [0, 1, 0]]),
    ],
)
def test_to_onehot(pipe, y, n, expected):
    out = pipe.to_onehot(y, n)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, np.array(expected, dtype=float))


def test_to_onehot_empty(pipe):
    assert pipe.to_onehot([], 4).shape == (0, 4)


@pytest.mark.parametrize(
    "y, n, name, message",
    [
        (np.zeros((4, 2)), 3, "y", "y has 2 columns but there are 3 classes"),
        ([0, 3], 3, "y", "y labels span 0..3 but there are only 3 classes"),
        ([-1, 0], 3, "y_val", "y_val labels span -1..0 but there are only 3 classes"),
    ],
)
def test_to_onehot_refuses(pipe, y, n, name, message):
    with pytest.raises(ValueError) as err:
        pipe.to_onehot(y, n, name)
    assert str(err.value) == message


@pytest.mark.parametrize(
    "y, mode, expected",
    [
        (np.eye(3), None, False),
        (np.zeros((0, 3)), None, False),
        ([0, 1, 2, 3], None, True),
        ([0, 1, 2, 3], "regression", False),
        ([0, 1, 2, 3], "classification", True),
        ([0, 1, 1, 0], None, False),
        ([[0.2, 0.8], [0.5, 0.5]], None, False),
        ([[1, 1, 0]], None, False),
        ([0.5, 2.5], None, True),
        ([1, 1, 1], None, False),
        ([1.0000005], None, False),
        ([[1e-7, 0.9999995]], None, False),
        ([[0.0, 1.0005]], None, False),  # out of range only: one issue
        ([[0.4, 0.6005]], None, False),  # non-binary only, sum within 1e-3
        ([[0.4, 0.602]], None, True),  # non-binary and a sum off by 2e-3
        ([[np.nan, 1.0]], None, True),
    ],
)
def test_validate_onehot(pipe, capsys, y, mode, expected):
    assert pipe._validate_onehot(y, mode=mode) is expected
    out = capsys.readouterr().out
    assert out == ("[>] [train()] y sample need one-hot encoding.\n" if expected else "")


def test_validate_onehot_context_and_scalar(pipe, capsys):
    pipe._validate_onehot([5, 7], context="evaluate")
    assert "[>] [evaluate] y sample need one-hot encoding." in capsys.readouterr().out
    with pytest.raises(Exception):
        pipe._validate_onehot(3.0)


@pytest.mark.parametrize(
    "counts, expected",
    [((10, 100), 0.3), ((60, 100), 0.1), ((25, 30), 0.2), ((50, 50), 0.1), ((16, 40), 0.3)],
)
def test_dynamic_test_size(pipe, counts, expected):
    y = np.repeat(np.arange(len(counts)), counts)
    assert pipe.dynamic_test_size(y) == pytest.approx(expected)


# The split --------------------------------------------------------------------------


def test_split_too_few_samples(pipe, capsys):
    parts = pipe._prepare_train_val_split(np.arange(6).reshape(3, 2), [0, 1, 0])
    assert "[⚠️] Only 3 samples — too few for a train/val split" in capsys.readouterr().out
    assert len(parts) == 6
    assert parts[0].shape == (3, 2) and parts[2].shape == (3,)
    assert parts[1].shape == parts[4].shape == (0, 2)
    assert parts[3].shape == parts[5].shape == (0,)
    parts = pipe._prepare_train_val_split(np.arange(8).reshape(4, 2), [0, 1, 0, 1])
    assert sum(len(p) for p in parts[:2] + parts[4:5]) == 4


def test_split_proportions_and_stratification(pipe, capsys):
    y = np.array([0] * 50 + [1] * 60)
    X = np.arange(110 * 2).reshape(110, 2)
    X_tr, X_te, y_tr, y_te, X_va, y_va = pipe._prepare_train_val_split(X, y)
    assert len(X_te) == 11  # t = 0.1
    assert len(X_va) == 20  # (110 - 11) * 0.2, rounded up
    assert len(X_tr) + len(X_te) + len(X_va) == 110
    assert sorted(np.bincount(y_te).tolist()) == [5, 6]  # stratified
    assert capsys.readouterr().out == ""
    again = pipe._prepare_train_val_split(X, y)
    for a, b in zip((X_tr, X_te, y_tr, y_te, X_va, y_va), again):
        np.testing.assert_array_equal(a, b)
    other = pipe._prepare_train_val_split(X, y, random_state=7)
    assert not np.array_equal(other[1], X_te)


@pytest.mark.parametrize(
    "y, line",
    [
        ([0, 1] + [2] * 30, "class(es) with length: 2 have fewer than 2 samples"),
        ([4] * 30, "class(es) with length: 0 have fewer than 2 samples"),
    ],
)
def test_split_without_stratification(pipe, capsys, y, line):
    parts = pipe._prepare_train_val_split(np.arange(len(y)), y)
    assert line in capsys.readouterr().out
    assert parts[0].ndim == 2 and parts[0].shape[1] == 1


def test_split_aligns_and_keeps_onehot(pipe, capsys):
    X = np.arange(12 * 3).reshape(12, 3)
    parts = pipe._prepare_train_val_split(X, np.arange(10) % 2)
    assert "X/y sample count mismatch: X=12, y=10 — aligning to shorter length" in capsys.readouterr().out
    assert sum(len(p) for p in (parts[0], parts[1], parts[4])) == 10
    y1h = np.eye(2)[np.arange(40) % 2]
    parts = pipe._prepare_train_val_split(np.arange(40), y1h)
    assert parts[2].shape[1] == parts[3].shape[1] == parts[5].shape[1] == 2
    col = pipe._prepare_train_val_split(np.arange(40), (np.arange(40) % 2).reshape(-1, 1))
    assert col[2].ndim == 1


def test_split_failure_is_warning(pipe):
    with pytest.raises(Warning) as err:
        pipe._prepare_train_val_split(np.arange(40), np.arange(40) % 2, min_frac=0.6, max_frac=0.7)
    assert str(err.value).startswith("[⚠️] train_test_split failed even without stratify: ")
    assert "make sure to have Y samples with proper shapes!" in str(err.value)


# Class-count reconciliation -------------------------------------------------------------


@pytest.mark.parametrize(
    "model_classes, y, width, line",
    [
        (3, [0, 1, 0], 3, "[=] Batch only contains 2/3 classes"),
        (3, [0, 1, 2, 3, 4], 5, "[⚠️] Batch contains 5 unique classes but model only supports 3 — expanding to 5"),
        (3, [0, 1, 2], 3, None),
        (0, [0, 1], 2, "[=] No existing model — initializing with 2 classes from this batch"),
        (5, ["2", "0", "1", "3", "4"], 5, None),
    ],
)
def test_initialize_model_encoding(pipe, capsys, monkeypatch, model_classes, y, width, line):
    pipe._get_num_classes = lambda label_map=None, mlp_probs=None: model_classes
    out = pipe.initialize_model_encoding(None, y)
    printed = capsys.readouterr().out
    assert out.shape == (len(y), width)
    np.testing.assert_array_equal(out.argmax(axis=1), [int(v) for v in y])
    assert (line in printed) if line else printed == ""


def test_initialize_model_encoding_out_of_range_row(pipe, capsys):
    pipe._get_num_classes = lambda label_map=None, mlp_probs=None: 2
    out = pipe.initialize_model_encoding(None, [0, 5, 5])
    assert "[⚠️] Label 5 out of range for 2 classes at sample 1 — skipping onehot assignment" in capsys.readouterr().out
    assert out[1].sum() == 0 and out[0, 0] == 1
