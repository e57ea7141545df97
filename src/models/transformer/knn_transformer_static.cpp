// The pure operations of the KNN-memory Transformer that read no model state: attention
// over retrieved neighbours (forward and query gradient) and the logistic function.
// Arguments are checked here, the arithmetic runs in the kernels with the GIL released.
#include <cmath>
#include <string>
#include <vector>

#include "core/checks.hpp"
#include "models/transformer/knn_transformer_ops.hpp"
#include "models/transformer/knn_transformer_kernels.hpp"

namespace cim::knn {

py::tuple shape_tuple(const py::array &a) {
    py::tuple t(a.ndim());
    for (py::ssize_t i = 0; i < a.ndim(); ++i) t[i] = py::int_(a.shape(i));
    return t;
}

py::array as_array(py::handle obj, const char *name) {
    // float32 memories stay float32; anything that is not a numeric array goes through the
    // checked conversion (named errors for texts, None, ragged nesting)
    if (py::isinstance<py::array>(obj)) {
        const char kind = py::reinterpret_borrow<py::array>(obj).dtype().kind();
        if (kind == 'f' || kind == 'i' || kind == 'u' || kind == 'b') return py::reinterpret_borrow<py::array>(obj);
    }
    return array_arg(obj, name);
}

darr as_f64(py::handle obj, const char *name) { return array_arg(obj, name); }

bool is_float32(const py::array &a) { return a.dtype().is(py::dtype::of<float>()); }

bool shape_is(const py::array &a, std::initializer_list<long> want) {
    if (a.ndim() != static_cast<py::ssize_t>(want.size())) return false;
    py::ssize_t i = 0;
    for (long w : want)
        if (a.shape(i++) != w) return false;
    return true;
}

namespace {

std::string shape_text(const py::array &a) { return pystr(shape_tuple(a)); }

// Keys and values in one element type: the memory's float32 when both are float32,
// float64 otherwise (promoted, as the arithmetic is float64 anyway).
template <typename F>
auto with_kv(const py::array &K, const py::array &V, F &&f) {
    if (is_float32(K) && is_float32(V)) {
        auto k = farr::ensure(K), v = farr::ensure(V);
        if (!k || !v) throw py::error_already_set();
        return f(k.data(), v.data(), py::object(k), py::object(v));
    }
    darr k = as_f64(K, "K_mem"), v = as_f64(V, "V_mem");
    return f(k.data(), v.data(), py::object(k), py::object(v));
}

}  // namespace

py::tuple memory_attention(py::object Q_in, py::object K_in, py::object V_in, py::object mask_in) {
    darr Q = as_f64(Q_in, "Q");
    if (Q.ndim() != 4)
        throw py::value_error("Q must have shape (B, H, S, E), got " + shape_text(Q));
    const long B = Q.shape(0), H = Q.shape(1), S = Q.shape(2), E = Q.shape(3);
    py::array K = as_array(K_in, "K_mem"), V = as_array(V_in, "V_mem"), M = as_array(mask_in, "mem_mask");
    if (K.ndim() != 5)
        throw py::value_error("K_mem must have shape (B, H, S, N, E) = (" + std::to_string(B) + ", " +
                              std::to_string(H) + ", " + std::to_string(S) + ", N, " + std::to_string(E) +
                              ") for Q of shape " + shape_text(Q) + ", got " + shape_text(K));
    const long N = K.shape(3);
    // Shapes are always checked: a mismatch here would otherwise read past the buffers.
    if (!shape_is(K, {B, H, S, N, E})) raise_shape_mismatch("K_mem", K, {B, H, S, N, E});
    if (!shape_is(V, {B, H, S, N, E})) raise_shape_mismatch("V_mem", V, {B, H, S, N, E});
    if (!shape_is(M, {B, H, S, N})) raise_shape_mismatch("mem_mask", M, {B, H, S, N});
    darr mask = as_f64(M, "mem_mask");
    darr weights = darr(std::vector<py::ssize_t>{B, H, S, N});
    darr out = darr(std::vector<py::ssize_t>{B, H, S, E});
    const double scale = 1.0 / std::sqrt(static_cast<double>(E));
    const long R = B * H * S;
    double *pw = weights.mutable_data(), *po = out.mutable_data();
    const double *pq = Q.data(), *pm = mask.data();
    with_kv(K, V, [&](const auto *pk, const auto *pv, py::object, py::object) {
        MaybeRelease nogil;
        memory_attention_forward(pq, pk, pv, pm, R, N, E, E, scale, pw, po);
        return 0;
    });
    return py::make_tuple(std::move(weights), std::move(out));
}

py::object memory_attention_backward(py::object d_out_in, py::object Q_in, py::object K_in, py::object V_in,
                                     py::object w_in) {
    py::array Qa = as_array(Q_in, "Q");
    if (Qa.ndim() < 1) throw py::value_error("Q must have at least one axis, got " + shape_text(Qa));
    const long d_k = Qa.shape(Qa.ndim() - 1);
    darr d_out = as_f64(d_out_in, "d_mem_out"), w = as_f64(w_in, "mem_weights");
    py::array K = as_array(K_in, "k_mem"), V = as_array(V_in, "V_mem");
    bool ok = d_out.ndim() == 4 && w.ndim() == 4 && K.ndim() == 5 && V.ndim() == 5;
    long B = 0, H = 0, S = 0, N = 0, E = 0, Ev = 0;
    if (ok) {
        B = w.shape(0), H = w.shape(1), S = w.shape(2), N = w.shape(3);
        E = K.shape(4), Ev = V.shape(4);
        ok = shape_is(d_out, {B, H, S, Ev}) && shape_is(K, {B, H, S, N, E}) && shape_is(V, {B, H, S, N, Ev});
    }
    if (!ok)
        throw py::value_error("memory attention gradient: shapes do not agree (d_mem_out " + shape_text(d_out) +
                              ", k_mem " + shape_text(K) + ", V_mem " + shape_text(V) + ", mem_weights " +
                              shape_text(w) + "; expected (B, H, S, E), (B, H, S, N, E), (B, H, S, N, E), "
                              "(B, H, S, N))");
    darr dQ = darr(std::vector<py::ssize_t>{B, H, S, E});
    const double scale = 1.0 / std::sqrt(static_cast<double>(d_k));
    const double *pg = d_out.data(), *pw = w.data();
    double *pd = dQ.mutable_data();
    with_kv(K, V, [&](const auto *pk, const auto *pv, py::object, py::object) {
        MaybeRelease nogil;
        memory_attention_backward(pg, pk, pv, pw, B * H * S, N, E, Ev, scale, pd);
        return 0;
    });
    return dQ;
}

py::object sigmoid_of(py::object x_in) {
    darr x = as_f64(x_in, "x");
    std::vector<py::ssize_t> shape(x.shape(), x.shape() + x.ndim());
    darr out = darr(shape);
    {
        const double *px = x.data();
        double *po = out.mutable_data();
        const long n = static_cast<long>(x.size());
        MaybeRelease nogil;
        sigmoid(px, n, po);
    }
    // A scalar in, a scalar out (as the array library's own elementwise functions do).
    if (out.ndim() == 0) return out[py::tuple()];
    return out;
}

}  // namespace cim::knn
