// Per-sample fusion of the MLP's, the Transformer's and the LSTM's opinions into one class,
// label and confidence: the weighted ensemble or the confidence ladder.
#include <optional>

#include "prediction/manager/manager.hpp"
#include "prediction/manager/manager_kernels.hpp"

namespace cim::manager {
namespace {

// Turns one sample's rows of probabilities into a result dict with class, label, confidence and
// the row behind them. compute_sample_prediction takes the MLP's argmax first; a class outside the
// valid range leaves through recover, which ends in error_form if its own attempt fails. Otherwise
// the MLP's answer is the default, and it can change only when both Transformer probabilities and
// attention weights are given. In that case need_ensemble_method picks between the weighted
// fusion, which calls back into the pipeline behind self, and the confidence ladder.
std::int64_t argmax_of(py::handle row) { return as_index(numpy().attr("argmax")(row)); }

// An index missing from the map is labelled by its number, so 7 becomes "unknown_7". A string
// index is appended as it stands, since the "d" format takes only integers. The fallback text is
// built before the lookup, even when the lookup succeeds.
py::object label_of(py::handle reverse_map, py::handle idx) {
    py::object text = py::isinstance<py::str>(idx) ? py::reinterpret_borrow<py::object>(idx)
                                                   : py::object(py::str(pyformat(idx, "d")));
    return reverse_map.attr("get")(idx, py::str("unknown_") + text);
}

// Goes through Python's own indexing, so seq may be an array, a list or a tuple, and a bad index
// surfaces as a Python exception.
py::object at(py::handle seq, std::int64_t k) { return py::reinterpret_borrow<py::object>(seq)[py::int_(k)]; }

// row[:n] as a float64 buffer.
darr head(py::handle row, py::ssize_t n) {
    py::object r = asarray(row);
    // A slice past the end is cut short without an error, so the result may hold fewer than n
    // values; the caller compares sizes afterwards.
    return darr::ensure(r[py::slice(0, n, 1)]);
}

// The zeros for mlp_class and predicted_idx are placeholders, and 0 is also a real class, so
// readers have to test is_valid first. The offending index appears only in the error text: idx 7
// with 5 classes gives "class_index_out_of_range(idx=7, num_classes=5)". final_probs hands back
// the whole mlp_probs block, not one row.
py::dict error_form(py::handle mlp_probs, std::int64_t idx, py::handle num_classes) {
    py::dict out;
    out["predicted"] = py::none();
    out["confidence"] = py::float_(0.0);
    out["mlp_class"] = py::int_(0);
    out["predicted_idx"] = py::int_(0);
    out["models_agree"] = py::bool_(false);
    out["final_probs"] = mlp_probs;
    out["is_valid"] = py::bool_(false);
    out["error"] = py::str("class_index_out_of_range(idx=" + std::to_string(idx) + ", num_classes=" +
                           pystr(num_classes) + ")");
    return out;
}

// An MLP class outside the valid range: the sample's own row, cut to the valid classes,
// answers instead, so every valid class still counts.
py::dict recover(py::handle mlp_probs, std::int64_t i, std::int64_t mlp_class, py::handle num_classes,
                 py::handle reverse_map) {
    // Remembers which index the error text should name: the MLP's class at first, then the
    // restricted argmax once that is known.
    std::int64_t current = mlp_class;
    py::dict out;
    py::object err;
    const bool ok = guarded(
        [&] {
            const std::int64_t n = as_index(num_classes);
            // The clamp matters because a negative stop would count from the end of the row. With
            // the row [0.1, 0.2, 0.3, 0.4] and 3 classes, class 3 is out of range; the cut row
            // [0.1, 0.2, 0.3] answers with class 2 at 0.3. The cut row is not rescaled to sum to
            // one.
            py::object restricted = asarray(at(mlp_probs, i))[py::slice(0, std::max<std::int64_t>(n, 0), 1)];
            const std::int64_t idx = argmax_of(restricted);
            current = idx;
            py::object conf = py::float_(as_double(at(restricted, idx)));
            out["predicted"] = label_of(reverse_map, py::int_(idx));
            out["confidence"] = conf;
            out["mlp_class"] = py::int_(idx);
            out["predicted_idx"] = py::int_(idx);
            out["models_agree"] = py::bool_(false);
            out["final_probs"] = restricted;
            out["is_valid"] = py::bool_(true);
        },
        err);
    // A failure part-way leaves out half filled, so it is dropped and a fresh error dict is
    // returned.
    if (!ok) return error_form(mlp_probs, current, num_classes);
    return out;
}

// Uses Python's ordering, so num_classes need not be a plain int. A result of -1 means the
// comparison raised, and that exception is passed on.
bool lt(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::dict compute_sample_prediction(py::object self, py::object i_obj, py::object mlp_probs, py::object target_probs,
                                   py::object target_pred_indices, py::object trans_probs, py::object lstm_probs,
                                   py::object lstm_pred_indices, py::object attn_weights, py::object input_ids,
                                   py::object num_classes, py::object need_ensemble_method, py::object reverse_map,
                                   py::object eps_obj, py::object mode) {
    (void)mode;
    py::module_ np = numpy();
    // With no map, labels take the "unknown_" form instead of failing.
    if (!truthy(reverse_map)) reverse_map = py::dict();
    // None and 0 both mean "take the column count", which needs mlp_probs to have at least two
    // dimensions.
    if (!truthy(num_classes)) num_classes = py::tuple(np.attr("shape")(mlp_probs))[1];
    const std::int64_t i = as_index(i_obj);
    const double eps = as_double(eps_obj);

    py::object mlp_row = at(mlp_probs, i);
    const std::int64_t mlp_class = argmax_of(mlp_row);
    if (lt(py::int_(mlp_class), py::int_(0)) || !lt(py::int_(mlp_class), num_classes))
        return recover(mlp_probs, i, mlp_class, num_classes, reverse_map);

    const double mlp_conf = as_double(at(mlp_row, mlp_class));
    py::object mlp_label = label_of(reverse_map, py::int_(mlp_class));
    // The LSTM has a say of its own only when both its probabilities and its predicted indices are
    // given. Otherwise lstm_class borrows the MLP's class and lstm_conf stays empty, which the two
    // branches below treat differently.
    const bool have_lstm = !lstm_probs.is_none() && !lstm_pred_indices.is_none();
    const std::int64_t lstm_class = have_lstm ? as_index(at(lstm_pred_indices, i)) : mlp_class;
    std::optional<double> lstm_conf;
    if (have_lstm) lstm_conf = as_double(at(at(lstm_probs, i), lstm_class));
    // Read before the Transformer check, so target_probs and target_pred_indices must cover row i
    // even when only the MLP answers.
    const std::int64_t target_class = as_index(at(target_pred_indices, i));
    const double target_conf = as_double(at(at(target_probs, i), target_class));

    // These defaults are the MLP's answer. They stand when the Transformer has no opinion and when
    // the ladder stops at its Mlp rung.
    py::object final_row = mlp_row;
    std::int64_t final_class = mlp_class;
    py::object final_conf = py::float_(mlp_conf);
    py::object trans_class = py::none(), trans_label = py::none(), trans_conf_obj = py::none();
    bool agree = false;

    if (!trans_probs.is_none() && !attn_weights.is_none()) {
        py::object trow = asarray(at(trans_probs, i));
        std::int64_t tclass = target_class;
        double tconf = target_conf;
        // A scalar or one-element row offers no choice between classes, so the target's class and
        // confidence stand in for the Transformer's.
        if (as_index(trow.attr("ndim")) != 0 && as_index(trow.attr("size")) != 1) {
            tclass = argmax_of(trow);
            tconf = as_double(at(trow, tclass));
        }
        trans_class = py::int_(tclass);
        trans_label = label_of(reverse_map, trans_class);
        trans_conf_obj = py::float_(tconf);
        py::object pipeline = pipeline_of(self);

        if (truthy(need_ensemble_method)) {
            py::object calibration = pipeline.attr("_calibrate_probs")(target_probs, target_pred_indices,
                                                                       attn_weights, input_ids);
            // Each weight is a confidence over target_conf + tconf. With mlp_conf 0.8 and both
            // others 0.6, w_mlp is 0.8 / 1.2 = 0.667 and w_trans is 0.5. The weights need not sum
            // to one.
            const double w_mlp = kern::fusion_weight(mlp_conf, target_conf, tconf, eps);
            const double w_trans = kern::fusion_weight(tconf, target_conf, tconf, eps);
            std::optional<double> w_lstm;
            // The LSTM is measured against its own confidence: 0.9 with target_conf 0.6 gives 0.9
            // / 1.5 = 0.6.
            if (lstm_conf) w_lstm = kern::fusion_weight(*lstm_conf, target_conf, *lstm_conf, eps);
            // L is the width of a calibrated row, and the target row is cut to it so that both can
            // be combined class by class.
            const py::ssize_t L = as_index(np.attr("ndim")(calibration)) > 1
                                      ? static_cast<py::ssize_t>(py::len(at(calibration, 0)))
                                      : static_cast<py::ssize_t>(py::len(calibration));
            darr ref = head(at(target_probs, i), L);
            darr cal = head(at(calibration, i), L);
            // fuse_rows walks both buffers by ref.size() with no check of its own, so unequal
            // lengths must stop here.
            if (ref.size() != cal.size())
                raise_shape_mismatch("calibrated row", cal, {static_cast<py::ssize_t>(ref.size())});
            // With an LSTM the calibrated row carries the Transformer's and the LSTM's weights.
            darr fused(std::vector<py::ssize_t>{static_cast<py::ssize_t>(ref.size())});
            kern::fuse_rows(ref.data(), cal.data(), ref.size(), w_mlp, w_trans, w_lstm.has_value(),
                            w_lstm.value_or(0.0), fused.mutable_data());
            final_row = pipeline.attr("_calibrate_probs")(fused, py::int_(mlp_class), attn_weights, input_ids);
            // The class comes from target_class, not from an argmax of the fused row; the fused
            // row supplies the confidence only.
            final_class = target_class;
            try {
                final_conf = final_row[py::int_(final_class)];
            } catch (py::error_already_set &e) {
                // Only an index beyond the calibrated result gets the fallback, the maximum of an
                // array or the mean of anything else. Other Python errors keep propagating.
                if (!e.matches(PyExc_IndexError)) throw;
                final_conf = py::isinstance(final_row, np.attr("ndarray")) ? np.attr("max")(final_row)
                                                                            : np.attr("mean")(final_row);
            }
            // Indexing a result with two or more dimensions yields an array, which is reduced to
            // its maximum so that one number remains.
            if (py::isinstance(final_conf, np.attr("ndarray"))) final_conf = py::float_(as_double(np.attr("max")(final_conf)));
        } else {
            // Filling in the MLP's confidence makes the strict test mlp_conf > lstm_conf false, so
            // without an LSTM opinion the ladder ends at Transformer or Last. The filled-in value
            // is also what lstm_confidence reports.
            if (!lstm_conf) lstm_conf = mlp_conf;
            switch (kern::ladder(mlp_conf, tconf, *lstm_conf)) {
                case kern::Rung::Mlp:
                    break;
                case kern::Rung::Transformer:
                    final_row = at(trans_probs, i);
                    final_class = tclass;
                    final_conf = py::float_(tconf);
                    break;
                case kern::Rung::Last: {
                    double conf = mlp_conf;
                    // Without LSTM probabilities this rung keeps the MLP's row, class and
                    // confidence.
                    if (!lstm_probs.is_none()) {
                        final_row = at(lstm_probs, i);
                        final_class = lstm_class;
                        conf = *lstm_conf;
                    }
                    final_conf = py::float_(conf);
                    if (conf > 0.95) {
                        // Whole shapes are compared, which ensures equal row lengths for
                        // multiply_rows, since it reads both rows by the first one's size.
                        const bool same_shape = !lstm_probs.is_none() &&
                                                py_eq(np.attr("shape")(mlp_probs), np.attr("shape")(lstm_probs));
                        if (same_shape) {
                            darr a = darr::ensure(mlp_row);
                            darr b = darr::ensure(at(lstm_probs, i));
                            if (!a || !b) throw py::error_already_set();
                            darr prod(std::vector<py::ssize_t>(a.shape(), a.shape() + a.ndim()));
                            kern::multiply_rows(a.data(), b.data(), a.size(), prod.mutable_data());
                            final_row = prod;
                            // The product keeps the MLP's class and multiplies the two
                            // confidences: 0.96 and 0.97 give 0.9312. The product row is not
                            // rescaled.
                            final_class = mlp_class;
                            final_conf = py::float_(mlp_conf * *lstm_conf);
                        } else {
                            if (lstm_probs.is_none())
                                final_row = at(trans_probs, i);
                            else if (py_eq(py::int_(py::len(at(target_probs, i))), num_classes))
                                final_row = at(target_probs, i);
                            else
                                final_row = at(lstm_probs, i);
                            // When the rows cannot be multiplied, the target's class answers
                            // whichever row was picked above. Its confidence is scaled down by the
                            // other one: 0.9 with 0.96 gives 0.864.
                            final_class = target_class;
                            final_conf = py::float_(target_conf * (*lstm_conf != 0.0 ? *lstm_conf : 1.0));
                        }
                    }
                    break;
                }
            }
        }
        // Agreement compares the MLP with the Transformer alone. It stays false when the
        // Transformer was not consulted.
        agree = mlp_class == tclass;
    }

    py::dict out;
    out["is_valid"] = py::bool_(true);
    out["predicted"] = label_of(reverse_map, py::int_(final_class));
    out["predicted_idx"] = py::int_(final_class);
    // final_conf may still be a NumPy scalar from the calibrated row; the conversion gives callers
    // a plain float.
    out["confidence"] = py::float_(as_double(final_conf));
    out["mlp_class"] = py::int_(mlp_class);
    out["mlp_prediction"] = mlp_label;
    out["mlp_confidence"] = py::float_(mlp_conf);
    out["trans_class"] = trans_class;
    out["trans_prediction"] = trans_label;
    out["trans_confidence"] = trans_conf_obj;
    // Depends on lstm_probs alone, so with probabilities but no predicted indices this reports the
    // borrowed MLP class.
    out["lstm_class"] = lstm_probs.is_none() ? py::object(py::none()) : py::object(py::int_(lstm_class));
    out["lstm_confidence"] = lstm_conf ? py::object(py::float_(*lstm_conf)) : py::object(py::none());
    out["models_agree"] = py::bool_(agree);
    out["final_probs"] = final_row;
    return out;
}

}  // namespace

void def_fusion(ManagerClass &cls) {
    // The py::arg list leaves out self and must follow the C++ parameter order. The defaults for
    // trans_probs and attn_weights are None, so a call without them returns the MLP's answer.
    cls.def("_compute_sample_prediction", &compute_sample_prediction, py::arg("i"), py::arg("mlp_probs"),
            py::arg("target_probs"), py::arg("target_pred_indices"), py::arg("trans_probs") = py::none(),
            py::arg("lstm_probs") = py::none(), py::arg("lstm_pred_indices") = py::none(),
            py::arg("attn_weights") = py::none(), py::arg("input_ids") = py::none(),
            py::arg("num_classes") = py::none(), py::arg("need_ensemble_method") = false,
            py::arg("reverse_map") = py::none(), py::arg("eps") = 1e-08, py::arg("mode") = py::none(),
            cim::doc("_compute_sample_prediction(self, i, mlp_probs, target_probs, target_pred_indices, "
                     "trans_probs=None, lstm_probs=None, lstm_pred_indices=None, attn_weights=None, input_ids=None, "
                     "num_classes=None, need_ensemble_method=False, reverse_map=None, eps=1e-08, mode=None)"),
                     py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
