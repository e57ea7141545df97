// The MLP data and training methods on IntegratedPipeline.
#include <pybind11/pybind11.h>

#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {
namespace {
using pipeline::def_method;
namespace py = pybind11;

// Attaches the MLP data, target and training functions to the pipeline class as Python methods.
// Three functions split the work: one for turning titles and rules into rows, one for typing,
// encoding and splitting targets, one for building, training and scoring the network. They fetch
// the class object themselves, so none depends on a handle left by another. The training driver
// reaches many of these methods by attribute name on the pipeline object, so the name strings,
// argument order and keyword names are a contract with it as well as with Python callers.
void bind_mlp_data(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    // The driver unpacks four values from the result: rows, targets, class count and input width.
    // rules has no default, so labelled titles, which need none, are handled by passing None
    // explicitly.
    def_method(cls, "mlp_training_features", &mlp_training_features, py::arg("rules"), py::arg("dataset"),
               py::arg("label_map") = py::none(), cim::doc("mlp_training_features(self, rules, dataset, label_map=None)"));
    def_method(cls, "feature_generation", &feature_generation, py::arg("rules"), py::arg("dataset"),
               cim::doc("feature_generation(self, rules, dataset)"));
    def_method(cls, "auto_generate_labels_from_texts", &auto_generate_labels_from_texts, py::arg("rules"),
               py::arg("texts"), cim::doc("auto_generate_labels_from_texts(self, rules, texts)"));
    // The driver passes its label map positionally as the second argument and unpacks a pair, the
    // data set and then its feature rows, so neither order can change alone.
    def_method(cls, "data_preparation", &data_preparation, py::arg("titles"), py::arg("labels") = py::none(),
               py::arg("include_labels") = false,
               cim::doc("data_preparation(self, titles, labels=None, include_labels=False)"));
    // The Python name carries a leading underscore that the C++ name lacks; the driver looks it up
    // by the Python one.
    def_method(cls, "_refit_sparse_data", &refit_sparse_data, py::arg("X_features"), py::arg("texts"),
               py::arg("threshold") = 0.3, cim::doc("_refit_sparse_data(self, X_features, texts, threshold=0.3)"));
    // The driver calls this only for text samples and sets vocab_size to 1 itself for others,
    // before infer_target_type reads that attribute.
    def_method(cls, "initialize_fitting", &initialize_fitting, py::arg("text"), cim::doc("initialize_fitting(self, text)"));
    def_method(cls, "mlp_predict", &mlp_predict, py::arg("X"), cim::doc("mlp_predict(self, X)"));
}

void bind_targets(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    // The driver compares the result with the strings "classification" and "regression" to choose
    // its road. It sets words by keyword, true when titles or rules were given.
    def_method(cls, "infer_target_type", &infer_target_type, py::arg("vocab_size"), py::arg("y"),
               py::arg("max_classes_ratio") = 0.05, py::arg("max_unique_absolute") = 50, py::arg("words") = false,
               cim::doc("infer_target_type(self, vocab_size, y, max_classes_ratio=0.05, max_unique_absolute=50, "
                        "words=False)"));
    def_method(cls, "to_onehot", &to_onehot, py::arg("y"), py::arg("n_classes"), py::arg("name") = "y",
               cim::doc("to_onehot(self, y, n_classes, name='y')"));
    def_method(cls, "initialize_model_encoding", &initialize_model_encoding, py::arg("X"), py::arg("y_raw"),
               cim::doc("initialize_model_encoding(self, X, y_raw)"));
    // A true result sends the driver on to one-hot encode classification targets. mode takes the
    // answer of infer_target_type, and stays None when the caller has not passed one.
    def_method(cls, "_validate_onehot", &validate_onehot, py::arg("y_true"), py::arg("context") = "train()",
               py::arg("mode") = py::none(), cim::doc("_validate_onehot(self, y_true, context='train()', mode=None)"));
    def_method(cls, "dynamic_test_size", &dynamic_test_size, py::arg("y"), py::arg("min_val_per_class") = 5,
               py::arg("min_frac") = 0.1, py::arg("max_frac") = 0.3,
               cim::doc("dynamic_test_size(self, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3)"));
    // The three limits repeat the defaults of dynamic_test_size; changing them in one place only
    // would make the two methods differ when called with defaults.
    def_method(cls, "_prepare_train_val_split", &prepare_train_val_split, py::arg("X"), py::arg("y"),
               py::arg("min_val_per_class") = 5, py::arg("min_frac") = 0.1, py::arg("max_frac") = 0.3,
               py::arg("random_state") = 42,
               cim::doc("_prepare_train_val_split(self, X, y, min_val_per_class=5, min_frac=0.1, max_frac=0.3, "
                        "random_state=42)"));
}

void bind_mlp_training(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    // Everything is optional because callers size the network differently: the driver may give
    // only input_dim and output_dim, or add hidden_layers for hashed titles, where 10 classes give
    // one layer of 64 and 100 classes give 400.
    def_method(cls, "initialize_mlp_model", &initialize_mlp_model, py::arg("titles") = py::none(),
               py::arg("rules") = py::none(), py::arg("label_map") = py::none(), py::arg("input_dim") = py::none(),
               py::arg("output_dim") = py::none(), py::arg("total_layers") = py::none(),
               py::arg("hidden_layers") = py::none(), py::arg("use_qat") = false, py::arg("qcfg") = py::none(),
               py::arg("seed") = 0,
               cim::doc("initialize_mlp_model(self, titles=None, rules=None, label_map=None, input_dim=None, "
                        "output_dim=None, total_layers=None, hidden_layers=None, use_qat=False, qcfg=None, seed=0)"));
    def_method(cls, "automatic_parameterization", &automatic_parameterization, py::arg("input_size"),
               py::arg("num_classes"), cim::doc("automatic_parameterization(self, input_size, num_classes)"));
    // The defaults are written twice, as argument values and in the signature text, so a new lr or
    // train_epochs must be changed in both.
    def_method(cls, "train_mlp_model", &train_mlp_model, py::arg("titles") = py::none(), py::arg("rules") = py::none(),
               py::arg("label_map") = py::none(), py::arg("X") = py::none(), py::arg("y") = py::none(),
               py::arg("use_qat_layers") = false, py::arg("task") = "classification", py::arg("train_epochs") = 1000,
               py::arg("momentum") = 0.9, py::arg("lr") = 0.15, py::arg("seed") = 0, py::arg("verbose") = true,
               cim::doc("train_mlp_model(self, titles=None, rules=None, label_map=None, X=None, y=None, "
                        "use_qat_layers=False, task='classification', train_epochs=1000, momentum=0.9, lr=0.15, "
                        "seed=0, verbose=True)"));
    // This is the pipeline's own train; the driver's train calls go to the model2 and model3
    // objects instead.
    def_method(cls, "train", &train, py::arg("X"), py::arg("y_raw"), cim::doc("train(self, X, y_raw)"));
    def_method(cls, "k_fold_cross_validate", &k_fold_cross_validate, py::arg("X"), py::arg("y"), py::arg("input_dim"),
               py::arg("n_classes"), py::arg("k") = 5, py::arg("seed") = 42, py::arg("epochs") = py::none(),
               py::arg("lr") = py::none(), py::arg("log_to_diagnostics") = true,
               cim::doc("k_fold_cross_validate(self, X, y, input_dim, n_classes, k=5, seed=42, epochs=None, lr=None, "
                        "log_to_diagnostics=True)"));
    def_method(cls, "evaluate_mlp_performance", &evaluate_mlp_performance, py::arg("X"), py::arg("y"),
               py::arg("label_map"), py::arg("k") = 5, py::arg("seed") = 42,
               cim::doc("evaluate_mlp_performance(self, X, y, label_map, k=5, seed=42)"));
}

// The binders have internal linkage and nothing else here calls them, so without these
// registrations their methods would not reach the class.
CIM_REGISTER(2101, bind_mlp_data);
CIM_REGISTER(2102, bind_targets);
CIM_REGISTER(2103, bind_mlp_training);

}  // namespace
}  // namespace cim::training
