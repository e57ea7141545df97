// The advanced-prediction payload that the serving roads, the agent link and the drivers hand
// on: one builder, so the keys and their order stay the same everywhere.
#pragma once
#include <pybind11/pybind11.h>

namespace cim {
namespace py = pybind11;

// {"test_titles", "label_map", "rules", "X", "y"} in that order, then "use_transformer": true
// when `use_transformer` is set.
py::dict prediction_payload(py::handle test_titles, py::handle label_map, py::handle rules, py::handle X,
                            py::handle y, bool use_transformer);

}  // namespace cim
