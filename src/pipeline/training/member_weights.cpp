// Member weights measured on labelled rows (see member_weights.hpp): the blend of fixed weights
// over the members' probability rows that classifies most rows right.
#include "pipeline/training/member_weights.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/pyutil.hpp"
#include "numeric/rows.hpp"

namespace cim::training {

namespace py = pybind11;
using Index = std::ptrdiff_t;

// Accepts either one numeric label per row or a matrix with n rows. The asarray call yields a
// C-ordered float64 array, so the raw pointer can be walked row by row. A row count other than n
// throws, so a returned vector has exactly n entries.
std::vector<Index> labels_of(py::handle y_true, Index n) {
    darr y = numpy().attr("asarray")(y_true, py::arg("dtype") = "float64", py::arg("order") = "C");
    std::vector<Index> labels(std::size_t(n), Index(-1));
    if (y.ndim() == 1) {
        if (y.shape(0) != n)
            throw py::value_error("y_true has " + std::to_string(y.shape(0)) + " labels for " + std::to_string(n) +
                                  " rows");
        for (Index i = 0; i < n; ++i) {
            const double v = y.data()[i];
            // A fractional label is cut towards zero, so 2.7 becomes 2, while -0.5, NaN and
            // infinity become -1. The finite test must come before the cast, as converting NaN to
            // an integer is undefined.
            labels[std::size_t(i)] = std::isfinite(v) && v >= 0 ? Index(v) : Index(-1);
        }
        return labels;
    }
    if (y.ndim() != 2 || y.shape(0) != n)
        throw py::value_error("y_true must hold one label or one row per sample (" + std::to_string(n) + "), got shape " +
                              pystr(py::tuple(y.attr("shape"))));
    kern::row_labels(y.data(), n, y.shape(1), labels.data());
    return labels;
}

std::vector<double> member_rows(py::handle probs, Index n, Index c) {
    if (probs.is_none()) return {};
    darr a = numpy().attr("asarray")(probs, py::arg("dtype") = "float64", py::arg("order") = "C");
    // A flat vector counts as a single row, so it passes the shape test below only when n is 1.
    if (a.ndim() == 1) a = py::reinterpret_borrow<darr>(a.attr("reshape")(1, -1));
    if (a.ndim() != 2 || a.shape(0) != n) return {};
    std::vector<double> out(std::size_t(n * c), 0.0);
    // Source and target rows have different strides, a.shape(1) and c. With 5 source columns and c
    // = 3 the last two are dropped; with 2 source columns the third keeps its initial zero.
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
        // A row without a usable label adds to neither hits nor likelihood. choose_member_weights
        // counts its labelled rows with the same test, so hits cannot exceed that count.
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
        // The blend is renormalised here because member rows need not sum to 1. The floor of 1e-12
        // keeps the logarithm finite, so one row costs at most about 27.6. A sum is enough for
        // ranking, since the blends compared are scored over the same rows.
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
    // Only strictly more hits displace the current choice, so a tie stays with the MLP, and the
    // transformer, tried first, keeps a tie with the LSTM.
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
    // For 120 labelled rows 2% is 2.4, rounded up to 3; up to 100 rows the minimum of 2 applies.
    // The bar is measured from single_hits, so accepting one blend does not raise it for the next.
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
            // The first blend over the bar is taken whatever its likelihood. After that a blend
            // needs more hits, or equal hits and a likelihood better by more than rounding noise.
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

Index member_hits(const double *rows, Index n, Index c, const std::vector<Index> &labels) {
    const std::vector<const double *> one = {rows};
    const double w[1] = {1.0};
    return blend_score(one, w, n, c, labels).hits;
}

// The two ways to return false differ: without a dict the three outputs are left untouched, while
// a dict with no positive weight sets them all to 0.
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

}  // namespace cim::training
