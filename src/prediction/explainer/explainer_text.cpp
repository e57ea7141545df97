// The decision's explanation text, section by section, and the console frame it is shown in.
#include <string>

#include "prediction/explainer/explainer.hpp"

namespace cim::explain {
namespace {

// `default` when the record has no entry or holds None for it (a decision without
// attention weights has no attention scores).
py::object score_or(py::handle details, const char *key, double fallback) {
    // The fallback given to get_or covers a missing key but not a stored None, hence the second
    // test.
    py::object v = get_or(details, key, py::float_(fallback));
    return v.is_none() ? py::object(py::float_(fallback)) : v;
}

// str.join accepts only strings, so a non-string element raises TypeError; an empty list gives an
// empty string.
py::str joined(py::handle words) { return py::str(", ").attr("join")(words); }

// Appends lines in display order, joins them, then returns the text with the confidence notes and
// the model comparison. The label, confidence, geometry, MLP, transformer and agreement entries
// are read without a fallback, the transformer entry even when its section is switched off; the
// LSTM entry and the attention scores may be absent.
py::tuple generate_explanation(py::object self, py::object details) {
    py::list lines;
    auto add = [&](const py::str &line) { lines.append(line); };
    auto lit = [&](const char *line) { lines.append(py::str(line)); };

    py::object final_label = item(details, "final_label");
    py::object final_conf = item(details, "final_confidence");
    add((Text() << "📌 Decision: I think my prediction is: **" << final_label << "**").str());
    add((Text() << "[=] Confidence Degree: " << final_conf << "\n").str());

    py::object geo = item(details, "geometric_features");
    py::object mlp = item(details, "mlp");
    lit("🧠 Geometric MLP Reasoning:");
    // Slicing tolerates a short or empty list, so an unfitted vectorizer leaves the detail blank
    // instead of failing.
    py::object dominant = item(geo, "dominant_features")[py::slice(0, 3, 1)];
    add((Text() << "   • Detected Detail: " << joined(dominant)).str());
    add(py::str("   • Geometric complexity signature: " + pyformat(item(geo, "anisotropy"), ".3f")));
    add(py::str("   • Energy: signature " + pyformat(item(geo, "feature_energy"), ".3f")));
    // + binds tighter than <<, so the literals and the formatted percentage become one string
    // before it is streamed.
    add((Text() << "   • Confidence Focus: " + pyformat(item(mlp, "confidence"), ".1%") + " to → " << item(mlp, "label")).str());

    py::object lstm = get_or(details, "lstm", py::none());
    if (!lstm.is_none()) {
        py::object stability = item(lstm, "gate_stability");
        // The 0.6 limit is repeated in lstm_line and in the agreement branch; change all of them
        // together or the sections will contradict each other about the same gate.
        const bool stable = py_gt(stability, 0.6);
        lit("\n⏳ LSTM Memory Reasoning:");
        add(py::str("   • MC Dropout Confidence: " + pyformat(item(lstm, "mc_confidence"), ".1%") + " (spread: ±" +
                    pyformat(item(lstm, "mc_std"), ".4f") + ")"));
        add(py::str("   • Gate Stability: " + pyformat(stability, ".1%") + " (" +
                    (stable ? "stable memory" : "actively rewriting memory — uncertain transition") + ")"));
        py::object interval = item(lstm, "interval");
        add(py::str("   • Prediction Interval: [" + pyformat(interval[py::int_(0)], ".4f") + ", " +
                    pyformat(interval[py::int_(1)], ".4f") + "]"));
        add(py::str("   • Overall LSTM Confidence: " + pyformat(item(lstm, "overall"), ".1%")));
        py::object dominant_label = item(lstm, "dominant_label");
        if (truthy(dominant_label))
            add((Text() << "   • Strongest Sequence Signal: " << dominant_label
                        << " (" + pyformat(item(lstm, "dominant_prob"), ".1%") + ")")
                    .str());
    }

    // The switch comes from the pipeline, not the record. It decides both whether the transformer
    // section appears and which wording a disagreement gets.
    const bool use_transformer = truthy(pipeline_of(self).attr("use_transformer"));
    py::object transformer = item(details, "transformer");
    if (use_transformer) {
        lit("\n🌀 Transformer Reasoning:");
        py::object words = item(transformer, "attention_words");
        if (truthy(words)) add((Text() << "   • Focused on: '" << joined(words) << "'").str());
        // A None quality is shown here as 0.5, while confidence_note leaves its remark out for the
        // same record.
        add((Text() << "   • Attention quality: " << score_or(details, "attention_quality", 0.5)).str());
        // This is the record's own top-level anisotropy, separate from the TF-IDF one held in the
        // geometric features.
        add(py::str("   • Attention anisotropy: " + pyformat(score_or(details, "anisotropy", 0.5), ".3f")));
        add((Text() << "   • Confidence Focus: " + pyformat(item(transformer, "confidence"), ".1%") + " to → "
                    << item(transformer, "label"))
                .str());
    }

    // Truthiness also rules out an empty dict. lstm_line indexes the record, so it may be called
    // only when this flag is set.
    const bool has_lstm = truthy(lstm);
    auto lstm_line = [&] {
        py::object stability = item(lstm, "gate_stability");
        return py::str(std::string("   LSTM ") + (py_gt(stability, 0.6) ? "reinforces" : "is uncertain about") +
                       " the sequence context (gate stability: " + pyformat(stability, ".1%") + ")");
    };
    auto weighting_line = [&] {
        return (Text() << "   I weighted them with " + pyformat(final_conf, ".1%") + " confident in " << final_label).str();
    };
    // Three endings are possible: agreement, disagreement with the transformer in use, and
    // disagreement without it, where the LSTM is quoted in its place. Both disagreement endings
    // close with the weighted final confidence.
    if (truthy(item(details, "agreement"))) {
        lit("\n✅ Models Agreed:");
        lit("   Both geometric and contextual analysis point to the same conclusion");
        // The flag comes first so that a None record is never indexed.
        if (has_lstm && py_gt(item(lstm, "gate_stability"), 0.6))
            lit("[=+=] LSTM memory is stable — sequence history supports this decision");
        else
            lit("[!] LSTM Uncertain - Sequence history does not supports this decision");
    } else if (use_transformer) {
        lit("\n⚠️ Models Disagreed:");
        add((Text() << "   Geometric MLP Focusing on → " << item(mlp, "label") << " detail").str());
        add((Text() << "   Transformer Focusing on → " << item(transformer, "label") << " detail").str());
        if (has_lstm) add(lstm_line());
        add(weighting_line());
    } else {
        lit("🌀 Supporting Argument From LSTM:");
        if (has_lstm) add(lstm_line());
        add((Text() << "   Geometric MLP Focusing on → " << item(mlp, "label") << " detail").str());
        add(weighting_line());
    }

    // Applies whether or not the models agreed, and strictly below the limit: 0.59 adds the note,
    // 0.6 does not.
    if (py_lt(final_conf, 0.6)) {
        lit("\n🤔 Uncertainty Note:");
        add((Text() << "   I'm not very confident about this prediction || Confidence: " << final_conf).str());
        lit("   • This pattern is unusual in my training data");
        lit("   • More same examples would help me learn enough pattern");
    }

    lit("\n🔬 Geometric Signature:");
    add(py::str("   • CME Signature: " + pyformat(item(geo, "CME"), ".4f")));
    add(py::str("   • Anisotropy Signature: " + pyformat(item(geo, "anisotropy"), ".4f")));

    py::str explanation = join_lines(lines);
    // Both methods are looked up on self, so a Python subclass can override them. They run after
    // the text is joined, and an exception from either means no tuple is returned.
    py::object confidence = self.attr("explain_confidence")(details);
    py::object comparison = self.attr("compare_decisions")();
    return py::make_tuple(explanation, confidence, comparison);
}

// Prints the text between rules 80 characters wide, with an empty line first to set the frame
// apart from earlier output.
void display_explanation(py::object self, py::object explanation) {
    const std::string rule(80, '=');
    print_line("\n" + rule);
    print_line("🤖 AI EXPLANATION");
    print_line(rule);
    print_line(shown(explanation));
    print_line(rule);
}

}  // namespace

// The generated text depends on explain_confidence and compare_decisions being reachable on the
// same object, so registering these two methods alone is not enough for _generate_explanation to
// work.
void def_explanation_text(ExplainerClass &cls) {
    cls.def("_generate_explanation", &generate_explanation, py::arg("details"),
            cim::doc("_generate_explanation(self, details)"), py::call_guard<cim::NativeRoad>());
    cls.def("_display_explanation", &display_explanation, py::arg("explanation"),
            cim::doc("_display_explanation(self, explanation)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::explain
