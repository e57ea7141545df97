// Helpers shared by the spiking toolkit's binding files: array views, shape reads, the
// package's own layer types, in-place access to caller-owned arrays and the GIL rule of the
// time loops. Included only by src/spiking translation units.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/pyutil.hpp"

namespace cim::snn {

// Native C++ parts of the classes: all their state lives in the instance dictionary.
struct HeaviSideObj {};
struct LIFObj {};
struct ReadoutObj {};
struct DropoutObj {};
struct NetworkObj {};
struct UtilityObj {};
struct HomeostasisObj {};
struct SGDObj {};
struct AdamObj {};

// Float64 C-contiguous view (the object itself when it already is one, else a copy).
darr f64(py::handle v);
// A new float64 array, uninitialised or zero-filled.
darr empty_array(const std::vector<py::ssize_t> &shape);
darr zeros_array(const std::vector<py::ssize_t> &shape);
std::vector<py::ssize_t> shape_of(const py::array &a);

// The three dimensions of a spike train; an array of another rank raises the interpreter's
// unpacking error (nothing has changed by then).
std::array<std::int64_t, 3> dims3(const py::array &a);

// The array's data when obj is a float64, C-contiguous, writeable NumPy array with n elements:
// the very buffer a caller holds, so updates reach every holder. Null otherwise.
double *inplace_buffer(py::handle obj, std::int64_t n);

// Assertions of the host interpreter are on (sys.flags.optimize is 0), read at each call.
bool assertions_on();

// Types registered by the binders, for the isinstance checks and the direct roads.
py::handle heaviside_type();
py::handle lif_type();
py::handle readout_type();
void set_heaviside_type(py::handle t, py::handle fast_fn, py::handle atan_fn);
void set_lif_type(py::handle t);
void set_readout_type(py::handle t);
// The functions behind HeaviSide.fast_sigmoid_surrogate and HeaviSide.atan_surrogate.
py::handle fast_sigmoid_fn();
py::handle atan_fn();

// Time loops give up the GIL only when the work is large enough to pay for it.
inline constexpr std::int64_t kNoGilWork = 1 << 14;
struct MaybeNoGil {
    explicit MaybeNoGil(std::int64_t work) {
        if (work >= kNoGilWork) rel.emplace();
    }
    std::optional<MaybeRelease> rel;
};

// Python's `a > b` for two objects (the interpreter's comparison and its errors).
bool py_greater(py::handle a, py::handle b);

// params, grads of layer.parameters(), unpacked as the interpreter does it.
std::pair<py::object, py::object> layer_parameters(py::handle layer);

}  // namespace cim::snn
