// Regular road, second phase: the Transformer's and the MLP's probabilities, the class-index
// repair, and the per-title decision (MLP class, confidence calibrated on the Transformer row).
#include <cmath>

#include "prediction/roads/regular_road.hpp"
#include "prediction/roads/roads_kernels.hpp"

namespace cim::roads {
namespace {

py::object row_or_last(py::handle rows, std::size_t i) {
    const std::size_t n = py::len(rows);
    return py::reinterpret_borrow<py::object>(rows)[py::int_(i < n ? i : n - 1)];
}

// An inference pass: dropout stays off, so the same titles get the same answer every call.
py::object infer(py::handle model2, py::handle ids, py::handle CME, bool embedded) {
    return model2.attr("forward")(ids, "CME"_a = CME, "embedded"_a = embedded, "training"_a = false);
}

}  // namespace

void RegularRoad::probabilities() {
    py::object np = numpy();
    const bool with_titles = has_items(titles);
    bool trans_ran = false;
    if (truthy(attr_of(pipeline, "use_transformer"))) {
        py::object model2 = attr_of(pipeline, "model2");
        if (!model2.is_none()) {
            trans_ran = true;
            print_line("[🔄] Using Transformer for probability calibration");
            if (with_titles) {
                bool embedded = false;
                if (reads_features(model2)) {
                    input_ids = pipeline.attr("_features_to_sequence")(X, "d_model"_a = model2.attr("d_model"));
                    embedded = true;
                } else {
                    input_ids = title_ids(pipeline, titles);
                }
                py::object CME = model2.attr("CME_Encoder")(input_ids);
                py::object err;
                py::tuple out;
                if (!guarded([&] { out = unpack(infer(model2, input_ids, CME, embedded), 2); }, err))
                    out = unpack(infer(model2, input_ids, CME, false), 2);
                trans_probs = out[0];
                attn_weights = out[1];
            } else {
                py::object CME = model2.attr("CME_Encoder")(input_ids);
                py::tuple out = unpack(infer(model2, input_ids, CME, use_embedded), 2);
                trans_probs = out[0];
                attn_weights = out[1];
            }
        }
    }
    if (!trans_ran) {
        print_line("[⚡] Using MLP only for predictions");
        trans_probs = py::none();
        attn_weights = py::none();
    }

    mlp_probs = attr_of(pipeline, "model3").attr("forward")(X, "y"_a = y);
    darr mlp = as_matrix(mlp_probs, "MLP probabilities");
    py::array_t<std::int64_t> idx = argmax_rows(mlp);
    if (as_index(num_classes) <= 0) num_classes = pipeline.attr("_get_num_classes")("mlp_probs"_a = mlp_probs);
    repair_indices(mlp.data(), static_cast<std::size_t>(mlp.shape(0)), static_cast<std::size_t>(mlp.shape(1)),
                   as_index(num_classes), idx.mutable_data());
    mlp_pred_indices = idx;

    results = py::list();
    if (!with_titles) return;
    std::size_t i = 0;
    for (py::handle title : titles) {
        (void)title;
        title_result(i++, trans_ran && !trans_probs.is_none());
    }
}

void RegularRoad::title_result(std::size_t i, bool have_trans) {
    py::object np = numpy();
    py::object title = py::reinterpret_borrow<py::object>(titles)[py::int_(i)];
    py::object display_title = title, expected = py::none();
    if (PyTuple_Check(title.ptr())) {
        display_title = title[py::int_(0)];
        if (py::len(title) >= 2) expected = title[py::int_(1)];
    }
    auto idx = mlp_pred_indices.cast<py::array_t<std::int64_t>>();
    const auto n_idx = static_cast<std::size_t>(idx.size());
    std::int64_t cls = idx.data()[i < n_idx ? i : n_idx - 1];
    const std::int64_t nc = as_index(num_classes);
    if (cls > nc - 1) cls = nc - 1;
    py::int_ mlp_class(cls);
    py::object mlp_row = row_or_last(mlp_probs, i);
    py::object mlp_confidence = mlp_row[mlp_class];
    py::object mlp_label = label_of(reverse_map, mlp_class);

    if (!anisotropy_done) {  // the same input for every title of the call
        py::object a = pipeline.attr("anisotropy_measurement")(input_ids);
        anisotropic_rate = a.is_none() ? 1.0 : 1.0 / (1.0 + std::exp(-as_double(a)));
        anisotropy_done = true;
    }

    py::object final_probs, final_confidence, trans_label = py::none(), trans_confidence = py::none();
    py::object final_idx = mlp_class;
    if (have_trans) {
        py::object trow = row_or_last(trans_probs, i);
        darr tr = darr::ensure(trow);
        if (!tr) throw py::error_already_set();
        py::int_ tcls(argmax(tr.data(), static_cast<std::size_t>(tr.size())));
        trans_confidence = trow[tcls];
        trans_label = label_of(reverse_map, tcls);
        if (truthy(use_transformer)) {
            darr calibrated = darr::ensure(np.attr("array")(trow, "dtype"_a = "float64").attr("ravel")());
            if (!lift_and_normalise(calibrated.mutable_data(), static_cast<std::size_t>(calibrated.size()), cls,
                                    anisotropic_rate)) {
                if (fallback_calibrated.is_none())
                    fallback_calibrated = pipeline.attr("_calibrate_probs")(mlp_probs, mlp_pred_indices, attn_weights,
                                                                           input_ids);
                final_probs = row_or_last(fallback_calibrated, i);
            } else {
                final_probs = calibrated;
            }
            try {
                final_confidence = final_probs[mlp_class];
            } catch (py::error_already_set &e) {
                if (!e.matches(PyExc_IndexError)) throw;
                final_confidence = py::isinstance(final_probs, numpy().attr("ndarray"))
                                       ? py::object(final_probs.attr("max")())
                                       : final_probs;
            }
            if (py::isinstance(final_confidence, numpy().attr("ndarray")))
                final_confidence = final_confidence.attr("max")();
        } else {
            final_probs = py::reinterpret_borrow<py::object>(mlp_probs)[py::int_(i)];
            final_confidence = mlp_confidence;
        }
    } else {
        final_probs = py::reinterpret_borrow<py::object>(mlp_probs)[py::int_(i)];
        final_confidence = mlp_confidence;
        trans_label = mlp_label;
        trans_confidence = mlp_confidence;
    }
    final_class_idx = final_idx;
    py::object final_label = label_of(reverse_map, final_idx);

    py::dict result;
    result["title"] = display_title;
    result["expected"] = expected;
    result["predicted"] = final_label;
    result["confidence"] = final_confidence;
    result["index"] = final_idx;
    result["mlp_prediction"] = mlp_label;
    result["mlp_confidence"] = mlp_confidence;
    if (!trans_label.is_none()) {
        result["transformer_prediction"] = trans_label;
        result["transformer_confidence"] = trans_confidence;
    }
    if (truthy(show_proba)) {
        const std::int64_t k = as_index(top_k);
        result["top_predictions"] = top_list(final_probs, reverse_map, k, true);
        // The rows the title was read from (the last one serves titles beyond the rows).
        result["mlp_top_predictions"] = top_list(mlp_row, reverse_map, k, false);
        if (!trans_probs.is_none())
            result["transformer_top_predictions"] = top_list(row_or_last(trans_probs, i), reverse_map, k, false);
    }
    results.append(result);
}

}  // namespace cim::roads
