// The record a single prediction answers with, for callers outside the facade that hold a
// row of class probabilities (the async manager's batch road), and the name of a class as
// the pipeline's maps give it (the explainer's decision records).
#pragma once
#include <pybind11/pybind11.h>

namespace cim::pipeline {

// {"prediction", "confidence", "probabilities"} for one row of class probabilities, the
// label named through the pipeline's maps; ValueError for a row that holds no prediction.
pybind11::dict prediction_record(pybind11::handle pipeline, pybind11::handle row);

// The label of class `index`: the pipeline's label map inverted, else its reverse map, else the
// label map of the prediction manager (the pipeline's own, or the one its agent link serves);
// None when no map names it.
pybind11::object class_label(pybind11::handle pipeline, long index);

}  // namespace cim::pipeline
