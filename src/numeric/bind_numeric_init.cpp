// Calibrated weight initialisation: `_cme_and_anisotropy`, `_principal_directions`,
// `_uniform_layer`, `_layer` and `calibrated_init`. Draws go through the NumPy generator
// the caller passes (or the seeded ones made here), so seeded calls repeat exactly.
#include <cmath>
#include <map>
#include <utility>

#include "core/pyutil.hpp"
#include "numeric/numeric_py.hpp"
#include "core/plain_method.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim {
namespace {

// Square root of target / (mean(z^2) + 1e-12) for z = X W, with X n x d and W d x m.
// z is left in `z` (callers that propagate the layer reuse it).
double calibration_factor(const double *x, const double *w, std::ptrdiff_t n, std::ptrdiff_t d, std::ptrdiff_t m,
                          double target, std::vector<double> &z) {
    // Resizing lets one buffer be reused; the multiplication then fills all n * m entries with X
    // W.
    z.resize(static_cast<std::size_t>(n * m));
    kern::matmul(x, w, z.data(), n, d, m);
    double ss = 0.0;
    for (double v : z) ss += v * v;
    const double mean = ss / static_cast<double>(n * m);
    // The factor enters the mean square squared: with mean 8 and target 2 it is 0.5, and 8 * 0.25
    // is 2. The small term avoids division by zero when z is all zeros, though the factor then
    // becomes very large. With no rows the mean is 0 / 0 and the factor NaN.
    return std::sqrt(target / (mean + 1e-12));
}

// Scale W and its pre-activations by the calibration factor.
void apply_factor(double *w, std::ptrdiff_t size, double f, std::vector<double> &z) {
    for (std::ptrdiff_t i = 0; i < size; ++i) w[i] *= f;
    // Scaling z along with W keeps z equal to X W, so the next layer's input needs no second
    // multiplication.
    for (double &v : z) v *= f;
}

// Divides by n, not n - 1: {1, 3} gives 1. Needs n above 0, otherwise the result is NaN.
double population_std(const double *p, std::ptrdiff_t n) {
    double mean = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) mean += p[i];
    mean /= static_cast<double>(n);
    double var = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i) var += (p[i] - mean) * (p[i] - mean);
    return std::sqrt(var / static_cast<double>(n));
}

std::pair<py::ssize_t, py::ssize_t> unpack2(py::handle shape_obj) {
    py::tuple shape = py::reinterpret_borrow<py::object>(shape_obj);
    const auto n = static_cast<py::ssize_t>(shape.size());
    // Raises an unpacking error for shapes that are not two-dimensional, in the way "n, d =
    // X.shape" would fail in Python.
    if (n != 2) raise_unpack_error(2, static_cast<long>(n));
    return {shape[0].cast<py::ssize_t>(), shape[1].cast<py::ssize_t>()};
}

// ---------------------------------------------------------------- _cme_and_anisotropy

py::tuple cme_and_anisotropy(py::handle X) {
    darr a = npy::contiguous(X);
    if (a.ndim() != 2) {
        // Not a matrix: the gradient pair cannot be formed (the guarded block gives zeros)
        // and the magnitude term is NumPy's row-norm mean along axis 1.
        py::module_ np = npy::np();
        py::object x_mag = np.attr("mean")(np.attr("linalg").attr("norm")(a, py::arg("axis") = 1));
        // log1p(0) is 0, so a finite magnitude gives 0, while an infinite or NaN one gives NaN.
        // Keeping the product preserves that difference. A vector already fails above, as it has
        // no axis 1.
        return py::make_tuple(py::float_(std::log1p(as_double(x_mag)) * std::log1p(0.0)), py::float_(0.0));
    }
    kern::CmeAniso r{};
    {
        MaybeRelease nogil;
        r = kern::cme_and_anisotropy_2d(a.data(), a.shape(0), a.shape(1));
    }
    return py::make_tuple(py::float_(r.cme), py::float_(r.aniso));
}

// The first value of _cme_and_anisotropy on default_rng(0).standard_normal(shape): fixed
// for a given shape, so it is kept per shape (the draw dominates small layers).
double reference_cme(py::ssize_t n, py::ssize_t d) {
    static std::map<std::pair<py::ssize_t, py::ssize_t>, double> cache;  // touched with the GIL held
    auto key = std::make_pair(n, d);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    // A fresh generator with a fixed seed is used, so neither the caller's generator nor its later
    // draws are affected by whether the value was cached.
    py::object noise = default_rng(py::int_(0)).attr("standard_normal")(py::make_tuple(n, d));
    darr a = npy::contiguous(noise);
    double v;
    {
        MaybeRelease nogil;
        v = kern::cme_and_anisotropy_2d(a.data(), n, d).cme;
    }
    // Bounds the memory held for many different shapes. Clearing loses only time, since a dropped
    // value is recomputed identically.
    if (cache.size() >= 256) cache.clear();
    // Another thread may have stored the same key while the GIL was released; emplace then leaves
    // that entry, which holds the same value.
    cache.emplace(key, v);
    return v;
}

// ---------------------------------------------------------------- _principal_directions

py::tuple principal_directions(py::handle X) {
    darr a = npy::contiguous(X);
    py::object shape = py::reinterpret_borrow<py::object>(a).attr("shape");
    // The column count is read through the Python shape, so a vector raises an index error here
    // instead of reading a missing dimension.
    const py::ssize_t d = npy::item(shape, 1).cast<py::ssize_t>();
    const py::ssize_t n = a.shape(0);
    py::module_ np = npy::np();
    // One sample has no spread to measure, so the coordinate axes serve as directions and all d of
    // them are kept.
    if (n < 2) return py::make_tuple(np.attr("eye")(d), py::int_(d));
    if (a.ndim() > 2) throw py::value_error("m has more than 2 dimensions");
    darr V = npy::new_like({d, d});
    // Without columns there is nothing to decompose; k is still reported as 1, the same lower
    // bound as in the general case.
    if (d == 0) return py::make_tuple(V, py::int_(1));
    std::vector<double> ev(static_cast<std::size_t>(d));
    bool ok;
    std::ptrdiff_t k;
    {
        MaybeRelease nogil;
        ok = kern::cov_eigh_desc(a.data(), n, d, true, ev.data(), V.mutable_data());
        double sum = 0.0;
        for (double e : ev) sum += e;
        std::vector<double> cum(ev.size());
        double c = 0.0;
        for (std::size_t i = 0; i < ev.size(); ++i) {
            // cum[i] is the share of the total variance held by the first i + 1 directions. The
            // small term avoids 0 / 0 when all columns are constant.
            c += ev[i] / (sum + 1e-12);
            cum[i] = c;
        }
        // The left search finds the first position whose share reaches 0.9, and adding 1 turns it
        // into a count. Eigenvalues {7, 2.5, 0.5} give shares of about {0.7, 0.95, 1}, hence index
        // 1 and k = 2.
        k = kern::searchsorted_left(cum.data(), d, 0.9) + 1;
    }
    // The failure is raised only here because setting a Python error requires the GIL, which may
    // be released in the block above.
    if (!ok) {
        PyErr_SetString(np.attr("linalg").attr("LinAlgError").ptr(), "Eigenvalues did not converge");
        throw py::error_already_set();
    }
    // If no share reaches 0.9, as with all-zero eigenvalues, the search ends at d and k would be d
    // + 1; the clamp brings it back to d.
    k = std::max<std::ptrdiff_t>(1, std::min<std::ptrdiff_t>(d, k));
    return py::make_tuple(V, py::int_(k));
}

// ---------------------------------------------------------------- _uniform_layer

// `pre`, when given, receives the calibrated pre-activations X W (n x fan_out).
py::tuple uniform_layer(py::handle X, py::handle fan_out, py::handle rng, py::handle last, py::handle last_layer_var,
                        std::vector<double> *pre = nullptr) {
    darr x = npy::contiguous(X);
    const py::ssize_t d = npy::item(py::reinterpret_borrow<py::object>(x).attr("shape"), 1).cast<py::ssize_t>();
    py::object W = py::reinterpret_borrow<py::object>(rng).attr("uniform")(-1.0, 1.0, py::arg("size") =
                                                                                         py::make_tuple(d, fan_out));
    // This borrows the same array object as W, so scaling through its pointer changes the W that
    // is returned.
    auto w = py::reinterpret_borrow<py::array_t<double>>(W);  // the drawn array, scaled in place
    const py::ssize_t m = w.shape(1), n = x.shape(0);
    // Hidden layers aim for a mean square of 2 because a ReLU halves it for values symmetric about
    // zero, leaving about 1 for the next layer. The last layer takes the variance given by the
    // caller.
    const double target = npy::truthy(last) ? as_double(last_layer_var) : 2.0;
    {
        double *pw = w.mutable_data();
        std::vector<double> local;
        std::vector<double> &z = pre ? *pre : local;
        MaybeRelease nogil;
        // The inner call runs first and fills z; apply_factor holds z by reference and then scales
        // both the weights and those fresh values.
        apply_factor(pw, d * m, calibration_factor(x.data(), pw, n, d, m, target, z), z);
    }
    py::dict info;
    info["base"] = "uniform";
    return py::make_tuple(W, info);
}

// ---------------------------------------------------------------- _layer

py::tuple geometric_layer(py::handle X, py::handle fan_out, py::handle rng_h, py::handle last, py::handle gain_slope,
                          py::handle last_layer_var, py::handle align, std::vector<double> *pre = nullptr) {
    // Builds W as a blend of a random matrix and one confined to the main directions of X, then
    // calibrates it as uniform_layer does. X must be two-dimensional.
    auto [n, d] = unpack2(py::reinterpret_borrow<py::object>(X).attr("shape"));
    // The two scores and the directions come from the package functions of those names.
    py::object cme_fn = pkg_attr("_cme_and_anisotropy");
    const bool native_scores = npy::is_original("_cme_and_anisotropy", cme_fn);
    py::tuple scores = native_scores ? cme_and_anisotropy(X) : py::tuple(cme_fn(X));
    py::object cme = scores[0];
    double aniso = as_double(scores[1]);
    // The cap at 0.95 leaves the random part a factor of at least sqrt(0.05), about 0.22, so the
    // weights never lie wholly in the principal directions.
    aniso = aniso < 0.0 ? 0.0 : (aniso > 0.95 ? 0.95 : aniso);  // NaN stays NaN, as np.clip
    // Switching alignment off only zeroes the blend weight. The directions and the second draw
    // below still happen, so for the same k the generator advances equally either way.
    if (!npy::truthy(align)) aniso = 0.0;
    py::object pd_fn = pkg_attr("_principal_directions");
    py::tuple pd = npy::is_original("_principal_directions", pd_fn) ? principal_directions(X) : py::tuple(pd_fn(X));
    py::object V = pd[0], k_obj = pd[1];

    py::object rng = py::reinterpret_borrow<py::object>(rng_h);
    // The order of these two draws is part of the seeded result: w_rand first, then g, whose row
    // count is k. Swapping them would change the weights for a given seed.
    darr w_rand = npy::contiguous(rng.attr("standard_normal")(py::make_tuple(d, fan_out)));
    darr g = npy::contiguous(rng.attr("standard_normal")(py::make_tuple(k_obj, fan_out)));
    const py::ssize_t k = k_obj.cast<py::ssize_t>();
    const py::ssize_t m = w_rand.shape(1);
    darr v = npy::contiguous(V);
    darr x = npy::contiguous(X);

    double cme_ref;
    // The reference must come from the same scoring function as cme. The cached native value is
    // therefore valid only while that function has not been replaced; otherwise the replacement
    // scores the noise itself.
    if (native_scores) {
        cme_ref = reference_cme(n, d);
    } else {
        py::object noise = default_rng(py::int_(0)).attr("standard_normal")(py::reinterpret_borrow<py::object>(X).attr("shape"));
        cme_ref = as_double(py::tuple(cme_fn(noise))[0]);
    }
    // tanh stays between -1 and 1, so a slope of 0.2 keeps the gain between 0.8 and 1.2; data
    // scoring like the noise gets a gain of 1.
    const double gain = 1.0 + as_double(gain_slope) * std::tanh(as_double(cme) - cme_ref);
    // The target is a mean square, so the gain enters squared: a gain of 1.1 raises a hidden
    // layer's target from 2 to 2.42.
    const double target = (npy::truthy(last) ? as_double(last_layer_var) : 2.0) * (gain * gain);

    darr W = npy::new_like({d, m});
    {
        MaybeRelease nogil;
        const double *pv = v.data();
        const py::ssize_t vcols = v.ndim() == 2 ? v.shape(1) : 1;
        // First k principal directions (columns of V) times the (k, fan_out) draw.
        std::vector<double> vk(static_cast<std::size_t>(d * k)), w_align(static_cast<std::size_t>(d * m));
        // The first k columns are packed into their own d x k buffer because matmul reads its
        // inputs without gaps, while V is vcols wide and may hold more than k columns.
        for (py::ssize_t i = 0; i < d; ++i)
            for (py::ssize_t j = 0; j < k; ++j) vk[i * k + j] = pv[i * vcols + j];
        kern::matmul(vk.data(), g.data(), w_align.data(), d, k, m);
        // Both parts are brought to unit standard deviation before blending, so that aniso alone
        // decides their shares. The small term covers a part whose entries are all equal.
        const double sr = population_std(w_rand.data(), d * m) + 1e-12;
        const double sa = population_std(w_align.data(), d * m) + 1e-12;
        // The squares of a and b add up to 1, which keeps the blend's overall size steady: aniso
        // 0.36 gives a = 0.8 and b = 0.6.
        const double a = std::sqrt(1.0 - aniso), b = std::sqrt(aniso);
        double *pw = W.mutable_data();
        const double *pr = w_rand.data();
        for (py::ssize_t i = 0; i < d * m; ++i) pw[i] = a * (pr[i] / sr) + b * (w_align[i] / sa);
        std::vector<double> local;
        std::vector<double> &z = pre ? *pre : local;
        // The blend fixes only the direction of the weights; this step sets their final size from
        // the actual response to X.
        apply_factor(pw, d * m, calibration_factor(x.data(), pw, n, d, m, target, z), z);
    }
    py::dict info;
    info["cme"] = cme;
    info["aniso"] = py::float_(aniso);
    // info reports k as the directions function returned it, and aniso after clamping and the
    // align switch, so these are the values used above.
    info["k"] = k_obj;
    info["gain"] = py::float_(gain);
    return py::make_tuple(W, info);
}

// ---------------------------------------------------------------- calibrated_init

bool is_str(py::handle v, const char *s) { return py::isinstance<py::str>(v) && v.cast<std::string>() == s; }

py::object calibrated_init(py::handle sizes, py::handle X_in, py::handle seed, py::handle gain_slope,
                           py::handle last_layer_var, py::handle align, py::handle max_samples,
                           py::handle return_info, py::handle bits, py::handle base, py::handle flat_max_bits) {
    py::module_ np = npy::np();
    py::object X = npy::asarray_f64(X_in);
    py::object shape = X.attr("shape");
    py::object in_dim = npy::item(sizes, 0);
    // The first entry of sizes is the input width and must equal the number of columns of X.
    if (X.attr("ndim").cast<int>() != 2 || !npy::item(shape, 1).equal(in_dim))
        throw py::value_error("X must be (n, " + pystr(in_dim) + "), got " + pystr(shape));
    py::object n_rows = npy::item(shape, 0);
    if (n_rows > py::reinterpret_borrow<py::object>(max_samples)) {
        // Subsampling uses a generator of its own, so the weight draws from default_rng(seed)
        // start at the same point whether or not rows were dropped.
        py::object sample_seed = py::reinterpret_borrow<py::object>(seed) + py::int_(12345);
        py::object idx = default_rng(sample_seed).attr("choice")(n_rows, max_samples, py::arg("replace") = false);
        // Rows are drawn without repetition, and sorting the indices keeps them in their original
        // order.
        X = X[np.attr("sort")(idx)];
    }
    if (!is_str(base, "auto") && !is_str(base, "geometric") && !is_str(base, "uniform"))
        throw py::value_error("base must be 'auto', 'geometric' or 'uniform'");
    // "auto" chooses uniform only if bits is given and not above flat_max_bits: with the default
    // limit of 2, bits = 2 is uniform, while bits = 4 or None is geometric.
    const bool uniform = is_str(base, "uniform") ||
                         (is_str(base, "auto") && !bits.is_none() &&
                          py::reinterpret_borrow<py::object>(bits) <= py::reinterpret_borrow<py::object>(flat_max_bits));
    // One generator serves all layers in turn, so the weights of a layer also depend on the draws
    // made for the layers before it.
    py::object rng = default_rng(seed);

    // Sizes {4, 8, 3} describe two layers, 4 to 8 and 8 to 3. h holds the input of the current
    // layer throughout the loop.
    const py::ssize_t L = py::len(sizes) - 1;
    py::list Ws, infos;
    py::object h = np.attr("ascontiguousarray")(X);
    for (py::ssize_t i = 0; i < L; ++i) {
        py::object fan_out = npy::item(sizes, i + 1);
        py::object last = py::bool_(i == L - 1);
        py::tuple res;
        std::vector<double> pre;  // filled by the native layers: the calibrated X W
        bool have_pre = false;
        if (uniform) {
            py::object fn = pkg_attr("_uniform_layer");
            // Only the native function fills pre. A replacement returns just weights and info, so
            // have_pre records whether the pre-activations can be reused below.
            have_pre = npy::is_original("_uniform_layer", fn);
            res = have_pre ? uniform_layer(h, fan_out, rng, last, last_layer_var, &pre)
                      : py::tuple(fn(h, fan_out, rng, py::arg("last") = last, py::arg("last_layer_var") = last_layer_var));
        } else {
            py::object fn = pkg_attr("_layer");
            have_pre = npy::is_original("_layer", fn);
            res = have_pre ? geometric_layer(h, fan_out, rng, last, gain_slope, last_layer_var, align, &pre)
                      : py::tuple(fn(h, fan_out, rng, py::arg("last") = last, py::arg("gain_slope") = gain_slope,
                                     py::arg("last_layer_var") = last_layer_var, py::arg("align") = align));
            // geometric_layer leaves this key out, so it is added here, for replacements as well;
            // uniform_layer writes its own.
            res[1]["base"] = "geometric";
        }
        py::object W = res[0];
        darr w = npy::contiguous(W);
        bool finite = true;
        for (py::ssize_t j = 0; j < w.size() && finite; ++j) finite = std::isfinite(w.data()[j]);
        // Checked before the layer is stored or propagated, so the message names the first layer
        // that went wrong rather than a later one fed by it.
        if (!finite)
            throw std::runtime_error("non-finite weights in layer " + std::to_string(i) +
                                     "; check X for NaN/inf or constant columns");
        Ws.append(W);
        infos.append(res[1]);
        // The last layer feeds nothing, so its activations are not computed.
        if (i != L - 1) {
            // Next layer's input: the ReLU of the calibrated pre-activations.
            darr ha = npy::contiguous(h);
            const py::ssize_t n = ha.shape(0), d = ha.shape(1), m = w.shape(1);
            darr next = npy::new_like({n, m});
            {
                MaybeRelease nogil;
                double *pn = next.mutable_data();
                if (have_pre)
                    kern::relu(pre.data(), pn, n * m);
                else
                    kern::matmul(ha.data(), w.data(), pn, n, d, m);
                // Runs after both branches. It applies the ReLU in place to the matmul result, and
                // changes nothing after the first branch, because values that are already
                // non-negative pass through.
                kern::relu(pn, pn, n * m);
            }
            h = next;
        }
    }
    if (npy::truthy(return_info)) return py::make_tuple(Ws, infos);
    return Ws;
}

// ---------------------------------------------------------------- bindings

void bind_cme_and_anisotropy(py::module_ &m) {
    m.def("_cme_and_anisotropy", &cme_and_anisotropy, py::arg("X"), doc("_cme_and_anisotropy(X)"),
          py::call_guard<cim::NativeRoad>());
    // Recorded right after the def, so that geometric_layer can tell this function from a
    // replacement and use the cached reference score.
    npy::remember_original("_cme_and_anisotropy", m.attr("_cme_and_anisotropy"));
}

void bind_principal_directions(py::module_ &m) {
    m.def("_principal_directions", &principal_directions, py::arg("X"), doc("_principal_directions(X)"),
          py::call_guard<cim::NativeRoad>());
    // geometric_layer compares against this record before it calls the C++ function directly.
    npy::remember_original("_principal_directions", m.attr("_principal_directions"));
}

void bind_uniform_layer(py::module_ &m) {
    // The lambda hides the C++-only pre parameter, so Python callers get the weights and info but
    // cannot ask for the pre-activations.
    m.def("_uniform_layer",
          [](py::handle X, py::handle fan_out, py::handle rng, py::handle last, py::handle llv) {
              return uniform_layer(X, fan_out, rng, last, llv);
          },
          py::arg("X"), py::arg("fan_out"), py::arg("rng"), py::kw_only(), py::arg("last"), py::arg("last_layer_var"),
          doc("_uniform_layer(X, fan_out, rng, *, last, last_layer_var)"), py::call_guard<cim::NativeRoad>());
    // Lets calibrated_init recognise its own function and pass pre, which a call through Python
    // could not do.
    npy::remember_original("_uniform_layer", m.attr("_uniform_layer"));
}

void bind_layer(py::module_ &m) {
    m.def("_layer",
          [](py::handle X, py::handle fan_out, py::handle rng, py::handle last, py::handle gain_slope, py::handle llv,
             py::handle align) { return geometric_layer(X, fan_out, rng, last, gain_slope, llv, align); },
          py::arg("X"), py::arg("fan_out"), py::arg("rng"), py::kw_only(), py::arg("last"),
          py::arg("gain_slope"), py::arg("last_layer_var"), py::arg("align"),
          doc("_layer(X, fan_out, rng, *, last, gain_slope, last_layer_var, align)"),
          py::call_guard<cim::NativeRoad>());
    npy::remember_original("_layer", m.attr("_layer"));
}

void bind_calibrated_init(py::module_ &m) {
    // Arguments after seed are keyword-only. With these defaults bits is None, so base "auto"
    // resolves to geometric.
    m.def("calibrated_init", &calibrated_init, py::arg("sizes"), py::arg("X"), py::arg("seed") = 0, py::kw_only(),
          py::arg("gain_slope") = 0.2, py::arg("last_layer_var") = 1.0, py::arg("align") = true,
          py::arg("max_samples") = 4096, py::arg("return_info") = false, py::arg("bits") = py::none(),
          py::arg("base") = "auto", py::arg("flat_max_bits") = 2,
          doc("calibrated_init(sizes, X, seed=0, *, gain_slope=0.2, last_layer_var=1.0, align=True, max_samples=4096, "
              "return_info=False, bits=None, base='auto', flat_max_bits=2)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(205, bind_cme_and_anisotropy);
CIM_REGISTER(206, bind_principal_directions);
CIM_REGISTER(207, bind_uniform_layer);
CIM_REGISTER(208, bind_layer);
CIM_REGISTER(209, bind_calibrated_init);

}  // namespace cim
