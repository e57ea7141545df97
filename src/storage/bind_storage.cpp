// ModelStorage: the class and its methods, bound in the order of the class namespace.
// The weight and vector-memory methods come between these groups, from their own
// registrations (orders 905, 915, 925), so every group below keeps its place.
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "storage/storage_object.hpp"

namespace cim::storage {
namespace {

using Cls = StorageClass;

// Fetches the class from the module instead of declaring it again, so the later groups add methods
// to the same type. The lookup raises if ModelStorage has not been registered yet.
Cls storage_class(py::module_ &m) { return py::reinterpret_borrow<Cls>(m.attr("ModelStorage")); }

// Creates the Python type itself, which is why it has the lowest order number of the groups here.
// The dynamic_attr option gives instances a dictionary, so Python code can set attributes of its
// own on a store.
void bind_store_and_dicts(py::module_ &m) {
    Cls cls(m, "ModelStorage", py::dynamic_attr());
    // The constructor tag makes pybind11 pass the instance's value slot instead of a finished
    // self, and ms_init has to place the C++ object there. The signature text is written by hand
    // beside the py::arg list, so a changed name or default must be edited in both.
    cls.def("__init__", &ms_init, py::detail::is_new_style_constructor(), py::arg("pipeline"),
            py::arg("memory_name"), py::arg("db_path") = "activity_log.db",
            doc("__init__(self, pipeline, memory_name, db_path='activity_log.db')"));
    // Code that locates the database file calls this method through self, so an override in a
    // Python subclass redirects it. If the call fails with an ordinary exception, the path
    // resolved for the store is used instead.
    cls.def("get_database_path", &ms_get_database_path, doc("get_database_path(self)"));
    // The setup methods share one implementation and differ only in the Table value, which the
    // lambda fixes so that Python sees a method without arguments.
    cls.def("setup_explainable_table", [](py::object self) { ms_setup(self, Table::ModelAttn); },
            doc("setup_explainable_table(self)"));
    cls.def("setup_storage_table", [](py::object self) { ms_setup(self, Table::Model); },
            doc("setup_storage_table(self)"));
    cls.def("setup_node_table", [](py::object self) { ms_setup(self, Table::Node); }, doc("setup_node_table(self)"));
    cls.def("setup_agent_table", [](py::object self) { ms_setup(self, Table::Agent); },
            doc("setup_agent_table(self)"));
    cls.def("setup_weight_table", [](py::object self) { ms_setup(self, Table::Weight); },
            doc("setup_weight_table(self)"));
    cls.def("setup_hnsw_table", [](py::object self) { ms_setup(self, Table::Hnsw); }, doc("setup_hnsw_table(self)"));
    cls.def("setup_head_memory_table", [](py::object self) { ms_setup(self, Table::HeadMemory); },
            doc("setup_head_memory_table(self)"));
    cls.def("setup_accurate_cache_table", [](py::object self) { ms_setup(self, Table::AccurateCache); },
            doc("setup_accurate_cache_table(self)"));
    cls.def("save_accurate_cache_dict", &ms_save_accurate_cache_dict, py::arg("memory_name"), py::arg("payload"),
            py::arg("model_type") = "Pipeline",
            doc("save_accurate_cache_dict(self, memory_name, payload, model_type='Pipeline')"));
    // The py::arg names are the keyword names Python callers use, so renaming one breaks calls
    // such as save_model_dict(memory_name=..., model_dict=...).
    cls.def("save_model_dict", &ms_save_model_dict, py::arg("memory_name"), py::arg("model_dict"),
            py::arg("type") = py::none(), py::arg("model_type") = "mlp",
            doc("save_model_dict(self, memory_name, model_dict, type=None, model_type='mlp')"));
    cls.def("_prepare_for_serialization", &ms_prepare_for_serialization, py::arg("obj"),
            doc("_prepare_for_serialization(self, obj)"));
    // memory_retrieval looks this loader up by name on self whenever type_func is not one of its
    // special names, so the bound name is part of that dispatch.
    cls.def("load_model_dict", &ms_load_model_dict, py::arg("memory_name"),
            doc("load_model_dict(self, memory_name)"));
    cls.def("_validate_and_repair", &ms_validate_and_repair, py::arg("data"), py::arg("memory_name") = py::none(),
            doc("_validate_and_repair(self, data, memory_name=None)"));
    cls.def("_convert_to_arrays", &ms_convert_to_arrays, py::arg("data"), doc("_convert_to_arrays(self, data)"));
    cls.def("_convert_value", &ms_convert_value, py::arg("value"), doc("_convert_value(self, value)"));
}

void bind_retrieval(py::module_ &m) {
    Cls cls = storage_class(m);
    // The converter calls the C++ function behind this method directly, so a Python override is
    // seen by callers of the method but not by the conversion of nested data.
    cls.def("_parse_array_string", &ms_parse_array_string, py::arg("s"), doc("_parse_array_string(self, s)"));
    cls.def("_convertables_utility", &ms_convertables_utility, py::arg("memory_name"), py::arg("data"),
            py::arg("data2"), py::arg("type_func") = py::none(), py::arg("verbose") = false,
            doc("_convertables_utility(self, memory_name, data, data2, type_func=None, verbose=False)"));
    // The printed summary calls this through self for each dictionary entry, so an override
    // changes what a verbose retrieval prints.
    cls.def("_print_memory_value", &ms_print_memory_value, py::arg("key"), py::arg("value"),
            doc("_print_memory_value(self, key, value)"));
    cls.def("memory_retrieval", &ms_memory_retrieval, py::arg("memory_name") = py::none(),
            py::arg("type_func") = py::none(), py::arg("verbose") = false,
            doc("memory_retrieval(self, memory_name=None, type_func=None, verbose=False)"));
    cls.def("load_accurate_cache", &ms_load_accurate_cache, py::arg("memory_name"),
            doc("load_accurate_cache(self, memory_name)"));
}

void bind_nodes(py::module_ &m) {
    Cls cls = storage_class(m);
    // The loader that memory_retrieval picks for type_func "Node", found by this name on self.
    cls.def("_load_node_dict", &ms_load_node_dict, py::arg("memory_name"), doc("_load_node_dict(self, memory_name)"));
    cls.def("save_nodes_dict", &ms_save_nodes_dict, py::arg("memory_name"), py::arg("node_memory"),
            py::arg("node_id"), py::arg("model_type") = "Node",
            doc("save_nodes_dict(self, memory_name, node_memory, node_id, model_type='Node')"));
}

void bind_peers_and_rows(py::module_ &m) {
    Cls cls = storage_class(m);
    cls.def("load_transformer_dict", &ms_load_transformer_dict, py::arg("memory_name"),
            doc("load_transformer_dict(self, memory_name)"));
    cls.def("save_peer_needs_dict", &ms_save_peer_needs_dict, py::arg("memory_name"), py::arg("model_dict"),
            py::arg("target_pred"), py::arg("agent_id"), py::arg("model_type") = "Pipeline",
            doc("save_peer_needs_dict(self, memory_name, model_dict, target_pred, agent_id, model_type='Pipeline')"));
    // The "Peer" route of memory_retrieval passes the store's id_history as agent_id and expects
    // exactly two values back.
    cls.def("load_peer_request_dict", &ms_load_peer_request_dict, py::arg("memory_name"), py::arg("agent_id"),
            doc("load_peer_request_dict(self, memory_name, agent_id)"));
    // Arguments after kw_only must be named: fix_corrupted_memory("m", True) raises a TypeError,
    // so the narrower mode cannot be switched on by a stray positional value.
    cls.def("fix_corrupted_memory", &ms_fix_corrupted_memory, py::arg("memory_name"), py::kw_only(),
            py::arg("pipeline_only") = false, doc("fix_corrupted_memory(self, memory_name, *, pipeline_only=False)"));
    cls.def("load_agent_id", &ms_load_agent_id, py::arg("memory_name"), doc("load_agent_id(self, memory_name)"));
    cls.def("memory_exists", &ms_memory_exists, py::arg("memory_name"), py::arg("type") = py::none(),
            doc("memory_exists(self, memory_name, type=None)"));
    cls.def("save_model_binary", &ms_save_model_binary, py::arg("model_object"), py::arg("memory_name"),
            py::arg("model_type") = "mlp",
            doc("save_model_binary(self, model_object, memory_name, model_type='mlp')"));
    cls.def("load_model_binary", &ms_load_model_binary, py::arg("memory_name"), py::arg("model_type") = py::none(),
            doc("load_model_binary(self, memory_name, model_type=None)"));
    cls.def("save_complete_pipeline", &ms_save_complete_pipeline, py::arg("pipeline_name"),
            py::arg("pipeline_dict"), doc("save_complete_pipeline(self, pipeline_name, pipeline_dict)"));
}

}  // namespace

// This number must stay below those of the other groups, because they fetch ModelStorage from the
// module and need it to exist.
CIM_REGISTER(900, bind_store_and_dicts);
CIM_REGISTER(910, bind_retrieval);
CIM_REGISTER(920, bind_nodes);
CIM_REGISTER(930, bind_peers_and_rows);

}  // namespace cim::storage
