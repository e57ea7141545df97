// What a training keeps aside for the roads of other threads. A training changes a pipeline's
// models and the maps that name their outputs one by one, over seconds; a road answering on
// another thread meanwhile must answer with the models before it, named by their own map, or
// with the models after it, never with a model in training or through the other map. So a
// training first keeps detached copies of what it may change (the models, the label maps, the
// settings the roads read, the ensemble's member weights), and a road that begins on another
// thread while the training runs reads those copies for its whole call: the pipeline's and the
// ensemble's attribute reads look in the copies first, on that thread only. When the training
// has ended, it drops the copies in one step under the prediction lock: roads that begin after
// answer with the new models, roads under way end with the old ones.
//
// Only roads see the copies (answers::Answering, at the outermost road of a pipeline on a
// thread); the training, and whatever else runs on its thread, works on the pipeline itself.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

namespace cim::aside {
namespace py = pybind11;

// The copies one training keeps (what its roads read, and of which models).
struct Kept;

// Makes the attribute reads of `cls`'s instances look in the copies a road reads, from now
// until no training keeps copies and no road reads them (then the class reads its attributes
// as before). Done for the pipeline's class (or subclass) and the ensemble's when a training
// starts. False for a class that reads its attributes its own way (its own __getattribute__ or
// __getattr__): no copies are kept for it.
bool follow_class(py::handle cls);

// The copies a road that begins now on this thread reads for `pipeline`: those of a training
// running on another thread, or null.
std::shared_ptr<Kept> for_road(py::handle pipeline);
// The identity of the models the copies were taken of (answers.hpp), which the road's stored
// answers belong to.
py::object kept_identity(const Kept &kept);
// Whether the training has ended and dropped the copies (roads reading them end with them).
bool dropped(const Kept &kept);

// While one is held, this thread's attribute reads of the kept objects find the copies.
class Reading {
public:
    explicit Reading(std::shared_ptr<Kept> kept);
    ~Reading();
    Reading(const Reading &) = delete;
    Reading &operator=(const Reading &) = delete;
    // The copies were dropped since the road began: work it handed to another thread may have
    // been answered by the new models.
    bool dropped() const { return kept_ && aside::dropped(*kept_); }

private:
    std::shared_ptr<Kept> kept_;
};

// A road of `pipeline` that reads no copies began (or ended): a training waits, before it
// changes anything, for those that began on other threads before its copies were taken.
void road_begins(PyObject *pipeline);
void road_ends(PyObject *pipeline);

// Whether a training on this thread keeps copies for `pipeline`: what the roads of its own
// thread answer meanwhile is of models in training.
bool training_here(py::handle pipeline);

// A training entry's copies, for its length: taken when the outermost training of a pipeline
// on this thread starts (nested trainings and a pipeline that answers nothing yet keep none),
// dropped by publish() under the prediction lock once the training has ended (succeeded, or
// failed and put back what it moved), or by the destructor on any other way out.
class Training {
public:
    explicit Training(py::handle pipeline);
    ~Training();
    Training(const Training &) = delete;
    Training &operator=(const Training &) = delete;
    void publish();

private:
    void drop();
    PyObject *pipeline_ = nullptr;  // held; null when this training keeps nothing
};

}  // namespace cim::aside
