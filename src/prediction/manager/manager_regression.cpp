// Regression statistics of the Monte-Carlo passes per sample, and the entropy of
// probability rows.
#include "prediction/manager/manager.hpp"
#include "prediction/manager/manager_kernels.hpp"

namespace cim::manager {
namespace {

// Takes the entropy along the last axis and returns the remaining shape: an input of (2, 3, 4) is
// read as 6 rows of width 4 and gives (2, 3). A single row gives a NumPy scalar.
py::object calculate_entropy(py::object self, py::object probs) {
    (void)self;
    darr p = array_arg(probs, "probs");
    // A zero-dimensional input has no last axis, so it is refused before the shape is read at ndim
    // - 1.
    if (p.ndim() == 0) {
        PyErr_SetString(numpy().attr("exceptions").attr("AxisError").ptr(),
                        "axis -1 is out of bounds for array of dimension 0");
        throw py::error_already_set();
    }
    const py::ssize_t width = p.shape(p.ndim() - 1);
    // Guards the division for rows of width 0. Shape (3, 0) then has rows 0 but n_out 3, and those
    // three results are filled with -0.0, the negated empty sum; shape (0, 4) has n_out 0 and
    // nothing to fill.
    const py::ssize_t rows = width == 0 ? 0 : p.size() / width;
    std::vector<py::ssize_t> shape(p.shape(), p.shape() + p.ndim() - 1);
    py::ssize_t n_out = 1;
    for (py::ssize_t d : shape) n_out *= d;
    darr out(shape);
    const double *src = p.data();
    double *dst = out.mutable_data();
    {
        MaybeRelease release;
        if (rows == 0)
            std::fill(dst, dst + n_out, -0.0);
        else
            kern::entropy_rows(src, rows, width, dst);
    }
    if (p.ndim() == 1) return numpy().attr("float64")(out.data()[0]);
    return out;
}

// Summarises the passes of sample `i` for both networks. The MLP decides validity: without its
// passes the record is marked invalid and `trans` is set to None even if its statistics were
// computed. Missing Transformer passes only leave `trans` None.
py::dict compute_sample_prediction_regression(py::object self, py::object i, py::object mlp_preds, py::object config,
                                              py::object trans_preds, py::object eps_obj) {
    (void)self;
    const double eps = as_double(eps_obj);
    // Axis 0 holds the passes and axis 1 the samples. With three axes, all outputs of the sample
    // are pooled: (50, 8, 2) yields 100 values and one mean over both outputs.
    auto mc_stats = [&](py::object mc_preds, py::object sample_idx) -> py::object {
        if (mc_preds.is_none()) return py::none();
        py::object arr = asarray(mc_preds);
        const std::int64_t ndim = as_index(arr.attr("ndim"));
        py::object values;
        py::object all = py::slice(py::none(), py::none(), py::none());
        if (ndim == 3)
            values = arr[py::make_tuple(all, sample_idx, all)].attr("ravel")();
        else if (ndim == 2)
            values = arr[py::make_tuple(all, sample_idx)];
        else
            throw py::value_error("[>] mc_preds shape unknown: " + pystr(arr.attr("shape")));
        darr v = darr::ensure(values);
        if (!v) throw py::error_already_set();
        // Computed on normalised values: passes 1 and 3 have mean 2 and population std 1, hence a
        // confidence of about 1 - 1/2 = 0.5.
        kern::McStats s;
        {
            const double *p = v.data();
            const std::ptrdiff_t n = v.size();
            MaybeRelease release;
            s = kern::mc_stats(p, n, eps);
        }
        // unnormalize_target is handed an array, so the mean is wrapped in one of length 1 and
        // element 0 is read back. Only the prediction is un-normalised; the std, confidence and
        // raw samples stay on the normalised scale.
        darr mean1(std::vector<py::ssize_t>{1});
        mean1.mutable_data()[0] = s.mean;
        py::object prediction = config.attr("unnormalize_target")(mean1)[py::int_(0)];
        py::dict out;
        out["prediction"] = py::float_(as_double(prediction));
        out["confidence"] = py::float_(s.confidence);
        out["std_normalized"] = py::float_(s.std);
        out["raw_samples"] = values.attr("tolist")();
        return out;
    };
    py::object mlp = mc_stats(mlp_preds, i);
    py::object trans = trans_preds.is_none() ? py::object(py::none()) : mc_stats(trans_preds, i);
    py::dict out;
    if (mlp.is_none()) {
        out["is_valid"] = py::bool_(false);
        out["error"] = py::str("preds None");
        out["mlp"] = py::none();
        out["trans"] = py::none();
        return out;
    }
    out["is_valid"] = py::bool_(true);
    out["mlp"] = mlp;
    out["trans"] = trans;
    return out;
}

}  // namespace

void def_entropy(ManagerClass &cls) {
    cls.def("calculate_entropy", &calculate_entropy, py::arg("probs"), cim::doc("calculate_entropy(self, probs)"),
            py::call_guard<cim::NativeRoad>());
}

// The default eps keeps the confidence's denominator above zero when the mean of the passes is 0.
void def_regression(ManagerClass &cls) {
    cls.def("_compute_sample_prediction_regression", &compute_sample_prediction_regression, py::arg("i"),
            py::arg("mlp_preds"), py::arg("config"), py::arg("trans_preds") = py::none(), py::arg("eps") = 1e-08,
            cim::doc("_compute_sample_prediction_regression(self, i, mlp_preds, config, trans_preds=None, eps=1e-08)"),
            py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
