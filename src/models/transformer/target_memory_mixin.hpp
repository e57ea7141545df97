// TargetMemoryMixin: the k-nearest-neighbour memory of training targets that a trained
// Transformer fits on its pooled representations, predicts with and carries as bytes.
#pragma once
#include "core/pyutil.hpp"

namespace cim::transformer {

// SHA-1 (40 lowercase hex characters) over the raw float64 bytes of every parameter that
// reaches the pooled representation.
py::object param_fingerprint(py::handle self);
// (outputs, pooled representations) of X run through the model in batches, no dropout.
py::tuple pooled(py::handle self, py::object X, py::object input_mode, py::object batch_size);

}  // namespace cim::transformer
