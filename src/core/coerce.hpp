// The 2-D float coercion family and the string-cell sanitiser, written once and bound as
// methods by every class that carries them (the MLP, the dense layers, the pipeline, the
// Transformer). Each entry takes the object it is bound on as `self`: the members call one
// another through it, so a subclass or a replaced method is honoured.
//
// Binding: cls.def("_safe_to_2d_float", &cim::coerce::safe_to_2d_float, py::arg("x"),
//                  cim::coerce::kSafeTo2dFloatDoc);
#pragma once
#include <pybind11/pybind11.h>

namespace cim::coerce {
namespace py = pybind11;

// Text of numbers (a str or NumPy string scalar) or an array of such texts becomes a 1-D
// float64 array; every other value comes back as the same object.
py::object sanitize_string_chars(py::handle self, py::handle x);

// Any array-like to two dimensions (0-D: 1 x 1, 1-D: one row, 3-D and more: the first axis
// kept, unit axes after it dropped, the rest flattened into columns). No dtype change.
py::object normalize_to_2d(py::handle self, py::handle X);

// Rows of different lengths, each read as float64 and flattened, left-aligned into a zero
// matrix as wide as the longest row; None when there are no values at all. Raises
// ValueError when a row cannot be read as numbers.
py::object pad_ragged_to_array(py::handle self, py::handle x);

// Deep conversion: None -> None; a text -> its numbers as one row (None when it holds none);
// anything else read as float64 (ragged rows through self._pad_ragged_to_array), squeezed
// and brought to two dimensions. Rows and columns are always kept.
py::object safe_to_2d(py::handle self, py::handle x);

// Ragged nested sequences, handled alike on every NumPy version: rows of different lengths
// are zero-padded row by row; otherwise a direct float64 conversion.
py::object coerce_to_2d_float(py::handle self, py::handle x);

// Entry point: direct conversion first, the ragged and text roads only when it fails, the
// adaptive gate as the last resort. Raises ValueError naming the input when nothing can
// turn it into a 2-D float array.
py::object safe_to_2d_float(py::handle self, py::handle x);

// Adaptive gate: looks at the input first and routes it to the one road that suits it.
py::object convert_to_2d_float(py::handle self, py::handle x);

// Docstrings of the three members that carry one.
extern const char *const kCoerceDoc;
extern const char *const kSafeTo2dFloatDoc;
extern const char *const kConvertDoc;

}  // namespace cim::coerce
