// Members of the coercion family that read numbers written as text and adapt widths:
// written once here for every class that binds them (the pipeline among them).
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace cim::coerce {
namespace py = pybind11;

// Numbers written as text become a 1-D float64 array: a str (or NumPy string scalar) loses
// its brackets and "..." and is read by NumPy's text reader; a text array is joined, loses
// its brackets, and every token not in `skip` (compared exactly) must parse as a float
// (ValueError otherwise). Every other value comes back as the same object.
py::object sanitize_text(py::handle x, const std::vector<std::string> &skip);

// Text or array-like to an array: text read as numbers ("..." dropped), squeezed, one axis
// made a column. Every value is kept. Raises ValueError for text that does not parse.
py::object safe_convert(py::handle self, py::handle x);

// Whole-number class indices, one per row and each in 0..classes-1, as one-hot float rows of
// `classes` columns; any other value (rows already, text, numbers out of range) comes back as
// the same object.
py::object indices_as_onehot(py::object ys, long classes);

// Zero-pad or cut the feature columns of X to target_features, rows unchanged; X itself when
// the widths match. Failures end in the primitive fallback (square cut, never padded).
py::object shape_adaptation(py::handle self, py::handle X, py::handle target_features);

}  // namespace cim::coerce
