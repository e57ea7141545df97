// Data helpers of the prediction roads: the validation fraction, the train/validation/test
// split, target-type inference and one-hot encoding.
#include "prediction/manager/manager.hpp"
#include "prediction/manager/manager_kernels.hpp"

#include "core/split_fit.hpp"

namespace cim::manager {
namespace {

// Picks the fraction that should give the rarest class min_val_per_class held-out samples, then
// clips it to the allowed range. With the defaults, a smallest class of 20 gives 5/20 = 0.25, one
// of 10 gives 0.5 clipped to 0.3, and one of 100 gives 0.05 raised to 0.1. An empty y raises,
// since NumPy has no minimum of an empty array.
py::object dynamic_test_size(py::object self, py::object y, py::object min_val_per_class, py::object min_frac,
                             py::object max_frac) {
    (void)self;
    py::module_ np = numpy();
    py::tuple uc = np.attr("unique")(y, "return_counts"_a = true);
    (void)py::len(y);
    py::object smallest = uc[1].attr("min")();
    PyObject *q = PyNumber_TrueDivide(min_val_per_class.ptr(), smallest.ptr());
    if (!q) throw py::error_already_set();
    py::object needed = py::reinterpret_steal<py::object>(q);
    return py::float_(as_double(np.attr("clip")(needed, min_frac, max_frac)));
}

// Splits twice: first the validation part, stratified when the classes allow it, then the test
// part out of what remains. The tuple order is X train, X validation, y train, y validation, X
// test, y test, and the early return for tiny inputs keeps to it.
py::tuple prepare_train_val_split(py::object self, py::object X, py::object y, py::object min_val_per_class,
                                  py::object min_frac, py::object max_frac, py::object random_state) {
    (void)self;
    py::module_ np = numpy();
    X = asarray(X);
    y = asarray(y);
    if (as_index(X.attr("ndim")) == 1) X = X.attr("reshape")(-1, 1);
    // Labels given as a single column become a flat vector; wider label matrices keep their shape.
    if (as_index(y.attr("ndim")) > 1 && as_index(py::tuple(y.attr("shape"))[1]) == 1) y = y.attr("ravel")();
    const std::int64_t nx = as_index(py::tuple(X.attr("shape"))[0]);
    const std::int64_t ny = as_index(py::tuple(y.attr("shape"))[0]);
    py::object head = cim::builtin("slice");
    if (nx != ny) {
        print_line("[⚠️] X/y sample count mismatch: X=" + std::to_string(nx) + ", y=" + std::to_string(ny) +
                   " — aligning to shorter length. This likely indicates an upstream bug where X and y became "
                   "desynchronized; investigate the caller.");
        // Only the first m rows of each are kept, so rows past the shorter length are dropped from
        // the longer array.
        const std::int64_t m = std::min(nx, ny);
        X = X[head(m)];
        y = y[head(m)];
    }
    const std::int64_t n = std::min(nx, ny);
    // Returns before any class count is taken, which also spares an empty y the minimum that would
    // raise in dynamic_test_size.
    if (n < 4) {
        print_line("[⚠️] Only " + std::to_string(n) +
                   " samples — too few for a train/val split, returning all data as training set, no validation");
        // A zero-length slice keeps the column count and dtype, so callers can read the shape of
        // an empty part as they would a filled one.
        py::object empty_x = X[head(0)];
        py::object empty_y = y[head(0)];
        return py::make_tuple(X, empty_x, y, empty_y, X[head(0)], y[head(0)]);
    }
    // Looked up with pkg_attr rather than on self, so overriding the method in a subclass does not
    // by itself change the fraction used here.
    py::object test_bed = pkg_attr("dynamic_test_size")(y, "min_val_per_class"_a = min_val_per_class,
                                                        "min_frac"_a = min_frac, "max_frac"_a = max_frac);
    py::tuple uc = np.attr("unique")(y, "return_counts"_a = true);
    py::object counts = uc[1];
    // Stratifying needs at least two classes with two samples each; scikit-learn refuses a class
    // with a single member, as it could not appear on both sides.
    const bool several = py::len(uc[0]) >= 2;
    const bool all_twice = truthy(np.attr("all")(counts.attr("__ge__")(2)));
    bool can_stratify = several && all_twice;
    if (!can_stratify) {
        py::object sparse = uc[0][counts.attr("__lt__")(2)];
        print_line("[⚠️] Cannot stratify: class(es) with length: " + std::to_string(py::len(sparse)) +
                   " have fewer than 2 samples — falling back to non-stratified split");
    } else if (!stratified_split_fits(n, static_cast<std::int64_t>(py::len(uc[0])), as_double(test_bed))) {
        // A held-out slice smaller than the class count cannot hold one of each.
        can_stratify = false;
        // For instance, 12 samples at a fraction of 0.1 hold out ceil(1.2) = 2 rows, which cannot
        // cover 4 classes.
        print_line("[⚠️] Cannot stratify: " + std::to_string(n) + " samples in " + std::to_string(py::len(uc[0])) +
                   " classes leave a held-out slice too small to hold one of each class — falling back to "
                   "non-stratified split");
    }
    try {
        py::object split = py::module_::import("sklearn.model_selection").attr("train_test_split");
        // train_test_split returns X kept, X held out, y kept, y held out, so indexes 0 and 2 feed
        // the second split while 1 and 3 are the validation part.
        py::tuple first = split(X, y, "test_size"_a = test_bed, "stratify"_a = can_stratify ? y : py::none(),
                                "random_state"_a = random_state);
        // The second fraction applies to the remainder, not to the full data. With 80 samples and
        // both fractions 0.25, the first split holds out 20, the second takes 0.5 of the other 60,
        // and 30 are left for training.
        PyObject *sum = PyNumber_Add(test_bed.ptr(), min_frac.ptr());
        if (!sum) throw py::error_already_set();
        py::object second_size = py::reinterpret_steal<py::object>(sum);
        // This split is not stratified and its seed is fixed, so random_state affects only the
        // first one directly.
        py::tuple second = split(first[0], first[2], "test_size"_a = second_size, "random_state"_a = 42);
        return py::make_tuple(second[0], first[1], second[2], first[3], second[1], second[3]);
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        const std::string msg = "[⚠️] train_test_split failed even without stratify: " + pystr(e.value()) +
                                " — The model cant learn with very Few Y Signals inside the sample,Cannot proceed "
                                "with Training and prediction and make sure to have Y samples with proper shapes!";
        // Turns the ValueError into a Warning raised as an exception, with the original as its
        // cause. raise_from only sets the Python error; the throw after it carries that error out
        // through C++.
        py::raise_from(e, PyExc_Warning, msg.c_str());
        throw py::error_already_set();
    }
}

template <class T>
kern::Census census_of(py::object flat, const char *dtype) {
    // The local array owns the converted buffer, so p stays valid until the census is done.
    py::array_t<T, py::array::c_style | py::array::forcecast> a(flat.attr("astype")(dtype));
    const T *p = a.data();
    const std::ptrdiff_t n = a.size();
    MaybeRelease release;
    return kern::census(p, n);
}

// Adds up votes: one hint towards classification takes a point off, while fractional values and
// many distinct values each add one. Only a total of 1 or more means regression. With the hint
// present both regression signs are needed (-1 + 1 + 1 = 1); without it one is enough.
py::str infer_target_type(py::object self, py::object vocab_size, py::object y, py::object max_classes_ratio,
                          py::object max_unique_absolute, py::object words) {
    py::object flat = asarray(y).attr("ravel")();
    int score = 0;
    auto lt = [](py::handle a, long b) {
        const int r = PyObject_RichCompareBool(a.ptr(), py::int_(b).ptr(), Py_LT);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    // The three hints are alternatives, so together they take off one point at most; the
    // pipeline's intents are looked at only when the first two do not apply.
    if (!vocab_size.is_none() && lt(vocab_size, 2)) {
        score -= 1;
    } else if (truthy(words)) {
        score -= 1;
    } else {
        py::object intents = attr_of(pipeline_of(self), "intents");
        if (!intents.is_none() && py::len(intents) >= 2) score -= 1;
    }
    const std::string kind = pystr(flat.attr("dtype").attr("kind"));
    bool integral = true;
    std::int64_t n_unique = 0;
    if (kind == "f") {
        kern::Census c = census_of<double>(flat, "float64");
        integral = c.integral, n_unique = c.n_unique;
    } else if (kind == "i" || kind == "b") {
        // Integers and booleans have no fractional part, so only the distinct count is used and
        // integral stays true.
        n_unique = census_of<std::int64_t>(flat, "int64").n_unique;
    } else if (kind == "u") {
        // Unsigned values get their own census, because those above the int64 maximum would turn
        // negative in the signed one.
        n_unique = census_of<std::uint64_t>(flat, "uint64").n_unique;
    } else {
        // Anything else (objects, complex, text) goes through NumPy, which raises its own errors.
        py::module_ np = numpy();
        integral = truthy(np.attr("all")(np.attr("equal")(np.attr("mod")(flat, 1), 0)));
        n_unique = py::len(np.attr("unique")(flat));
    }
    if (!integral) score += 1;
    const std::int64_t n_samples = py::len(flat);
    // Raised by hand because 0.0 / 0.0 in C++ gives NaN without an error, and a NaN ratio would
    // simply lose the comparison below.
    if (n_samples == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    py::object ratio = py::float_(static_cast<double>(n_unique) / static_cast<double>(n_samples));
    auto gt = [](py::handle a, py::handle b) {
        const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    };
    // Either limit is enough, and passing both still adds one point. With the defaults, 60
    // distinct values in 2000 samples pass the absolute limit, and 20 in 100 pass the ratio (0.2 >
    // 0.05). A value equal to its limit does not count.
    if (gt(py::int_(n_unique), max_unique_absolute) || gt(ratio, max_classes_ratio)) score += 1;
    return py::str(score < 1 ? "classification" : "regression");
}

// Accepts class ids or a matrix already encoded. Two-dimensional input with n_classes columns is
// only cast to float64, a single column is read as ids, and other widths are rejected.
py::object to_onehot(py::object self, py::object y, py::object n_classes, py::object name) {
    (void)self;
    py::module_ np = numpy();
    y = asarray(y);
    const std::string label = pystr(name);
    if (as_index(y.attr("ndim")) == 2) {
        py::object cols = py::tuple(y.attr("shape"))[1];
        // Tested before the single-column case, so with n_classes of 1 a one-column array is taken
        // as encoded and its values are not checked as ids.
        if (py_eq(cols, n_classes)) return y.attr("astype")(np.attr("float64"));
        if (as_index(cols) != 1)
            throw py::value_error(label + " has " + pystr(cols) + " columns but there are " + pystr(n_classes) +
                                  " classes");
    }
    // The integer cast drops fractions, so an id of 2.7 becomes 2.
    py::object idx = y.attr("reshape")(-1).attr("astype")(cim::builtin("int"));
    const std::int64_t k = as_index(n_classes);
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> ids(idx);
    const std::ptrdiff_t n = ids.size();
    // Ids become column positions in the fill, so each must lie in 0..k-1: with 3 classes an id of
    // 3 is refused. Empty input is skipped because there would be no minimum or maximum to
    // dereference.
    if (n > 0) {
        const std::int64_t *p = ids.data();
        const auto [lo, hi] = std::minmax_element(p, p + n);
        if (*lo < 0 || *hi >= k)
            throw py::value_error(label + " labels span " + std::to_string(*lo) + ".." + std::to_string(*hi) +
                                  " but there are only " + pystr(n_classes) + " classes");
    }
    // Reached with a negative k only when there are no labels, as the range check has already
    // refused other cases.
    if (k < 0) throw py::value_error("negative dimensions are not allowed");
    checked_mul(n, k, "one-hot matrix");
    darr out(std::vector<py::ssize_t>{n, static_cast<py::ssize_t>(k)});
    const std::int64_t *p = ids.data();
    double *o = out.mutable_data();
    {
        MaybeRelease release;
        kern::fill_onehot(p, n, k, o);
    }
    return out;
}

}  // namespace

void def_split(ManagerClass &cls) {
    // These defaults are written again in the signature text and in _prepare_train_val_split
    // below, so a change has to be made in each place.
    cls.def("dynamic_test_size", &dynamic_test_size, py::arg("y"), py::arg("min_val_per_class") = 5,
            py::arg("min_frac") = 0.1, py::arg("max_frac") = 0.3,
            cim::doc("dynamic_test_size(self, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_prepare_train_val_split", &prepare_train_val_split, py::arg("X"), py::arg("y"),
            py::arg("min_val_per_class") = 5, py::arg("min_frac") = 0.1, py::arg("max_frac") = 0.3,
            py::arg("random_state") = 42,
            cim::doc("_prepare_train_val_split(self, X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3, "
                     "random_state=42)"), py::call_guard<cim::NativeRoad>());
}

void def_target(ManagerClass &cls) {
    cls.def("infer_target_type", &infer_target_type, py::arg("vocab_size"), py::arg("y"),
            py::arg("max_classes_ratio") = 0.05, py::arg("max_unique_absolute") = 50, py::arg("words") = false,
            cim::doc("infer_target_type(self, vocab_size, y, max_classes_ratio=0.05, max_unique_absolute=50, "
                     "words=False)"), py::call_guard<cim::NativeRoad>());
    cls.def("to_onehot", &to_onehot, py::arg("y"), py::arg("n_classes"), py::arg("name") = "y",
            cim::doc("to_onehot(self, y, n_classes, name='y')"), py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
