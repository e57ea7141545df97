// The feature layer's methods on IntegratedPipeline: the coercion family (shared with the
// MLP), scores, cosines, encoders, sequences and the class count.
#include <pybind11/pybind11.h>

#include "core/coerce.hpp"
#include "core/coerce_shape.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/features/features.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::features {
namespace {
using namespace pybind11::literals;
using pipeline::def_method;

// The C++ functions take the receiver as their first parameter, while the py::arg lists name only
// what follows it, so each list is one shorter than the C++ signature. Those names are what Python
// callers write as keywords, and the case differs between methods ("x" here, "X" there), so
// renaming one breaks such callers.
void bind_features(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    namespace co = cim::coerce;
    def_method(cls, "_pad_ragged_to_array", &co::pad_ragged_to_array, py::arg("x"),
               cim::doc("_pad_ragged_to_array(self, x)"));
    def_method(cls, "_safe_to_2d", &co::safe_to_2d, py::arg("x"), cim::doc("_safe_to_2d(self, x)"));
    def_method(cls, "_normalize_to_2d", &co::normalize_to_2d, py::arg("X"), cim::doc("_normalize_to_2d(self, X)"));
    // This method and the next two pass a second text to cim::doc besides the signature line; the
    // remaining methods pass the signature alone.
    def_method(cls, "_coerce_to_2d_float", &co::coerce_to_2d_float, py::arg("x"),
               cim::doc("_coerce_to_2d_float(self, x)", co::kCoerceDoc));
    def_method(cls, "_safe_to_2d_float", &co::safe_to_2d_float, py::arg("x"),
               cim::doc("_safe_to_2d_float(self, x)", co::kSafeTo2dFloatDoc));
    def_method(cls, "_convert_to_2d_float", &co::convert_to_2d_float, py::arg("x"),
               cim::doc("_convert_to_2d_float(self, x)", co::kConvertDoc));
    def_method(cls, "_safe_convert", &co::safe_convert, py::arg("x"), cim::doc("_safe_convert(self, x)"));
    def_method(cls, "shape_adaptation", &co::shape_adaptation, py::arg("X"), py::arg("target_features"),
               cim::doc("shape_adaptation(self, X, target_features)"));
    // From here on the functions come from cim::features itself rather than cim::coerce. The
    // Python name keeps its capitals although the C++ function is lower case.
    def_method(cls, "CME_Encoder", &cme_encoder, py::arg("x"), cim::doc("CME_Encoder(self, x)"));
    def_method(cls, "anisotropy_measurement", &anisotropy_measurement, py::arg("x"),
               cim::doc("anisotropy_measurement(self, x)"));
    def_method(cls, "cosine_similarity", &cosine_similarity, py::arg("a"), py::arg("b"),
               cim::doc("cosine_similarity(self, a, b)"));
    def_method(cls, "cosine_robust_similarity", &cosine_robust_similarity, py::arg("a"), py::arg("b"),
               cim::doc("cosine_robust_similarity(self, a, b)"));
    def_method(cls, "text_encoder", &text_encoder, py::arg("texts"), cim::doc("text_encoder(self, texts)"));
    // A default stands twice, once as the value pybind11 applies and once in the signature text,
    // and nothing ties the two together, so change both at once. The length defaults to None here
    // but to 32 in sequence_encoding.
    def_method(cls, "encode", &encode, py::arg("sentence"), py::arg("vocab"), py::arg("max_len") = py::none(),
               cim::doc("encode(self, sentence, vocab, max_len=None)"));
    def_method(cls, "input_encoding", &input_encoding, py::arg("datasets"), cim::doc("input_encoding(self, datasets)"));
    def_method(cls, "_sync_vocab_to_embedding", &sync_vocab_to_embedding, cim::doc("_sync_vocab_to_embedding(self)"));
    def_method(cls, "sequence_encoding", &sequence_encoding, py::arg("datasets") = py::none(),
               py::arg("label_map") = py::none(), py::arg("max_len") = 32,
               cim::doc("sequence_encoding(self, datasets=None, label_map=None, max_len=32)"));
    def_method(cls, "transformer_input_encoding", &transformer_input_encoding, py::arg("titles"),
               cim::doc("transformer_input_encoding(self, titles)"));
    def_method(cls, "_features_to_sequence", &features_to_sequence, py::arg("X_provided"),
               py::arg("d_model") = py::none(), py::arg("min_seq_len") = 2, py::arg("mode") = py::none(),
               cim::doc("_features_to_sequence(self, X_provided, d_model=None, min_seq_len=2, mode=None)"));
    def_method(cls, "transformer_pooled_features", &transformer_pooled_features, py::arg("sequence_inputs"),
               cim::doc("transformer_pooled_features(self, sequence_inputs)"));
    // The lambda drops the receiver, since sanitize_text takes only the value and a list of
    // strings. The list is fixed here, so a Python caller cannot vary it.
    def_method(
        cls, "_sanitize_string_chars",
        [](py::handle, py::handle x) { return co::sanitize_text(x, {"...", "nan", "null"}); }, py::arg("x"),
        cim::doc("_sanitize_string_chars(self, x)"));
    // Both arguments may be left out, and get_num_classes then receives None for each, so it has
    // to tell None from a real map or array itself.
    def_method(cls, "_get_num_classes", &get_num_classes, py::arg("label_map") = py::none(),
               py::arg("mlp_probs") = py::none(), cim::doc("_get_num_classes(self, label_map=None, mlp_probs=None)"));
}

// The function sits in an unnamed namespace and cannot be called by name from another source file;
// this line is what hands it to the registry, and without it none of the methods above would reach
// the class.
CIM_REGISTER(1900, bind_features);

}  // namespace
}  // namespace cim::features
