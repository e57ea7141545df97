"""The pipeline's coercion entries: the family it shares with the MLP, and its own text
reader and width adapter."""
import numpy as np
import pytest


def test_float64_2d_passes_through_the_entries_unchanged(pipe):
    x = np.arange(6.0).reshape(2, 3)
    assert pipe._safe_to_2d_float(x) is x
    assert pipe._normalize_to_2d(x) is x
    assert pipe.shape_adaptation(x, 3) is x


@pytest.mark.parametrize("value, expected", [
    ([[1, 2, 3], [4, 5, 6], [7, 8, 9]], (3, 3)),        # every row and column kept
    (np.arange(15.0).reshape(3, 5), (3, 5)),
    ([[1, 2, 3], [4, 5]], (2, 3)),                      # ragged rows padded row by row
])
def test_no_sample_or_feature_is_dropped(pipe, value, expected):
    out = pipe._safe_to_2d_float(value)
    assert out.shape == expected and out.dtype == np.float64


def test_ragged_rows_are_padded_not_merged(pipe):
    out = pipe._safe_to_2d_float([[1, 2, 3], [4, 5]])
    np.testing.assert_array_equal(out, [[1, 2, 3], [4, 5, 0]])


@pytest.mark.parametrize("value", [None])
def test_unreadable_input_raises_value_error_naming_it(pipe, value):
    with pytest.raises(ValueError, match="cannot turn the input"):
        pipe._safe_to_2d_float(value)


@pytest.mark.parametrize("value, expected", [
    ("[1.5 2.5 ... 9.5]", [[1.5], [2.5], [9.5]]),        # every value stays, as a column
    ([[1, 2, 3], [4, 5, 6], [7, 8, 9]], [[1, 2, 3], [4, 5, 6], [7, 8, 9]]),
    ([[1, 2, 3, 4, 5]], [[1], [2], [3], [4], [5]]),
    (7, 7),
])
def test_safe_convert_keeps_every_value(pipe, value, expected):
    np.testing.assert_array_equal(pipe._safe_convert(value), expected)


def test_safe_convert_keeps_integer_dtype_and_refuses_bad_text(pipe):
    assert pipe._safe_convert([[1, 2], [3, 4]]).dtype.kind == "i"
    assert pipe._safe_convert("").shape == (0, 1)
    with pytest.raises(ValueError):
        pipe._safe_convert("1,2,3")


@pytest.mark.parametrize("shape, target, lines, out_shape", [
    ((10, 3), 5, ["[⚠️] shape_adaptation: X has 3 features, target is 5 — adapting columns only (rows=10 unchanged)",
                  "[=] shape_adaptation: PADDED 2 feature columns with zeros"], (10, 5)),
    ((10, 8), 5, ["[⚠️] shape_adaptation: X has 8 features, target is 5 — adapting columns only (rows=10 unchanged)",
                  "[⚠️] shape_adaptation: TRUNCATED 3 feature columns (8 → 5)"], (10, 5)),
    ((7,), 7, [], (1, 7)),
    ((7,), 5, ["[⚠️] shape_adaptation: X has 7 features, target is 5 — adapting columns only (rows=1 unchanged)",
               "[⚠️] shape_adaptation: TRUNCATED 2 feature columns (7 → 5)"], (1, 5)),
])
def test_shape_adaptation(pipe, capsys, shape, target, lines, out_shape):
    x = np.arange(np.prod(shape), dtype=float).reshape(shape) + 1
    out = pipe.shape_adaptation(x, target)
    assert capsys.readouterr().out.splitlines() == lines
    assert out.shape == out_shape
    keep = min(target, x.reshape(out_shape[0], -1).shape[1])
    np.testing.assert_array_equal(out[:, :keep], x.reshape(out_shape[0], -1)[:, :keep])
    assert not out[:, keep:].any()


def test_shape_adaptation_fallback(pipe, capsys):
    x = np.array([["a", "b", "c"], ["d", "e", "f"]], dtype=object)
    out = pipe.shape_adaptation(x, 2)
    assert out.shape == (2, 3) and (out == x).all()
    assert capsys.readouterr().out.splitlines()[-2:][1] == "[!] WARNING: This may pad shapes aggressively! "
    with pytest.raises(AttributeError):
        pipe.shape_adaptation([[1, 2]], 3)


@pytest.mark.parametrize("value, expected", [
    ("[1.5 2.5 ... 9.0]", [1.5, 2.5, 9.0]),
    (np.array(["[1 2]", "[3 4]"]), [1.0, 2.0, 3.0, 4.0]),
    (np.array(["1 nan NaN ... null 2"]), [1.0, np.nan, 2.0]),   # "nan" dropped, "NaN" kept
])
def test_sanitize_string_chars(pipe, value, expected):
    np.testing.assert_array_equal(pipe._sanitize_string_chars(value), expected)


def test_sanitize_string_chars_passes_other_values_and_refuses_bad_tokens(pipe):
    arr = np.ones(3)
    assert pipe._sanitize_string_chars(arr) is arr
    assert pipe._sanitize_string_chars(None) is None
    with pytest.raises(ValueError):
        pipe._sanitize_string_chars(np.array(["1.0, 2.0"]))
