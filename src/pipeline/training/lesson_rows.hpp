// What a later lesson learns beside: a small class-balanced sample of the rows the MLP was
// trained on, kept on the pipeline (and with its save), and the fresh optimisers a training
// on them starts from.
#pragma once
#include <pybind11/pybind11.h>


namespace cim::training {
namespace py = pybind11;

// Rows of each class kept for lessons: enough that one corrected row is learned beside every
// class the network knows, few enough that a lesson costs a fraction of a second.
inline constexpr long kLessonRowsPerClass = 10;

// The pipeline keeps (as `lesson_rehearsal`, see answers.hpp) up to kLessonRowsPerClass rows
// of each class of X (float64, the MLP's input width) with their class indices (y one-hot or
// class indices), taken evenly through the rows in their order, so the same fit keeps the
// same rows. Rows that are not finite are never kept.
void keep_lesson_rows(py::handle pipeline, py::handle X, py::handle y);

// Gives every layer of an MLP a fresh optimiser, when each layer with weights is a plain one
// (array W and b, no quantisation ranges, an optimiser of its own); otherwise changes nothing
// (such layers' optimisers go on as they are).
void fresh_optimisers(py::handle mlp);

}  // namespace cim::training
