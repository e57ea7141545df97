// The record a single prediction answers with, for callers outside the facade that hold a
// row of class probabilities (the async manager's batch road).
#pragma once
#include <pybind11/pybind11.h>

namespace cim::pipeline {

// {"prediction", "confidence", "probabilities"} for one row of class probabilities, the
// label named through the pipeline's maps; ValueError for a row that holds no prediction.
pybind11::dict prediction_record(pybind11::handle pipeline, pybind11::handle row);

}  // namespace cim::pipeline
