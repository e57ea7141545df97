// What a later lesson learns beside: a small class-balanced sample of the rows the MLP was
// trained on, kept on the pipeline (and with its save), and a copy of an MLP's weights to go
// back to when a training must change nothing.
#pragma once
#include <pybind11/pybind11.h>

#include <array>
#include <vector>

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

// An MLP's weights (layer, W, b), empty when some layer cannot be copied that way (a
// quantisation-aware layer, a layer without array weights).
struct WeightsCopy {
    py::object model;
    std::vector<std::array<py::object, 3>> layers;
};
WeightsCopy copy_weights(py::handle mlp);
// Puts the copied weights back, with fresh optimiser state.
void restore_weights(const WeightsCopy &copy);

}  // namespace cim::training
