"""String-cell sanitising and the 2-D float coercion family, as the MLP carries them."""
import numpy as np
import pytest

from CorvantisIntegratedModule import MLP, Dense

NAN = float("nan")


@pytest.fixture
def mlp():
    return MLP()


# ---- _sanitize_string_chars -----------------------------------------------------------------

@pytest.mark.parametrize("x, expected", [
    ("[1 2 3]", [1.0, 2.0, 3.0]),
    ("  [0.5]  ", [0.5]),
    ("[0.1 0.2 ... 0.9]", [0.1, 0.2, 0.9]),
    ("1...5", [15.0]),
    ("", []),
    ("[]", []),
    (np.str_("[4 5]"), [4.0, 5.0]),
    (np.array(["[1 2]", "3 ..."]), [1.0, 2.0, 3.0]),
    (np.array([["1", "NaN"], ["null", "4"]]), [1.0, 4.0]),
    (np.array([b"7", b"8"]), [7.0, 8.0]),
    (np.array([], dtype=str), []),
])
@pytest.mark.parametrize("owner", [MLP, lambda: Dense(2, 2)])
def test_sanitize_reads_numbers_out_of_text(owner, x, expected):
    out = owner()._sanitize_string_chars(x)
    assert out.dtype == np.float64 and out.ndim == 1
    np.testing.assert_array_equal(out, expected)


def test_sanitize_reading_stops_at_a_comma(mlp):
    with pytest.warns(DeprecationWarning):
        np.testing.assert_array_equal(mlp._sanitize_string_chars("[1, 2, 3]"), [1.0])


def test_sanitize_keeps_a_lowercase_nan_and_refuses_words(mlp):
    assert np.isnan(mlp._sanitize_string_chars(np.array(["nan"]))[0])
    with pytest.raises(ValueError):
        mlp._sanitize_string_chars(np.array(["1", "x"]))


@pytest.mark.parametrize("x", [["1", "2"], 5, None, np.array([1.0, 2.0]), np.array(["a"], dtype=object), b"12"])
def test_sanitize_returns_other_values_as_they_came(mlp, x):
    assert mlp._sanitize_string_chars(x) is x


# ---- _normalize_to_2d ----------------------------------------------------------------------------

@pytest.mark.parametrize("shape, expected", [
    ((), (1, 1)), ((3,), (1, 3)), ((4, 5), (4, 5)), ((4, 1, 3), (4, 3)), ((2, 3, 4), (2, 12)),
    ((5, 1, 1), (5, 1)), ((1, 1, 6), (1, 6)), ((2, 3, 1, 4), (2, 12)),
])
def test_normalize_to_2d_shapes(mlp, shape, expected):
    x = np.arange(int(np.prod(shape)), dtype=np.int32).reshape(shape)
    out = mlp._normalize_to_2d(x)
    assert out.shape == expected and out.dtype == np.int32  # no dtype conversion
    np.testing.assert_array_equal(out.ravel(), x.ravel())


# ---- _pad_ragged_to_array --------------------------------------------------------------------------

@pytest.mark.parametrize("x, expected", [
    ([[1, 2, 3], [4], []], [[1, 2, 3], [4, 0, 0], [0, 0, 0]]),
    ([1, 2, 3], [[1], [2], [3]]),
    ([[[1, 2], [3, 4]], [5]], [[1, 2, 3, 4], [5, 0, 0, 0]]),
    ([[1, np.inf], [NAN]], [[1, np.inf], [NAN, 0]]),
])
def test_pad_ragged_rows(mlp, x, expected):
    out = mlp._pad_ragged_to_array(x)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("x", [[], [[], []]])
def test_pad_ragged_without_values_gives_none(mlp, x):
    assert mlp._pad_ragged_to_array(x) is None


@pytest.mark.parametrize("x, named", [([[1, "a"]], "list"), (5, "int")])
def test_pad_ragged_refuses_unreadable_rows(mlp, x, named):
    with pytest.raises(ValueError, match=rf"cannot turn the input into a 2-D float array \(got {named}"):
        mlp._pad_ragged_to_array(x)


# ---- _safe_to_2d -------------------------------------------------------------------------------

@pytest.mark.parametrize("x, expected", [
    ("[1 2 3]", [[1.0, 2.0, 3.0]]),
    (np.str_(" 4 5 "), [[4.0, 5.0]]),
    (7, [[7.0]]),
    ([[5.0]], [[5.0]]),
    ([1, 2, 3], [[1.0, 2.0, 3.0]]),
    ([[1, 2], [3]], [[1.0, 2.0], [3.0, 0.0]]),
    (np.arange(15).reshape(3, 5), np.arange(15.0).reshape(3, 5)),  # rows and columns are kept
    (np.arange(8).reshape(2, 1, 2, 2), np.arange(8.0).reshape(2, 4)),
    (np.array([[True, False]]), [[1.0, 0.0]]),
])
def test_safe_to_2d_deep_conversion(mlp, x, expected):
    out = mlp._safe_to_2d(x)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


@pytest.mark.parametrize("x", [None, "", "[]", "abc"])
@pytest.mark.filterwarnings("ignore:string or file could not be read to its end:DeprecationWarning")
def test_safe_to_2d_gives_none_for_no_numbers(mlp, x):
    assert mlp._safe_to_2d(x) is None


def test_safe_to_2d_goes_through_the_objects_own_padding():
    class Padded(MLP):
        def _pad_ragged_to_array(self, x):
            return np.full((1, 2), 9.0)
    np.testing.assert_array_equal(Padded()._safe_to_2d([[1, 2], [3]]), [[9.0, 9.0]])
    with pytest.raises(TypeError):
        MLP()._safe_to_2d({"a": 1})


# ---- _coerce_to_2d_float -------------------------------------------------------------------------

@pytest.mark.parametrize("x, expected, line", [
    ([[1, 2, 3], [4, 5]], [[1, 2, 3], [4, 5, 0]], "(lengths: {2, 3}) — padding to 3"),
    ([np.zeros(3), np.ones(5)], [[0, 0, 0, 0, 0], [1, 1, 1, 1, 1]], "(lengths: {3, 5}) — padding to 5"),
    ([[1, 2], 7], [[1, 2], [7, 0]], "(lengths: {1, 2}) — padding to 2"),
    ([[[1, 2], [3, 4]], [5]], [[1, 2, 3, 4], [5, 0, 0, 0]], "(lengths: {1, 2}) — padding to 4"),
    ([[1, 2], [3, 4]], [[1, 2], [3, 4]], None),
    ([1, 2, 3], [[1, 2, 3]], None),
    (np.array([1, 2], dtype=np.int64), [[1, 2]], None),
    ([], np.zeros((1, 0)), None),
    ([1, [2, 3]], [[1, 0], [2, 3]], None),
])
def test_coerce_pads_ragged_rows_row_by_row(mlp, capsys, x, expected, line):
    out = mlp._coerce_to_2d_float(x)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, np.asarray(expected, dtype=float))
    printed = capsys.readouterr().out
    assert printed == ("" if line is None else f"[=] CME_Encoder: ragged input detected {line}\n")


def test_coerce_edge_inputs(mlp):
    assert mlp._coerce_to_2d_float(None) is None
    with pytest.raises(ValueError, match=r"got list: \[\[1, 2\], \[3, 'abc'\]\]"):
        mlp._coerce_to_2d_float([[1, 2], [3, "abc"]])
    with pytest.raises(ValueError, match="got str: '1 2 3'"):
        mlp._coerce_to_2d_float("1 2 3")
    with pytest.raises(TypeError):
        mlp._coerce_to_2d_float({"a": 1})


# ---- _safe_to_2d_float ----------------------------------------------------------------------------

def test_safe_to_2d_float_fast_path_keeps_float_arrays(mlp):
    x = np.ones((4, 5))
    assert mlp._safe_to_2d_float(x) is x
    view = mlp._safe_to_2d_float(np.arange(3.0))
    assert view.shape == (1, 3)


@pytest.mark.parametrize("x, expected", [
    (np.array([[1, 2]]), [[1.0, 2.0]]),
    (7, [[7.0]]),
    ([1, None, 3], [[1.0, NAN, 3.0]]),
    (np.array([NAN, np.inf]), [[NAN, np.inf]]),
    (np.arange(48.0).reshape(6, 1, 8), np.arange(48.0).reshape(6, 8)),
    (np.arange(24.0).reshape(2, 3, 4), np.arange(24.0).reshape(2, 12)),
    (np.arange(5.0).reshape(5, 1, 1), np.arange(5.0).reshape(5, 1)),
    (np.array(["1", "2"]), [[1.0, 2.0]]),
])
def test_safe_to_2d_float_direct_conversion(mlp, capsys, x, expected):
    out = mlp._safe_to_2d_float(x)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)
    assert capsys.readouterr().out == ""


def test_safe_to_2d_float_ragged_rows(mlp, capsys):
    np.testing.assert_array_equal(mlp._safe_to_2d_float([[1, 2], [3]]), [[1.0, 2.0], [3.0, 0.0]])
    assert capsys.readouterr().out.splitlines() == [
        "[=] _to_2d_float: ragged input detected — padding to uniform shape",
        "[=] CME_Encoder: ragged input detected (lengths: {1, 2}) — padding to 2"]


def test_safe_to_2d_float_reads_text_through_the_robust_road(mlp, capsys):
    np.testing.assert_array_equal(mlp._safe_to_2d_float("1 2 3"), [[1.0, 2.0, 3.0]])
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "[=] _to_2d_float: ragged input detected — padding to uniform shape"
    assert lines[1].startswith("[!] _to_2d_float: unexpected error: ") and lines[1].endswith(" — using Robust method")


@pytest.mark.parametrize("x, named, lines", [
    (None, "NoneType", ["[!] _to_2d_float: unexpected error: [!] X samples is None! — using Robust method"]),
    ({"a": 1}, "dict", ["[=] _to_2d_float: type conversion failed — trying safe path",
                        "[!] _to_2d_float: unexpected error: float() argument must be a string or a real number, "
                        "not 'dict' — using Robust method"]),
])
def test_safe_to_2d_float_refuses_what_no_road_can_read(mlp, capsys, x, named, lines):
    with pytest.raises(ValueError, match=rf"^\[!\] _to_2d_float: cannot turn the input into a 2-D float array "
                                         rf"\(got {named}"):
        mlp._safe_to_2d_float(x)
    assert capsys.readouterr().out.splitlines() == lines


# ---- _convert_to_2d_float -------------------------------------------------------------------------

@pytest.mark.parametrize("x, expected", [
    (np.array([[1, 2], [3, 4]], dtype=np.int32), [[1.0, 2.0], [3.0, 4.0]]),
    ("[1 2 3]", [[1.0, 2.0, 3.0]]),
    ([[1, 2], [3]], [[1.0, 2.0], [3.0, 0.0]]),
    ([[1, 2], [3, 4]], [[1.0, 2.0], [3.0, 4.0]]),
    ([np.array([1.0, 2.0]), np.array(["3", "4"])], [[1.0, 2.0], [3.0, 4.0]]),
    ([1, 2, 3], [[1.0, 2.0, 3.0]]),
    (["4", "5"], [[4.0, 5.0]]),
    (3.5, [[3.5]]),
    (True, [[1.0]]),
])
def test_convert_routes_each_kind_of_input(mlp, x, expected):
    out = mlp._convert_to_2d_float(x)
    assert out.dtype == np.float64
    np.testing.assert_array_equal(out, expected)


def test_convert_edge_inputs(mlp):
    assert mlp._convert_to_2d_float("") is None
    with pytest.raises(Warning, match=r"^\[!\] X samples is None!$"):
        mlp._convert_to_2d_float(None)
    for x, named in (([], "list"), ({"k": 1}, "dict"), ([1, "x"], "list"), (["4 5"], "list")):
        with pytest.raises(ValueError, match=f"got {named}"):
            mlp._convert_to_2d_float(x)


def test_convert_goes_through_the_objects_own_methods():
    class Routed(MLP):
        def _coerce_to_2d_float(self, x):
            return "coerced"

        def _safe_to_2d(self, x):
            return "deep"
    r = Routed()
    assert r._convert_to_2d_float([[1, 2], [3]]) == "coerced"
    assert r._convert_to_2d_float("1 2") == "deep"
    assert r._safe_to_2d_float({"a": 1}) == "deep"
