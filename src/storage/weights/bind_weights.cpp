// The weight and vector-memory methods of ModelStorage, bound onto the class the store's
// own binder created, each group at its place in the class namespace.
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "storage/weights/weights_common.hpp"

namespace cim::storage {
namespace {

using Cls = StorageClass;

// The borrow takes its own reference but checks no type, so the attribute must really be the class
// created as a StorageClass. Reading it raises AttributeError when the module has no ModelStorage
// yet.
Cls storage_class(py::module_ &m) { return py::reinterpret_borrow<Cls>(m.attr("ModelStorage")); }

void bind_target_rows(py::module_ &m) {
    Cls cls = storage_class(m);
    // The py::arg entries leave out self: pybind11 supplies it for a method, and the bound
    // function takes it as its first parameter.
    cls.def("save_target_memory_row", &ms_save_target_memory_row, py::arg("memory_name"), py::arg("blob"),
            cim::doc("save_target_memory_row(self, memory_name, blob)"));
    cls.def("load_target_memory_row", &ms_load_target_memory_row, py::arg("memory_name"),
            cim::doc("load_target_memory_row(self, memory_name)"));
}

void bind_weight_reads(py::module_ &m) {
    Cls cls = storage_class(m);
    // The type argument is accepted but ms_load_weights_row does not use it: the answer is the
    // parsed newest active LSTM row of the name, or None when there is none.
    cls.def("_load_weights", &ms_load_weights_row, py::arg("memory_name"), py::arg("type") = py::none(),
            cim::doc("_load_weights(self, memory_name, type=None)"));
    // Reaches the row through self._load_weights, so a Python override of that method takes effect
    // here, and renaming it breaks this call.
    cls.def("weight_retrieval", &ms_weight_retrieval, py::arg("memory_name") = py::none(),
            py::arg("type") = py::none(), py::arg("verbose") = false,
            cim::doc("weight_retrieval(self, memory_name=None, type=None, verbose=False)"));
}

void bind_weights_and_memories(py::module_ &m) {
    Cls cls = storage_class(m);
    // The signature text is written by hand beside the py::arg defaults, so a changed default has
    // to be changed in both.
    cls.def("save_hnsw_memory", &ms_save_hnsw_memory, py::arg("memory_name"), py::arg("model_type") = "HNSW",
            py::kw_only(), py::arg("index") = py::none(),
            cim::doc("save_hnsw_memory(self, memory_name, model_type='HNSW', *, index=None)"));
    cls.def("save_memory_head", &ms_save_memory_head, py::arg("memory_name"), py::arg("model_type") = "memory_head",
            py::kw_only(), py::arg("memory") = py::none(),
            cim::doc("save_memory_head(self, memory_name, model_type='memory_head', *, memory=None)"));
    cls.def("load_hnsw_setup", &ms_load_hnsw_setup, py::arg("memory_name"), py::kw_only(),
            py::arg("index") = py::none(), cim::doc("load_hnsw_setup(self, memory_name, *, index=None)"));
    cls.def("load_head_memory_setup", &ms_load_head_memory_setup, py::arg("memory_name"), py::kw_only(),
            py::arg("memory") = py::none(), cim::doc("load_head_memory_setup(self, memory_name, *, memory=None)"));
    // save_weights calls this by name on self and passes the result to json_dumps, so it must stay
    // bound under this name and give a JSON object.
    cls.def("_serialize_mlp", &ms_serialize_mlp, py::arg("mlp"), cim::doc("_serialize_mlp(self, mlp)"));
    cls.def("_restore_mlp", &ms_restore_mlp, py::arg("mlp"), py::arg("payload"),
            cim::doc("_restore_mlp(self, mlp, payload)"));
    cls.def("load_mlp_weights", &ms_load_mlp_weights, py::arg("memory_name"),
            cim::doc("load_mlp_weights(self, memory_name)"));
    // model_type labels the LSTM row alone; the other rows keep their fixed types. None is stored
    // as NULL, which the LSTM queries still match.
    cls.def("save_weights", &ms_save_weights, py::arg("memory_name"), py::arg("model_type") = py::none(),
            cim::doc("save_weights(self, memory_name, model_type=None)", "Save weights to database."));
    cls.def("save_mlp_weights", &ms_save_mlp_weights, py::arg("mlp"), py::arg("memory_name"),
            py::arg("model_type") = "mlp", cim::doc("save_mlp_weights(self, mlp, memory_name, model_type='mlp')"));
    cls.def("save_transformer_weights", &ms_save_transformer_weights, py::arg("memory_name"),
            cim::doc("save_transformer_weights(self, memory_name)"));
    cls.def("load_transformer_weights", &ms_load_transformer_weights, py::arg("memory_name"),
            cim::doc("load_transformer_weights(self, memory_name)"));
    cls.def("save_pipeline_state", &ms_save_pipeline_state, py::arg("memory_name"),
            cim::doc("save_pipeline_state(self, memory_name)",
                     "Save what the pipeline's answers depend on besides the model weights."));
    cls.def("load_pipeline_state", &ms_load_pipeline_state, py::arg("memory_name"),
            cim::doc("load_pipeline_state(self, memory_name)",
                     "The stored pipeline state of a memory name, checked: (found, state)."));
    // What the last whole restore did (restored, missing, refused and which save); None
    // until one ran.
    cls.attr("last_restore") = py::none();
    // Answers a tuple of four, (found, LSTM record, Transformer archive, MLP record), and sets
    // last_restore on the instance, hiding the class's None. With a good LSTM row but an MLP row
    // whose digest differs, nothing is applied: the answer is (False, None, None, None) and the
    // report names mlp under refused.
    cls.def("load_weights", &ms_load_weights, py::arg("memory_name"),
            cim::doc("load_weights(self, memory_name)", "Load weights from database. Returns True if found."));
}

}  // namespace

// Each of the three binders looks ModelStorage up on the module, so the class must exist before
// the first of them runs.
CIM_REGISTER(905, bind_target_rows);
CIM_REGISTER(915, bind_weight_reads);
CIM_REGISTER(925, bind_weights_and_memories);

}  // namespace cim::storage
