// A training either leaves finite weights and settings, with every weight a save stores
// within the bound its restore takes (kWeightBound), or leaves the model as it found it.
// A model's state lives in instance dictionaries (its own and those of the package objects it
// holds: layers, optimisers, caches), in the lists and dicts they hold, and in NumPy arrays.
// The snapshot copies all of it before a training (records of the last forward pass, which the
// next pass replaces, are kept by reference only); a training whose result holds a NaN or an
// infinity that was not there before is rolled back and refused with a ValueError, so no save
// is left refusing what a training wrote. So is one that takes a stored weight past the bound.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <utility>
#include <vector>

namespace cim {
namespace py = pybind11;

class StateSnapshot {
public:
    explicit StateSnapshot(py::handle root);
    // Puts every dictionary, list and array back as it was at the snapshot (arrays in place,
    // so every holder of one sees its old values).
    void restore() const;
    // The first place of root's state that holds a NaN or an infinity now and held none at
    // the snapshot ("W of layers[1]"); empty when there is none.
    std::string new_non_finite() const;
    // When root's state holds a new NaN or infinity, or a weight a save stores (by the name its
    // object holds it under) whose largest magnitude is beyond kWeightBound now and was not at
    // the snapshot: puts everything back and raises the refusal below naming `what` and the
    // place. Returns when there is neither.
    void refuse_new_faults(const std::string &what) const;

private:
    struct Faults {
        std::string non_finite, beyond;  // the first place of each kind, empty for none
        double peak = 0.0;               // the magnitude at `beyond`
    };
    Faults scan(bool bounds) const;
    struct Node {
        py::object target;  // an instance dict, a list or a dict
        py::object saved;   // a shallow copy of its items
        std::string path;
    };
    struct Array {
        py::object target;  // the live array
        py::object saved;   // its copy (None for a record of the last forward pass)
        std::string path;
        bool was_finite = true;  // not read for a pass record
    };
    py::object root_;
    std::vector<Node> nodes_;
    std::vector<Array> arrays_;
    std::vector<std::pair<std::string, bool>> numbers_;  // path of each non-finite float seen
    std::vector<std::string> beyond_;                     // weights already beyond the bound
};

// Whether a guarded training of `model` is running on this thread: a training that calls its
// own steps snapshots and checks once, around the whole of it.
class GuardedTraining {
public:
    explicit GuardedTraining(py::handle model);
    ~GuardedTraining();
    GuardedTraining(const GuardedTraining &) = delete;
    GuardedTraining &operator=(const GuardedTraining &) = delete;
    static bool running(py::handle model);

private:
    PyObject *model_;
};

// Runs `train` on `model`; when it returns with a NaN or an infinity in the model's state that
// was not there before, the model is put back and ValueError "<what> would leave a non-finite
// value in <where>, and nothing was changed: ..." is raised. An exception of `train` itself
// propagates as it is.
[[noreturn]] void raise_non_finite_training(const std::string &what, const std::string &where);
// The same refusal for a weight taken beyond kWeightBound ("<what> would leave a value beyond
// +/-1000000.0 in <where> (<peak>), ...").
[[noreturn]] void raise_beyond_bound_training(const std::string &what, const std::string &where, double peak);
// A training's refusal of its data in the same form, for a refusal the entry found itself
// (a member's gate that would not learn from the rows).
[[noreturn]] void raise_training_refusal(const std::string &text);
// Whether an exception is one of these refusals (an entry that would try the data another way
// does not).
bool is_non_finite_refusal(py::handle err);

// With `on_error`, an exception of `train` puts the model back too before it propagates.
// Called again for the same model inside such a training (a training's own steps), it only
// runs `train`: the outer call checks and puts back the whole.
template <class F>
py::object finite_or_rolled_back(py::handle model, const std::string &what, F &&train, bool on_error = false) {
    if (GuardedTraining::running(model)) return train();
    StateSnapshot before(model);
    py::object result;
    {
        GuardedTraining inside(model);
        try {
            result = train();
        } catch (...) {
            if (on_error) before.restore();
            throw;
        }
    }
    before.refuse_new_faults(what);
    return result;
}

}  // namespace cim
