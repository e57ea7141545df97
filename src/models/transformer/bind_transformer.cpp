// Bindings of TargetMemoryMixin and Transformer: class attributes and methods in the
// order the classes define them.
#include "core/coerce.hpp"
#include "numeric/numeric_api.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "models/transformer/target_memory_mixin.hpp"
#include "models/transformer/transformer.hpp"
#include "models/transformer/transformer_internal.hpp"
#include "models/transformer/transformer_kernels.hpp"

namespace cim::transformer {

// Builds the Python face of the encoder: a constructor that fills the instance, then its forward,
// backward, training and utility methods, each tied to a free function that receives the instance
// as its first argument. Model state sits in the instance dictionary, so the methods cooperate
// through self and not through C++ fields. Some methods come from the coercion and numeric modules
// and are attached here unchanged. The mixin has to be bound before the Transformer, and the
// Transformer before its subclasses, because pybind11 refuses a base type it does not know.
void bind_transformer(py::module_ &m) {
    // Naming the mixin as base makes its class attributes, None by default, readable on each
    // Transformer. dynamic_attr provides the instance dictionary that the methods read and write.
    py::class_<Transformer, TargetMemoryMixin> cls(m, "Transformer", py::dynamic_attr());
    // The arguments arrive as plain py::object, so pybind11 neither converts nor rejects them and
    // checking values is left to init. Only vocab_size has no default. The doc text repeats the
    // defaults by hand, so a changed default must be edited in both places.
    cls.def(
        "__init__",
        [](py::detail::value_and_holder &v_h, py::object vocab_size, py::object d_model, py::object n_heads,
           py::object num_classes, py::object learning_rate, py::object attn_dropout, py::object ffn_dropout,
           py::object weight_decay, py::object n_features, py::object task) {
            // The instance struct begins with the Python object header, which is what makes this
            // cast valid. self is a borrowed handle and must not outlive the call.
            py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
            // attributes first: a refused construction allocates nothing
            init(self, vocab_size, d_model, n_heads, num_classes, learning_rate, attn_dropout, ffn_dropout,
                 weight_decay, n_features, task);
            // Setting value_ptr hands the new object to pybind11, which builds the holder that
            // later deletes it. If init throws, this line is never reached and the slot stays
            // empty.
            v_h.value_ptr() = new Transformer();
        },
        py::detail::is_new_style_constructor(), py::arg("vocab_size"), py::arg("d_model") = 8,
        py::arg("n_heads") = 2, py::arg("num_classes") = 7, py::arg("learning_rate") = 0.01,
        py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0, py::arg("weight_decay") = 0.0001,
        py::arg("n_features") = py::none(), py::arg("task") = "classification",
        cim::doc("__init__(self, vocab_size, d_model=8, n_heads=2, num_classes=7, learning_rate=0.01, attn_dropout=0.0, "
                 "ffn_dropout=0.0, weight_decay=0.0001, n_features=None, task='classification')"),
                 py::call_guard<cim::NativeRoad>());
    cls.def(
        "_clear_forward_cache",
        [](py::object self, py::object keep_essential, py::object max_age) {
            // The lambda returns nothing, so Python callers get None. The third argument is
            // max_age in C++ but max_age_forward_passes for keyword callers.
            clear_forward_cache(self, keep_essential, max_age);
        },
        py::arg("keep_essential") = true, py::arg("max_age_forward_passes") = 5,
        cim::doc("_clear_forward_cache(self, keep_essential=True, max_age_forward_passes=5)"),
        py::call_guard<cim::NativeRoad>());
    // The list of py::arg names leaves out the instance, which pybind11 adds itself. Names plus
    // self must equal the function's parameter count, or the binding does not compile.
    cls.def("layer_norm", &layer_norm, py::arg("x"), py::arg("scale"), py::arg("shift"),
            cim::doc("layer_norm(self, x, scale, shift)"), py::call_guard<cim::NativeRoad>());
    cls.def("apply_update", &apply_update, py::arg("param"), py::arg("grad"), py::arg("lr"),
            cim::doc("apply_update(self, param, grad, lr)"), py::call_guard<cim::NativeRoad>());
    cls.def("dropout", &dropout, py::arg("x"), py::arg("rate") = 0.1, py::arg("training") = true,
            py::arg("alpha") = py::none(),
            cim::doc("dropout(self, x, rate=0.1, training=True, alpha=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("_get_attn_scale", &get_attn_scale, py::arg("d_k"),
            cim::doc("_get_attn_scale(self, d_k)"), py::call_guard<cim::NativeRoad>());
    // Returns a pair that the memory subclass unpacks as output and weights. That subclass does
    // not rebind attention but calls it through the object for its local part, so a changed result
    // shape breaks it too.
    cls.def("attention", &attention, py::arg("Q"), py::arg("K"), py::arg("V"), py::arg("mask") = py::none(),
            cim::doc("attention(self, Q, K, V, mask=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("softmax", &softmax, py::arg("x"),
            cim::doc("softmax(self, x)"), py::call_guard<cim::NativeRoad>());
    // The memory subclass rebinds this name with the same parameters and defaults, so a caller can
    // use either class without knowing which it holds. Keep the two lists equal.
    cls.def("multi_head_attention", &multi_head_attention, py::arg("x"), py::arg("mask") = py::none(),
            py::arg("alpha") = py::none(), py::arg("W_q_mix") = py::none(), py::arg("W_k_mix") = py::none(),
            py::arg("W_v_mix") = py::none(),
            cim::doc("multi_head_attention(self, x, mask=None, alpha=None, W_q_mix=None, W_k_mix=None, W_v_mix=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_handle_indices", &handle_indices, py::arg("input_ids"), py::arg("dtype") = py::none(),
            cim::doc("_handle_indices(self, input_ids, dtype=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("forward_continuous", &forward_continuous, py::arg("X"), py::arg("training") = true,
            py::arg("attn_dropout") = 0.1, py::arg("ffn_dropout") = 0.1,
            cim::doc("forward_continuous(self, X, training=True, attn_dropout=0.1, ffn_dropout=0.1)"),
            py::call_guard<cim::NativeRoad>());
    // The defaults describe a training call: forward(ids) alone passes training=True and both
    // dropout rates as 0.1, not the constructor's defaults of 0.0. Callers wanting other behaviour
    // must say so explicitly.
    cls.def("forward", &forward, py::arg("input_ids"), py::arg("CME") = py::none(),
            py::arg("_update_quality_matrix") = py::none(), py::arg("embedded") = false, py::arg("pad_token_id") = 0,
            py::arg("training") = true, py::arg("attn_dropout") = 0.1, py::arg("ffn_dropout") = 0.1,
            cim::doc("forward(self, input_ids, CME=None, _update_quality_matrix=None, embedded=False, pad_token_id=0, training=True, attn_dropout=0.1, ffn_dropout=0.1)"),
            py::call_guard<cim::NativeRoad>());
    // Unlike layer_norm, this one lets the caller choose eps. The doc text shows 1e-05 because
    // that is how Python prints 1e-5.
    cls.def("layer_norm_with_cache", &layer_norm_with_cache, py::arg("x"), py::arg("scale"), py::arg("shift"),
            py::arg("eps") = 1e-5,
            cim::doc("layer_norm_with_cache(self, x, scale, shift, eps=1e-05)"), py::call_guard<cim::NativeRoad>());
    // mean and var may be left out, in which case the function receives None for them and not an
    // array.
    cls.def("layer_norm_backward", &layer_norm_backward, py::arg("d_out"), py::arg("x"), py::arg("scale"),
            py::arg("shift"), py::arg("mean") = py::none(), py::arg("var") = py::none(),
            cim::doc("layer_norm_backward(self, d_out, x, scale, shift, mean=None, var=None)"),
            py::call_guard<cim::NativeRoad>());
    // Both backward entry points share one signature, here and in the memory subclass, so they can
    // be exchanged at a call site. The default lr of 0.01 is fixed at binding time and does not
    // follow the model's learning_rate.
    cls.def("fixed_attention_backward", &fixed_attention_backward, py::arg("d_logits"), py::arg("lr") = 0.01,
            py::arg("max_norm") = 1.0,
            cim::doc("fixed_attention_backward(self, d_logits, lr=0.01, max_norm=1.0)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("dynamic_backward", &dynamic_backward, py::arg("d_logits"), py::arg("lr") = 0.01,
            py::arg("max_norm") = 1.0,
            cim::doc("dynamic_backward(self, d_logits, lr=0.01, max_norm=1.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("smoothing_labels_utility", &smoothing_labels_utility, py::arg("y_true"), py::arg("smoothing") = 0.1,
            cim::doc("smoothing_labels_utility(self, y_true, smoothing=0.1)"), py::call_guard<cim::NativeRoad>());
    cls.def("learning_rate_warm_up", &learning_rate_warm_up, py::arg("epoch"), py::arg("epochs"),
            py::arg("lr_base"), py::arg("schedule") = "cosine_warmup", py::arg("warmup_frac") = 0.1,
            cim::doc("learning_rate_warm_up(self, epoch, epochs, lr_base, schedule='cosine_warmup', warmup_frac=0.1)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("padding_mask_utility", &padding_mask_utility, py::arg("input_ids"), py::arg("pad_token_id") = 0,
            cim::doc("padding_mask_utility(self, input_ids, pad_token_id=0)"), py::call_guard<cim::NativeRoad>());
    cls.def("clip_gradients", &clip_gradients, py::arg("grads"), py::arg("max_norm") = 1.0,
            cim::doc("clip_gradients(self, grads, max_norm=1.0)"), py::call_guard<cim::NativeRoad>());
    cls.def("batch_padding_utility", &batch_padding_utility, py::arg("sequences"), py::arg("pad_token_id") = 0,
            cim::doc("batch_padding_utility(self, sequences, pad_token_id=0)"), py::call_guard<cim::NativeRoad>());
    // One step defaults to lr 0.01, while the full regression loop below defaults to 0.001, so
    // moving between them without passing lr changes the step size tenfold.
    cls.def("train_step_regression", &train_step_regression, py::arg("X"), py::arg("y_true"), py::arg("lr") = 0.01,
            py::arg("max_norm") = 1.0, py::arg("mode") = py::none(),
            cim::doc("train_step_regression(self, X, y_true, lr=0.01, max_norm=1.0, mode=None)"),
            py::call_guard<cim::NativeRoad>());
    // Validation data is required, since X_val and y_val have no defaults. The memory subclass
    // inherits this loop and the single step above, as it rebinds neither.
    cls.def("train_regression", &train_regression, py::arg("X_train"), py::arg("y_train"), py::arg("X_val"),
            py::arg("y_val"), py::arg("epochs") = 100, py::arg("lr") = 0.001, py::arg("batch_size") = 64,
            cim::doc("train_regression(self, X_train, y_train, X_val, y_val, epochs=100, lr=0.001, batch_size=64)"),
            py::call_guard<cim::NativeRoad>());
    // The argument lists of train and train_step live in shared helpers, which the memory subclass
    // also calls with its own functions, so both classes keep one signature.
    def_train(cls, &train);
    def_train_step(cls, &train_step);
    // This function comes from the coercion module, yet it is bound as a method, so its first
    // parameter must accept the instance.
    cls.def("_sanitize_string_chars", &cim::coerce::sanitize_string_chars, py::arg("x"),
            cim::doc("_sanitize_string_chars(self, x)"), py::call_guard<cim::NativeRoad>());
    cls.def("predict", &predict, py::arg("input_ids"), py::arg("embedded") = false,
            cim::doc("predict(self, input_ids, embedded=False)"), py::call_guard<cim::NativeRoad>());
    cls.def("CME_Encoder", &cim::transformer_cme_encoder, py::arg("x"),
            cim::doc("CME_Encoder(self, x)"), py::call_guard<cim::NativeRoad>());
    cls.def("anisotropy_measurement", &cim::transformer_anisotropy_measurement, py::arg("x"),
            cim::doc("anisotropy_measurement(self, x)"), py::call_guard<cim::NativeRoad>());
    // The parameter names are part of the Python interface: renaming CME or mask here would break
    // callers that pass them by keyword.
    cls.def("attention_quality_computing", &cim::transformer_attention_quality, py::arg("attn_weights"),
            py::arg("CME") = py::none(), py::arg("mask") = py::none(),
            cim::doc("attention_quality_computing(self, attn_weights, CME=None, mask=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("robust_attention_quality_computing", &cim::transformer_robust_attention_quality,
            py::arg("attn_weights"), py::arg("CME") = py::none(), py::arg("mask") = py::none(),
            cim::doc("robust_attention_quality_computing(self, attn_weights, CME=None, mask=None)"),
            py::call_guard<cim::NativeRoad>());
    enable_pickling(m, cls);
}

}  // namespace cim::transformer

namespace {
// Wraps the namespaced binder in a plain global name for the registration macro.
void bind_target_memory_mixin_class(pybind11::module_ &m) { cim::transformer::bind_target_memory_mixin(m); }
void bind_transformer_class(pybind11::module_ &m) { cim::transformer::bind_transformer(m); }
}  // namespace

// The three registration numbers, 450 here, 500 for Transformer and 600 for its memory subclass,
// rise along the inheritance chain. Any renumbering has to keep each base ahead of its subclass.
CIM_REGISTER(450, bind_target_memory_mixin_class);
CIM_REGISTER(500, bind_transformer_class);
