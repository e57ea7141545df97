// Regression windows: sliding windows over a normalised series, and the preparation that
// normalises a table's columns and remembers the normalisation in `config`.
#include "prediction/manager/manager.hpp"
#include "prediction/manager/manager_kernels.hpp"

namespace cim::manager {
namespace {

// Cuts a two-dimensional series into inputs X (n, window, cols) and targets Y (n, horizon). With
// 10 rows, window 3 and horizon 2 there are 10 - 3 - 2 + 1 = 6 windows; the last covers rows 5 to
// 7 and its targets are rows 8 and 9.
py::tuple create_sequences(py::object self, py::object data, py::object window_size, py::object horizon,
                           py::object target_col) {
    (void)self;
    const std::int64_t window = size_arg(window_size, "window_size", 1);
    const std::int64_t h = size_arg(horizon, "horizon", 1);
    farr series = farr::ensure(data);
    if (!series) throw py::error_already_set();
    if (series.ndim() != 2)
        throw py::value_error("data must be a 2-D array (rows x columns), got shape " +
                              pystr(py::tuple(series.attr("shape"))));
    const std::ptrdiff_t rows = series.shape(0);
    const std::ptrdiff_t cols = series.shape(1);
    const std::ptrdiff_t n = kern::window_count(rows, window, h);
    // A series too short for one window gives two arrays of shape (0,), without the window and
    // column axes. This happens before target_col is looked at, so a bad column index goes
    // unreported for such a series.
    if (n == 0) {
        farr empty(std::vector<py::ssize_t>{0});
        return py::make_tuple(empty, farr(std::vector<py::ssize_t>{0}));
    }
    // Column index as NumPy reads it: negative counts from the end.
    std::int64_t tc = as_index(target_col);
    // The kernel works on raw pointers, so the column has to be in range before it is called. With
    // 4 columns, -1 becomes 3, while 4 and -5 raise IndexError.
    if (tc < -cols || tc >= cols) {
        PyErr_SetString(PyExc_IndexError, ("index " + std::to_string(tc) + " is out of bounds for axis 1 with size " +
                                           std::to_string(cols))
                                              .c_str());
        throw py::error_already_set();
    }
    if (tc < 0) tc += cols;
    // Called for its check alone, as the product is discarded. It stands before the allocation of
    // X, which needs n * window * cols elements.
    checked_mul(checked_mul(n, window, "windows"), cols, "windows");
    farr X(std::vector<py::ssize_t>{n, static_cast<py::ssize_t>(window), cols});
    farr Y(std::vector<py::ssize_t>{n, static_cast<py::ssize_t>(h)});
    // The pointers are taken before the release block, so that no Python object is touched inside
    // it.
    const float *src = series.data();
    float *xp = X.mutable_data();
    float *yp = Y.mutable_data();
    {
        MaybeRelease release;
        kern::fill_windows(src, rows, cols, window, h, tc, xp, yp);
    }
    return py::make_tuple(X, Y);
}

// Turns the chosen columns of a table into normalised windows, with create_sequences doing the
// cutting. Returns X, Y and the normalisation that is needed to bring predictions back to the
// original scale.
py::tuple prepare_dataset(py::object self, py::object df, py::object feature_cols, py::object target_col_name,
                          py::object window_size, py::object horizon) {
    if (df.is_none() || feature_cols.is_none() || window_size.is_none())
        throw py::value_error("[>] Some samples is missing! cannot create Dataset for regression Tasks!");
    py::module_ np = numpy();
    py::object data = py::object(df[feature_cols].attr("values")).attr("astype")(np.attr("float32"));
    // Axis 0 gives one mean and one std per column, in the order of feature_cols.
    py::object mean = data.attr("mean")("axis"_a = 0);
    py::object std = data.attr("std")("axis"_a = 0);
    // A constant column would divide by zero: it is kept with std 1, so its normalised
    // values are 0 and un-normalising gives the constant back.
    std = np.attr("where")(std.attr("__eq__")(0), np.attr("float32")(1.0), std).attr("astype")(np.attr("float32"));
    // The target must be one of the columns before the stored normalisation is replaced.
    feature_cols.attr("index")(target_col_name);
    py::object config = pkg_attr("NormalizationConfig")("feature_cols"_a = feature_cols,
                                                        "target_col_name"_a = target_col_name, "mean"_a = mean,
                                                        "std"_a = std);
    // Stored before the windows are cut, so the new normalisation stays on the manager even if a
    // later step throws or the series is too short to give any window.
    py::setattr(self, "config", config);
    py::object data_norm = config.attr("normalize")(data);
    // The target column is located through the config, so it follows the order of feature_cols. X
    // takes all columns, so past values of the target are among the inputs too. The call goes
    // through `self`, so a Python subclass that overrides create_sequences is honoured.
    py::tuple xy = unpack(self.attr("create_sequences")(data_norm, window_size, horizon,
                                                        "target_col"_a = config.attr("target_col_idx")),
                          2);
    return py::make_tuple(xy[0], xy[1], self.attr("config"));
}

}  // namespace

void def_sequences(ManagerClass &cls) {
    cls.def("create_sequences", &create_sequences, py::arg("data"), py::arg("window_size"), py::arg("horizon") = 1,
            py::arg("target_col") = 0, cim::doc("create_sequences(self, data, window_size, horizon=1, target_col=0)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("prepare_dataset", &prepare_dataset, py::arg("df"), py::arg("feature_cols"), py::arg("target_col_name"),
            py::arg("window_size"), py::arg("horizon") = 1,
            cim::doc("prepare_dataset(self, df, feature_cols, target_col_name, window_size, horizon=1)"),
            py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
