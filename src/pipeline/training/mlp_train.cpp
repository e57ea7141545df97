// The pipeline's MLP: creation from sizes or labelled texts, the training driver, the TF-IDF
// entry `train`, k-fold cross-validation and the evaluation report. Every fold of a
// cross-validation trains a network of its own; the pipeline's `model3` is left as it was.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/answers.hpp"
#include "core/lessons.hpp"
#include "core/pyutil.hpp"
#include "models/lstm/lstm_network.hpp"
#include "models/mlp/mlp.hpp"
#include "pipeline/training/lesson_rows.hpp"
#include "pipeline/training/training.hpp"
#include "pipeline/training/training_kernels.hpp"

namespace cim::training {
namespace {

using i64arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

// Whole-number class indices given as a vector or a single column.
bool class_index_targets(py::handle y_h) {
    py::object y = np().attr("asarray")(y_h);
    const py::ssize_t nd = ndim_of(y);
    if (nd != 1 && !(nd == 2 && shape_of(y)[1].cast<py::ssize_t>() == 1)) return false;
    const std::string kind = pystr(y.attr("dtype").attr("kind"));
    if (kind != "i" && kind != "u" && kind != "f" && kind != "b") return false;
    if (py::len(y) == 0) return false;
    return truthy(np().attr("all")(np().attr("equal")(np().attr("mod")(y, 1), 0))) &&
           (np().attr("min")(y) >= py::int_(0));
}

py::object recorder_for(py::handle self) {
    py::object get_recorder;
    try {
        py::module_ diag = py::module_::import("corvantis_diagnostics");
        if (!py::hasattr(diag, "get_recorder")) return py::none();  // `from ... import` would fail: ImportError
        get_recorder = diag.attr("get_recorder");
        return get_recorder(self.attr("memory_name"));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_ImportError)) return py::none();
        throw;
    }
}

std::string pct(double v) { return pyformat(py::float_(v), ".2%"); }

// Before the MLP trains on a numbering of the classes other than the models' (`from`), the models
// follow it: the MLP and the LSTM start anew; the Transformer, which this entry does not train,
// carries its outputs over by name, or is set aside when it answered other classes than `to` names.
void follow_numbering(py::handle self, py::handle from, py::handle to) {
    const std::string was = pystr(py::repr(from));
    if (!start_mlp_anew(self, from, to, long(py::len(to)), false))
        throw py::value_error("this pipeline's MLP answered the classes numbered " + was +
                              " and its layers cannot be built again for the numbering " + pystr(py::repr(to)) +
                              ": train this numbering with integrated_training, which builds an MLP for it");
    // The LSTM learned the old numbering's targets: it starts afresh, and the engine fitted on it
    // goes (integrated_training sets one up again).
    lstm::renew(py::getattr(self, "network_model", py::none()));
    if (py::hasattr(self, "lstm_engine")) py::setattr(self, "lstm_engine", py::none());
    if (py::getattr(self, "model2", py::none()).is_none() || carry_outputs_by_name(self, from, to)) return;
    print_line("[>] The Transformer answered the classes numbered " + was +
               ", not the classes this training names: it is set aside, and the MLP answers alone until a training "
               "builds a Transformer for these classes (integrated_training).");
    py::setattr(self, "model2", py::none());
    // Its measured share of the answers went with it.
    py::object ensemble = py::getattr(self, "ensemble", py::none());
    if (!ensemble.is_none() && py::hasattr(ensemble, "member_weights")) py::setattr(ensemble, "member_weights", py::none());
}

}  // namespace

// Numbers given as text: one string of blank-separated numbers (brackets allowed), or an
// array of number strings (the "..." of an abbreviated print-out skipped).
py::object coerce_text_numbers(py::object v) {
    if (PyUnicode_Check(v.ptr())) {
        std::string text = pystr(v), kept;
        for (char c : text)
            if (c != '[' && c != ']') kept += c;
        v = np().attr("fromstring")(py::str(kept), py::arg("sep") = " ");
    }
    if (py::isinstance(v, np().attr("ndarray"))) {
        const std::string kind = pystr(v.attr("dtype").attr("kind"));
        if (kind == "U" || kind == "S") {
            py::list parts;
            for (py::handle e : v.attr("ravel")()) parts.append(py::str(e));
            std::string joined = pystr(py::str(" ").attr("join")(parts)), kept;
            for (char c : joined)
                if (c != '[' && c != ']') kept += c;
            py::list values;
            py::object to_float = builtin("float");
            for (py::handle tok : py::str(kept).attr("split")())
                if (pystr(tok) != "...") values.append(to_float(tok));
            v = np().attr("fromiter")(values, py::arg("dtype") = builtin("float"));
        }
    }
    return v;
}

py::object checked_samples(py::object X) {
    const py::ssize_t n = py::len(X);
    if (n <= 4)
        print_line("[⚠️] Warning: Only " + std::to_string(n) +
                   " samples provided. Consider providing more samples for better prediction accuracy!");
    py::tuple shape = shape_of(X);
    bool zero = false;
    for (py::handle d : shape) zero |= d.cast<py::ssize_t>() == 0;
    if (zero) {
        print_line("[⚠️] Warning: X has zero samples in the total shapes, X shapes: " + pystr(shape) +
                   ". Creating an empty array with shape (1, n_features) for processing..");
        // The placeholder row is zeros.
        py::object n_features = py::len(shape) > 1 ? py::object(shape[1]) : py::object(py::int_(1));
        X = np().attr("zeros")(py::make_tuple(1, n_features)).attr("reshape")(1, -1);
    }
    return X;
}

py::list labelled_pairs(py::handle titles, py::handle y, py::handle label_map) {
    py::dict idx_to_label;
    if (PyDict_Check(label_map.ptr()))
        for (auto item : py::reinterpret_borrow<py::dict>(label_map)) idx_to_label[item.second] = item.first;
    py::list pairs;
    py::ssize_t i = 0;
    py::object labels = py::reinterpret_borrow<py::object>(y);
    for (py::handle title : titles) {
        py::object idx = py::int_(py::object(labels[py::int_(i++)]));
        pairs.append(py::make_tuple(title, idx_to_label.contains(idx) ? py::object(idx_to_label[idx]) : idx));
    }
    return pairs;
}

std::pair<py::object, py::object> training_samples(py::handle self, py::handle titles, py::handle rules,
                                                   py::handle label_map, py::handle X_h, py::handle y_h) {
    py::object X = py::reinterpret_borrow<py::object>(X_h), y = py::reinterpret_borrow<py::object>(y_h);
    if (!X.is_none() && !y.is_none()) {
        print_line("[🔍] Processing X and y samples for Training...");
        y = targets_through_map(y, label_map);
        X = coerce_text_numbers(X);
        y = coerce_text_numbers(y);
        check_finite(X, "X");
        check_finite(y, "y");
        const bool no_rows = ndim_of(np().attr("asarray")(X)) >= 1 && py::len(X) == 0;
        X = checked_samples(X);
        if (no_rows) throw py::value_error("X holds no samples: there is nothing to train on");
        check_rows_and_targets(X, y);
        check_class_indices(y, label_map);
    } else if (!titles.is_none() && !rules.is_none() && !label_map.is_none()) {
        const py::ssize_t known = PyDict_Check(label_map.ptr()) ? py::len(label_map) : 0;
        py::tuple prepared = unpack(self.attr("data_preparation")(titles, label_map), 2);
        py::object dataset = prepared[0];
        X = prepared[1];
        y = unpack(self.attr("mlp_training_features")(rules, dataset, py::arg("label_map") = label_map), 4)[1];
        refuse_unnamed_labels(label_map, known);
        self.attr("input_encoding")(labelled_pairs(dataset, y, label_map));
    } else {
        throw py::value_error("[>] All samples cannot be None! make sure to pass The correct samples!");
    }
    return {X, y};
}

bool has_rows(py::handle v) { return !v.is_none() && ndim_of(v) >= 1 && py::len(v) > 0; }

py::tuple default_split(py::handle self, py::handle X, py::handle y) {
    py::tuple parts = unpack(self.attr("_prepare_train_val_split")(X, y, py::arg("min_val_per_class") = 5,
                                                                   py::arg("min_frac") = 0.1, py::arg("max_frac") = 0.3),
                             6);
    // One held-out slice per training run: the stratified test part, sized by the smallest
    // class within the split's bounds, serves validation and the ensemble's member weights;
    // every other sample trains the models (the split's validation part joins the training part).
    py::object X_train = parts[0], X_held = parts[1], y_train = parts[2], y_held = parts[3];
    py::object X_val = parts[4], y_val = parts[5];
    if (has_rows(X_val) && has_rows(y_val) && ndim_of(X_train) == ndim_of(X_val) && ndim_of(y_train) == ndim_of(y_val)) {
        X_train = np().attr("concatenate")(py::make_tuple(X_train, X_val));
        y_train = np().attr("concatenate")(py::make_tuple(y_train, y_val));
    }
    return py::make_tuple(X_train, X_held, y_train, y_held, X_held, y_held);
}

void onehot_split(py::handle self, py::object &y_train, py::object &y_val, py::handle num_classes) {
    py::object err;
    const bool ok = guarded(
        [&] {
            y_train = self.attr("to_onehot")(y_train, num_classes, "y_train");
            y_val = self.attr("to_onehot")(y_val, num_classes, "y_val");
            print_line("[>] One-hot encoded: y_train " + pystr(y_train.attr("shape")) + ", y_val " +
                       pystr(y_val.attr("shape")));
        },
        err);
    if (!ok)
        print_line("[⚠️] y-onehot encoding fails: " + pystr(err) +
                   ", this might be a regression based type of y samples, passing y values as is without any "
                   "onehot");
}

py::object class_count(py::handle self, py::handle label_map, py::handle y) {
    const bool have_map = !label_map.is_none() && py::len(label_map) > 0;
    py::object num_classes;
    if (have_map) {
        num_classes = self.attr("_get_num_classes")(py::arg("label_map") = label_map);
    } else {
        py::object y_arr = np().attr("asarray")(y);
        num_classes = ndim_of(y_arr) > 1 ? py::object(shape_of(y_arr)[1])
                                         : py::object(py::int_(py::len(np().attr("unique")(y_arr))));
    }
    if (is_none_or_zero(num_classes) && have_map) num_classes = py::int_(py::len(label_map));
    return num_classes;
}

// The automatic width formula grows with input width times classes: at 1024 hashed columns and a
// dozen classes it would give tens of millions of weights for a few dozen titles. The network
// built without hidden widths keeps the formula's width while the two hidden layers
// (h * (inputs + h + classes) weights) stay within about a million weights, the size of its
// worked example (256 inputs, 7 classes: 896 wide, 1.04 million); beyond that the widest
// network within the budget is built. A caller wanting more passes hidden_layers.
constexpr double kAutoHiddenWeights = double(1 << 20);

py::object moderate_width(py::object width, py::handle input_size, py::handle num_classes) {
    if (!PyLong_Check(width.ptr())) return width;
    int overflow = 0;
    const long long h = PyLong_AsLongLongAndOverflow(width.ptr(), &overflow);
    if (overflow < 0 || (overflow == 0 && h <= 0)) return width;
    const double fan = as_double(input_size) + as_double(num_classes);
    if (!std::isfinite(fan) || fan < 0.0) return width;
    auto cost = [fan](double w) { return w * (fan + w); };
    if (overflow == 0 && cost(double(h)) <= kAutoHiddenWeights) return width;
    // The largest w with w * (fan + w) within the budget; at least one unit.
    double w = std::floor((std::sqrt(fan * fan + 4.0 * kAutoHiddenWeights) - fan) / 2.0);
    while (w > 1.0 && cost(w) > kAutoHiddenWeights) w -= 1.0;
    while (cost(w + 1.0) <= kAutoHiddenWeights) w += 1.0;
    return py::int_(static_cast<long long>(std::max(w, 1.0)));
}

py::object automatic_parameterization(py::handle, py::handle input_size, py::handle num_classes) {
    py::object product = input_size * num_classes;
    return builtin("int")(product / py::int_(2));
}

py::object initialize_mlp_model(py::handle self, py::handle titles, py::handle rules, py::handle label_map_h,
                                py::handle input_dim_h, py::handle output_dim_h, py::handle total_layers,
                                py::handle hidden_layers, py::handle use_qat, py::handle qcfg_h, py::handle seed) {
    if (titles.is_none() && rules.is_none() && label_map_h.is_none() && input_dim_h.is_none() && output_dim_h.is_none())
        throw py::value_error("[>] All samples are missing, Cannot initialize MLP Model!");
    if (!seed.is_none()) {
        if (PyBool_Check(seed.ptr()) || !PyIndex_Check(seed.ptr())) raise_arg_type("seed", "int", seed);
        py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(seed.ptr()));
        if (!index) throw py::error_already_set();
        if (index < py::int_(0)) throw py::value_error("seed must be a non-negative integer, got " + short_repr(seed));
    }
    py::object label_map = training_label_map(label_map_h);
    py::object input_dim = py::reinterpret_borrow<py::object>(input_dim_h);
    py::object output_dim = py::reinterpret_borrow<py::object>(output_dim_h);
    if (!titles.is_none() && !rules.is_none() && !label_map.is_none() &&
        (output_dim.is_none() || input_dim.is_none())) {
        const py::ssize_t known = PyDict_Check(label_map.ptr()) ? py::len(label_map) : 0;
        py::tuple prepared = unpack(self.attr("data_preparation")(titles, label_map), 2);
        py::object y = unpack(self.attr("mlp_training_features")(rules, prepared[0], py::arg("label_map") = label_map),
                              4)[1];
        refuse_unnamed_labels(label_map, known);
        py::tuple parts = default_split(self, prepared[1], y);
        py::object from_y = builtin("int")(np().attr("max")(y)) + py::int_(1);
        output_dim = builtin("max")(from_y, py::int_(py::len(label_map)));
        py::object X_train = parts[0];
        input_dim = ndim_of(X_train) > 1 ? py::object(shape_of(X_train)[1]) : py::object(py::int_(1));
    }
    keep_label_map(self, label_map);
    if (!py::getattr(self, "model3", py::none()).is_none()) {
        print_line("[>] MLP Model is already initialized.");
        return py::none();
    }
    // The network is assigned last, so a failed build leaves `model3` as it was.
    py::object net = pkg_attr("MLP")();
    const bool layers_unpresent = hidden_layers.is_none();
    py::object hidden;
    if (layers_unpresent) {
        // The formula's width, held to the network's weight budget.
        hidden = moderate_width(self.attr("automatic_parameterization")(input_dim, output_dim), input_dim, output_dim);
    }
    if (!total_layers.is_none()) {
        print_line("[>] Total MLP Hidden layers: " + std::to_string(py::len(total_layers)));
        for (py::handle layer : total_layers) net.attr("add_dense")(layer);
        py::setattr(self, "model3", net);
        answers::models_trained(self);
        return py::none();
    }
    py::object widths = py::reinterpret_borrow<py::object>(hidden_layers);
    if (layers_unpresent) {
        py::list both;
        both.append(hidden);
        both.append(hidden);
        widths = both;
    }
    // The starting weights are drawn from the caller's seed (None keeps the constructors' own, 0),
    // so two fits given one seed start from one network.
    py::dict sized_by;
    if (!seed.is_none()) sized_by["seed"] = seed;
    if (truthy(use_qat)) {
        print_line("[INFO] MLP is using Fake-Quantization inside its Dense layers.");
        py::object qcfg = qcfg_h.is_none() ? pkg_attr("QuantConfig")(py::arg("enabled") = true)
                                           : py::reinterpret_borrow<py::object>(qcfg_h);
        net = net.attr("from_qat_sizes")(input_dim, widths, output_dim, **sized_by);
        net.attr("set_qcfg")(qcfg);
    } else {
        print_line("[INFO] MLP is using regular Dense layers.");
        net = net.attr("from_sizes")(input_dim, widths, output_dim, **sized_by);
    }
    // Drawn weights answer nothing: the roads refuse this network until it trains.
    mlp::mark_untrained(net);
    py::setattr(self, "model3", net);
    py::setattr(self, answers::kLessonRowsAttr, py::none());  // rows of another network's training
    answers::models_trained(self);
    return py::none();
}

bool train_mlp_model(py::handle self, py::handle titles, py::handle rules, py::handle label_map_h, py::handle X_h,
                     py::handle y_h, py::handle use_qat_layers, py::handle task_h, py::handle train_epochs,
                     py::handle momentum, py::handle lr, py::handle seed, py::handle verbose) {
    py::object task = task_h.attr("lower")();
    // One training of the pipeline at a time (saves, restores and lessons wait for it too).
    const aside::Turn turn(self);
    py::object label_map = training_label_map(label_map_h);
    check_sample_count("train_mlp_model", titles, X_h, y_h, 2,
                       "the network measures the spread of its samples before it trains, and one sample has none");
    // Every other thread sees the pipeline as it is now until this call has ended.
    aside::Training aside(self);
    // The numbering the models answer by, before this call sets its own: a map that numbers the
    // classes otherwise trains the MLP anew for it.
    const py::object models_map = models_label_map(self);
    const bool given_map = PyDict_Check(label_map.ptr()) && py::len(label_map) > 0;
    const py::object net = py::getattr(self, "model3", py::none());
    const bool anew = given_map && !net.is_none() && !mlp::built_untrained(net) &&
                      numbers_otherwise(models_map, label_map);
    auto [X, y] = training_samples(self, titles, rules, label_map, X_h, y_h);
    if (given_map && !anew) refuse_other_class_count(self, py::int_(py::len(label_map)), label_map);
    check_mlp_fit(self, X, y, anew ? long(py::len(label_map)) : -1);
    // A refused or failed training leaves the models, the label map and what derives from them
    // as they were (its answers stay in force).
    const KeptTraining kept(self);
    keep_label_map(self, label_map);
    py::tuple parts = default_split(self, X, y);
    py::object X_train = parts[0], y_train = parts[2], X_val = parts[4], y_val = parts[5];
    py::object infer_y = self.attr("infer_target_type")(self.attr("vocab_size"), y);
    py::object onehot_validation = self.attr("_validate_onehot")(y, py::arg("mode") = infer_y);
    print_line("[?] One-hot encoded y sample: " + std::string(truthy(onehot_validation) ? "True" : "False"));
    const bool classification = pystr(infer_y) == "classification";
    // Class indices of a classification task are encoded even when only one check failed
    // (binary 0/1 labels), so a two-output network never trains against one column.
    if (classification && (truthy(onehot_validation) || class_index_targets(y))) {
        print_line("[>] One-hot encoding y samples...");
        py::object num_classes = self.attr("_get_num_classes")(py::arg("label_map") = label_map);
        if (is_none_or_zero(num_classes)) {  // unknown: the labels and the map decide
            py::object width = builtin("int")(np().attr("max")(y)) + py::int_(1);
            if (!label_map.is_none()) width = builtin("max")(width, py::int_(py::len(label_map)));
            num_classes = width;
        }
        onehot_split(self, y_train, y_val, num_classes);
    }
    if (py::len(shape_of(X_train)) > 2) X_train = self.attr("_safe_to_2d_float")(X_train);
    if (py::len(shape_of(X_val)) > 2) X_val = self.attr("_safe_to_2d_float")(X_val);
    if (py::getattr(self, "model3", py::none()).is_none()) {
        print_line("[>] MLP Model is None! cannot train MLP!");
        throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                     "the pipeline has no MLP to train: build one first "
                                                     "(initialize_mlp_model)"),
                                     py::error_already_set()));
    }
    // Samples too few for a held-out slice train with no validation.
    if (!has_rows(X_val)) X_val = y_val = py::none();
    py::object err, result;
    if (anew) {
        try {
            follow_numbering(self, models_map, label_map);
        } catch (...) {
            kept.restore();
            throw;
        }
    }
    const bool trained = guarded(
        [&] {
            if (truthy(use_qat_layers)) {
                print_line("[INFO] MLP is using Calibrated geometric weight Initialization in its Layers...");
                py::setattr(self, "model3",
                            pkg_attr("load_into_qat_layers")(self.attr("model3"), X_train, py::arg("verbose") = verbose,
                                                             py::arg("seed") = seed));
            }
            result = self.attr("model3").attr("train")(X_train, y_train, py::arg("X_val") = X_val, py::arg("y_val") = y_val,
                                              py::arg("epochs") = train_epochs, py::arg("lr") = lr,
                                              py::arg("momentum") = momentum, py::arg("verbose") = verbose,
                                              py::arg("mode") = task);
        },
        err, true);
    const bool refused = trained && PyTuple_Check(result.ptr()) && py::len(result) > 0 && py::tuple(result)[0].is_none();
    if (trained && !refused) {
        answers::models_trained(self);
        // Lessons learn beside rows of this training, labelled by name; a regression keeps none.
        py::setattr(self, answers::kLessonRowsAttr, py::none());
        py::object ignored;
        if (classification)
            guarded(
                [&] {
                    py::object X_rows =
                        X_val.is_none() ? X_train : np().attr("concatenate")(py::make_tuple(X_train, X_val));
                    py::object y_rows =
                        y_val.is_none() ? y_train : np().attr("concatenate")(py::make_tuple(y_train, y_val));
                    keep_lesson_rows(self, X_rows, y_rows);
                },
                ignored);
    } else {
        kept.restore();
    }
    aside.publish();  // the new models (or the old, put back) answer from here on
    if (!trained) {
        print_line("[>] MLP Training Failed due to: " + pystr(err));
        print_traceback(err);
        // The network did not learn these samples: the caller hears it as the error it was.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
    // The network's own refusal (its line above says why) answers no losses.
    if (refused)
        throw py::value_error("the MLP did not train on these samples (the line above says why), and nothing "
                              "was changed");
    return true;
}

void train(py::handle self, py::handle X, py::handle y_raw) {
    self.attr("initialize_fitting")(X);
    py::object X_tfidf = self.attr("tfidf").attr("transform")(X).attr("toarray")();
    py::setattr(self, "X", X_tfidf.attr("copy")());
    print_line("\n🚀 Separate Modular MLP Pipeline:");
    print_line(" Samples: " + std::to_string(py::len(self.attr("X"))));
    self.attr("initialize_model_encoding")(self.attr("X"), y_raw);
    answers::models_trained(self);
    print_line("✅ Done Training MLP Model! ");
}

py::dict k_fold_cross_validate(py::handle self, py::handle X_h, py::handle y_h, py::handle input_dim,
                               py::handle n_classes_h, py::handle k, py::handle seed, py::handle epochs_h,
                               py::handle lr_h, py::handle log_to_diagnostics) {
    check_finite(X_h, "X");
    check_finite(y_h, "y");
    py::object X = np().attr("asarray")(X_h), y = np().attr("asarray")(y_h);
    py::object previous = py::getattr(self, "model3", py::none());
    py::object recorder = truthy(log_to_diagnostics) ? recorder_for(self) : py::object(py::none());
    const std::int64_t n_classes = as_index(n_classes_h);
    if (n_classes < 0) throw py::value_error("n_classes must not be negative");
    py::array_t<std::int64_t> aggregate({n_classes, n_classes});
    std::fill(aggregate.mutable_data(), aggregate.mutable_data() + aggregate.size(), 0);
    py::list fold_accuracies;
    py::object epochs = truthy(epochs_h) ? py::reinterpret_borrow<py::object>(epochs_h)
                                         : py::object(self.attr("mlp_training_epochs"));
    py::object lr = truthy(lr_h) ? py::reinterpret_borrow<py::object>(lr_h) : py::object(self.attr("mlp_lr"));
    try {
        py::object splitter = previous;
        if (splitter.is_none()) {
            self.attr("_prepare_train_val_split")(X, y, py::arg("min_val_per_class") = 5, py::arg("min_frac") = 0.1,
                                                  py::arg("max_frac") = 0.3);
            splitter = pkg_attr("MLP")();  // the fold generator keeps no state of the network
        }
        py::ssize_t fold = 0;
        for (py::handle item : splitter.attr("k_fold_split")(X, y, k, seed)) {
            py::tuple parts = unpack(item, 4);
            // A network of the run's sizes for this fold alone.
            py::setattr(self, "model3", py::none());
            self.attr("initialize_mlp_model")(py::arg("input_dim") = input_dim, py::arg("output_dim") = n_classes_h);
            py::object net = self.attr("model3");
            net.attr("train")(parts[0], parts[1], py::arg("epochs") = epochs, py::arg("lr") = lr);
            py::object probs = net.attr("forward")(parts[2]);
            i64arr cm = i64arr::ensure(net.attr("confusion_matrix")(parts[3], probs, n_classes_h));
            if (!cm || cm.size() != aggregate.size()) throw py::value_error("confusion matrix of an unexpected shape");
            std::int64_t trace, sum;
            confusion_add(aggregate.mutable_data(), cm.data(), static_cast<std::size_t>(n_classes), trace, sum);
            const double acc = static_cast<double>(trace) / static_cast<double>(std::max<std::int64_t>(sum, 1));
            fold_accuracies.append(acc);
            print_line("[=] Fold " + std::to_string(fold + 1) + "/" + pystr(k) + ": accuracy=" + pct(acc));
            if (!recorder.is_none() && truthy(recorder))
                recorder.attr("log_scalar")("mlp/kfold_accuracy", acc, py::arg("step") = fold);
            ++fold;
        }
    } catch (...) {
        py::setattr(self, "model3", previous);
        throw;
    }
    py::setattr(self, "model3", previous);
    const double mean = py::float_(np().attr("mean")(fold_accuracies)).cast<double>();
    const double std_dev = py::float_(np().attr("std")(fold_accuracies)).cast<double>();
    print_line("[=] K-Fold CV complete: " + pct(mean) + " ± " + pct(std_dev));
    if (!recorder.is_none() && truthy(recorder)) {
        recorder.attr("log_scalar")("mlp/kfold_mean_accuracy", mean);
        recorder.attr("log_scalar")("mlp/kfold_std_accuracy", std_dev);
    }
    py::dict result;
    result["fold_accuracies"] = fold_accuracies;
    result["mean_accuracy"] = mean;
    result["std_accuracy"] = std_dev;
    result["confusion_matrix"] = aggregate;
    return result;
}

py::object evaluate_mlp_performance(py::handle self, py::handle X_h, py::handle y_h, py::handle label_map,
                                    py::handle k, py::handle seed) {
    // Rows that are not finite are the caller's to hear, not a failed evaluation's report.
    check_finite(X_h, "X");
    check_finite(y_h, "y");
    py::object result;
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object X = np().attr("asarray")(X_h);
            if (ndim_of(X) == 1) X = X.attr("reshape")(-1, 1);
            py::object input_dim = shape_of(X)[1];
            py::object vocab_size = self.attr("vocab_size");
            py::object model_classes = self.attr("_get_num_classes")();
            if (is_none_or_zero(model_classes)) model_classes = py::none();
            py::object y_arr = np().attr("asarray")(y_h);
            py::object y = py::reinterpret_borrow<py::object>(y_h);
            const bool need = truthy(self.attr("_validate_onehot")(y));
            py::object task = self.attr("infer_target_type")(vocab_size, y);
            py::object encoded_width = py::none();
            if (need && pystr(task) == "classification") {
                py::object before = y, onehot_err;
                const bool step_ok = guarded(
                    [&] {
                        py::object size = py::int_(py::len(label_map));
                        if (!model_classes.equal(size)) model_classes = size;
                        py::object top = np().attr("max")(y);
                        if (model_classes > top) {
                            y = np().attr("eye")(model_classes)[np().attr("asarray")(y).attr("astype")(builtin("int"))];
                        } else {
                            print_line("[⚠️] Warning: Proper Y onehot encoding fails, modifying number of classes to "
                                       "exactly match Y values to do one final one hot encoding...");
                            py::object inner_err;
                            const bool inner_ok = guarded(
                                [&] {
                                    py::object width = builtin("int")(top) + py::int_(1);
                                    y = np().attr("eye")(width)[np().attr("asarray")(y).attr("astype")(builtin("int"))];
                                },
                                inner_err);
                            if (!inner_ok) {
                                print_line("[!] Error: One hot encoding failed, please check your Y values and label "
                                           "map for consistency, passing raw Y and skipping MLP Training...");
                                y = np().attr("array")(before, py::arg("copy") = true);
                            }
                        }
                    },
                    onehot_err);
                if (!step_ok) {
                    print_line("[⚠️] y-one hot encoding fails: " + pystr(onehot_err) +
                               ", this might be a regression based type sample, passing y sample without any onehot.");
                    y = before;
                } else if (ndim_of(np().attr("asarray")(y)) == 2 && !before.is(y)) {
                    encoded_width = shape_of(np().attr("asarray")(y))[1];
                }
            }
            py::object from_y = ndim_of(y_arr) > 1 ? py::object(shape_of(y_arr)[1])
                                                   : builtin("int")(np().attr("max")(y_arr)) + py::int_(1);
            if (!model_classes.is_none() && !model_classes.equal(from_y))
                print_line("[⚠️] evaluate_mlp_performance: n_classes mismatch — model reports " + pystr(model_classes) +
                           ", y data implies " + pystr(from_y) + ". Using y-derived value (" + pystr(from_y) +
                           ") since k-fold must match the ACTUAL labels being evaluated.");
            // Encoded targets fix the network's output width.
            py::object n_classes = encoded_width.is_none() ? from_y : encoded_width;
            print_line("[=] evaluate_mlp_performance: derived input_dim=" + pystr(input_dim) +
                       ", n_classes=" + pystr(n_classes) + " from provided X/y (shapes: X=" + pystr(X.attr("shape")) +
                       ", y=" + pystr(y_arr.attr("shape")) + ")");
            result = self.attr("k_fold_cross_validate")(X, y, input_dim, n_classes, py::arg("k") = k,
                                                         py::arg("seed") = seed);
            print_line("========= MLP Performance Evaluation Summary ============");
            print_line("[=>] MLP performance evaluation complete: mean accuracy=" +
                       pyformat(result["mean_accuracy"], ".2%") +
                       ", std accuracy=" + pyformat(result["std_accuracy"], ".2%"));
            print_line("[=>] Confusion matrix:\n" + pystr(result["confusion_matrix"]));
            print_line("[=>] Fold accuracies: " + pystr(result["fold_accuracies"]));
            print_line("[=>] K-Fold CV complete: " + pyformat(result["mean_accuracy"], ".2%") + " ± " +
                       pyformat(result["std_accuracy"], ".2%"));
        },
        err);
    if (!ok) {
        print_line("[>] k fold cross validate error: " + pystr(err));
        return py::none();
    }
    return result;
}

}  // namespace cim::training
