// Binding of KNNAugmentedTransformer, a subclass of Transformer: methods in the order the
// class defines them.
#include "core/registry.hpp"
#include "models/transformer/knn_transformer.hpp"

namespace cim::knn {
namespace {

// Exposes the memory-augmented model to Python as a subclass of the encoder, rebinding the methods
// whose behaviour changes and inheriting the rest. Unqualified names such as predict and train
// resolve to the cim::knn functions, while the transformer:: helpers bind training and pickling
// the same way as for the encoder. PerHeadMemory and Transformer must both be bound before this
// runs, since one is fetched from the module and the other is the declared base.
void bind_knn_transformer(py::module_ &m) {
    // The attribute lookup raises if PerHeadMemory is not in the module yet. The noted class lets
    // multi_head_attention recognise a memory it may search directly.
    note_memory_class(m.attr("PerHeadMemory"));
    py::class_<KNNTransformer, transformer::Transformer> cls(m, "KNNAugmentedTransformer", py::dynamic_attr());
    cls.def(
        "__init__",
        [](py::detail::value_and_holder &v_h, py::args args, py::object memory_capacity, py::object memory_k,
           py::object memory_metric, py::object mem_gate_init_bias, py::object memory_min_neighbors,
           py::kwargs kwargs) {
            // No C++ object exists behind self until value_ptr is set below, so init can use the
            // Python instance and its dictionary but must not cast self to KNNTransformer.
            py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
            // attributes first: a refused construction allocates nothing
            init(self, args, kwargs, memory_capacity, memory_k, memory_metric, mem_gate_init_bias,
                 memory_min_neighbors);
            auto *obj = new KNNTransformer();
            // This reference lives on the C++ object, so later changes to the instance dictionary
            // do not alter it.
            obj->metric = memory_metric;
            v_h.value_ptr() = obj;
        },
        py::detail::is_new_style_constructor(), py::arg("memory_capacity") = 4000, py::arg("memory_k") = 8,
        py::arg("memory_metric") = "euclidean", py::arg("mem_gate_init_bias") = 3.0,
        py::arg("memory_min_neighbors") = py::none(),
        cim::doc("__init__(self, *args, memory_capacity=4000, memory_k=8, memory_metric='euclidean', "
                 "mem_gate_init_bias=3.0, memory_min_neighbors=None, **kwargs)"), py::call_guard<cim::NativeRoad>());
    // Static, so the attention block can look it up on the instance and call it with just the four
    // arrays; no self is passed.
    cls.def_static("memory_attention", &memory_attention, py::arg("Q"), py::arg("K_mem"), py::arg("V_mem"),
                   py::arg("mem_mask"),
            cim::doc("memory_attention(Q, K_mem, V_mem, mem_mask)"), py::call_guard<cim::NativeRoad>());
    cls.def_static("memory_attention_backward", &memory_attention_backward, py::arg("d_mem_out"), py::arg("Q"),
                   py::arg("k_mem"), py::arg("V_mem"), py::arg("mem_weights"),
            cim::doc("memory_attention_backward(d_mem_out, Q, k_mem, V_mem, mem_weights)"),
            py::call_guard<cim::NativeRoad>());
    // The instance is accepted but ignored. It stays a method because the attention block calls
    // _sigmoid through the object, which lets a subclass replace the gate function.
    cls.def(
        "_sigmoid", [](py::object, py::object x) { return sigmoid_of(x); }, py::arg("x"),
        cim::doc("_sigmoid(self, x)"), py::call_guard<cim::NativeRoad>());
    cls.def("multi_head_attention", &multi_head_attention, py::arg("x"), py::arg("mask") = py::none(),
            py::arg("alpha") = py::none(), py::arg("W_q_mix") = py::none(), py::arg("W_k_mix") = py::none(),
            py::arg("W_v_mix") = py::none(),
            cim::doc("multi_head_attention(self, x, mask=None, alpha=None, W_q_mix=None, W_k_mix=None, W_v_mix=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("predict", &predict, py::arg("input_ids"), py::arg("embedded") = false,
            cim::doc("predict(self, input_ids, embedded=False)"), py::call_guard<cim::NativeRoad>());
    // Both backward passes call this by name and unpack exactly three results, so an override must
    // return the local, memory and gate gradients in that order.
    cls.def("_gate_and_local_mem_grads", &gate_and_local_mem_grads, py::arg("d_combined"),
            cim::doc("_gate_and_local_mem_grads(self, d_combined)"), py::call_guard<cim::NativeRoad>());
    cls.def("dynamic_backward", &dynamic_backward, py::arg("d_logits"), py::arg("lr") = 0.01,
            py::arg("max_norm") = 1.0,
            cim::doc("dynamic_backward(self, d_logits, lr=0.01, max_norm=1.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("fixed_attention_backward", &fixed_attention_backward, py::arg("d_logits"), py::arg("lr") = 0.01,
            py::arg("max_norm") = 1.0,
            cim::doc("fixed_attention_backward(self, d_logits, lr=0.01, max_norm=1.0)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("populate_memory", &populate_memory, py::arg("X"), py::arg("batch_size") = 32,
            py::arg("max_vectors_per_head") = 2000, py::arg("seed") = 0,
            cim::doc("populate_memory(self, X, batch_size=32, max_vectors_per_head=2000, seed=0)"),
            py::call_guard<cim::NativeRoad>());
    transformer::def_train(cls, &train);
    transformer::def_train_step(cls, &train_step);
    transformer::enable_pickling(m, cls);
}

}  // namespace
}  // namespace cim::knn

namespace {
void bind_knn_transformer_class(pybind11::module_ &m) { cim::knn::bind_knn_transformer(m); }
}  // namespace

CIM_REGISTER(600, bind_knn_transformer_class);
