// The pipeline's Transformer: created once with sizes taken from the data when the caller
// left them open, and trained as a classifier on pseudo-sequences of feature rows (it then
// carries input_kind "features", so the prediction roads ask it the same way) or as a
// regressor on the rows themselves.
#include <pybind11/pybind11.h>

#include <string>

#include "core/answers.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"
#include "pipeline/training/training.hpp"

namespace cim::training {
namespace {

// Sizes of 1 or less say nothing about a labelled data set.
bool uninformative(py::handle v) { return v.is_none() || v <= py::int_(1); }

// Output width of the pipeline's Transformer, or -1 when it has none.
long transformer_output_width(py::handle self) {
    py::object model = py::getattr(self, "model2", py::none());
    if (model.is_none()) return -1;
    py::object output = py::getattr(model, "output", py::none());
    // Anything but a 2-D output matrix counts as an unknown width, and the caller's comparison is
    // skipped for it.
    if (output.is_none() || !py::hasattr(output, "shape") || ndim_of(output) != 2) return -1;
    return shape_of(output)[1].cast<long>();
}

// Builds the Transformer in one of two ways. With titles, rules and a label map together, the data
// is prepared first and fills in the sizes the caller left at 1 or less; with one of the three
// absent, the sizes are taken as given. The data steps run before the look at model2, so a
// repeated call with data still fits the encoders and keeps the label map although the Transformer
// stays as it is.
void initialize_transformer_model(py::handle self, py::handle titles, py::handle rules, py::handle label_map_h,
                                  py::handle vocab_size_h, py::handle num_classes_h, py::handle d_model,
                                  py::handle n_heads, py::handle n_features, py::handle attn_dropout,
                                  py::handle ffn_dropout, py::handle weight_decay, py::handle task_h) {
    py::object task = task_h.attr("lower")();
    py::object vocab_size = py::reinterpret_borrow<py::object>(vocab_size_h);
    py::object num_classes = py::reinterpret_borrow<py::object>(num_classes_h);
    py::object label_map = training_label_map(label_map_h);
    const bool with_data = !titles.is_none() && !rules.is_none() && !label_map.is_none();
    if (with_data) {
        // The count has to be taken before the preparation, which may add labels to this same map.
        // With {a: 0, b: 1} known is 2, and a title labelled c makes a third entry that
        // refuse_unnamed_labels reports. An empty map gives 0 and may be filled from the titles.
        const py::ssize_t known = PyDict_Check(label_map.ptr()) ? py::len(label_map) : 0;
        py::object records = unpack(self.attr("data_preparation")(titles, label_map), 2)[0];
        // The returned features are not needed here. The call gets the same map object as the
        // preparation, so the check that follows sees every label added to it.
        self.attr("mlp_training_features")(rules, records, py::arg("label_map") = label_map);
        refuse_unnamed_labels(label_map, known);
        keep_label_map(self, label_map);
        self.attr("initialize_fitting")(record_titles(records));
        // The default of 1 becomes the number of labels, read after the preparation may have
        // filled the map: three labels give 3 outputs, while an explicit 5 is kept.
        if (uninformative(num_classes)) num_classes = py::int_(py::len(label_map));
        // Read from the pipeline only after the fitting call above; a caller's size above 1 wins
        // over it.
        if (uninformative(vocab_size)) vocab_size = self.attr("vocab_size");
    } else if (vocab_size < py::int_(1) || num_classes < py::int_(1)) {
        // Warning is raised here as an exception, so the call ends instead of printing a notice
        // and going on. The defaults of 1 and 1 pass the test.
        PyErr_SetString(PyExc_Warning, "[>] number of classes or vocab size cannot be less than 1.");
        throw py::error_already_set();
    }
    // Other sizes in a later call do not rebuild the model: the first one built stays.
    if (!py::getattr(self, "model2", py::none()).is_none()) {
        print_line("[>] Transformer model is already initialized.");
        return;
    }
    py::object model = pkg_attr("Transformer")(
        py::arg("vocab_size") = vocab_size, py::arg("d_model") = d_model, py::arg("n_heads") = n_heads,
        py::arg("num_classes") = num_classes, py::arg("attn_dropout") = attn_dropout,
        py::arg("ffn_dropout") = ffn_dropout, py::arg("weight_decay") = weight_decay,
        py::arg("n_features") = n_features, py::arg("task") = task);
    // The training entry teaches it pseudo-sequences of feature rows.
    py::setattr(model, "input_kind", py::str("features"));
    // Attached last, so a constructor that raises leaves the pipeline without a half-made
    // Transformer.
    py::setattr(self, "model2", model);
}

// Runs in three stages: refusals that need only the arguments and the present models, then
// samples, split and targets, then the fit under a KeptTraining snapshot. A classification trains
// on the split's training rows turned into sequences and does not use the validation slice; a
// regression passes both slices to the model. Either way a failed fit is rolled back and its
// exception reaches the caller.
void train_transformer(py::handle self, py::handle titles, py::handle rules, py::handle label_map_h, py::handle X_h,
                       py::handle y_h, py::handle task_h, py::handle d_model, py::handle train_epochs,
                       py::handle mode_h, py::handle lr, py::handle batch_size) {
    py::object task = task_h.attr("lower")(), mode = mode_h.attr("lower")();
    // One training of the pipeline at a time (saves, restores and lessons wait for it too).
    const aside::Turn turn(self);
    py::object label_map = training_label_map(label_map_h);
    const bool classification = pystr(task) == "classification";
    // The classifier learns pseudo-sequences as wide as the Transformer was built: rows of
    // another width cannot enter it.
    py::object built = py::getattr(self, "model2", py::none());
    // None, or a d_model that is not a Python int, skips the width comparison; a pipeline without
    // a Transformer is refused further down.
    py::object reads = built.is_none() ? py::object(py::none()) : py::getattr(built, "d_model", py::none());
    if (classification && PyLong_Check(reads.ptr()) && !reads.equal(d_model))
        throw py::value_error("train_transformer was given d_model=" + pystr(py::repr(d_model)) +
                              ", and this pipeline's Transformer was built with d_model=" + pystr(reads) +
                              ": pass d_model=" + pystr(reads) + " (the width it reads), or build a Transformer of "
                              "width " + pystr(py::repr(d_model)) + " on a new pipeline (initialize_transformer_model)");
    // This entry trains only the Transformer: the MLP can follow another numbering of the same
    // classes (its outputs carried over by name), never classes it did not learn.
    const py::object models_map = models_label_map(self);
    // Against models that answer {a: 0, b: 1}, the map {a: 1, b: 0} is a renumbering and can be
    // followed, while {a: 0, c: 1} also counts as one but names another class and is refused next.
    // An empty or absent map is not compared.
    const bool renumbered = classification && PyDict_Check(label_map.ptr()) && py::len(label_map) > 0 &&
                            numbers_otherwise(models_map, label_map);
    if (renumbered && !same_names(models_map, label_map))
        throw py::value_error("this pipeline's models answer the classes of label map " + pystr(py::repr(models_map)) +
                              " and label map " + pystr(py::repr(label_map)) +
                              " names others: train_transformer trains only the Transformer, and the MLP cannot "
                              "answer classes it never learned; train these classes with integrated_training (or "
                              "train_mlp_model), or pass a map of the models' classes");
    // A regression is measured on a held-out slice each epoch; a classification trains on all
    // it is given.
    if (pystr(task) == "classification")
        check_sample_count("train_transformer", titles, X_h, y_h, 1, "there is nothing to train on");
    else
        check_sample_count("train_transformer", titles, X_h, y_h, kHeldOutSamples,
                           "a regression holds some of them out to measure each epoch");
    // Every other thread sees the pipeline as it is now until this call has ended.
    aside::Training aside(self);
    // With titles, this call already teaches the encoder the labelled texts, which is why the
    // refusals above come before it.
    auto [X, y] = training_samples(self, titles, rules, label_map, X_h, y_h);
    if (PyDict_Check(label_map.ptr()) && py::len(label_map) > 0 && classification) {
        // The Transformer keeps the classes it was built with: one per index of the map.
        const long width = transformer_output_width(self), n = long(py::len(label_map));
        // A width of -1, for no Transformer or no 2-D output matrix, passes here.
        if (width > 0 && width != n)
            throw py::value_error("this pipeline's Transformer answers " + std::to_string(width) +
                                  " classes and the label map names " + std::to_string(n) + " (" +
                                  pystr(py::repr(label_map)) +
                                  "); build it for these classes with initialize_transformer_model(num_classes=" +
                                  std::to_string(n) + ", ...) on a new pipeline, or pass a map of " +
                                  std::to_string(width) + " classes");
    }
    py::tuple parts = default_split(self, X, y);
    // Slots 1 and 3 of the split are not used by this entry.
    py::object X_train = parts[0], y_train = parts[2], X_val = parts[4], y_val = parts[5];
    py::object infer_y = self.attr("infer_target_type")(self.attr("vocab_size"), y);
    // A true answer is taken to mean that y still needs one-hot encoding. The encoding goes by the
    // type inferred from y, not by the caller's `task`.
    const bool need = truthy(self.attr("_validate_onehot")(y, py::arg("mode") = infer_y));
    if (need && pystr(infer_y) == "classification") {
        py::object num_classes = self.attr("_get_num_classes")(py::arg("label_map") = label_map);
        // Replaces both targets through their references. One count serves the two, so they get
        // equal widths even when a class is absent from one slice.
        onehot_split(self, y_train, y_val, num_classes);
    }
    py::object model = py::getattr(self, "model2", py::none());
    if (model.is_none()) {
        print_line("[>] Transformer model is None! cannot Train Transformer!");
        // The comma expression sets the Python error first and only then builds error_already_set,
        // which captures the pending error; built before it, there would be none to capture.
        throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                     "the pipeline has no Transformer to train: build one first "
                                                     "(initialize_transformer_model)"),
                                     py::error_already_set()));
    }
    if (classification) {
        print_line("[>] Training Transformer for classification task...");
        py::object seq = self.attr("_features_to_sequence")(X_train, py::arg("d_model") = d_model);
        // Both attempts use the same sequences, targets and settings and differ only in
        // `embedded`: first the rows as vectors, then as token ids.
        auto fit = [&](bool embedded) {
            model.attr("train")(seq, y_train, py::arg("epochs") = train_epochs, py::arg("mode") = mode,
                                py::arg("lr") = lr, py::arg("embedded") = embedded, py::arg("batch_size") = batch_size);
        };
        py::object err;
        // A failed training leaves the models and the label map as they were (its answers stay in force).
        const KeptTraining kept(self);
        // The snapshot is taken before this block because the block moves the outputs and replaces
        // the label map before training. A throw from any step in it, the second fit included,
        // therefore undoes those changes along with the weights.
        try {
            // Has to precede the fit, so that training continues on outputs already in the new
            // order: going from {a: 0, b: 1} to {a: 1, b: 0}, what output 0 had learned for a
            // moves to output 1.
            if (renumbered && !carry_outputs_by_name(self, models_map, label_map))
                throw py::value_error("the models answer label map " + pystr(py::repr(models_map)) +
                                      " with outputs of another count than its classes, so they cannot follow label "
                                      "map " + pystr(py::repr(label_map)) + ": train it with integrated_training");
            keep_label_map(self, label_map);
            if (!guarded([&] { fit(true); }, err, true)) {
                // Token ids are the other reading of these rows; a training whose result was not
                // finite was refused as such, and says so.
                if (is_non_finite_refusal(err)) {
                    // Raises the caught exception object again under its own class, so the
                    // caller's except clauses match it as if it had never been held.
                    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
                    throw py::error_already_set();
                }
                // Not guarded: an exception from this second attempt goes straight to the handler
                // below, and the first attempt's error is dropped.
                fit(false);
            }
        } catch (...) {
            kept.restore();
            throw;
        }
        // Reached only after a successful fit, since a failed one has left through the rethrow.
        py::setattr(model, "input_kind", py::str("features"));
        answers::models_trained(self);
        aside.publish();
        return;
    }
    py::object err;
    const KeptTraining kept(self);
    const bool ok = guarded(
        [&] {
            print_line("[>] Training Transformer for regression task...");
            // The rows go in as they are, without _features_to_sequence, and the held-out slice
            // goes with them.
            model.attr("train_regression")(X_train, y_train, X_val, y_val, py::arg("epochs") = train_epochs,
                                           py::arg("lr") = lr, py::arg("batch_size") = batch_size);
        },
        err, true);
    // The failure is held in err rather than unwinding the stack, so the restore is called by
    // hand. It comes before publish, so that the state published is the earlier one and not a
    // half-trained one.
    if (!ok) kept.restore();
    if (ok) answers::models_trained(self);
    aside.publish();
    if (!ok) {
        print_line("[>] Transformer Training failed due to: " + pystr(err));
        print_traceback(err);
        // Raised only after the restore and the printed traceback; the exception keeps its own
        // class.
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
        throw py::error_already_set();
    }
}


// Prepares data and both models in one call: class count, samples from the titles when X or y is
// absent, encoder fitting, a trial split, the MLP, then the Transformer. The body runs under
// guarded, so most failures end as a printed line and a normal return; a caller has to look at the
// pipeline's models to know the outcome. The last parameter, bound as batch_size, is accepted and
// ignored.
void initialize_model_setup(py::handle self, py::handle X_h, py::handle y_h, py::handle titles, py::handle rules,
                            py::handle label_map_h, py::handle len_feature, py::handle) {
    // These checks and the map's stand outside the guarded body, so their ValueErrors reach the
    // caller instead of being printed.
    check_finite(X_h, "X");
    check_finite(y_h, "y");
    py::object label_map = training_label_map(label_map_h);
    const py::ssize_t known = PyDict_Check(label_map.ptr()) ? py::len(label_map) : 0;
    std::string refusal;  // a map that cannot name the titles' labels is the caller's to hear
    py::object err;
    const bool ok = guarded(
        [&] {
            py::object X = py::reinterpret_borrow<py::object>(X_h), y = py::reinterpret_borrow<py::object>(y_h);
            // Taken before the preparation: an empty map that the titles fill later still counts
            // as no map, and the Transformer's outputs are then counted from the distinct labels
            // of y, so 0, 1, 1, 2 gives 3.
            const bool have_map = !label_map.is_none() && py::len(label_map) > 0;
            // Taken from the map or from y as the caller gave it, before the titles can supply
            // labels. This is the MLP's output count; the Transformer's is worked out separately
            // below.
            py::object num_classes = class_count(self, label_map, y);
            py::object X_titles = py::none();
            if (!titles.is_none() && !rules.is_none()) {
                print_line("[🔍] Preparing data for " + std::to_string(py::len(titles)) + " titles with " +
                           std::to_string(py::len(rules)) + " length of rules.");
                // Rows and labels are replaced together: an X given without y is dropped too,
                // because the prepared labels belong to the prepared rows.
                if (X.is_none() || y.is_none()) {
                    print_line("[🔄] Creating automatic X samples because X is not provided manually.");
                    py::tuple prepared = unpack(self.attr("data_preparation")(titles, label_map), 2);
                    X = prepared[1];
                    py::tuple feats =
                        unpack(self.attr("mlp_training_features")(rules, prepared[0], py::arg("label_map") = label_map), 4);
                    // guarded would leave this refusal as a printed line like the other failures,
                    // so its text is kept outside the lambda and raised once guarded has returned.
                    try {
                        refuse_unnamed_labels(label_map, known);
                    } catch (py::value_error &e) {
                        refusal = e.what();
                        throw;
                    }
                    X_titles = record_titles(prepared[0]);
                    y = feats[1];
                } else {
                    // The result is not used on this branch and X_titles stays None, so the
                    // encoders are not fitted and vocab_size is set to 1 below.
                    self.attr("data_preparation")(titles, label_map);
                }
            }
            // Fitting needs text: an absent or empty list, or one whose first entry is not a
            // string, takes the other branch.
            if (!X_titles.is_none() && py::len(X_titles) && PyUnicode_Check(py::object(X_titles[py::int_(0)]).ptr()))
                self.attr("initialize_fitting")(X_titles);
            else
                py::setattr(self, "vocab_size", py::int_(1));
            if (!X.is_none() && !y.is_none()) {
                print_line("[🔍] Processing X and y samples for prediction and Training...");
                X = coerce_text_numbers(X);
                y = coerce_text_numbers(y);
                X = checked_samples(X);
                // The parts are not kept. A split that raises ends the setup here, before either
                // model is built.
                self.attr("_prepare_train_val_split")(X, y, py::arg("min_val_per_class") = 5, py::arg("min_frac") = 0.1,
                                                      py::arg("max_frac") = 0.3);
            }
            // Rows of shape (8, 12) give an input width of 12; a plain vector is read as one
            // feature per sample.
            py::object input_dim = ndim_of(X) > 1 ? py::object(shape_of(X)[1]) : py::object(py::int_(1));
            self.attr("initialize_mlp_model")(py::arg("input_dim") = input_dim, py::arg("output_dim") = num_classes);
            const bool words = !titles.is_none() || !rules.is_none();
            py::object infer_y = self.attr("infer_target_type")(self.attr("vocab_size"), y, py::arg("words") = words);
            if (!py::getattr(self, "model2", py::none()).is_none()) {
                // A trained classifier is never replaced by an untrained regressor.
                print_line("[>] Transformer model is already initialized.");
                // Leaves only the lambda, which guarded counts as success: the MLP step has run,
                // nothing is printed as a failure, and models_trained is not called.
                return;
            }
            py::object model;
            if (pystr(infer_y) == "classification") {
                // One output per class of the data: the map's entries, else the distinct labels.
                py::object classes = have_map ? py::object(py::int_(py::len(label_map)))
                                              : py::object(py::int_(py::len(np().attr("unique")(y))));
                model = pkg_attr("Transformer")(py::arg("vocab_size") = self.attr("vocab_size"),
                                                py::arg("d_model") = self.attr("transformer_d_model"),
                                                py::arg("n_heads") = self.attr("transformer_heads"),
                                                py::arg("num_classes") = classes, py::arg("task") = infer_y);
            } else {
                // The regressor has one output, and its input width is the caller's len_feature;
                // it is not measured from X, so the two have to agree.
                model = pkg_attr("Transformer")(py::arg("vocab_size") = 1,
                                                py::arg("d_model") = self.attr("transformer_d_model"),
                                                py::arg("n_heads") = self.attr("transformer_heads"),
                                                py::arg("num_classes") = 1, py::arg("n_features") = len_feature,
                                                py::arg("task") = "regression");
            }
            py::setattr(model, "input_kind", py::str("features"));
            py::setattr(self, "model2", model);
            answers::models_trained(self);
        },
        err);
    // Tested before ok, since a refusal also makes ok false and would otherwise only be printed.
    if (!refusal.empty()) throw py::value_error(refusal);
    // No snapshot is taken in this entry, so what earlier steps set on the pipeline, such as
    // vocab_size, stays after a failure.
    if (!ok) print_line("[>] Cannot initialize Model due to: " + pystr(err));
}

// The py::arg entries follow the C++ parameters in order, after self. Each doc text repeats names
// and defaults by hand, so a changed default has to be changed in both places.
void bind_transformer_setup(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    pipeline::def_method(
        cls, "initialize_transformer_model", &initialize_transformer_model, py::arg("titles") = py::none(),
        py::arg("rules") = py::none(), py::arg("label_map") = py::none(), py::arg("vocab_size") = 1,
        py::arg("num_classes") = 1, py::arg("d_model") = 32, py::arg("n_heads") = 4, py::arg("n_features") = 1,
        py::arg("attn_dropout") = 0.0, py::arg("ffn_dropout") = 0.0, py::arg("weight_decay") = 0.0001,
        py::arg("task") = "classification",
        cim::doc("initialize_transformer_model(self, titles=None, rules=None, label_map=None, vocab_size=1, "
                 "num_classes=1, d_model=32, n_heads=4, n_features=1, attn_dropout=0.0, ffn_dropout=0.0, "
                 "weight_decay=0.0001, task='classification')"));
    // The default d_model of 32 matches initialize_transformer_model. A Transformer made by
    // initialize_model_setup takes its width from transformer_d_model, so where that is not 32 the
    // caller must pass d_model here or be refused.
    pipeline::def_method(
        cls, "train_transformer", &train_transformer, py::arg("titles") = py::none(), py::arg("rules") = py::none(),
        py::arg("label_map") = py::none(), py::arg("X") = py::none(), py::arg("y") = py::none(),
        py::arg("task") = "classification", py::arg("d_model") = 32, py::arg("train_epochs") = 100,
        py::arg("mode") = "dynamic_backward", py::arg("lr") = 0.5, py::arg("batch_size") = 32,
        cim::doc("train_transformer(self, titles=None, rules=None, label_map=None, X=None, y=None, "
                 "task='classification', d_model=32, train_epochs=100, mode='dynamic_backward', lr=0.5, "
                 "batch_size=32)"));
    pipeline::def_method(cls, "initialize_model_setup", &initialize_model_setup, py::arg("X") = py::none(),
                         py::arg("y") = py::none(), py::arg("titles") = py::none(), py::arg("rules") = py::none(),
                         py::arg("label_map") = py::none(), py::arg("len_feature") = 1, py::arg("batch_size") = 2,
                         cim::doc("initialize_model_setup(self, X=None, y=None, titles=None, rules=None, "
                                  "label_map=None, len_feature=1, batch_size=2)"));
}

CIM_REGISTER(2203, bind_transformer_setup);

}  // namespace
}  // namespace cim::training
