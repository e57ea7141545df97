// The three spike encoders: intensities (B, F) to spike trains (T, B, F). The Poisson encoder
// draws all its uniforms in one request to the generator it holds, so a seeded generator
// repeats its trains and interleaves with the caller's other draws.
#include <string>

#include "core/registry.hpp"
#include "core/signature.hpp"
#include "spiking/snn_kernels.hpp"
#include "spiking/snn_objects.hpp"

namespace cim::snn {
namespace {

using py::detail::value_and_holder;

// The three structs are empty: settings live in the Python instance dictionary. They are separate
// types because pybind11 ties each bound class to its own C++ type.
struct PoissonObj {};
struct RateObj {};
struct LatencyObj {};

// A borrowed handle to the instance under construction; it takes no reference of its own.
py::handle self_of(value_and_holder &v_h) { return py::handle(reinterpret_cast<PyObject *>(v_h.inst)); }

// x read as (B, F): its first two dimensions are read as the array library would.
struct Batch {
    // Holding the array here keeps its buffer alive while a kernel reads through the bare data
    // pointer.
    darr x;
    std::int64_t B = 0, F = 0;
};
// Shape (4, 3) gives B = 4 and F = 3. A 1-D or 0-d input raises IndexError, and a 3-D one goes to
// raise_unpack_error with 2 expected and 3 found.
Batch batch_of(py::handle obj) {
    Batch b;
    b.x = f64(obj);
    if (b.x.ndim() < 2) throw py::index_error("tuple index out of range");
    if (b.x.ndim() > 2) raise_unpack_error(2, static_cast<long>(b.x.ndim()));
    b.B = b.x.shape(0);
    b.F = b.x.shape(1);
    return b;
}

// Fills the slot pybind11 reserved for the C++ object; pybind11 builds the holder that owns it
// after this function returns. The settings are stored as given, so a value that cannot be
// converted fails in encode, not here.
void poisson_init(value_and_holder &v_h, py::object n_steps, py::object max_rate, py::object rng) {
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new PoissonObj();
    py::setattr(self, "n_steps", n_steps);
    py::setattr(self, "max_rate", max_rate);
    // Any falsy rng, None included, is replaced by a new generator. A generator passed in is
    // shared with the caller, not copied.
    py::setattr(self, "rng", truthy(rng) ? rng : default_rng(py::none()));
}

// Settings are read from the instance on each call, so assigning max_rate, n_steps or rng takes
// effect at the next encode.
py::object poisson_encode_py(py::object self, py::object x) {
    Batch b = batch_of(x);
    const double max_rate = as_double(self.attr("max_rate"));
    const std::int64_t T = as_index(self.attr("n_steps"));
    darr draws = f64(self.attr("rng").attr("random")(py::make_tuple(T, b.B, b.F)));
    // The generator may be any object with a random method, and poisson_encode gets only a bare
    // pointer, so the count must match first. With T = 10, B = 2 and F = 3 it has to be 60. Only
    // the total is compared, not the shape.
    if (draws.size() != T * b.B * b.F) throw py::value_error("the generator returned " + std::to_string(draws.size()) + " draws");
    darr out = empty_array({T, b.B, b.F});
    poisson_encode(b.x.data(), b.B * b.F, T, max_rate, draws.data(), out.mutable_data());
    return out;
}

void rate_init(value_and_holder &v_h, py::object n_steps) {
    v_h.value_ptr() = new RateObj();
    py::setattr(self_of(v_h), "n_steps", n_steps);
}

// Needs no generator: the train depends on x and n_steps alone.
py::object rate_encode_py(py::object self, py::object x) {
    Batch b = batch_of(x);
    const std::int64_t T = as_index(self.attr("n_steps"));
    // Refused before the allocation, with an error of its own. T = 0 passes and gives an empty (0,
    // B, F) array.
    if (T < 0) throw py::value_error("negative dimensions are not allowed");
    darr out = empty_array({T, b.B, b.F});
    rate_encode(b.x.data(), b.B * b.F, T, out.mutable_data());
    return out;
}

void latency_init(value_and_holder &v_h, py::object n_steps, py::object tau, py::object threshold) {
    py::handle self = self_of(v_h);
    v_h.value_ptr() = new LatencyObj();
    py::setattr(self, "n_steps", n_steps);
    py::setattr(self, "tau", tau);
    py::setattr(self, "threshold", threshold);
}

// Like the other encoders it flattens (B, F) to B * F neurons for the kernel, and the output array
// restores the shape.
py::object latency_encode_py(py::object self, py::object x) {
    Batch b = batch_of(x);
    const double tau = as_double(self.attr("tau"));
    const double th = as_double(self.attr("threshold"));
    const std::int64_t T = as_index(self.attr("n_steps"));
    if (T < 0) throw py::value_error("negative dimensions are not allowed");
    darr out = empty_array({T, b.B, b.F});
    std::int64_t bad = 0;
    // The kernel reports failure by its return value and puts the offending step index in bad,
    // which is raised here as an IndexError. With T = 10 and bad = 10 the text reads "index 10 is
    // out of bounds for axis 0 with size 10". The partly filled output is dropped.
    if (!latency_encode(b.x.data(), b.B * b.F, T, tau, th, out.mutable_data(), &bad)) {
        throw py::index_error("index " + std::to_string(bad) + " is out of bounds for axis 0 with size " +
                              std::to_string(T));
    }
    return out;
}

constexpr const char *kPoissonDoc =
    "Stochastic rate coding: at every time step each neuron fires with a probability\n"
    "proportional to its input intensity (normalised to [0, 1]), drawn anew at each step, so one\n"
    "input gives a different but statistically similar spike train on every forward pass. The\n"
    "most common spiking input code, robust to noise.";
constexpr const char *kRateDoc =
    "Deterministic rate coding: neuron i fires regularly, once every round(1/intensity_i) steps.\n"
    "A reproducible train whose mean rate over the steps equals the intensity, for when low\n"
    "variance is preferred to the stochastic code.";
constexpr const char *kLatencyDoc =
    "Latency coding: stronger inputs fire earlier, weaker ones later or not at all; at most one\n"
    "spike per neuron (very sparse).";

// py::dynamic_attr gives instances the dictionary that the init functions write to; without it
// their setattr calls would fail.
void bind_encoders(py::module_ &m) {
    py::class_<PoissonObj> p(m, "PoissonEncoder", py::dynamic_attr(), kPoissonDoc);
    // is_new_style_constructor makes pybind11 pass the value_and_holder as first argument instead
    // of a converted self. Defaults exist only in these py::arg entries, and the signature text
    // repeats them by hand, so change both together.
    p.def("__init__", &poisson_init, py::detail::is_new_style_constructor(), py::arg("n_steps"),
          py::arg("max_rate") = 1.0, py::arg("rng") = py::none(),
          cim::doc("__init__(self, n_steps, max_rate=1.0, rng=None)"), py::call_guard<cim::NativeRoad>());
    p.def("encode", &poisson_encode_py, py::arg("x"),
          cim::doc("encode(self, x)", "x : (B, F) array in [0, 1]. Returns (T, B, F) spikes in {0,1}."),
          py::call_guard<cim::NativeRoad>());

    py::class_<RateObj> r(m, "RateEncoder", py::dynamic_attr(), kRateDoc);
    r.def("__init__", &rate_init, py::detail::is_new_style_constructor(), py::arg("n_steps"),
          cim::doc("__init__(self, n_steps)"), py::call_guard<cim::NativeRoad>());
    r.def("encode", &rate_encode_py, py::arg("x"), cim::doc("encode(self, x)"), py::call_guard<cim::NativeRoad>());

    py::class_<LatencyObj> l(m, "LatencyEncoder", py::dynamic_attr(), kLatencyDoc);
    l.def("__init__", &latency_init, py::detail::is_new_style_constructor(), py::arg("n_steps"),
          py::arg("tau") = 1.0, py::arg("threshold") = 0.001,
          cim::doc("__init__(self, n_steps, tau=1.0, threshold=0.001)"), py::call_guard<cim::NativeRoad>());
    l.def("encode", &latency_encode_py, py::arg("x"), cim::doc("encode(self, x)"), py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(3120, bind_encoders);

}  // namespace cim::snn
