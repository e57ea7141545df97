// Helpers shared by the numeric binding files: NumPy objects, conversions to float64
// buffers, and the probes that tell when NumPy would raise, so that the native roads keep
// NumPy's behaviour at the edges.
#pragma once
#include <string>

#include "numeric/numeric.hpp"
#include "core/pyutil.hpp"

namespace cim::npy {

py::module_ np();
py::handle ndarray_type();
py::object f64(double v);                  // numpy.float64(v)
py::object asarray(py::handle x);          // np.asarray(x)
py::object asarray_f64(py::handle x);      // np.asarray(x, dtype=np.float64)
darr contiguous(py::handle x);             // float64, C order (converted when needed)
kern::Shape shape_of(py::handle array);    // shape of an ndarray
bool is_exact_f64(py::handle x);           // an np.ndarray (not a subclass) of float64
py::object item(py::handle obj, py::ssize_t i);  // obj[i], raising as Python does
py::object first_two_block(py::handle x, py::ssize_t cap);  // x[:min(rows,cap), :min(cols,cap)]
darr new_like(const kern::Shape &shape);   // fresh float64 array of that shape

// Whether np.gradient(x) (axis = kern::kAllAxes) or np.gradient(x, axis=axis) raises.
bool gradient_raises(py::handle x, int axis);
// Run np.gradient so that its own exception reaches the caller.
[[noreturn]] void raise_gradient(py::handle x, int axis);

// True when the error is an ordinary exception (not KeyboardInterrupt / SystemExit).
bool is_exception(const py::error_already_set &e);

// RuntimeWarning as NumPy issues it for 0/0 on scalars.
void warn_invalid_divide();

// A package-level function looked up at call time; `is_original` tells whether it is
// still the native one bound here (then the caller may skip the Python call).
void remember_original(const char *name, py::handle fn);
bool is_original(const char *name, py::handle fn);

// Python arithmetic helpers (as_double, truthy) are the house's own (core/pyutil.hpp).
using cim::as_double;
using cim::truthy;

}  // namespace cim::npy
