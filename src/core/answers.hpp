// Which models a pipeline's stored answers belong to. A pipeline carries one identity of the
// models it answers with (`_answer_models`, a text): every training that changes the models
// gives a new one, a restore takes the one its save recorded. The stored answer pairs of the
// memory, the ensemble's stored rows and the verified answers are in force only under the
// identity of the models that made them: a change of models drops them, a record, save or
// verified entry carries its identity, and stored answers whose identity cannot be shown are
// not taken as answers.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string>

#include "core/aside.hpp"

namespace cim::answers {
namespace py = pybind11;

// The key under which a per-request memory record keeps the identity of its pairs' models.
inline constexpr const char *kRecordKey = "_answer_models";
// The key under which a whole save records the identity of the models it holds.
inline constexpr const char *kSaveKey = "answer_models";

// The identity of the pipeline's models, or None when nothing vouches for them.
py::object identity(py::handle pipeline);
// Whether a value is an identity this system writes (32 lower-case hex digits).
bool is_identity(py::handle value);
// Whether a memory key holds answer pairs the gates read (TW, MW, TP, MP and keys beginning so).
bool is_answer_key(py::handle key);

// A training changed the pipeline's models: a new identity, and no stored answer of the
// models before it stays in force.
void models_trained(py::handle pipeline);

// What a restore starts from, taken before it applies anything.
struct RestoreStart {
    py::object identity, memory, ensemble_memory;
};
RestoreStart restore_start(py::handle pipeline);
// A restore applied a save whose recorded identity is `recorded` (None for a save that
// recorded none): the pipeline takes it (a new one for None). Answer pairs the save brought
// stay only under a recorded identity; pairs the pipeline held before stay only when they
// are of that same identity.
void models_restored(py::handle pipeline, const RestoreStart &start, py::handle recorded);

// A road computing answers with the pipeline's models of the moment it began. While one runs
// on this thread, the answer pairs it stores are written only when those models still answer:
// a training that ended meanwhile on another thread made them another models' answers. The
// outermost road of a pipeline on a thread sets the models; a training or restore done on the
// same thread inside it moves them on (what the road computes after it is of the new models).
class Answering {
public:
    explicit Answering(py::handle pipeline);
    ~Answering();
    Answering(const Answering &) = delete;
    Answering &operator=(const Answering &) = delete;
    // It reads copies a training has dropped since (aside::Reading::dropped).
    bool copies_dropped() const { return reading_ && reading_->dropped(); }

private:
    bool outermost_ = false;
    // A road that runs while a training runs on another thread reads what it kept aside, and
    // its answers are of the models before that training (aside.hpp).
    std::optional<aside::Reading> reading_;
};
// Whether answers computed on this thread are of `pipeline`'s models now (true outside a road;
// false on the thread of a training that keeps copies: its models are in training).
bool still_answering(py::handle pipeline);
// Whether this thread is in a road of `pipeline` that reads the pipeline itself (no copies).
bool plain_road_here(py::handle pipeline);

// Verified answers (the pipeline's `accurate_cache_lookup`): each entry carries, under
// kRecordKey, the identity of the models it was confirmed under, and answers only while that
// identity is the pipeline's. An entry without one (an older store) never answers.
// Marks a verified entry (a dict) as an answer of the pipeline's models now.
void stamp(py::handle pipeline, py::handle entry);
// Whether a verified entry answers for the pipeline's models now.
bool in_force(py::handle pipeline, py::handle entry);

// The data the pipeline's models were trained on. A training call that trained them on data
// of a digest (training_data_digest) records it under the models' identity; a whole save keeps
// it under kTrainingDataKey while those models still answer, and a training call restores a
// save instead of training only when the save's digest is its own.
inline constexpr const char *kTrainingDataKey = "training_data";
// The models just trained learned the data of `digest` ("" for data that has none).
void trained_on(py::handle pipeline, const std::string &digest);
// {"models": identity, "data": digest} of the models answering now, or None when no training
// call vouches for the data they learned (another training or a lesson changed them since).
py::object training_record(py::handle pipeline);
// A restore applied a save whose state recorded `record` (None for none).
void adopt_training_record(py::handle pipeline, py::handle record);

// A stored answer read back: one title's row of probabilities (finite, not negative, summing
// to 1 up to the rounding of its type), one per class (`classes` <= 0: the count is unknown,
// any width), held as an array (1-D or one row), a list or the text of one. Every memory form
// reads its answers through this. Returns a copy in the stored form (a text read as a float64
// array), or an empty object when the value is no such row: the models answer instead.
py::object stored_answer(py::handle out, long long classes);

// A pipeline built on a stored memory record takes the record's identity out of it: the
// record's pairs are of those models (none vouched for when the record names none).
void adopt_record(py::handle pipeline, py::handle memory);

}  // namespace cim::answers
