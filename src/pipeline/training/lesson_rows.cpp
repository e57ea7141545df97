#include "pipeline/training/lesson_rows.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/lessons.hpp"
#include "core/pyutil.hpp"

namespace cim::training {

void keep_lesson_rows(py::handle pipeline, py::handle X_h, py::handle y_h) {
    py::setattr(pipeline, answers::kLessonRowsAttr, py::none());
    py::module_ np = numpy();
    darr X = darr::ensure(np.attr("asarray")(X_h, py::arg("dtype") = "float64"));
    py::object y = np.attr("asarray")(y_h);
    if (!X || X.ndim() != 2 || X.shape(0) == 0 || X.shape(1) == 0) return;
    const auto y_dims = py::cast<int>(y.attr("ndim"));
    if (y_dims == 2) y = y.attr("argmax")(py::arg("axis") = 1);
    else if (y_dims != 1) return;
    auto labels = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(y);
    if (!labels || labels.size() != X.shape(0)) return;
    const py::ssize_t rows = X.shape(0), cols = X.shape(1);
    std::int64_t classes = 0;
    for (py::ssize_t r = 0; r < rows; ++r) {
        if (labels.data()[r] < 0) return;
        classes = std::max<std::int64_t>(classes, labels.data()[r] + 1);
    }
    std::vector<std::vector<py::ssize_t>> of_class(static_cast<std::size_t>(classes));
    for (py::ssize_t r = 0; r < rows; ++r) {
        bool finite = true;
        for (py::ssize_t c = 0; c < cols && finite; ++c) finite = std::isfinite(X.data()[r * cols + c]);
        if (finite) of_class[static_cast<std::size_t>(labels.data()[r])].push_back(r);
    }
    std::vector<py::ssize_t> kept;
    for (const auto &members : of_class) {
        const auto n = static_cast<long>(members.size());
        const long take = std::min(n, kLessonRowsPerClass);
        for (long j = 0; j < take; ++j) kept.push_back(members[static_cast<std::size_t>(j * n / take)]);
    }
    if (kept.empty()) return;
    const auto n_kept = static_cast<py::ssize_t>(kept.size());
    darr X_keep = new_array({n_kept, cols});
    py::array_t<std::int64_t> y_keep(n_kept);
    for (py::ssize_t i = 0; i < n_kept; ++i) {
        const py::ssize_t r = kept[static_cast<std::size_t>(i)];
        std::copy(X.data() + r * cols, X.data() + (r + 1) * cols, X_keep.mutable_data() + i * cols);
        y_keep.mutable_data()[i] = labels.data()[r];
    }
    py::dict rows_kept;
    rows_kept["X"] = X_keep;
    rows_kept["labels"] = y_keep;
    py::setattr(pipeline, answers::kLessonRowsAttr, rows_kept);
}

void fresh_optimisers(py::handle mlp) {
    py::object layers = mlp.is_none() ? py::object(py::none()) : py::getattr(mlp, "layers", py::none());
    if (!PyList_Check(layers.ptr())) return;
    py::object ndarray = numpy().attr("ndarray");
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
