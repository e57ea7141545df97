// The model-class copies of the data-geometry scores, reachable before (and besides) the
// classes that carry them: `_core._numeric_methods.<Class>_<method>(self, ...)`. The model
// classes bind the same C++ functions as their own methods.
#include "core/pyutil.hpp"
#include "numeric/numeric_api.hpp"
#include "core/plain_method.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim {
namespace {

// Registers the scores in a submodule as free functions, with the model passed explicitly as
// `self`. Each entry hands its arguments straight to a C++ function with no logic in between. The
// docstring repeats the Python signature, so the names, the defaults and that text have to change
// together.
void bind_numeric_methods(py::module_ &m) {
    py::module_ sub = m.def_submodule("_numeric_methods", "Model-class copies of the data-geometry scores");
    // `none(true)` lets the binding accept None as `self`, so no model object is needed to get as
    // far as the C++ function.
    sub.def("MLP_CME_Encoder", &mlp_cme_encoder, py::arg("self").none(true), py::arg("x"),
            doc("MLP_CME_Encoder(self, x)"), py::call_guard<cim::NativeRoad>());
    sub.def("MLP_anisotropy_measurement", &mlp_anisotropy_measurement, py::arg("self").none(true), py::arg("x"),
            doc("MLP_anisotropy_measurement(self, x)"), py::call_guard<cim::NativeRoad>());
    sub.def("Transformer_CME_Encoder", &transformer_cme_encoder, py::arg("self").none(true), py::arg("x"),
            doc("Transformer_CME_Encoder(self, x)"), py::call_guard<cim::NativeRoad>());
    sub.def("Transformer_anisotropy_measurement", &transformer_anisotropy_measurement, py::arg("self").none(true),
            py::arg("x"), doc("Transformer_anisotropy_measurement(self, x)"), py::call_guard<cim::NativeRoad>());
    // Only `attn_weights` is required besides `self`; an omitted `CME` or `mask` reaches the C++
    // function as None, so telling "not given" from a value is that function's job.
    sub.def("Transformer_attention_quality_computing", &transformer_attention_quality, py::arg("self").none(true),
            py::arg("attn_weights"), py::arg("CME") = py::none(), py::arg("mask") = py::none(),
            doc("Transformer_attention_quality_computing(self, attn_weights, CME=None, mask=None)"),
            py::call_guard<cim::NativeRoad>());
    sub.def("Transformer_robust_attention_quality_computing", &transformer_robust_attention_quality,
            py::arg("self").none(true), py::arg("attn_weights"), py::arg("CME") = py::none(),
            py::arg("mask") = py::none(),
            doc("Transformer_robust_attention_quality_computing(self, attn_weights, CME=None, mask=None)"),
            py::call_guard<cim::NativeRoad>());
}

}  // namespace

CIM_REGISTER(219, bind_numeric_methods);

}  // namespace cim
