// The pipeline's prediction and probability memory writers, its training settings, weight
// loading and saving, and pickle export to a path typed at the console.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

#include "core/answers.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"
#include "storage/deferred.hpp"

namespace cim::memory {
namespace {
namespace py = pybind11;

// The memory as a dict, a none or foreign value replaced by an empty one (with the warning).
py::object memory_dict(py::handle self) {
    py::object memory = self.attr("memory");
    // A missing memory is the ordinary empty state, so it gets its dict without a message; only a
    // foreign value is announced before it is dropped.
    if (memory.is_none()) {
        memory = py::dict();
    } else if (!PyDict_Check(memory.ptr())) {
        print_line("[!] Warning: memory was " + pystr(py::type::handle_of(memory)) + ", converting to dict");
        if (py::isinstance<py::array>(memory))
            print_line("[!] Converting memory from array to dict, old shape: " + pystr(memory.attr("shape")));
        memory = py::dict();
    } else {
        // A dict, subclasses included, goes back as the same object and the attribute is left
        // alone, so writes to the result land in the pipeline's own memory.
        return memory;
    }
    // The new dict is put on the pipeline before it is returned; otherwise the caller would fill a
    // dict that no later reader sees.
    self.attr("memory") = memory;
    return memory;
}

// Stores one answer under two keys, once beside each form of its input, then hands the whole
// memory to the storage. A prediction yields TW -> (X, out) and MW -> (X2, out). The keys are
// fixed, so each call replaces the pair before it.
void write_pair(py::handle self, py::object X, py::object X2, py::object out, const char *k1, const char *k2,
                bool prediction) {
    py::object me = py::reinterpret_borrow<py::object>(self);
    py::object name = me.attr("memory_name");
    // The three values are converted before the lock is taken, so other writers and the gates do
    // not wait for this work.
    X = me.attr("_sanitize_for_storage")(X);
    X2 = me.attr("_sanitize_for_storage")(X2);
    out = me.attr("_sanitize_for_storage")(out);
    // Writers, sweeps and the save of the whole memory hold one lock, so the two keys of a
    // write and the stored row always show one consistent state.
    pipeline::MemoryLockHold lock(self);
    // A training that ended while the answer was computed: it is not of the models now.
    if (!answers::still_answering(self)) return;
    // Fetched under the lock and after the check above: an answer that is dropped leaves the
    // memory attribute untouched, whatever it holds.
    py::object memory = memory_dict(self);
    // Both tuples hold the same out object. The gates find the row beside the ids by swapping the
    // key's prefix and keeping its suffix, here empty, so TW leads to MW.
    memory[k1] = py::make_tuple(X, out);
    memory[k2] = py::make_tuple(X2, out);
    py::object err;
    // The pair is already in memory at this point. A failure reported here is printed and not
    // raised, and nothing is rolled back: the answer can still be recalled in this session.
    const bool ok = guarded(
        [&] {
            if (prediction) print_line("🚀 Memory Prediction Added!");
            // The stock store queues the record: no commit on the prediction's path.
            py::object store = me.attr("storage");
            py::str type("Pipeline"), model_type(prediction ? "prediction" : "probs");
            // A false result means the record was not queued, and the store's own save_model_dict
            // then writes it within this call, still under the lock.
            if (!storage::defer_memory_record(store, name, memory, type, model_type))
                store.attr("save_model_dict")(name, memory, type, model_type);
            if (!prediction) print_line("🚀 Memory Probability Added!");
        },
        err);
    if (!ok) print_line(std::string(prediction ? "[!] Cant save model memory: " : "[!] Failed to save memory: ") + pystr(err));
}

// The two keys must stay equal to the prefixes of kPrediction in gates.cpp, or the prediction gate
// would skip the entries written here.
void modular_prediction_saving(py::handle self, py::object X, py::object X2, py::object output) {
    write_pair(self, X, X2, output, "TW", "MW", true);
}

// Same path as a prediction, under the prefixes of kProbability, so the two kinds of answer never
// overwrite each other.
void modular_probability_saving(py::handle self, py::object X, py::object X2, py::object prob) {
    write_pair(self, X, X2, prob, "TP", "MP", false);
}

// Only records the settings as attributes. All parameters have one type, so their order must
// follow the py::arg list in bind_memory_writers: a swap would compile and silently exchange two
// settings.
void model_setup(py::handle self, py::object mlp_train_epochs, py::object tf_train_epochs, py::object tf_lr,
                 py::object mlp_lr, py::object lstm_train_epochs, py::object lstm_lr, py::object lstm_hidden_dim,
                 py::object tf_heads, py::object tf_d_model, py::object error_decay) {
    self.attr("mlp_training_epochs") = mlp_train_epochs;
    self.attr("transformer_training_epochs") = tf_train_epochs;
    self.attr("transformer_lr") = tf_lr;
    self.attr("mlp_lr") = mlp_lr;
    self.attr("lstm_training_epochs") = lstm_train_epochs;
    self.attr("lstm_lr") = lstm_lr;
    self.attr("lstm_hidden_dim") = lstm_hidden_dim;
    self.attr("transformer_heads") = tf_heads;
    self.attr("transformer_d_model") = tf_d_model;
    self.attr("error_decay") = error_decay;
}

py::tuple load_model_memory(py::handle self) {
    // Taken before load_weights, which may put another dict on the pipeline. This reference keeps
    // the old one alive for the merge below.
    py::object before = self.attr("memory");
    py::object before_models = answers::identity(self);
    py::tuple r = unpack(self.attr("storage").attr("load_weights")(self.attr("memory_name")), 4);
    py::object after = self.attr("memory");
    // The same object on both sides means nothing was replaced, and a side that is no dict has
    // nothing to merge.
    if (!after.is(before) && PyDict_Check(before.ptr()) && PyDict_Check(after.ptr())) {
        // The whole save replaced the memory read from the newest record. Every write of an
        // answer pair records the whole memory, so the record's pairs are at least as new as
        // the save's: they stay when they are of the models the save restored. Entries the
        // save does not have stay too.
        const py::object now = answers::identity(self);
        // An unknown identity before the load counts as different models, so the old answer pairs
        // are then not carried over.
        const bool same_models = !before_models.is_none() && before_models.equal(now);
        pipeline::MemoryLockHold lock(self);
        for (auto kv : py::reinterpret_borrow<py::dict>(before)) {
            const bool pair = answers::is_answer_key(kv.first);
            // With the same models, an old answer pair overwrites the one from the save; with
            // other models it is dropped. Any other key is copied only if the save lacks it, so
            // the save's value wins there.
            if (pair ? same_models : !after.contains(kv.first)) after[kv.first] = kv.second;
        }
    }
    // An empty first result leaves trained as it was; it is not reset to false.
    if (truthy(r[0])) {
        print_line("[>] Proper Models Weights loaded: " + pystr(r[0]));
        self.attr("trained") = py::bool_(true);
    }
    return py::make_tuple(r[0], r[1], r[2], r[3]);
}

// A save that did not write says so and raises: the caller never takes it for a save.
void save_weights(py::handle self, py::object memory_name, py::object model_type) {
    try {
        self.attr("storage").attr("save_weights")(memory_name, py::arg("model_type") = model_type);
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on without
        // being reported as a failed save.
        if (!e.matches(PyExc_Exception)) throw;
        print_line("[>] Failed to save Weights due to: " + pystr(e.value()));
        throw;
    }
}

py::object os_mod() { return py::module_::import("os"); }
py::object osp() { return os_mod().attr("path"); }

// Answers with a pair (ok, message) and turns ordinary Python errors into a false one, so a caller
// can print the reason without its own handler.
py::tuple validate_writable_path(py::handle, py::object path) {
    try {
        path = osp().attr("expanduser")(path);
        py::object dir = osp().attr("dirname")(path);
        // A bare name such as data.pkl has an empty dirname, which exists() would report as
        // missing; the current directory is meant.
        if (!truthy(dir)) dir = py::str(".");
        if (!truthy(osp().attr("exists")(dir))) return py::make_tuple(false, "Directory does not exist: " + pystr(dir));
        py::object writable = os_mod().attr("W_OK");
        if (!truthy(os_mod().attr("access")(dir, writable)))
            return py::make_tuple(false, "No write permission for directory: " + pystr(dir));
        // On POSIX a rename needs write access to the directory only, so this check is what keeps
        // a read-only file from being replaced by dump_atomically.
        if (truthy(osp().attr("exists")(path)) && !truthy(os_mod().attr("access")(path, writable)))
            return py::make_tuple(false, "File exists but is not writable: " + pystr(path));
        try {
            // An unpredictable name, created exclusively: a planted link is never followed.
            py::object tmp = py::module_::import("tempfile").attr("NamedTemporaryFile")(
                "w", py::arg("dir") = dir, py::arg("prefix") = ".test_write_", py::arg("delete") = true);
            tmp.attr("write")("test");
            // Closing also deletes the file, because it was opened with delete set.
            tmp.attr("close")();
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            return py::make_tuple(false, "Write test failed: " + pystr(e.value()));
        }
        return py::make_tuple(true, "Path is writable");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return py::make_tuple(false, "Validation error: " + pystr(e.value()));
    }
}

// joblib.dump into a temporary file beside the path, renamed onto it only after success.
void dump_atomically(py::object data, py::object path) {
    py::object dir = osp().attr("dirname")(path);
    // makedirs raises on an empty string, so a bare file name skips it.
    if (truthy(dir)) os_mod().attr("makedirs")(dir, py::arg("exist_ok") = true);
    // The temporary file shares the target's directory because os.replace cannot be relied on to
    // move a file across file systems.
    py::tuple made = py::module_::import("tempfile").attr("mkstemp")(
        py::arg("dir") = truthy(dir) ? dir : py::object(py::str(".")), py::arg("prefix") = ".pickle-",
        py::arg("suffix") = ".tmp");
    py::object fd = made[0], tmp = made[1];
    try {
        py::object f = os_mod().attr("fdopen")(fd, "wb");
        try {
            py::module_::import("joblib").attr("dump")(data, f);
        } catch (...) {
            // Closed before the outer handler unlinks it, since Windows refuses to delete an open
            // file.
            f.attr("close")();
            throw;
        }
        // Closing flushes the buffered bytes. It must come before the rename, so that a failing
        // last write leaves the old file at path intact.
        f.attr("close")();
        os_mod().attr("replace")(tmp, path);
    } catch (...) {
        try {
            // A failed clean-up is swallowed so that the error which stopped the dump is the one
            // that reaches the caller.
            os_mod().attr("unlink")(tmp);
        } catch (py::error_already_set &) {
        }
        throw;
    }
}

// Asks for a path, checks it and dumps the data there. The suggested path is only shown, not used
// as a default, and a failed dump ends in a printed message.
void safe_pickle_save_with_feedback(py::handle self, py::object data, py::object suggested_path) {
    print_line("\n" + std::string(50, '='));
    if (!suggested_path.is_none() && truthy(suggested_path)) print_line("|| Suggested path: " + pystr(suggested_path));
    py::object answer = cim::builtins_module()
                            .attr("input")("|| Enter path to save pickle file (or 'cancel' to skip): ")
                            .attr("strip")();
    if (answer.attr("lower")().equal(py::str("cancel"))) {
        print_line("|| Save cancelled.");
        return;
    }
    // Quotes around a pasted path go first, as expanduser replaces a tilde only at the very start
    // of the text.
    py::object path = osp().attr("expanduser")(answer.attr("strip")("\"").attr("strip")("'"));
    if (truthy(osp().attr("isdir")(path))) {
        // A directory gets a file name built from the current time down to the second, so saves
        // made in different seconds do not replace each other.
        py::object name = py::str("data_") +
                          py::module_::import("datetime").attr("datetime").attr("now")().attr("strftime")("%Y%m%d_%H%M%S") +
                          py::str(".pkl");
        path = osp().attr("join")(path, name);
        print_line("|| Using filename: " + pystr(name));
    }
    py::tuple check = py::reinterpret_borrow<py::object>(self).attr("validate_writable_path")(path);
    if (truthy(check[0])) {
        try {
            dump_atomically(data, path);
            print_line("✓ Successfully saved to: " + pystr(path));
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // The check and the dump are separate steps, so access can still be refused here after
            // the path was found writable.
            if (e.matches(PyExc_PermissionError)) {
                print_line("✗ Permission denied: " + pystr(e.value()));
                print_line("|| Try a different location (like your Desktop or Documents folder)");
            } else {
                print_line("✗ Save failed: " + pystr(e.value()));
            }
        }
        return;
    }
    print_line("✗ Invalid path: " + pystr(check[1]));
    print_line("Tips:");
    print_line("  - Use a path in your home directory: ~/Documents/myfile.pkl");
    print_line("  - Make sure the directory exists and is writable");
    print_line("  - Try saving to Desktop or Documents folder");
}

void bind_memory_writers(py::module_ &m) {
    py::object cls = pipeline::pipeline_class(m);
    using pipeline::def_method;
    // The defaults appear twice, as py::arg values that take effect and as text in the signature;
    // change both together.
    def_method(cls, "model_setup", &model_setup, py::arg("mlp_train_epochs") = 1000, py::arg("tf_train_epochs") = 100,
               py::arg("tf_lr") = 0.1, py::arg("mlp_lr") = 0.1, py::arg("lstm_train_epochs") = 200,
               py::arg("lstm_lr") = 0.5, py::arg("lstm_hidden_dim") = 64, py::arg("tf_heads") = 4,
               py::arg("tf_d_model") = 32, py::arg("error_decay") = 0.75,
               cim::doc("model_setup(self, mlp_train_epochs=1000, tf_train_epochs=100, tf_lr=0.1, mlp_lr=0.1, "
                        "lstm_train_epochs=200, lstm_lr=0.5, lstm_hidden_dim=64, tf_heads=4, tf_d_model=32, "
                        "error_decay=0.75)"));
    def_method(cls, "load_model_memory", &load_model_memory, cim::doc("load_model_memory(self)"));
    def_method(cls, "save_weights", &save_weights, py::arg("memory_name"), py::arg("model_type") = "Pipeline",
               cim::doc("save_weights(self, memory_name, model_type='Pipeline')"));
    def_method(cls, "modular_prediction_saving", &modular_prediction_saving, py::arg("X"), py::arg("X2"),
               py::arg("output"), cim::doc("modular_prediction_saving(self, X, X2, output)"));
    def_method(cls, "modular_probability_saving", &modular_probability_saving, py::arg("X"), py::arg("X2"),
               py::arg("prob"), cim::doc("modular_probability_saving(self, X, X2, prob)"));
    def_method(cls, "safe_pickle_save_with_feedback", &safe_pickle_save_with_feedback, py::arg("data"),
               py::arg("suggested_path"), cim::doc("safe_pickle_save_with_feedback(self, data, suggested_path)"));
    def_method(cls, "validate_writable_path", &validate_writable_path, py::arg("path"),
               cim::doc("validate_writable_path(self, path)"));
}

// The number must stay above 1800, the order at which the class these methods attach to is
// created.
CIM_REGISTER(1841, bind_memory_writers);

}  // namespace
}  // namespace cim::memory
