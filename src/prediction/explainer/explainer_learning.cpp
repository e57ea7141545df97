// Learning from a console correction: the main MLP learns the corrected text in its own
// feature and class space beside rows of the classes it already knows, the title keeps the
// taught label as its stored answer, and the memory, buffer and periodic consolidation over
// every learned correction follow.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/aside.hpp"
#include "core/answers.hpp"
#include "core/lessons.hpp"
#include "core/pylock.hpp"
#include "core/state_guard.hpp"
#include "core/texts.hpp"
#include "pipeline/training/lesson_rows.hpp"
#include "prediction/explainer/explainer.hpp"
#include "core/prediction_lock.hpp"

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

bool same_row(py::handle a, py::handle b) {
    try {
        return truthy(numpy().attr("array_equal")(numpy().attr("asarray")(a, py::arg("dtype") = "float64"),
                                                  numpy().attr("asarray")(b, py::arg("dtype") = "float64")));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// The lesson: the title's row key -> the taught label by name, in the pipeline's own table
// (never in the memory the models' answers are stored and written with). It replaces an
// earlier lesson on the title; the models' stored answer for the same row is dropped too.
void keep_lesson_answer(py::handle pipeline, py::handle X_title, py::handle label) {
    py::object me = py::reinterpret_borrow<py::object>(pipeline);
    with_memory_lock(pipeline, [&] {
        py::object memory = me.attr("memory");
        if (!PyDict_Check(memory.ptr())) {
            print_line("[!] Warning: memory was " + pystr(py::type::handle_of(memory)) + ", converting to dict");
            memory = py::dict();
            me.attr("memory") = memory;
        }
        py::dict m = py::reinterpret_borrow<py::dict>(memory);
        for (auto [token_key, feature_key] : {std::pair{"TW", "MW"}, std::pair{"TP", "MP"}}) {
            if (!m.contains(feature_key)) continue;
            py::object pair = m[feature_key];
            if ((PyTuple_Check(pair.ptr()) || PyList_Check(pair.ptr())) && py::len(pair) == 2 &&
                same_row(pair[py::int_(0)], X_title)) {
                m.attr("pop")(feature_key, py::none());
                m.attr("pop")(token_key, py::none());
            }
        }
        answers::keep_lesson(pipeline, X_title, label);
    });
}

py::object learn_from_feedback(py::object self, py::object text, py::object correct_label, py::object wrong_result,
                               py::object batch_size) {
    // A lesson trains the models: it waits for a training, save or restore under way (the turn is
    // taken before the prediction lock, as a restore takes them).
    const aside::Turn models_turn(pipeline_of(self));
    // A lesson and a restore of the same pipeline take turns (as its prediction roads do): a
    // restore never lands between a lesson's training and its undo or its kept rows.
    ModelLock turn(prediction_mutex(pipeline_of(self)));
    // Refused before anything changes: the label map and the models' outputs stay in step.
    const std::string refusal = lesson_refusal(pipeline_of(self), correct_label);
    if (!refusal.empty()) throw py::value_error(refusal);
    print_line("\n[📚] Learning: '" + shown(text) + "' → " + shown(correct_label) + "...");
    py::object pipeline = pipeline_of(self);
    py::module_ np = numpy();

    // The text's row in the main MLP's own input space, as every road computes it: the models
    // learn it and the stored answer is kept under it.
    py::list one;
    one.append(text);
    py::object prepared = pipeline.attr("data_preparation")(one);
    py::object X = np.attr("array")(prepared[py::int_(1)], py::arg("dtype") = "float64");
    if (X.attr("ndim").cast<long>() == 1) X = X.attr("reshape")(1, -1);
    if (X.attr("ndim").cast<long>() != 2 || py::len(X) != 1 || X.attr("size").cast<long>() == 0)
        throw py::value_error("data_preparation gave no feature row for the corrected text, got shape " +
                              pystr(X.attr("shape")));
    // A row with no value (a title of no letters) is every such title's row: an answer kept
    // under it would answer them all, and no model can tell them apart.
    if (truthy(np.attr("allclose")(X, 0.0)) || !truthy(np.attr("all")(np.attr("isfinite")(X)))) {
        print_line("[-] Not learned: '" + shown(text) + "' gives the models no features to read (nothing in it "
                   "tells it from other such titles), so no lesson can be kept for it; nothing changed");
        return py::none();
    }

    py::object label = correct_label;
    check_memory(pipeline, label);

    // The class index in the pipeline's own label table.
    py::object label_map = pipeline.attr("label_map");
    const py::ssize_t classes = class_count(pipeline);
    const py::ssize_t idx = checked_index(label_map, label, classes);
    darr y = new_array({1, classes});
    std::fill(y.mutable_data(), y.mutable_data() + classes, 0.0);
    y.mutable_data()[idx] = 1.0;

    // The main MLP learns the row beside rows of the classes it knows, until it answers it.
    const Lesson lesson = learn_beside_known(pipeline, pipeline.attr("model3"), X, {idx});
    if (lesson.outcome == Lesson::Refused) {
        print_line("[-] Not learned: '" + shown(text) + "' → " + shown(label) + ": the MLP did not train on it (" +
                   lesson.why + "); nothing changed");
        return py::none();
    }
    print_line(lesson.line);
    // Later lessons learn beside this correction too (the title's earlier one gives way).
    training::keep_corrections(pipeline, X, {label});
    py::object model2 = py::getattr(pipeline, "model2", py::none());
    if (!model2.is_none() && truthy(py::getattr(pipeline, "use_transformer", py::bool_(false))))
        print_line("[=] The Transformer keeps its weights: one correction is the MLP's to learn, beside the rows it "
                   "knows");
    if (lesson.trained()) answers::models_trained(pipeline);  // the answers stored before are not the models' now

    // The title answers its taught label on every road from now on, by the label's name: in
    // whatever numbering the models have after later trainings, until one drops the label.
    keep_lesson_answer(pipeline, X, label);

    py::object buffer = self.attr("feedback_buffer");
    buffer.attr("append")(py::make_tuple(X, y, text, label));
    const auto held = static_cast<std::int64_t>(py::len(buffer));
    if (held >= as_index(self.attr("buffer_size"))) {
        print_line("\n[🔄] Buffer full with " + std::to_string(held) + " feedback examples. Starting batch training...");
        self.attr("_batch_train_from_feedback")();
    }
    print_line("[✅] Learned: '" + shown(text) + "' → " + shown(label) +
               (lesson.trained() ? " (model weights updated)" : " (kept as the title's answer)"));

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
    const auto all = py::len(learned);
    if (all == 0) return;
    // The newest corrections, as many as later lessons learn beside: a consolidation's cost
    // stays bounded whatever the number of lessons before it.
    const std::size_t from = all > std::size_t(training::kLessonCorrectionsKept) ? all - training::kLessonCorrectionsKept : 0;
    const std::size_t n = all - from;
    print_line("\n[🔄] Consolidating " + std::to_string(n) + " supervised memories...");
    py::list texts, labels;
    std::size_t at = 0;
    for (py::handle rec : learned) {
        if (at++ < from) continue;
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
            std::vector<py::ssize_t> idx;
            for (py::handle l : labels) idx.push_back(checked_index(label_map, l, classes));
            // Every learned correction again, beside rows of the classes the MLP knows.
            const Lesson lesson = learn_beside_known(pipeline, pipeline.attr("model3"), X, idx);
            if (lesson.outcome == Lesson::Refused) {
                print_line("[-] Supervised memories not consolidated: the MLP did not train on them (" + lesson.why +
                           "); nothing changed");
                return;
            }
            print_line(lesson.line);
            if (lesson.trained()) answers::models_trained(pipeline);
            print_line("[✅] Supervised memories consolidated!");
        },
        err);
    if (!ok) print_line("[❌] Error during memory consolidation: " + shown(err));
}

}  // namespace

namespace {

// The most epochs a lesson trains: the rows of the known classes keep their answers while the
// corrected ones are learned, and the bound keeps a row the network cannot fit from wearing
// the others down. It looks at the corrected rows after every epoch at first, then after a
// quarter as many epochs again as it has trained (so it stops at most a quarter past the
// epoch that taught them, in a few calls).
constexpr long kLessonEpochs = 200;

py::object onehot_rows(py::handle idx, py::ssize_t classes) {
    return numpy().attr("eye")(classes, py::arg("dtype") = "float64")[idx];
}

// Rows of the classes the models know, `width` wide, with their class indices in the numbering
// the models answer now: the rows the training kept, by their labels' names; else rows of the
// titles and labels the pipeline keeps, those the network answers as labelled (a label the
// pipeline kept from an earlier training is not the network's now), kept from now on.
bool known_rows(py::handle pipeline, py::handle net, py::ssize_t width, py::ssize_t classes, py::object &X,
                py::object &labels) {
    py::module_ np = numpy();
    py::object label_map = py::getattr(pipeline, "label_map", py::none());
    py::object kept = py::getattr(pipeline, answers::kLessonRowsAttr, py::none());
    if (kept.is_none()) {
        py::object err;
        guarded(
            [&] {
                py::object texts = py::getattr(pipeline, "texts", py::none());
                py::object names = py::getattr(pipeline, "labels", py::none());
                if (!PyList_Check(texts.ptr()) || !PyList_Check(names.ptr()) || !PyDict_Check(label_map.ptr()) ||
                    py::len(texts) == 0 || py::len(texts) != py::len(names))
                    return;
                py::list idx;
                for (py::handle name : names) {
                    if (!label_map.contains(name)) return;
                    idx.append(label_map[name]);
                }
                py::object rows = np.attr("asarray")(pipeline.attr("data_preparation")(texts)[py::int_(1)],
                                                     py::arg("dtype") = "float64");
                py::object given = np.attr("asarray")(idx, py::arg("dtype") = "int64");
                py::object answered = np.attr("asarray")(net.attr("prediction")(rows)).attr("argmax")(py::arg("axis") = 1);
                py::object agree = np.attr("equal")(answered, given);
                training::keep_lesson_rows(pipeline, rows[agree], given[agree]);
                kept = py::getattr(pipeline, answers::kLessonRowsAttr, py::none());
            },
            err);
    }
    return training::rows_by_name(kept, label_map, width, classes, X, labels);
}

// Drops the rows of X (with their labels) that equal a row of `taught` (of another label than
// it, when `taught_labels` are given): a title the person taught answers the label taught, not
// the one a training or an earlier correction gave it. False when no row is left.
bool without_taught(py::object &X, py::object &labels, py::handle taught_h, py::handle taught_labels = py::none()) {
    darr all = darr::ensure(X), taught = darr::ensure(taught_h);
    auto classes_of = py::array_t<std::int64_t>::ensure(labels);
    py::array_t<std::int64_t> taught_as;
    if (!taught_labels.is_none()) taught_as = py::array_t<std::int64_t>::ensure(taught_labels);
    const py::ssize_t width = all.shape(1);
    std::vector<py::ssize_t> at;
    for (py::ssize_t r = 0; r < all.shape(0); ++r) {
        bool now = false;
        for (py::ssize_t t = 0; t < taught.shape(0) && !now; ++t)
            now = std::equal(all.data() + r * width, all.data() + (r + 1) * width, taught.data() + t * width) &&
                  (taught_labels.is_none() || taught_as.data()[t] != classes_of.data()[r]);
        if (!now) at.push_back(r);
    }
    if (static_cast<py::ssize_t>(at.size()) == all.shape(0)) return true;
    if (at.empty()) return false;
    const auto n = static_cast<py::ssize_t>(at.size());
    darr out = new_array({n, width});
    py::array_t<std::int64_t> out_idx(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        const py::ssize_t r = at[static_cast<std::size_t>(i)];
        std::copy(all.data() + r * width, all.data() + (r + 1) * width, out.mutable_data() + i * width);
        out_idx.mutable_data()[i] = classes_of.data()[r];
    }
    X = out;
    labels = out_idx;
    return true;
}

// The earlier corrections a lesson learns beside, as known_rows gives rows: those of labels the
// models hold, less the rows taught now (their new label replaces the earlier one).
bool corrected_rows(py::handle pipeline, py::handle X_taught, py::ssize_t width, py::ssize_t classes, py::object &X,
                    py::object &labels) {
    return training::rows_by_name(py::getattr(pipeline, answers::kLessonCorrectionsAttr, py::none()),
                                  py::getattr(pipeline, "label_map", py::none()), width, classes, X, labels) &&
           without_taught(X, labels, X_taught);
}

}  // namespace

Lesson learn_beside_known(py::handle pipeline, py::handle net, py::handle X_h, const std::vector<py::ssize_t> &idx) {
    py::module_ np = numpy();
    Lesson out;
    // A lesson and a restore take turns (see learn_from_feedback): the snapshot, the training
    // and its undo are of one set of weights.
    ModelLock turn(prediction_mutex(pipeline));
    py::object X = np.attr("asarray")(X_h, py::arg("dtype") = "float64");
    const py::ssize_t classes = class_count(pipeline);
    const py::ssize_t width = as_index(X.attr("shape")[py::int_(1)]);
    py::object known_X, known_labels;
    if (!known_rows(pipeline, net, width, classes, known_X, known_labels)) {
        out.outcome = Lesson::NoRows;
        out.line = "[=] This pipeline keeps no rows of the classes its models know (models built or restored "
                   "without a training's rows, or a save of an earlier release, keep none), so the models are not "
                   "retrained on corrected rows alone: a taught title answers its label from its stored answer";
        return out;
    }
    py::list targets;
    for (py::ssize_t i : idx) targets.append(i);
    py::object taught = np.attr("asarray")(targets, py::arg("dtype") = "int64");
    // The earlier corrections of labels the models hold: learned beside, once each, and kept
    // answered, so the network does not forget what it was taught before.
    py::object corrected_X, corrected_labels;
    long corrected = 0;
    py::object check_X = X, check_labels = taught;
    if (corrected_rows(pipeline, X, width, classes, corrected_X, corrected_labels)) {
        corrected = static_cast<long>(py::len(corrected_X));
        check_X = np.attr("concatenate")(py::make_tuple(X, corrected_X));
        check_labels = np.attr("concatenate")(py::make_tuple(taught, corrected_labels));
    }
    auto answer_all = [&] {
        py::object answered = np.attr("asarray")(net.attr("prediction")(check_X)).attr("argmax")(py::arg("axis") = 1);
        return truthy(np.attr("array_equal")(answered, check_labels));
    };
    const std::string rows = idx.size() == 1 ? "the corrected row" : std::to_string(idx.size()) + " corrected rows";
    out.outcome = Lesson::Learned;
    if (answer_all()) {  // a lesson that confirms what the network answers changes nothing
        out.line = "[=] The MLP already answers " + rows + " with its label: nothing to retrain";
        return out;
    }
    // A kept row of a title taught now or before gives way to what was taught.
    if (!without_taught(known_X, known_labels, check_X, check_labels)) {
        out.outcome = Lesson::NoRows;
        out.line = "[=] The rows this pipeline keeps of the classes its models know are all of taught titles, so "
                   "the models are not retrained on corrected rows alone: a taught title answers its label from "
                   "its stored answer";
        return out;
    }
    // Each corrected row weighs as much as one class of the known rows.
    const auto known = static_cast<long>(py::len(known_X));
    const long reps =
        std::max<long>(1, std::min<long>(training::kLessonRowsPerClass, known / std::max<long>(1, long(idx.size()))));
    py::list X_parts, y_parts;
    X_parts.append(np.attr("repeat")(X, reps, py::arg("axis") = 0));
    y_parts.append(np.attr("repeat")(onehot_rows(taught, classes), reps, py::arg("axis") = 0));
    X_parts.append(known_X);
    y_parts.append(onehot_rows(known_labels, classes));
    if (corrected) {
        X_parts.append(corrected_X);
        y_parts.append(onehot_rows(corrected_labels, classes));
    }
    py::object X_all = np.attr("concatenate")(X_parts);
    py::object y_all = np.attr("concatenate")(y_parts);

    // What the training may change, to put back when it must change nothing.
    const StateSnapshot before(net);
    std::vector<std::pair<const char *, py::object>> settings;  // a replaced network's too
    for (const char *name : {"lr", "temp_CMR_sample", "temp_anisotropy_sample"})
        if (py::hasattr(net, name)) settings.emplace_back(name, net.attr(name));
    auto undo = [&] {
        before.restore();
        for (const auto &[name, value] : settings) py::setattr(net, name, value);
    };
    // The optimiser starts afresh: its moments were sized on the rows of the last training.
    training::fresh_optimisers(net);
    py::object lr = py::getattr(net, "lr", py::none());
    if (lr.is_none()) lr = py::getattr(pipeline, "mlp_lr", py::float_(0.01));

    long epochs = 0;
    bool answers_all = false;
    try {
        while (epochs < kLessonEpochs && !answers_all) {
            const long step = std::min(std::max(1L, epochs / 4), kLessonEpochs - epochs);
            py::object result = net.attr("train")(X_all, y_all, py::arg("epochs") = step, py::arg("lr") = lr,
                                                  py::arg("verbose") = false, py::arg("mode") = "classification");
            epochs += step;
            if (PyTuple_Check(result.ptr()) && py::len(result) > 0 && py::tuple(result)[0].is_none()) {
                undo();
                out.outcome = Lesson::Refused;
                out.why = "its data gate refused the rows, the line above says why";
                return out;
            }
            if (!before.new_non_finite().empty()) {
                undo();
                out.outcome = Lesson::Refused;
                out.why = "its weights would not stay finite";
                return out;
            }
            answers_all = answer_all();
        }
    } catch (...) {
        undo();
        throw;
    }
    const std::string beside = " beside " + std::to_string(known) + " rows of the classes it knows" +
                               (corrected ? " and " + std::to_string(corrected) + " earlier corrections" : "");
    out.outcome = answers_all ? Lesson::Learned : Lesson::Bounded;
    out.epochs = epochs;
    out.line = answers_all ? "[=] The MLP learned " + rows + " in " + std::to_string(epochs) + " epochs" + beside
                           : "[=] The MLP trained " + std::to_string(epochs) + " epochs on " + rows + beside +
                                 " and stops there: a taught title answers its label from its stored answer";
    return out;
}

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
