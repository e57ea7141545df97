// TargetMemoryMixin: the k-nearest-neighbour memory of training targets that a trained
// Transformer fits on its pooled representations, predicts with and carries as bytes.
#pragma once
#include "core/pyutil.hpp"

namespace cim::transformer {

py::object param_fingerprint(py::handle self);
py::tuple pooled(py::handle self, py::object X, py::object input_mode, py::object batch_size);

}  // namespace cim::transformer
