// Member weights measured on labelled rows: each member (Transformer, MLP, LSTM) answers the
// rows, and the blend of fixed weights that classifies most of them right is kept on the
// predictor as `member_weights`. The combiners then follow measured skill instead of
// heuristics, so a weak member cannot outvote a strong one.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "prediction/ensemble/ensemble.hpp"
#include "prediction/ensemble/ensemble_kernels.hpp"
#include "prediction/ensemble/member_weights.hpp"

namespace cim::ensemble {

std::vector<Index> labels_of(py::handle y_true, Index n) {
    darr y = f64(y_true);
    std::vector<Index> labels(std::size_t(n), Index(-1));
    if (y.ndim() == 1) {
        if (y.shape(0) != n)
            throw py::value_error("y_true has " + std::to_string(y.shape(0)) + " labels for " + std::to_string(n) +
                                  " rows");
        for (Index i = 0; i < n; ++i) {
            const double v = y.data()[i];
            labels[std::size_t(i)] = std::isfinite(v) && v >= 0 ? Index(v) : Index(-1);
        }
        return labels;
    }
    if (y.ndim() != 2 || y.shape(0) != n)
        throw py::value_error("y_true must hold one label or one row per sample (" + std::to_string(n) + "), got shape " +
                              pystr(py::tuple(y.attr("shape"))));
    row_labels(y.data(), n, y.shape(1), labels.data());
    return labels;
}

std::vector<double> member_rows(py::handle probs, Index n, Index c) {
    if (probs.is_none()) return {};
    darr a = as_rows(probs);
    if (a.ndim() != 2 || a.shape(0) != n) return {};
    std::vector<double> out(std::size_t(n * c), 0.0);
    const Index w = std::min<Index>(a.shape(1), c);
    for (Index i = 0; i < n; ++i)
        for (Index k = 0; k < w; ++k) {
            const double v = a.data()[i * a.shape(1) + k];
            out[std::size_t(i * c + k)] = std::isfinite(v) ? v : 0.0;
        }
    return out;
}

namespace {

struct Score {
    Index hits = 0;
    double nll = 0.0;
};

// Hits and mean negative log-likelihood of the blend wt*t + wm*m + wl*l over the labelled rows.
Score blend_score(const std::vector<const double *> &rows, const double *w, Index n, Index c,
                  const std::vector<Index> &labels) {
    Score s;
    std::vector<double> row(static_cast<std::size_t>(c), 0.0);
    for (Index i = 0; i < n; ++i) {
        const Index label = labels[std::size_t(i)];
        if (label < 0 || label >= c) continue;
        double total = 0.0;
        for (Index k = 0; k < c; ++k) {
            double v = 0.0;
            for (std::size_t m = 0; m < rows.size(); ++m)
                if (rows[m] && w[m] > 0) v += w[m] * rows[m][i * c + k];
            row[std::size_t(k)] = v;
            total += v;
        }
        Index best = 0;
        for (Index k = 1; k < c; ++k)
            if (row[std::size_t(k)] > row[std::size_t(best)]) best = k;
        s.hits += best == label;
        const double p = total > 0 ? row[std::size_t(label)] / total : 0.0;
        s.nll -= std::log(std::max(p, 1e-12));
    }
    return s;
}

}  // namespace

MemberChoice choose_member_weights(const std::array<const double *, 3> &members, Index n, Index c,
                                   const std::vector<Index> &labels) {
    const std::vector<const double *> rows(members.begin(), members.end());
    // The best single member is the baseline; a blend on a grid over the simplex (steps of 0.1)
    // replaces it only when it classifies clearly more rows right (at least two rows and 2% of
    // them), so a few rows of noise never trade the best member for a worse blend. Among such
    // blends the likelihood breaks ties of equal hits.
    Index labelled = 0;
    for (Index v : labels) labelled += v >= 0 && v < c;
    double best[3] = {0.0, 1.0, 0.0};
    Score best_score = blend_score(rows, best, n, c, labels);
    for (int member : {0, 2}) {
        if (!rows[std::size_t(member)]) continue;
        double w[3] = {0.0, 0.0, 0.0};
        w[member] = 1.0;
        const Score s = blend_score(rows, w, n, c, labels);
        if (s.hits > best_score.hits) {
            best_score = s;
            std::copy(w, w + 3, best);
        }
    }
    const Index margin = std::max<Index>(2, Index(std::ceil(0.02 * double(labelled))));
    const Index single_hits = best_score.hits;
    bool blended = false;
    for (int a = 0; a <= 10; ++a)
        for (int b = 0; a + b <= 10; ++b) {
            const double w[3] = {a / 10.0, (10 - a - b) / 10.0, b / 10.0};
            if ((w[0] > 0 && !rows[0]) || (w[2] > 0 && !rows[2])) continue;
            if (w[0] == 1.0 || w[1] == 1.0 || w[2] == 1.0) continue;  // single members: done above
            const Score s = blend_score(rows, w, n, c, labels);
            if (s.hits < single_hits + margin) continue;
            if (!blended || s.hits > best_score.hits || (s.hits == best_score.hits && s.nll < best_score.nll - 1e-9)) {
                best_score = s;
                std::copy(w, w + 3, best);
                blended = true;
            }
        }
    MemberChoice choice;
    std::copy(best, best + 3, choice.weights.begin());
    choice.hits = best_score.hits;
    choice.labelled = labelled;
    return choice;
}

bool member_weights_of(py::handle self, double &w_trans, double &w_mlp, double &w_lstm) {
    py::object stored = py::getattr(self, "member_weights", py::none());
    if (!PyDict_Check(stored.ptr())) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(stored);
    auto read = [&](const char *key) {
        if (!d.contains(key)) return 0.0;
        const double v = as_double(d[key]);
        return std::isfinite(v) && v > 0 ? v : 0.0;
    };
    w_trans = read("transformer");
    w_mlp = read("mlp");
    w_lstm = read("lstm");
    return w_trans + w_mlp + w_lstm > 0;
}

py::object fit_member_weights(py::object self, py::object input_ids, py::object X_mlp, py::object y_true) {
    py::object pipeline = pipeline_of(self);
    py::object X = numpy().attr("asarray")(X_mlp, py::arg("dtype") = "float64");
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
    if (!guarded([&] { lstm_probs = unpack(self.attr("_get_lstm_probs")(input_ids, X), 2)[0]; }, err))
        lstm_probs = py::none();

    std::vector<double> t = member_rows(trans_probs, n, c), m = member_rows(mlp_probs, n, c),
                        l = member_rows(lstm_probs, n, c);
    if (m.empty()) throw py::value_error("the MLP gave no probability rows for the labelled rows");
    std::vector<const double *> rows = {t.empty() ? nullptr : t.data(), m.data(), l.empty() ? nullptr : l.data()};

    MemberChoice choice;
    {
        py::gil_scoped_release nogil;
        choice = choose_member_weights({rows[0], rows[1], rows[2]}, n, c, labels);
    }
    const Index labelled = choice.labelled;
    const double *best = choice.weights.data();
    auto accuracy = [&](const double *r) -> py::object {
        if (!r || labelled == 0) return py::none();
        std::vector<const double *> one = {r};
        const double w[1] = {1.0};
        return py::float_(double(blend_score(one, w, n, c, labels).hits) / double(labelled));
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
