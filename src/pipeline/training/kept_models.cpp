// The models a training entry started from, put back when it fails: a refused training, or
// one whose result would not be finite, leaves the pipeline as it was.
#include "pipeline/training/training.hpp"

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
