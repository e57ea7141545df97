// Agent link construction and state, the address policy, the rate windows and the security
// log. All state sits in the instance dictionary as the Python containers callers expect and
// is read afresh at each call.
#include <chrono>
#include <string>

#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim::link {

// Builds the Python-visible state of an agent link and answers the questions the rest of the link
// asks of it: may this peer connect, is this caller within its rate, which host to bind, is the
// configuration sound. `build` fills the instance attributes, and the other functions need them,
// so it has to run first. Refusals and configuration warnings flow into `log_security_event`,
// which keeps one bounded list. Two locks in `LinkCore` guard the rate windows and the log; the
// rate lock may be held when the log lock is taken, so the reverse order must not be introduced.
LinkCore &core(py::handle self) { return self.cast<LinkCore &>(); }

// The import returns the already loaded module after the first call and the attribute is looked up
// anew, so a replaced `time.time` or `datetime.datetime` takes effect at the next use.
py::object module_attr(const char *module, const char *name) { return py::module_::import(module).attr(name); }

namespace {

double now_seconds() { return as_double(module_attr("time", "time")()); }

std::string text_of(py::handle v) { return pystr(v); }

}  // namespace

// Entries of refused connections and exceeded rates the security log keeps at most.
constexpr Py_ssize_t kRefusalShare = 200;

// Appends one timestamped entry and then trims the log to 1000. The entry is built before the lock
// is taken, so only the work on the list itself runs under it.
void log_security_event(py::handle self, py::handle event_type, py::handle details) {
    py::dict entry;
    entry["timestamp"] = module_attr("datetime", "datetime").attr("now")().attr("isoformat")();
    entry["event"] = event_type;
    entry["details"] = details;
    ModelLock hold(&core(self).log_mu);
    py::object log = self.attr("security_log");
    // Refused connections are many and cheap to cause: they keep to a share of the log and
    // leave it first, so a flood of them cannot push the record of an attack out.
    auto is_refusal = [](py::handle e) {
        // The log is a plain Python attribute, so it may hold items this function did not write.
        // Anything that is not a dict with a string event counts as no refusal and raises no
        // error.
        if (!PyDict_Check(e.ptr())) return false;
        py::object t = py::reinterpret_borrow<py::dict>(e).attr("get")("event");
        if (!PyUnicode_Check(t.ptr())) return false;
        std::string k = t.cast<std::string>();
        return k == "connection_blocked" || k == "connection_limit" || k == "connection_rate" ||
               k == "rate_limit_exceeded";
    };
    // Scans from the front, where the oldest entries are, and removes at most one. The result
    // tells the trimming below whether there was a refusal left to give up.
    auto drop_oldest_refusal = [&]() {
        Py_ssize_t size = py::len(log);
        for (Py_ssize_t i = 0; i < size; ++i)
            if (is_refusal(log[py::int_(i)])) {
                log.attr("__delitem__")(i);
                return true;
            }
        return false;
    };
    // Makes room before the append: with 200 refusals in the log the oldest goes and the new one
    // brings the count back to 200. Other kinds of event skip this and are bounded only by the
    // total.
    if (PyList_Check(log.ptr()) && is_refusal(entry)) {
        Py_ssize_t refusals = 0;
        for (auto e : log)
            if (is_refusal(e)) ++refusals;
        if (refusals >= kRefusalShare) drop_oldest_refusal();
    }
    log.attr("append")(entry);
    // At 1001 entries the oldest refusal is dropped first, which may be the entry just added if it
    // is the only one. `n` is counted down by hand in step with each removal.
    Py_ssize_t n = py::len(log);
    while (n > 1000 && PyList_Check(log.ptr()) && drop_oldest_refusal()) --n;
    // Reached with `n` above 1000 only when no refusal could be dropped; then the oldest entries
    // go whatever their kind, so 1001 entries lose the first one.
    if (n > 1000) log.attr("__delitem__")(py::slice(0, n - 1000, 1));
}

void log_security_event(py::handle self, const char *event_type, py::dict details) {
    log_security_event(self, py::str(event_type), details);
}

// Turns the `security_level` attribute into a `SecurityLevel` member, or None when it is neither a
// member nor a string naming one. Strings match a member's name or value without regard to case,
// so "production" finds PRODUCTION. Callers must handle None as "no level".
py::object resolved_level(py::handle self) {
    py::object level = self.attr("security_level");
    py::object enum_type = pkg_attr("SecurityLevel");
    if (py::isinstance(level, enum_type)) return level;
    if (!PyUnicode_Check(level.ptr())) return py::none();
    std::string want = py::str(level.attr("casefold")()).cast<std::string>();
    for (auto member : enum_type) {
        std::string name = py::str(member.attr("name").attr("casefold")()).cast<std::string>();
        py::object value = member.attr("value");
        std::string val = PyUnicode_Check(value.ptr()) ? py::str(value.attr("casefold")()).cast<std::string>() : "";
        if (want == name || want == val) return py::reinterpret_borrow<py::object>(member);
    }
    return py::none();
}

namespace {

// Compares by identity, so `level` has to be a member from `resolved_level` and not the raw
// attribute. None matches no member, which sends callers to their stricter default.
bool level_is(py::handle level, const char *member) {
    if (level.is_none()) return false;
    return level.is(pkg_attr("SecurityLevel").attr(member));
}

std::string level_value(py::handle level) { return level.is_none() ? "None" : pystr(level.attr("value")); }

// ---- construction ----

void build(py::handle self, py::handle pipeline, py::handle storage, py::handle memory_name, py::handle port,
           py::handle use_async, py::handle secret_key, py::handle ssl_cert_file, py::handle ssl_key_file,
           py::handle ssl_context, py::handle client_ssl_context, py::handle shared_auth_token,
           py::handle predict_manager, py::handle bind_host, py::handle security_level) {
    py::module_ collections = py::module_::import("collections");
    // Python's bool is a kind of int, hence the separate exclusion. A port that is not an integer
    // passes through unchecked; 65536 or -1 raises here, before any attribute has been set.
    if (PyLong_Check(port.ptr()) && !PyBool_Check(port.ptr())) {
        long long p = as_index(port);
        if (p < 0 || p > 65535)
            throw py::value_error("Argument 'port' must be a port number from 0 to 65535, got " + pystr(port));
    }
    self.attr("pipeline") = pipeline;
    self.attr("memory_name") = memory_name;
    self.attr("port") = port;
    self.attr("storage") = storage;
    self.attr("query_node") = pkg_attr("QueryNode")(pipeline, memory_name, self.attr("storage"));
    self.attr("agent_comm_log") = py::dict();
    self.attr("connections") = py::list();
    self.attr("remote_agents") = py::dict();
    self.attr("running") = false;
    self.attr("socket") = py::none();
    self.attr("temporary_message") = py::none();
    self.attr("temporary_agent_id") = py::none();
    self.attr("connection_timeout") = 15;
    self.attr("auth_token") = shared_auth_token;
    self.attr("max_connections_per_minute") = 20;
    // The deque's length equals the limit above. If the limit is raised, `maxlen` has to grow with
    // it: a window that cannot hold as many entries as the limit never reaches it. The same holds
    // for the 40 of the request windows.
    self.attr("connection_timestamps") = collections.attr("deque")(py::arg("maxlen") = 20);
    self.attr("max_requests_per_minute") = 40;
    // The partial serves as the factory of the defaultdict, so each agent's first lookup creates
    // its own deque bounded to 40.
    self.attr("request_timestamps") =
        collections.attr("defaultdict")(module_attr("functools", "partial")(collections.attr("deque"), py::arg("maxlen") = 40));
    self.attr("secret_key") = secret_key;
    self.attr("max_message_size") = 10485760;
    self.attr("replay_window") = 120;
    self.attr("trusted_agents") = py::dict();
    self.attr("max_trusted_agents") = 1024;
    // `log_security_event` reads this attribute and raises if it is absent, so it must exist
    // before anything that may log an event.
    self.attr("security_log") = py::list();
    // No key given: the deployment's key file in the working directory (made once).
    if (secret_key.is_none() || !truthy(secret_key)) self.attr("secret_key") = self.attr("_load_secret_key_file")();
    self.attr("enable_ssl") = true;
    self.attr("ssl_cert_file") = ssl_cert_file;
    self.attr("ssl_key_file") = ssl_key_file;
    self.attr("ssl_context") = ssl_context;
    self.attr("client_ssl_context") = client_ssl_context;
    print_line("[+] setting up SSL...");
    // Reads the four certificate and context attributes set just above and may replace them, so it
    // has to come after them.
    self.attr("_setup_ssl")();
    self.attr("allowed_ips") = py::set();
    self.attr("blocked_ips") = py::set();
    self.attr("bind_host") = bind_host;
    // An empty level falls back to the pipeline's, or None if the pipeline has none. The value is
    // stored as it came; `resolved_level` interprets it at each use.
    if (truthy(security_level))
        self.attr("security_level") = security_level;
    else
        self.attr("security_level") = py::getattr(pipeline, "security_level", py::none());
    py::dict types;
    const char *names[] = {"PREDICT_REQUEST", "PREDICT_RESPONSE", "MEMORY_SYNC_REQUEST", "MEMORY_SYNC_RESPONSE",
                           "ENSEMBLE_VOTE_REQUEST", "ENSEMBLE_VOTE_RESPONSE", "FAILURE_REPORT", "TRUST_UPDATE",
                           "AGENT_INFO", "PING", "PONG", "DISCONNECT"};
    // Codes follow the order of the names, from PREDICT_REQUEST = 1 to DISCONNECT = 12. Inserting
    // a name in the middle would renumber those after it, so peers would disagree on the codes;
    // add new names at the end and raise the count of 12.
    for (int i = 0; i < 12; ++i) types[names[i]] = i + 1;
    self.attr("MSG_TYPES") = types;
    self.attr("max_retries") = 3;
    self.attr("CHUNK_SIZE") = 8192;
    self.attr("predict_manager") = predict_manager;
    self.attr("_health_check_interval") = 30;
    self.attr("use_async") = use_async;
    print_line("[=++=] Initiating message Queue");
    py::object queue = pkg_attr("AsyncMessageQueue")();
    self.attr("message_queue") = queue;
    // Handlers are looked up through the instance, so a subclass's override is the one registered.
    // A missing handler raises here and stops construction.
    queue.attr("register_handler")("predict_request", self.attr("_handle_predict_request_async"));
    queue.attr("register_handler")("memory_sync", self.attr("_handle_memory_sync_async"));
    queue.attr("register_handler")("ensemble_vote", self.attr("_handle_ensemble_vote_async"));
    queue.attr("register_handler")("ping", self.attr("_handle_ping"));
    queue.attr("register_handler")("status", self.attr("_handle_status"));
    if (truthy(use_async) && py::hasattr(self, "_start_health_checker")) self.attr("_start_health_checker")();
    self.attr("outgoing_queue") = collections.attr("deque")();
    self.attr("queue_processor_thread") = py::none();
    self.attr("min_trust_level_for_auto_add") = pkg_attr("TrustLevel").attr("STANDARD");
    self.attr("highly_trusted_peer") = py::list();
    self.attr("socket_owners") = py::dict();
    self.attr("pending_requests") = py::dict();
    self.attr("request_lock") = module_attr("threading", "Lock")();
    self.attr("max_clients") = 64;
}

// ---- rate windows ----

bool check_rate_limit(py::handle self, py::handle agent_id, const std::string &kind) {
    // Sliding window of 60 seconds: old timestamps are pruned, the rest counted, and the current
    // one appended only if the call is allowed. An unknown kind raises before any window is
    // touched.
    if (kind != "connection" && kind != "request")
        throw py::value_error("kind must be 'connection' or 'request', got '" + kind + "'");
    // Taken before the lock, so time spent waiting for it counts towards the five-second cutoff
    // further down.
    double start = now_seconds();
    bool no_id = agent_id.is_none() || !truthy(agent_id);
    if (no_id)
        print_line("|| No agent ID provided for rate limiting, applying global connection limit.");
    else
        print_line("|| Checking rate limit for agent: " + text_of(agent_id));
    // Held across prune, count and append; otherwise two callers could both see the last free slot
    // and both take it.
    ModelLock hold(&core(self).rate_mu);
    // Read again under the lock, so that timestamps enter the windows in the order the callers got
    // the lock and not in the order they arrived.
    double now = now_seconds();
    // Relies on the oldest timestamp being at the front. With `now` at 100, an entry from 40 is
    // removed and one from 40.5 stays.
    auto prune = [&](py::object window) {
        while (py::len(window) > 0 && now - as_double(window[py::int_(0)]) >= 60.0) window.attr("popleft")();
    };
    // Connections share one window across all agents, and a request without an id is counted there
    // too. The id then serves only for the log entry.
    if (no_id || kind == "connection") {
        py::object window = self.attr("connection_timestamps");
        prune(window);
        long long limit = as_index(self.attr("max_connections_per_minute"));
        // With a limit of 20, twenty live entries refuse the next call. A refused call is not
        // appended, so repeated refusals do not prolong the wait.
        if (static_cast<long long>(py::len(window)) >= limit) {
            py::dict d;
            d["type"] = "connection";
            d["agent"] = agent_id;
            log_security_event(self, "rate_limit_exceeded", d);
            return false;
        }
        window.attr("append")(now);
        return true;
    }
    // A defaultdict is a dict subclass, so this refers to the instance's own object and not to a
    // copy; windows created or removed below persist.
    py::dict all = self.attr("request_timestamps");
    // Iterates over a copied list, because popping from the dict while walking it would raise.
    for (auto item : py::list(all.attr("items")())) {
        py::tuple kv = item.cast<py::tuple>();
        py::object w = kv[1];
        // If the newest timestamp is 60 seconds old, all the others are too. Dropping such windows
        // keeps the dict from growing with every agent id ever seen.
        if (py::len(w) == 0 || now - as_double(w[py::int_(-1)]) >= 60.0) all.attr("pop")(kv[0], py::none());
    }
    py::object window = all[agent_id];  // a new empty window for a new agent
    prune(window);
    // A call that took more than five seconds, lock wait included, is refused without a log entry
    // and without using up a slot.
    if (now_seconds() - start > 5.0) {
        print_line("|| Rate limit check timed out.");
        return false;
    }
    long long limit = as_index(self.attr("max_requests_per_minute"));
    if (static_cast<long long>(py::len(window)) >= limit) {
        py::dict d;
        d["type"] = "request";
        d["agent"] = agent_id;
        log_security_event(self, "rate_limit_exceeded", d);
        return false;
    }
    window.attr("append")(now);
    return true;
}

// ---- address policy ----

bool check_ip_access(py::handle self, py::handle ip) {
    if (!PyUnicode_Check(ip.ptr())) raise_arg_type("ip", "str", ip);
    std::string addr = ip.cast<std::string>();
    print_line("|| Checking IP access for: " + addr);
    auto event = [&](const char *name) {
        py::dict d;
        d["ip"] = ip;
        log_security_event(self, name, d);
    };
    if (self.attr("blocked_ips").contains(ip)) {
        event("ip_blocked_access_denied");
        return false;
    }
    // Comes before the allowlist, so filling `allowed_ips` does not cut off local clients.
    if (addr == "127.0.0.1" || addr == "::1" || addr == "localhost") return true;
    py::object allowed = self.attr("allowed_ips");
    // A non-empty allowlist decides alone; the security level below matters only while the list is
    // empty.
    if (py::len(allowed) > 0) {
        if (allowed.contains(ip)) return true;
        event("ip_not_in_allowlist");
        return false;
    }
    py::object level = resolved_level(self);
    if (level_is(level, "HARDENED") || level_is(level, "PRODUCTION")) {
        std::string value = level_value(level);
        print_line("[⚠️] IP " + addr + " denied here — allowed_ips is empty in " + value +
                   " mode. Populate allowed_ips to permit external peers.");
        py::dict d;
        d["ip"] = ip;
        d["security_level"] = level.attr("value");
        d["hint"] = "populate allowed_ips or use DEVELOPMENT mode for local testing";
        log_security_event(self, "ip_denied_empty_allowlist", d);
        return false;
    }
    if (level_is(level, "DEVELOPMENT") || level_is(level, "STAGING")) {
        py::object bind = self.attr("bind_host");
        if (PyUnicode_Check(bind.ptr()) && bind.cast<std::string>() == "127.0.0.1") {
            print_line("[⚠️] External IP " + addr + " reached local-only server — denying");
            return false;
        }
        print_line("[⚠️] Allowing " + addr + " in " + level_value(level) +
                   " mode with empty allowlist — not recommended for production");
        return true;
    }
    // Reached when the level is None or none of the four members tested above: the default is to
    // deny.
    print_line("[⚠️] IP " + addr + " denied — no security level configured and allowed_ips is empty");
    event("ip_denied_no_security_config");
    return false;
}

// `op` is the name of a Python set method, "add" or "discard". Only adding is validated, so any
// entry can be removed. Discarding an absent address changes nothing but still logs the event.
void list_op(py::handle self, const char *field, const char *op, py::handle ip, const char *event_name) {
    if (std::string(op) == "add") {
        // Only an address or a network (CIDR) is stored; anything else would never match.
        if (!PyUnicode_Check(ip.ptr())) raise_arg_type("ip", "str", ip);
        py::module_ ipaddress = py::module_::import("ipaddress");
        try {
            if (ip.cast<std::string>().find('/') != std::string::npos)
                ipaddress.attr("ip_network")(ip, py::arg("strict") = false);
            else
                ipaddress.attr("ip_address")(ip);
        } catch (py::error_already_set &e) {
            // Only a ValueError means a bad address and is reworded; any other Python error passes
            // on unchanged.
            if (!e.matches(PyExc_ValueError)) throw;
            throw py::value_error("Argument 'ip' must be an IP address or network, got " + pyrepr(ip));
        }
    }
    self.attr(field).attr(op)(ip);
    py::dict d;
    d["ip"] = ip;
    log_security_event(self, event_name, d);
}

// A configured host wins over the level. The result is computed and not stored, so a changed level
// shows at the next call.
std::string bind_host(py::handle self) {
    py::object configured = self.attr("bind_host");
    if (truthy(configured)) return pystr(configured);
    py::object level = resolved_level(self);
    // With no level the server stays on loopback; only the production levels open every interface.
    if (level_is(level, "PRODUCTION") || level_is(level, "HARDENED")) return "0.0.0.0";
    return "127.0.0.1";
}

// Only warns: nothing is refused or altered, and the caller gets no result. The host is asked
// through the instance, so a Python override of `_get_bind_host` counts.
void validate_security_config(py::handle self) {
    std::string host = py::str(self.attr("_get_bind_host")()).cast<std::string>();
    py::object level = resolved_level(self);
    std::vector<std::string> warnings;
    if (host == "0.0.0.0" && !truthy(self.attr("enable_ssl")))
        warnings.push_back("Bound to 0.0.0.0 without SSL — all interfaces exposed unencrypted");
    if (py::len(self.attr("allowed_ips")) == 0 && host == "0.0.0.0") {
        if (level_is(level, "PRODUCTION") || level_is(level, "HARDENED"))
            warnings.push_back("allowed_ips is empty in " + level_value(level) +
                               " mode with 0.0.0.0 binding — external peers will be denied. Add trusted peer IPs via "
                               "add_allowed_ip()");
        else
            warnings.push_back(
                "allowed_ips is empty — all external IPs currently permitted. Consider populating allowed_ips for "
                "production deployments.");
    }
    py::object key = self.attr("secret_key");
    if (key.is_none() || !truthy(key)) warnings.push_back("[!] No secret_key configured — HMAC signing disabled");
    // Each warning goes to the console, the logger and the security log. Its event is not a
    // refusal, so a flood of refused connections does not push it out first.
    for (const auto &w : warnings) {
        print_line("[⚠️] SECURITY CONFIG: " + w);
        logger().attr("warning")(py::str(w));
        py::dict d;
        d["warning"] = py::str(w);
        log_security_event(self, "security_config_warning", d);
    }
}

void bind(py::module_ &m) {
    // `dynamic_attr` gives instances the dictionary that `build` writes to; without it, setting
    // attributes would fail. The constructor leaves the object empty until `_build` runs.
    LinkClass cls(m, "AgentLinkCore", py::dynamic_attr(), "Native part of the agent link.");
    cls.def(py::init<>(), doc("__init__(self)"))
        .def("_build", &build, doc("_build(self, pipeline, storage, memory_name, port, use_async, secret_key, ssl_cert_file, "
                                   "ssl_key_file, ssl_context, client_ssl_context, shared_auth_token, predict_manager, "
                                   "bind_host, security_level)"))
        .def("_log_security_event", [](py::handle self, py::handle t, py::handle d) { log_security_event(self, t, d); },
             py::arg("event_type"), py::arg("details"), doc("_log_security_event(self, event_type, details)"))
        .def("_check_rate_limit", &check_rate_limit, py::arg("agent_id"), py::arg("kind") = "connection",
             doc("_check_rate_limit(self, agent_id, kind='connection')"))
        .def("_check_ip_access", &check_ip_access, py::arg("ip"), doc("_check_ip_access(self, ip)"))
        .def("add_allowed_ip", [](py::handle self, py::handle ip) { list_op(self, "allowed_ips", "add", ip, "ip_allowed"); },
             py::arg("ip"), doc("add_allowed_ip(self, ip)"))
        .def("remove_allowed_ip",
             [](py::handle self, py::handle ip) { list_op(self, "allowed_ips", "discard", ip, "ip_removed_from_allow"); },
             py::arg("ip"), doc("remove_allowed_ip(self, ip)"))
        .def("add_blocked_ip", [](py::handle self, py::handle ip) { list_op(self, "blocked_ips", "add", ip, "ip_blocked"); },
             py::arg("ip"), doc("add_blocked_ip(self, ip)"))
        .def("remove_blocked_ip",
             [](py::handle self, py::handle ip) { list_op(self, "blocked_ips", "discard", ip, "ip_removed_from_block"); },
             py::arg("ip"), doc("remove_blocked_ip(self, ip)"))
        .def("_get_bind_host", &bind_host, doc("_get_bind_host(self)"))
        .def("_validate_security_config", &validate_security_config, doc("_validate_security_config(self)"));
    // These add further methods to the same class. `build` calls some of them, such as
    // `_setup_ssl` from `bind_tls`, so they must be bound before an instance is built.
    bind_tls(cls);
    bind_signing(cls);
    bind_frames(cls);
    bind_trust(cls);
    bind_server(cls);
    bind_handlers(cls);
    bind_client(cls);
    bind_health(cls);
    bind_queue_handlers(cls);
    bind_assist(cls);
    bind_calibrate(cls);
}

CIM_REGISTER(1401, bind);

}  // namespace
}  // namespace cim::link
