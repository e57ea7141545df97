// Member weights measured on labelled rows: each member (Transformer, MLP, LSTM) answers the
// rows, and the blend of fixed weights that classifies most of them right is kept on the
// predictor as `member_weights`. The combiners then follow measured skill instead of
// heuristics, so a weak member cannot outvote a strong one.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "prediction/ensemble/ensemble.hpp"
#include "prediction/ensemble/ensemble_kernels.hpp"
#include "pipeline/training/member_weights.hpp"

namespace cim::ensemble {

using training::choose_member_weights;
using training::labels_of;
using training::member_hits;
using training::member_rows;
using training::MemberChoice;



py::object fit_member_weights(py::object self, py::object input_ids, py::object X_mlp, py::object y_true) {
    py::object pipeline = pipeline_of(self);
    py::object X = numpy().attr("asarray")(X_mlp, py::arg("dtype") = "float64");
    // Weights measured on rows that are not finite would weigh the members by nothing.
    for (auto [v, name] :
         {std::pair<py::handle, const char *>{input_ids, "input_ids"}, {X, "X_mlp"}, {y_true, "y_true"}})
        require_finite(v, name, kTrainsOnFinite);
    if (py::cast<int>(X.attr("ndim")) == 1) X = X.attr("reshape")(1, -1);
    const Index n = Index(py::len(X));
    if (n == 0) throw py::value_error("fit_member_weights needs at least one labelled row, got 0");
    std::vector<Index> labels = labels_of(y_true, n);

    // Each member answers on its own; a member that cannot answer gets no weight.
    py::object mlp_probs = pipeline.attr("model3").attr("forward")(X);
    const Index c = as_rows(mlp_probs).shape(1);
    py::object trans_probs = py::none(), lstm_probs = py::none();
    py::object model2 = py::getattr(pipeline, "model2", py::none());
    py::object err;
    if (!model2.is_none()) {
        if (!guarded(
                [&] {
                    py::object kind = py::getattr(model2, "input_kind", py::none());
                    if (PyUnicode_Check(kind.ptr()) && kind.cast<std::string>() == "features") {
                        py::object seq = pipeline.attr("_features_to_sequence")(
                            X, py::arg("d_model") = py::getattr(model2, "d_model", py::none()));
                        trans_probs = unpack(model2.attr("forward")(seq, py::arg("embedded") = true), 2)[0];
                    } else if (!input_ids.is_none()) {
                        trans_probs = unpack(model2.attr("forward")(input_ids, py::arg("embedded") = false), 2)[0];
                    }
                },
                err))
            print_line("[-] Transformer left out of the ensemble weights: " + pystr(err));
    }
    // An LSTM engine that was never trained (the pipeline's LSTM is off) is simply not a
    // member here: asking it would report it as a fault.
    py::object engine = py::getattr(pipeline, "lstm_engine", py::none());
    const bool lstm_ready = !engine.is_none() && !py::getattr(engine, "residual_std", py::none()).is_none();
    if (lstm_ready && !guarded([&] { lstm_probs = unpack(self.attr("_get_lstm_probs")(input_ids, X), 2)[0]; }, err))
        lstm_probs = py::none();

    std::vector<double> t = member_rows(trans_probs, n, c), m = member_rows(mlp_probs, n, c),
                        l = member_rows(lstm_probs, n, c);
    if (m.empty()) throw py::value_error("the MLP gave no probability rows for the labelled rows");
    std::vector<const double *> rows = {t.empty() ? nullptr : t.data(), m.data(), l.empty() ? nullptr : l.data()};

    MemberChoice choice;
    {
        MaybeRelease nogil;
        choice = choose_member_weights({rows[0], rows[1], rows[2]}, n, c, labels);
    }
    const Index labelled = choice.labelled;
    const double *best = choice.weights.data();
    auto accuracy = [&](const double *r) -> py::object {
        if (!r || labelled == 0) return py::none();
        return py::float_(double(member_hits(r, n, c, labels)) / double(labelled));
    };
    py::dict weights;
    weights["transformer"] = py::float_(best[0]);
    weights["mlp"] = py::float_(best[1]);
    weights["lstm"] = py::float_(best[2]);
    py::dict measured;
    measured["transformer"] = accuracy(rows[0]);
    measured["mlp"] = accuracy(rows[1]);
    measured["lstm"] = accuracy(rows[2]);
    measured["ensemble"] = labelled ? py::object(py::float_(double(choice.hits) / double(labelled))) : py::none();
    py::setattr(self, "member_weights", weights);
    py::setattr(self, "member_accuracy", measured);
    print_line("[=] Ensemble member weights from " + std::to_string(labelled) + " labelled rows: " + pystr(weights));
    return weights;
}

}  // namespace cim::ensemble
