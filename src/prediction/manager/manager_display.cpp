// The printed result table of a prediction call: marks, opinions and top alternatives per
// sample; confirmed answers become verified answers, misses are charged to their class,
// and an accurate call saves the pipeline's weights when they changed since the last save.
#include "core/aside.hpp"
#include "core/digest.hpp"
#include "pipeline/features/features.hpp"
#include "pipeline/pipeline_class.hpp"
#include "prediction/manager/display.hpp"
#include "prediction/manager/manager.hpp"

namespace cim::manager {
namespace {

bool has(py::handle d, const char *key) { return d.contains(py::str(key)); }
py::object get(py::handle d, const char *key) { return d.attr("get")(key); }
// Raises KeyError when the key is absent, where get returns None; record fields read with item are
// therefore required.
py::object item(py::handle d, const char *key) { return py::reinterpret_borrow<py::object>(d)[py::str(key)]; }
std::string pct(py::handle v) { return pyformat(v, ".1%"); }

// True when 0 <= idx < len(counts). Negative positions are refused because Python indexing would
// wrap them round to the last classes. Comparing through Python lets NumPy integers work as well
// as plain ones.
bool valid_position(py::handle idx, py::handle counts) {
    if (idx.is_none()) return false;
    const py::int_ zero(0), len(py::len(counts));
    int r1 = PyObject_RichCompareBool(zero.ptr(), idx.ptr(), Py_LE);
    if (r1 < 0) throw py::error_already_set();
    if (!r1) return false;
    int r2 = PyObject_RichCompareBool(idx.ptr(), len.ptr(), Py_LT);
    if (r2 < 0) throw py::error_already_set();
    return r2 == 1;
}

// Adds one error to the class in the manager's own error_counts, which calibration_penalized_check
// later reads for its penalty. A missing or out-of-range class is skipped without an error.
void charge(py::handle self, py::handle idx) {
    py::object counts = self.attr("error_counts");
    if (!valid_position(idx, counts)) return;
    py::object slot = counts[idx];
    PyObject *sum = PyNumber_Add(slot.ptr(), py::float_(1.0).ptr());
    if (!sum) throw py::error_already_set();
    counts[idx] = py::reinterpret_steal<py::object>(sum);
}


// Digest of the parameters the store saves: the MLP's layer weights, the Transformer's
// weight arrays and the LSTM network's cell and output weights.
std::string weights_digest(py::handle pipeline) {
    std::string blob;
    auto add = [&](const std::string &tag, py::handle v) {
        // Each entry starts with its name and a zero byte, so a weight that moves from one field
        // to another changes the digest.
        blob += tag;
        blob.push_back('\0');
        if (v.is_none()) {
            blob += "none";
            return;
        }
        // Conversion to contiguous float64 makes the digest depend on the values rather than on
        // their dtype or memory layout.
        darr a = darr::ensure(v);
        if (!a) {
            // A value that cannot become a float64 array is represented by its repr; the pending
            // Python error must be cleared before more Python calls are made.
            PyErr_Clear();
            blob += pyrepr(v);
            return;
        }
        // The shape goes in ahead of the raw bytes, so a (2, 3) and a (3, 2) array with the same
        // data give different digests.
        for (py::ssize_t d = 0; d < a.ndim(); ++d) blob += std::to_string(a.shape(d)) + ",";
        blob.append(reinterpret_cast<const char *>(a.data()), static_cast<std::size_t>(a.size()) * sizeof(double));
    };
    py::object mlp = py::getattr(pipeline, "model3", py::none());
    if (!mlp.is_none()) {
        py::object layers = py::getattr(mlp, "layers", py::none());
        if (!layers.is_none()) {
            // Layers are numbered by position, so swapping two of them also counts as a change.
            std::size_t k = 0;
            for (py::handle layer : layers) {
                add("mlp.W" + std::to_string(k), py::getattr(layer, "W", py::none()));
                add("mlp.b" + std::to_string(k), py::getattr(layer, "b", py::none()));
                ++k;
            }
        }
    }
    py::object tf = py::getattr(pipeline, "model2", py::none());
    if (!tf.is_none()) {
        for (const char *name :
             {"token_embedding", "pos_embedding", "W_q", "W_k", "W_v", "input_proj", "input_proj_bias", "W_q_fixed",
              "W_k_fixed", "W_v_fixed", "W_o", "ffn1", "ffn2", "ln1_scale", "ln1_shift", "ln2_scale", "ln2_shift",
              "output", "output_bias"})
            add(std::string("tf.") + name, py::getattr(tf, name, py::none()));
    }
    py::object net = py::getattr(pipeline, "network_model", py::none());
    if (!net.is_none()) {
        // A network without a cell still adds its two cell entries, marked as none, so gaining or
        // losing a cell shows in the digest.
        py::object cell = py::getattr(net, "cell", py::none());
        add("lstm.W", cell.is_none() ? py::object(py::none()) : py::getattr(cell, "W", py::none()));
        add("lstm.b", cell.is_none() ? py::object(py::none()) : py::getattr(cell, "b", py::none()));
        add("lstm.Wy", py::getattr(net, "Wy", py::none()));
        add("lstm.by", py::getattr(net, "by", py::none()));
    }
    return digest::md5_hex(blob.data(), blob.size());
}

}  // namespace

// The record number n starts at 1. An array is cut only when its length equals the number of
// records; None, objects without length or indexing, and arrays of another length are returned
// whole.
py::object record_row(py::handle whole, std::size_t n, std::size_t n_results) {
    py::object w = py::reinterpret_borrow<py::object>(whole);
    if (w.is_none() || !py::hasattr(w, "__len__") || !py::hasattr(w, "__getitem__")) return w;
    const Py_ssize_t rows = PyObject_Length(w.ptr());
    if (rows < 0) {
        // Something without a row count (a 0-d array) goes whole.
        PyErr_Clear();
        return w;
    }
    if (static_cast<std::size_t>(rows) != n_results) return w;
    // A slice rather than an index keeps the leading axis: record 2 of a (5, 8) array comes back
    // as shape (1, 8).
    return w[py::slice(static_cast<py::ssize_t>(n - 1), static_cast<py::ssize_t>(n), 1)];
}

// Prints each record and settles its answers as it goes, then the accuracy, which decides whether
// weights are saved. Returns how many first and second answers were right.
py::tuple show_records(py::object self, const RecordRows &rows, py::object results, py::object top_k,
                       py::object acc_threshold) {
    const std::string rule(80, '=');
    print_line("\n" + rule);
    print_line("[🎯] === PREDICTION RESULTS === ");
    print_line(rule);
    long correct = 0, sec_correct = 0, total_with_expected = 0;
    // An empty counter has no valid positions, so charge would skip every miss; it is sized to the
    // label map before the first record.
    if (py::len(self.attr("error_counts")) < 1)
        py::setattr(self, "error_counts",
                    numpy().attr("zeros")(py::len(attr_of(self, "label_map")), "dtype"_a = numpy().attr("float32")));
    py::list items(results);
    py::object pipeline = pipeline_of(self);
    // The rows are asked for only here, so a road that must build them does that work just for
    // confirmed answers.
    auto store = [&](std::size_t n, py::handle prediction, py::handle confidence, py::handle index) {
        auto [x_row, input_row] = rows(n);
        attr_of(pipeline, "accurate_cache_lookup")
            .attr("add_verified")(x_row, input_row, prediction, confidence, index, "source"_a = "automatic_verified");
    };
    std::size_t n = 0;
    for (py::handle r : items) {
        ++n;
        print_line("\n" + std::to_string(n) + ". 📌 '" + pystr(item(r, "title")) + "'");
        py::object expected = get(r, "expected");
        // A title with no word was answered by no model: its answer is neither kept as a
        // verified one nor charged to a class.
        const bool models_answered = !features::wordless(get(r, "title"));
        // A record whose expected answer is missing or empty is still printed, but it is not
        // scored and stays out of the accuracy's total.
        if (truthy(expected)) {
            ++total_with_expected;
            py::object predicted = item(r, "predicted");
            const bool hit = py_eq(predicted, expected);
            print_line("[=] First Expectation: " + pystr(expected) + " || Model Answer: " + pystr(predicted) +
                       (hit ? ": ✅" : ": ❌"));
            // The regular and single-pass roads key the class as "index".
            py::object idx = has(r, "predicted_idx") ? get(r, "predicted_idx") : get(r, "index");
            // The second answer is judged apart from the first, so one record can store two
            // answers, charge two classes, or do one of each.
            if (has(r, "sec_predicted")) {
                const bool sec_hit = py_eq(item(r, "sec_predicted"), expected);
                print_line("[=] Second Expectation: " + pystr(expected) + " || Model Answer: " +
                           pystr(item(r, "sec_predicted")) + (sec_hit ? ": ✅" : ": ❌"));
                if (sec_hit) {
                    if (has(r, "sec_confidence")) {
                        if (models_answered)
                            store(n, item(r, "sec_predicted"), item(r, "sec_confidence"), item(r, "sec_index"));
                        ++sec_correct;
                    }
                } else {
                    if (models_answered) charge(self, get(r, "sec_index"));
                }
            }
            if (hit) {
                // A right answer counts as correct only if it carries a class index and a
                // confidence. Without them it is neither stored nor counted, though the record is
                // still part of the total.
                if (!idx.is_none() && has(r, "confidence") && has(r, "predicted")) {
                    if (models_answered) store(n, predicted, item(r, "confidence"), idx);
                    // Outside the models_answered test, so a right answer to a wordless title
                    // counts towards accuracy without being stored.
                    ++correct;
                }
            } else {
                if (models_answered) charge(self, idx);
            }
        }
        // A record without the flag (the regular road's) shows agreement only when its two
        // models' own classes are the same.
        bool agree = true;
        if (has(r, "models_agree")) {
            agree = truthy(item(r, "models_agree"));
        } else {
            py::object tp = get(r, "transformer_prediction");
            // Without a Transformer answer, or without an MLP one to compare it with, there is
            // nothing to disagree and the record is marked as agreeing.
            agree = !truthy(tp) || !has(r, "mlp_prediction") || tp.equal(item(r, "mlp_prediction"));
        }
        print_line("[=] " + std::string(agree ? "✓" : "⚠️") + " FINAL: " + pystr(item(r, "predicted")) + " (" +
                   pct(item(r, "confidence")) + ")");
        print_line("      ├─ [⚡] MLP: " + pystr(item(r, "mlp_prediction")) + " (" + pct(item(r, "mlp_confidence")) +
                   ")");
        if (truthy(get(r, "transformer_prediction"))) {
            py::object tc = item(r, "transformer_confidence");
            // A strict comparison, so equal confidences show the down arrow.
            const int up = PyObject_RichCompareBool(tc.ptr(), item(r, "mlp_confidence").ptr(), Py_GT);
            if (up < 0) throw py::error_already_set();
            print_line("      └─ [🌀] Transformer: " + pystr(item(r, "transformer_prediction")) + " (" + pct(tc) + ") " +
                       (up ? "⬆️" : "⬇️"));
        }
        if (has(r, "top_predictions")) {
            print_line("\n [🔍] Top " + pystr(top_k) + " possibilities:");
            // An ordinary Python slice: a list shorter than top_k is shown in full, and a top_k of
            // None sets no limit.
            py::object top = item(r, "top_predictions")[py::slice(py::none(), top_k, py::none())];
            std::size_t j = 0;
            for (py::handle entry : top) {
                ++j;
                py::object conf = item(entry, "confidence");
                // The bar is confidence times 20, cut to a whole number: 0.37 gives 7.4 and so 7
                // blocks, 1.0 gives 20, and anything under 0.05 gives none.
                PyObject *scaled = PyNumber_Multiply(conf.ptr(), py::int_(20).ptr());
                if (!scaled) throw py::error_already_set();
                const std::int64_t width = as_index(py::int_(py::reinterpret_steal<py::object>(scaled)));
                std::string bar;
                for (std::int64_t k = 0; k < width; ++k) bar += "█";
                print_line("         " + std::to_string(j) + ". " + pyformat(item(entry, "label"), "<20") + " " + bar +
                           " " + pct(conf));
            }
        }
    }
    // With no expected answers there is no accuracy to compute, and the division by zero and the
    // save are both skipped.
    if (total_with_expected > 0) {
        py::float_ accuracy(static_cast<double>(correct) / static_cast<double>(total_with_expected));
        print_line("\n📊 Accuracy: " + std::to_string(correct) + "/" + std::to_string(total_with_expected) + " = " +
                   pct(accuracy));
        // Strictly greater: at a threshold of 0.3, 3 right out of 10 does not save while 4 out of
        // 10 can. A pipeline whose lstm_engine is None is not saved here.
        const int above = PyObject_RichCompareBool(accuracy.ptr(), acc_threshold.ptr(), Py_GT);
        if (above < 0) throw py::error_already_set();
        if (above && !attr_of(pipeline, "lstm_engine").is_none()) {
            // Prediction does not move weights: save only when they changed since the last save.
            ManagerState &state = self.cast<ManagerState &>();
            const std::string now = weights_digest(pipeline);
            // A training under way holds the pipeline's turn: its models are saved by a later
            // accurate call, once it has ended (this road holds the prediction lock, so it waits
            // for no turn).
            const aside::Turn turn(pipeline, true);
            if (now != state.saved_weights_digest && turn.held()) {
                // The package's own save: a save that did not write is said (the store printed
                // why) and the road goes on answering; the next accurate call tries again.
                try {
                    attr_of(pipeline, "storage").attr("save_weights")(attr_of(pipeline, "memory_name"),
                                                                      "model_type"_a = "Pipeline");
                    // Recorded only once save_weights has returned. Set any earlier, a failed save
                    // would look done and the next call would find nothing changed.
                    state.saved_weights_digest = now;
                } catch (py::error_already_set &e) {
                    // KeyboardInterrupt and SystemExit do not derive from Exception, so they still
                    // stop the program instead of being printed as a failed save.
                    if (!e.matches(PyExc_Exception)) throw;
                    print_line("[>] Failed to save Weights due to: " + pystr(e.value()));
                }
            }
        }
    }
    return py::make_tuple(correct, sec_correct);
}

bool own_display(py::handle manager) {
    // The class is looked up on the first call and its reference is never given back, so no
    // destructor touches a Python object while the process shuts down.
    static PyObject *cls = nullptr;
    if (!cls)
        cls = py::object(py::module_::import("CorvantisIntegratedModule._core").attr("PipelinePredictionManager"))
                  .release()
                  .ptr();
    return pipeline::is_own_attr(manager, "display_hybrid_results", cls);
}

namespace {

// The table for callers that hold the whole call's arrays: it wraps them in a per-record lookup
// and leaves the rest to show_records. predicted_index and verbose are accepted but have no
// effect.
py::tuple display_hybrid_results(py::object self, py::object payload, py::object predicted_index, py::object results,
                                 py::object top_k, py::object verbose, py::object acc_threshold) {
    (void)predicted_index, (void)verbose;
    // Both keys must be in the payload, even if no record ends up being stored.
    py::object X_samples = payload[py::str("X_samples")];
    py::object input_ids = payload[py::str("input_ids")];
    // The record count lets record_row tell an array with one row per record from one that must be
    // passed whole.
    const std::size_t n_results = py::len(py::list(results));
    // The lambda holds references to locals of this call, which is enough because show_records
    // uses it only while running and does not keep it.
    return show_records(
        self,
        [&](std::size_t n) { return std::make_pair(record_row(X_samples, n, n_results), record_row(input_ids, n, n_results)); },
        results, top_k, acc_threshold);
}

}  // namespace

void def_display(ManagerClass &cls) {
    // The threshold's default comes from kSaveAccuracy, but the signature text spells out 0.3, so
    // the two must be changed together.
    cls.def("display_hybrid_results", &display_hybrid_results, py::arg("payload"), py::arg("predicted_index"),
            py::arg("results"), py::arg("top_k") = 3, py::arg("verbose") = false, py::arg("acc_threshold") = kSaveAccuracy,
            cim::doc("display_hybrid_results(self, payload, predicted_index, results, top_k=3, verbose=False, "
                     "acc_threshold=0.3)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
