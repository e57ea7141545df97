// The full training driver and the one-call integrated training. Two roads: feature rows
// given (the Transformer learns pseudo-sequences of them, input_kind "features"), or rows
// generated from labelled texts (the Transformer learns token ids, input_kind "tokens", and
// the MLP learns the texts' hashed rows, the one feature space of the MLP road).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <string>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {
namespace {

// A text rendering of numbers as a float vector, leaving out the tokens in `skip`.
py::object parse_numbers(py::object v) {
    auto strip_brackets = [](std::string text) {
        std::string kept;
        for (char c : text)
            if (c != '[' && c != ']') kept += c;
        return kept;
    };
    if (PyUnicode_Check(v.ptr())) {
        std::string text = strip_brackets(pystr(v));
        for (std::size_t at; (at = text.find("...")) != std::string::npos;) text.erase(at, 3);
        v = np().attr("fromstring")(py::str(text).attr("strip")(), py::arg("sep") = " ");
    }
    if (py::isinstance(v, np().attr("ndarray")) &&
        truthy(np().attr("issubdtype")(v.attr("dtype"), np().attr("character")))) {
        py::list parts;
        for (py::handle e : v.attr("ravel")()) parts.append(py::str(e));
        std::string text = strip_brackets(pystr(py::str(" ").attr("join")(parts)));
        py::list values;
        py::object to_float = builtin("float");
        for (py::handle tok : py::str(text).attr("split")()) {
            const std::string t = pystr(tok);
            if (t != "..." && t != "nan" && t != "null") values.append(to_float(tok));
        }
        v = np().attr("fromiter")(values, py::arg("dtype") = builtin("float"));
    }
    return v;
}

bool first_is_text(py::handle seq) {
    if (seq.is_none() || !py::len(seq)) return false;
    return PyUnicode_Check(py::reinterpret_borrow<py::object>(seq)[py::int_(0)].ptr());
}

double logistic(double v) { return 1.0 / (1.0 + std::exp(-v)); }

void transformer_utilities(py::handle self, py::handle X_val, py::handle y_val, py::handle X_provided_h,
                           py::handle X_raw_h, py::handle y_true_h, py::handle rules, py::handle datasets,
                           py::handle label_map, py::handle batch_size, py::handle min_signal_h, py::handle,
                           py::handle max_ram_used_h, py::handle train_mode) {
    // Records name classes through the caller's map: the pipeline keeps its own copy.
    if (PyDict_Check(label_map.ptr()) && py::len(label_map) > 0) py::setattr(self, "label_map", label_map.attr("copy")());
    py::object max_ram_used = max_ram_used_h.is_none() ? py::object(self.attr("max_ram_allowed"))
                                                       : py::reinterpret_borrow<py::object>(max_ram_used_h);
    py::object X_provided = py::reinterpret_borrow<py::object>(X_provided_h);
    py::object X_raw = X_provided.is_none() ? py::reinterpret_borrow<py::object>(X_raw_h) : X_provided;
    py::object y_true = py::reinterpret_borrow<py::object>(y_true_h);
    if (y_true.is_none()) {
        if (datasets.is_none())
            throw py::value_error(
                "[!] y_true samples is None and datasets is not provided! Cannot proceed with Full Training!");
        y_true = unpack(self.attr("input_encoding")(datasets), 2)[1];
    }
    y_true = self.attr("_sanitize_string_chars")(y_true);
    X_raw = self.attr("_sanitize_string_chars")(X_raw);
    X_provided = self.attr("_sanitize_string_chars")(X_provided);
    X_raw = parse_numbers(X_raw);
    if (!datasets.is_none()) self.attr("text_encoder")(datasets);
    const bool features_road = !X_provided.is_none();
    py::object sequence_inputs =
        features_road ? self.attr("_features_to_sequence")(X_provided, py::arg("d_model") = self.attr("transformer_d_model"))
                      : self.attr("sequence_encoding")(datasets, py::arg("label_map") = label_map);
    const bool unsuitable_training = truthy(self.attr("training_necessary_condition")(sequence_inputs, X_raw));
    py::object model2 = py::getattr(self, "model2", py::none());
    py::object lr = !model2.is_none() ? py::object(model2.attr("transformer_lr")) : py::object(self.attr("transformer_lr"));
    if (unsuitable_training) {
        print_line("[=] No suitable condition for training!");
        return;
    }
    const double min_signal = as_double(min_signal_h);
    const double x_aniso = as_double(self.attr("anisotropy_measurement")(sequence_inputs));
    const double s_aniso = as_double(self.attr("anisotropy_measurement")(X_raw));
    const double cmr_x = logistic(as_double(self.attr("CME_Encoder")(X_raw)));
    const double cmr_s = logistic(as_double(self.attr("CME_Encoder")(sequence_inputs)));
    const double cmr_ratio = cmr_x / (cmr_s + min_signal), aniso_ratio = x_aniso / (s_aniso + min_signal);
    const bool dynamic_env = aniso_ratio < 0.5 && cmr_ratio < 0.5;
    py::object mode = py::none();
    if (truthy(self.attr("use_transformer"))) {
        print_line(dynamic_env ? "[+] Dynamic Backward for Transformer Initiated" : "[=] Fixed Backward for Transformer initiated");
        mode = py::str(dynamic_env ? "dynamic_backward" : "fixed_backward");
    }
    py::object X_raw_generation, y, n_classes, input_dim;
    if (!features_road) {
        if (datasets.is_none() || rules.is_none())
            throw py::value_error("[!] X_provided is None but the auto-generation branch conditions were not met — "
                                  "cannot proceed Training and prediction!");
        py::tuple got = unpack(self.attr("mlp_training_features")(rules, datasets, py::arg("label_map") = label_map), 4);
        X_raw_generation = got[0];
        y = got[1];
        n_classes = got[2];
        input_dim = got[3];
    } else {
        X_provided = np().attr("asarray")(X_provided);
        if (ndim_of(X_provided) == 1) X_provided = X_provided.attr("reshape")(-1, 1);
        X_raw_generation = X_provided;
        y = y_true;
        py::object y_arr = y.is_none() ? py::object(py::none()) : np().attr("asarray")(y);
        if (y_arr.is_none())
            n_classes = py::int_(0);
        else
            n_classes = ndim_of(y_arr) > 1 ? py::object(shape_of(y_arr)[1])
                                           : py::object(py::int_(py::len(np().attr("unique")(y_arr))));
        input_dim = ndim_of(X_provided) > 1 ? py::object(shape_of(X_provided)[1]) : py::object(py::int_(1));
        if (input_dim.equal(py::int_(1)) && py::len(X_provided) > 1)
            print_line("[⚠️] input_dim resolved to 1 from X_provided.shape=" + pystr(X_provided.attr("shape")) +
                       " — this usually means X_provided was already narrowed upstream (e.g. by a string-parsing gate "
                       "or prior truncation) BEFORE reaching this point. If your real feature count should be larger, "
                       "trace X_provided backward from here to find where it got reduced to a single column.");
    }
    py::object X_raw_features;
    if (!features_road && first_is_text(X_raw_generation)) {
        // Generated texts become MLP features through the one hashing vectoriser.
        X_raw_features = unpack(self.attr("data_preparation")(X_raw_generation), 2)[1];
        input_dim = shape_of(X_raw_features)[1];
    } else if (first_is_text(X_raw_generation)) {
        X_raw_features = self.attr("tfidf").attr("transform")(X_raw_generation).attr("toarray")();
        X_raw_features = self.attr("_refit_sparse_data")(X_raw_features, X_raw_generation);
    } else if (features_road) {
        X_raw_features = self.attr("_refit_sparse_data")(X_provided, X_raw_generation);
    } else {
        X_raw_features = np().attr("asarray")(X_raw_generation);
    }
    py::object row_sums = np().attr("asarray")(X_raw_features).attr("reshape")(py::len(X_raw_features), -1).attr("sum")(
        py::arg("axis") = 1);
    const py::ssize_t n_rows = py::len(row_sums);
    if (n_rows == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    const py::ssize_t weak = py::len(np().attr("where")(row_sums.attr("__lt__")(py::float_(min_signal)))[py::int_(0)]);
    print_line("[>] Zero ratio in samples: " +
               pyformat(py::float_(static_cast<double>(weak) / static_cast<double>(n_rows)), ".1%"));
    py::object hybrid_X = features_road ? X_provided : np().attr("asarray")(X_raw_features, py::arg("dtype") = "float64");
    if (first_is_text(X_raw_generation))
        self.attr("initialize_fitting")(X_raw_generation);
    else
        py::setattr(self, "vocab_size", py::int_(1));
    py::object infer_y = self.attr("infer_target_type")(self.attr("vocab_size"), y);
    const bool need = truthy(self.attr("_validate_onehot")(y, py::arg("mode") = infer_y));
    bool unsuitable = false;
    if (need && pystr(infer_y) == "classification") {
        py::object err;
        const bool ok = guarded(
            [&] {
                py::object size = py::int_(py::len(label_map));
                if (!size.equal(n_classes)) n_classes = size;
                py::object top = np().attr("max")(y);
                if (n_classes > top) {
                    y = np().attr("eye")(n_classes)[np().attr("asarray")(y).attr("astype")(builtin("int"))];
                } else {
                    print_line("[⚠️] Warning: Proper Y onehot encoding fails, modifying number of classes to exactly "
                               "match Y values to do one final one hot encoding...");
                    py::object inner;
                    const bool again = guarded(
                        [&] {
                            n_classes = top + py::int_(1);
                            y = np().attr("eye")(n_classes)[np().attr("asarray")(y).attr("astype")(builtin("int"))];
                        },
                        inner);
                    if (!again) {
                        print_line("[!] Error: One hot encoding failed, please check your Y values and label map for "
                                   "consistency, passing raw Y and skipping MLP Training...");
                        unsuitable = true;
                        y = np().attr("array")(y, py::arg("copy") = true);
                    }
                }
            },
            err);
        if (!ok) print_line("[⚠️] y sample cant be one hot encoded, returning y sample as is.");
    }
    if (py::getattr(self, "model2", py::none()).is_none()) {
        py::object model = pkg_attr("Transformer")(py::arg("vocab_size") = self.attr("vocab_size"),
                                                   py::arg("d_model") = self.attr("transformer_d_model"),
                                                   py::arg("n_heads") = self.attr("transformer_heads"),
                                                   py::arg("num_classes") = n_classes);
        py::setattr(model, "input_kind", py::str(features_road ? "features" : "tokens"));
        py::setattr(self, "model2", model);
    }
    py::tuple verdict = unpack(self.attr("_should_train_transformer")(sequence_inputs, X_raw, py::arg("min_seq_len") = 3,
                                                                      py::arg("min_anisotropy") = 0.35,
                                                                      py::arg("min_samples") = 10,
                                                                      py::arg("ram_headroom_mb") = max_ram_used),
                               2);
    const bool should_train = truthy(verdict[0]);
    const bool regression = pystr(infer_y) == "regression";
    if (truthy(self.attr("use_transformer")) && (should_train || regression)) {
        print_line(regression ? std::string("[=] Transformer Training allowed, Reason: Sample is regression based")
                              : "[=] Transformer Training allowed, Reason: " + pystr(verdict[1]));
        py::object model = self.attr("model2");
        if (pystr(infer_y) == "classification") {
            // Pseudo-sequences of feature rows, and token sequences the encoder already embedded
            // (three axes), go in as vectors; plain token ids are looked up by the Transformer.
            const bool embedded = features_road || ndim_of(np().attr("asarray")(sequence_inputs)) == 3;
            model.attr("train")(sequence_inputs, y_true, py::arg("epochs") = self.attr("transformer_training_epochs"),
                                py::arg("mode") = mode, py::arg("lr") = lr, py::arg("embedded") = embedded,
                                py::arg("batch_size") = batch_size);
            py::setattr(model, "input_kind", py::str(features_road ? "features" : "tokens"));
        } else {
            model.attr("train_regression")(X_raw, y_true, X_val, y_val,
                                           py::arg("epochs") = self.attr("transformer_training_epochs"),
                                           py::arg("lr") = lr, py::arg("batch_size") = batch_size);
        }
    } else {
        print_line("[=] Transformer Training not allowed, Reason: " + pystr(verdict[1]));
    }
    if (should_train) {
        py::object pooled = self.attr("transformer_pooled_features")(sequence_inputs);
        hybrid_X = np().attr("concatenate")(py::make_tuple(hybrid_X, pooled), py::arg("axis") = -1);
    }
    if (py::getattr(self, "model3", py::none()).is_none())
        self.attr("initialize_mlp_model")(py::arg("input_dim") = input_dim, py::arg("output_dim") = n_classes);
    py::object X = self.attr("shape_adaptation")(hybrid_X, input_dim);
    if (unsuitable) {
        print_line("[->] MLP Training skipped due to unproper Y samples.");
    } else {
        if (ndim_of(X) > 2) X = self.attr("_safe_to_2d_float")(X);
        const bool on_generated = !features_road || py::len(X) > py::len(X_provided);
        self.attr("model3").attr("train")(on_generated ? X : X_provided, on_generated ? y : y_true,
                                          py::arg("X_val") = X_val, py::arg("y_val") = y_val,
                                          py::arg("epochs") = self.attr("mlp_training_epochs"),
                                          py::arg("lr") = self.attr("mlp_lr"),
                                          py::arg("mode") = train_mode.is_none() ? infer_y : py::reinterpret_borrow<py::object>(train_mode));
    }
    if (truthy(self.attr("use_lstm"))) self.attr("lstm_setup_inference")(X, y, py::arg("input_ids") = sequence_inputs);
    print_line("[>] All Model Trained!");
}


// Class indices must name a class of the map: a negative index would silently become the last
// class of a one-hot table, and one past the map has no name.
void check_class_indices(py::handle y, py::handle label_map) {
    if (y.is_none() || !PyDict_Check(label_map.ptr()) || py::len(label_map) == 0) return;
    py::object a = np().attr("asarray")(y);
    if (ndim_of(a) != 1 || py::len(a) == 0) return;
    const std::string kind = pystr(a.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f") return;
    if (kind == "f" && !truthy(np().attr("all")(np().attr("equal")(np().attr("mod")(a, 1), 0)))) return;  // not indices
    const double low = as_double(a.attr("min")()), high = as_double(a.attr("max")());
    const long n = long(py::len(label_map));
    if (low < 0 || high >= double(n))
        throw py::value_error("y holds class index " + pystr(py::float_(low < 0 ? low : high).attr("__int__")()) +
                              ", outside the label map's 0.." + std::to_string(n - 1));
}

// The ensemble's member weights, measured on the held-out rows training left out; without
// such rows (or on failure) the ensemble keeps its own weighting.
void measure_members(py::handle self, py::handle X_val, py::handle y_val) {
    if (X_val.is_none() || y_val.is_none() || py::len(X_val) == 0) return;
    py::object err;
    if (!guarded([&] { self.attr("ensemble").attr("fit_member_weights")(py::none(), X_val, y_val); }, err))
        print_line("[-] Ensemble member weights not measured: " + pystr(err));
}

void integrated_training(py::handle self, py::handle X_h, py::handle y_h, py::handle titles, py::handle rules,
                         py::handle label_map, py::handle len_feature, py::handle batch_size, py::handle mlp_layers,
                         py::handle attn_dropout, py::handle ffn_dropout, py::handle weight_decay) {
    if (X_h.is_none() && y_h.is_none() && titles.is_none())
        throw py::value_error("[>] X, y and title samples cannot be empty! ");
    if (label_map.is_none()) throw py::value_error("[>] Label map cannot be empty for a proper Prediction! ");
    check_class_indices(y_h, label_map);
    // Records name classes through this map; the pipeline keeps its own copy, so nothing the
    // pipeline does later changes the caller's dictionary.
    if (PyDict_Check(label_map.ptr())) py::setattr(self, "label_map", label_map.attr("copy")());
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object X = py::reinterpret_borrow<py::object>(X_h), y = py::reinterpret_borrow<py::object>(y_h);
            py::object dataset = py::none(), X_titles = py::none();
            const bool have_map = py::len(label_map) > 0;
            py::object num_classes = class_count(self, label_map, y);
            if (!titles.is_none() && !rules.is_none()) {
                print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " titles with " +
                           std::to_string(py::len(rules)) + " length of rules.");
                if (X.is_none() || y.is_none()) {
                    print_line("[🔄] Creating automatic X samples because X is not provided manually.");
                    py::tuple prepared = unpack(self.attr("data_preparation")(titles, label_map), 2);
                    dataset = prepared[0];
                    X = prepared[1];
                    py::tuple feats =
                        unpack(self.attr("mlp_training_features")(rules, dataset, py::arg("label_map") = label_map), 4);
                    X_titles = record_titles(dataset);
                    y = feats[1];
                    self.attr("input_encoding")(labelled_pairs(dataset, y, label_map));
                } else {
                    dataset = unpack(self.attr("data_preparation")(titles, label_map), 2)[0];
                }
            }
            if (first_is_text(X_titles))
                self.attr("initialize_fitting")(X_titles);
            else
                py::setattr(self, "vocab_size", py::int_(1));
            py::object n_classes = py::none();
            if (!X.is_none() && !y.is_none()) {
                print_line("[🔍] Processing X and y samples for prediction and Training...");
                X = coerce_text_numbers(X);
                y = coerce_text_numbers(y);
                X = checked_samples(X);
                py::object y_arr = np().attr("asarray")(y);
                n_classes = ndim_of(y_arr) > 1 ? py::object(shape_of(y_arr)[1])
                                               : py::object(py::int_(py::len(np().attr("unique")(y_arr))));
            }
            py::tuple parts = default_split(self, X, y);
            py::object X_train = parts[0], y_train = parts[2], X_val = parts[4], y_val = parts[5];
            X = np().attr("asarray")(X);
            py::object input_dim = ndim_of(X) > 1 ? py::object(shape_of(X)[1]) : py::object(py::int_(1));
            self.attr("initialize_mlp_model")(py::arg("titles") = titles, py::arg("rules") = rules,
                                              py::arg("label_map") = label_map, py::arg("input_dim") = input_dim,
                                              py::arg("output_dim") = n_classes, py::arg("total_layers") = mlp_layers);
            const bool words = !titles.is_none() || !rules.is_none();
            py::object infer_y = self.attr("infer_target_type")(self.attr("vocab_size"), y, py::arg("words") = words);
            // A fresh Transformer that follows the data: one output per class of the map (or per
            // distinct label), or a one-output regressor; it learns feature rows.
            py::object model;
            if (pystr(infer_y) == "classification") {
                py::object classes = have_map ? py::object(py::int_(py::len(label_map)))
                                              : py::object(py::int_(py::len(np().attr("unique")(y))));
                model = pkg_attr("Transformer")(
                    py::arg("vocab_size") = self.attr("vocab_size"), py::arg("d_model") = self.attr("transformer_d_model"),
                    py::arg("n_heads") = self.attr("transformer_heads"), py::arg("num_classes") = classes,
                    py::arg("attn_dropout") = attn_dropout, py::arg("ffn_dropout") = ffn_dropout,
                    py::arg("weight_decay") = weight_decay, py::arg("task") = infer_y);
            } else {
                model = pkg_attr("Transformer")(
                    py::arg("vocab_size") = 1, py::arg("d_model") = self.attr("transformer_d_model"),
                    py::arg("n_heads") = self.attr("transformer_heads"), py::arg("num_classes") = 1,
                    py::arg("attn_dropout") = attn_dropout, py::arg("ffn_dropout") = ffn_dropout,
                    py::arg("weight_decay") = weight_decay, py::arg("n_features") = len_feature,
                    py::arg("task") = "regression");
            }
            py::setattr(model, "input_kind", py::str("features"));
            py::setattr(self, "model2", model);
            self.attr("lstm_setup_inference")(X, y, py::arg("input_ids") = py::none(), py::arg("training") = false);
            // Stored weights of other classes are never mixed into this data's models.
            py::object loaded = load_stored_weights(self, label_map, n_classes);
            py::object input_ids = self.attr("_features_to_sequence")(X, py::arg("mode") = infer_y);
            py::object cached = self.attr("accurate_cache_lookup").attr("lookup")(py::arg("x_mlp") = X,
                                                                                 py::arg("input_ids") = input_ids);
            if (!cached.is_none() && as_double(cached["similarity"]) >= 0.95)
                print_line("[=] A verified answer matches this data (similarity " + pystr(cached["similarity"]) +
                           "); training goes on, one answer does not cover a data set.");
            // Only restored weights make training unnecessary.
            if (truthy(loaded)) {
                print_line("[>] Proper Models Weights loaded: " + pystr(loaded) + ", Training is skipped.");
                py::setattr(self, "trained", py::bool_(true));
                return;
            }
            const bool need = truthy(self.attr("_validate_onehot")(y_train));
            if (need && pystr(infer_y) == "classification") {
                py::object onehot_err;
                const bool encoded = guarded(
                    [&] {
                        py::object size = py::int_(py::len(label_map));
                        if (!num_classes.equal(size)) num_classes = size;
                        py::object top = np().attr("max")(y_train);
                        if (num_classes > top) {
                            if (num_classes < py::int_(py::len(y_train))) {
                                py::object eye = np().attr("eye")(num_classes);
                                y_train = eye[np().attr("asarray")(y_train).attr("astype")(builtin("int"))];
                                y_val = eye[np().attr("asarray")(y_val).attr("astype")(builtin("int"))];
                            }
                        } else {
                            print_line("[⚠️] Warning: Y onehot encoding fails, Returning y samples as is, This may cause "
                                       "Exploding Gradient in MLP Training!");
                        }
                    },
                    onehot_err);
                if (!encoded)
                    print_line("[⚠️] y-onehot encoding fails: " + pystr(onehot_err) +
                               ", this might be a regression based type of y samples, passing y values as is without "
                               "any onehot");
            }
            print_line("[>] Initiating Training...");
            self.attr("transformer_utilities")(py::arg("X_val") = X_val, py::arg("y_val") = y_val,
                                               py::arg("X_provided") = X_train, py::arg("X_raw") = X,
                                               py::arg("y_true") = y_train, py::arg("rules") = rules,
                                               py::arg("datasets") = dataset, py::arg("label_map") = label_map,
                                               py::arg("batch_size") = batch_size, py::arg("train_mode") = infer_y);
            measure_members(self, X_val, y_val);
        },
        err, true);
    if (!ok) {
        print_line("[>] Training failed: " + pystr(err));
        py::module_::import("traceback").attr("print_exception")(err);
    }
}

void bind_driver(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    pipeline::def_method(
        cls, "transformer_utilities", &transformer_utilities, py::arg("X_val") = py::none(), py::arg("y_val") = py::none(),
        py::arg("X_provided") = py::none(), py::arg("X_raw") = py::none(), py::arg("y_true") = py::none(),
        py::arg("rules") = py::none(), py::arg("datasets") = py::none(), py::arg("label_map") = py::none(),
        py::arg("batch_size") = 32, py::arg("min_signal") = 0.001, py::arg("max_samples_for_focused_fit") = 500,
        py::arg("max_ram_used") = 80, py::arg("train_mode") = py::none(),
        cim::doc("transformer_utilities(self, X_val=None, y_val=None, X_provided=None, X_raw=None, y_true=None, "
                 "rules=None, datasets=None, label_map=None, batch_size=32, min_signal=0.001, "
                 "max_samples_for_focused_fit=500, max_ram_used=80, train_mode=None)"));
    pipeline::def_method(
        cls, "integrated_training", &integrated_training, py::arg("X") = py::none(), py::arg("y") = py::none(),
        py::arg("titles") = py::none(), py::arg("rules") = py::none(), py::arg("label_map") = py::none(),
        py::arg("len_feature") = 1, py::arg("batch_size") = 32, py::arg("mlp_layers") = py::none(),
        py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0, py::arg("weight_decay") = 0.0001,
        cim::doc("integrated_training(self, X=None, y=None, titles=None, rules=None, label_map=None, len_feature=1, "
                 "batch_size=32, mlp_layers=None, attn_dropout=0.0, ffn_dropout=0.0, weight_decay=0.0001)"));
}

CIM_REGISTER(2204, bind_driver);

}  // namespace
}  // namespace cim::training
