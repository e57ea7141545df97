// The kNN-memory Transformer road: its set-up on the pipeline, its training and inference
// over feature rows (also given as printed numbers), and the Monte-Carlo passes of the
// pipeline's two networks.
#include "prediction/manager/manager.hpp"
#include "prediction/manager/manager_kernels.hpp"

namespace cim::manager {
namespace {

// Puts two networks of the same sizes on the pipeline: the plain Transformer as `model2`, read by
// the "trans" passes of run_mc_dropout, and the memory-augmented one as `knn_tf`, read by
// knn_forward_inference. Calling it again replaces both, so whatever the earlier objects had
// learned is no longer reached through the pipeline.
py::object initialize_knn_transformer(py::object self, py::object vocab_size, py::object task, py::object num_classes,
                                      py::object d_model, py::object n_heads, py::object n_features,
                                      py::object memory_capacity, py::object memory_k, py::object memory_metric) {
    if (num_classes.is_none()) {
        // Without a count the output layer cannot be sized: the manager's label map gives it.
        py::object label_map = py::getattr(self, "label_map", py::none());
        // A label_map that is absent, None or empty counts as 0 and is refused before the pipeline
        // is touched; a map of 3 labels makes num_classes 3.
        const py::ssize_t n = label_map.is_none() ? 0 : py::len(label_map);
        if (n == 0)
            throw py::value_error(
                "num_classes is None and the manager's label_map is empty: pass num_classes to size the output layer");
        num_classes = py::int_(n);
    }
    py::object pipeline = pipeline_of(self);
    py::setattr(pipeline, "model2",
                pkg_attr("Transformer")("vocab_size"_a = vocab_size, "d_model"_a = d_model, "n_heads"_a = n_heads,
                                        "num_classes"_a = num_classes, "n_features"_a = n_features, "task"_a = task));
    py::setattr(pipeline, "knn_tf",
                pkg_attr("KNNAugmentedTransformer")(
                    "vocab_size"_a = vocab_size, "d_model"_a = d_model, "n_heads"_a = n_heads,
                    "num_classes"_a = num_classes, "n_features"_a = n_features, "task"_a = task,
                    "memory_capacity"_a = memory_capacity, "memory_k"_a = memory_k, "memory_metric"_a = memory_metric));
    print_line("[>] kNN Transformer has been initialized with memory: " + pystr(memory_capacity));
    return pipeline.attr("knn_tf");
}

// Copies the values into a new one-dimensional array, so the vector may go out of scope
// afterwards. An empty vector gives an array of shape (0,).
py::object float_array(const std::vector<double> &values) {
    darr out(std::vector<py::ssize_t>{static_cast<py::ssize_t>(values.size())});
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// NumPy marks unicode arrays with kind "U" and byte strings with "S". An object array holding
// strings has kind "O", so it is not text here and numbers_from_text hands it back unchanged.
bool is_text_array(py::handle v) {
    if (!py::isinstance(v, numpy().attr("ndarray"))) return false;
    const std::string kind = pystr(v.attr("dtype").attr("kind"));
    return kind == "U" || kind == "S";
}

// Printed numbers back to a float array: a string is read up to its first non-number; an
// array of strings is joined, and every token but the ellipsis "..." must be a number.
py::object numbers_from_text(py::object v) {
    // Brackets are dropped, so nesting is lost: "[[1 2] [3 4]]" becomes four values of shape (4,).
    // Reading ends silently at the first bad token, so "1 2 x 3" gives 1 and 2. The result is a
    // float array, which the text test below then lets through.
    if (py::isinstance<py::str>(v)) {
        const std::string clean = kern::strip_brackets(v.cast<std::string>());
        v = float_array(kern::read_numbers_until_bad(clean));
    }
    if (is_text_array(v)) {
        py::object flat = v.attr("ravel")();
        // str.join accepts only str items, and tolist() on a byte-string array would give bytes,
        // hence the cast first.
        if (pystr(v.attr("dtype").attr("kind")) == "S") flat = flat.attr("astype")("str");
        const std::string joined = py::str(" ").attr("join")(flat.attr("tolist")()).cast<std::string>();
        std::optional<std::string> bad;
        std::vector<double> values = kern::read_numbers_skip_ellipsis(kern::strip_brackets(joined), bad);
        // Unlike the plain-string road, a bad token here is an error: the values read so far are
        // incomplete and must not be used.
        if (bad) throw py::value_error("could not convert string to float: " + pyrepr(py::str(*bad)));
        v = float_array(values);
    }
    return v;
}

// Either trains `knn_tf` and returns that object, or runs it forward and returns (probabilities,
// attention weights, predicted label). Failures in the guarded body are printed and become ([],
// [], None). Two cases raise to the caller instead: a missing `knn_tf`, and training rows refused
// by require_finite.
py::object knn_forward_inference(py::object self, py::object X, py::object y, py::object label_map, py::object task,
                                 py::object training, py::object train_epochs, py::object batch_size,
                                 py::object train_mode, py::object lr) {
    py::object reverse_map = py::none();
    const bool is_mapping =
        py::isinstance(label_map, py::module_::import("collections.abc").attr("Mapping"));
    // Callers give label -> index, while the prediction needs index -> label. If two labels share
    // an index the later one wins: {"a": 0, "b": 0} inverts to {0: "b"}. An empty map or a
    // non-mapping leaves reverse_map None, which is judged only after the forward pass.
    if (is_mapping && py::len(label_map) > 0) {
        py::dict inverse;
        for (py::handle kv : label_map.attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(kv);
            inverse[pair[1]] = pair[0];
        }
        reverse_map = inverse;
    }
    // Checked outside the guarded body so that the caller gets the exception and not a printed
    // report with an empty result.
    if (attr_of(pipeline_of(self), "knn_tf").is_none())
        throw py::value_error(
            "[>] kNN Transformer instance is None! consider initializing kNN Transformer Instance first.");

    py::object result;
    py::object err;
    std::string refusal;  // rows a training cannot learn are the caller's to hear, not a report
    // The body writes its outcome to `result` and `refusal` by reference; a `return` inside it
    // leaves only the lambda, and the checks after the call still run.
    const bool ok = guarded(
        [&] {
            // Thrown inside the guard, so a None sample ends in the printed report and the empty
            // triple.
            if (X.is_none() || y.is_none()) throw py::value_error("[!] Some Sample is None or missing!");
            print_line("[🔍] Processing X and y samples for kNN Augmented Transformer...");
            X = numbers_from_text(X);
            y = numbers_from_text(y);
            if (truthy(training)) {
                // The message is kept and the error rethrown: the rethrow stops the body, and the
                // kept text lets the code after the guard raise it again. Inference skips this
                // check altogether.
                try {
                    require_finite(X, "X", kTrainsOnFinite);
                    require_finite(y, "y", kTrainsOnFinite);
                } catch (py::value_error &e) {
                    refusal = e.what();
                    throw;
                }
            }
            // The shape is taken only after the text conversion, since printed numbers have turned
            // into a flat float array by now.
            py::tuple shape(X.attr("shape"));
            py::object first = shape[0];
            if (as_index(first) <= 4)
                print_line("[⚠️] Warning: Only " + pystr(first) +
                           " samples provided. Consider providing more samples for better prediction accuracy!");
            bool has_zero = false;
            for (py::handle d : shape) has_zero = has_zero || as_index(d) == 0;
            if (has_zero) {
                print_line("[⚠️] Warning: X has zero samples in the total shapes, X shapes: " + pystr(shape) +
                           ". Creating an empty array with shape (1, n_features) for processing..");
                // An X of shape (0, 5) is replaced by one row of 5 zeros. Reading shape[1] needs
                // at least two dimensions, so an empty one-dimensional X fails here and goes to
                // the report.
                X = numpy().attr("zeros")(py::make_tuple(1, shape[1]));
            }
            // The split runs for inference too, because the CME encoding below is built from its
            // training part. It must yield six parts, of which four are used: 0 and 2 for
            // training, 4 and 5 for validation.
            py::tuple parts = unpack(self.attr("_prepare_train_val_split")(X, y, "min_val_per_class"_a = 5,
                                                                           "min_frac"_a = 0.1, "max_frac"_a = 0.3),
                                     6);
            py::object X_train = parts[0], y_train = parts[2], X_val = parts[4], y_val = parts[5];
            py::object pipeline = pipeline_of(self);
            py::object CME = pipeline.attr("CME_Encoder")(X_train);
            if (truthy(training)) {
                print_line("[>] Starting kNN Augmented Transformer Training...");
                py::object seq_train = pipeline.attr("_features_to_sequence")(X_train);
                // Any task other than "classification" trains as regression. Classification learns
                // from the sequence form and gets no validation part; regression is given the
                // feature rows themselves together with the validation part.
                if (py_eq(task, "classification")) {
                    print_line("[>] Training kNN Transformer for classification task...");
                    attr_of(pipeline, "knn_tf")
                        .attr("train")("input_ids_list"_a = seq_train, "y_true_list"_a = y_train,
                                       "epochs"_a = train_epochs, "mode"_a = train_mode, "lr"_a = lr,
                                       "embedded"_a = true, "batch_size"_a = batch_size);
                } else {
                    print_line("[>] Training kNN Transformer for regression task...");
                    attr_of(pipeline, "knn_tf")
                        .attr("train_regression")(X_train, y_train, X_val, y_val, "epochs"_a = train_epochs,
                                                  "lr"_a = lr, "batch_size"_a = batch_size);
                }
                // Training returns the network itself, not the triple that inference returns, so
                // callers must know which mode they asked for.
                result = attr_of(pipeline, "knn_tf");
                return;
            }
            print_line("[>] Processing kNN Augmented Transformer probabilities...");
            // The whole X is run forward, not just the training part that the CME encoding came
            // from.
            py::object seq = pipeline.attr("_features_to_sequence")(X);
            py::tuple fwd = unpack(attr_of(pipeline, "knn_tf")
                                       .attr("forward")("input_ids"_a = seq, "CME"_a = CME, "embedded"_a = true),
                                   2);
            py::object trans_probs = fwd[0], attn_weights = fwd[1];
            if (label_map.is_none()) {
                print_line(
                    "[⚠️] > label_map is None, returning kNN Transformer probabilities without any label mapping...");
                result = py::make_tuple(trans_probs, attn_weights, py::none());
                return;
            }
            // Reached when label_map is an empty mapping or no mapping at all. It is still inside
            // the guard, so the caller sees the report and the empty triple, and the computed
            // probabilities are dropped.
            if (reverse_map.is_none())
                throw py::value_error("label_map must be a non-empty mapping of labels to class indices, got " +
                                      short_repr(label_map));
            py::module_ np = numpy();
            // Averaging over axis 0 makes one prediction for the whole batch, not one per row.
            // Rows [0.2, 0.8] and [0.6, 0.4] average to [0.4, 0.6], so index 1 wins with 60.00%.
            py::object means = np.attr("mean")(trans_probs, "axis"_a = 0);
            py::object best = np.attr("argmax")(means);
            const std::int64_t idx = as_index(best);
            // argmax without an axis gives a position in the flattened array, so the means are
            // flattened before being indexed with it.
            py::object confidence = np.attr("ravel")(means)[py::int_(idx)];
            // An index that no label maps to gives the text "Unknown" and no error.
            py::object prediction = reverse_map.attr("get")(py::int_(idx), "Unknown");
            print_line("[=] kNN Augmented Transformer Prediction: " + pystr(prediction) + " with probability " +
                       pyformat(confidence, ".2%"));
            result = py::make_tuple(trans_probs, attn_weights, prediction);
        },
        err, true);
    // Must come before the test of `ok`: a refusal also ends the guarded body with an error and
    // would otherwise be turned into the report and empty triple.
    if (!refusal.empty()) throw py::value_error(refusal);
    if (!ok) {
        report_with_traceback("[>] Error initating kNN forward Inference: ", err);
        return py::make_tuple(py::list(), py::list(), py::none());
    }
    return result;
}

// Repeats one network's forward pass n_samples times and stacks the outputs on a new first axis:
// 50 passes that each return shape (8, 1) give (50, 8, 1). compute_sample_prediction_regression
// expects this layout, passes first and samples second. The four arguments voided below are
// accepted but have no effect.
py::object run_mc_dropout(py::object self, py::object model, py::object X, py::object y, py::object input_ids,
                          py::object label_bin, py::object CME, py::object use_embedded, py::object n_samples) {
    (void)input_ids, (void)label_bin, (void)CME, (void)use_embedded;
    py::list predictions;
    if (py_eq(model, "mlp")) {
        const std::int64_t n = as_index(n_samples);
        for (std::int64_t k = 0; k < n; ++k)
            predictions.append(attr_of(pipeline_of(self), "model3").attr("forward")(X, y, "mode"_a = "regression"));
    } else if (py_eq(model, "trans")) {
        const std::int64_t n = as_index(n_samples);
        for (std::int64_t k = 0; k < n; ++k) {
            py::tuple out = unpack(attr_of(pipeline_of(self), "model2")
                                       .attr("forward_continuous")(X, "training"_a = false, "attn_dropout"_a = 0.1,
                                                                   "ffn_dropout"_a = 0.1),
                                   2);
            // The forward pass returns a pair, and only its first part enters the stack.
            predictions.append(out[0]);
        }
    } else {
        print_line("[>] Invalid model type!");
    }
    // NumPy refuses to stack an empty list, so an unknown model name, or n_samples of 0 or less,
    // ends in a ValueError here. The outputs of all passes must also agree in shape.
    return numpy().attr("stack")(predictions);
}

}  // namespace

void def_knn(ManagerClass &cls) {
    cls.def("initialize_knn_transformer", &initialize_knn_transformer, py::arg("vocab_size") = 1,
            py::arg("task") = "classification", py::arg("num_classes") = py::none(), py::arg("d_model") = 32,
            py::arg("n_heads") = 4, py::arg("n_features") = py::none(), py::arg("memory_capacity") = 10000,
            py::arg("memory_k") = 8, py::arg("memory_metric") = "euclidean",
            cim::doc("initialize_knn_transformer(self, vocab_size=1, task='classification', num_classes=None, "
                     "d_model=32, n_heads=4, n_features=None, memory_capacity=10000, memory_k=8, "
                     "memory_metric='euclidean')"), py::call_guard<cim::NativeRoad>());
    cls.def("knn_forward_inference", &knn_forward_inference, py::arg("X"), py::arg("y"),
            py::arg("label_map") = py::none(), py::arg("task") = "classification", py::arg("training") = false,
            py::arg("train_epochs") = 100, py::arg("batch_size") = 2, py::arg("train_mode") = "fixed_backward",
            py::arg("lr") = 0.1,
            cim::doc("knn_forward_inference(self, X, y, label_map=None, task='classification', training=False, "
                     "train_epochs=100, batch_size=2, train_mode='fixed_backward', lr=0.1)"),
                     py::call_guard<cim::NativeRoad>());
}

// `y` has no default, so it must be passed even for the "trans" model, which does not read it.
void def_mc_dropout(ManagerClass &cls) {
    cls.def("run_mc_dropout", &run_mc_dropout, py::arg("model"), py::arg("X"), py::arg("y"),
            py::arg("input_ids") = py::none(), py::arg("label_bin") = py::none(), py::arg("CME") = py::none(),
            py::arg("use_embedded") = true, py::arg("n_samples") = 50,
            cim::doc("run_mc_dropout(self, model, X, y, input_ids=None, label_bin=None, CME=None, "
                     "use_embedded=True, n_samples=50)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
