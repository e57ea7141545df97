import numpy as np
import pandas as pd
import pytest


def _table(rows=10):
    t = np.arange(rows, dtype=float)
    return pd.DataFrame({"a": t * 2.0 + 1.0, "b": (t % 3) * 10.0, "c": -t})


@pytest.mark.parametrize("rows, window, horizon, n", [(10, 4, 1, 6), (10, 4, 3, 4), (7, 4, 3, 1), (6, 4, 3, 0)])
def test_create_sequences_windows(manager, rows, window, horizon, n):
    data = np.arange(rows * 3, dtype=float).reshape(rows, 3)
    X, y = manager.create_sequences(data, window, horizon)
    assert X.dtype == y.dtype == np.float32
    if n == 0:
        assert X.shape == y.shape == (0,)
        return
    assert X.shape == (n, window, 3) and y.shape == (n, horizon)
    for k in range(n):
        np.testing.assert_array_equal(X[k], data[k:k + window])
        np.testing.assert_array_equal(y[k], data[k + window:k + window + horizon, 0])


def test_create_sequences_target_column_and_bad_index(manager):
    data = np.arange(30, dtype=float).reshape(10, 3)
    _, y = manager.create_sequences(data, 4, target_col=-1)
    assert y[0, 0] == data[4, 2]
    with pytest.raises(IndexError):
        manager.create_sequences(data, 4, target_col=3)


@pytest.mark.parametrize("horizon, n", [(1, 7), (2, 6)])
def test_prepare_dataset_shapes_and_normalisation(manager, horizon, n):
    df = _table()
    X, y, config = manager.prepare_dataset(df, ["b", "a"], "a", 3, horizon)
    assert config is manager.config and config.target_col_idx == 1
    assert X.shape == (n, 3, 2) and y.shape == (n, horizon)
    data = df[["b", "a"]].values.astype(np.float32)
    norm = (data - data.mean(axis=0)) / data.std(axis=0)
    np.testing.assert_allclose(X[0], norm[0:3], rtol=1e-5)
    np.testing.assert_allclose(y[:, 0], norm[3:3 + n, 1], rtol=1e-5)
    np.testing.assert_allclose(config.unnormalize_target(y[:, -1]), df["a"].values[2 + horizon:2 + horizon + n],
                               rtol=1e-5)


def test_prepare_dataset_too_few_rows_still_replaces_config(manager):
    manager.prepare_dataset(_table(), ["a", "b"], "a", 3)
    X, y, config = manager.prepare_dataset(_table(3), ["a", "c"], "c", 3)
    assert X.size == 0 and y.size == 0
    assert manager.config is config and config.feature_cols == ["a", "c"]


@pytest.mark.parametrize("df, cols, window", [(None, ["a"], 3), (_table(), None, 3), (_table(), ["a"], None)])
def test_prepare_dataset_guard(manager, df, cols, window):
    with pytest.raises(ValueError, match=r"^\[>\] Some samples is missing! cannot create Dataset for regression Tasks!$"):
        manager.prepare_dataset(df, cols, "a", window)
    assert manager.config is None


def test_target_outside_columns_keeps_previous_config(manager):
    _, _, first = manager.prepare_dataset(_table(), ["a", "b"], "a", 3)
    with pytest.raises(ValueError, match="is not in list"):
        manager.prepare_dataset(_table(), ["a", "b"], "c", 3)
    assert manager.config is first


def test_constant_column_gives_finite_windows(manager):
    df = _table()
    df["k"] = 4.0
    X, y, config = manager.prepare_dataset(df, ["a", "k"], "k", 3)
    assert np.isfinite(X).all() and np.isfinite(y).all()
    assert config.std[1] == 1.0 and (y == 0.0).all()
    assert config.unnormalize_target(y[0]) == pytest.approx([4.0])
