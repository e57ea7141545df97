// What a training keeps aside for every other thread. A training changes a pipeline's models
// and the maps that name their outputs one by one, over seconds; every other thread meanwhile
// (a road, a save, a plain read of `label_map`) must see the pipeline as it was before, whole,
// until the training has succeeded and publishes the new state in one step. So a training
// first keeps detached copies of what it may change (the models, the label maps, the settings
// the roads read, the ensemble's member weights), and from then on the pipeline's and the
// ensemble's attribute reads on every thread but the training's find those copies. When the
// training has ended, it drops the copies in one step: reads that follow see the new models,
// and a road under way ends with the copies it began with (or first met).
//
// The training works on the pipeline itself, so a model a caller put in place (a stand-in, a
// subclass) is the one that trains. Trainings of one pipeline take turns (Turn), and so do its
// saves, restores and lessons, which must not read or write a model in training.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

namespace cim::aside {
namespace py = pybind11;

// The copies one training keeps (what other threads read, and of which models).
struct Kept;

// The pipeline's turn to change or store its models: one training, save, restore or lesson of a
// pipeline at a time. Taken again on the thread that holds it (a training's own steps, a save
// inside a restore); otherwise waited for with the GIL released, in slices (a Ctrl-C ends the
// wait, having changed nothing). A `try_only` turn is not waited for: held() says whether it
// was free (the package's own automatic saves skip a turn a training holds). None takes none.
class Turn {
public:
    explicit Turn(py::handle pipeline, bool try_only = false);
    ~Turn();
    Turn(const Turn &) = delete;
    Turn &operator=(const Turn &) = delete;
    bool held() const { return pipeline_ != nullptr || none_; }

private:
    PyObject *pipeline_ = nullptr;  // held while the turn is
    bool none_ = false;
};

// An outermost road of `pipeline` on this thread (answers::Answering). When a training on
// another thread keeps copies as it begins, or starts keeping them while it runs, the road
// reads those copies to its end, so everything it reads is one state.
class Reading {
public:
    explicit Reading(py::handle pipeline);
    ~Reading();
    Reading(const Reading &) = delete;
    Reading &operator=(const Reading &) = delete;
    // It began on copies (its answers are of the models they were taken of).
    bool began_on_copies() const { return began_on_copies_; }
    // The identity of the models of the copies it began on (answers.hpp).
    py::object kept_identity() const;
    // The copies it reads were dropped since: work it handed to another thread may have been
    // answered by the new models.
    bool dropped() const;

private:
    std::size_t slot_ = 0;
    bool began_on_copies_ = false;
};

// A road of `pipeline` that began on the pipeline itself (no copies) began or ended: a training
// waits, before it changes anything, for those of other threads that are still computing.
void road_begins(PyObject *pipeline);
void road_ends(PyObject *pipeline);

// A step of this thread's roads that computes nothing of the models (a road storing what it
// answered): a training does not wait for it, so a store step that starts a training and waits
// for it cannot hold that training.
class NotComputing {
public:
    NotComputing();
    ~NotComputing();
    NotComputing(const NotComputing &) = delete;
    NotComputing &operator=(const NotComputing &) = delete;
};

// Whether a training on this thread keeps copies for `pipeline`: what the roads of its own
// thread answer meanwhile is of models in training.
bool training_here(py::handle pipeline);

// A training entry's copies, for its length: taken when the outermost training of a pipeline on
// this thread starts (nested trainings and a pipeline that answers nothing yet keep none), with
// the pipeline's turn held; dropped by publish() once the training has ended (succeeded, or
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
    Turn turn_;
    PyObject *pipeline_ = nullptr;  // held; null when this training keeps nothing
};

}  // namespace cim::aside
