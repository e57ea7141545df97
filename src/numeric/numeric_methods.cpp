// Data-geometry scores carried as methods by MLP, Transformer and GeometricWeightShaping:
// the CME encoders, the anisotropy measurements and the attention-quality scores. Each
// copy keeps its own documented differences over the shared gradient kernels.
#include <array>
#include <cmath>

#include "numeric/numeric_api.hpp"
#include "numeric/numeric_py.hpp"

namespace cim {
namespace {

constexpr const char *kEmptyCme = "[!] X size is 0, CME Will be replaced by minimum confidence threshold";

// The last-axis gradient energy and mean row length of a batch. `g` is the array whose
// gradient is taken along its last axis (a reshaped or transposed form of X, or X itself).
struct Terms {
    double x_mag;
    double grad_energy;
};

Terms lastaxis_terms(py::handle X, py::handle g) {
    darr xa = npy::contiguous(X);
    darr ga = npy::contiguous(g);
    kern::Shape xs = npy::shape_of(xa), gs = npy::shape_of(ga);
    Terms t{};
    {
        MaybeRelease nogil;
        t.x_mag = kern::mean_lastaxis_norm(xa.data(), xs);
        t.grad_energy = kern::gradient_energy_lastaxis(ga.data(), gs);
    }
    return t;
}

// np.gradient(g, axis=-1), retried once on g reshaped to (first extent, -1).
py::object lastaxis_gradient_source(py::object g) {
    if (!npy::gradient_raises(g, -1)) return g;
    py::object first = npy::item(g.attr("shape"), 0);
    g = npy::np().attr("reshape")(g, py::make_tuple(first, -1));
    if (npy::gradient_raises(g, -1)) npy::raise_gradient(g, -1);
    return g;
}

// Lengths of the gradient for the anisotropy scores. `fallback_source` is what the
// sub-block is cut from when the gradient over all axes raises.
std::vector<double> anisotropy_lengths(py::handle x, py::handle fallback_source) {
    if (!npy::gradient_raises(x, kern::kAllAxes)) {
        darr a = npy::contiguous(x);
        kern::Shape s = npy::shape_of(a);
        MaybeRelease nogil;
        return kern::gradient_lengths(a.data(), s);
    }
    py::object flat = npy::first_two_block(fallback_source, 10).attr("flatten")();
    if (npy::gradient_raises(flat, kern::kAllAxes)) npy::raise_gradient(flat, kern::kAllAxes);
    darr a = npy::contiguous(flat);
    return kern::gradient_lengths(a.data(), npy::shape_of(a));
}

// Data without any spread (one sample, or equal samples) has no anisotropy: the score is then
// NaN, which every caller replaces, and no warning is raised on the caller's prediction.
py::object anisotropy_score(const std::vector<double> &lengths) {
    return npy::f64(kern::coeff_variation(lengths) + 1e-5);
}

// Kernel road of the anisotropy copies: first axis kept, the rest folded into columns.
py::object anisotropy_kernel(py::handle k, py::handle x) {
    py::object a = npy::asarray(x);
    a = a.attr("reshape")(npy::item(a.attr("shape"), 0), -1);
    return py::reinterpret_borrow<py::object>(k)(npy::asarray_f64(a));
}

// The CME's 2-D kernel road, shared by the three copies (the Transformer screens the value).
py::object cme_kernel_or_none(py::handle X) {
    if (py::reinterpret_borrow<py::object>(X).attr("ndim").cast<int>() != 2) return py::object();
    py::object k = kernel("optimized_cme_encoder");
    if (k.is_none()) return py::object();
    return k(npy::asarray_f64(X));
}

double row_clip01(double v) { return v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v); }

// Unpack exactly four dimensions from an array's shape, as tuple unpacking would.
std::array<py::ssize_t, 4> shape4(py::handle attn) {
    py::tuple shape = py::reinterpret_borrow<py::object>(attn).attr("shape");
    const py::ssize_t n = static_cast<py::ssize_t>(shape.size());
    if (n != 4) raise_unpack_error(4, static_cast<long>(n));
    return {shape[0].cast<py::ssize_t>(), shape[1].cast<py::ssize_t>(), shape[2].cast<py::ssize_t>(),
            shape[3].cast<py::ssize_t>()};
}

}  // namespace

// ---------------------------------------------------------------- CME encoders

py::object mlp_cme_encoder(py::handle self, py::handle x) {
    py::object X = npy::asarray(x);
    if (py::len(X) == 0) {
        print_line(kEmptyCme);
        return py::float_(0.0);
    }
    if (py::object v = cme_kernel_or_none(X)) return v;
    // An n x 1 column runs its gradient across the samples.
    py::object g = py::reinterpret_borrow<py::object>(x);
    if (npy::item(g.attr("shape"), 1).equal(py::int_(1))) g = g.attr("T").attr("flatten")();
    g = lastaxis_gradient_source(g);
    Terms t = lastaxis_terms(X, g);
    return npy::f64(std::log1p(t.x_mag) * std::log1p(t.grad_energy));
}

py::object transformer_cme_encoder(py::handle self, py::handle x_in) {
    py::object x = py::reinterpret_borrow<py::object>(self).attr("_sanitize_string_chars")(x_in);
    if (py::len(x) == 0) {
        print_line(kEmptyCme);
        return py::reinterpret_borrow<py::object>(self).attr("attn_dropout_rate");
    }
    x = npy::asarray(x);
    if (py::object v = cme_kernel_or_none(x)) {
        py::module_ np = npy::np();
        if (npy::truthy(np.attr("isnan")(v)) || npy::truthy(np.attr("isinf")(v))) return py::none();
        return v;
    }
    const double eps = 1e-5;
    py::object X = x;
    py::object g = lastaxis_gradient_source(x);
    // For 1-D input both lengths are whole-vector lengths, which the kernels give too.
    Terms t = lastaxis_terms(X, g);
    return npy::f64(std::log1p(t.x_mag + eps) * std::log1p(t.grad_energy + eps) + eps);
}

py::object gws_cme_encoder(py::handle self, py::handle x) {
    py::object X = npy::asarray(x);
    if (py::len(X) == 0) {
        print_line(kEmptyCme);
        return py::float_(0.0);
    }
    if (py::object v = cme_kernel_or_none(X)) return v;
    double grad_energy;
    if (!npy::gradient_raises(x, kern::kAllAxes)) {
        darr a = npy::contiguous(x);
        kern::Shape s = npy::shape_of(a);
        MaybeRelease nogil;
        grad_energy = kern::gradient_energy_allaxes(a.data(), s);
    } else {
        py::object flat = npy::first_two_block(x, 10).attr("flatten")();
        if (npy::gradient_raises(flat, kern::kAllAxes)) npy::raise_gradient(flat, kern::kAllAxes);
        darr a = npy::contiguous(flat);
        grad_energy = kern::gradient_energy_lastaxis(a.data(), npy::shape_of(a));
    }
    darr xa = npy::contiguous(X);
    double x_mag = kern::mean_lastaxis_norm(xa.data(), npy::shape_of(xa));
    return npy::f64(std::log1p(x_mag) * std::log1p(grad_energy));
}

// ---------------------------------------------------------------- anisotropy

py::object mlp_anisotropy_measurement(py::handle self, py::handle x) {
    if (py::object k = kernel("optimized_anisotropy"); !k.is_none()) return anisotropy_kernel(k, x);
    return anisotropy_score(anisotropy_lengths(x, x));
}

py::object gws_anisotropy_measurement(py::handle self, py::handle x) { return mlp_anisotropy_measurement(self, x); }

py::object transformer_anisotropy_measurement(py::handle self, py::handle x_in) {
    py::object x = py::reinterpret_borrow<py::object>(self).attr("_sanitize_string_chars")(x_in);
    if (py::object k = kernel("optimized_anisotropy"); !k.is_none()) return anisotropy_kernel(k, x);
    if (!npy::gradient_raises(x, kern::kAllAxes)) return anisotropy_score(anisotropy_lengths(x, x));
    // This copy folds the argument to two dimensions before cutting the sub-block.
    py::object folded = npy::np().attr("reshape")(x, py::make_tuple(npy::item(x.attr("shape"), 0), -1));
    return anisotropy_score(anisotropy_lengths(x, folded));
}

// ---------------------------------------------------------------- attention quality

py::object transformer_attention_quality(py::handle self, py::handle attn_weights, py::handle CME, py::handle mask) {
    const double eps = 1e-5;
    auto [b, h, s, L] = shape4(attn_weights);
    py::object w = py::reinterpret_borrow<py::object>(attn_weights);
    if (!mask.is_none()) {
        py::module_ np = npy::np();
        py::object expanded = np.attr("broadcast_to")(mask, py::make_tuple(b, h, s, s));
        if (L == s) {
            darr wa = npy::contiguous(w);
            darr ma = npy::contiguous(expanded);
            darr out = npy::new_like({b, h, s, L});
            const double *pw = wa.data(), *pm = ma.data();
            double *po = out.mutable_data();
            {
                MaybeRelease nogil;
                const py::ssize_t rows = b * h * s;
                for (py::ssize_t r = 0; r < rows; ++r) {
                    double sum = 0.0;
                    for (py::ssize_t c = 0; c < L; ++c) {
                        po[r * L + c] = pw[r * L + c] * pm[r * L + c];
                        sum += po[r * L + c];
                    }
                    for (py::ssize_t c = 0; c < L; ++c) po[r * L + c] /= (sum + eps);
                }
            }
            w = out;
        } else {
            // Unequal key length: NumPy's broadcasting decides (usually an error).
            w = w * expanded;
            w = w / (w.attr("sum")(py::arg("axis") = -1, py::arg("keepdims") = true) + py::float_(eps));
        }
    }
    if ((b % 2) || (h % 2) || (s % 2) || (L % 2))
        return py::reinterpret_borrow<py::object>(self).attr("robust_attention_quality_computing")(
            w, py::arg("CME") = CME, py::arg("mask") = mask);

    darr wa = npy::contiguous(w);
    const kern::Shape shape{b, h, s, L};
    if (kern::gradient_fails(shape, kern::kAllAxes)) npy::raise_gradient(wa, kern::kAllAxes);
    if (L != s)
        throw py::value_error("cannot reshape array of size " + std::to_string(b * h * s * L) + " into shape (" +
                              std::to_string(b * h * s) + "," + std::to_string(s) + ")");
    std::vector<double> norms;
    kern::AttnStats st{};
    double x_norm = 0.0;
    {
        MaybeRelease nogil;
        norms = kern::gradient_lengths(wa.data(), shape);
        x_norm = kern::frobenius(wa.data(), b * h * s * L);
        st = kern::attention_stats(wa.data(), b * h * s, s);
    }
    double cme;
    if (CME.is_none()) {
        double grad_energy = (norms[0] + norms[1] + norms[2] + norms[3]) / 4.0;
        double x_mag = x_norm / static_cast<double>(b * h * s * L);
        cme = std::log1p(x_mag) * std::log1p(grad_energy);
    } else {
        cme = as_double(CME);
    }
    const double cmr = 1.0 / (1.0 + std::exp(-cme));
    double mean = (norms[0] + norms[1] + norms[2] + norms[3]) / 4.0;
    double var = 0.0;
    for (double v : norms) var += (v - mean) * (v - mean);
    const double aniso = std::sqrt(var / 4.0) / (mean + eps);
    const double norm_entropy = 1.0 - st.mean_entropy / std::log(static_cast<double>(s) + eps);
    const double norm_var = row_clip01(st.variance * static_cast<double>(s));
    const double qualified = (1.0 - cmr) + eps * aniso;
    const double score = qualified * norm_entropy + qualified * st.avg_max + aniso * norm_var;
    return py::float_(row_clip01(score));
}

py::object transformer_robust_attention_quality(py::handle self, py::handle attn_weights, py::handle CME_in,
                                                py::handle mask) {
    const double eps = 1e-5;
    auto [b, h, s, L] = shape4(attn_weights);
    py::object obj = py::reinterpret_borrow<py::object>(self);
    py::object CME = py::reinterpret_borrow<py::object>(CME_in);
    if (CME.is_none()) CME = obj.attr("CME_Encoder")(attn_weights);
    const double aniso = as_double(obj.attr("anisotropy_measurement")(attn_weights));
    darr wa = npy::contiguous(attn_weights);
    const py::ssize_t rows = b * h * s;
    if (L == 0) throw py::value_error("zero-size array to reduction operation maximum which has no identity");
    kern::AttnStats st{};
    {
        MaybeRelease nogil;
        st = kern::attention_stats(wa.data(), rows, L);
    }
    const double max_entropy = std::log(static_cast<double>(s));
    const double norm_entropy = 1.0 - st.mean_entropy / max_entropy;
    const double norm_var = row_clip01(st.variance * static_cast<double>(s));
    const double cmr = 1.0 / (1.0 + std::exp(-as_double(CME)));
    const double qualified = (1.0 - cmr) + eps * aniso;
    const double score = qualified * norm_entropy + qualified * st.avg_max + aniso * norm_var;
    return npy::f64(row_clip01(score));
}

}  // namespace cim
