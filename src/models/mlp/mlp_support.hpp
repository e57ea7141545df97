// Helpers shared by the MLP family's object files: native holders created on demand (so
// objects rebuilt by pickle work), calls that go through an object with a direct road when
// the object still carries the stock method, the per-model lock, array views and text forms.
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/model_lock.hpp"
#include "core/plain_method.hpp"
#include "core/pyutil.hpp"
#include "models/mlp/dense_kernels.hpp"

namespace cim::mlpx {
namespace py = pybind11;

// ---- native holders --------------------------------------------------------------------
// Every class of the family keeps its Python-visible state in the instance dictionary; the
// native part is made by the class's own constructor the first time it is needed (by
// __init__, or later for objects that pickle rebuilt without calling __init__).
using cim::ensure_native;
template <class T>
T &native(py::handle self) {
    ensure_native(self);
    T *p = nullptr;
    try {
        p = self.cast<T *>();
    } catch (py::cast_error &) {
    }
    if (!p)
        throw py::type_error("this method needs an instance of its class, got " +
                             py::str(py::type::handle_of(self).attr("__name__")).cast<std::string>());
    return *p;
}

// The mutex of the per-model lock (core/model_lock.hpp), kept in the model's native holder.
struct ModelNative {
    ModelMutex mu;
    // Built for a pipeline and not yet trained or restored (see mlp::built_untrained).
    bool untrained = false;
};
inline ModelMutex *model_mutex(py::handle self) { return &native<ModelNative>(self).mu; }

// ---- attributes by interned name ------------------------------------------------------
// CIM_KEY("name") is an interned key made once per call site; getk/setk read and write an
// attribute through it (instance dictionary, properties and class attributes alike).
#define CIM_KEY(name)                                                         \
    ([]() -> PyObject * {                                               \
        static PyObject *key_ = PyUnicode_InternFromString(name);       \
        return key_;                                                    \
    }())
inline py::object getk(py::handle obj, PyObject *key) {
    PyObject *r = PyObject_GetAttr(obj.ptr(), key);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}
inline void setk(py::handle obj, PyObject *key, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}
using cim::exact_int;

// ---- calls through an object -----------------------------------------------------------
using Method = cim::StockMethod;

// ---- observer state of quantisation-aware layers -----------------------------------------
// Passes that only predict leave the activation observers of QATDense layers as they are.
bool observers_frozen();
class FreezeObservers {
public:
    explicit FreezeObservers(bool on);
    ~FreezeObservers();

private:
    bool on_;
};

// ---- arrays ----------------------------------------------------------------------------
using darr = py::array_t<double, py::array::c_style | py::array::forcecast>;
bool is_exact_ndarray(py::handle x);
bool is_f64_ndarray(py::handle x);  // any ndarray subclass with dtype float64
int ndim_of(py::handle arr);         // arr.ndim through the attribute
py::object np();
py::object np_asarray(py::handle x);
py::object np_asarray_f64(py::handle x);
py::object np_asarray_obj(py::handle x);
py::array new_f64(const std::vector<py::ssize_t> &shape);
py::tuple shape_of(py::handle arr);

// A float64 array seen as a rows x cols row-major matrix with unit inner stride, copying only
// when the layout requires it. The array reference is kept for the life of the view.
struct Mat {
    py::array arr;
    densek::Index rows = 0, cols = 0, ld = 0;
    const double *data() const { return static_cast<const double *>(arr.data()); }
    densek::CView view() const { return {data(), rows, cols, ld}; }
};
Mat as_mat(py::handle x);  // x must be 2-D (float64 after conversion)
struct MutMat {
    py::array arr;
    densek::Index rows = 0, cols = 0, ld = 0;
    double *data() { return static_cast<double *>(arr.mutable_data()); }
    densek::View view() { return {data(), rows, cols, ld}; }
};
MutMat new_mat(densek::Index rows, densek::Index cols);

// The input of a forward or training call as a float64 array: nested sequences are read as
// arrays; None, texts, dicts, object or text arrays and inputs without any value are refused
// naming `name`, before any parameter moves.
py::object numeric_input(py::handle x, const char *name);

// ---- text and numbers ------------------------------------------------------------------
std::string str(py::handle v);
std::string fmt(py::handle v, const char *pattern);
std::string fmt(double v, const char *pattern);
py::object to_int(py::handle v);  // int(v) with the interpreter's rules
[[noreturn]] void raise_value_error(const std::string &msg);
[[noreturn]] void raise_runtime_error(const std::string &msg);
[[noreturn]] void raise_warning(const std::string &msg);
// A short repr for messages that name the offending value.

// A count argument (epochs): operator.index, as a native integer.
long long as_count(py::handle v);
// Python's str(exception).
std::string exc_text(const py::object &err);

// Release the GIL for native work above this many multiply-adds.
inline constexpr double kReleaseWork = 32768.0;
class ReleaseIf {
public:
    explicit ReleaseIf(double work) {
        if (work >= kReleaseWork) release_.emplace();
    }

private:
    std::optional<MaybeRelease> release_;
};

}  // namespace cim::mlpx
