/*
 * Turns Python input into 2-D float64 arrays by three roads: a direct NumPy conversion, row-by-row
 * reading with zero-padding, and parsing numbers out of text. safe_to_2d_float tries the direct
 * road first and falls back on errors, while convert_to_2d_float inspects the input before
 * choosing and serves as its last resort. The entries reach one another by attribute name on self,
 * so the bound object must carry those underscore-named methods. A ValueError from NumPy is the
 * usual signal to try the padding road, and None passed between entries means that no values were
 * found. The cached numpy module is the one piece of shared state.
 */
#include "core/coerce.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/pyutil.hpp"

namespace cim::coerce {
namespace {

// The module reference is released into a raw static pointer and kept for the life of the process;
// a static py::object could drop it after the interpreter has shut down. When the import throws,
// the pointer stays null and the next call tries again.
py::object np_mod() {
    static PyObject *mod = nullptr;
    if (!mod) mod = py::module_::import("numpy").release().ptr();
    return py::reinterpret_borrow<py::object>(mod);
}
py::object f64() { return np_mod().attr("float64"); }
// asarray hands back the same array when x is already float64, so the result can share memory with
// the caller's data.
py::object asarray_f64(py::handle x) { return np_mod().attr("asarray")(x, py::arg("dtype") = f64()); }

bool is_ndarray(py::handle x) { return py::isinstance<py::array>(x); }
bool is_text(py::handle x) { return PyUnicode_Check(x.ptr()); }  // str, its subclasses, np.str_
bool is_list_or_tuple(py::handle x) { return PyList_Check(x.ptr()) || PyTuple_Check(x.ptr()); }

// arr must already be known to be an ndarray: reinterpret_borrow checks nothing.
char kind_of(py::handle arr) { return py::reinterpret_borrow<py::array>(arr).dtype().kind(); }
// np.issubdtype(dtype, np.floating) or np.issubdtype(dtype, np.integer)
bool numeric_kind(py::handle arr) {
    // 'm' (timedelta64) is listed because NumPy ranks it under its signed integers. Bool, complex
    // and object arrays are not numeric here and take the deep conversion instead.
    const char k = kind_of(arr);
    return k == 'f' || k == 'i' || k == 'u' || k == 'm';
}
// Object arrays do not count, even when their cells are str.
bool character_kind(py::handle arr) {
    const char k = kind_of(arr);
    return k == 'U' || k == 'S';
}

// With copy=False a float64 array comes back as itself, so what is built on it may be a view of
// the caller's array.
py::object astype_f64_nocopy(py::handle arr) { return arr.attr("astype")(f64(), py::arg("copy") = false); }

py::object builtin_max(py::handle v) { return cim::builtin("max")(v); }

py::object call(py::handle self, const char *name, py::handle arg) { return self.attr(name)(arg); }

std::string type_name(py::handle x) { return py::str(py::type::handle_of(x).attr("__name__")).cast<std::string>(); }

// ValueError naming the input, chained to the error that ended the last road (if any).
[[noreturn]] void raise_unreadable(const char *who, py::handle x, const py::object &cause) {
    // The message is built before any Python error is set, because type_name and short_repr call
    // into the interpreter, which must not run with an error pending.
    std::string msg = std::string("[!] ") + who + ": cannot turn the input into a 2-D float array (got " +
                      type_name(x) + ": " + short_repr(x) + ")";
    if (cause) {
        // raise_from takes the pending error as the cause of the new one, so the caught exception
        // has to be put back first.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(cause.ptr())), cause.ptr());
        py::raise_from(PyExc_ValueError, msg.c_str());
    } else {
        PyErr_SetString(PyExc_ValueError, msg.c_str());
    }
    throw py::error_already_set();
}

// Raises Warning as a real exception instead of going through the warnings module. It is neither a
// ValueError nor a TypeError, so handlers that look for those let it through.
[[noreturn]] void raise_warning(const char *msg) {
    PyErr_SetString(PyExc_Warning, msg);
    throw py::error_already_set();
}

// A null err matches nothing.
bool matches(const py::object &err, PyObject *type) {
    return err && PyErr_GivenExceptionMatches(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), type);
}

// Each row of x read as float64 and flattened. Raises ValueError naming x when x cannot be
// iterated or a row cannot be read as numbers.
std::vector<py::array> read_rows(const char *who, py::handle x) {
    std::vector<py::array> rows;
    py::object err;
    // ravel makes a scalar a row of one value and flattens a nested row, so [[1, 2], 3] gives rows
    // of sizes 2 and 1. A row that is itself ragged cannot be read and fails the whole input.
    bool ok = guarded(
        [&] {
            for (py::handle row : x) rows.emplace_back(asarray_f64(row).attr("ravel")());
        },
        err);
    if (!ok) {
        // Only errors that speak of the content become the named ValueError; others, such as
        // MemoryError, are raised again with their own type.
        if (matches(err, PyExc_ValueError) || matches(err, PyExc_TypeError)) raise_unreadable(who, x, err);
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
    return rows;
}

// Rows left-aligned into a zero matrix of the given width.
py::array pad_rows(const std::vector<py::array> &rows, py::ssize_t width) {
    // width must be at least the size of the longest row, or the copy below would run past its
    // row. Rows [1, 2, 3] and [4] with width 3 give [1, 2, 3] and [4, 0, 0].
    py::array_t<double> out({py::ssize_t(rows.size()), width});
    double *dst = out.mutable_data();
    // A new array_t holds uninitialised memory, so the cells the rows do not reach must be zeroed
    // here.
    std::fill(dst, dst + rows.size() * std::size_t(width), 0.0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto row = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(rows[i]);
        std::copy(row.data(), row.data() + row.size(), dst + i * std::size_t(width));
    }
    return out;
}

// Gives 0 both for no rows and for rows that are all empty.
py::ssize_t widest(const std::vector<py::array> &rows) {
    py::ssize_t w = 0;
    for (const auto &r : rows) w = std::max(w, py::ssize_t(r.size()));
    return w;
}

}  // namespace

const char *const kSafeTo2dFloatDoc =
    "Turn any input into a 2-D float64 array with one row per sample.\n\n"
    "The direct array conversion is attempted first: it is the fast path for normal input. Ragged\n"
    "rows and text are handled only when it fails, so that valid input is never over-inspected\n"
    "into a None. The adaptive gate is the last resort; input that no road can read raises\n"
    "ValueError naming what it got.";

const char *const kCoerceDoc =
    "Ragged nested sequences as a 2-D float64 array.\n\n"
    "NumPy 1.24 and later raise ValueError when asarray meets a ragged list without\n"
    "dtype=object. This method detects rows of different lengths itself, before NumPy sees them,\n"
    "and zero-pads them row by row, so such input is handled the same way on every platform and\n"
    "NumPy version. Rows of one length are converted directly.";

const char *const kConvertDoc =
    "Adaptive gate: inspect the input first and send it down the one road that suits it.\n\n"
    "- ragged input (sequences of variable length), which NumPy would reject: _coerce_to_2d_float;\n"
    "- text, arrays of text or objects, and nested data that holds text or needs a deeper\n"
    "  conversion: _safe_to_2d, the deep conversion;\n"
    "- input that is already clean and numeric: a direct NumPy conversion and _normalize_to_2d.";

py::object sanitize_string_chars(py::handle, py::handle x) {
    if (is_text(x)) {
        // Turns a str subclass such as np.str_ into its plain text before the replacements.
        py::str s = py::reinterpret_steal<py::str>(PyObject_Str(x.ptr()));
        if (!s) throw py::error_already_set();
        py::object clean = s.attr("replace")("[", "").attr("replace")("]", "").attr("replace")("...", "").attr("strip")();
        return np_mod().attr("fromstring")(clean, py::arg("sep") = " ");
    }
    if (is_ndarray(x) && character_kind(x)) {
        py::list cells = x.attr("astype")(cim::builtin("str")).attr("flatten")().attr("tolist")();
        // Joining before splitting lets one cell hold several numbers: cells "[1 2]" and "3"
        // become the tokens 1, 2 and 3.
        py::object joined = py::str(" ").attr("join")(cells);
        py::object clean = joined.attr("replace")("[", "").attr("replace")("]", "");
        py::list tokens;
        for (py::handle tok : clean.attr("split")()) {
            std::string t = tok.cast<std::string>();
            // Skipped tokens leave no gap, so the result can be shorter than the array: "1",
            // "NaN", "2" gives [1, 2]. The match is exact, so a lower-case "nan" stays and is
            // parsed as a NaN.
            if (t == "..." || t == "NaN" || t == "null") continue;
            tokens.append(tok);
        }
        return np_mod().attr("fromiter")(tokens, py::arg("dtype") = cim::builtin("float"));
    }
    return py::reinterpret_borrow<py::object>(x);
}

py::object normalize_to_2d(py::handle, py::handle X_in) {
    py::object X = np_mod().attr("asarray")(X_in);
    const int nd = py::cast<int>(X.attr("ndim"));
    if (nd == 0) return X.attr("reshape")(1, 1);
    if (nd == 1) return X.attr("reshape")(1, -1);
    if (nd == 2) return X;
    py::tuple shape = X.attr("shape");
    py::list axes;
    // Starts at axis 1 so that the sample axis survives even with length 1: (1, 1, 5) becomes (1,
    // 5), not (5,).
    for (int i = 1; i < nd; ++i)
        if (py::cast<py::ssize_t>(shape[i]) == 1) axes.append(i);
    if (py::len(axes) > 0) X = X.attr("squeeze")(py::arg("axis") = py::tuple(axes));
    if (py::cast<int>(X.attr("ndim")) == 2) return X;
    // Reached when squeezing did not leave two axes: (2, 3, 4) is flattened to (2, 12), and (4, 1,
    // 1), squeezed to (4,), becomes (4, 1).
    return X.attr("reshape")(py::tuple(X.attr("shape"))[0], -1);
}

py::object pad_ragged_to_array(py::handle, py::handle x) {
    std::vector<py::array> rows = read_rows("_pad_ragged_to_array", x);
    if (rows.empty()) return py::none();
    const py::ssize_t width = widest(rows);
    if (width == 0) return py::none();
    return pad_rows(rows, width);
}

py::object safe_to_2d(py::handle self, py::handle x) {
    if (x.is_none()) return py::none();
    if (is_text(x)) {
        py::object clean = py::reinterpret_borrow<py::object>(x).attr("replace")("[", "").attr("replace")("]", "").attr("strip")();
        py::object arr;
        try {
            arr = np_mod().attr("fromstring")(clean, py::arg("sep") = " ", py::arg("dtype") = f64());
        } catch (py::error_already_set &e) {
            // Text that NumPy refuses with ValueError counts as holding no numbers, so the caller
            // gets None and decides whether that is an error.
            if (e.matches(PyExc_ValueError)) return py::none();
            throw;
        }
        if (py::len(arr) == 0) return py::none();
        return arr.attr("reshape")(1, -1);
    }
    py::object arr;
    try {
        arr = asarray_f64(x);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        // Ragged input lands here, but so does text that does not parse. For the latter, reading
        // the rows fails again and read_rows raises the ValueError that names the input.
        arr = call(self, "_pad_ragged_to_array", x);
        if (arr.is_none()) return py::none();
    }
    arr = np_mod().attr("squeeze")(arr);
    const int nd = py::cast<int>(arr.attr("ndim"));
    if (nd == 0) {
        // A single value ends here however deeply it was nested: [[7]] is squeezed to 0-D and
        // returned as 1 x 1.
        py::array_t<double> out({py::ssize_t(1), py::ssize_t(1)});
        out.mutable_data()[0] = py::cast<double>(py::float_(arr));
        return out;
    }
    if (nd == 1) return arr.attr("reshape")(1, -1);
    // astype without copy=False makes a new array, so this result does not share memory with x;
    // the one-row reshape above may.
    if (nd == 2) return arr.attr("astype")(f64());
    return arr.attr("reshape")(py::tuple(arr.attr("shape"))[0], -1).attr("astype")(f64());
}

py::object coerce_to_2d_float(py::handle self, py::handle x) {
    if (x.is_none()) return py::none();
    if (is_ndarray(x)) return call(self, "_normalize_to_2d", astype_f64_nocopy(x));
    if (is_list_or_tuple(x) && py::len(x) > 0) {
        // Only the first item decides whether lengths are compared. [1, [2, 3]] skips the
        // comparison, is refused by asarray, and is padded in the handler below to [[1, 0], [2,
        // 3]].
        py::object first = py::reinterpret_borrow<py::object>(x)[py::int_(0)];
        if (is_list_or_tuple(first) || is_ndarray(first)) {
            py::set lengths;
            for (py::handle item : x) {
                if (is_ndarray(item))
                    lengths.add(py::int_(py::reinterpret_borrow<py::array>(item).size()));
                else if (is_list_or_tuple(item))
                    lengths.add(py::int_(py::len(item)));
                else
                    lengths.add(py::int_(1));
            }
            if (py::len(lengths) > 1) {
                std::vector<py::array> rows = read_rows("_coerce_to_2d_float", x);
                // len() counts only the outer items of a list, while the rows are flattened, so
                // neither measure is enough alone. [[[1, 2], [3, 4]], [5]] has lengths 2 and 1 but
                // needs width 4.
                const py::ssize_t width = std::max(py::cast<py::ssize_t>(builtin_max(lengths)), widest(rows));
                print_line("[=] CME_Encoder: ragged input detected (lengths: " + pystr(lengths) +
                           ") — padding to " + std::to_string(width));
                return pad_rows(rows, width);
            }
        }
    }
    try {
        return call(self, "_normalize_to_2d", asarray_f64(x));
    } catch (py::error_already_set &e) {
        // A TypeError goes to the caller; only ValueError can mean rows of unequal shape.
        if (!e.matches(PyExc_ValueError)) throw;
        py::object cause = e.value();
        if (!is_list_or_tuple(x)) raise_unreadable("_coerce_to_2d_float", x, cause);
        // Rows that NumPy rejects together are still read one by one and zero-padded.
        std::vector<py::array> rows = read_rows("_coerce_to_2d_float", x);
        // Equal outer lengths can still hide unequal rows: [[[1, 2]], [[3]]] has one length, 1,
        // yet flattens to rows of 2 and 1 and becomes [[1, 2], [3, 0]].
        const py::ssize_t width = widest(rows);
        if (rows.empty()) raise_unreadable("_coerce_to_2d_float", x, cause);
        return pad_rows(rows, width);
    }
}

py::object convert_to_2d_float(py::handle self, py::handle x) {
    if (x.is_none()) raise_warning("[!] X samples is None!");
    if (is_ndarray(x)) {
        if (numeric_kind(x)) return call(self, "_normalize_to_2d", astype_f64_nocopy(x));
        return call(self, "_safe_to_2d", x);
    }
    if (is_text(x)) return call(self, "_safe_to_2d", x);
    if (is_list_or_tuple(x) && py::len(x) > 0) {
        py::object first = py::reinterpret_borrow<py::object>(x)[py::int_(0)];
        if (is_text(first)) return call(self, "_safe_to_2d", x);
        if (is_list_or_tuple(first) || is_ndarray(first)) {
            py::set lengths;
            for (py::handle item : x) {
                // A text found at any position sends the whole input to the deep conversion, so
                // this test comes before any padding decision.
                if (is_text(item)) return call(self, "_safe_to_2d", x);
                if (is_ndarray(item)) {
                    lengths.add(py::int_(py::reinterpret_borrow<py::array>(item).size()));
                    if (character_kind(item)) return call(self, "_safe_to_2d", x);
                } else if (is_list_or_tuple(item)) {
                    // Scalars among the rows are not counted here, unlike in coerce_to_2d_float.
                    // [[1, 2], 3] shows one length, fails the direct conversion and still reaches
                    // the padding road.
                    lengths.add(py::int_(py::len(item)));
                }
            }
            if (py::len(lengths) > 1) return call(self, "_coerce_to_2d_float", x);
            try {
                return call(self, "_normalize_to_2d", asarray_f64(x));
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
            return call(self, "_coerce_to_2d_float", x);
        }
        try {
            return call(self, "_normalize_to_2d", asarray_f64(x));
        } catch (py::error_already_set &e) {
            // For a flat sequence both errors lead to the deep conversion; in the nested case
            // above a TypeError is passed on.
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        }
        return call(self, "_safe_to_2d", x);
    }
    // What is left is read as one number through float(). Empty lists and tuples also come here,
    // fail with TypeError and end in the named ValueError.
    PyObject *f = PyNumber_Float(x.ptr());
    if (!f) {
        // Constructing error_already_set takes the pending error and clears it, so the message can
        // be built and the error chained afterwards.
        py::error_already_set e;
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw e;
        raise_unreadable("_convert_to_2d_float", x, e.value());
    }
    const double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    py::array_t<double> out({py::ssize_t(1), py::ssize_t(1)});
    out.mutable_data()[0] = v;
    return out;
}

// A text such as "1 2" shows the full path: asarray refuses it, _coerce_to_2d_float raises because
// it is no sequence of rows, guarded keeps that error, and the gate sends the text to _safe_to_2d,
// which gives [[1, 2]].
py::object safe_to_2d_float(py::handle self, py::handle x) {
    py::object result, err;
    const bool ok = guarded(
        [&] {
            if (x.is_none()) raise_warning("[!] X samples is None!");
            if (is_ndarray(x)) {
                if (numeric_kind(x))
                    result = call(self, "_normalize_to_2d", astype_f64_nocopy(x));
                else
                    result = call(self, "_safe_to_2d", x);
                return;
            }
            try {
                result = call(self, "_normalize_to_2d", asarray_f64(x));
            } catch (py::error_already_set &e) {
                if (e.matches(PyExc_ValueError)) {
                    print_line("[=] _to_2d_float: ragged input detected — padding to uniform shape");
                    // An error raised inside this handler leaves the lambda and is caught by
                    // guarded, so a failed fallback still gets its turn at the gate.
                    result = call(self, "_coerce_to_2d_float", x);
                } else if (e.matches(PyExc_TypeError)) {
                    print_line("[=] _to_2d_float: type conversion failed — trying safe path");
                    result = call(self, "_safe_to_2d", x);
                } else {
                    throw;
                }
            }
        },
        err);
    if (ok && !result.is_none()) return result;
    if (ok) {
        // A text without numbers reads as nothing: there is no 2-D float array to hand back.
        raise_unreadable("_to_2d_float", x, py::object());
    }
    print_line("[!] _to_2d_float: unexpected error: " + pystr(err) + " — using Robust method");
    py::object err2;
    // None input raises the Warning again in the gate, so the caller finally sees a ValueError
    // chained to it.
    if (guarded([&] { result = call(self, "_convert_to_2d_float", x); }, err2)) {
        if (!result.is_none()) return result;
        raise_unreadable("_to_2d_float", x, py::object());
    }
    // Chained to the gate's error; the first one appears only in the printed line.
    raise_unreadable("_to_2d_float", x, err2);
}

}  // namespace cim::coerce
