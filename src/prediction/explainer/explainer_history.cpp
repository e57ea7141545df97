// Decision history queries: the recent-decisions report, one stored explanation, the
// comparison of two decisions and the uncertain-decision listing.
#include <string>

#include "prediction/explainer/explainer.hpp"

namespace cim::explain {
namespace {

// Takes the tail of the history by building the Python slice [-limit:]. A limit of 10 gives the
// last ten entries in stored order, and a limit larger than the history gives all of them.
py::list get_decision_history(py::object self, py::object limit) {
    py::object history = self.attr("decision_history");
    PyObject *neg = PyNumber_Negative(limit.ptr());
    if (!neg) throw py::error_already_set();
    py::object start = py::reinterpret_steal<py::object>(neg);
    // The end and step are None, as in history[start:]. The history must therefore support
    // slicing, as a list does; a deque would raise here.
    PyObject *sl = PySlice_New(start.ptr(), Py_None, Py_None);
    if (!sl) throw py::error_already_set();
    py::object selected = history[py::reinterpret_steal<py::object>(sl)];
    py::list out;
    // Counts within the selected tail, not within the whole history. With 25 decisions and a limit
    // of 10, id 0 is the entry at history position 15.
    long i = 0;
    for (py::handle entry : selected) {
        py::dict summary;
        summary["id"] = py::int_(i);
        summary["timestamp"] = item(entry, "timestamp");
        summary["input"] = item(entry, "input");
        summary["prediction"] = item(entry, "prediction");
        summary["confidence"] = item(entry, "confidence");
        out.append(summary);
        // The heading is printed once for each entry, so an empty selection prints nothing and
        // returns an empty list.
        print_line("=== DECISION HISTORY REPORT ===");
        print_line("[=] ID: " + std::to_string(i));
        print_line("[=] Timestamp: " + shown(summary["timestamp"]));
        print_line("[=] Processed Input: " + shown(summary["input"]));
        print_line("[=] Prediction: " + shown(summary["prediction"]));
        print_line("[=] Confidence: " + shown(summary["confidence"]));
        ++i;
    }
    return out;
}

// Gives the explanation stored with one decision, read back as it was recorded and not computed
// again.
py::object explain_decision(py::object self, py::object idx) {
    py::object history = self.attr("decision_history");
    const auto n = static_cast<std::int64_t>(py::len(history));
    const std::int64_t i = as_index(idx);
    // Accepts the indices a Python list accepts, negative ones counting from the end. With 3
    // decisions, -3 to 2 are valid, while 3 and -4 give the message below; an empty history has no
    // valid index.
    if (i >= -n && i < n) return item(history[py::int_(i)], "explanation");
    return py::str("Decision not found");
}

// Builds a text report on how confidence moved from the first chosen decision to the second. The
// wording treats idx1 as the earlier one, but the order of the two indices is not checked.
py::str compare_decisions(py::object self, py::object idx1, py::object idx2) {
    py::object history = self.attr("decision_history");
    if (py::len(history) < 2) return py::str("Need at least two decisions to compare");
    // Only the length is checked above. An index outside the history raises from this lookup,
    // unlike in explain_decision, which answers with a message.
    py::object d1 = history[idx1];
    py::object d2 = history[idx2];
    py::object c1 = item(d1, "confidence"), c2 = item(d2, "confidence");
    const bool up = py_gt(c2, c1);
    // Formatted once and used both in the detail lines and in the closing summary, so the figures
    // agree. A confidence of 0.8734 appears as 87.3%.
    const std::string p1 = pyformat(c1, ".1%"), p2 = pyformat(c2, ".1%");
    py::list lines;
    lines.append(py::str("🔄 Ensemble Decision Comparison"));
    lines.append(py::str("===================================="));
    lines.append(py::str("[<] Ensemble Earlier Decision:"));
    lines.append((Text() << "[+] Input: " << item(d1, "input")).str());
    lines.append((Text() << "[+] Detail Focus: " << item(d1, "prediction") << " (" + p1 + ")").str());
    lines.append(py::str("🧠 Ensemble Later Decision:"));
    lines.append((Text() << "[=] Input: " << item(d2, "input")).str());
    lines.append((Text() << "[=] Detail Focus: " << item(d2, "prediction") << " (" + p2 + ")").str());
    lines.append(py::str("🔬 Ensemble Learning Progress: "));
    lines.append(py::str(std::string("• Confidence ") + (up ? "increased" : "decreased") + " from " + p1 + " to " + p2));
    lines.append(py::str(std::string("• The model is becoming ") + (up ? "more" : "less") + " certain"));
    return join_lines(lines);
}

// Examines the one result it is given and returns a list holding its record, or an empty list when
// the result is confident enough.
py::list get_uncertain_predictions(py::object self, py::object result) {
    py::list uncertain;
    // The comparison is strict, so a confidence exactly equal to the threshold does not count as
    // uncertain.
    if (py_lt(item(result, "final_confidence"), self.attr("uncertainty_threshold"))) {
        py::dict rec;
        rec["text"] = item(result, "input_text");
        rec["prediction"] = item(result, "final_label");
        rec["confidence"] = item(result, "final_confidence");
        rec["attention_quality"] = item(result, "attention_quality");
        uncertain.append(rec);
    }
    // Puts the lowest confidence first. The limit of ten below applies to the printed lines, not
    // to the returned list.
    uncertain.attr("sort")(py::arg("key") = py::module_::import("operator").attr("itemgetter")("confidence"));
    print_line("\n🔍 Found " + std::to_string(uncertain.size()) + " uncertain predictions:");
    for (py::size_t i = 0; i < uncertain.size() && i < 10; ++i) {
        py::object rec = uncertain[i];
        print_line("   • '" + shown(item(rec, "text")) + "' → " + shown(item(rec, "prediction")) + " (" +
                   pyformat(item(rec, "confidence"), ".1%") + ")");
    }
    return uncertain;
}

}  // namespace

void def_uncertain(ExplainerClass &cls) {
    cls.def("get_uncertain_predictions", &get_uncertain_predictions, py::arg("result"),
            cim::doc("get_uncertain_predictions(self, result)"), py::call_guard<cim::NativeRoad>());
}

// The defaults select the newest decision for an explanation and the last two for a comparison,
// older one first, which matches the report's earlier and later headings.
void def_history(ExplainerClass &cls) {
    cls.def("explain_decision", &explain_decision, py::arg("idx") = -1, cim::doc("explain_decision(self, idx=-1)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("compare_decisions", &compare_decisions, py::arg("idx1") = -2, py::arg("idx2") = -1,
            cim::doc("compare_decisions(self, idx1=-2, idx2=-1)"), py::call_guard<cim::NativeRoad>());
}

void def_history_report(ExplainerClass &cls) {
    cls.def("get_decision_history", &get_decision_history, py::arg("limit") = 10,
            cim::doc("get_decision_history(self, limit=10)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::explain
