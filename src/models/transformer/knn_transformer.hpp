// The KNN-memory Transformer object layer: its C++ type (a subclass of the encoder's) and
// the functions behind its methods. Parameters, the memory and the forward cache live in
// the instance dictionary; every function reads them from `self` at each call.
// Included only by the KNN-memory Transformer's own files.
#pragma once
#include <string>

#include "core/pyutil.hpp"
#include "models/transformer/knn_transformer_ops.hpp"
#include "models/transformer/transformer.hpp"

namespace cim::knn {

// The encoder's small helpers serve the subclass as they are.
using transformer::py_binop;
using transformer::unpack2;

// Per-epoch memory write of a running training loop: which step of the epoch supplies
// the window, and the keys, values and padding mask of that step's forward pass.
struct TrainSession {
    bool active = false;
    long epoch = -1;      // epoch of the steps seen so far
    long step = 0;        // steps seen in that epoch
    py::object K, V, mask;  // the window chosen in the current epoch (None: none yet)
};

struct KNNTransformer : transformer::Transformer {
    py::object metric;    // the metric the model was built with
    TrainSession session;
};

// Notes the bound PerHeadMemory class (its instances are searched natively).
void note_memory_class(py::handle cls);

// ---- methods ----
void init(py::handle self, py::args args, py::kwargs kwargs, py::object memory_capacity, py::object memory_k,
          py::object memory_metric, py::object mem_gate_init_bias, py::object memory_min_neighbors);
py::tuple multi_head_attention(py::handle self, py::object x, py::object mask, py::object alpha,
                               py::object W_q_mix, py::object W_k_mix, py::object W_v_mix);
py::object predict(py::handle self, py::object input_ids, py::object embedded);
py::tuple gate_and_local_mem_grads(py::handle self, py::object d_combined);
py::object dynamic_backward(py::handle self, py::object d_logits, py::object lr, py::object max_norm);
py::object fixed_attention_backward(py::handle self, py::object d_logits, py::object lr, py::object max_norm);
void populate_memory(py::handle self, py::object X, py::object batch_size, py::object max_vectors_per_head,
                     py::object seed);
py::object train(py::handle self, py::object input_ids_list, py::object y_true_list, py::object epochs,
                 py::object mode, py::object lr, py::object embedded, py::object max_norm, py::object schedule,
                 py::object pad_token_id, py::object batch_size);
py::tuple train_step(py::handle self, py::object input_ids, py::object epoch, py::object y_true, py::object lr,
                     py::object CME, py::object mode, py::object embedded, py::object max_norm,
                     py::object pad_token_id, py::object y_true_smooth);

}  // namespace cim::knn
