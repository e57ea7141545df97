// The models a training entry started from, put back when it fails: a refused training, or
// one whose result would not be finite, leaves the pipeline as it was.
#include "pipeline/training/training.hpp"

#include "core/lessons.hpp"

#include <exception>

namespace cim::training {

KeptModels::KeptModels(py::handle self)
    : self_(py::reinterpret_borrow<py::object>(self)), model2_(py::getattr(self, "model2", py::none())),
      model3_(py::getattr(self, "model3", py::none())) {
    if (!model2_.is_none()) state2_.emplace(model2_);
    if (!model3_.is_none() && !model3_.is(model2_)) state3_.emplace(model3_);
}

void KeptModels::restore() const {
    py::setattr(self_, "model2", model2_);
    py::setattr(self_, "model3", model3_);
    if (state2_) state2_->restore();
    if (state3_) state3_->restore();
}

}  // namespace cim::training

namespace cim::training {
namespace {

// The pipeline's attributes a training sets (the models aside). Objects among them that belong
// to the package are kept with all they hold.
constexpr const char *kTrainingAttrs[] = {
    "network_model", "scrapper_model", "lstm_engine", "lstm_n_samples", "label_map", "reverse_map", "id_to_label",
    "label_names", "input_kind", "vocab", "confidence_threshold",
    "unsuitable_tolerance", "unsuitable_conditions", "unsuitable_peer_request", "vocab_size", "trained",
    answers::kLessonRowsAttr};

py::object value_or_null(py::handle obj, const char *name) {
    py::object d = py::getattr(obj, "__dict__", py::none());
    if (PyDict_Check(d.ptr()) && d.contains(name)) return d[py::str(name)];
    return py::object();
}

void put_back(py::handle obj, const char *name, const py::object &value) {
    if (value)
        py::setattr(obj, name, value);
    else if (py::hasattr(obj, name))
        py::delattr(obj, name);
}

}  // namespace

KeptTraining::KeptTraining(py::handle self)
    : unwinding_(std::uncaught_exceptions()), models_(self), self_(py::reinterpret_borrow<py::object>(self)), ensemble_(py::getattr(self, "ensemble", py::none())) {
    for (const char *name : kTrainingAttrs) {
        py::object v = value_or_null(self, name);
        // A copy of a dict (the label map): the training may change it in place.
        if (v && PyDict_Check(v.ptr())) v = v.attr("copy")();
        attrs_.emplace_back(name, v);
        if (v && !v.is_none() && py::hasattr(v, "__dict__") && !PyDict_Check(v.ptr())) objects_.emplace_back(v);
    }
    if (!ensemble_.is_none())
        for (const char *name : {"member_weights", "member_accuracy"}) {
            py::object v = value_or_null(ensemble_, name);
            if (v && PyDict_Check(v.ptr())) v = v.attr("copy")();
            members_.emplace_back(name, v);
        }
}

KeptTraining::~KeptTraining() {
    if (restored_ || std::uncaught_exceptions() <= unwinding_) return;
    // Leaving by an exception no handler of the entry saw: put back what it moved, and let the
    // exception go on (nothing may escape a destructor while it passes).
    try {
        py::error_scope passing;  // the Python error in flight, if any, is kept aside meanwhile
        restore();
    } catch (...) {
    }
}

void KeptTraining::restore() const {
    restored_ = true;
    models_.restore();
    for (const auto &[name, value] : attrs_) put_back(self_, name, value);
    for (const StateSnapshot &s : objects_) s.restore();
    for (const auto &[name, value] : members_) put_back(ensemble_, name, value);
}

}  // namespace cim::training
