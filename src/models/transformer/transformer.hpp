// The Transformer encoder object layer: its C++ type (the base of the KNN-memory variant),
// the per-model lock, and the building blocks of its forward and backward passes.
// Parameters and the forward cache live in the instance dictionary as NumPy arrays and a
// dict; every function here reads them afresh from `self` at each call.
// Included only by the encoder's own files and by its subclass.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "core/model_lock.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::transformer {

// C++ side of TargetMemoryMixin: no state (its three attributes are class-level None).
struct TargetMemoryMixin {
    virtual ~TargetMemoryMixin() = default;
};

// C++ side of Transformer: the lock that serialises native work on one model.
struct Transformer : TargetMemoryMixin {
    ModelMutex mu;
};

// The mutex of the per-model lock (core/model_lock.hpp), held for a whole public call;
// null for objects that are not a Transformer (they run unlocked).
ModelMutex *model_mutex(py::handle self);

// ---- small helpers shared by the encoder files ----

// Shape of an array as longs.
std::vector<long> shape_of(const py::array &a);
// New uninitialised float64 array.
darr new_f64(const std::vector<long> &shape);
// Any array-like as float64 C-contiguous (None is refused with a TypeError naming `what`).
darr to_f64(py::handle obj, const char *what);
// A model attribute read now (AttributeError when missing).
inline py::object get(py::handle self, const char *name) { return self.attr(name); }
// The forward cache dict of the model, read now.
py::object cache_of(py::handle self);
// cache.get(key, default)
py::object cache_get(py::handle cache, const char *key, py::handle dflt);
// a op b with the interpreter's number protocol (op one of + - * /).
py::object py_binop(py::handle a, py::handle b, char op);
// A two-item result, unpacked as the interpreter does it.
std::pair<py::object, py::object> unpack2(py::handle result);

// The constructor's work on the instance dict (checks, then every attribute in order,
// drawing the weights from NumPy's process-wide generator). A subclass runs it first.
void init(py::handle self, py::object vocab_size, py::object d_model, py::object n_heads, py::object num_classes,
          py::object learning_rate, py::object attn_dropout, py::object ffn_dropout, py::object weight_decay,
          py::object n_features, py::object task);

// ---- forward building blocks (also used by the KNN-memory variant) ----

// (1 - alpha) * fixed + alpha * trainable, for the three projections of the model.
py::tuple mix_projections(py::handle self, double alpha);
// Per-head projections "bsd,hdm->bhsm" of x with one (H, D, E) matrix.
darr project_heads(py::handle x, py::handle W);
// Several projections of the same x in one product (same result as one call each).
std::vector<darr> project_heads_many(py::handle x, const std::vector<py::handle> &Ws);
// Heads side by side: (B, H, S, E) -> (B, S, H*E), head-major within each position.
darr merge_heads(py::handle heads);
// x (..., K) . W (K, N) -> (..., N)
darr matmul_last(py::handle x, py::handle W, const char *w_name = "W");

// The methods of Transformer as functions of the object, so a subclass can run the
// base behaviour (each takes the model lock itself).
py::tuple multi_head_attention(py::handle self, py::object x, py::object mask, py::object alpha,
                               py::object W_q_mix, py::object W_k_mix, py::object W_v_mix);
py::tuple attention(py::handle self, py::object Q, py::object K, py::object V, py::object mask);
py::tuple dropout(py::handle self, py::object x, py::object rate, py::object training, py::object alpha);
py::tuple forward(py::handle self, py::object input_ids, py::object CME, py::object update_quality,
                  py::object embedded, py::object pad_token_id, py::object training, py::object attn_dropout,
                  py::object ffn_dropout);
py::tuple forward_continuous(py::handle self, py::object X, py::object training, py::object attn_dropout,
                             py::object ffn_dropout);
py::tuple predict(py::handle self, py::object input_ids, py::object embedded);

// ---- backward building blocks ----

// Steps of the full backward pass up to the per-head gradient of the attention output.
struct FullBackward {
    long B = 0, S = 0, D = 0, H = 0, E = 0, C = 0;
    double alpha = 1.0;              // weight of the trainable projections in the pass's mix
    py::object input_ids;            // cache "input_ids" (None without token ids)
    bool pos_added = true;           // whether the pass added learned positions
    darr d_Wo, d_ffn2, d_ffn1;       // output head and feed-forward
    darr d_Wo_attn;                  // attention output projection
    darr d_residual;                 // (B, S, D) gradient at the first norm's input
    darr d_attn_heads;               // (B, H, S, E) gradient at the per-head attention output
    darr d_Q, d_K, d_V;              // (B, H, S, E)
    darr d_W_q, d_W_k, d_W_v;        // (H, D, E), before the alpha weight
    darr d_x_total;                  // (B, S, D) gradient at the block input
};
// Steps 1-13: head, pooling, both norms, feed-forward, W_o, head split.
void full_backward_to_heads(py::handle self, py::handle d_logits, FullBackward &fb);
// Steps 14-16 from a per-head output gradient: d_Q, d_K, d_V of the local attention.
void full_backward_attention(py::handle self, py::handle d_heads, FullBackward &fb);
// Steps 17-18: projection gradients and the gradient at the block input. use_kernels
// lets the optional accelerated kernels stand in when the module has them.
void full_backward_projections(py::handle self, FullBackward &fb, bool use_kernels);
// Steps 19-24: gradient dict (the seven entries, then `extra` in order), global clip,
// updates through apply_update, embedding updates. Returns the norm or d_x_total.
py::object full_backward_apply(py::handle self, FullBackward &fb,
                               const std::vector<std::pair<std::string, py::object>> &extra, py::object lr,
                               py::object max_norm);

// The fixed-projection pass: gradients of output, ffn2, ffn1 and W_o.
struct FixedBackward {
    darr d_Wo, d_ffn2, d_ffn1, d_Wo_attn;
    darr d_attn;      // (B, S, D) gradient at the attention block's output (after W_o)
    darr d_residual;  // (B, S, D) gradient at the first norm's input (the pass's result)
};
void fixed_backward_grads(py::handle self, py::handle d_logits, FixedBackward &fx);
py::object fixed_backward_apply(py::handle self, FixedBackward &fx,
                                const std::vector<std::pair<std::string, py::object>> &extra, py::object lr,
                                py::object max_norm);

// Gradient at the heads from the gradient of the attention output: d_attn (B*S, D) times
// W_o transposed (D, H*E), rearranged to (B, H, S, E). Runs without the GIL.
void heads_gradient(const double *d_attn, const double *W_o, double *d_heads, long B, long S, long D, long H,
                    long E);

py::object dynamic_backward(py::handle self, py::object d_logits, py::object lr, py::object max_norm);
py::object fixed_attention_backward(py::handle self, py::object d_logits, py::object lr, py::object max_norm);

// ---- training ----
py::tuple train_step(py::handle self, py::object input_ids, py::object epoch, py::object y_true, py::object lr,
                     py::object CME, py::object mode, py::object embedded, py::object max_norm,
                     py::object pad_token_id, py::object y_true_smooth);
py::object train(py::handle self, py::object input_ids_list, py::object y_true_list, py::object epochs,
                 py::object mode, py::object lr, py::object embedded, py::object max_norm, py::object schedule,
                 py::object pad_token_id, py::object batch_size);
py::object train_step_regression(py::handle self, py::object X, py::object y_true, py::object lr,
                                 py::object max_norm, py::object mode);
void train_regression(py::handle self, py::object X_train, py::object y_train, py::object X_val,
                      py::object y_val, py::object epochs, py::object lr, py::object batch_size);

// Ragged id rows (a list or tuple of flat sequences of unequal lengths)?
bool is_ragged_rows(py::handle obj);
// Every row of the entries of a list (1-D entries are one row, 2-D entries their rows)
// padded into one int32 matrix, for the geometric scores of a ragged training list.
py::object padded_rows(py::handle self, py::handle entries, py::handle pad_token_id);

// Registration of the methods on a class (used by the bindings).
void bind_target_memory_mixin(py::module_ &m);
// train and train_step, bound with the one signature the encoder and its KNN-memory
// subclass share.
template <class Cls, class Fn>
void def_train(Cls &cls, Fn fn) {
    cls.def("train", fn, py::arg("input_ids_list"), py::arg("y_true_list"), py::arg("epochs") = 100,
            py::arg("mode") = py::none(), py::arg("lr") = 0.01, py::arg("embedded") = false,
            py::arg("max_norm") = 1.0, py::arg("schedule") = "cosine_warmup", py::arg("pad_token_id") = 0,
            py::arg("batch_size") = py::none(),
            cim::doc("train(self, input_ids_list, y_true_list, epochs=100, mode=None, lr=0.01, embedded=False, "
                     "max_norm=1.0, schedule='cosine_warmup', pad_token_id=0, batch_size=None)"),
                     py::call_guard<cim::NativeRoad>());
}
template <class Cls, class Fn>
void def_train_step(Cls &cls, Fn fn) {
    cls.def("train_step", fn, py::arg("input_ids"), py::arg("epoch"), py::arg("y_true"), py::arg("lr") = 0.01,
            py::arg("CME") = py::none(), py::arg("mode") = py::none(), py::arg("embedded") = false,
            py::arg("max_norm") = 1.0, py::arg("pad_token_id") = 0, py::arg("y_true_smooth") = py::none(),
            cim::doc("train_step(self, input_ids, epoch, y_true, lr=0.01, CME=None, mode=None, embedded=False, "
                     "max_norm=1.0, pad_token_id=0, y_true_smooth=None)"), py::call_guard<cim::NativeRoad>());
}
void bind_transformer(py::module_ &m);
// Registers the class's pickling with copyreg (its state, the memories it holds, no cache).
void enable_pickling(py::module_ &m, py::handle cls);

}  // namespace cim::transformer
