// WeightedEnsemblePredictor: construction and the binding of every method in namespace order.
#include "core/registry.hpp"
#include "prediction/ensemble/ensemble.hpp"

namespace cim::ensemble {
namespace {

using py::detail::value_and_holder;

// Runs as the Python `__init__`: nearly everything the predictor knows is stored as plain Python
// attributes on self, and the native EnsembleState is attached at the very end. The order matters,
// because the store is built from the database path, the query node from the store, and the
// explainer from a partly filled self. An exception from any of these Python calls leaves the
// constructor and fails the construction.
void init(value_and_holder &v_h, py::object pipeline, py::object distribution, py::object memory_name) {
    // A borrowed handle to the instance under construction; it adds no reference, and the caller
    // keeps the object alive for the length of the call.
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    // The predictor's own store opens the pipeline store's database file, so its attention
    // memory and node population sit beside the pipeline's.
    py::object db_path = py::str("activity_log.db");
    // The path is settled in two lookups, each allowed to find nothing. A pipeline with no
    // storage, a storage of None, or a db_path that is absent or None all keep "activity_log.db";
    // a storage whose db_path is "runs/a.db" gives "runs/a.db".
    py::object pipeline_store = py::getattr(pipeline, "storage", py::none());
    if (!pipeline_store.is_none()) {
        py::object p = py::getattr(pipeline_store, "db_path", py::none());
        // The value is taken as it stands, with no conversion to text, so a path object stays a
        // path object in the store call and in self.db_path.
        if (!p.is_none()) db_path = p;
    }
    py::setattr(self, "pipeline", pipeline);
    py::object storage = pkg_attr("ModelStorage")(pipeline, memory_name, py::arg("db_path") = db_path);
    py::setattr(self, "storage", storage);
    py::setattr(self, "inference", distribution);
    // Receives the same store object that self.storage holds, not a second one opened on the same
    // file.
    py::setattr(self, "query_node", pkg_attr("QueryNode")(pipeline, memory_name, storage));
    py::setattr(self, "transformer_weight", py::float_(0.5));
    py::setattr(self, "mlp_weight", py::float_(0.5));
    py::setattr(self, "calibration_history", py::list());
    // The explainer is handed self before it is complete. Whatever its constructor reads must be
    // set above this line; memory_name, db_path, memory and the error fields do not exist yet, nor
    // does the native state.
    py::setattr(self, "explainer", pkg_attr("ExplainabilityModule")(pipeline, self));
    py::setattr(self, "memory_name", memory_name);
    py::setattr(self, "db_path", db_path);
    // None here means no counts yet, so a reader has to test for it before indexing.
    py::setattr(self, "error_counts", py::none());
    py::setattr(self, "pred_counts", py::none());
    py::setattr(self, "error_decay", py::float_(0.85));
    py::setattr(self, "self_attn_weights", py::none());
    py::object memory = py::dict();
    // The two store calls name their selector differently, type here and type_func in the
    // retrieval, so the keywords can't be swapped. With nothing stored, self.memory stays an empty
    // dict and the attribute still exists.
    if (truthy(storage.attr("memory_exists")(memory_name, py::arg("type") = "Transformer")))
        memory = storage.attr("memory_retrieval")(memory_name, py::arg("type_func") = "Transformer",
                                                  py::arg("verbose") = true);
    py::setattr(self, "memory", memory);
    // Measured on labelled rows after training; None until then (the heuristic weights hold).
    py::setattr(self, "member_weights", py::none());
    py::setattr(self, "member_accuracy", py::none());
    // With a new-style constructor pybind11 leaves it to this function to set the value pointer,
    // and the class holder takes ownership after the return. Allocating last means a failure in
    // the calls above has no native state to release.
    v_h.value_ptr() = new EnsembleState();
}

void bind_ensemble(py::module_ &m) {
    // dynamic_attr gives instances the `__dict__` that init writes to; without it the first
    // setattr would raise AttributeError.
    EnsembleClass cls(m, "WeightedEnsemblePredictor", py::dynamic_attr());
    set_ensemble_class(cls);
    // The is_new_style_constructor tag makes pybind11 pass the value_and_holder in place of a
    // converted self. As on the bindings below, the call guard is built before the native function
    // runs and destroyed when it leaves, also by exception.
    cls.def("__init__", &init, py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("distribution"),
            py::arg("memory_name"), cim::doc("__init__(self, pipeline, distribution, memory_name)"),
            py::call_guard<cim::NativeRoad>());
    // pybind11 checks the number of py::arg entries against the function's parameters but not
    // their order, so a swapped pair would still compile. Defaults are repeated by hand in the doc
    // text, such as confidence_level=0.9, and both places must change together.
    cls.def("_get_lstm_probs", &get_lstm_probs, py::arg("input_ids"), py::arg("X_mlp"),
            py::arg("label_bins") = py::none(), py::arg("confidence_level") = 0.9,
            cim::doc("_get_lstm_probs(self, input_ids, X_mlp, label_bins=None, confidence_level=0.9)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("attention_memory_gate", &attention_memory_gate, py::arg("probs"), py::arg("x"),
            cim::doc("attention_memory_gate(self, probs, x)"), py::call_guard<cim::NativeRoad>());
    cls.def("_sanitize_for_storage", &sanitize_for_storage, py::arg("obj"), py::arg("_depth") = 0,
            py::arg("_max_depth") = 10, cim::doc("_sanitize_for_storage(self, obj, _depth=0, _max_depth=10)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("modular_attention_saving", &modular_attention_saving, py::arg("text"), py::arg("X"), py::arg("X2"),
            py::arg("X3"), py::arg("X4"), cim::doc("modular_attention_saving(self, text, X, X2, X3, X4)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("explainability_prediction_batch", &explainability_prediction_batch, py::arg("texts"),
            py::arg("mlp_probs"), py::arg("trans_probs"), py::arg("attn_weights"),
            py::arg("show_explanation") = false,
            cim::doc("explainability_prediction_batch(self, texts, mlp_probs, trans_probs, attn_weights, "
                     "show_explanation=False)"), py::call_guard<cim::NativeRoad>());
    cls.def("credibility_summarized_prediction", &credibility_summarized_prediction, py::arg("input_ids"),
            py::arg("mlp_probs"), py::arg("trans_probs"), py::arg("attn_weights"), py::arg("type") = py::none(),
            cim::doc("credibility_summarized_prediction(self, input_ids, mlp_probs, trans_probs, attn_weights, "
                     "type=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("explain_past_memory", &explain_past_memory, py::arg("probs"), py::arg("input_ids"),
            cim::doc("explain_past_memory(self, probs, input_ids)"), py::call_guard<cim::NativeRoad>());
    // Explanation is on by default here but off in explainability_prediction_batch.
    cls.def("predict_single", &predict_single, py::arg("text"), py::arg("mlp_probs"), py::arg("trans_probs"),
            py::arg("attn_weights"), py::arg("show_explanation") = true, py::arg("batch_size") = 2,
            cim::doc("predict_single(self, text, mlp_probs, trans_probs, attn_weights, show_explanation=True, "
                     "batch_size=2)"), py::call_guard<cim::NativeRoad>());
    cls.def("predict_ensemble", &predict_ensemble, py::arg("input_ids"), py::arg("X_mlp"), py::arg("y_true"),
            py::arg("method") = "dynamic", py::arg("embedded") = false,
            cim::doc("predict_ensemble(self, input_ids, X_mlp, y_true, method='dynamic', embedded=False)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("anisotropy_measurement", &anisotropy_measurement, py::arg("x"),
            cim::doc("anisotropy_measurement(self, x)"), py::call_guard<cim::NativeRoad>());
    cls.def("_dynamic_weighted_ensemble", &dynamic_weighted_ensemble, py::arg("trans_probs"), py::arg("mlp_probs"),
            py::arg("attn_weights"), py::arg("input_ids"), py::arg("lstm_probs") = py::none(),
            py::arg("lstm_weight_hint") = 0.0,
            cim::doc("_dynamic_weighted_ensemble(self, trans_probs, mlp_probs, attn_weights, input_ids, "
                     "lstm_probs=None, lstm_weight_hint=0.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("_attention_weighted_ensemble", &attention_weighted_ensemble, py::arg("trans_probs"),
            py::arg("mlp_probs"), py::arg("attn_weights"),
            cim::doc("_attention_weighted_ensemble(self, trans_probs, mlp_probs, attn_weights)"),
            py::call_guard<cim::NativeRoad>());
    // The fourth positional argument is X_mlp, where _dynamic_weighted_ensemble takes input_ids;
    // the remaining arguments line up.
    cls.def("_meta_ensemble", &meta_ensemble, py::arg("trans_probs"), py::arg("mlp_probs"), py::arg("attn_weights"),
            py::arg("X_mlp"), py::arg("lstm_probs") = py::none(), py::arg("lstm_weight_hint") = 0.0,
            cim::doc("_meta_ensemble(self, trans_probs, mlp_probs, attn_weights, X_mlp, lstm_probs=None, "
                     "lstm_weight_hint=0.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("calibrate_weights", &calibrate_weights, py::arg("input_ids"), py::arg("X_mlp"), py::arg("y_true"),
            py::arg("step") = 3, cim::doc("calibrate_weights(self, input_ids, X_mlp, y_true, step=3)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("fit_member_weights", &fit_member_weights, py::arg("input_ids"), py::arg("X_mlp"), py::arg("y_true"),
            cim::doc("fit_member_weights(self, input_ids, X_mlp, y_true)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace

// bind_ensemble has internal linkage, so this registration is the way the rest of the module
// reaches it.
CIM_REGISTER(1201, bind_ensemble);

}  // namespace cim::ensemble
