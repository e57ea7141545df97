/*
 * Turns loosely typed Python values into the C++ types the kernels work on, or raises a Python
 * exception that names the argument and shows what was received. Integers pass through
 * index_value, which records overflow instead of raising, so that callers such as size_arg choose
 * the error. Arrays become C-ordered float64 through array_arg, which converts without looking for
 * NaN or infinity. That search is separate: require_finite and holds_non_finite walk nested values
 * recursively and share one record of the place reached. The functions keep no state between
 * calls, and those that run Python code need the GIL held.
 */
#include "core/checks.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace cim {

py::object attr_of(py::handle obj, const char *name) { return obj.attr(name); }

// Checks the attribute before it is called, so a plain value in a method's place is reported by
// name.
py::object method_of(py::handle obj, const char *name) {
    py::object f = obj.attr(name);
    if (!PyCallable_Check(f.ptr())) raise_not_callable(name, f);
    return f;
}

void raise_not_callable(const char *name, py::handle got) {
    throw py::type_error(std::string("'") + name + "' must be callable, got " +
                         py::str(py::type::handle_of(got).attr("__name__")).cast<std::string>());
}

// An empty `what` turns the strict test off: a bool then passes as 0 or 1, and Python's own error
// covers the rest. With a name, bools are refused. On overflow `value` is 0 and `as_int` still
// holds the exact number, so callers must test `overflow` before they use `value`.
IndexValue index_value(py::handle v, const std::string &what) {
    if (!what.empty() && (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())))
        throw py::type_error(what + " must be an integer, got " +
                             py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) throw py::error_already_set();
    IndexValue r;
    // Owned at once, so the throw below does not leak the integer.
    r.as_int = py::reinterpret_steal<py::int_>(i);
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(r.as_int.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    r.overflow = overflow != 0;
    r.value = r.overflow ? 0 : x;
    return r;
}

void raise_int64_overflow(const std::string &name, py::handle value) {
    PyErr_SetString(PyExc_OverflowError, (name + " is out of the 64-bit integer range: " + short_repr(value)).c_str());
    throw py::error_already_set();
}

// bool is a subclass of int in Python and has to be excluded first. NumPy's integer scalars are
// not Python ints, hence the second test.
bool is_integer(py::handle v) {
    if (PyBool_Check(v.ptr())) return false;
    return PyLong_Check(v.ptr()) || py::isinstance(v, numpy().attr("integer"));
}

std::int64_t size_arg(py::handle v, const char *name, std::int64_t lo, std::int64_t hi) {
    const IndexValue r = index_value(v, name);
    if (r.overflow || r.value < lo || r.value > hi)
        throw py::value_error(std::string(name) + " must be an integer in [" + std::to_string(lo) + ", " +
                              std::to_string(hi) + "], got " + short_repr(v));
    return r.value;
}

std::int64_t size_attr(py::handle obj, const char *name, std::int64_t lo, std::int64_t hi) {
    return size_arg(obj.attr(name), name, lo, hi);
}

// The product is formed and tested in one step, since a signed overflow is undefined and could not
// be detected afterwards. 2**32 x 2**30 passes; 2**32 x 2**31 is 2**63 and is refused.
std::int64_t checked_mul(std::int64_t a, std::int64_t b, const char *what) {
    std::int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        throw py::value_error(std::string(what) + " is too large (" + std::to_string(a) + " x " +
                              std::to_string(b) + ")");
    return r;
}

// Truncates toward zero like Python's int(): 2.9 gives 2 and -2.9 gives -2. The range is tested
// first because casting a double that does not fit is undefined. -2**63 itself fits, so the lower
// test is strict.
std::int64_t float_to_int(double x) {
    if (std::isnan(x)) throw py::value_error("cannot convert float NaN to integer");
    // 2**63 is exactly representable; anything at or beyond it does not fit.
    if (std::isinf(x) || std::trunc(x) >= 9223372036854775808.0 || std::trunc(x) < -9223372036854775808.0) {
        PyErr_SetString(PyExc_OverflowError, std::isinf(x) ? "cannot convert float infinity to integer"
                                                           : "float is out of the 64-bit integer range");
        throw py::error_already_set();
    }
    return static_cast<std::int64_t>(std::trunc(x));
}

namespace {
// The caller picks the exception type, so a wrong kind of object stays a TypeError and a bad
// content a ValueError.
[[noreturn]] void refuse(PyObject *type, const char *name, py::handle v, const std::string &why = "") {
    std::string msg = std::string(name) + " must be numeric array-like, got " + short_repr(v);
    if (!why.empty()) msg += " (" + why + ")";
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}
}  // namespace

// These types are refused before NumPy sees them, because it would accept some: None becomes NaN
// and the text "1.5" becomes 1.5. The result may be the caller's own array, so writing to it can
// change the caller's data.
darr array_arg(py::handle v, const char *name) {
    if (v.is_none() || PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr()) || PyDict_Check(v.ptr()))
        refuse(PyExc_TypeError, name, v);
    if (py::isinstance<py::array>(v)) {
        char kind = py::cast<py::array>(v).dtype().kind();
        // The forced cast below would convert some of these dtypes, such as dates to plain counts,
        // so they are stopped by kind.
        if (kind == 'U' || kind == 'S' || kind == 'O' || kind == 'V' || kind == 'M' || kind == 'm')
            refuse(PyExc_TypeError, name, v, "dtype " + pystr(py::cast<py::array>(v).dtype()));
    }
    try {
        // NumPy's C API straight away (what ascontiguousarray does, without a Python call):
        // a C-ordered float64 array, the same object when it already is one, at least 1-D.
        auto &api = py::detail::npy_api::get();
        // The call takes over the dtype reference even when it fails, hence release(). The cast is
        // forced, so int64 values beyond 2**53 may be rounded.
        PyObject *raw = api.PyArray_FromAny_(
            v.ptr(), py::dtype::of<double>().release().ptr(), 0, 0,
            py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_ |
                py::detail::npy_api::NPY_ARRAY_FORCECAST_,
            nullptr);
        if (!raw) throw py::error_already_set();
        darr a = py::reinterpret_steal<darr>(raw);
        // A bare number such as 3.5 becomes an array of shape (1,), so callers can rely on at
        // least one axis.
        if (a.ndim() == 0) a = py::reinterpret_steal<darr>(a.reshape({py::ssize_t(1)}).release());
        return a;
    } catch (py::error_already_set &e) {
        // Running out of memory says nothing about the argument and passes through. Other failures
        // are raised again with the argument's name and NumPy's reason in brackets; a ragged list
        // gives a ValueError.
        if (e.matches(PyExc_MemoryError)) throw;
        std::string why = pystr(e.value());
        refuse(e.matches(PyExc_TypeError) ? PyExc_TypeError : PyExc_ValueError, name, v, why);
    }
}

// The count is taken after array_arg, so a bare number passes where one dimension is asked for.
darr array_arg(py::handle v, const char *name, int ndim) {
    darr a = array_arg(v, name);
    if (a.ndim() != ndim)
        throw py::value_error(std::string(name) + " must have " + std::to_string(ndim) + " dimension(s), got " +
                              std::to_string(a.ndim()));
    return a;
}

namespace {
// The first value of v that is not finite, with the indices that lead to it; depth bounds
// the walk of nested (possibly self-containing) lists.
struct FirstNonFinite {
    // Outermost index first; empty when the value itself is a scalar.
    std::vector<py::ssize_t> at;
    double value = 0.0;
};

bool scan_finite(py::handle v, FirstNonFinite &found, int depth);

bool scan_doubles(const double *p, py::ssize_t n, const std::vector<py::ssize_t> &shape, FirstNonFinite &found) {
    py::ssize_t bad = -1;
    {
        // From 65536 values on, the scan runs without the GIL. It touches only the raw buffer,
        // which the caller keeps alive, and the GIL is back at the end of this block.
        std::optional<MaybeRelease> nogil;  // worth its cost on large blocks only
        if (n >= (py::ssize_t(1) << 16)) nogil.emplace();
        for (py::ssize_t i = 0; i < n; ++i)
            if (!std::isfinite(p[i])) {
                bad = i;
                break;
            }
    }
    if (bad < 0) return false;
    found.value = p[bad];
    std::vector<py::ssize_t> at(shape.size());
    // Turns the flat position into indices, last axis first. For shape (2, 3) and position 5: 5 %
    // 3 = 2 and 5 / 3 = 1, then 1 % 2 = 1, giving [1, 2].
    for (std::size_t k = shape.size(); k-- > 0;) {
        at[k] = shape[k] ? bad % shape[k] : 0;
        bad = shape[k] ? bad / shape[k] : 0;
    }
    // Appended, not assigned: an array inside a list keeps the list position in front of its own
    // indices.
    found.at.insert(found.at.end(), at.begin(), at.end());
    return true;
}

bool scan_array(const py::array &a, FirstNonFinite &found, int depth) {
    const char kind = a.dtype().kind();
    // Object arrays may hold anything, so their elements go back through the general walk as
    // nested lists.
    if (kind == 'O') return scan_finite(a.attr("tolist")(), found, depth);
    if (kind == 'c')
        return scan_array(py::array(a.attr("real")), found, depth) ||
               scan_array(py::array(a.attr("imag")), found, depth);
    if (kind != 'f') return false;  // integers and booleans are finite; texts are not numbers here
    darr d = darr::ensure(a);
    if (!d) throw py::error_already_set();
    return scan_doubles(d.data(), d.size(), std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()), found);
}

bool scan_finite(py::handle v, FirstNonFinite &found, int depth) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o)) {
        // Written even when the number is finite, so `value` means something only after a true
        // result.
        found.value = PyFloat_AS_DOUBLE(o);
        return !std::isfinite(found.value);
    }
    // Python integers are finite at any size. When the depth is used up the value is left
    // unexamined and counts as finite, which ends the walk of a list that contains itself.
    if (o == Py_None || PyLong_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) || depth <= 0) return false;
    if (PyComplex_Check(o)) {
        const Py_complex c = PyComplex_AsCComplex(o);
        found.value = std::isfinite(c.real) ? c.imag : c.real;
        return !std::isfinite(found.value);
    }
    if (py::isinstance<py::array>(v)) return scan_array(py::reinterpret_borrow<py::array>(v), found, depth - 1);
    if (PyList_Check(o) || PyTuple_Check(o)) {
        // The length is read at each step and the item held: an item's __array__ may shrink the list.
        for (py::ssize_t i = 0; i < PySequence_Fast_GET_SIZE(o); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(o, i));
            // Pushed before the item is searched and popped only when nothing was found, so a hit
            // leaves the whole path in place: [[1, 2], [3, nan]] ends with [1, 1].
            found.at.push_back(i);
            if (scan_finite(item, found, depth - 1)) return true;
            found.at.pop_back();
        }
        return false;
    }
    // NumPy scalars other than float64, and array-likes (frames, series), as NumPy reads them.
    if (PyObject_HasAttrString(o, "__array__")) {
        py::object a = py::reinterpret_steal<py::object>(
            py::detail::npy_api::get().PyArray_FromAny_(o, nullptr, 0, 0, 0, nullptr));
        if (!a) {
            // Only ordinary exceptions are swallowed; a KeyboardInterrupt during the conversion
            // goes on to the caller.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
            PyErr_Clear();  // unreadable as an array: its coercion says why
            return false;
        }
        return scan_array(py::reinterpret_borrow<py::array>(a), found, depth - 1);
    }
    // Other objects, dicts and sets among them, are not looked into.
    return false;
}
}  // namespace

bool holds_non_finite(py::handle v) {
    FirstNonFinite found;
    return scan_finite(v, found, 64);
}

// For the list [[1, 2], [3, nan]] named "weights" the message reads "weights holds a non-finite
// value (nan at [1, 1])". `then` may be null; otherwise it is added after a semicolon.
void require_finite(py::handle v, const std::string &what, const char *then) {
    FirstNonFinite found;
    if (!scan_finite(v, found, 64)) return;
    std::string where;
    for (std::size_t i = 0; i < found.at.size(); ++i) where += (i ? ", " : "") + std::to_string(found.at[i]);
    std::string msg = what + " holds a non-finite value (" + pystr(py::float_(found.value)) +
                      (found.at.empty() ? std::string() : " at [" + where + "]") + ")";
    if (then) msg += std::string("; ") + then;
    throw py::value_error(msg);
}

namespace {
// Spelled like a Python tuple, so one dimension gives "(3,)" and none gives "()".
std::string shape_text(const std::vector<py::ssize_t> &s) {
    std::string t = "(";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + (s.size() == 1 ? ",)" : ")");
}
}  // namespace

void raise_shape_mismatch(const char *what, const py::array &got, const std::vector<py::ssize_t> &want) {
    std::vector<py::ssize_t> g(got.shape(), got.shape() + got.ndim());
    throw py::value_error(std::string(what) + ": shape " + shape_text(g) + " does not match " + shape_text(want));
}

void raise_unknown_choice(const char *what, py::handle got, std::initializer_list<const char *> known) {
    std::string list;
    for (const char *k : known) list += (list.empty() ? "" : ", ") + std::string(k);
    throw py::value_error(std::string("unknown ") + what + " " + short_repr(got) + " (known: " + list + ")");
}

namespace {
// `ok` is the caller's type test, and the Python checks used for it accept subclasses. Nothing is
// copied: changes made through the result reach the original container.
template <class T>
T checked_container(py::handle v, const char *name, int ok, const char *kind) {
    if (!ok)
        throw py::type_error(std::string("attribute '") + name + "' must be a " + kind + ", got " +
                             py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
    // Takes a reference of its own, which lets dict_attr and list_attr pass an attribute that
    // exists only for the length of the call.
    return py::reinterpret_borrow<T>(v);
}
}  // namespace

py::dict as_dict(py::handle v, const char *name) { return checked_container<py::dict>(v, name, PyDict_Check(v.ptr()), "dict"); }
py::list as_list(py::handle v, const char *name) { return checked_container<py::list>(v, name, PyList_Check(v.ptr()), "list"); }
py::tuple as_tuple(py::handle v, const char *name) {
    return checked_container<py::tuple>(v, name, PyTuple_Check(v.ptr()), "tuple");
}
py::dict dict_attr(py::handle obj, const char *name) { return as_dict(obj.attr(name), name); }
py::list list_attr(py::handle obj, const char *name) { return as_list(obj.attr(name), name); }

}  // namespace cim
