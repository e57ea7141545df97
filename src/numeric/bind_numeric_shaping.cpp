// GeometricWeightShaping: data-steered uniform starting weights. The eigen-spectra are
// native; the array plumbing around them goes through NumPy so that shapes, draws and
// errors are NumPy's own. Methods call one another through the object.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "core/pyutil.hpp"
#include "numeric/numeric_api.hpp"
#include "numeric/numeric_py.hpp"
#include "core/checks.hpp"
#include "core/plain_method.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim {
namespace {

// Draws a starting weight matrix from a uniform distribution whose width is measured from sample
// data. `weight_shaping` cleans the sample, has `corvantis_weight_shaping` draw the matrix, and
// scales the result by its largest magnitude. The width combines an anisotropy score, a sigmoid of
// the CME score, the number of dominant eigenvalues, and how closely the data's spectrum resembles
// that of a random matrix. Methods call one another through `self`, so Python overrides take part.
// The draws share NumPy's global generator, so adding or reordering one changes the weights a
// given seed produces.
struct ShaperCore {};

bool nonfinite(double v) { return std::isnan(v) || std::isinf(v); }

// The covariance spectrum of a C-order float64 matrix's columns, descending, into `ev` (d
// values); false when the decomposition did not converge. Both the covariance (a product of
// the centred rows with themselves) and its decomposition are BLAS's and LAPACK's through
// NumPy: on the wide rows the models' set-ups measure, their blocked, threaded kernels take a
// fraction of the time of single-threaded ones.
bool spectrum_desc(const darr &xa, std::vector<double> &ev) {
    const py::ssize_t n = xa.shape(0), d = xa.shape(1);
    // Sized up front because the closed form writes straight into the buffer.
    ev.assign(static_cast<std::size_t>(d), 0.0);
    if (d == 0) return true;
    bool closed = false;
    {
        MaybeRelease nogil;
        // Tried first to spare the trip through NumPy; on false, the general way below does the
        // whole job.
        closed = kern::cov_eigvals_closed_form(xa.data(), n, d, ev.data());
    }
    if (closed) return true;
    py::module_ np = npy::np();
    // Subtracting the column means makes the product below a covariance once it is divided by n -
    // 1.
    py::object xc = xa - xa.attr("mean")(py::arg("axis") = 0);
    darr cov = npy::contiguous(np.attr("matmul")(xc.attr("T"), xc));
    // Releases the centred copy, as large as the input, before the decomposition asks for memory.
    xc = py::none();
    bool finite = true;
    {
        MaybeRelease nogil;
        double *c = cov.mutable_data();
        // A single row makes this 0, and its centred entries give 0/0 = NaN, which the `finite`
        // flag catches.
        const double denom = static_cast<double>(n - 1);
        for (py::ssize_t i = 0; i < d * d; ++i) {
            c[i] /= denom;
            finite = finite && std::isfinite(c[i]);
        }
    }
    if (!finite) {
        // LAPACK given such a matrix answers NaN; keep that visible.
        std::fill(ev.begin(), ev.end(), std::numeric_limits<double>::quiet_NaN());
        return true;
    }
    py::object w;
    try {
        w = np.attr("linalg").attr("eigvalsh")(cov);
    } catch (py::error_already_set &e) {
        // Only a failure to converge becomes false; other errors carry on. The callers differ:
        // `eigenvalue_encoder` raises, while `spectral_signature` prints a notice and returns
        // zeros.
        if (!e.matches(np.attr("linalg").attr("LinAlgError"))) throw;
        return false;
    }
    darr asc = npy::contiguous(w);
    // `eigvalsh` sorts ascending, so the copy runs backwards: with d = 3, ev[0] takes element 2.
    for (py::ssize_t j = 0; j < d; ++j) ev[static_cast<std::size_t>(j)] = asc.data()[d - 1 - j];
    return true;
}

// Joins the data with uniform noise of the same shape, measures the spectrum of the result, and
// turns it into a count k and a bound trC. Returns k, a random matrix drawn between 0 and trC, and
// the noise, which the caller needs again for `spectral_similarity`.
py::tuple eigenvalue_encoder(py::object self, py::handle x) {
    const double eps = 1e-5;
    py::module_ np = npy::np();
    py::object raw = npy::asarray(x);
    const double cme = as_double(self.attr("CME_Encoder")(raw));
    // The sigmoid maps any score into 0..1; a score of 0 gives 0.5, plus eps.
    const double cmr = 1.0 / (1.0 + std::exp(-cme)) + eps;
    // Taken before the reshape below: for 3-D input it averages the norms along the original last
    // axis, not those of flattened rows.
    py::object mag = np.attr("mean")(np.attr("linalg").attr("norm")(raw, py::arg("axis") = -1));
    // One row per sample: (10, 4, 3) becomes (10, 12).
    if (raw.attr("ndim").cast<int>() > 2) raw = raw.attr("reshape")(npy::item(raw.attr("shape"), 0), -1);
    const double aniso = as_double(self.attr("anisotropy_measurement")(raw));
    py::object noise = np.attr("random").attr("uniform")(0, mag, raw.attr("shape"));
    // Stacking doubles the rows, (n, d) to (2n, d). A single column is joined side by side into
    // (n, 2) instead, since one column alone has no covariance with another.
    py::object X = np.attr("vstack")(py::make_tuple(raw, noise));
    py::object xshape = X.attr("shape");
    if (py::len(xshape) >= 2 && npy::item(xshape, 1).equal(py::int_(1)))
        X = np.attr("hstack")(py::make_tuple(raw, noise));
    // A one-element vector ends up here: it stacks to (2, 1), counts as a single column, and is
    // then joined into shape (2,), which has no columns to measure.
    if (X.attr("ndim").cast<int>() != 2) {
        PyErr_SetString(np.attr("linalg").attr("LinAlgError").ptr(),
                        "0-dimensional array given. Array must be at least two-dimensional");
        throw py::error_already_set();
    }
    darr xa = npy::contiguous(X);
    const py::ssize_t d = xa.shape(1);
    std::vector<double> ev;
    double ec = 0.0;
    std::ptrdiff_t k = 1;
    // Only the spectrum is read: the eigenvectors of a wide row's covariance (d x d) cost
    // several times the values, which come out the same without them.
    const bool ok = spectrum_desc(xa, ev);
    {
        MaybeRelease nogil;
        double sum = 0.0;
        for (double e : ev) sum += e;
        std::vector<double> energy(ev.size()), growth(ev.size());
        double c = 0.0, gm = 0.0;
        for (std::size_t i = 0; i < ev.size(); ++i) {
            c += ev[i];
            // Running share of the total variance: eigenvalues 5, 3, 2 give 0.5, 0.8, 1.0.
            energy[i] = c / sum;
            growth[i] = 1.0 / (1.0 + std::exp(-energy[i]));
            gm += growth[i];
        }
        if (!ev.empty()) {
            gm /= static_cast<double>(ev.size());
            double var = 0.0;
            for (double g : growth) var += (g - gm) * (g - gm);
            // Population deviation of the sigmoids of those shares; a single eigenvalue gives 0.
            ec = std::sqrt(var / static_cast<double>(ev.size()));
        } else {
            // With no columns, NaN runs through trB and the first two forms of trC, so 1 - cmr
            // decides the bound.
            ec = std::nan("");
        }
        // k is how many leading eigenvalues it takes to reach 90% of the variance. For 0.5, 0.8,
        // 1.0 the index is 2, so k = 3.
        k = kern::searchsorted_left(energy.data(), d, 0.9) + 1;
    }
    if (!ok) {
        PyErr_SetString(np.attr("linalg").attr("LinAlgError").ptr(), "Eigenvalues did not converge");
        throw py::error_already_set();
    }
    // For k = 3, aniso = 0.5, ec = 0 and cmr = 0.5, trA is about 6, trB about 0.0135 and trC about
    // 0.667. An aniso of exactly 1 divides by zero, but the infinite trA only brings trB to 0 and
    // trC stays finite.
    const double trA = static_cast<double>(k) / (1.0 - aniso) + eps;
    const double trB = (0.5 + ec) / (1.0 + trA * trA);
    double trC = (0.16666666666666666 + cmr) / (1.0 - trB * trB) + eps;
    if (nonfinite(trC)) {
        trC = (trB * trB - 1.0) * aniso + eps;
        if (nonfinite(trC)) trC = 1.0 - cmr;
    }
    // The first fallback can be negative: trB = 0.5 and aniso = 0.4 give about -0.3. Ordering the
    // ends around 0 keeps the low bound below the high one.
    const double lo = std::min(trC, 0.0), hi = std::max(trC, 0.0);
    py::object floating_point = np.attr("random").attr("uniform")(lo, hi, X.attr("shape"));
    return py::make_tuple(np.attr("int64")(k), floating_point, noise);
}

// Gives the largest eigenvalues of the column covariance as shares of their total, so data of
// different scale can be compared. Input that cannot be measured gives zeros and a printed notice
// instead of an error.
py::object spectral_signature(py::object self, py::handle x, py::handle structured_noise, py::handle k_obj) {
    py::module_ np = npy::np();
    py::object raw = npy::asarray_f64(x);
    py::object X = raw.attr("reshape")(npy::item(raw.attr("shape"), 0), -1);
    // eigvals[:k]: any int, with the slice's own clamping beyond the 64-bit range.
    py::object k_int = py::reinterpret_steal<py::object>(PyNumber_Index(k_obj.ptr()));
    if (!k_int) throw py::error_already_set();
    int overflow = 0;
    long long k_ll = PyLong_AsLongLongAndOverflow(k_int.ptr(), &overflow);
    // Slicing past either end is harmless, so an int too large for 64 bits can be replaced by the
    // nearest limit.
    if (overflow) k_ll = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    const py::ssize_t k = static_cast<py::ssize_t>(k_ll);
    // A lone column would put its whole variance in one eigenvalue and say nothing about shape, so
    // noise columns are added. `structured_noise` is not read for wider input.
    if (npy::item(X.attr("shape"), 1).equal(py::int_(1))) {
        py::object noise = npy::asarray_f64(structured_noise);
        const int nd = noise.attr("ndim").cast<int>();
        py::object rows = npy::item(X.attr("shape"), 0);
        // As many values as rows make one column; any other length is repeated as a row for each
        // sample, so 3 values over 5 rows become (5, 3).
        if (nd == 1) {
            if (static_cast<py::ssize_t>(py::len(noise)) == rows.cast<py::ssize_t>())
                noise = noise.attr("reshape")(-1, 1);
            else
                noise = np.attr("tile")(noise.attr("reshape")(1, -1), py::make_tuple(rows, 1));
        } else if (nd > 2) {
            noise = noise.attr("reshape")(npy::item(noise.attr("shape"), 0), -1);
        }
        py::object nrows = npy::item(noise.attr("shape"), 0);
        // `hstack` needs equal row counts, so both sides are cut to the shorter one.
        if (!nrows.equal(rows)) {
            const py::ssize_t m = std::min(nrows.cast<py::ssize_t>(), rows.cast<py::ssize_t>());
            py::slice cut{py::none(), py::int_(m), py::none()};
            X = X[cut];
            noise = noise[cut];
            print_line("[⚠️] spectral_signature: row count mismatch, truncated to " + std::to_string(m) + " rows");
        }
        X = np.attr("hstack")(py::make_tuple(X, noise));
    }
    darr xa = npy::contiguous(X);
    const py::ssize_t n = xa.shape(0), d = xa.shape(1);
    // The covariance divides by n - 1, so it takes at least two samples.
    if (n < 2) {
        print_line("[⚠️] spectral_signature: only " + std::to_string(n) +
                   " sample(s), cannot compute covariance — returning zeros");
        return np.attr("zeros")(k_obj);
    }
    std::vector<double> ev;
    const bool ok = spectrum_desc(xa, ev);
    if (!ok) {
        print_line("[⚠️] spectral_signature: eigendecomposition failed: Eigenvalues did not converge");
        return np.attr("zeros")(k_obj);
    }
    double sum = 0.0;
    for (double e : ev) sum += e;
    // eigvals[:k] with Python's slice bounds.
    const py::ssize_t count = k >= 0 ? std::min(k, d) : std::max<py::ssize_t>(0, d + k);
    // Columns that hardly vary have no meaningful shares. A NaN total fails this comparison, so a
    // NaN spectrum carries on into the result.
    if (sum <= 1e-8) return np.attr("zeros")(std::min(k, d));
    // k = 5 with 3 columns gives 3 values, and k = -1 gives 2, as Python's slice would.
    darr out = npy::new_like({count});
    for (py::ssize_t i = 0; i < count; ++i) out.mutable_data()[i] = ev[i] / (sum + 1e-8);
    return out;
}

// Maps the distance between two signatures to a score: 1 when they are equal, about 0.61 at a
// distance of 0.5, and towards 0 beyond. No k is passed, so the default in the binding sets the
// signature length.
py::object spectral_similarity(py::object self, py::handle a, py::handle b, py::handle structured_noise) {
    py::object sa = self.attr("spectral_signature")(a, structured_noise);
    py::object sb = self.attr("spectral_signature")(b, structured_noise);
    // Lengths differ when one side has few columns or fell back to zeros: 3 values against 5 are
    // compared on the first 3.
    if (!sa.attr("shape").equal(sb.attr("shape"))) {
        const py::ssize_t m = std::min(npy::item(sa.attr("shape"), 0).cast<py::ssize_t>(),
                                       npy::item(sb.attr("shape"), 0).cast<py::ssize_t>());
        py::slice cut{py::none(), py::int_(m), py::none()};
        sa = sa[cut];
        sb = sb[cut];
    }
    py::module_ np = npy::np();
    return np.attr("exp")(-as_double(np.attr("linalg").attr("norm")(sa - sb)));
}

// Works out the upper bound `eff` from the scores and draws an (input_size, output_size) matrix
// between 0 and it. `eigenvalue_encoder` makes its own draws first, so the generator has already
// advanced by the time the weights are drawn.
py::object corvantis_weight_shaping(py::object self, py::handle x_in) {
    const double eps = 1e-5;
    py::object in_size = self.attr("input_size"), out_size = self.attr("output_size");
    py::module_ np = npy::np();
    py::object x = npy::asarray(x_in);
    const double aniso = as_double(self.attr("anisotropy_measurement")(x));
    py::list parts(self.attr("eigenvalue_encoder")(x));
    // An override may return something else; a wrong count raises an unpacking error instead of
    // reading past the end of the list.
    if (parts.size() != 3) raise_unpack_error(3, static_cast<long>(parts.size()));
    py::object k = parts[0], floating_point = parts[1], structured_noise = parts[2];
    const double cme = as_double(self.attr("CME_Encoder")(x));
    const double cmr = 1.0 / (1.0 + std::exp(-cme));
    const double s = as_double(self.attr("spectral_similarity")(x, floating_point, structured_noise));
    const double t = (0.3 + s + eps) * aniso;
    // For k = 3, s = 0.6, aniso = 0.5 and cmr = 0.5, t is about 0.45 and eff is 3.45 * 0.5, about
    // 1.725. A larger cmr narrows the range.
    double eff = (as_double(k) + t) * (1.0 - cmr) + eps;
    // Covers a NaN or infinite anisotropy or similarity by leaving only the CME part; a NaN cmr
    // still comes through.
    if (nonfinite(eff)) eff = 1.0 - cmr + eps;
    // NumPy's process-wide generator, as the encoders' noise: the matrix is a model's starting
    // weights (a Transformer's output projection, an LSTM's readout), so seeding NumPy repeats
    // it; a generator of its own would draw from the system's entropy on every call.
    return np.attr("random").attr("uniform")(0, eff, py::arg("size") = py::make_tuple(in_size, out_size));
}

py::object weight_shaping(py::object self, py::handle x_in, py::handle type) {
    py::module_ np = npy::np();
    py::object x = py::reinterpret_borrow<py::object>(x_in);
    // None, texts and dictionaries are refused naming the sample; sequences go on as they are.
    if (!py::isinstance<py::array>(x) && !PyList_Check(x.ptr()) && !PyTuple_Check(x.ptr())) x = array_arg(x, "x");
    // NaN becomes 0 and infinities become plus or minus 1e99, whose square, 1e198, still fits in a
    // float64. This has to come before the spread is measured below.
    if (npy::truthy(np.attr("isnan")(x).attr("any")()) || npy::truthy(np.attr("isinf")(x).attr("any")()))
        x = np.attr("nan_to_num")(x, py::arg("nan") = 0.0, py::arg("posinf") = 1e+99, py::arg("neginf") = -1e+99);
    // `nan_to_num` has already returned an array; a list with nothing to replace is still a list
    // and needs converting before `ndim` is read.
    if (py::isinstance<py::list>(x)) x = npy::asarray(x);
    if (x.attr("ndim").cast<int>() > 2) x = x.attr("reshape")(npy::item(x.attr("shape"), 0), -1);
    // Constant input has no variance to measure, so uniform noise of the same shape stands in for
    // it, at the cost of one more draw from the global generator.
    if (as_double(np.attr("std")(x)) == 0.0)
        x = np.attr("random").attr("uniform")(0, 1, py::arg("size") = x.attr("shape"));
    py::object ctx = self.attr("corvantis_weight_shaping")(x);
    // Scales in place when the buffer can be walked directly: float64, not empty, C order and
    // writable. Other results take the NumPy way below.
    if (npy::is_exact_f64(ctx)) {
        auto arr = py::reinterpret_borrow<py::array>(ctx);
        if (arr.size() > 0 && (arr.flags() & py::array::c_style) && arr.writeable()) {
            double *p = static_cast<double *>(arr.mutable_data());
            double m = std::fabs(p[0]);
            // Once m is NaN it stays so, and one NaN weight then makes the whole matrix NaN, as
            // NumPy's `max` would.
            for (py::ssize_t i = 1; i < arr.size(); ++i)
                if (std::fabs(p[i]) > m || std::isnan(p[i])) m = std::isnan(m) ? m : std::fabs(p[i]);
            // The small term avoids 0/0 for an all-zero matrix and keeps finite results under 1: a
            // largest weight of 1.725 comes out near 0.999994.
            const double denom = m + 1e-5;
            for (py::ssize_t i = 0; i < arr.size(); ++i) p[i] /= denom;
            return ctx;
        }
    }
    // An empty matrix raises here, since `max` has nothing to reduce.
    py::object denom = np.attr("max")(np.attr("abs")(ctx)) + py::float_(1e-5);
    ctx.attr("__itruediv__")(denom);
    return ctx;
}

void bind_shaping(py::module_ &m) {
    // The sizes live in the instance dictionary that `dynamic_attr` provides, so the pickled state
    // is that dictionary alone.
    py::class_<ShaperCore> cls(m, "GeometricWeightShaping", py::dynamic_attr());
    cls.def(py::init<>(), py::call_guard<cim::NativeRoad>());
    keep_native_constructor(cls);
    def_plain(
        cls, "__init__",
        [](py::handle self, py::object input_size, py::object output_size) {
            ensure_native(self);
            // Kept as given and read only when the matrix is drawn, so an unusable size is
            // reported by NumPy at that point.
            self.attr("input_size") = input_size;
            self.attr("output_size") = output_size;
        },
        doc("__init__(self, input_size, output_size)"), py::arg("input_size"), py::arg("output_size"),
        py::call_guard<cim::NativeRoad>());
    // The C++ functions look these names up on the object, so renaming one here breaks its callers
    // above. The default k = 5 is also what `spectral_similarity` works with.
    cls.def("eigenvalue_encoder", &eigenvalue_encoder, py::arg("x"), doc("eigenvalue_encoder(self, x)"),
            py::call_guard<cim::NativeRoad>())
        .def("spectral_signature", &spectral_signature, py::arg("x"), py::arg("structured_noise"), py::arg("k") = 5,
             doc("spectral_signature(self, x, structured_noise, k=5)"), py::call_guard<cim::NativeRoad>())
        .def("spectral_similarity", &spectral_similarity, py::arg("a"), py::arg("b"), py::arg("structured_noise"),
             doc("spectral_similarity(self, a, b, structured_noise)"), py::call_guard<cim::NativeRoad>())
        .def("CME_Encoder", &gws_cme_encoder, py::arg("x"), doc("CME_Encoder(self, x)"),
             py::call_guard<cim::NativeRoad>())
        .def("anisotropy_measurement", &gws_anisotropy_measurement, py::arg("x"),
             doc("anisotropy_measurement(self, x)"), py::call_guard<cim::NativeRoad>())
        .def("corvantis_weight_shaping", &corvantis_weight_shaping, py::arg("x"),
             doc("corvantis_weight_shaping(self, x)"), py::call_guard<cim::NativeRoad>())
        .def("weight_shaping", &weight_shaping, py::arg("x"), py::arg("type") = py::none(),
             doc("weight_shaping(self, x, type=None)"), py::call_guard<cim::NativeRoad>());
    def_plain(
        cls, "__getstate__", [](py::handle self) { return py::make_tuple(self.attr("__dict__")); },
        doc("__getstate__(self)"), py::call_guard<cim::NativeRoad>());
    def_plain(
        cls, "__setstate__",
        [](py::handle self, py::handle state) {
            // Unpickling skips `__init__`, so this call is repeated here before the attributes are
            // restored.
            ensure_native(self);
            py::tuple t = py::reinterpret_borrow<py::object>(state);
            if (t.size() != 1 || !py::isinstance<py::dict>(t[0]))
                throw py::value_error("state must be a 1-tuple holding a dict, got " + short_repr(state));
            self.attr("__dict__").attr("update")(t[0]);
        },
        doc("__setstate__(self, state)"), py::arg("state"), py::call_guard<cim::NativeRoad>());
}

}  // namespace

// Lets C++ code shape weights through the Python attribute instead of the function above, so a
// subclass's own `weight_shaping` is the one that runs.
py::object gws_weight_shaping(py::handle shaper, py::handle x, py::handle type) {
    return py::reinterpret_borrow<py::object>(shaper).attr("weight_shaping")(x, type);
}

CIM_REGISTER(212, bind_shaping);

}  // namespace cim
