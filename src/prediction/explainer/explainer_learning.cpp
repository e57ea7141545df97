// Learning from a console correction: one retraining step on the corrected text in the main
// MLP's own feature and class space, the memory and buffer bookkeeping, and the periodic
// consolidation over every learned correction.
#include <cmath>
#include <string>

#include "core/answers.hpp"
#include "core/pylock.hpp"
#include "core/texts.hpp"
#include "prediction/explainer/explainer.hpp"
#include "prediction/explainer/explainer_kernels.hpp"

namespace cim::explain {

py::ssize_t class_count(py::handle pipeline) {
    py::object label_map = pipeline.attr("label_map");
    py::ssize_t count = static_cast<py::ssize_t>(py::len(label_map));
    for (py::handle v : label_map.attr("values")()) count = std::max<py::ssize_t>(count, as_index(v) + 1);
    return count;
}

std::string lesson_refusal(py::handle pipeline, py::handle label) {
    py::object label_map = py::getattr(pipeline, "label_map", py::none());
    if (label_map.is_none())
        return "the pipeline has no label map yet, so its models answer no label a lesson could teach: train it "
               "first";
    if (label_map.contains(label)) return "";
    std::string known;
    std::size_t listed = 0;
    for (py::handle name : label_map) {
        if (listed == 20) {
            known += ", ...";
            break;
        }
        known += (listed++ ? ", " : "") + short_repr(name);
    }
    return short_repr(label) + " is not one of the labels this pipeline's models answer (" + known +
           "): a lesson teaches one of these; a new label takes a training of its own, on a new pipeline under a "
           "new memory name";
}

namespace {

// A label's class index, which must address a column of a `classes`-wide target row.
py::ssize_t checked_index(py::handle label_map, py::handle label, py::ssize_t classes) {
    const std::int64_t idx = as_index(label_map[label]);
    if (idx < 0 || idx >= classes)
        throw py::value_error("label_map gives label " + short_repr(label) + " the class index " +
                              std::to_string(idx) + ", outside 0.." + std::to_string(classes - 1));
    return static_cast<py::ssize_t>(idx);
}

// Run fn holding pipeline._memory_lock (the lock every writer of pipeline.memory takes),
// when the pipeline has one.
template <class F>
void with_memory_lock(py::handle pipeline, F &&fn) {
    MemoryLockHold hold(pipeline);
    fn();
}

py::object utf8_md5_int(py::handle text) {
    const std::string hex = md5_hex(utf8_text(py::str(text)));
    PyObject *v = PyLong_FromString(hex.c_str(), nullptr, 16);
    if (!v) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void check_memory(py::handle pipeline, py::object &label) {
    print_line("[🔄] Verifying if similar correct_label is already in pipeline supervised memory...");
    py::object err;
    const bool ok = guarded(
        [&] {
            with_memory_lock(pipeline, [&] {
                py::object memory = pipeline.attr("memory");
                py::list keys;
                for (py::handle key : memory) {
                    if (!PyUnicode_Check(key.ptr()) || !truthy(key.attr("startswith")("supervised_memory"))) continue;
                    py::object pair = memory[key];
                    if (py_eq(pair[py::int_(1)], label)) keys.append(key);
                }
                if (keys.size() > 0) {
                    py::object found = label;
                    for (py::handle key : keys) found = memory[key][py::int_(1)];
                    print_line("[✅] retrieved similar correct label: " + shown(found));
                    print_line("[=] This proves consistency over time necessary for gradual supervised learning loop "
                               "to provide transparency");
                    label = found;
                } else {
                    print_line("[-] No similar matching correct label");
                    print_line("[=] This suggests that the model has never learned this previous input in supervised "
                               "learning");
                }
            });
        },
        err);
    if (!ok) print_line("[=] Cant save to and retrieve memory due to " + shown(err) + " error.");
}

py::object learn_from_feedback(py::object self, py::object text, py::object correct_label, py::object wrong_result,
                               py::object batch_size) {
    // Refused before anything changes: the label map and the models' outputs stay in step.
    const std::string refusal = lesson_refusal(pipeline_of(self), correct_label);
    if (!refusal.empty()) throw py::value_error(refusal);
    print_line("\n[📚] Learning: '" + shown(text) + "' → " + shown(correct_label) + "...");
    py::object pipeline = pipeline_of(self);
    py::module_ np = numpy();

    // The text's row in the main MLP's own input space.
    py::list one;
    one.append(text);
    py::object prepared = pipeline.attr("data_preparation")(one);
    py::object X_raw = np.attr("array")(prepared[py::int_(1)], py::arg("dtype") = "float64");
    if (X_raw.attr("ndim").cast<long>() == 1) X_raw = X_raw.attr("reshape")(1, -1);
    if (X_raw.attr("ndim").cast<long>() != 2 || py::len(X_raw) == 0 || X_raw.attr("size").cast<long>() == 0)
        throw py::value_error("data_preparation gave no feature row for the corrected text, got shape " +
                              pystr(X_raw.attr("shape")));

    // The title's own row, as every road computes it: the stored answer is kept under it.
    py::object X_title = X_raw.attr("copy")();
    // A row with no usable signal gets a small value that is the same for the same text.
    bool degenerate = truthy(np.attr("allclose")(X_raw, 0.0));
    if (!degenerate) degenerate = py_lt(pipeline.attr("anisotropy_measurement")(X_raw), 0.3);
    if (!degenerate) degenerate = !truthy(np.attr("all")(np.attr("isfinite")(X_raw)));
    if (degenerate) {
        PyObject *rem = PyNumber_Remainder(utf8_md5_int(text).ptr(), py::int_(1000).ptr());
        if (!rem) throw py::error_already_set();
        const double checksum = py::reinterpret_steal<py::int_>(rem).cast<long>() / 10000.0;
        X_raw[py::make_tuple(0, 0)] = py::float_(checksum + 1e-05);
    }
    py::object X = X_raw.attr("copy")();

    py::object label = correct_label;
    check_memory(pipeline, label);

    // The class index in the pipeline's own label table.
    py::object label_map = pipeline.attr("label_map");
    const py::ssize_t classes = class_count(pipeline);
    const py::ssize_t idx = checked_index(label_map, label, classes);
    darr y = new_array({1, classes});
    std::fill(y.mutable_data(), y.mutable_data() + classes, 0.0);
    y.mutable_data()[idx] = 1.0;

    // Boost: the main MLP's own rate, raised by up to twice for a spread, anisotropic row.
    const double aniso = as_double(pipeline.attr("anisotropy_measurement")(X));
    darr xv = array_arg(X, "feature row");
    const MeanStd ms = mean_std(xv.data(), static_cast<std::ptrdiff_t>(xv.size()));
    const double dist = 1.0 / (1.0 + std::exp(-aniso));
    const double deviation = 1.0 / (1.0 + ms.std);
    const double factor = (1.0 - deviation) * dist + 1e-05;
    py::object model3 = pipeline.attr("model3");
    py::object old_lr = model3.attr("lr");
    py::float_ boosted(as_double(old_lr) * 2.0 / (1.0 + factor));
    print_line("[=] Training MLP on corrected example with boosted LR: " + pystr(boosted) + "...");

    py::object seq = pipeline.attr("_features_to_sequence")(X, py::arg("d_model") = pipeline.attr("transformer_d_model"));
    py::tuple gate = unpack(pipeline.attr("_should_train_transformer")(
                                seq, X, py::arg("min_seq_len") = 3, py::arg("min_anisotropy") = 0.35,
                                py::arg("min_samples") = 10, py::arg("ram_headroom_mb") = 80),
                            2);
    py::object model2 = pipeline.attr("model2");
    if (truthy(model2) && truthy(pipeline.attr("use_transformer")) && truthy(gate[0])) {
        py::list parts;
        parts.append(X);
        parts.append(pipeline.attr("transformer_pooled_features")(seq));
        py::object X_features = np.attr("concatenate")(parts, py::arg("axis") = -1);
        const double x_cond = as_double(pipeline.attr("anisotropy_measurement")(seq));
        const double s_cond = as_double(pipeline.attr("anisotropy_measurement")(X_features));
        const double cme_x = as_double(pipeline.attr("CME_Encoder")(X_raw));
        const double cme_s = as_double(pipeline.attr("CME_Encoder")(seq));
        const double cmr_x = 1.0 / (1.0 + std::exp(-cme_x)), cmr_s = 1.0 / (1.0 + std::exp(-cme_s));
        const double cmr_ratio = cmr_x / (cmr_s + 0.001);
        const double aniso_ratio = x_cond / (s_cond + 0.001);
        const bool dynamic = aniso_ratio < 0.5 && cmr_ratio < 0.5;
        print_line(dynamic ? "[+] Dynamic Backward for Transformer Initiated" : "[=] Fixed Backward for Transformer initiated");
        model2.attr("train")(seq, y, py::arg("epochs") = pipeline.attr("transformer_training_epochs"),
                             py::arg("mode") = dynamic ? "dynamic_backward" : "fixed_backward", py::arg("lr") = 0.1,
                             py::arg("embedded") = true, py::arg("batch_size") = 2);
    }

    // The main MLP learns the row; its own rate comes back whatever the training did.
    try {
        model3.attr("train")(X, y, py::arg("epochs") = 1000, py::arg("lr") = boosted, py::arg("verbose") = true);
    } catch (...) {
        model3.attr("lr") = old_lr;
        throw;
    }
    model3.attr("lr") = old_lr;
    answers::models_trained(pipeline);  // the answers stored before this lesson are not the models' now

    // The stored answer is the taught row itself (a row of numbers the gates read), never the
    // label's text: the title then answers its taught label on every road.
    pipeline.attr("modular_prediction_saving")(pipeline.attr("encode")(text, pipeline.attr("vocab")), X_title,
                                               y.attr("copy")());

    py::object buffer = self.attr("feedback_buffer");
    buffer.attr("append")(py::make_tuple(X, y, text, label));
    const auto held = static_cast<std::int64_t>(py::len(buffer));
    if (held >= as_index(self.attr("buffer_size"))) {
        print_line("\n[🔄] Buffer full with " + std::to_string(held) + " feedback examples. Starting batch training...");
        self.attr("_batch_train_from_feedback")();
    }
    print_line("[✅] Learned: '" + shown(text) + "' → " + shown(label) + " (model weights updated)");

    py::dict record;
    record["input"] = text;
    record["label"] = label;
    record["original_prediction"] = item(wrong_result, "final_label");
    record["original_confidence"] = item(wrong_result, "final_confidence");
    record["timestamp"] = now();
    record["learned"] = true;
    py::object learned = self.attr("learned_from_feedback");
    learned.attr("append")(record);

    if (py::hasattr(pipeline, "memory")) {
        print_line("[🔄] Applying correct label to pipelines memory");
        with_memory_lock(pipeline, [&] { pipeline.attr("memory")[py::str("supervised_memory")] = py::make_tuple(X, label); });
    }
    if (py::len(learned) % 10 == 0) self.attr("consolidate_supervised_memories")(batch_size);
    return X;
}

void consolidate_supervised_memories(py::object self, py::object batch_size) {
    py::object learned = self.attr("learned_from_feedback");
    const auto n = py::len(learned);
    if (n == 0) return;
    print_line("\n[🔄] Consolidating " + std::to_string(n) + " supervised memories...");
    py::list texts, labels;
    for (py::handle rec : learned) {
        texts.append(item(rec, "input"));
        labels.append(item(rec, "label"));
    }
    unpack(self.attr("data_preparation")(texts, labels), 2);
    // The pipeline's own feature space and classes: the shared vectoriser stays as it is.
    py::object pipeline = pipeline_of(self);
    py::object X = pipeline.attr("data_preparation")(texts)[py::int_(1)];
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object label_map = pipeline.attr("label_map");
            const py::ssize_t classes = class_count(pipeline);
            const auto rows = static_cast<py::ssize_t>(labels.size());
            darr y = new_array({rows, classes});
            std::fill(y.mutable_data(), y.mutable_data() + rows * classes, 0.0);
            for (py::ssize_t r = 0; r < rows; ++r)
                y.mutable_data()[r * classes + checked_index(label_map, labels[static_cast<py::size_t>(r)], classes)] =
                    1.0;
            pipeline.attr("model3").attr("train")(X, y, py::arg("epochs") = 100, py::arg("lr") = 0.01,
                                                 py::arg("verbose") = true);
            answers::models_trained(pipeline);
            print_line("[✅] Supervised memories consolidated!");
        },
        err);
    if (!ok) print_line("[❌] Error during memory consolidation: " + shown(err));
}

}  // namespace

void def_learning(ExplainerClass &cls) {
    cls.def("_learn_from_feedback", &learn_from_feedback, py::arg("text"), py::arg("correct_label"),
            py::arg("wrong_result"), py::arg("batch_size") = 2,
            cim::doc("_learn_from_feedback(self, text, correct_label, wrong_result, batch_size=2)"),
            py::call_guard<cim::NativeRoad>());
}

void def_consolidation(ExplainerClass &cls) {
    cls.def("consolidate_supervised_memories", &consolidate_supervised_memories, py::arg("batch_size") = 2,
            cim::doc("consolidate_supervised_memories(self, batch_size=2)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::explain
