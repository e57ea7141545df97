// What a console lesson keeps on the pipeline besides the models' weights.
#pragma once
#include <pybind11/pybind11.h>

namespace cim::answers {
namespace py = pybind11;

// A lesson's stored answer: the taught label's one-hot row under the title's own feature row,
// kept in the memory under this prefix and the row's key. The gates read it as any stored
// feature-side answer; it is the person's answer, not the models', so no training or restore
// retires it (a later lesson on the same title replaces it).
inline constexpr const char *kLessonPrefix = "MW_lesson:";
bool is_lesson_key(py::handle key);

// The pipeline attribute that keeps rows of the classes its MLP was trained on ({"X": rows,
// "labels": their label names}, or None), which lessons learn beside; saved with the state.
inline constexpr const char *kLessonRowsAttr = "lesson_rehearsal";
// The earlier corrections later lessons learn beside, in the same form (or None).
inline constexpr const char *kLessonCorrectionsAttr = "lesson_corrections";

}  // namespace cim::answers
