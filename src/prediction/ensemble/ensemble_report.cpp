// Single prediction through the explainer, the batch explanation and the credibility
// summary that prints the batch report and saves the attention memory.
#include <cmath>
#include <limits>
#include <string>

#include "core/pairs.hpp"
#include "prediction/ensemble/ensemble.hpp"

namespace cim::ensemble {
namespace {

bool is_ndarray(py::handle v) { return py::isinstance(v, numpy().attr("ndarray")); }

// Number of samples in a probability array: its rows, or one for a single row.
Index sample_rows(py::handle probs) {
    py::object a = is_ndarray(probs) ? py::reinterpret_borrow<py::object>(probs) : numpy().attr("asarray")(probs);
    const long nd = py::cast<long>(a.attr("ndim"));
    if (nd == 0) return 1;
    if (nd == 1) return 1;
    return Index(py::len(a));
}

// Sample i of a batch value, keeping the batch axis: probability rows and attention alike.
py::object sample_of(py::handle v, Index i) {
    if (v.is_none() || PyFloat_Check(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    py::object a = py::reinterpret_borrow<py::object>(v);
    if (is_ndarray(a) && py::cast<long>(a.attr("ndim")) == 1) return a.attr("reshape")(1, -1);
    return a[py::slice(i, i + 1, 1)];
}

}  // namespace

py::dict predict_single(py::object self, py::object text, py::object mlp_probs, py::object trans_probs,
                        py::object attn_weights, py::object show_explanation, py::object batch_size) {
    py::object cache = pipeline_of(self).attr("cache");
    py::object explainer = self.attr("explainer");
    py::object answer;
    if (!cache.is_none() && truthy(cache.attr("__contains__")("lstm_result")))
        answer = explainer.attr("_get_prediction_details")(text, mlp_probs, trans_probs, attn_weights,
                                                          py::arg("lstm_result") = cache["lstm_result"],
                                                          py::arg("batch_size") = batch_size);
    else
        answer = explainer.attr("_get_prediction_details")(text, mlp_probs, trans_probs, attn_weights,
                                                          py::arg("batch_size") = batch_size);
    py::tuple pair = unpack(answer, 2);
    py::object details = pair[0];
    py::dict out;
    out["prediction"] = details["final_label"];
    out["confidence"] = details["final_confidence"];
    out["explanation"] = pair[1];
    out["details"] = details;
    return out;
}

py::list explainability_prediction_batch(py::object self, py::object texts, py::object mlp_probs,
                                         py::object trans_probs, py::object attn_weights,
                                         py::object show_explanation) {
    py::list items(texts);
    const Index n = Index(py::len(items));
    py::list results;
    if (n == 0) return results;
    // Text i is explained with its own sample of each array; a labelled (title, label) pair,
    // as the pipeline keeps its training texts, is explained by its title.
    const Index rows = sample_rows(trans_probs);
    if (rows != n)
        throw py::value_error(std::to_string(n) + " texts for " + std::to_string(rows) + " prediction rows");
    for (Index i = 0; i < n; ++i) {
        py::object result = self.attr("predict_single")(title_of(items[i]), sample_of(mlp_probs, i),
                                                        sample_of(trans_probs, i), sample_of(attn_weights, i),
                                                        show_explanation);
        results.append(result);
        say({py::str("[+] Explanation: "), result["explanation"]});
    }
    return results;
}

py::object credibility_summarized_prediction(py::object self, py::object input_ids, py::object mlp_probs,
                                             py::object trans_probs, py::object attn_weights, py::object type) {
    py::object pipeline = pipeline_of(self);
    py::object texts = py::none();
    if (PyUnicode_Check(type.ptr()) && type.equal(py::str("Transformer"))) {
        py::tuple found = unpack(self.attr("attention_memory_gate")(py::none(), input_ids), 4);
        texts = found[0];
        // A miss returns no stored rows: the batch keeps the arrays it came with.
        if (!found[2].is_none()) {
            mlp_probs = found[1];
            trans_probs = found[2];
            attn_weights = found[3];
        }
        if (texts.is_none() || py::len(texts) == 0) texts = pipeline.attr("texts");
    } else {
        texts = pipeline.attr("texts");
    }
    Index n_texts = texts.is_none() ? 0 : Index(py::len(texts));
    const Index rows = sample_rows(trans_probs);
    // A prediction road names the texts of the rows it is asking about when the last
    // encoding was of other texts.
    if (n_texts != rows) {
        py::object own = py::getattr(pipeline, "_row_texts", py::none());
        if (PyList_Check(own.ptr()) && Index(py::len(own)) == rows) {
            texts = own;
            n_texts = rows;
        }
    }
    // No texts known (a pipeline trained on feature rows): there is nothing to explain by.
    if (n_texts != rows) {
        print_line("[-] Explainability report skipped: " + std::to_string(n_texts) + " texts for " +
                   std::to_string(rows) + " prediction rows");
        return py::none();
    }
    py::list results = self.attr("explainability_prediction_batch")(texts, mlp_probs, trans_probs, attn_weights);
    py::dict distribution;
    double total = 0.0;
    for (py::handle r : results) {
        py::object label = r["prediction"];
        distribution[label] = py::int_(py::cast<long>(distribution.attr("get")(label, 0)) + 1);
        total += as_double(r["confidence"]);
    }
    const Index n = Index(py::len(results));
    const double mean = n > 0 ? total / double(n) : std::numeric_limits<double>::quiet_NaN();
    print_line("\n📊 Batch Summary:");
    print_line("   Total: " + std::to_string(n) + " predictions");
    print_line("   Avg Confidence: " + pyformat(py::float_(mean), ".1%"));
    say({py::str("   Distribution: "), distribution});
    self.attr("modular_attention_saving")(input_ids, texts, mlp_probs, trans_probs, attn_weights);
    return py::none();
}

}  // namespace cim::ensemble
