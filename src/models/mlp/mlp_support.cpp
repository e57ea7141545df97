/*
 * Bridges Python objects and the native MLP kernels. Inputs pass through conversion helpers that
 * hand back the same array when it already fits and a converted one otherwise; as_mat and new_mat
 * then describe arrays as row-major matrices that keep a reference to their storage. Failures
 * travel as C++ exceptions that pybind11 turns into Python ones. The state shared between calls is
 * a per-thread freeze counter and the cached numpy module.
 */
#include "models/mlp/mlp_support.hpp"

#include "core/checks.hpp"
#include "core/pyutil.hpp"

#include <cstdint>
#include <unordered_map>

namespace cim::mlpx {

namespace {
// A depth rather than a flag, so the end of an inner guard leaves an outer freeze in force. Being
// per thread, a prediction in one thread does not freeze a training in another.
thread_local int g_freeze_depth = 0;
}  // namespace

// ---- observers -------------------------------------------------------------------------
bool observers_frozen() { return g_freeze_depth > 0; }
FreezeObservers::FreezeObservers(bool on) : on_(on) {
    if (on_) ++g_freeze_depth;
}
FreezeObservers::~FreezeObservers() {
    if (on_) --g_freeze_depth;
}

// ---- arrays ----------------------------------------------------------------------------
py::object np() {
    static PyObject *mod = nullptr;
    // The reference is released for good: a static py::object would be dropped at process exit,
    // when the interpreter may already be gone.
    if (!mod) mod = py::module_::import("numpy").release().ptr();
    return py::reinterpret_borrow<py::object>(mod);
}

bool is_exact_ndarray(py::handle x) {
    return Py_TYPE(x.ptr()) == reinterpret_cast<PyTypeObject *>(py::detail::npy_api::get().PyArray_Type_);
}

bool is_f64_ndarray(py::handle x) {
    if (!py::isinstance<py::array>(x)) return false;
    return py::reinterpret_borrow<py::array>(x).dtype().num() == py::detail::npy_api::NPY_DOUBLE_;
}

int ndim_of(py::handle arr) {
    if (py::isinstance<py::array>(arr)) return int(py::reinterpret_borrow<py::array>(arr).ndim());
    return py::cast<int>(arr.attr("ndim"));
}

py::object np_asarray(py::handle x) {
    if (py::isinstance<py::array>(x) && is_exact_ndarray(x)) return py::reinterpret_borrow<py::object>(x);
    return np().attr("asarray")(x);
}

py::object np_asarray_f64(py::handle x) {
    if (is_exact_ndarray(x) && is_f64_ndarray(x)) return py::reinterpret_borrow<py::object>(x);
    return np().attr("asarray")(x, py::arg("dtype") = np().attr("float64"));
}

py::object np_asarray_obj(py::handle x) { return np().attr("asarray")(x, py::arg("dtype") = cim::builtin("object")); }

py::array new_f64(const std::vector<py::ssize_t> &shape) { return py::array_t<double>(shape); }

py::tuple shape_of(py::handle arr) { return arr.attr("shape"); }

Mat as_mat(py::handle x) {
    Mat m;
    py::array a = is_f64_ndarray(x) ? py::reinterpret_borrow<py::array>(x) : py::array(np_asarray_f64(x));
    if (a.ndim() != 2) throw std::runtime_error("expected a 2-D array");
    const py::ssize_t item = sizeof(double);
    m.rows = a.shape(0);
    m.cols = a.shape(1);
    m.ld = m.cols;
    bool ok = reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
    // The stride of an axis of length 0 or 1 says nothing about the layout, so it is not tested.
    // Columns 0 and 1 of a 3x4 array have strides 32 and 8, giving ld 4 without a copy; the
    // transpose has row stride 8, so 1 < 3 forces one.
    if (m.rows > 1) {
        const py::ssize_t s0 = a.strides(0);
        ok = ok && s0 > 0 && s0 % item == 0 && s0 / item >= m.cols;
        if (ok) m.ld = s0 / item;
    }
    if (m.cols > 1) ok = ok && a.strides(1) == item;
    if (!ok) {
        a = py::array(np().attr("ascontiguousarray")(a));
        m.ld = m.cols;
    }
    m.ld = std::max<densek::Index>(m.ld, 1);
    m.arr = a;
    return m;
}

MutMat new_mat(densek::Index rows, densek::Index cols) {
    MutMat m;
    // The memory is not initialised, so callers must write an element before reading it.
    m.arr = py::array_t<double>({py::ssize_t(rows), py::ssize_t(cols)});
    m.rows = rows;
    m.cols = cols;
    m.ld = std::max<densek::Index>(cols, 1);
    return m;
}

py::object numeric_input(py::handle x, const char *name) {
    py::object a = array_arg(x, name);
    if (py::reinterpret_borrow<py::array>(a).size() == 0)
        raise_value_error(std::string(name) + " holds no values, got " + short_repr(x));
    return a;
}

// ---- text and numbers ------------------------------------------------------------------
std::string str(py::handle v) { return py::str(v).cast<std::string>(); }


std::string fmt(py::handle v, const char *pattern) { return py::str(builtin("format")(v, pattern)).cast<std::string>(); }
std::string fmt(double v, const char *pattern) { return fmt(py::float_(v), pattern); }

py::object to_int(py::handle v) {
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

void raise_value_error(const std::string &msg) {
    // The error must be set first, because error_already_set picks up the pending Python error
    // when constructed.
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    throw py::error_already_set();
}
void raise_runtime_error(const std::string &msg) {
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}
void raise_warning(const std::string &msg) {
    PyErr_SetString(PyExc_Warning, msg.c_str());
    throw py::error_already_set();
}

long long as_count(py::handle v) {
    PyObject *idx = PyNumber_Index(v.ptr());
    if (!idx) throw py::error_already_set();
    const long long n = PyLong_AsLongLong(idx);
    Py_DECREF(idx);
    // -1 is both a valid count and the failure mark; only a pending error tells them apart.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

std::string exc_text(const py::object &err) { return str(err); }

}  // namespace cim::mlpx
