// The async manager's core class: construction per security level, the security state
// file and the audit log.
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/gateway/files.hpp"
#include "serving/gateway/manager_core.hpp"
#include "serving/gateway/secrets.hpp"

namespace cim::gateway {

// Gives other binding code the already registered class so that it can add methods to it. It works
// only after bind_manager has run on the same module.
py::class_<AsyncManagerCore> manager_class(py::module_ &m) {
    return py::reinterpret_borrow<py::class_<AsyncManagerCore>>(m.attr("_AsyncManagerCore"));
}

// Fetches a type from the Python records module at call time. After the first import Python
// answers from its module cache, so repeated calls are cheap.
py::object record(const char *name) {
    return py::module_::import("CorvantisIntegratedModule._records").attr(name);
}

py::object admin_role(const char *member) { return record("AdminRole").attr(member); }

// Reports text that cannot be encoded by returning false and leaves out unchanged;
// text_digest_or_raise is the variant that throws the Python error.
bool text_digest(py::handle text, std::string &out) {
    std::string_view s;
    if (!utf8_view(text, s)) return false;
    out = sha256_hex(s);
    return true;
}

std::string text_digest_or_raise(py::handle text) {
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    return sha256_hex(std::string_view(s, static_cast<std::size_t>(n)));
}

// Only None and the empty string are absent. Other false values, such as 0 or an empty list, count
// as present.
bool absent(py::handle v) { return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0); }

py::object local_now() { return py::module_::import("datetime").attr("datetime").attr("now")(); }

void raise_os_error(int err, const std::string &filename) {
    // Decodes with the file system's rules, so a name that is not valid UTF-8 can still be shown
    // in the error.
    py::object fname = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size())));
    if (!fname) throw py::error_already_set();
    // errno is set after the decoding, which could have changed it, and directly before the call
    // that reads it. Python picks the matching subclass from it, for example FileNotFoundError for
    // ENOENT.
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, fname.ptr());
    throw py::error_already_set();
}

namespace {

std::string fs_path(py::handle path) {
    // os.fsencode accepts text, bytes and path objects and raises TypeError for anything else. The
    // bytes are copied into a C++ string, so the result outlives the Python object.
    py::object b = py::module_::import("os").attr("fsencode")(path);
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

}  // namespace

void write_private_file(py::handle path, const std::string &content) {
    // The path is converted first because that needs the interpreter. The inner block then lets
    // other threads run during the disk work, and it must end before an error is raised, since
    // raising touches Python again.
    const std::string p = fs_path(path);
    FileError e;
    {
        MaybeRelease nogil;
        e = replace_file(p, content);
    }
    if (e.err) raise_os_error(e.err, e.filename);
}

// Reading and writing the counter under one lock keeps two threads from losing an increment. The
// lock is an RLock, so a thread that already holds it may call this. A counter not yet in the dict
// starts from 0.
void count(py::handle self, const char *counter) {
    PyLockHold hold(self.attr("_lock"));
    py::object stats = self.attr("_stats");
    py::object current = stats.attr("get")(counter, 0);
    stats[py::str(counter)] = current + py::int_(1);
}

namespace {

// 10 MiB, that is 10485760 bytes, passed to append_line with each audit entry.
constexpr std::uint64_t kAuditRotateAbove = 10ull * 1024 * 1024;

// A level as a SecurityLevel member: the member itself, or exactly one of the members'
// names or values as text. Anything else is refused, so a mistyped level never runs on
// defaults.
py::object level_member(py::handle level) {
    py::object cls = record("SecurityLevel");
    if (py::isinstance(level, cls)) return py::reinterpret_borrow<py::object>(level);
    if (PyUnicode_Check(level.ptr())) {
        py::object text = py::reinterpret_borrow<py::object>(level);
        // Matching is by exact equality, so case counts: "STAGING" matches the member's name. Each
        // member's name is tried before its value.
        for (auto item : cls.attr("__members__").attr("items")()) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object name = pair[0], member = pair[1];
            if (name.equal(text) || py::object(member.attr("value")).equal(text)) return member;
        }
    }
    throw py::type_error("security_level must be a SecurityLevel member or one of its names or values, got " +
                         short_repr(level));
}

// Chooses the settings for a level, stricter from one to the next: the request limit goes from
// 1000 to 120, 60 and 30. Settings not named here keep SecurityConfig's own defaults. A level
// outside the four gives None, which mgr_init replaces with a default configuration.
py::object get_config_for_level(py::object self, py::object level) {
    py::object levels = record("SecurityLevel");
    py::object config = record("SecurityConfig");
    if (level.equal(levels.attr("DEVELOPMENT")))
        return config(py::arg("require_api_key") = false, py::arg("rate_limit_requests") = 1000,
                      py::arg("min_start_interval") = 0, py::arg("require_bootstrap_auth") = false);
    if (level.equal(levels.attr("STAGING")))
        return config(py::arg("require_api_key") = true, py::arg("rate_limit_requests") = 120,
                      py::arg("min_start_interval") = 2.0, py::arg("require_bootstrap_auth") = false);
    if (level.equal(levels.attr("PRODUCTION")))
        return config(py::arg("require_api_key") = true, py::arg("rate_limit_requests") = 60,
                      py::arg("min_start_interval") = 5.0, py::arg("max_consecutive_failures") = 3,
                      py::arg("require_bootstrap_auth") = false);
    // The only level that asks for bootstrap authentication. The token's hash is read from the
    // environment when the configuration is made and is None when the variable is not set.
    if (level.equal(levels.attr("HARDENED")))
        return config(py::arg("require_api_key") = true, py::arg("rate_limit_requests") = 30,
                      py::arg("min_start_interval") = 10.0, py::arg("max_consecutive_failures") = 2,
                      py::arg("require_bootstrap_auth") = true,
                      py::arg("bootstrap_token_hash") =
                          py::module_::import("os").attr("environ").attr("get")("BOOTSTRAP_TOKEN_HASH"));
    return py::none();
}

// Builds the manager in an order that matters: the configuration comes first, then the parts made
// from it, then the state file, which writes into the configuration, and bootstrap security last.
void mgr_init(py::detail::value_and_holder &v_h, py::object pipeline, py::object prediction_manager,
              py::object config, py::object security_level, py::object state_file, py::object api_key,
              py::object max_workers, py::object task_timeout, py::object max_retries) {
    // These two checks run before the native object exists, so a wrong state file type or level
    // fails with nothing built.
    check_exact_builtin(state_file, "str", "state_file", true);
    py::object level = level_member(security_level);
    v_h.value_ptr() = new AsyncManagerCore();
    v_h.type->init_instance(v_h.inst, nullptr);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("pipeline") = pipeline;
    self.attr("prediction_manager") = prediction_manager;
    self.attr("max_workers") = max_workers;
    self.attr("default_timeout") = task_timeout;
    self.attr("max_retries") = max_retries;
    self.attr("security_level") = level;
    // A configuration the caller gives is the one used, and stays theirs to tune: the gates
    // read it at every request. Without one, the level chooses.
    py::object cfg = config;
    if (cfg.is_none()) {
        // Called through self, so a subclass that overrides the method chooses its own settings.
        // The None test covers levels the method does not know.
        cfg = self.attr("_get_config_for_level")(level);
        if (cfg.is_none()) cfg = record("SecurityConfig")();
    } else if (!py::isinstance(cfg, record("SecurityConfig"))) {
        raise_arg_type("config", "SecurityConfig", cfg);
    }
    self.attr("config") = cfg;
    py::object limiter = pkg_attr("RateLimiter");
    self.attr("rate_limiter") = limiter(cfg.attr("rate_limit_requests"));
    self.attr("admin_rate_limiter") = limiter(cfg.attr("admin_rate_limit"));
    // The rates the limiters were made with: a later change of either setting reaches them.
    AsyncManagerCore &core = *static_cast<AsyncManagerCore *>(v_h.value_ptr());
    core.applied_rate = cfg.attr("rate_limit_requests");
    core.applied_admin_rate = cfg.attr("admin_rate_limit");
    self.attr("sanitizer") = pkg_attr("InputSanitizer")();
    self.attr("api_key_manager") = pkg_attr("ApiKeyManager")(cfg.attr("api_key_rotation_days"));
    py::module_ threading = py::module_::import("threading");
    self.attr("_state") = record("WrapperState").attr("UNINITIALIZED");
    // Reentrant, so a method holding it may call count(), which takes it again. _task_lock below
    // is a plain lock and cannot be taken twice by one thread.
    self.attr("_lock") = threading.attr("RLock")();
    self.attr("_loop") = py::none();
    self.attr("_thread") = py::none();
    self.attr("_pending_tasks") = py::dict();
    self.attr("_task_counter") = 0;
    self.attr("_task_lock") = threading.attr("Lock")();
    // The queue is bounded at 1000 entries, so waiting requests cannot grow without limit.
    self.attr("_request_queue") = py::module_::import("queue").attr("Queue")(py::arg("maxsize") = 1000);
    self.attr("_queue_worker") = py::none();
    // Least recently used first; bounded by the rate-limit gate.
    self.attr("_ip_rate_limiters") = py::module_::import("collections").attr("OrderedDict")();
    self.attr("_health_check_interval") = 30;
    self.attr("_health_thread") = py::none();
    self.attr("_last_heartbeat") = 0;
    self.attr("_audit_log") = py::list();
    self.attr("_max_audit_log") = 1000;
    py::dict stats;
    stats["total_requests"] = 0;
    stats["successful_requests"] = 0;
    stats["failed_requests"] = 0;
    stats["timed_out_requests"] = 0;
    stats["avg_response_time"] = 0.0;
    stats["queue_size"] = 0;
    self.attr("_stats") = stats;
    if (truthy(cfg.attr("require_api_key"))) {
        // Anything that is not text, as well as empty text, is treated as no key given, and one is
        // generated. A given key is only kept as the default here, while a generated one is also
        // recorded in the key store by generate_key.
        if (PyUnicode_Check(api_key.ptr()) && PyUnicode_GET_LENGTH(api_key.ptr()) > 0) {
            // A given key meets the rule of a generated one.
            py::object min_len = self.attr("api_key_manager").attr("MIN_KEY_LENGTH");
            if (PyUnicode_GET_LENGTH(api_key.ptr()) < as_index(min_len))
                raise_security_error("[-] Provided key must be a string of at least " + pystr(min_len) + " characters");
            self.attr("_default_api_key") = api_key;
        } else {
            py::dict meta;
            meta["type"] = "default";
            py::object key = self.attr("api_key_manager").attr("generate_key")(py::arg("metadata") = meta);
            self.attr("_default_api_key") = key;
            // The console (and whatever records it) sees a fingerprint only; the key itself is
            // read from the manager by its owner.
            print_line("[\xf0\x9f\x94\x91] Default API Key: fingerprint sha256:" + text_digest_or_raise(key).substr(0, 12));
            print_line("[!] The key itself is never shown: read it from the manager and store it securely");
        }
    } else {
        self.attr("_default_api_key") = py::none();
    }
    // Without a given path this is a relative name, so the file is looked for in the process's
    // working directory.
    self.attr("state_file") = state_file.is_none() ? py::str("security_state.json") : state_file;
    self.attr("admin_keys") = py::dict();
    // Has to follow the assignment of config, because loading replaces the address lists in it,
    // and to come before the report, so that the report sees the loaded lists.
    self.attr("_load_state")();
    report_address_lists(cfg);
    // Both bootstrap attributes get their defaults before the initialiser runs. Setting them
    // afterwards would overwrite whatever it had stored.
    self.attr("_bootstrap_token_hash") = py::none();
    self.attr("_bootstrap_token_file") = "bootstrap.token";
    self.attr("_initialize_bootstrap_security")();
    self.attr("_last_start_time") = 0;
    self.attr("_failed_starts") = 0;
}

// A list of texts from the state file, or ValueError naming the file.
py::list state_list(py::handle state, const char *key, py::handle path) {
    // A key missing from the file gives an empty list, not an error. As load_state assigns the
    // result, an existing file without the key empties that list in the configuration.
    if (!state.contains(key)) return py::list();
    py::object v = state[py::str(key)];
    bool ok = PyList_Check(v.ptr());
    // Every element must be text; one number among the entries refuses the whole list. An empty
    // list passes.
    if (ok)
        for (auto item : v)
            ok = ok && PyUnicode_Check(item.ptr());
    if (!ok)
        throw py::value_error("security state file " + pyrepr(path) + ": \"" + key +
                              "\" must be a list of strings, got " + short_repr(v));
    return py::reinterpret_borrow<py::list>(v);
}

// Called from mgr_init, so an unreadable or malformed file stops construction with an error
// instead of starting with partial lists.
void load_state(py::object self) {
    py::object path = self.attr("state_file");
    // Without a file the lists in the configuration stay as the caller or the level set them.
    if (!truthy(py::module_::import("os").attr("path").attr("exists")(path))) return;
    py::object text = py::module_::import("pathlib").attr("Path")(path).attr("read_text")(py::arg("encoding") = "utf-8");
    py::object state = py::module_::import("json").attr("loads")(text);
    if (!PyDict_Check(state.ptr()))
        throw py::value_error("security state file " + pyrepr(path) + " must hold a JSON object, got " +
                              pystr(py::type::handle_of(state).attr("__name__")));
    py::object cfg = self.attr("config");
    // Both lists are checked before either is assigned, so a bad second list leaves the
    // configuration unchanged.
    py::list allowed = state_list(state, "allowed_ips", path);
    py::list blocked = state_list(state, "blocklisted_ips", path);
    cfg.attr("allowed_ips") = allowed;
    cfg.attr("blocklisted_ips") = blocked;
}

void save_state(py::object self) {
    py::object cfg = self.attr("config");
    py::dict state;
    state["allowed_ips"] = cfg.attr("allowed_ips");
    state["blocklisted_ips"] = cfg.attr("blocklisted_ips");
    // Written for the reader of the file; load_state does not use it.
    state["last_saved"] = local_now().attr("isoformat")();
    // The text is made before the file is touched: a value JSON cannot hold leaves the old file.
    std::string text = py::str(py::module_::import("json").attr("dumps")(state));
    write_private_file(self.attr("state_file"), text);
}

// Called by json.dumps for values it cannot write itself. An array is reduced to shape and type,
// so a 2 by 3 array is logged as [2, 3] with its dtype and none of its contents. A numpy scalar
// becomes the plain Python value, and anything else its text.
py::object json_default(py::object self, py::object o) {
    py::module_ np = numpy();
    if (py::isinstance(o, np.attr("ndarray"))) {
        py::dict d;
        d["ndarray_shape"] = py::list(o.attr("shape"));
        d["dtype"] = py::str(o.attr("dtype"));
        return d;
    }
    if (py::isinstance(o, np.attr("generic"))) return o.attr("item")();
    return py::str(o);
}

// Records an event in memory, shows some kinds on the console and appends a JSON line to the audit
// file. Wrong argument types raise, while a failed file write is only reported.
void audit(py::object self, py::object event_type, py::object details, py::object client_ip) {
    check_exact_builtin(event_type, "str", "event_type");
    check_exact_builtin(details, "dict", "details");
    py::dict entry;
    entry["timestamp"] = local_now().attr("isoformat")();
    entry["event"] = event_type;
    // The entry holds the caller's dict itself and not a copy, so a later change by the caller
    // shows in the list in memory but not in the line already written.
    entry["details"] = details;
    entry["ip"] = client_ip;
    py::object log = self.attr("_audit_log");
    log.attr("append")(entry);
    const Py_ssize_t bound = static_cast<Py_ssize_t>(as_index(self.attr("_max_audit_log")));
    const Py_ssize_t n = static_cast<Py_ssize_t>(py::len(log));
    // Drops the oldest entries from the front: 1001 entries against a bound of 1000 remove one. If
    // the bound was lowered meanwhile, the whole surplus goes at once.
    if (n > bound) {
        // A real list is cut in place with one C call; another container put in its place is asked
        // to delete the slice itself.
        if (PyList_Check(log.ptr())) {
            if (PyList_SetSlice(log.ptr(), 0, n - bound, nullptr) < 0) throw py::error_already_set();
        } else {
            log.attr("__delitem__")(py::slice(0, n - bound, 1));
        }
    }
    const std::string ev = pystr(event_type);
    // Only these three events are echoed on the console; the others go to the list and the file.
    if (ev == "auth_failure" || ev == "security_block" || ev == "rate_limit_exceeded")
        print_line("[=\xe2\x9a\xa0\xef\xb8\x8f SECURITY=] " + ev + ": " + pystr(details));
    py::object err;
    FileError fe;
    // Guarded so that a full disk or a value that cannot be serialised does not break the request
    // being audited.
    const bool ok = guarded(
        [&] {
            std::string line = py::str(py::module_::import("json").attr("dumps")(
                entry, py::arg("default") = self.attr("_json_default")));
            line += "\n";
            // The line is complete by now, so the interpreter can be released while the file is
            // written. Building the text has to come before this, as it calls into Python.
            MaybeRelease nogil;
            fe = append_line("security_audit.log", line, kAuditRotateAbove);
        },
        err);
    std::string why;
    if (!ok) {
        why = pystr(err);
    } else if (fe.err) {
        // The exception object is made only for its text, so file errors read the same as Python's
        // own. It is not raised.
        why = pystr(cim::builtin("OSError")(fe.err, std::strerror(fe.err), fe.filename));
    } else {
        return;
    }
    print_line("[=\xe2\x9a\xa0\xef\xb8\x8f SECURITY=] Failed to write audit log entry: " + why);
}

void bind_manager(py::module_ &m) {
    // Dynamic attributes are required because mgr_init keeps nearly all of the manager's state on
    // the Python instance.
    py::class_<AsyncManagerCore> cls(m, "_AsyncManagerCore", py::dynamic_attr());
    // Looked up once, when the module is bound, so the records module must be importable by then.
    // A manager made without a level therefore runs as STAGING.
    py::object staging = record("SecurityLevel").attr("STAGING");
    cls.def("__init__", &mgr_init, py::detail::is_new_style_constructor(), py::arg("pipeline"),
            py::arg("prediction_manager"), py::arg("config") = py::none(), py::arg("security_level") = staging,
            py::arg("state_file") = py::none(), py::arg("api_key") = py::none(), py::arg("max_workers") = 4,
            py::arg("task_timeout") = 30, py::arg("max_retries") = 3,
            py::call_guard<cim::NativeRoad>());  // no text signature: an enumeration default has no text form inspect accepts
    cls.def("_get_config_for_level", &get_config_for_level, py::arg("level"),
            cim::doc("_get_config_for_level(self, level)"), py::call_guard<cim::NativeRoad>());
    cls.def("_load_state", &load_state, cim::doc("_load_state(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_save_state", &save_state, cim::doc("_save_state(self)"), py::call_guard<cim::NativeRoad>());
    // Bound as a method because audit() hands it to json.dumps through self, which also lets a
    // subclass change how values are written.
    cls.def("_json_default", &json_default, py::arg("o"), cim::doc("_json_default(self, o)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_audit", &audit, py::arg("event_type"), py::arg("details"), py::arg("client_ip") = py::none(),
            cim::doc("_audit(self, event_type, details, client_ip=None)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2603, bind_manager);

}  // namespace
}  // namespace cim::gateway
