// ExplainabilityModule: construction and the binding of every method in namespace order.
#include "core/registry.hpp"
#include "prediction/explainer/explainer.hpp"

namespace cim::explain {
namespace {

using py::detail::value_and_holder;

// The instance exists here, but its native value pointer is still empty. Attributes go through the
// instance handle, and the native state is allocated last, so a failing setattr leaves nothing to
// free.
void init(value_and_holder &v_h, py::object pipeline, py::object predictor) {
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    py::setattr(self, "pipeline", pipeline);
    py::setattr(self, "decision_history", py::list());
    py::setattr(self, "uncertainty_threshold", py::float_(0.2));
    py::setattr(self, "learned_from_feedback", py::list());
    py::setattr(self, "feedback_buffer", py::list());
    py::setattr(self, "buffer_size", py::int_(10));
    py::setattr(self, "supervised_learning", py::bool_(true));
    // Bound on decision_history: the newest entries are kept.
    py::setattr(self, "max_history", py::int_(1000));
    // The struct is empty, yet pybind11 needs a non-null value pointer to count the instance as
    // constructed.
    v_h.value_ptr() = new ExplainerState();
}

}  // namespace

void def_construction(ExplainerClass &cls) {
    // The marker makes pybind11 pass the value_and_holder as first argument instead of a converted
    // self.
    cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("predictor"),
            cim::doc("__init__(self, pipeline, predictor)"), py::call_guard<cim::NativeRoad>());
}

namespace {

void bind_explainer(py::module_ &m) {
    // dynamic_attr gives instances a __dict__; without it the setattr calls in init would fail.
    ExplainerClass cls(m, "ExplainabilityModule", py::dynamic_attr());
    def_construction(cls);
    def_data_preparation(cls);
    def_feedback_dialogue(cls);
    def_sparse_refit(cls);
    def_lstm_explanation(cls);
    def_consolidation(cls);
    def_uncertain(cls);
    def_decision(cls);
    def_focus_and_geometry(cls);
    def_scores(cls);
    def_explanation_text(cls);
    def_history(cls);
    def_confidence_notes(cls);
    def_history_report(cls);
}

}  // namespace

CIM_REGISTER(800, bind_explainer);

}  // namespace cim::explain
