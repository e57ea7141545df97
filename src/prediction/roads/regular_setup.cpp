// Regular road, first phase: the request is bound to the pipeline, the targets prepared and
// the model input built. The caller's rows are predicted as given: no split, no rescaling.
#include "prediction/roads/regular_road.hpp"

#include "models/mlp/mlp.hpp"

namespace cim::roads {

void RegularRoad::setup() {
    print_line("\n[🚀] Regular Prediction Initiated...");
    pipeline = attr_of(self, "pipeline");
    mlp::refuse_untrained(py::getattr(pipeline, "model3", py::none()));
    pipeline.attr("titles") = titles;
    pipeline.attr("labels") = label_map;
    reverse_map = reverse_of(label_map);
    num_classes = pipeline.attr("_get_num_classes")("label_map"_a = label_map);
    no_words = all_without_words(titles);
    if (no_words) return;  // nothing for the features, the ids or the LSTM to read

    if (!titles.is_none() && !rules.is_none()) {
        print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " titles with " +
                   std::to_string(py::len(rules)) + " length of rules.");
        // A (text, expected label) pair contributes its text only: the label must not reach the features.
        py::list texts = title_texts(titles);
        streamed = may_stream();
        if (streamed) {
            print_line("[🔄] Creating automatic X samples because X is not provided manually.");
            dataset = py::list();  // filled run by run
        } else if (X.is_none() || y.is_none()) {
            print_line("[🔄] Creating automatic X samples because X is not provided manually.");
            py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
            dataset = prepared[0];
            X_gen = prepared[1];
            // Labels by rules need rules: without any, y stays unknown and the titles are
            // hashed once (above), not again for a labelling that cannot match.
            if (py::len(rules) > 0) {
                py::tuple built =
                    unpack(pipeline.attr("mlp_training_features")(rules, dataset, "label_map"_a = map_copy(label_map)), 4);
                y = built[1];
            }
        } else {
            py::tuple prepared = unpack(pipeline.attr("data_preparation")(texts, label_map), 2);
            dataset = prepared[0];
        }
    }

    // The target checks cover the whole y, since every row given is predicted.
    if (!X.is_none() && !y.is_none() && needs_onehot(self, pipeline, y)) y = encode_onehot(y, label_map, num_classes);

    ids_from_titles = !dataset.is_none();
    if (ids_from_titles)
        input_ids = title_ids(pipeline, titles);
    else
        input_ids = pipeline.attr("_features_to_sequence")(X);
    if (X.is_none()) X = X_gen;
    if (streamed) {
        // The LSTM's rows reach no record of a titled call, so a long list does not ask for them.
        use_embedded = true;  // the title ids above
        return;
    }
    use_embedded = PyList_Check(input_ids.ptr()) || py::isinstance(input_ids, numpy().attr("ndarray"));

    py::object cache = attr_of(pipeline, "cache");
    if (truthy(cache) && cache.contains(py::str("label_bins"))) {
        print_line("[=] label_bins cache found!");
        py::object label_bins = cache[py::str("label_bins")];
        if (X_gen.is_none()) X_gen = X;
        py::tuple got = unpack(
            attr_of(pipeline, "ensemble").attr("_get_lstm_probs")(input_ids, X_gen, "label_bins"_a = label_bins), 2);
        lstm_probs = got[0];
    } else {
        lstm_probs = py::none();
    }
}

}  // namespace cim::roads
