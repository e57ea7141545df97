// The pipeline's LSTM: network and engine set-up, sample preparation (topped up from
// verified answers when there are too few), the training entry with its confidence report,
// and predictions mapped back to target units.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/answers.hpp"
#include "core/checks.hpp"
#include "core/plain_method.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {
namespace {

// The last element in row-major order whatever the shape, so [[1, 2], [3, 4]] gives 4. An empty
// array raises an IndexError.
py::object last(py::handle seq) { return np().attr("asarray")(seq).attr("ravel")()[py::int_(-1)]; }

// Throws Python's Warning class as an exception instead of issuing it through the warnings module,
// so the caller stops here and Python code has to catch it.
void raise_warning(const std::string &msg) {
    PyErr_SetString(PyExc_Warning, msg.c_str());
    throw py::error_already_set();
}

void initialize_lstm_model(py::handle self, py::handle input_size, py::handle hidden_size, py::handle output_size,
                           py::handle dropout_rate, py::handle seed) {
    // Builds the network first because the engine takes it as an argument. The 50 samples are a
    // starting value: lstm_setup_inference and train_lstm work out their own count from a
    // validation sample and store it as lstm_n_samples.
    py::object network = pkg_attr("LSTMNetwork")(self, input_size, hidden_size, output_size, seed);
    py::setattr(self, "network_model", network);
    py::setattr(self, "scrapper_model",
                pkg_attr("LSTMEngine")(self, network, py::arg("dropout") = dropout_rate, py::arg("n_samples") = 50));
    answers::models_trained(self);
}

py::tuple extract_cache_samples(py::handle self, py::handle target_count) {
    // A pair of zero-length arrays stands for nothing found. set_lstm_samples tests the length
    // before joining, so this shape never reaches concatenate there.
    auto empty = [] { return py::make_tuple(np().attr("array")(py::list()), np().attr("array")(py::list())); };
    py::object cache = py::getattr(self, "accurate_cache_lookup", py::none());
    if (cache.is_none() && !py::hasattr(self, "accurate_cache_lookup")) return empty();
    py::object entries = cache.attr("cache");
    if (!py::len(entries)) return empty();
    py::list candidates;
    // Only answers confirmed under the models of now stand as samples.
    for (py::handle entry : entries.attr("values")())
        if (answers::in_force(self, entry) && entry.attr("get")("hit_count", 0) >= py::int_(1))
            candidates.append(entry);
    // Most confirmed first, then most confident; stable among equals.
    py::object key = py::cpp_function([](py::handle e) { return py::make_tuple(e["hit_count"], e["confidence"]); });
    // Python's reversed sort keeps equal entries in their first order. Entries with (hit_count,
    // confidence) of (3, 0.6), (1, 0.9) and (3, 0.8) come out as (3, 0.8), (3, 0.6), (1, 0.9), so
    // confidence matters only between equal hit counts.
    candidates.attr("sort")(py::arg("key") = key, py::arg("reverse") = true);
    // A target count of zero or below ends in the empty pair, and one larger than the list takes
    // all candidates.
    const py::ssize_t take = std::min<py::ssize_t>(py::len(candidates), as_index(target_count));
    if (take <= 0) return empty();
    py::list xs, ys;
    for (py::ssize_t i = 0; i < take; ++i) {
        py::object e = candidates[py::int_(i)];
        xs.append(e["x_mlp"]);
        py::object pred = e["prediction"];
        // A numeric prediction is itself the regression target. Any other kind, such as a class
        // name, cannot be one, so the entry's confidence stands in as the target.
        const bool number = PyLong_Check(pred.ptr()) || PyFloat_Check(pred.ptr());  // bool is an int
        ys.append(number ? pred : py::object(e["confidence"]));
    }
    return py::make_tuple(np().attr("array")(xs), np().attr("array")(ys));
}

py::tuple set_lstm_samples(py::handle self, py::handle X_h, py::handle Y_h, py::handle min_samples_for_split,
                           py::handle use_cache_augmentation) {
    py::object X = py::reinterpret_borrow<py::object>(X_h), Y = py::reinterpret_borrow<py::object>(Y_h);
    py::object err;
    const bool ok = guarded(
        [&] {
            // np.array copies by default, so the caller's arrays are not changed. Both variables
            // live outside the lambda: if a later step raises, the fallback goes on from the
            // values they had reached.
            X = np().attr("array")(X);
            Y = np().attr("array")(Y);
            if (truthy(use_cache_augmentation) && py::int_(py::len(X)) < min_samples_for_split) {
                py::object cache = py::getattr(self, "accurate_cache_lookup", py::none());
                if (!cache.is_none() && py::len(cache.attr("cache"))) {
                    const py::ssize_t n = py::len(X);
                    print_line("[=] Only " + std::to_string(n) + " samples — augmenting from accurate_cache (has " +
                               std::to_string(py::len(cache.attr("cache"))) + " verified entries)");
                    // Called through the Python object, so a subclass that replaces the method is
                    // honoured. It is asked for the shortfall alone: 7 samples against a split
                    // size of 10 request 3, and fewer may come back.
                    py::tuple got = unpack(self.attr("_extract_cache_samples_for_lstm")(
                                               py::arg("target_count") = min_samples_for_split - py::int_(n)),
                                           2);
                    py::object cached_X = got[0], cached_Y = got[1];
                    if (py::len(cached_X) >= 1) {
                        // concatenate needs the same number of axes and the same trailing sizes on
                        // both sides. Cached rows of another width, or one-dimensional cached
                        // targets beside two-dimensional Y, raise and lead to the fallback below.
                        // The cached entries come after the caller's own, which matters to the
                        // callers that split by position.
                        X = np().attr("concatenate")(py::make_tuple(X, cached_X), py::arg("axis") = 0);
                        Y = np().attr("concatenate")(py::make_tuple(Y, cached_Y), py::arg("axis") = 0);
                        print_line("[=] Augmented to " + std::to_string(py::len(X)) + " samples using " +
                                   std::to_string(py::len(cached_X)) + " verified cache entries");
                    } else {
                        print_line("[=] No suitable cache entries found for augmentation");
                    }
                }
            }
            // Y may keep two axes and X three, the extra one leaving room for sequences. Anything
            // deeper goes through _safe_to_2d_float.
            if (ndim_of(Y) > 2) Y = self.attr("_safe_to_2d_float")(Y);
            if (ndim_of(X) > 3) X = self.attr("_safe_to_2d_float")(X);
        },
        err);
    if (!ok) {
        print_line("[!] Error in seeting LSTM Samples: " + pystr(err) +
                   ", filling gaps with regular newaxis to populate data.");
        // Indexing with (..., None) appends an axis of length 1, so a (7, 4) array becomes (7, 4,
        // 1). This runs outside the guard, so a failure here reaches the caller.
        py::tuple add_axis = py::make_tuple(py::ellipsis(), py::none());
        X = np().attr("array")(X)[add_axis];
        Y = np().attr("array")(Y)[add_axis];
    }
    print_line("[=] Successfully set up LSTM Samples:");
    print_line("[=] X.shape: " + pystr(X.attr("shape")));
    print_line("[=] Y.shape: " + pystr(Y.attr("shape")));
    return py::make_tuple(X, Y);
}

double get_last_scalar(py::handle, py::handle arr_h) {
    py::object arr = np().attr("asarray")(arr_h);
    // Picks the last entry along the first axis and the first along the others: [[1, 2], [3, 4]]
    // gives 3, where `last` above gives 4. An array with an empty first axis raises an IndexError.
    const py::ssize_t nd = ndim_of(arr);
    py::object v;
    if (nd == 0)
        v = arr.attr("item")();
    else if (nd == 1)
        v = arr[py::int_(-1)];
    else if (nd == 2)
        v = arr[py::make_tuple(-1, 0)];
    else
        v = arr[py::make_tuple(-1, 0, 0)];
    // Past three axes the pick is still an array; one holding a single value gives that value
    // (NumPy no longer converts such arrays to a float quietly).
    if (py::isinstance<py::array>(v) && py::cast<py::array>(v).size() == 1) v = v.attr("item")();
    // Raises when the pick still holds several values, so a deeper array is refused and not cut
    // down silently.
    return py::float_(v).cast<double>();
}

py::object predict_unnormalized(py::handle, py::handle engine, py::handle x_seq, py::handle config,
                                py::handle confidence_level, py::handle label_bins) {
    if (config.is_none()) raise_warning("[>] Config is None! Cannot proceed with LSTM Prediction!");
    py::object result = engine.attr("predict")(x_seq, py::arg("label_bins") = label_bins,
                                               py::arg("confidence_level") = confidence_level);
    // Adds the `_original` entries to the very dict that predict returned, leaving the normalised
    // values in place. The four keys must be present, as a missing one raises a KeyError.
    auto back = [&](const char *key) { return config.attr("unnormalize_target")(np().attr("asarray")(result[key])); };
    result["prediction_original"] = back("prediction");
    result["mc_mean_original"] = back("mc_mean");
    result["interval_low_original"] = back("interval_low");
    result["interval_high_original"] = back("interval_high");
    // A spread is scaled and not shifted, since adding a constant to all samples leaves their
    // deviation as it was. With target_std = 5, an mc_std of 0.2 becomes 1.0.
    result["mc_std_original"] = np().attr("asarray")(result["mc_std"]) * config.attr("target_std");
    return result;
}

std::string fmt(py::handle v, const char *pattern) { return pyformat(v, pattern); }


// The per-sample confidence report of the first `rows` validation samples; answers the
// record of the last row shown (None when no row is shown).
py::object confidence_report(py::handle self, py::handle engine, py::handle X_val, py::handle Y_val, py::handle bins,
                             py::ssize_t rows) {
    print_line("");
    print_line("[= LSTM INSIGHT =] Per-sample confidence report:");
    print_line("[*] " + fmt(py::str("#"), "<4") + " " + fmt(py::str("Predicted"), ">10") + " " +
               fmt(py::str("Actual"), ">10") + " [*] " + fmt(py::str("Confidence"), ">12") + " " +
               fmt(py::str("Gate Uncert"), ">13") + " [*] " + fmt(py::str("90% Interval"), ">20") +
               "  Label Confidence");
    // Appended piece by piece because the dash takes several bytes in UTF-8, so the fill
    // constructor of std::string, which repeats a single char, cannot build it.
    std::string rule;
    for (int i = 0; i < 100; ++i) rule += "─";
    print_line("  " + rule);
    py::object result = py::none();
    py::object Xv = py::reinterpret_borrow<py::object>(X_val), Yv = py::reinterpret_borrow<py::object>(Y_val);
    for (py::ssize_t j = 0; j < rows; ++j) {
        // No confidence_level is passed, so the 90% in the column heading rests on the engine's
        // own default. Change the two together.
        result = engine.attr("predict")(Xv[py::int_(j)], py::arg("label_bins") = bins);
        py::object p = last(result["prediction"]);
        // Read through the overridable _get_last_scalar, whose pick differs from `last` once a
        // target has several columns: it takes the first column of the last row.
        py::float_ actual(self.attr("_get_last_scalar")(Yv[py::int_(j)]));
        std::string labels;
        py::object conf_map = result.attr("get")("label_confidence", py::dict());
        bool first = true;
        for (auto item : as_dict(conf_map, "label_confidence")) {
            if (!first) labels += "  ";
            labels += pystr(item.first) + "=" + fmt(item.second, ".0%");
            first = false;
        }
        // `overall` is formatted as it comes and so must accept a float format itself. The other
        // engine values go through `last`, which reduces an array to the figure of its last step.
        print_line("  " + fmt(py::int_(j), "<4") + " " + fmt(p, ">+10.4f") + " " + fmt(actual, ">+10.4f") + " " +
                   fmt(result["overall"], ">12.1%") + " " + fmt(last(result["gate_uncertainty"]), ">13.3f") + "   [" +
                   fmt(last(result["interval_low"]), "+.3f") + ", " + fmt(last(result["interval_high"]), "+.3f") +
                   "]  " + labels);
    }
    return result;
}

// The breakdown of a fresh prediction of validation sample 0.
void status_report(py::handle engine, py::handle X_val, py::handle bins) {
    print_line("[=+=] ==== STATUS REPORT ====");
    print_line("");
    print_line("[=] Confidence breakdown for sample 0:");
    // Needs at least one validation sample, as indexing an empty array raises here. The test below
    // covers an empty prediction, not empty input.
    py::object r = engine.attr("predict")(py::reinterpret_borrow<py::object>(X_val)[py::int_(0)],
                                          py::arg("label_bins") = bins);
    if (r.is_none() || !py::len(r)) {
        print_line("[>] LSTM Predictions result is Empty");
        return;
    }
    print_line("    MC mean (last step)   : " + fmt(last(r["mc_mean"]), "+.4f"));
    print_line("    MC std  (last step)   : " + fmt(last(r["mc_std"]), ".4f") + "  ← tight = certain");
    print_line("    Gate uncertainty      : " + fmt(last(r["gate_uncertainty"]), ".4f") + "  ← low = stable memory");
    print_line("    MC confidence         : " + fmt(last(r["mc_confidence"]), ".1%"));
    print_line("    Overall confidence    : " + fmt(r["overall"], ".1%"));
    print_line("    90% interval          : [" + fmt(last(r["interval_low"]), "+.4f") + ", " +
               fmt(last(r["interval_high"]), "+.4f") + "]");
    print_line("    Label confidence      : " + pystr(py::dict(r.attr("get")("label_confidence", py::dict()))));
}

// Filled by the capture call in bind_lstm. augmentation_wanted asks it whether the pipeline still
// uses the set_lstm_samples defined here, because a replacement may have another split size or
// read the flag differently.
StockMethod m_set_samples("set_lstm_samples");

// The set-up tops its samples up from verified answers only below set_lstm_samples' split size
// (10 rows by default); above it the flag is not read, so the CME of plain rows is not measured.
bool augmentation_wanted(py::handle self, py::handle raw_X) {
    if (m_set_samples.stock(self) && ScoresOnce::stock(self, "CME_Encoder") && py::isinstance<py::array>(raw_X)) {
        const py::array rows = py::reinterpret_borrow<py::array>(raw_X);
        // The 10 repeats the min_samples_for_split default given in bind_lstm, and neither caller
        // in this file passes another. If the default were raised without this number, sets
        // between the two sizes would lose their augmentation.
        if (rows.dtype().kind() == 'f' && rows.ndim() == 2 && rows.shape(0) >= 10 && rows.shape(1) >= 2) return false;
    }
    const double cme = as_double(self.attr("CME_Encoder")(raw_X));
    // The logistic function maps the score into 0 to 1, so that it can be held against
    // confidence_threshold: a score of 0 gives 0.5 and a score of 2 about 0.88. Augmentation also
    // needs peer_assistance_threshold below 0.15, and both comparisons are strict.
    const double cmr = 1.0 / (1.0 + std::exp(-cme));
    return py::float_(cmr) > py::object(self.attr("confidence_threshold")) &&
           py::object(self.attr("peer_assistance_threshold")) < py::float_(0.15);
}

py::object label_bins_of(py::handle scrapper, py::handle Y_val) {
    // The four names go with n_bins = 4 below, so a name added or removed needs the count changed
    // with it. The order runs from the low end of the range to the high end.
    py::list labels;
    for (const char *l : {"Low", "Moderate", "High", "Extreme"}) labels.append(l);
    return scrapper.attr("derive_bins_from_data")(Y_val.attr("flatten")(), py::arg("n_bins") = 4,
                                                  py::arg("labels") = labels,
                                                  py::arg("value_range") = py::make_tuple(0.0, 1.0));
}

// Per sample, the ensemble's ("dynamic") probability of the sample's true class; the MLP's
// probability of it when the ensemble fails. An (n, 1) float64 column.
py::object ensemble_confidence_for_true_class(py::handle self, py::handle X, py::handle Y, py::handle input_ids) {
    py::object y = np().attr("asarray")(Y);
    // One-hot or score rows with more than one column give the position of their largest value. A
    // flat array or an (n, 1) column is read as class indices, so [[2], [0]] gives [2, 0].
    py::object idx = (ndim_of(y) > 1 && shape_of(y)[1].cast<py::ssize_t>() > 1)
                         ? y.attr("argmax")(py::arg("axis") = 1)
                         : y.attr("reshape")(-1).attr("astype")(builtin("int"));
    py::object X_mlp = self.attr("_safe_to_2d_float")(X);
    py::object probs, err;
    const bool ok = guarded(
        [&] {
            py::object model2 = py::getattr(self, "model2", py::none());
            // When model2 works on features, its sequence is made from X itself and input_ids is
            // not used. `embedded` passes the same fact on to the ensemble, so the two must stay
            // in agreement.
            const bool features = !model2.is_none() && pystr(py::getattr(model2, "input_kind", py::str(""))) == "features";
            py::object ids = features ? self.attr("_features_to_sequence")(X_mlp) : py::reinterpret_borrow<py::object>(input_ids);
            probs = unpack(self.attr("ensemble").attr("predict_ensemble")(ids, X_mlp, idx, py::arg("method") = "dynamic",
                                                                          py::arg("embedded") = features),
                           2)[0];
        },
        err);
    // Runs after any failure of the ensemble, and its message is not reported. A failure of this
    // second prediction is not caught and ends the call.
    if (!ok) probs = self.attr("model3").attr("prediction")(X_mlp);
    darr p = darr::ensure(probs);
    if (!p || p.ndim() != 2) throw py::value_error("class probabilities must be a 2-D array");
    using i64 = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
    i64 classes = i64::ensure(idx);
    if (!classes) throw py::error_already_set();
    // Probabilities and labels may differ in number, so just the rows that both cover are looked
    // up. The result still has one row per row of X, which keeps it aligned with X when the caller
    // splits the two.
    const py::ssize_t n = std::min<py::ssize_t>(p.shape(0), classes.size()), m = p.shape(1);
    const py::ssize_t rows = static_cast<py::ssize_t>(py::len(X_mlp));
    py::array_t<double> out(std::vector<py::ssize_t>{rows, 1});
    double *o = out.mutable_data();
    for (py::ssize_t i = 0; i < rows; ++i) {
        // -1 marks a row without a label or a probability. For probabilities [0.1, 0.7, 0.2],
        // class 1 gives 0.7, while class 5 or the marker gives 0.0 and is never used as an offset.
        const std::int64_t c = i < n ? classes.data()[i] : -1;
        o[i] = (c >= 0 && c < m) ? p.data()[i * m + c] : 0.0;
    }
    return out;
}

void lstm_setup_inference(py::handle self, py::handle raw_X, py::handle raw_Y, py::handle input_ids,
                          py::handle training, py::handle n_train_h) {
    // Checked before any state on the pipeline is touched, so refused input leaves the engine, the
    // bins and the cache as they were.
    check_finite(raw_X, "raw_X");
    check_finite(raw_Y, "raw_Y");
    require_finite(input_ids, "input_ids", kTrainsOnFinite);
    print_line("\n" + std::string(55, '='));
    print_line("===== LSTM SETUP INFERENCE =====");
    print_line("[=] LSTM Setup is initiated for Longer short term memory.");
    const bool augmentation = augmentation_wanted(self, raw_X);
    py::tuple samples = unpack(self.attr("set_lstm_samples")(raw_X, raw_Y, py::arg("use_cache_augmentation") = augmentation), 2);
    py::object X = samples[0], Y = np().attr("asarray")(samples[1]);
    // Chooses what the LSTM learns. With the transformer in use and ids given, the target is the
    // ensemble's probability of the true class; otherwise it is Y itself, copied so that later
    // changes to one do not show in the other.
    py::object T = (truthy(py::getattr(self, "use_transformer", py::bool_(false))) && !input_ids.is_none())
                       ? np().attr("asarray")(self.attr("_get_ensemble_confidence_for_true_class")(X, Y, input_ids))
                       : Y.attr("copy")();
    // Truncates: 7 samples at 0.8 give 5.6 and so 5 for training and 2 for validation. At least
    // one sample must remain after the cut, as X_val[0] is read below, so a share of 1.0 raises.
    const py::ssize_t k = py::int_(builtin("int")(n_train_h * py::int_(py::len(X)))).cast<py::ssize_t>();
    // The split goes by position without shuffling, and cached samples were joined at the end.
    // With 7 own and 3 cached samples, k is 8: training gets the 7 and one cached sample,
    // validation the other two cached ones.
    py::slice head(std::nullopt, k, std::nullopt), tail(k, std::nullopt, std::nullopt);
    py::object X_val = X[tail], Y_val = T[tail], X_train = X[head], Y_train = T[head];
    const py::ssize_t rows = std::min<py::ssize_t>(3, py::len(X_val));
    print_line("[= FIT =] Fitting Short Term Memory...");
    py::object scrapper = self.attr("scrapper_model");
    py::object n_samples = scrapper.attr("lstm_optimal_samples")(scrapper, X_val[py::int_(0)]);
    py::setattr(self, "lstm_n_samples", n_samples);
    py::object bins = label_bins_of(scrapper, Y_val);
    py::object engine = pkg_attr("LSTMEngine")(self, self.attr("network_model"), py::arg("dropout") = self.attr("dropout_rate"),
                                               py::arg("n_samples") = n_samples);
    // Stored, like the bins below, before the `training` test, so a call with training off still
    // leaves an engine and its label bins for later predictions. The engine is built anew on every
    // call, unlike in train_lstm.
    py::setattr(self, "lstm_engine", engine);
    self.attr("cache")["label_bins"] = bins;
    if (!truthy(training)) return;
    engine.attr("fit_stm")(X_train, Y_train, py::arg("epochs") = self.attr("lstm_training_epochs"),
                           py::arg("lr") = self.attr("lstm_lr"));
    // Calibration uses the samples held back from the fit and has to precede the reports, which
    // predict through this same engine.
    engine.attr("calibrate")(X_val, Y_val);
    py::object result = confidence_report(self, engine, X_val, Y_val, bins, rows);
    status_report(engine, X_val, bins);
    if (!result.is_none()) self.attr("cache")["lstm_result"] = result;
}

void train_lstm(py::handle self, py::handle titles, py::handle rules, py::handle label_map_h, py::handle raw_X_h,
                py::handle raw_Y_h, py::handle, py::handle n_train, py::handle n_display_h, py::handle train_epochs,
                py::handle lr) {
    // Both checks stand ahead of the training guard, so bad values are refused before anything has
    // been set aside.
    check_finite(raw_X_h, "raw_X");
    check_finite(raw_Y_h, "raw_Y");
    // One training of the pipeline at a time; every other thread sees the pipeline as it is now
    // until this call has ended, and a failure puts back all it moved.
    aside::Training aside(self);
    const KeptTraining kept(self);
    py::object label_map = training_label_map(label_map_h);
    // Both attributes come from initialize_lstm_model, which has to run first. The tests precede
    // the data preparation, so a missing model is reported before the label map or the encoding is
    // changed.
    if (py::getattr(self, "network_model", py::none()).is_none())
        raise_warning("[>] LSTM Network model is not initialized! ");
    if (py::getattr(self, "scrapper_model", py::none()).is_none())
        raise_warning("[>] LSTM Engine Model is not initialized! ");
    py::object raw_X = py::reinterpret_borrow<py::object>(raw_X_h), raw_Y = py::reinterpret_borrow<py::object>(raw_Y_h);
    // Samples are made from titles only when neither raw array is given and titles, rules and a
    // label map all are. As soon as one raw array is passed, the other branch applies and demands
    // both.
    if (raw_X.is_none() && raw_Y.is_none() && !titles.is_none() && !rules.is_none() && !label_map.is_none()) {
        print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " titles with " +
                   std::to_string(py::len(rules)) + " length of rules.");
        print_line("[🔄] Creating automatic X samples because X is not provided manually.");
        py::tuple prepared = unpack(self.attr("data_preparation")(titles, label_map), 2);
        py::object records = prepared[0];
        raw_X = prepared[1];
        // Counted before mlp_training_features receives the map, so that refuse_unnamed_labels can
        // tell the entries known beforehand from those added on the way. The map is kept on the
        // pipeline only after that check has passed.
        const py::ssize_t known = PyDict_Check(label_map.ptr()) ? py::len(label_map) : 0;
        raw_Y = unpack(self.attr("mlp_training_features")(rules, records, py::arg("label_map") = label_map), 4)[1];
        refuse_unnamed_labels(label_map, known);
        keep_label_map(self, label_map);
        self.attr("input_encoding")(labelled_pairs(records, raw_Y, label_map));
    } else {
        // The message adapts to what was passed: it asks for rules when titles came without usable
        // samples, and names the missing array when just one of the two was given.
        if (raw_X.is_none() || raw_Y.is_none())
            throw py::value_error(std::string("train_lstm has no samples to learn: ") +
                                  (titles.is_none() ? "pass raw_X and raw_Y"
                                                    : "titles are labelled by rules, so pass rules=[(pattern, label), "
                                                      "...] with them, or pass raw_X and raw_Y") +
                                  (raw_X.is_none() && raw_Y.is_none() ? "" : raw_X.is_none() ? " (raw_X is missing)"
                                                                                              : " (raw_Y is missing)"));
        check_class_indices(raw_Y, label_map);
    }
    const bool augmentation = augmentation_wanted(self, raw_X);
    py::tuple samples = unpack(self.attr("set_lstm_samples")(raw_X, raw_Y, py::arg("use_cache_augmentation") = augmentation), 2);
    py::object X = samples[0], Y = np().attr("asarray")(samples[1]);
    // Splits by position in the same way as lstm_setup_inference, with cached samples at the end,
    // and also needs one validation sample left. The targets here are Y itself, not the ensemble's
    // confidence.
    const py::ssize_t k = py::int_(builtin("int")(n_train * py::int_(py::len(X)))).cast<py::ssize_t>();
    py::slice head(std::nullopt, k, std::nullopt), tail(k, std::nullopt, std::nullopt);
    py::object X_val = X[tail], Y_val = Y[tail], X_train = X[head], Y_train = Y[head];
    py::object scrapper = self.attr("scrapper_model");
    py::object bins = label_bins_of(scrapper, Y_val);
    print_line("[= FIT =] Fitting Short Term Memory...");
    py::object n_samples = scrapper.attr("lstm_optimal_samples")(scrapper, X_val[py::int_(0)]);
    py::setattr(self, "lstm_n_samples", n_samples);
    // An engine left by an earlier set-up or training is used again, and one is built only when
    // there is none.
    if (py::getattr(self, "lstm_engine", py::none()).is_none())
        py::setattr(self, "lstm_engine",
                    pkg_attr("LSTMEngine")(self, self.attr("network_model"), py::arg("dropout") = self.attr("dropout_rate"),
                                           py::arg("n_samples") = n_samples));
    py::object engine = self.attr("lstm_engine");
    engine.attr("fit_stm")(X_train, Y_train, py::arg("epochs") = train_epochs, py::arg("lr") = lr);
    // Placed right after the fit, since cached answers are judged by the models they were
    // confirmed under, and extract_cache_samples accepts only those still in force.
    answers::models_trained(self);
    engine.attr("calibrate")(X_val, Y_val);
    // Reached only when both the fit and the calibration have succeeded; an exception from either
    // leaves the function before this line.
    aside.publish();
    self.attr("cache")["label_bins"] = bins;
    py::ssize_t n_display = as_index(n_display_h);
    const py::ssize_t n_val = py::len(X_val);
    // Asking for as many rows as there are, or more, shows one fewer than exist: the default 5
    // with 2 validation samples becomes 1. With a single validation sample it becomes 0, the
    // report answers None, and the cached lstm_result stays as it was.
    if (n_display >= n_val) n_display = n_val - 1;
    py::object result = confidence_report(self, engine, X_val, Y_val, bins, n_display);
    status_report(engine, X_val, bins);
    if (!result.is_none()) self.attr("cache")["lstm_result"] = result;
}

void bind_lstm(py::module_ &m) {
    // The functions become methods of the Python pipeline class. The C++ code above calls several
    // of them back through `self`, so the names and keywords given here are also what those
    // internal calls depend on.
    py::object cls = pipeline::pipeline_class(m);
    using pipeline::def_method;
    def_method(cls, "initialize_lstm_model", &initialize_lstm_model, py::arg("input_size") = 1,
               py::arg("hidden_size") = 32, py::arg("output_size") = 1, py::arg("dropout_rate") = 0.1,
               py::arg("seed") = 0,
               cim::doc("initialize_lstm_model(self, input_size=1, hidden_size=32, output_size=1, dropout_rate=0.1, "
                        "seed=0)"));
    def_method(cls, "train_lstm", &train_lstm, py::arg("titles") = py::none(), py::arg("rules") = py::none(),
               py::arg("label_map") = py::none(), py::arg("raw_X") = py::none(), py::arg("raw_Y") = py::none(),
               py::arg("input_ids") = py::none(), py::arg("n_train") = 0.8, py::arg("n_display") = 5,
               py::arg("train_epochs") = 100, py::arg("lr") = 0.1,
               cim::doc("train_lstm(self, titles=None, rules=None, label_map=None, raw_X=None, raw_Y=None, "
                        "input_ids=None, n_train=0.8, n_display=5, train_epochs=100, lr=0.1)"));
    def_method(cls, "lstm_setup_inference", &lstm_setup_inference, py::arg("raw_X"), py::arg("raw_Y"),
               py::arg("input_ids") = py::none(), py::arg("training") = true, py::arg("n_train") = 0.8,
               cim::doc("lstm_setup_inference(self, raw_X, raw_Y, input_ids=None, training=True, n_train=0.8)"));
    def_method(cls, "_get_ensemble_confidence_for_true_class", &ensemble_confidence_for_true_class, py::arg("X"),
               py::arg("Y"), py::arg("input_ids"),
               cim::doc("_get_ensemble_confidence_for_true_class(self, X, Y, input_ids)"));
    def_method(cls, "_get_last_scalar", &get_last_scalar, py::arg("arr"), cim::doc("_get_last_scalar(self, arr)"));
    def_method(cls, "predict_unnormalized", &predict_unnormalized, py::arg("engine"), py::arg("x_seq"),
               py::arg("config"), py::arg("confidence_level") = 0.9, py::arg("label_bins") = py::none(),
               cim::doc("predict_unnormalized(self, engine, x_seq, config, confidence_level=0.9, label_bins=None)"));
    // The default of 10 is repeated as a literal in augmentation_wanted; change both together.
    def_method(cls, "set_lstm_samples", &set_lstm_samples, py::arg("X"), py::arg("Y"),
               py::arg("min_samples_for_split") = 10, py::arg("use_cache_augmentation") = true,
               cim::doc("set_lstm_samples(self, X, Y, min_samples_for_split=10, use_cache_augmentation=True)"));
    // Has to follow the definition of set_lstm_samples just above, because it records the method
    // the class holds at this moment. Run earlier, it would not find this version, and the
    // shortcut in augmentation_wanted would compare against the wrong thing.
    m_set_samples.capture(cls);
    def_method(cls, "_extract_cache_samples_for_lstm", &extract_cache_samples, py::arg("target_count"),
               cim::doc("_extract_cache_samples_for_lstm(self, target_count)"));
}

CIM_REGISTER(2202, bind_lstm);

}  // namespace
}  // namespace cim::training
