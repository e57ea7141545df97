// What a later lesson learns beside: a small class-balanced sample of the rows the MLP was
// trained on, the rows it holds most narrowly, and the rows of the earlier corrections, each
// with its label by name, kept on the pipeline (and with its save), and the fresh optimisers a
// training on them starts from.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "core/lessons.hpp"

namespace cim::training {
namespace py = pybind11;

using answers::kLessonCorrectionsKept;
using answers::kLessonNarrowRowsPerClass;
using answers::kLessonRowsPerClass;

// The pipeline keeps (as `lesson_rehearsal`, see lessons.hpp) up to kLessonRowsPerClass rows
// of each class of X (float64, the MLP's input width) with their labels by name (a list of
// the label map's keys; y one-hot or class indices, named through the pipeline's label map),
// taken evenly through the rows in their order, and beside them up to kLessonNarrowRowsPerClass
// rows per class that the pipeline's MLP (`model3`, just trained on X) answers as labelled by
// the narrowest margins, so the same fit keeps the same rows. Rows that are not finite, or of
// a class the map does not name, are never kept; with none left the pipeline keeps no rows
// (None).
void keep_lesson_rows(py::handle pipeline, py::handle X, py::handle y);

// Rows kept by name ({"X": rows, "labels": names}) as the current label map numbers them:
// the rows of names the map holds (class index below `classes`), `width` wide. False when
// `kept` is not such a record or no row is left.
bool rows_by_name(py::handle kept, py::handle label_map, py::ssize_t width, py::ssize_t classes, py::object &X,
                  py::object &labels);

// The corrections later lessons learn beside (`lesson_corrections`): `X` rows with their
// labels by name `names`, each replacing an earlier correction of the same row, the newest
// kLessonCorrectionsKept kept.
void keep_corrections(py::handle pipeline, py::handle X, const std::vector<py::object> &names);

// Gives every layer of an MLP a fresh optimiser, when each layer with weights is a plain one
// (array W and b, no quantisation ranges, an optimiser of its own); otherwise changes nothing
// (such layers' optimisers go on as they are).
void fresh_optimisers(py::handle mlp);

}  // namespace cim::training
