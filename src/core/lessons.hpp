// What a console lesson keeps on the pipeline besides the models' weights.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cim::answers {
namespace py = pybind11;

// The pipeline's lessons: a dict from a taught title's row key (digest::nonzero_row_key of its
// one feature row, a key whose cost follows the row's few non-zero values) to the label typed
// for it, by name. It is the person's answer, not the
// models': no training or restore of other models retires it, only a label map that no longer
// holds its label. Written under the pipeline's memory lock; every road finds a title's lesson
// by one look-up of its row's key, whatever the number of lessons, and a title no lesson was
// taught on, by its row's fingerprint, without its key.
inline constexpr const char *kLessonsAttr = "_lessons";
// Beside the table, the fingerprints of its lessons' rows: a row whose fingerprint no lesson
// has is answered "untaught" without its key (core/lessons.cpp keeps its form).
inline constexpr const char *kLessonPrintsAttr = "_lesson_prints";
// The most lessons a pipeline keeps (and a save may bring back).
inline constexpr std::size_t kMaxLessons = 100000;

// An earlier release kept a lesson in the memory as a one-hot row under this prefix and the
// row's key; a restore of such a save moves it into the table.
inline constexpr const char *kLessonPrefix = "MW_lesson:";
bool is_lesson_key(py::handle key);

// The pipeline attribute that keeps rows of the classes its MLP was trained on ({"X": rows,
// "labels": their label names}, or None), which lessons learn beside; saved with the state
// (a whole save keeps them compactly, each row's non-zero columns and values).
inline constexpr const char *kLessonRowsAttr = "lesson_rehearsal";
// The earlier corrections later lessons learn beside, in the same form (or None).
inline constexpr const char *kLessonCorrectionsAttr = "lesson_corrections";

// Rows of each class kept for lessons: enough that one corrected row is learned beside every
// class the network knows, few enough that a lesson costs a fraction of a second.
inline constexpr long kLessonRowsPerClass = 10;
// Rows kept beside that sample, as many again per class: those the network answers as
// labelled by the narrowest margin (the ones a lesson would wear back first).
inline constexpr long kLessonNarrowRowsPerClass = 10;
// The most rows kept for lessons of a network of `classes` classes.
inline constexpr long lesson_rows_most(long classes) {
    return classes * (kLessonRowsPerClass + kLessonNarrowRowsPerClass);
}
// Corrections kept for later lessons: the newest this many (one per title). A lesson trains
// beside them, so its cost grows with their number up to this bound and no further; no
// answer reads them, so an answer costs the same after any number of lessons.
inline constexpr long kLessonCorrectionsKept = 100;

// The key a lesson on this one feature row (1-D, or one row) is kept under; empty when it is no
// row of finite numbers.
std::string lesson_key(py::handle row);
// The title of this feature row answers `label` from now on (an earlier lesson on it is
// replaced). Refuses (ValueError) a row that has no key.
void keep_lesson(py::handle pipeline, py::handle row, py::handle label);

// Whether the pipeline keeps any lesson (a road asks nothing more of a pipeline with none).
bool has_lessons(py::handle pipeline);
// Each feature row's taught class index in `label_map` (rows of a dense or sparse matrix, or
// one 1-D row), -1 where the row has no lesson, its label is not in the map or its index is
// not below `classes` (<= 0: the map's own count). Empty when the pipeline keeps no lesson
// (nothing is hashed then) or X is no matrix of numbers.
std::vector<std::int64_t> taught_indices(py::handle pipeline, py::handle X, py::handle label_map,
                                         std::int64_t classes);
// The taught label's one-hot row (1 x classes, float64, in the pipeline's label map) for a
// question of one feature row, or an empty object when it has none. The class
// count (<= 0: the map's own) is asked only of a taught title.
py::object taught_row(py::handle pipeline, py::handle x, const std::function<std::int64_t()> &classes);
// A one-hot row (1-D, float64) of `classes` with 1 at `index`.
py::object one_hot(std::int64_t index, std::int64_t classes);

// Lessons whose label the pipeline's label map no longer holds are retired, in one line for
// them all, and so are the kept rows and the corrections of such labels (a row record left
// with none is dropped whole). Nothing happens while the pipeline has no label map.
void retire_lost_lessons(py::handle pipeline);

// The table in a save's compact form (row key -> label), a copy; `prints` gets its rows'
// fingerprints as a save keeps them ({"scheme": ..., "prints": hex text}), or None while they do
// not answer for the whole table.
py::object lessons_for_save(py::handle pipeline, py::object &prints);

// A save's lessons read back: the table, the fingerprints beside it, whether those hold every
// lesson, and the line to print when the restore applies (empty when none is retired).
struct SavedLessons {
    py::dict table;
    py::object prints;
    bool whole = false;
    std::string retired;
};
// A save's table read back against the label map the restore applies: refuses (ValueError,
// naming it) what is no such table; a label the map lacks retires its lesson with one line.
// `memory` is the save's memory dict (or None): the one-hot lessons an earlier release kept
// there are taken out of it and into the table, their index read through the same map.
// `prints` is the save's fingerprint record: absent or malformed, the table is restored whole
// and its rows' keys are looked up as before, for as long as it is that table.
SavedLessons lessons_from_save(py::handle stored, py::handle prints, py::handle memory, py::handle label_map,
                               std::int64_t classes);
// The pipeline takes the restored lessons and their fingerprints (under its memory lock).
void adopt_lessons(py::handle pipeline, const SavedLessons &saved);

}  // namespace cim::answers
