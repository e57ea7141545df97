// Numeric building blocks ready to bind: the methods that live on other classes (MLP,
// Transformer, GeometricWeightShaping) are written once here, taking `self` so that calls
// that go through the object (a subclass or a monkeypatch) are honoured. Binding files of
// those classes bind these functions directly, e.g.
//   cls.def("CME_Encoder", &cim::mlp_cme_encoder, py::arg("x"));
// Native model code that works on raw buffers uses the kernels of core/numeric.hpp.
#pragma once
#include <pybind11/pybind11.h>

#include "numeric/numeric.hpp"

namespace cim {
namespace py = pybind11;

// MLP.CME_Encoder(x), MLP.anisotropy_measurement(x)
py::object mlp_cme_encoder(py::handle self, py::handle x);
py::object mlp_anisotropy_measurement(py::handle self, py::handle x);

// Transformer.CME_Encoder(x), Transformer.anisotropy_measurement(x): both first run
// self._sanitize_string_chars(x); the CME reads self.attn_dropout_rate for empty input.
py::object transformer_cme_encoder(py::handle self, py::handle x);
py::object transformer_anisotropy_measurement(py::handle self, py::handle x);

// Transformer.attention_quality_computing(attn_weights, CME=None, mask=None) and
// Transformer.robust_attention_quality_computing(attn_weights, CME=None, mask=None).
// The first hands odd shapes to self.robust_attention_quality_computing; the robust one
// calls self.CME_Encoder and self.anisotropy_measurement.
py::object transformer_attention_quality(py::handle self, py::handle attn_weights, py::handle CME, py::handle mask);
py::object transformer_robust_attention_quality(py::handle self, py::handle attn_weights, py::handle CME,
                                                py::handle mask);

// GeometricWeightShaping methods, for native callers holding a shaper object
// (e.g. the LSTM engine's `weight_shaper`): dispatch goes through the object.
py::object gws_weight_shaping(py::handle shaper, py::handle x, py::handle type);
py::object gws_cme_encoder(py::handle self, py::handle x);
py::object gws_anisotropy_measurement(py::handle self, py::handle x);

// Activation / Loss members and the module-level LSTM helpers, as their Python entries
// compute them (kernel road included where it exists).
py::object activation_relu(py::handle x);
py::object activation_relu_derivative(py::handle x);
py::object activation_sigmoid(py::handle x);
py::object activation_sigmoid_derivative(py::handle x);
py::object activation_softmax(py::handle x);
py::object module_sigmoid(py::handle x);
py::object module_sigmoid_deriv(py::handle s);
py::object module_tanh_deriv(py::handle t);
py::object loss_categorical_crossentropy(py::handle y_true, py::handle y_pred);
py::object loss_softmax_crossentropy_derivative(py::handle y_true, py::handle y_pred);

// fake_quant_weight(W, bits, per_channel=False)
py::object fake_quant_weight(py::handle W, py::handle bits, py::handle per_channel);

}  // namespace cim
