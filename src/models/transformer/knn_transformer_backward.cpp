// Backward passes of the KNN-memory Transformer: the encoder's passes with the gate's
// gradient split in, the memory path's query gradient added (full pass), and the gate
// logits clipped and updated with the other parameters. Every read that can fail comes
// before the first parameter moves.
#include <vector>

#include "core/checks.hpp"
#include "models/transformer/knn_transformer.hpp"

namespace cim::knn {

namespace {

py::tuple unpack3(py::handle result) {
    py::tuple t = py::tuple(py::reinterpret_borrow<py::object>(result));
    if (t.size() != 3) raise_unpack_error(3, static_cast<long>(t.size()));
    return t;
}

}  // namespace

py::object dynamic_backward(py::handle self, py::object d_logits, py::object lr, py::object max_norm) {
    ModelLock lock(transformer::model_mutex(self));
    transformer::FullBackward fb;
    transformer::full_backward_to_heads(self, d_logits, fb);
    // fb.d_attn_heads is the gradient at the gated per-head output
    py::tuple split = unpack3(method_of(self, "_gate_and_local_mem_grads")(fb.d_attn_heads));
    py::object d_local = split[0], d_mem = split[1], d_gate = split[2];
    py::object cache = transformer::cache_of(self);
    py::object Q = cache["Q"], K_mem = cache["K_mem"], V_mem = cache["V_mem"], w = cache["mem_weights"];

    transformer::full_backward_attention(self, d_local, fb);
    darr d_Q_mem = as_f64(method_of(self, "memory_attention_backward")(d_mem, Q, K_mem, V_mem, w), "memory path gradient");
    if (d_Q_mem.size() != fb.d_Q.size())
        throw py::value_error("memory path gradient of shape " + pystr(shape_tuple(d_Q_mem)) +
                              " does not match the queries " + pystr(shape_tuple(fb.d_Q)));
    {
        double *pq = fb.d_Q.mutable_data();
        const double *pm = d_Q_mem.data();
        const long n = static_cast<long>(fb.d_Q.size());
        for (long i = 0; i < n; ++i) pq[i] += pm[i];
    }
    // The optional kernels stay unused here: the memory path is not theirs.
    transformer::full_backward_projections(self, fb, false);
    return transformer::full_backward_apply(self, fb, {{"mem_gate", d_gate}}, lr, max_norm);
}

py::object fixed_attention_backward(py::handle self, py::object d_logits, py::object lr, py::object max_norm) {
    ModelLock lock(transformer::model_mutex(self));
    transformer::FixedBackward fx;
    transformer::fixed_backward_grads(self, d_logits, fx);
    // The gate sees the gradient at the heads, that is through W_o transposed, as in the
    // full pass.
    const long H = static_cast<long>(size_attr(self, "n_heads"));
    const long D = static_cast<long>(size_attr(self, "d_model"));
    const long E = D / H;
    darr W_o = as_f64(self.attr("W_o"), "W_o");
    const long B = fx.d_attn.shape(0), S = fx.d_attn.shape(1), Dd = fx.d_attn.shape(2);
    const long HE = H * E;
    if (W_o.ndim() != 2 || W_o.shape(0) != HE || W_o.shape(1) != Dd)
        throw py::value_error("W_o of shape " + pystr(shape_tuple(W_o)) + " does not match " + std::to_string(H) +
                              " heads of width " + std::to_string(E) + " and model width " + std::to_string(Dd));
    darr d_heads = darr(std::vector<py::ssize_t>{B, H, S, E});
    transformer::heads_gradient(fx.d_attn.data(), W_o.data(), d_heads.mutable_data(), B, S, Dd, H, E);
    py::tuple split = unpack3(method_of(self, "_gate_and_local_mem_grads")(d_heads));
    return transformer::fixed_backward_apply(self, fx, {{"mem_gate", split[2]}}, lr, max_norm);
}

}  // namespace cim::knn
