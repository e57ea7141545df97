/*
 * Stores training rows on the pipeline as dicts of a float64 matrix and a parallel list of label
 * names, and turns such dicts back into arrays a training can use. keep_lesson_rows writes one
 * record, picked by class and by the margins of the MLP's answers, while keep_corrections merges
 * newly taught rows into another. rows_by_name takes a record of this shape and looks its names up
 * in the label map it is given, so rows stored before a renumbering of the map still get the
 * current index. fresh_optimisers shares no state with these and works on a network's layers
 * alone.
 */
#include "pipeline/training/lesson_rows.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "core/lessons.hpp"
#include "core/pyutil.hpp"

namespace cim::training {

namespace {

bool finite_row(const double *row, py::ssize_t cols) {
    for (py::ssize_t c = 0; c < cols; ++c)
        if (!std::isfinite(row[c])) return false;
    return true;
}

// Compares with plain ==, without tolerance: 0.0 matches -0.0, and a row holding a NaN matches
// nothing, not even itself.
bool same_row(const double *a, const double *b, py::ssize_t cols) { return std::equal(a, a + cols, b); }

// {"X": the rows `at` of X, "labels": their names}.
py::dict rows_record(const darr &X, const std::vector<py::ssize_t> &at, const std::vector<py::object> &names) {
    // `at` and `names` run in parallel, and nothing here checks them: each index must lie below
    // X.shape(0), and `names` must be at least as long as `at`. The pointer arithmetic also needs
    // X as contiguous row-major doubles.
    const py::ssize_t cols = X.shape(1), n = static_cast<py::ssize_t>(at.size());
    darr out = new_array({n, cols});
    py::list labels;
    for (py::ssize_t i = 0; i < n; ++i) {
        const py::ssize_t r = at[static_cast<std::size_t>(i)];
        std::copy(X.data() + r * cols, X.data() + (r + 1) * cols, out.mutable_data() + i * cols);
        labels.append(names[static_cast<std::size_t>(i)]);
    }
    py::dict d;
    d["X"] = out;
    d["labels"] = labels;
    return d;
}

// For each row of X, how far the pipeline's MLP answers its class `labels[r]` above any other
// (its probability less the largest other one; not above 0 when it answers another class);
// nothing when the pipeline has no MLP that answers rows of this width with `classes` classes.
std::optional<std::vector<double>> answer_margins(py::handle pipeline, const darr &X, const std::int64_t *labels,
                                                  std::size_t classes) {
    py::object net = py::getattr(pipeline, "model3", py::none());
    if (net.is_none() || !py::hasattr(net, "prediction")) return std::nullopt;
    py::object err;
    std::optional<std::vector<double>> out;
    guarded(
        [&] {
            darr P = darr::ensure(numpy().attr("asarray")(net.attr("prediction")(X), py::arg("dtype") = "float64"));
            // More columns than `classes` are accepted, and the extra ones compete as other
            // answers in the margin. `out` is assigned as the last step of this lambda, so leaving
            // it early for whatever reason leaves the result empty.
            if (!P || P.ndim() != 2 || P.shape(0) != X.shape(0) || static_cast<std::size_t>(P.shape(1)) < classes)
                return;
            const py::ssize_t k = P.shape(1);
            std::vector<double> m(static_cast<std::size_t>(X.shape(0)), 0.0);
            for (py::ssize_t r = 0; r < X.shape(0); ++r) {
                const std::int64_t c = labels[r];
                if (c < 0 || c >= k) continue;
                const double *p = P.data() + r * k;
                // Starts below any probability, so the first other column replaces it. For p =
                // [0.2, 0.7, 0.1], label 1 gives 0.7 - 0.2 = 0.5 and label 0 gives 0.2 - 0.7 =
                // -0.5. A label outside the columns keeps the 0.0 the vector was filled with,
                // which the caller passes over just like a negative margin.
                double other = -1.0;
                for (py::ssize_t j = 0; j < k; ++j)
                    if (j != c) other = std::max(other, p[j]);
                const double v = p[c] - other;
                m[static_cast<std::size_t>(r)] = std::isfinite(v) ? v : 0.0;
            }
            out = std::move(m);
        },
        err);
    return out;
}

}  // namespace

void keep_lesson_rows(py::handle pipeline, py::handle X_h, py::handle y_h) {
    // Cleared before any check, so that an early return below leaves None and not the rows of an
    // earlier fit, which may have another width or other classes.
    py::setattr(pipeline, answers::kLessonRowsAttr, py::none());
    py::module_ np = numpy();
    darr X = darr::ensure(np.attr("asarray")(X_h, py::arg("dtype") = "float64"));
    py::object y = np.attr("asarray")(y_h);
    if (!X || X.ndim() != 2 || X.shape(0) == 0 || X.shape(1) == 0) return;
    const auto y_dims = py::cast<int>(y.attr("ndim"));
    // One-hot rows become indices, so [0, 0, 1] gives 2. One-dimensional y is taken as indices
    // already, and other shapes end the call.
    if (y_dims == 2) y = y.attr("argmax")(py::arg("axis") = 1);
    else if (y_dims != 1) return;
    auto labels = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(y);
    if (!labels || labels.size() != X.shape(0)) return;
    // Each class by its name in the map the models answer through now.
    py::object label_map = py::getattr(pipeline, "label_map", py::none());
    if (!PyDict_Check(label_map.ptr())) return;
    // Inverts the map from name to index into a vector indexed by class. Gaps stay null objects,
    // which the later `!name_of[...]` tests rely on, and if two names share an index the one later
    // in the dict wins.
    std::vector<py::object> name_of;
    for (auto item : py::reinterpret_borrow<py::dict>(label_map)) {
        if (!is_integer(item.second)) continue;
        const std::int64_t idx = as_index(item.second);
        // The vector is resized to the index plus one, so this bound keeps a stray huge index in
        // the map from asking for a huge allocation.
        if (idx < 0 || idx > (std::int64_t(1) << 20)) continue;
        if (static_cast<std::size_t>(idx) >= name_of.size()) name_of.resize(static_cast<std::size_t>(idx) + 1);
        name_of[static_cast<std::size_t>(idx)] = py::reinterpret_borrow<py::object>(item.first);
    }
    const py::ssize_t rows = X.shape(0), cols = X.shape(1);
    std::vector<std::vector<py::ssize_t>> of_class(name_of.size());
    for (py::ssize_t r = 0; r < rows; ++r) {
        const std::int64_t c = labels.data()[r];
        if (c < 0 || static_cast<std::size_t>(c) >= name_of.size() || !name_of[static_cast<std::size_t>(c)]) continue;
        if (finite_row(X.data() + r * cols, cols)) of_class[static_cast<std::size_t>(c)].push_back(r);
    }
    std::vector<py::ssize_t> kept;
    std::vector<py::object> names;
    std::vector<char> taken(static_cast<std::size_t>(rows), 0);
    for (std::size_t c = 0; c < of_class.size(); ++c) {
        const auto &members = of_class[c];
        const auto n = static_cast<long>(members.size());
        const long take = std::min(n, kLessonRowsPerClass);
        for (long j = 0; j < take; ++j) {
            // Spreads the picks over the class: with n = 10 and take = 4 the positions are 0, 2, 5
            // and 7. As take never exceeds n, the positions strictly rise and no row is picked
            // twice. An empty class has take = 0 and skips the loop, so there is no division by
            // zero.
            const py::ssize_t r = members[static_cast<std::size_t>(j * n / take)];
            kept.push_back(r);
            names.push_back(name_of[c]);
            taken[static_cast<std::size_t>(r)] = 1;
        }
    }
    if (kept.empty()) return;
    // Beside the sample, the rows the network holds most narrowly to their label: a title
    // the training moved against its neighbours (relabelled, or unlike its class) is the one
    // a lesson's steps wear back first, and a sample of its class rarely holds it.
    std::vector<std::pair<double, py::ssize_t>> narrow;
    std::size_t classes_kept = 0;
    for (const auto &members : of_class) classes_kept += members.empty() ? 0 : 1;
    if (const auto margins = answer_margins(pipeline, X, labels.data(), name_of.size())) {
        for (py::ssize_t r = 0; r < rows; ++r) {
            const double m = (*margins)[static_cast<std::size_t>(r)];
            const std::int64_t c = labels.data()[r];
            // `!(m > 0.0)` drops rows the network already answers with another class, and ties.
            // The sign and range of c are tested before it is used as an index, and rows in the
            // class sample are skipped so that none is stored twice.
            if (taken[static_cast<std::size_t>(r)] || !(m > 0.0) || c < 0 ||
                static_cast<std::size_t>(c) >= of_class.size() || !name_of[static_cast<std::size_t>(c)] ||
                !finite_row(X.data() + r * cols, cols))
                continue;
            narrow.emplace_back(m, r);
        }
        // The allowance is the number of classes with usable rows times the per-class constant,
        // but it is filled from a single ranking over all classes, so one class may supply more
        // than its share.
        const std::size_t most = std::min(narrow.size(), classes_kept * std::size_t(kLessonNarrowRowsPerClass));
        // Pairs compare by margin and then by row number, so equal margins are settled by row
        // order and the choice can be repeated. Only the first `most` entries end up sorted, which
        // is all the loop below reads.
        std::partial_sort(narrow.begin(), narrow.begin() + static_cast<std::ptrdiff_t>(most), narrow.end());
        for (std::size_t i = 0; i < most; ++i) {
            kept.push_back(narrow[i].second);
            names.push_back(name_of[static_cast<std::size_t>(labels.data()[narrow[i].second])]);
        }
    }
    py::setattr(pipeline, answers::kLessonRowsAttr, rows_record(X, kept, names));
}

bool rows_by_name(py::handle kept, py::handle label_map, py::ssize_t width, py::ssize_t classes, py::object &X_out,
                  py::object &labels_out) {
    // The two output arguments are assigned just before the final `return true`, so a caller that
    // gets false still holds whatever it passed in.
    if (!PyDict_Check(kept.ptr()) || !PyDict_Check(label_map.ptr())) return false;
    py::dict d = py::reinterpret_borrow<py::dict>(kept);
    if (!d.contains("X") || !d.contains("labels")) return false;
    py::object names = d["labels"];
    if (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr())) return false;
    darr X = darr::ensure(numpy().attr("asarray")(d["X"], py::arg("dtype") = "float64"));
    if (!X || X.ndim() != 2 || X.shape(1) != width || X.shape(0) != static_cast<py::ssize_t>(py::len(names)))
        return false;
    py::dict map = py::reinterpret_borrow<py::dict>(label_map);
    std::vector<py::ssize_t> at;
    std::vector<std::int64_t> idx;
    py::ssize_t r = 0;
    for (py::handle name : names) {
        // Advanced before any `continue`, so that `row` stays in step with the name even when
        // entries are skipped. Names other than text or integers are passed over before the
        // lookup, since an unhashable one would make it raise.
        const py::ssize_t row = r++;
        // A row of a label the models no longer hold is never trained beside.
        if (!PyUnicode_Check(name.ptr()) && !is_integer(name)) continue;
        if (!map.contains(name)) continue;
        const std::int64_t c = as_index(map[name]);
        if (c < 0 || c >= classes || !finite_row(X.data() + row * width, width)) continue;
        at.push_back(row);
        idx.push_back(c);
    }
    if (at.empty()) return false;
    const auto n = static_cast<py::ssize_t>(at.size());
    darr rows = new_array({n, width});
    py::array_t<std::int64_t> out_idx(n);
    for (py::ssize_t i = 0; i < n; ++i) {
        std::copy(X.data() + at[static_cast<std::size_t>(i)] * width, X.data() + (at[static_cast<std::size_t>(i)] + 1) * width,
                  rows.mutable_data() + i * width);
        out_idx.mutable_data()[i] = idx[static_cast<std::size_t>(i)];
    }
    X_out = rows;
    labels_out = out_idx;
    return true;
}

void keep_corrections(py::handle pipeline, py::handle X_h, const std::vector<py::object> &new_names) {
    darr X = darr::ensure(numpy().attr("asarray")(X_h, py::arg("dtype") = "float64"));
    if (!X || X.ndim() != 2 || X.shape(0) != static_cast<py::ssize_t>(new_names.size()) || X.shape(0) == 0) return;
    const py::ssize_t cols = X.shape(1);
    // The earlier corrections of this width, less those of the rows taught now, oldest first.
    std::vector<darr> blocks;
    // `from`, `which` and `names` are parallel: entry k is row from[k] of blocks[which[k]],
    // labelled names[k]. Rows are copied just once, after the cut to the newest ones is known.
    std::vector<py::ssize_t> from;  // row of block
    std::vector<std::size_t> which;
    std::vector<py::object> names;
    py::object kept = py::getattr(pipeline, answers::kLessonCorrectionsAttr, py::none());
    if (PyDict_Check(kept.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(kept);
        py::object old_names = d.attr("get")("labels");
        darr old = d.contains("X") ? darr::ensure(numpy().attr("asarray")(d["X"], py::arg("dtype") = "float64")) : darr();
        // An earlier record of another width, or one whose names and rows differ in number, is
        // left out whole, and the new record then starts from X alone.
        if (old && old.ndim() == 2 && old.shape(1) == cols && PyList_Check(old_names.ptr()) &&
            static_cast<py::ssize_t>(py::len(old_names)) == old.shape(0)) {
            blocks.push_back(old);
            py::ssize_t r = 0;
            for (py::handle name : old_names) {
                const py::ssize_t row = r++;
                bool replaced = false;
                // A row taught again leaves its old place here and is appended with the new rows
                // below, so it counts as new when the oldest are dropped. Each old row is compared
                // with each row of X, which suits small sets.
                for (py::ssize_t t = 0; t < X.shape(0) && !replaced; ++t)
                    replaced = same_row(old.data() + row * cols, X.data() + t * cols, cols);
                if (replaced) continue;
                from.push_back(row);
                which.push_back(0);
                names.push_back(py::reinterpret_borrow<py::object>(name));
            }
        }
    }
    // X goes in last, so its index is blocks.size() - 1: 1 when an earlier record was taken over
    // and 0 otherwise.
    blocks.push_back(X);
    for (py::ssize_t t = 0; t < X.shape(0); ++t) {
        if (!finite_row(X.data() + t * cols, cols)) continue;
        // A title taught twice in one call keeps its last label.
        bool later = false;
        for (py::ssize_t u = t + 1; u < X.shape(0) && !later; ++u)
            later = same_row(X.data() + t * cols, X.data() + u * cols, cols);
        if (later) continue;
        from.push_back(t);
        which.push_back(blocks.size() - 1);
        names.push_back(new_names[static_cast<std::size_t>(t)]);
    }
    // Entries stand oldest first, so cutting from the front forgets the oldest. With 7 entries and
    // a limit of 5, drop would be 2 and entries 2 to 6 would stay. The comparison comes first
    // because the unsigned subtraction would wrap around below the limit.
    const std::size_t drop = from.size() > std::size_t(kLessonCorrectionsKept) ? from.size() - kLessonCorrectionsKept : 0;
    const auto n = static_cast<py::ssize_t>(from.size() - drop);
    darr rows = new_array({n, cols});
    py::list labels;
    for (py::ssize_t i = 0; i < n; ++i) {
        const std::size_t k = drop + static_cast<std::size_t>(i);
        const darr &b = blocks[which[k]];
        std::copy(b.data() + from[k] * cols, b.data() + (from[k] + 1) * cols, rows.mutable_data() + i * cols);
        labels.append(names[k]);
    }
    py::dict d;
    d["X"] = rows;
    d["labels"] = labels;
    // Stored even when no row is left; rows_by_name answers false for such an empty record. The
    // dict and its array are newly built, so a holder of the previous record does not see it
    // change.
    py::setattr(pipeline, answers::kLessonCorrectionsAttr, d);
}

void fresh_optimisers(py::handle mlp) {
    py::object layers = mlp.is_none() ? py::object(py::none()) : py::getattr(mlp, "layers", py::none());
    if (!PyList_Check(layers.ptr())) return;
    py::object ndarray = numpy().attr("ndarray");
    // Layers are collected first and reset in a second loop. The `return` below can therefore
    // refuse the whole network at a later layer without leaving the earlier ones already reset.
    std::vector<py::object> weighted;
    for (py::handle layer : layers) {
        if (!py::hasattr(layer, "W")) continue;  // a layer without weights
        if (!py::getattr(layer, "qcfg", py::none()).is_none() || !py::isinstance(layer.attr("W"), ndarray) ||
            !py::isinstance(py::getattr(layer, "b", py::none()), ndarray) || !py::hasattr(layer, "_init_optimizer"))
            return;
        weighted.push_back(py::reinterpret_borrow<py::object>(layer));
    }
    for (const py::object &layer : weighted) layer.attr("_init_optimizer")();
}

}  // namespace cim::training
