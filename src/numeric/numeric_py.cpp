/*
 * Gives the numeric bindings their access to NumPy: cached references to the module and its types,
 * array conversions, and a forecast of whether np.gradient would raise. Helpers that use a cached
 * pointer run init_cache first, directly or through np(), so no set-up call is needed. Callers ask
 * gradient_raises before taking a native kernel, and use raise_gradient to surface NumPy's own
 * exception. The helpers work on Python objects, so the GIL must be held.
 */
#include "numeric/numeric_py.hpp"

#include <map>
#include <string>

namespace cim::npy {
namespace {
// Interpreter-lifetime references (never released: module objects outlive native code).
PyObject *g_numpy = nullptr;
PyObject *g_ndarray = nullptr;
PyObject *g_float64 = nullptr;
PyObject *g_dtype_f64 = nullptr;

void init_cache() {
    if (g_numpy) return;
    py::module_ m = py::module_::import("numpy");
    g_ndarray = py::object(m.attr("ndarray")).release().ptr();
    g_float64 = py::object(m.attr("float64")).release().ptr();
    g_dtype_f64 = m.attr("dtype")("float64").release().ptr();
    // Set last because it is the guard tested on entry: if the import or a lookup above throws, it
    // stays null and the next call tries again.
    g_numpy = m.release().ptr();
}

std::map<std::string, PyObject *> &originals() {
    static std::map<std::string, PyObject *> m;
    return m;
}
}  // namespace

py::module_ np() {
    init_cache();
    return py::reinterpret_borrow<py::module_>(g_numpy);
}

py::handle ndarray_type() {
    init_cache();
    return g_ndarray;
}

py::object f64(double v) {
    init_cache();
    return py::reinterpret_borrow<py::object>(g_float64)(v);
}

py::object asarray(py::handle x) { return np().attr("asarray")(x); }

py::object asarray_f64(py::handle x) {
    init_cache();
    return np().attr("asarray")(x, py::handle(g_dtype_f64));
}

darr contiguous(py::handle x) { return darr(py::reinterpret_borrow<py::object>(x)); }

kern::Shape shape_of(py::handle array) {
    auto a = py::reinterpret_borrow<py::array>(array);
    return kern::Shape(a.shape(), a.shape() + a.ndim());
}

bool is_exact_f64(py::handle x) {
    init_cache();
    if (Py_TYPE(x.ptr()) != reinterpret_cast<PyTypeObject *>(g_ndarray)) return false;
    auto a = py::reinterpret_borrow<py::array>(x);
    return a.dtype().equal(py::reinterpret_borrow<py::dtype>(g_dtype_f64));
}

py::object item(py::handle obj, py::ssize_t i) {
    PyObject *r = PySequence_GetItem(obj.ptr(), i);
    if (!r) {
        // Objects that are mappings or lack the sequence protocol: plain indexing.
        PyErr_Clear();
        // The first error has been dropped, so what a caller sees on failure is the exception of
        // plain obj[i].
        py::object key = py::int_(i);
        r = PyObject_GetItem(obj.ptr(), key.ptr());
        if (!r) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(r);
}

py::object first_two_block(py::handle x, py::ssize_t cap) {
    py::object shape = py::reinterpret_borrow<py::object>(x).attr("shape");
    py::ssize_t r = item(shape, 0).cast<py::ssize_t>();
    py::ssize_t c = item(shape, 1).cast<py::ssize_t>();
    // With cap 10, a 3 x 50 input yields x[:3, :10]; a 1-D input has already raised at the lookup
    // of its second extent.
    py::tuple key = py::make_tuple(py::slice(py::none(), py::int_(std::min(r, cap)), py::none()),
                                   py::slice(py::none(), py::int_(std::min(c, cap)), py::none()));
    PyObject *res = PyObject_GetItem(x.ptr(), key.ptr());
    if (!res) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(res);
}

darr new_like(const kern::Shape &shape) { return darr(std::vector<py::ssize_t>(shape.begin(), shape.end())); }

bool is_exception(const py::error_already_set &e) { return e.matches(PyExc_Exception); }

bool gradient_raises(py::handle x, int axis) {
    py::object a;
    try {
        a = np().attr("asanyarray")(x);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return true;
    }
    auto arr = py::reinterpret_borrow<py::array>(a);
    const char kind = arr.dtype().kind();
    // For integer and real float kinds the shape alone settles it, so no gradient is computed;
    // other kinds, such as bool or object, are tried for real below and the result is thrown away.
    if (kind == 'i' || kind == 'u' || kind == 'f') return kern::gradient_fails(shape_of(arr), axis);
    try {
        if (axis == kern::kAllAxes)
            np().attr("gradient")(a);
        else
            np().attr("gradient")(a, py::arg("axis") = axis);
    } catch (py::error_already_set &e) {
        if (!is_exception(e)) throw;
        return true;
    }
    return false;
}

void raise_gradient(py::handle x, int axis) {
    if (axis == kern::kAllAxes)
        np().attr("gradient")(x);
    else
        np().attr("gradient")(x, py::arg("axis") = axis, py::arg("edge_order") = 1);
    // Reached only if np.gradient returned after all; a [[noreturn]] function must not fall off
    // its end.
    throw py::value_error("Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) "
                          "elements are required.");
}

void warn_invalid_divide() {
    // A negative result means a warnings filter turned the warning into an exception, which is
    // already pending and must be carried on.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, "invalid value encountered in scalar divide", 1) < 0)
        throw py::error_already_set();
}

void remember_original(const char *name, py::handle fn) { originals()[name] = fn.ptr(); }

bool is_original(const char *name, py::handle fn) {
    auto it = originals().find(name);
    // A name that was not remembered counts as not original, which keeps the caller on the
    // ordinary Python call.
    return it != originals().end() && it->second == fn.ptr();
}

}  // namespace cim::npy
