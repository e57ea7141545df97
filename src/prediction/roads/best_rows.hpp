// The pipeline's own best answer for a call's titles, which the roads report where a member
// they would otherwise read was measured as worth nothing.
#pragma once
#include <pybind11/pybind11.h>

namespace cim::roads {

// The pipeline's best rows for the titles (with their feature rows X), those prediction_batch
// gives: the batch core over prediction_batch's ids, as a float64 matrix.
pybind11::object best_rows(pybind11::handle pipeline, pybind11::handle titles, pybind11::handle X);
// The ensemble's measured member weights give the Transformer nothing.
bool transformer_weighed_out(pybind11::handle pipeline);

}  // namespace cim::roads
