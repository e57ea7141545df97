// Helpers shared by the encoder's object files: the model lock, array conversion,
// cache access and the tensor building blocks of the attention block.
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/checks.hpp"
#include "models/transformer/transformer.hpp"
#include "models/transformer/transformer_internal.hpp"
#include "models/transformer/transformer_kernels.hpp"

namespace cim::transformer {

// Gives a pointer to the mutex inside the C++ object that self wraps, so it stays valid only while
// self is alive. A self that is not a Transformer yields nullptr.
ModelMutex *model_mutex(py::handle self) {
    return py::isinstance<Transformer>(self) ? &self.cast<Transformer &>().mu : nullptr;
}

std::vector<long> shape_of(const py::array &a) {
    std::vector<long> s(static_cast<size_t>(a.ndim()));
    for (py::ssize_t i = 0; i < a.ndim(); ++i) s[static_cast<size_t>(i)] = static_cast<long>(a.shape(i));
    return s;
}

// The new array's memory is not initialised, so each caller has to write every element before the
// array is read or returned.
darr new_f64(const std::vector<long> &shape) {
    std::vector<py::ssize_t> sh(shape.begin(), shape.end());
    return darr(sh);
}

darr to_f64(py::handle obj, const char *what) { return array_arg(obj, what); }

py::object cache_of(py::handle self) { return self.attr("cache"); }

py::object cache_get(py::handle cache, const char *key, py::handle dflt) {
    // Goes through the mapping's own get, so a missing key gives dflt instead of raising KeyError.
    return cache.attr("get")(key, dflt);
}

// Any op other than '+', '-' or '*' ends in true division. The PyNumber calls return a new
// reference, which is why the result is stolen and not borrowed; a null result means a Python
// exception is pending, and it is rethrown here.
py::object py_binop(py::handle a, py::handle b, char op) {
    PyObject *r = nullptr;
    switch (op) {
        case '+': r = PyNumber_Add(a.ptr(), b.ptr()); break;
        case '-': r = PyNumber_Subtract(a.ptr(), b.ptr()); break;
        case '*': r = PyNumber_Multiply(a.ptr(), b.ptr()); break;
        default: r = PyNumber_TrueDivide(a.ptr(), b.ptr()); break;
    }
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

namespace detail {

py::object add_arrays(py::handle a, py::handle b) {
    auto fa = py::array::ensure(a), fb = py::array::ensure(b);
    // The native loop is taken only for identical shapes: (2, 5, 8) + (2, 5, 8) runs here, while
    // (2, 5, 8) + (8,) drops to the library addition below.
    if (fa && fb && fa.ndim() == fb.ndim()) {
        bool same = true;
        for (py::ssize_t i = 0; i < fa.ndim(); ++i) same = same && fa.shape(i) == fb.shape(i);
        if (same) {
            darr x = to_f64(a, "x"), y = to_f64(b, "y");
            darr out = new_f64(shape_of(x));
            const double *px = x.data(), *py_ = y.data();
            double *po = out.mutable_data();
            const long n = static_cast<long>(x.size());
            {
                MaybeRelease nogil;
                for (long i = 0; i < n; ++i) po[i] = px[i] + py_[i];
            }
            return out;
        }
    }
    // No Python error may be left pending from the conversions above when the fallback calls back
    // into the interpreter.
    PyErr_Clear();
    // Shapes that only broadcast: the array library's own addition, promoted to float64.
    return numpy().attr("asarray")(py_binop(a, b, '+'), "dtype"_a = numpy().attr("float64"));
}

// k1 is the width of the left operand and k2 the row count of the right one; (8, 6) reports "size
// 6 is different from 8". Swapping the arguments would blame the wrong operand.
[[noreturn]] void matmul_mismatch(long k1, long k2) {
    throw py::value_error(
        "matmul: Input operand 1 has a mismatch in its core dimension 0, with gufunc signature "
        "(n?,k),(k,m?)->(n?,m?) (size " +
        std::to_string(k2) + " is different from " + std::to_string(k1) + ")");
}

[[noreturn]] void position_limit(long S, long P) {
    throw py::value_error("sequence of " + std::to_string(S) + " positions is longer than the position table (" +
                          std::to_string(P) + " positions, pos_embedding rows); shorten or split the input");
}

}  // namespace detail

// Negative ids count from the end, so the valid range is -V to V - 1: with V = 100, 99 and -100
// pass while 100 and -101 raise. The ids are only tested; the caller still has to add V to the
// negative ones.
void check_token_ids(const long long *ids, long n, long V) {
    for (long i = 0; i < n; ++i)
        if (ids[i] >= V || ids[i] < -V)
            throw py::index_error("index " + std::to_string(ids[i]) + " is out of bounds for axis 0 with size " +
                                  std::to_string(V));
}

std::pair<py::object, py::object> unpack2(py::handle result) {
    py::tuple t = unpack(result, 2);
    return {t[0], t[1]};
}

using detail::matmul_mismatch;

// Builds (1 - alpha) * fixed + alpha * trainable for each projection and returns the mixes in the
// order q, k, v, which callers index as 0, 1 and 2. With alpha 0.25, a fixed weight of 2 and a
// trainable one of 6 give 1.5 + 1.5 = 3.
py::tuple mix_projections(py::handle self, double alpha) {
    const char *names[3][2] = {{"W_q_fixed", "W_q"}, {"W_k_fixed", "W_k"}, {"W_v_fixed", "W_v"}};
    py::list out;
    for (auto &pair : names) {
        darr fixed = to_f64(self.attr(pair[0]), pair[0]);
        darr train = to_f64(self.attr(pair[1]), pair[1]);
        // Mixed element by element: the fixed projection must have the very shape of the
        // trainable one (same size in another layout would mix unrelated weights).
        if (shape_of(fixed) != shape_of(train))
            raise_shape_mismatch(pair[0], fixed, std::vector<py::ssize_t>(train.shape(), train.shape() + train.ndim()));
        darr mix = new_f64(shape_of(train));
        const double *pf = fixed.data(), *pt = train.data();
        double *pm = mix.mutable_data();
        const long n = static_cast<long>(mix.size());
        const double om = 1.0 - alpha;
        {
            // The inner block ends the release before the list append, which touches Python
            // objects and needs the GIL.
            MaybeRelease nogil;
            for (long i = 0; i < n; ++i) pm[i] = om * pf[i] + alpha * pt[i];
        }
        out.append(std::move(mix));
    }
    return py::tuple(out);
}

// Lays the heads of all projections side by side as columns, so one matrix product serves them
// all, then copies each head's slice into its own (B, H, S, E) array. Three W of shape (4, 16, 4)
// give total = 48; an x of (2, 5, 16) is read as 10 rows and the product is (10, 48).
std::vector<darr> project_heads_many(py::handle x_in, const std::vector<py::handle> &Ws) {
    darr x = to_f64(x_in, "x");
    if (x.ndim() != 3) throw py::value_error("per-head projection needs x of shape (B, S, D)");
    const long B = x.shape(0), S = x.shape(1), D = x.shape(2);
    // W keeps the converted arrays alive while pw holds bare pointers into them.
    std::vector<darr> W, out;
    long total = 0;
    for (py::handle w : Ws) {
        darr a = to_f64(w, "W");
        if (a.ndim() != 3) throw py::value_error("per-head projection needs W of shape (H, D, E)");
        if (a.shape(1) != D)
            throw py::value_error("operands could not be broadcast together: x has width " + std::to_string(D) +
                                  " but the projection expects " + std::to_string(a.shape(1)));
        total += a.shape(0) * a.shape(2);
        out.push_back(new_f64({B, a.shape(0), S, a.shape(2)}));
        W.push_back(std::move(a));
    }
    const double *px = x.data();
    std::vector<const double *> pw;
    std::vector<double *> po;
    for (size_t i = 0; i < W.size(); ++i) {
        pw.push_back(W[i].data());
        po.push_back(out[i].mutable_data());
    }
    // Declared after x, W and out, so it is destroyed before them and the GIL is held again when
    // array references are dropped.
    MaybeRelease nogil;
    // one product for all projections: x (B*S, D) . [W_1 | W_2 | ...] (D, total)
    std::unique_ptr<double[]> wcat(new double[static_cast<size_t>(D * total)]);
    std::unique_ptr<double[]> tmp(new double[static_cast<size_t>(B * S * total)]);
    long col = 0;
    for (size_t i = 0; i < W.size(); ++i) {
        const long H = W[i].shape(0), E = W[i].shape(2);
        // Row d of head h goes to column col + h * E of the joined matrix. With E = 4, head 2 of
        // the second projection (col = 16) starts at column 24.
        for (long h = 0; h < H; ++h)
            for (long d = 0; d < D; ++d)
                std::memcpy(&wcat[static_cast<size_t>(d * total + col + h * E)], pw[i] + (h * D + d) * E,
                            sizeof(double) * static_cast<size_t>(E));
        col += H * E;
    }
    tk::kernels().gemm(px, wcat.get(), tmp.get(), B * S, D, total, false);
    // The offsets must be walked in the same order as during packing, or the slices would land in
    // the wrong projection.
    col = 0;
    for (size_t i = 0; i < W.size(); ++i) {
        const long H = W[i].shape(0), E = W[i].shape(2);
        for (long b = 0; b < B; ++b)
            for (long h = 0; h < H; ++h)
                for (long s = 0; s < S; ++s)
                    std::memcpy(po[i] + ((b * H + h) * S + s) * E,
                                &tmp[static_cast<size_t>((b * S + s) * total + col + h * E)],
                                sizeof(double) * static_cast<size_t>(E));
        col += H * E;
    }
    return out;
}

darr project_heads(py::handle x_in, py::handle W_in) { return project_heads_many(x_in, {W_in})[0]; }

// Undoes the per-head layout: (B, H, S, E) becomes (B, S, H * E). With E = 4, head 2 fills columns
// 8 to 11 of each position.
darr merge_heads(py::handle heads_in) {
    darr a = to_f64(heads_in, "heads");
    if (a.ndim() != 4) throw py::value_error("per-head output must have shape (B, H, S, E)");
    const long B = a.shape(0), H = a.shape(1), S = a.shape(2), E = a.shape(3);
    darr out = new_f64({B, S, H * E});
    const double *pa = a.data();
    double *po = out.mutable_data();
    {
        MaybeRelease nogil;
        for (long b = 0; b < B; ++b)
            for (long h = 0; h < H; ++h)
                for (long s = 0; s < S; ++s)
                    std::memcpy(po + (b * S + s) * H * E + h * E, pa + ((b * H + h) * S + s) * E,
                                sizeof(double) * static_cast<size_t>(E));
    }
    return out;
}

// Treats all leading axes of x as rows, so (2, 5, 16) times (16, N) is one product of 10 rows and
// the result keeps the leading axes.
darr matmul_last(py::handle x_in, py::handle W_in, const char *w_name) {
    darr x = to_f64(x_in, "x"), W = to_f64(W_in, w_name);
    if (W.ndim() != 2 || x.ndim() < 1) throw py::value_error("matmul needs x (..., K) and W (K, N)");
    const long K = x.shape(x.ndim() - 1);
    if (W.shape(0) != K) matmul_mismatch(K, W.shape(0));
    const long N = W.shape(1);
    std::vector<long> shape = shape_of(x);
    shape.back() = N;
    darr out = new_f64(shape);
    // With K = 0 the size is 0 and cannot be divided by K, so the row count is multiplied up from
    // the leading axes instead.
    const long rows = K > 0 ? static_cast<long>(x.size()) / K : [&] {
        long r = 1;
        for (size_t i = 0; i + 1 < shape.size(); ++i) r *= shape[i];
        return r;
    }();
    const double *px = x.data(), *pw = W.data();
    double *po = out.mutable_data();
    {
        MaybeRelease nogil;
        tk::kernels().gemm(px, pw, po, rows, K, N, false);
    }
    return out;
}

}  // namespace cim::transformer
