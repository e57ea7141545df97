// Console feedback: the gate of an uncertain decision, the dialogue at the console, the
// confidence bar and the batch retraining of the focused MLP on buffered corrections (beside
// rows of the classes the models know).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "prediction/explainer/explainer.hpp"

namespace cim::explain {
namespace {

// Counts glyphs, not bytes: the bar characters take several bytes in UTF-8, so std::string's fill
// constructor cannot repeat them. A count of zero or less gives an empty string.
std::string repeat(const char *glyph, std::int64_t n) {
    std::string out;
    for (std::int64_t i = 0; i < n; ++i) out += glyph;
    return out;
}

// The value is held to 0..1 before scaling, so the two parts add up to the width. At width 20,
// 0.37 gives 7.4, cut to 7 filled and 13 empty cells; as the fraction is dropped, 0.99 still shows
// 19.
py::str draw_bar(py::object self, py::object value, py::object max_width) {
    const std::int64_t width = as_index(max_width);
    double v = as_double(value);
    v = v < 1.0 ? v : 1.0;  // NaN fails both tests and fills the bar
    v = v > 0.0 ? v : 0.0;
    const auto filled = static_cast<std::int64_t>(std::trunc(v * static_cast<double>(width)));
    return py::str(repeat("█", filled) + repeat("░", width - filled));
}

std::string pct(py::handle v) { return pyformat(v, ".1%"); }

// One line from the console through builtins.input, stripped; false at end of input.
bool read_answer(py::str &answer) {
    try {
        py::object line = cim::builtin("input")("\n [=] What is the correct label? (ex: break/work): ");
        answer = py::str(line.attr("strip")());
        return true;
    } catch (py::error_already_set &e) {
        // Only end of input counts as "no answer"; other exceptions, such as a keyboard interrupt,
        // pass on to the caller.
        if (e.matches(PyExc_EOFError)) return false;
        throw;
    }
}

void show_question(py::handle self, py::handle text, py::handle result) {
    print_line("\n" + std::string(60, '='));
    print_line("[🤔] I'm confused about this detail: '" + shown(text) + "'");
    py::object conf = item(result, "final_confidence");
    print_line("[=] I thought: " + shown(item(result, "final_label")) + " (" + pct(conf) + ")");
    print_line("[+] Confidence: [" + pystr(self.attr("draw_bar")(conf)) + "] " + pct(conf));
    // Optional part, for results that nest a details dict with all_probs. The record from
    // _get_prediction_details has no "details" key, so its dialogue goes straight on to the
    // options.
    if (py::reinterpret_borrow<py::object>(result).contains("details")) {
        py::object inner = item(result, "details");
        if (inner.contains("all_probs")) {
            py::object probs = item(inner, "all_probs");
            print_line("\n[+] Top possibilities:");
            py::module_ np = numpy();
            py::object order = np.attr("argsort")(probs);
            // argsort is ascending, so the last three are taken and reversed. Probabilities 0.1,
            // 0.5, 0.05, 0.35 sort to 2, 0, 3, 1 and show classes 1, 3, 0. The extreme bounds
            // stand for open slice ends; a stop of -1 would mean the last element instead. With
            // fewer than three classes, all are shown.
            py::object top = order[py::slice(-3, PY_SSIZE_T_MAX, 1)][py::slice(PY_SSIZE_T_MAX, PY_SSIZE_T_MIN, -1)];
            py::object pipeline = pipeline_of(self);
            for (py::handle idx : top) {
                py::int_ i(py::reinterpret_borrow<py::object>(idx));
                py::object name = class_name(pipeline, i);
                print_line("[=]  • " + shown(name) + ": " + pct(probs[i]));
            }
        }
    }
    print_line("\n[📚] Options:");
    print_line("  1. Enter correct label");
    print_line("  2. Skip");
    print_line("  3. Show explanation");
    print_line("  4. Get decision history");
}

// Returns the typed label, or None when there is nothing to learn. The outer loop draws the
// question and the inner one reads answers: break shows everything again, while continue only
// repeats the prompt.
py::object ask_for_feedback(py::object self, py::object text, py::object result, py::object explanation) {
    // "explain" shows the dialogue again: a loop, so any number of such answers ends normally.
    for (;;) {
        show_question(self, text, result);
        for (;;) {
            py::str answer;
            if (!read_answer(answer)) return py::none();  // end of input: nothing to learn
            // Lower case serves the command words alone; the label is checked and returned as
            // typed, because label_map keys are matched in their own spelling.
            py::str lower(answer.attr("lower")());
            auto is = [](const py::str &s, const char *word) { return py_eq(s, py::str(word)); };
            if (is(lower, "skip") || is(answer, "2")) return py::none();
            if (is(lower, "explain") || is(answer, "3")) {
                print_line("Explanation: " + shown(explanation));
                break;
            }
            // Showing the history ends the dialogue without a label, unlike the explanation, which
            // leads back to the question.
            if (is(answer, "4")) {
                py::object summaries = self.attr("get_decision_history")(py::arg("limit") = 10);
                for (py::handle s : summaries)
                    print_line(" [?] " + shown(item(s, "input")) + " → " + shown(item(s, "prediction")));
                return py::none();
            }
            if (is(answer, "1")) continue;  // the menu's own choice: ask for the label again
            if (py::len(answer) == 0) return py::none();
            // A label the models do not answer cannot be taught: said, and nothing is learned
            // (supervised mode stays on, so the next uncertain decision asks again).
            py::object pipeline = pipeline_of(self);
            // A pipeline without a label_map has no list of known labels to check against, so the
            // answer is accepted as it is.
            if (py::hasattr(pipeline, "label_map")) {
                const std::string why = lesson_refusal(pipeline, answer);
                if (!why.empty()) {
                    print_line("[-] Not learned: " + why);
                    return py::none();
                }
            }
            print_line("[==] Assigning Training for correct label: ");
            return answer;
        }
    }
}

// Asks for a label only when the confidence is below the threshold and supervised_learning is on,
// then passes the label to _learn_from_feedback. Both dialogue and lesson are called through self.
// The return value is false on each path, so it does not tell whether something was learned.
bool analyze_with_feedback(py::object self, py::object details, py::object input_text, py::object mlp_probs,
                           py::object trans_probs, py::object attn_weights, py::object explanation,
                           py::object batch_size, py::object auto_ask) {
    py::object threshold = threshold_of(self);
    // A pipeline threshold of exactly 0.0 would let no confidence count as uncertain, so the
    // explainer's own value takes over: with its initial 0.2, a confidence of 0.12 leads to a
    // question.
    if (py_eq(threshold, py::float_(0.0))) threshold = self.attr("uncertainty_threshold");
    if (py_lt(item(details, "final_confidence"), threshold) && truthy(self.attr("supervised_learning"))) {
        py::object feedback = self.attr("_ask_for_feedback")(input_text, details, explanation);
        if (truthy(feedback)) {
            print_line("[📚] Received feedback: '" + shown(input_text) + "' should be '" + shown(feedback) + "'");
            print_line("[=] Supervised learning took many trials to get right. This is normal. Please be patient as "
                       "the model updates continously each label request...");
            self.attr("_learn_from_feedback")(input_text, feedback, details, batch_size);
            // One lesson switches the questions off until someone sets the flag again. It is set
            // after the lesson, so a lesson that throws leaves the questions on.
            py::setattr(self, "supervised_learning", py::bool_(false));
        }
    }
    return false;
}

// Rows of 2-D float64 arrays stacked under each other, each padded with zero columns to
// `width` (rows wider than `width` are refused; callers pass the widest width).
py::array stack_padded(const std::vector<darr> &parts, py::ssize_t width) {
    py::ssize_t rows = 0;
    for (const darr &p : parts) rows += p.shape(0);
    darr out = new_array({rows, width});
    double *dst = out.mutable_data();
    // The copies below write only each part's own columns, so this fill is what makes the padding
    // zero. Parts of 1x3 and 2x5 at width 5 give 3x5, with two zeros ending the first row.
    std::fill(dst, dst + rows * width, 0.0);
    for (const darr &p : parts) {
        const py::ssize_t r = p.shape(0), c = p.shape(1);
        for (py::ssize_t i = 0; i < r; ++i) std::memcpy(dst + i * width, p.data() + i * c, sizeof(double) * c);
        dst += r * width;
    }
    return out;
}

// Trains the focused MLP on all buffered corrections at once. Each entry holds feature rows at
// index 0 and target rows at index 1; both lists are filled in the same pass, so their order
// matches. An empty buffer returns without touching the pipeline.
void batch_train_from_feedback(py::object self) {
    py::object buffer = self.attr("feedback_buffer");
    const auto n = py::len(buffer);
    if (n == 0) return;
    print_line("\n🔄 Batch training on " + std::to_string(n) + " feedback examples...");
    py::object pipeline = pipeline_of(self);
    std::vector<darr> xs, ys;
    // The output width starts at the number of known classes, so a new network can answer each of
    // them even when the buffered targets are narrower.
    py::ssize_t max_x = 0, max_y = class_count(pipeline);
    for (py::handle entry : buffer) {
        py::object e = py::reinterpret_borrow<py::object>(entry);
        xs.push_back(array_arg(e[py::int_(0)], "feature rows", 2));
        ys.push_back(array_arg(e[py::int_(1)], "target rows", 2));
        max_x = std::max<py::ssize_t>(max_x, xs.back().shape(1));
        max_y = std::max<py::ssize_t>(max_y, ys.back().shape(1));
    }
    py::array X = stack_padded(xs, max_x);

    py::object model3 = pipeline.attr("model3");
    py::object focused = pipeline.attr("focused_mlp");
    // Built only when empty; a network that already has layers keeps them and their widths.
    if (py::len(focused.attr("layers")) == 0) {
        // The pipeline makes the focused MLP empty: give it the main MLP's hidden sizes over
        // this batch's widths.
        py::object dense = pkg_attr("Dense");
        py::list layers(model3.attr("layers"));
        py::object prev = py::int_(max_x);
        // Copies all layers but the last, whose size is the main MLP's output. With outputs 64,
        // 32, 4, 12 features and 5 classes, the result is 12 to 64 to 32 to 5, seeded 0, 1, 2.
        // Writing i + 1 < size avoids the unsigned wraparound that size - 1 would have on an empty
        // list.
        for (py::size_t i = 0; i + 1 < layers.size(); ++i) {
            py::object units = layers[i].attr("output_size");
            focused.attr("add")(dense(prev, units, py::arg("seed") = i, py::arg("activation") = "relu"));
            prev = units;
        }
        focused.attr("add")(dense(prev, py::int_(max_y), py::arg("seed") = layers.size() ? layers.size() - 1 : 0,
                                  py::arg("activation") = py::none()));
    }

    // The buffered corrections, beside rows of the classes the models know, until they answer.
    std::vector<py::ssize_t> idx;
    // Turns each target row into the position of its largest value, the first one on a tie: 0, 0,
    // 1, 0 gives class 2. The rows are walked in the order in which X was stacked, so idx[r]
    // belongs to row r of X.
    for (const darr &t : ys)
        for (py::ssize_t r = 0; r < t.shape(0); ++r)
            idx.push_back(std::max_element(t.data() + r * t.shape(1), t.data() + (r + 1) * t.shape(1)) -
                          (t.data() + r * t.shape(1)));
    const Lesson lesson = learn_beside_known(pipeline, focused, X, idx);
    // Returns before the buffer is replaced, so refused corrections stay for a later attempt.
    if (lesson.outcome == Lesson::Refused) {
        print_line("[-] Batch training did not train on the buffered corrections (" + lesson.why +
                   "); nothing changed");
        return;
    }
    print_line(lesson.line);
    // Every outcome other than a refusal empties the buffer, including a lesson that reached its
    // bound. A new list is assigned, so code still holding the old one keeps its entries.
    py::setattr(self, "feedback_buffer", py::list());
    // Rows that already answered their labels train zero epochs; then only the lesson's own line
    // is printed.
    if (lesson.trained()) print_line("[✅] Batch training complete");
}

}  // namespace

void def_feedback_dialogue(ExplainerClass &cls) {
    cls.def("draw_bar", &draw_bar, py::arg("value"), py::arg("max_width") = 20,
            cim::doc("draw_bar(self, value, max_width=20)"), py::call_guard<cim::NativeRoad>());
    // Called between the two bindings so that _learn_from_feedback takes its place right after
    // draw_bar in the class namespace.
    def_learning(cls);
    cls.def("_batch_train_from_feedback", &batch_train_from_feedback, cim::doc("_batch_train_from_feedback(self)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_ask_for_feedback", &ask_for_feedback, py::arg("text"), py::arg("result"), py::arg("explanation"),
            cim::doc("_ask_for_feedback(self, text, result, explanation)"), py::call_guard<cim::NativeRoad>());
    cls.def("analyze_with_feedback", &analyze_with_feedback, py::arg("details"), py::arg("input_text"),
            py::arg("mlp_probs"), py::arg("trans_probs"), py::arg("attn_weights"), py::arg("explanation"),
            py::arg("batch_size") = 2, py::arg("auto_ask") = true,
            cim::doc("analyze_with_feedback(self, details, input_text, mlp_probs, trans_probs, attn_weights, "
                     "explanation, batch_size=2, auto_ask=True)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::explain
