// Geometry scores and text features: the CME score, the attention anisotropy, hashed text
// features and the repair of all-zero feature rows.
#include <string>
#include <vector>

#include "core/texts.hpp"
#include "numeric/numeric.hpp"
#include "prediction/explainer/explainer.hpp"
#include "prediction/explainer/explainer_kernels.hpp"

namespace cim::explain {
namespace {

std::vector<std::ptrdiff_t> shape_of(const py::array &a) {
    return std::vector<std::ptrdiff_t>(a.shape(), a.shape() + a.ndim());
}

// Uses the kernel named optimized_cme_encoder when there is one and the input is 2-D; otherwise
// the native cme_score does the work on an array of whatever shape. Empty input and a last axis
// too short for a gradient both give threshold_of(self) instead of a score.
py::object cme_encoder(py::object self, py::object x) {
    py::object X = numpy().attr("asarray")(x);
    const long ndim = X.attr("ndim").cast<long>();
    py::object k = kernel("optimized_cme_encoder");
    if (!k.is_none() && ndim == 2) return k(X.attr("astype")(numpy().attr("float64")));
    if (py::len(X) == 0) {
        print_line("[!] X size is 0, CME Will be replaced by minimum confidence threshold");
        return threshold_of(self);
    }
    darr a = array_arg(X, "x");
    const std::vector<std::ptrdiff_t> shape = shape_of(a);
    // A feature axis of fewer than two entries has no gradient: score it like empty input.
    if (kern::gradient_fails(shape, -1)) return threshold_of(self);
    double score = 0.0;
    {
        // Inside this scope only the raw data pointer and the copied shape vector are used, so no
        // Python object is touched. The array `a` outlives the scope and keeps the buffer valid.
        MaybeRelease nogil;
        score = cme_score(a.data(), shape);
    }
    return f64(score);
}

// Missing or empty weights give the threshold value straight away, and so does a failure inside
// the guarded block, so callers get a usable number in place of the error that guarded caught.
py::object compute_anisotropy(py::object self, py::object attn_weights) {
    if (attn_weights.is_none() || py::len(attn_weights) == 0) return threshold_of(self);
    py::object result;
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object pipeline = pipeline_of(self);
            // A measurement offered by the pipeline takes precedence, and its result is returned
            // unchanged. The native slope_anisotropy is used only when the pipeline has none.
            if (py::hasattr(pipeline, "anisotropy_measurement")) {
                result = pipeline.attr("anisotropy_measurement")(attn_weights.attr("flatten")());
                return;
            }
            darr flat = array_arg(attn_weights.attr("flatten")(), "attn_weights");
            const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(flat.size());
            // Thrown inside guarded, so a single weight ends as the threshold fallback at the
            // bottom. The check must come before slope_anisotropy, which needs n >= 2.
            if (n < 2) throw py::value_error("attn_weights needs at least two weights for a gradient");
            double v = 0.0;
            {
                MaybeRelease nogil;
                v = slope_anisotropy(flat.data(), n);
            }
            result = f64(v);
        },
        err);
    return ok ? result : threshold_of(self);
}

// Turns titles into hashed feature rows and passes them through the zero-row repair. The texts
// come back beside the features in the same order, so row i belongs to texts[i].
py::tuple data_preparation(py::object self, py::object titles, py::object labels, py::object include_labels) {
    py::list texts;
    // A str is kept as the same object and anything else goes through str(), because the
    // vectoriser and the repair both work on text.
    for (py::handle t : titles) texts.append(PyUnicode_Check(t.ptr()) ? py::reinterpret_borrow<py::object>(t) : py::str(t));
    py::object hv = py::getattr(self, "hashing_vectorizer", py::none());
    if (hv.is_none()) {
        py::object cls = py::module_::import("sklearn.feature_extraction.text").attr("HashingVectorizer");
        // Without alternating signs, colliding tokens add up and cannot cancel each other to zero;
        // l2 then scales each non-zero row to unit length. A row with no tokens stays all zero,
        // which is the case the repair handles.
        hv = cls(py::arg("n_features") = pipeline_of(self).attr("n_hash_dim"), py::arg("alternate_sign") = false,
                 py::arg("norm") = "l2");
        // Stored on the object so that later calls reuse it. n_hash_dim is read only when the
        // vectoriser is built, so a later change of it does not alter one already stored.
        py::setattr(self, "hashing_vectorizer", hv);
    }
    py::object raw = hv.attr("transform")(texts).attr("toarray")();
    // Called through the Python attribute, so an override on the object is respected. No threshold
    // is passed, which leaves the bound default of 0.3 in force.
    py::object features = self.attr("_refit_sparse_data")(raw, texts);
    return py::make_tuple(texts, features);
}

// Replaces all-zero rows with small values derived from their texts, but only when the share of
// such rows exceeds the threshold. asarray does not copy an array that is already float32, so in
// that case the repair writes into the caller's own array.
py::object refit_sparse_data(py::object self, py::object X_features, py::object texts, py::object threshold) {
    py::module_ np = numpy();
    py::object X = np.attr("asarray")(X_features, py::arg("dtype") = np.attr("float32"));
    const long ndim = X.attr("ndim").cast<long>();
    if (ndim == 1) {
        X = X.attr("reshape")(1, -1);
    } else if (ndim != 2) {
        throw py::value_error("X_features must be a 1-D or 2-D feature matrix, got " + std::to_string(ndim) +
                              " dimensions");
    }
    py::tuple shape = X.attr("shape");
    const std::ptrdiff_t rows = shape[0].cast<std::ptrdiff_t>(), cols = shape[1].cast<std::ptrdiff_t>();
    // No rows, nothing to repair (and no zero-row share to compute).
    if (rows == 0) return X;
    // zero_rows finds row r at r * cols, which needs contiguous row-major data. The view may be a
    // copy, so it is only read here and the repaired rows are written to X.
    farr view = py::reinterpret_borrow<farr>(np.attr("ascontiguousarray")(X));
    std::vector<std::ptrdiff_t> zero;
    {
        MaybeRelease nogil;
        zero = zero_rows(view.data(), rows, cols);
    }
    py::float_ ratio(static_cast<double>(zero.size()) / static_cast<double>(rows));
    // The comparison is strict: with a threshold of 0.3, 3 zero rows of 10 are left alone and 4 of
    // 10 are repaired. A single zero row on its own has a share of 1.0 and is repaired.
    if (!py_gt(ratio, threshold)) return X;
    print_line("[!] " + std::to_string(zero.size()) + " zero rows (" + pyformat(ratio, ".0%") +
               "), refitting on current batch");
    for (std::ptrdiff_t i : zero) {
        // texts must have an entry for each zero row. A missing one raises here, after the rows
        // before it have already been rewritten.
        py::object text = texts[py::int_(i)];
        if (!PyUnicode_Check(text.ptr())) text = py::str(text);
        const std::string hex = md5_hex(utf8_text(text));
        // The digest has 32 hex digits, a 128-bit number too wide for a C integer, so Python
        // parses it. The seed depends on the text alone, so equal texts get equal seeds whatever
        // their row or batch.
        PyObject *seed = PyLong_FromString(hex.c_str(), nullptr, 16);
        if (!seed) throw py::error_already_set();
        py::object rng = default_rng(py::reinterpret_steal<py::object>(seed));
        // The lower bound of 0.01 keeps every value positive, so the row can no longer count as
        // zero.
        X[py::int_(i)] = rng.attr("uniform")(0.01, 0.1, cols);
        print_line("[!] Row " + std::to_string(i) + " still zero after refit, checksum fallback applied");
    }
    return X;
}

}  // namespace

void def_data_preparation(ExplainerClass &cls) {
    cls.def("data_preparation", &data_preparation, py::arg("titles"), py::arg("labels") = py::none(),
            py::arg("include_labels") = false,
            cim::doc("data_preparation(self, titles, labels=None, include_labels=False)"),
            py::call_guard<cim::NativeRoad>());
}

// data_preparation looks this method up by its Python name, so the name here and the one used
// there must change together.
void def_sparse_refit(ExplainerClass &cls) {
    cls.def("_refit_sparse_data", &refit_sparse_data, py::arg("X_features"), py::arg("texts"),
            py::arg("threshold") = 0.3, cim::doc("_refit_sparse_data(self, X_features, texts, threshold=0.3)"),
            py::call_guard<cim::NativeRoad>());
}

void def_scores(ExplainerClass &cls) {
    cls.def("CME_Encoder", &cme_encoder, py::arg("x"), cim::doc("CME_Encoder(self, x)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_compute_anisotropy", &compute_anisotropy, py::arg("attn_weights"),
            cim::doc("_compute_anisotropy(self, attn_weights)"), py::call_guard<cim::NativeRoad>());
    def_attention_quality(cls);
}

}  // namespace cim::explain
