// Per-class counters: their repair to the label-map size, and the error-rate penalty on
// probabilities that ages and counts them.
#include "models/mlp/mlp.hpp"
#include "prediction/manager/manager.hpp"
#include "prediction/manager/manager_kernels.hpp"

namespace cim::manager {
namespace {

// Leaves both counters as one-dimensional float64 arrays of exactly n_classes entries. An array
// that already fits keeps its counts; one that is missing, unconvertible or of another shape
// starts again from zeros.
void repair_class_counters(py::object self, py::object n_classes) {
    py::module_ np = numpy();
    for (const char *name : {"pred_counts", "error_counts"}) {
        py::object arr = py::getattr(self, name, py::none());
        if (!arr.is_none()) {
            try {
                arr = np.attr("asarray")(arr, "dtype"_a = np.attr("float64"));
            } catch (py::error_already_set &e) {
                // Only a value that cannot be read as numbers counts as a missing counter. Other
                // errors, such as a failed allocation, go on to the caller.
                if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
                arr = py::none();
            }
        }
        if (arr.is_none()) {
            arr = np.attr("zeros")(n_classes, "dtype"_a = np.attr("float64"));
        } else if (as_index(arr.attr("ndim")) != 1 || !py_eq(py::tuple(arr.attr("shape"))[0], n_classes)) {
            // An empty counter has counted nothing yet (a fresh manager): it is sized quietly.
            if (as_index(arr.attr("size")) > 0)
                print_line("[⚠️] " + std::string(name) + " had shape " + pystr(arr.attr("shape")) + ", expected (" +
                           pystr(n_classes) + ",) - resetting it.");
            arr = np.attr("zeros")(n_classes, "dtype"_a = np.attr("float64"));
        }
        // Set even when the shape was right, because asarray returns a new array whenever it had
        // to convert the dtype.
        py::setattr(self, name, arr);
    }
}

// Run fn over a float64 C-contiguous buffer of `arr`, written back when `arr` is not itself
// such a buffer, so the caller's array object is the one that changes.
template <class Fn>
void with_buffer(py::object arr, Fn &&fn) {
    py::module_ np = numpy();
    // All three conditions are needed to write in place: float64 elements, C order and a writeable
    // buffer. A float32 array, for example, takes the copying path below.
    const bool direct = py::isinstance<py::array_t<double>>(arr) &&
                        (py::array(arr).flags() & py::array::c_style) && py::array(arr).writeable();
    if (direct) {
        py::array_t<double> a = py::reinterpret_borrow<py::array_t<double>>(arr);
        fn(a);
        return;
    }
    darr copy = darr::ensure(arr);
    if (!copy) throw py::error_already_set();
    // ensure may return the caller's own array when no conversion was needed, so an explicit copy
    // keeps fn from writing to it directly.
    darr work = py::reinterpret_steal<darr>(copy.attr("copy")().release());
    fn(work);
    // Assigning through the ellipsis fills the existing array and casts back to its dtype, where
    // rebinding would leave the caller's object unchanged.
    arr[py::ellipsis()] = work;
}

// Ages both counters, counts the new predictions, then penalises final_probs by each class's
// record and returns that same object, changed in place. Errors in the counting and penalty steps
// are printed, not raised, so the caller still gets its probabilities back.
py::object calibration_penalized_check(py::object self, py::object final_probs, py::object predicted_index) {
    py::module_ np = numpy();
    // One class count with the MLP's correction, which shares these counters: the classes
    // the pipeline's MLP answers, else the label map's.
    py::object pipeline = pipeline_of(self);
    std::int64_t n = mlp::answered_classes(py::getattr(pipeline, "model3", py::none()));
    if (n <= 0) n = static_cast<std::int64_t>(py::len(attr_of(self, "label_map")));
    py::object n_obj = py::int_(n);
    py::object decay = attr_of(pipeline, "error_decay");
    // Must come before the ageing: the in-place multiply needs float arrays, since NumPy refuses
    // to store a float product in an integer array.
    self.attr("_repair_class_counters")(n_obj);
    for (const char *name : {"error_counts", "pred_counts"}) {
        // Works like Python's *= followed by the assignment: with a decay of 0.9 a count of 10
        // becomes 9. It runs before the None check, so a call without probabilities still ages the
        // counters.
        PyObject *aged = PyNumber_InPlaceMultiply(self.attr(name).ptr(), decay.ptr());
        if (!aged) throw py::error_already_set();
        py::setattr(self, name, py::reinterpret_steal<py::object>(aged));
    }
    if (final_probs.is_none()) {
        print_line("[!] Warning final probabilities is None! returning the None probabilities...");
        return py::none();
    }
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object idx_obj = np.attr("atleast_1d")(asarray(predicted_index))
                                     .attr("astype")(cim::builtin("int"))
                                     .attr("ravel")();
            py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> idx(idx_obj);
            py::object pred = self.attr("pred_counts");
            // Runs before final_probs is checked, so predictions stay counted even when the
            // probabilities are then rejected. The bound passed is the smaller of n and the
            // counter's length.
            with_buffer(pred, [&](auto &pc) {
                kern::count_predictions(idx.data(), idx.size(), pc.mutable_data(), std::min<std::ptrdiff_t>(n, pc.size()));
            });
            if (!py::isinstance(final_probs, np.attr("ndarray")) ||
                pystr(final_probs.attr("dtype").attr("kind")) != "f")
                throw py::type_error("final_probs must be a floating-point array, got " + short_repr(final_probs));
            darr pc = darr::ensure(self.attr("pred_counts"));
            darr ec = darr::ensure(self.attr("error_counts"));
            if (!pc || !ec) throw py::error_already_set();
            // The counters are read again after the count, so this call's predictions weigh in its
            // own penalty. The smallest of the three sizes keeps reads inside both arrays.
            const std::ptrdiff_t m = std::min<std::ptrdiff_t>({n, pc.size(), ec.size()});
            std::vector<double> rep(static_cast<std::size_t>(m));
            kern::reputations(pc.data(), ec.data(), m, rep.data());
            const std::int64_t ndim = as_index(final_probs.attr("ndim"));
            if (ndim == 0) throw py::type_error("len() of unsized object");
            with_buffer(final_probs, [&](auto &fp) {
                const std::ptrdiff_t width = fp.shape(ndim - 1);
                // The last axis holds the classes: shape (4, 3) has 12 values and gives 4 rows,
                // and a plain vector of 3 gives one. Width zero is handled apart because it would
                // divide by zero.
                const std::ptrdiff_t rows = width == 0 ? 0 : fp.size() / width;
                double *p = fp.mutable_data();
                MaybeRelease release;
                // One row is penalised by class and normalised as a whole; a matrix row by row.
                kern::penalise_rows(p, rows, width, rep.data(), m);
            });
        },
        err);
    if (!ok) print_line("[!] Cant check and calibrate probs based on penalty due to: " + pystr(err));
    return final_probs;
}

}  // namespace

void def_counters(ManagerClass &cls) {
    cls.def("_repair_class_counters", &repair_class_counters, py::arg("n_classes"),
            cim::doc("_repair_class_counters(self, n_classes)"), py::call_guard<cim::NativeRoad>());
    cls.def("calibration_penalized_check", &calibration_penalized_check, py::arg("final_probs"),
            py::arg("predicted_index"), cim::doc("calibration_penalized_check(self, final_probs, predicted_index)"),
            py::call_guard<cim::NativeRoad>());
}

}  // namespace cim::manager
