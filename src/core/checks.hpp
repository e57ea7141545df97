// Checked reads of what Python callers hand to native code: attributes a native call reads,
// sizes, integers from floats, arrays from arguments. Each failure raises the Python error
// the house uses, naming the argument or attribute and what it held, before any state moves.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/pyutil.hpp"

namespace cim {

// obj.<name>; AttributeError (the interpreter's own) when it is missing.
py::object attr_of(py::handle obj, const char *name);
// obj.<name> that must be callable: AttributeError when missing, TypeError
// "'<name>' must be callable, got <type>" otherwise.
py::object method_of(py::handle obj, const char *name);
// The TypeError of method_of for a value `got` found under `name`.
[[noreturn]] void raise_not_callable(const char *name, py::handle got);

// Containers a native call reads back from an object: obj.<name> (or a value found under
// `name`) must be a dict / list / tuple (subclasses allowed), else TypeError
// "attribute '<name>' must be a dict, got <type>" before anything is read from it. Callers
// can rebind such attributes, and the native code walks them with the C API.
py::dict dict_attr(py::handle obj, const char *name);
py::list list_attr(py::handle obj, const char *name);
py::dict as_dict(py::handle v, const char *name);
py::list as_list(py::handle v, const char *name);
py::tuple as_tuple(py::handle v, const char *name);

// v.__index__() read as an int64. With a non-empty `what`, bool and values without __index__
// raise TypeError "<what> must be an integer, got <type>"; without, the interpreter's own error.
// `overflow` tells a value beyond int64 (then `value` is 0 and `as_int` holds it whole).
struct IndexValue {
    py::int_ as_int;
    std::int64_t value = 0;
    bool overflow = false;
};
IndexValue index_value(py::handle v, const std::string &what);
// OverflowError "<name> is out of the 64-bit integer range: <value>".
[[noreturn]] void raise_int64_overflow(const std::string &name, py::handle value);

// A size: an int (bool and float refused with TypeError) in [lo, hi], else ValueError
// "<name> must be an integer in [lo, hi], got <value>". The default bound keeps every
// product of two sizes inside int64.
inline constexpr std::int64_t kMaxSize = std::int64_t(1) << 31;
std::int64_t size_arg(py::handle v, const char *name, std::int64_t lo = 1, std::int64_t hi = kMaxSize);
// obj.<name> read as a size (AttributeError when missing).
std::int64_t size_attr(py::handle obj, const char *name, std::int64_t lo = 1, std::int64_t hi = kMaxSize);

// A whole number as labels and counts come: an int (not a bool) or a NumPy integer.
bool is_integer(py::handle v);

// A Python int as a native one, when it is an exact int (no bool, no subclass) that fits.
inline bool exact_int(py::handle v, long long &out) {
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    return !overflow && !(out == -1 && PyErr_Occurred());
}

// a * b with an overflow check: ValueError "<what> is too large (a x b)".
std::int64_t checked_mul(std::int64_t a, std::int64_t b, const char *what);

// int(x) for a float, as the interpreter does it: OverflowError for infinities and values
// beyond int64, ValueError for NaN; truncation toward zero.
std::int64_t float_to_int(double x);

// An argument read as a float64 C-contiguous array. None, texts, dicts, ragged or non-numeric
// nesting raise TypeError/ValueError "<name> must be numeric array-like, got <short repr>";
// MemoryError passes through as itself.
darr array_arg(py::handle v, const char *name);
// The same, and the array must have exactly `ndim` dimensions (ValueError naming both).
darr array_arg(py::handle v, const char *name, int ndim);

// ValueError "<what> holds a non-finite value (nan at [i, j])", followed by "; <then>" when
// given, when v holds a NaN or an infinity as float64 would read it: a number, a numeric or
// object array, or lists and tuples of them at any depth (the path names the first such
// value). Texts, None and other values pass: they are their coercion's to judge.
void require_finite(py::handle v, const std::string &what, const char *then = nullptr);
// Whether v holds a NaN or an infinity, read as require_finite reads it (no error raised).
bool holds_non_finite(py::handle v);
// What a training entry adds to that refusal.
inline constexpr const char *kTrainsOnFinite =
    "a training learns from finite numbers only, and nothing was changed: drop or repair the rows that hold NaN "
    "or infinity";

// The largest weight magnitude a restore takes, and so the largest a training may leave.
// Training keeps weights many orders of magnitude below it; a stored value beyond it is a
// damaged or edited row, whose answers would saturate to certainties.
inline constexpr double kWeightBound = 1e6;

// ValueError "<what>: shape (a, b) does not match (c, d)".
[[noreturn]] void raise_shape_mismatch(const char *what, const py::array &got, const std::vector<py::ssize_t> &want);
// ValueError "unknown <what> 'X' (known: a, b, c)".
[[noreturn]] void raise_unknown_choice(const char *what, py::handle got, std::initializer_list<const char *> known);

}  // namespace cim
