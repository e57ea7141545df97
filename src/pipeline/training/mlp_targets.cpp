// Training targets: classification or regression, one-hot encoding and its checks, and the
// six-part train/test/validation split.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "core/pyutil.hpp"
#include "core/split_fit.hpp"
#include "pipeline/training/training.hpp"
#include "pipeline/training/training_kernels.hpp"

namespace cim::training {

// Decides what kind of targets a training run has and brings them into the shape the network
// trains on. The training driver first cuts X and y into six parts, then infers the task from the
// whole y, asks whether y still needs encoding, and encodes the training and validation labels to
// one width. Python objects come in and go out; numpy handles shapes and types, while counting and
// filling run over contiguous int64 or double buffers. Nothing here assigns to the pipeline
// object, so results travel only through return values and raised Python errors.
py::module_ np() { return numpy(); }
py::object call_np(const char *fn, py::handle a) { return np().attr(fn)(a); }
py::ssize_t ndim_of(py::handle arr) { return arr.attr("ndim").cast<py::ssize_t>(); }
py::tuple shape_of(py::handle arr) { return py::tuple(arr.attr("shape")); }
// An unknown class count can arrive as None or as 0, and callers handle both alike.
bool is_none_or_zero(py::handle v) {
    if (v.is_none()) return true;
    return !truthy(v);
}

namespace {
using i64arr = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

std::string num_text(py::handle v) { return pystr(v); }
}  // namespace

// Scores the evidence: each sign of continuous values adds a point, one hint of a classification
// task takes one away, and a total of 1 or more means regression. Fractional targets alone score
// 1, regression; with several intents present they score 0, classification, unless the
// distinct-value test adds its point too.
py::str infer_target_type(py::handle self, py::handle vocab_size, py::handle y, py::handle max_classes_ratio,
                          py::handle max_unique_absolute, py::handle words) {
    py::object y_flat = np().attr("asarray")(y).attr("ravel")();
    int score = 0;
    py::object intents = py::getattr(self, "intents", py::none());
    // The hints form one else-if chain, so together they subtract at most one point.
    if (!vocab_size.is_none() && vocab_size < py::int_(2))
        score -= 1;
    else if (truthy(words))
        score -= 1;
    else if (!intents.is_none() && py::len(intents) > 1)
        score -= 1;
    py::object whole = np().attr("all")(np().attr("equal")(np().attr("mod")(y_flat, 1), 0));
    if (!truthy(whole)) score += 1;
    const py::ssize_t n_unique = py::len(np().attr("unique")(y_flat));
    const py::ssize_t n_samples = py::len(y_flat);
    // Floating-point 0/0 in C++ gives NaN instead of an error, so empty input raises Python's
    // ZeroDivisionError explicitly.
    if (n_samples == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
        throw py::error_already_set();
    }
    const double ratio = static_cast<double>(n_unique) / static_cast<double>(n_samples);
    // Passing either limit adds the same single point: 90 distinct values in 100 samples have
    // ratio 0.9, which counts under a max_classes_ratio of 0.5 whatever the absolute limit is.
    if (py::int_(n_unique) > max_unique_absolute || py::float_(ratio) > max_classes_ratio) score += 1;
    return py::str(score < 1 ? "classification" : "regression");
}

// Strict encoder: a matrix already n_classes wide is only cast to float64, a single column is read
// as labels, and a label outside the range raises instead of being dropped.
py::object to_onehot(py::handle, py::handle y_h, py::handle n_classes_h, py::handle name) {
    py::object y = np().attr("asarray")(y_h);
    const std::string label = pystr(name);
    if (ndim_of(y) == 2) {
        py::object cols = shape_of(y)[1];
        if (cols.equal(n_classes_h)) return y.attr("astype")(np().attr("float64"));
        if (cols.cast<py::ssize_t>() != 1)
            throw py::value_error(label + " has " + num_text(cols) + " columns but there are " + num_text(n_classes_h) +
                                  " classes");
    }
    // The integer cast truncates, so a label of 1.7 is encoded as class 1.
    i64arr idx = i64arr::ensure(y.attr("ravel")().attr("astype")(builtin("int")));
    if (!idx) throw py::error_already_set();
    const std::int64_t n_classes = as_index(n_classes_h);
    const std::size_t n = static_cast<std::size_t>(idx.size());
    if (n) {
        std::int64_t lo, hi;
        min_max(idx.data(), n, lo, hi);
        // The range must hold before onehot_fill gets raw pointers. Labels 0..3 with n_classes 3
        // give hi = 3 and raise here.
        if (lo < 0 || hi >= n_classes)
            throw py::value_error(label + " labels span " + std::to_string(lo) + ".." + std::to_string(hi) +
                                  " but there are only " + num_text(n_classes_h) + " classes");
    }
    // Reached with a negative count only when there are no labels, since with labels present the
    // range check above has already thrown.
    if (n_classes < 0) throw py::value_error("negative dimensions are not allowed");
    py::array_t<double> out({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(n_classes)});
    // A new array_t holds uninitialised memory, so the zeros must be written before the ones.
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0);
    onehot_fill(idx.data(), n, static_cast<std::size_t>(n_classes), out.mutable_data());
    return out;
}

// Lenient encoder: its width is the larger of the model's class count and the distinct labels in
// this batch, and a label that does not fit leaves an all-zero row.
py::object initialize_model_encoding(py::handle self, py::handle, py::handle y_raw) {
    py::object num_classes = self.attr("_get_num_classes")();
    const py::ssize_t unique_in_batch = py::len(np().attr("unique")(np().attr("asarray")(y_raw)));
    py::ssize_t width;
    if (is_none_or_zero(num_classes)) {  // no model knows the class count yet
        print_line("[=] No existing model — initializing with " + std::to_string(unique_in_batch) +
                   " classes from this batch");
        width = unique_in_batch;
    } else {
        const py::ssize_t known = num_classes.cast<py::ssize_t>();
        if (unique_in_batch > known) {
            print_line("[⚠️] Batch contains " + std::to_string(unique_in_batch) +
                       " unique classes but model only supports " + std::to_string(known) + " — expanding to " +
                       std::to_string(unique_in_batch));
            width = unique_in_batch;
        } else {
            if (unique_in_batch < known)
                print_line("[=] Batch only contains " + std::to_string(unique_in_batch) + "/" + std::to_string(known) +
                           " classes — using full model class count for onehot width");
            width = known;
        }
    }
    const py::ssize_t n = py::len(y_raw);
    py::array_t<double> out({n, width});
    std::fill(out.mutable_data(), out.mutable_data() + out.size(), 0.0);
    auto *data = out.mutable_data();
    py::object to_int = builtin("int");
    py::ssize_t idx = 0;
    for (py::handle label : y_raw) {
        const std::int64_t k = as_index(to_int(label));
        // Width counts distinct labels, not the highest one: with no known class count, labels 0
        // and 5 give width 2, and 5 is skipped.
        if (k >= 0 && k < width)
            data[idx * width + k] = 1.0;
        else
            print_line("[⚠️] Label " + std::to_string(k) + " out of range for " + std::to_string(width) +
                       " classes at sample " + std::to_string(idx) + " — skipping onehot assignment");
        // Advances for skipped labels too, so row numbers stay aligned with samples.
        ++idx;
    }
    return out;
}

// True means y still needs encoding, not that it is valid.
bool validate_onehot(py::handle, py::handle y_true, py::handle context, py::handle mode) {
    py::object y = np().attr("asarray")(y_true, py::arg("dtype") = np().attr("float64"));
    if (ndim_of(y) == 1) y = y.attr("reshape")(-1, 1);
    if (ndim_of(y) == 0) np().attr("sum")(y, py::arg("axis") = 1);  // the array library's axis error
    darr arr = darr::ensure(y);
    if (!arr) throw py::error_already_set();
    const std::size_t a = static_cast<std::size_t>(arr.shape(0)), m = static_cast<std::size_t>(arr.shape(1));
    // Trailing dimensions fold into one factor: shape (4, 3, 2, 5) gives a = 4, m = 3, r = 10.
    std::size_t r = 1;
    for (py::ssize_t d = 2; d < arr.ndim(); ++d) r *= static_cast<std::size_t>(arr.shape(d));
    int issues;
    {
        MaybeRelease nogil;
        issues = onehot_issue_count(arr.data(), a, m, r);
    }
    const bool regression = PyUnicode_Check(mode.ptr()) && pystr(mode) == "regression";
    // One failed check is not enough to ask for encoding; train_mlp_model covers that case for
    // whole-number labels through class_index_targets.
    if (issues >= 2 && !regression) {
        print_line("[>] [" + pystr(context) + "] y sample need one-hot encoding.");
        return true;
    }
    return false;
}

// prepare_train_val_split calls the package function directly, so a change made only here does not
// reach the split.
py::object dynamic_test_size(py::handle, py::handle y, py::handle min_val_per_class, py::handle min_frac,
                             py::handle max_frac) {
    return pkg_attr("dynamic_test_size")(y, py::arg("min_val_per_class") = min_val_per_class,
                                         py::arg("min_frac") = min_frac, py::arg("max_frac") = max_frac);
}

// Returns X_train, X_test, y_train, y_test, X_val, y_val; default_split reads these by position.
py::tuple prepare_train_val_split(py::handle, py::handle X_h, py::handle y_h, py::handle min_val_per_class,
                                  py::handle min_frac, py::handle max_frac, py::handle random_state) {
    py::object X = np().attr("asarray")(X_h), y = np().attr("asarray")(y_h);
    if (ndim_of(X) == 1) X = X.attr("reshape")(-1, 1);
    if (ndim_of(y) > 1 && shape_of(y)[1].cast<py::ssize_t>() == 1) y = y.attr("ravel")();
    const py::ssize_t nx = py::len(X), ny = py::len(y);
    if (nx != ny) {
        print_line("[⚠️] X/y sample count mismatch: X=" + std::to_string(nx) + ", y=" + std::to_string(ny) +
                   " — aligning to shorter length. This likely indicates an upstream bug where X and y became "
                   "desynchronized; investigate the caller.");
        // Keeps the leading rows of both: 100 rows of X with 98 targets lose the last two rows.
        py::slice head(0, std::min(nx, ny), 1);
        X = X[head];
        y = y[head];
    }
    const py::ssize_t n = py::len(X);
    if (n < kHeldOutSamples) {
        print_line("[⚠️] Only " + std::to_string(n) +
                   " samples — too few for a train/val split, returning all data as training set, no validation");
        // Keeps the trailing dimensions, so (3, 20) becomes (0, 20) and has_rows sees no
        // validation part.
        auto empty_like = [](py::handle a) {
            py::tuple shape = shape_of(a);
            py::list dims;
            dims.append(0);
            for (std::size_t d = 1; d < py::len(shape); ++d) dims.append(shape[d]);
            return np().attr("empty")(py::tuple(dims));
        };
        return py::make_tuple(X, empty_like(X), y, empty_like(y), empty_like(X), empty_like(y));
    }
    py::object t = pkg_attr("dynamic_test_size")(y, py::arg("min_val_per_class") = min_val_per_class,
                                                 py::arg("min_frac") = min_frac, py::arg("max_frac") = max_frac);
    py::tuple counted = np().attr("unique")(y, py::arg("return_counts") = true);
    i64arr counts = i64arr::ensure(counted[1]);
    if (!counts) throw py::error_already_set();
    std::int64_t small = 0;
    for (py::ssize_t i = 0; i < counts.size(); ++i)
        if (counts.data()[i] < 2) ++small;
    // A class with one member cannot appear on both sides, and a single class leaves nothing to
    // balance; in the latter case the message reports 0.
    bool stratify = small == 0 && counts.size() > 1;
    if (!stratify) {
        print_line("[⚠️] Cannot stratify: class(es) with length: " + std::to_string(small) +
                   " have fewer than 2 samples — falling back to non-stratified split");
    } else if (!stratified_split_fits(n, counts.size(), as_double(t))) {
        // A held-out slice smaller than the class count cannot hold one of each.
        stratify = false;
        print_line("[⚠️] Cannot stratify: " + std::to_string(n) + " samples in " + std::to_string(counts.size()) +
                   " classes leave a held-out slice too small to hold one of each class — falling back to "
                   "non-stratified split");
    }
    py::object split = pkg_attr("train_test_split");
    try {
        py::tuple first = split(X, y, py::arg("test_size") = t,
                                py::arg("stratify") = stratify ? y : py::object(py::none()),
                                py::arg("random_state") = random_state);
        // This fraction applies to what the first split left: with 100 samples, t = 0.2 and
        // min_frac = 0.1, it asks for 0.3 of 80, about 24. The seed is fixed, so random_state
        // steers only the first split.
        py::tuple second = split(first[0], first[2], py::arg("test_size") = t + py::reinterpret_borrow<py::object>(min_frac),
                                 py::arg("random_state") = 42);
        return py::make_tuple(second[0], first[1], second[2], first[3], second[1], second[3]);
    } catch (py::error_already_set &e) {
        // Only ValueError is reworded; other errors pass through unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        const std::string msg = "[⚠️] train_test_split failed even without stratify: " + pystr(e.value()) +
                                " — The model cant learn with very Few Y Signals inside the sample,Cannot proceed "
                                "with Training and prediction and make sure to have Y samples with proper shapes!";
        // Raised as an exception of type Warning, so a caller catching ValueError will not catch
        // it.
        PyErr_SetString(PyExc_Warning, msg.c_str());
        throw py::error_already_set();
    }
}

}  // namespace cim::training
