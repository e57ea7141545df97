// CME and anisotropy scores of the pipeline: conversion through the object's coercion
// members, the optional kernels read from the package at every call, the gradients and
// norms natively on float64 buffers with the GIL released.
#include <pybind11/numpy.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/pyutil.hpp"
#include "pipeline/features/feature_kernels.hpp"
#include "pipeline/features/features.hpp"

namespace cim::features {
namespace {

constexpr const char *kGradientTooSmall =
    "Shape of array too small to calculate a numerical gradient, at least (edge_order + 1) elements are required.";

// _safe_convert first; _safe_to_2d_float when it raises anything at all.
py::object converted(py::handle self, py::handle x) {
    try {
        return self.attr("_safe_convert")(x);
    } catch (py::error_already_set &) {
        return self.attr("_safe_to_2d_float")(x);
    }
}

bool opt_available() {
    py::object pkg = package();
    return py::hasattr(pkg, "_OPT_AVAILABLE") && truthy(pkg.attr("_OPT_AVAILABLE"));
}

darr as_f64(py::handle X) {
    return py::reinterpret_borrow<darr>(numpy().attr("asarray")(X, py::arg("dtype") = "float64", py::arg("order") = "C"));
}

Shape shape_of(const darr &a) { return Shape(a.shape(), a.shape() + a.ndim()); }

[[noreturn]] void raise_gradient_error() { throw py::value_error(kGradientTooSmall); }

}  // namespace

double confidence_threshold(py::handle self) { return as_double(self.attr("confidence_threshold")); }

py::object np_float(double v) { return numpy().attr("float64")(v); }

py::object cme_encoder(py::handle self, py::handle x) {
    py::object result, err;
    const bool ok = guarded(
        [&] {
            py::object X = converted(self, x);
            if (opt_available()) {
                py::object k = kernel("optimized_cme_encoder");
                if (!k.is_none() && py::cast<int>(numpy().attr("ndim")(X)) == 2) {
                    py::object score = k(numpy().attr("asarray")(X, py::arg("dtype") = "float64"));
                    if (PyList_Check(score.ptr()) || PyTuple_Check(score.ptr()) || py::isinstance<py::array>(score))
                        score = numpy().attr("mean")(score);
                    result = score;
                    return;
                }
            }
            // A single value (a number, or nothing readable as rows) has no samples to score:
            // the normalised value, without a warning.
            if (py::cast<int>(numpy().attr("ndim")(X)) == 0) {
                result = py::float_(1.0 - confidence_threshold(self) + 0.00001);
                return;
            }
            if (py::len(X) == 0) {
                print_line("[!] X size is 0, CME Will be replaced by minimum confidence threshold");
                result = self.attr("confidence_threshold");
                return;
            }
            darr a = as_f64(X);
            const Shape shape = shape_of(a);
            CmeSizes sizes;
            bool done;
            {
                MaybeRelease nogil;
                done = cme_sizes(a.data(), shape, sizes);
            }
            if (!done) raise_gradient_error();
            double cme = std::log(1.0 + sizes.x_mag) * std::log(1.0 + sizes.grad_energy);
            if (cme <= 0.00001) {
                result = py::float_(1.0 - confidence_threshold(self) + 0.00001);
                return;
            }
            result = np_float(cme);
        },
        err);
    if (ok) return result;
    print_line("[!] Cant calculate CME from samples due to: " + pystr(err) + ", using normalized value...");
    return py::float_(1.0 - confidence_threshold(self) + 0.00001);
}

py::object anisotropy_measurement(py::handle self, py::handle x_in) {
    py::object x = converted(self, x_in);
    if (opt_available()) {
        py::object k = kernel("optimized_anisotropy");
        if (!k.is_none()) {
            py::object col = numpy().attr("asarray")(x, py::arg("dtype") = "float64").attr("reshape")(-1, 1);
            return k(col);
        }
    }
    if (PyList_Check(x.ptr())) {
        print_line("[=] Converting list to array with shape: " + std::to_string(py::len(x)));
        x = numpy().attr("array")(x);
        x = x.attr("reshape")(py::tuple(x.attr("shape"))[0], -1);
    }
    double anisotropy = 0.0;
    py::object err;
    // Rows too short for a gradient cannot have a score: they take the threshold silently.
    bool unscorable = false;
    const bool ok = guarded(
        [&] {
            // Main computation; any failure there falls to the short-run fallback below.
            bool done = false;
            try {
                // Float rows (the features built from titles) are read where they are: a
                // float64 copy of a long call's rows would cost as much as the rows twice.
                using f32 = py::array_t<float>;
                if (py::isinstance<f32>(x) && (py::reinterpret_borrow<f32>(x).flags() & py::array::c_style)) {
                    f32 a = py::reinterpret_borrow<f32>(x);
                    const Shape shape(a.shape(), a.shape() + a.ndim());
                    MaybeRelease nogil;
                    done = anisotropy_main(a.data(), shape, anisotropy);
                } else {
                    darr a = as_f64(x);
                    const Shape shape = shape_of(a);
                    MaybeRelease nogil;
                    done = anisotropy_main(a.data(), shape, anisotropy);
                }
            } catch (py::error_already_set &) {
                done = false;
            }
            if (done) {
                if (!std::isfinite(anisotropy)) anisotropy = confidence_threshold(self);
                return;
            }
            // The differences of at most a 10 x 10 top-left block, read as one run.
            darr a = as_f64(x);
            if (a.ndim() == 0) {
                unscorable = true;
                raise_gradient_error();
            }
            if (a.ndim() == 1) throw py::index_error("too many indices for array: array is 1-dimensional, but 2 were indexed");
            py::object block = x[py::make_tuple(py::slice(py::none(), py::int_(10), py::none()),
                                                 py::slice(py::none(), py::int_(10), py::none()))];
            darr b = as_f64(block.attr("flatten")());
            std::vector<double> run(b.data(), b.data() + b.size());
            if (!anisotropy_run(run, anisotropy)) {
                unscorable = true;
                raise_gradient_error();
            }
        },
        err);
    if (!ok) {
        if (!unscorable) print_line("[!] Cant calculate anisotropy due to: " + pystr(err));
        anisotropy = confidence_threshold(self);
    }
    if (!std::isfinite(anisotropy)) return self.attr("confidence_threshold");
    return np_float(anisotropy);
}

}  // namespace cim::features
