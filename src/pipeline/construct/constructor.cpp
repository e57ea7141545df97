// IntegratedPipeline's constructor: the whole hub built in a fixed order, the stored memory
// loaded and judged, the pipeline registered as the agent "local". Collaborator classes are
// read from the package namespace while the constructor runs, so a host or a test can
// substitute any of them.
#include <pybind11/pybind11.h>

#include <string>

#include "core/answers.hpp"
#include "core/lessons.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::construct {
namespace {
namespace py = pybind11;

// A port from an int or a text holding one, in 1..65535; ValueError naming its source.
py::int_ port_of(py::handle value, const std::string &source) {
    // Builds the exception without throwing it, so each refusing branch throws at its own place
    // with the same message, naming the argument or environment variable the value came from.
    auto refuse = [&]() -> py::value_error {
        return py::value_error(source + " must be a port number in 1..65535, got " + short_repr(value));
    };
    // Python's bool is a subclass of int, so True would otherwise pass the integer test below and
    // become port 1.
    if (PyBool_Check(value.ptr())) throw refuse();
    py::object v = py::reinterpret_borrow<py::object>(value);
    long long port;
    // Text goes through Python's int() after stripping: " 8080 " gives 8080, while "80a" raises
    // ValueError. The value_error thrown for other types is neither error_already_set nor
    // cast_error, so it leaves through both handlers unchanged.
    try {
        if (PyLong_Check(v.ptr()))
            port = v.cast<long long>();
        else if (PyUnicode_Check(v.ptr()))
            port = py::int_(v.attr("strip")()).cast<long long>();
        else
            throw refuse();
    } catch (py::error_already_set &e) {
        // Only errors that speak about the value are turned into the port message; anything else
        // Python raised, such as an interrupt, goes on as it is.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
        throw refuse();
    } catch (py::cast_error &) {
        // An integer too large for long long fails in the cast, not in Python, and is refused with
        // the same message.
        throw refuse();
    }
    // Both ends are allowed: 1 and 65535 pass, 65536 and negative numbers are refused. An
    // agent_port of 0 does not get this far from init, which treats a false value as not given and
    // reads AGENT_PORT or 5555.
    if (port < 1 || port > 65535) throw refuse();
    return py::int_(port);
}

py::object component(const char *name) { return pkg_attr(name); }

// Goes through Python's attribute protocol, so the value lands where ordinary Python code will
// read it.
void set(py::handle self, const char *name, py::object value) { py::setattr(self, name, value); }

// The order of the steps matters because collaborators receive the half-built pipeline and may
// read it while they are constructed. Sizes come before network_model, which scrapper_model takes;
// memory_name and storage come before distribution, query_node and the answer cache; distribution
// comes before the ensemble. A new step belongs after everything it reads and before everything
// that reads it.
void init(py::handle self, py::object memory_name, py::object use_async, py::object agent_port,
          py::object ssl_cert_file, py::object ssl_key_file, py::object ssl_context, py::object client_ssl_context,
          py::object secret_key, py::object shared_auth_token, py::object predict_manager, py::object bind_host,
          py::object security_level) {
    print_line("[= MEMORY =] Initializing IntegratedPipeline with memory name: " + pystr(memory_name));
    {
        py::object lock = pkg_attr("_integrated_pipeline_lock");
        bool already;
        {
            // Test and mark happen under one hold of the lock, so of two threads entering with the
            // same object only one goes on to build it.
            PyLockHold hold(lock);
            // The presence of the attribute counts, not its value: setting it to False would not
            // allow a second initialisation.
            already = py::hasattr(self, "_singleton_initialized");
            if (!already) set(self, "_singleton_initialized", py::bool_(true));
        }
        // Acted on after the lock is released. The long construction below also runs without it,
        // so other pipelines are not held up meanwhile.
        if (already) {
            print_line("[===] IntegratedPipeline already initialized, reusing...");
            return;
        }
    }
    // The port is settled before any component is built.
    py::int_ port = truthy(agent_port)
                        ? port_of(agent_port, "agent_port")
                        : port_of(py::module_::import("os").attr("environ").attr("get")("AGENT_PORT", "5555"),
                                  "AGENT_PORT");
    set(self, "ssl_cert_file", ssl_cert_file);
    set(self, "ssl_key_file", ssl_key_file);
    set(self, "secret_key", secret_key);
    set(self, "port", port);
    set(self, "shared_auth_token", shared_auth_token);
    set(self, "manager", py::none());
    set(self, "memory_name", memory_name);
    // Caller contexts are kept and handed to the agent link as they are.
    set(self, "client_ssl_context", client_ssl_context);
    set(self, "ssl_context", ssl_context);

    set(self, "input_size", py::int_(1));
    set(self, "hidden", py::int_(32));
    set(self, "output_size", py::int_(1));
    set(self, "dropout_rate", py::float_(0.1));
    set(self, "max_size", py::int_(500));
    set(self, "error_decay", py::float_(0.85));
    set(self, "performance_result", py::float_(1.0));
    set(self, "max_ram_allowed", py::int_(150));
    set(self, "mlp_training_epochs", py::int_(1000));
    set(self, "mlp_lr", py::float_(0.01));
    set(self, "transformer_lr", py::float_(0.1));
    set(self, "transformer_d_model", py::int_(32));
    set(self, "transformer_heads", py::int_(4));
    set(self, "transformer_training_epochs", py::int_(100));
    set(self, "lstm_training_epochs", py::int_(100));
    set(self, "lstm_lr", py::float_(0.05));
    set(self, "lstm_hidden_dim", py::int_(64));
    set(self, "unsuitable_tolerance", py::bool_(false));
    set(self, "unsuitable_conditions", py::bool_(false));
    set(self, "unsuitable_peer_request", py::bool_(false));
    set(self, "trained", py::bool_(false));

    // Imported while the constructor runs, so loading the extension itself does not need
    // scikit-learn. The scaler and the vectorizer are created unfitted and have to be fitted
    // before they can transform anything.
    py::module_ sk_pre = py::module_::import("sklearn.preprocessing");
    py::module_ sk_text = py::module_::import("sklearn.feature_extraction.text");
    set(self, "standard_scaler", sk_pre.attr("StandardScaler")());
    set(self, "tfidf", sk_text.attr("TfidfVectorizer")(py::arg("max_features") = 70));
    set(self, "network_model",
        component("LSTMNetwork")(self, py::arg("input_size") = self.attr("input_size"),
                                 py::arg("hidden_size") = self.attr("hidden"),
                                 py::arg("output_size") = self.attr("output_size")));
    set(self, "scrapper_model",
        component("LSTMEngine")(self, self.attr("network_model"), py::arg("dropout") = self.attr("dropout_rate"),
                                py::arg("n_samples") = 50));
    set(self, "memory_capacity", py::int_(8000));
    set(self, "memory_k", py::int_(8));
    set(self, "knn_tf", py::none());
    set(self, "lstm_engine", py::none());
    set(self, "lstm_n_samples", py::int_(0));
    set(self, "use_lstm", py::bool_(false));

    set(self, "storage", component("ModelStorage")(self, memory_name, py::arg("db_path") = "activity_log.db"));
    // The pipeline memory's one lock: writers, sweeps and the save of the whole memory hold it.
    set(self, "_memory_lock", py::module_::import("threading").attr("RLock")());
    // The lessons typed at the console: a title's row key -> its label, by name (core/lessons).
    set(self, answers::kLessonsAttr, py::dict());
    set(self, "distribution",
        component("AgentDistributedInference")(
            self, self.attr("storage"), memory_name, py::arg("port") = self.attr("port"),
            py::arg("use_async") = use_async, py::arg("secret_key") = self.attr("secret_key"),
            py::arg("ssl_cert_file") = ssl_cert_file, py::arg("ssl_key_file") = ssl_key_file,
            py::arg("ssl_context") = self.attr("ssl_context"),
            py::arg("client_ssl_context") = self.attr("client_ssl_context"),
            py::arg("shared_auth_token") = self.attr("shared_auth_token"),
            py::arg("predict_manager") = self.attr("manager"), py::arg("bind_host") = bind_host,
            py::arg("security_level") = security_level));
    set(self, "ensemble", component("WeightedEnsemblePredictor")(self, self.attr("distribution"), memory_name));
    set(self, "session_automation", component("CrossSessionAutomation")(self));
    set(self, "batcher", component("AutoBatcherAutomation")(self));
    set(self, "query_node", component("QueryNode")(self, memory_name, self.attr("storage")));
    set(self, "accurate_cache_lookup",
        component("AccurateAnswerCache")(self, py::arg("similarity_threshold") = 0.85,
                                         py::arg("max_size") = self.attr("max_size")));
    set(self, "_PAD_IDX", py::int_(0));
    set(self, "_UNK_IDX", py::int_(1));
    // The numbers are read back from the two attributes just set, so the table and the attributes
    // agree: [PAD] is 0 and [UNK] is 1.
    py::dict specials;
    specials["[PAD]"] = self.attr("_PAD_IDX");
    specials["[UNK]"] = self.attr("_UNK_IDX");
    set(self, "_SPECIAL_TOKENS", specials);
    // Reached only when the components above have been built, so a refused port or a failing
    // collaborator leaves this line unprinted.
    print_line("[= PORT =] IntegratedPipeline initialized on port " + pystr(self.attr("port")));
    set(self, "_async_tasks", py::set());
    set(self, "_loop", py::none());
    set(self, "mlp", component("MLP")());
    set(self, "focused_mlp", component("MLP")());

    // X exists as None from the start, so code that reads it before any training finds None and
    // not an AttributeError.
    for (const char *name : {"X"}) set(self, name, py::none());
    set(self, "vocab_size", py::int_(1));
    // The same holds for these names: None marks a model or data set that is not there yet, and a
    // reader has to test for it before use.
    for (const char *name : {"model2", "model3", "texts", "intents", "reverse_map", "rules", "titles", "labels"})
        set(self, name, py::none());
    set(self, "use_transformer", py::bool_(true));
    set(self, "agreement", py::bool_(false));
    set(self, "external_peer_enabled", py::bool_(false));
    set(self, "autonomous", py::bool_(false));
    set(self, "show_explainability_details", py::bool_(true));
    set(self, "freeze_learning", py::bool_(false));
    set(self, "_cache_save_count", py::int_(0));
    set(self, "_prob_save_count", py::int_(0));
    set(self, "hashing_vectorizer", py::none());
    set(self, "temperature", py::float_(1.0));
    set(self, "max_seq_len", py::int_(16));
    set(self, "temporary_id", py::list());
    set(self, "final_conf_score", py::float_(0.0));
    set(self, "timeout", py::int_(120));
    set(self, "confidence_threshold", py::float_(0.45));
    set(self, "peer_assistance_threshold", py::float_(0.0));
    // Hashed character n-grams (2 to 5 characters inside word boundaries) in 1024 columns
    // keep their accuracy on titles in other locales, with typos and unseen names.
    set(self, "n_hash_dim", py::int_(1024));
    set(self, "hash_analyzer", py::str("char_wb"));
    set(self, "hash_ngram_range", py::make_tuple(2, 5));
    set(self, "agent_id", py::module_::import("random").attr("randint")(0, 10000));
    set(self, "vocab", py::dict());
    set(self, "cache", py::dict());

    // An owning reference to self for the attribute reads below. storage is the object built
    // above, so a substituted ModelStorage is also the one asked for the memory.
    py::object me = py::reinterpret_borrow<py::object>(self);
    py::object storage = me.attr("storage");
    // Asks for the "Pipeline" record, separate from the "Accurate-Cache" record that the answer
    // cache has already looked for under the same name. With no record the memory starts as an
    // empty dict and the validation below is skipped.
    if (!truthy(storage.attr("memory_exists")(memory_name, py::arg("type") = "Pipeline"))) {
        set(self, "memory", py::dict());
    } else {
        print_line("|| Found Matched Memory: " + pystr(memory_name) + "!");
        set(self, "memory",
            storage.attr("memory_retrieval")(memory_name, py::arg("type_func") = "Pipeline", py::arg("verbose") = true));
        // The record names the models its answer pairs are of.
        answers::adopt_record(self, me.attr("memory"));
        // The verdict has three parts: whether the memory is corrupted, the reason and a
        // suggestion. A true first part means corruption, so the passing branch is the one where
        // it is false.
        py::tuple v = unpack(me.attr("is_memory_corrupted")(me.attr("memory")), 3);
        if (!truthy(v[0])) {
            print_line("[✅] Memory validation passed: " + pystr(v[1]));
        } else {
            print_line("[⚠️] MEMORY CORRUPTION DETECTED!");
            print_line("    Reason: " + pystr(v[1]));
            print_line("    Suggestion: " + pystr(v[2]));
            // The wording of the reason decides between reset and keep. A reason such as
            // "Unexpected shape" has the stored pipeline memory retired and an empty dict put in
            // its place; one without that word, in any letter case, leaves the loaded memory as it
            // is. Changing the texts of is_memory_corrupted can therefore change what is discarded
            // here.
            if (truthy(py::str(v[1]).attr("lower")().attr("__contains__")("unexpected"))) {
                print_line("[!] Unexpected shape in memory - resetting memory");
                // Only the pipeline memory is retired: the ensemble's attention memory stays.
                storage.attr("fix_corrupted_memory")(memory_name, py::arg("pipeline_only") = true);
                set(self, "memory", py::dict());
            } else {
                // self.memory still holds the loaded record at this point, so code that reads it
                // must be prepared for faulty content.
                print_line("[!] Keeping memory but will validate on access");
            }
        }
    }
    // Called through the attribute once the components and the memory are in place, so the queue
    // setup finds a complete state. _loop and _async_tasks were given their empty values earlier;
    // set after this call, they would overwrite whatever it stored there.
    if (truthy(use_async)) me.attr("_setup_async_queue")();
    // The pipeline lists itself among the agents of its distribution. It has no socket, since no
    // connection to itself is opened here, and starts with full trust of 1.0 and no failures.
    py::dict local;
    local["sock"] = py::none();
    local["host"] = "localhost";
    local["port"] = me.attr("port");
    local["trust"] = py::float_(1.0);
    // A datetime object in local time without a zone, not text; Python refuses to order it against
    // a zone-aware one.
    local["last_seen"] = py::module_::import("datetime").attr("datetime").attr("now")();
    local["failures"] = py::int_(0);
    // Written into the mapping that distribution already owns, so the collaborator must provide
    // remote_agents by the end of its constructor. An entry already stored as "local" is replaced.
    me.attr("distribution").attr("remote_agents")["local"] = local;
}

// The constructor is bound as a module function: a native function named __init__ would be
// dispatched by pybind11 as the constructor of one of its own classes, which this plain
// class is not. The class's __init__ (src/CorvantisIntegratedModule/_pipeline.py) calls it.
void bind_constructor(py::module_ &m) {
    // No argument has a default here, so the Python __init__ must pass every one of them; a call
    // that leaves one out fails with a TypeError before init runs. The names are part of the
    // interface for keyword calls and have to stay in the order of init's parameters.
    m.def("_integrated_pipeline_init", &init, py::arg("self"), py::arg("memory_name"), py::arg("use_async"),
          py::arg("agent_port"), py::arg("ssl_cert_file"), py::arg("ssl_key_file"), py::arg("ssl_context"),
          py::arg("client_ssl_context"), py::arg("secret_key"), py::arg("shared_auth_token"),
          py::arg("predict_manager"), py::arg("bind_host"), py::arg("security_level"),
          cim::doc("_integrated_pipeline_init(self, memory_name, use_async, agent_port, ssl_cert_file, ssl_key_file, "
                   "ssl_context, client_ssl_context, secret_key, shared_auth_token, predict_manager, bind_host, "
                   "security_level)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(1801, bind_constructor);

}  // namespace
}  // namespace cim::construct
