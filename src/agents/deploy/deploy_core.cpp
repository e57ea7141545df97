// CohesiveAgentDeployment's native half: construction and wiring, the network helpers
// (local addresses, trusted networks, the discovery rate limit and signing, the port
// probe) and the blocking prediction calls. The coroutine methods live in the Python
// subclass (_deployment.py); every collaborator is reached through attributes at use.
#include <pybind11/pybind11.h>

#include <string>

#include "agents/deploy/deploy_bind.hpp"
#include "agents/deploy/hkdf.hpp"
#include "core/digest.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/net/ip_address.hpp"

namespace cim::deploy {
namespace {
namespace py = pybind11;

// Holds no data: the state lives as Python attributes on the instance, which the class allows
// through dynamic_attr, so the Python subclass and the native functions read and write the same
// fields.
struct DeploymentCore {};

// Compared with the Python length of the token, so it counts characters, not UTF-8 bytes.
constexpr std::size_t kMinTokenLength = 16;
// The order is the ranking, lowest first, because level_rank returns the index. Each name is also
// looked up as an attribute of SecurityLevel, so the spelling has to match there. level_rank walks
// exactly four entries, so a change in the number of names needs its loop bound changed too.
const char *const kLevels[] = {"DEVELOPMENT", "STAGING", "PRODUCTION", "HARDENED"};

// The import runs at call time rather than at load time; repeated calls are cheap because Python
// caches imported modules.
py::object record(const char *name) { return py::module_::import("CorvantisIntegratedModule._records").attr(name); }

// Subclasses of str are refused as well, which is stricter than the PyUnicode_Check used elsewhere
// here.
bool is_exact_str(py::handle v) { return PyUnicode_CheckExact(v.ptr()); }

// A number (never text, never bool-as-text) turned into an int the way int() does.
std::int64_t port_arg(py::handle v, const char *name) {
    // A bool passes straight through as 1 or 0. The value is not range-checked as a port, but an
    // int too large for 64 bits makes the cast throw.
    if (PyLong_CheckExact(v.ptr()) || PyBool_Check(v.ptr())) return v.cast<std::int64_t>();
    // Floats and int subclasses go through Python's int(), which truncates toward zero: 5555.9
    // gives 5555. A NaN or an infinity raises there.
    if (PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr()))
        return py::int_(cim::builtin("int")(v)).cast<std::int64_t>();
    // Numeric text such as "5555" also ends here, since it is neither an int nor a float.
    raise_arg_type(name, "int", v);
}

// Rank of a level for the never-lower rule of a running link; -1 when unknown.
int level_rank(py::handle level) {
    // Reads the name by attribute instead of comparing enum members, so None, or an object without
    // a text name, gets -1. As -1 is below every known rank, a link with an unrecognised level
    // never blocks the new one in deployment_init.
    py::object name = py::getattr(level, "name", py::none());
    if (!is_exact_str(name)) return -1;
    std::string n = name.cast<std::string>();
    for (int i = 0; i < 4; ++i)
        if (n == kLevels[i]) return i;
    return -1;
}

py::object json_module() { return py::module_::import("json"); }

}  // namespace

// Both attributes are read again on each call, so replacing `_link` or the pipeline's distribution
// takes effect at the next use. A `_link` that is missing and one set to None are treated alike.
py::object link_of(py::handle self) {
    py::object own = py::getattr(self, "_link", py::none());
    return own.is_none() ? py::object(self.attr("pipeline").attr("distribution")) : own;
}

namespace {

// Runs from the __init__ lambda, and the order of its steps matters: the prediction manager must
// exist before the fallback agent and the async manager that receive it, the level must be
// resolved before the async manager is built with it, and the result queue must precede the worker
// pool that takes it.
void deployment_init(py::object self, py::object pipeline, py::object memory_name, py::object filename,
                     py::object target_title, py::object label_name, py::object security_level,
                     py::object enable_peers, py::object trusted_networks, py::object peer_discovery_port,
                     py::object shared_auth_token, py::object predict_manager, py::object peer_config,
                     py::object consecutive_peer_config) {
    // Every check runs before anything shared changes.
    check_exact_builtin(memory_name, "str", "memory_name");
    check_exact_builtin(filename, "str", "filename");
    check_exact_builtin(target_title, "str", "target_title");
    check_exact_builtin(label_name, "str", "label_name");
    check_exact_builtin(security_level, "str", "security_level");
    // None is let through here and stored as it is; _is_trusted_network then answers false for
    // every address, so no list means no trusted network.
    check_exact_builtin(trusted_networks, "list", "trusted_networks", true);
    const std::int64_t port = port_arg(peer_discovery_port, "peer_discovery_port");
    check_exact_builtin(shared_auth_token, "str", "shared_auth_token", true);
    std::string token = shared_auth_token.is_none() ? std::string() : shared_auth_token.cast<std::string>();
    // An empty token skips this check and counts as no token when keys are derived in steps 4 and
    // 9. Otherwise 15 characters are refused and 16 are enough.
    if (!token.empty() && py::len(shared_auth_token) < kMinTokenLength)
        raise_security_error("[-] Provided key must be a string of at least 16 characters");

    // 1-3: the hub, autonomous from now on, and this deployment's own manager.
    self.attr("pipeline") = pipeline;
    pipeline.attr("autonomous") = true;
    py::object manager = pkg_attr("PipelinePredictionManager")(pipeline, py::arg("label_csv") = filename,
                                                               py::arg("target_title") = target_title,
                                                               py::arg("label") = label_name);
    self.attr("manager") = manager;
    // Only the config is taken from the manager passed in, and only when this deployment's own
    // manager came up without one; an existing config is never replaced.
    if (manager.attr("config").is_none() && !predict_manager.is_none())
        manager.attr("config") = predict_manager.attr("config");

    // 4: the fallback agent signs with its own key derived from the cluster token, or none.
    std::string fallback_key = token.empty() ? std::string() : hkdf_sha256_hex(token, "fallback-sign");
    // The port sits 100 above the discovery port, so the default 5555 gives 5655. The agent is
    // named after the pipeline's memory_name, not the constructor argument.
    self.attr("_peer_agent") = pkg_attr("ConsecutivePeerAgent")(
        py::arg("peer_id") = pipeline.attr("memory_name"), py::arg("port") = port + 100,
        py::arg("secret_key") = fallback_key, py::arg("manager") = manager, py::arg("pipeline") = pipeline);

    // 5-6: level by exact member name; a running link is never lowered.
    py::object levels = record("SecurityLevel");
    py::dict security_map;
    for (const char *n : kLevels) security_map[n] = levels.attr(n);
    self.attr("security_map") = security_map;
    // The lookup is case-sensitive and an unknown name raises nothing: "HARDENED" resolves to
    // HARDENED, while "hardened" falls back to PRODUCTION.
    py::object resolved = security_map.contains(security_level) ? py::object(security_map[security_level])
                                                                : py::object(levels.attr("PRODUCTION"));
    self.attr("resolved_level") = resolved;
    // The pipeline takes the resolved level in every case; the test below decides only about the
    // link, so the two can differ afterwards.
    pipeline.attr("security_level") = resolved;
    py::object link = pipeline.attr("distribution");
    py::object current = py::getattr(link, "security_level", py::none());
    // Ranks are compared only for a running link. One serving at HARDENED (3) keeps it when
    // PRODUCTION (2) is asked for, because 3 > 2. An equal rank takes the other branch, and a
    // stopped link accepts a lower level too.
    if (truthy(py::getattr(link, "running", py::bool_(false))) && level_rank(current) > level_rank(resolved)) {
        logger().attr("warning")("[-] Agent link already serving at " + pystr(current.attr("name")) +
                                 "; keeping that level instead of " + pystr(resolved.attr("name")));
    } else {
        link.attr("security_level") = resolved;
    }

    // 7: the secured async manager; the cluster token (when given) is its API key.
    py::object api_key = shared_auth_token;
    // Built with the resolved level, even when the link kept a higher one above.
    py::object async_manager = pkg_attr("PipelineAsyncManager")(
        py::arg("pipeline") = pipeline, py::arg("prediction_manager") = manager, py::arg("security_level") = resolved,
        py::arg("api_key") = api_key, py::arg("max_workers") = 4, py::arg("task_timeout") = 30,
        py::arg("max_retries") = 3);
    self.attr("async_manager") = async_manager;

    // 8.
    self.attr("peer_config_name") = peer_config;
    self.attr("consecutive_peer_config") = consecutive_peer_config;

    // 9: one token, separate keys per purpose; the token itself stays the API key.
    if (!token.empty()) {
        // The label is what separates the keys: one token gives different values for
        // "agent-link-auth", "agent-link-sign" and "fallback-sign", while nodes sharing the token
        // derive the same value for the same label. Changing a label therefore cuts a node off
        // from peers that still use the old one. Without a token the link's credentials are left
        // untouched.
        link.attr("auth_token") = hkdf_sha256_hex(token, "agent-link-auth");
        link.attr("secret_key") = hkdf_sha256_hex(token, "agent-link-sign");
        // This is the value get_api_key hands out.
        async_manager.attr("_default_api_key") = shared_auth_token;
        py::object key_manager = async_manager.attr("api_key_manager");
        // Emptied before the token is registered, so that keys the manager already held do not
        // stay valid beside it. Swapping the two steps would wipe the cluster token itself.
        key_manager.attr("keys") = py::dict();
        py::dict meta;
        meta["type"] = "shared";
        meta["source"] = "cluster";
        key_manager.attr("generate_key")(meta, py::arg("key_value") = shared_auth_token);
        print_line("[\xf0\x9f\x94\x91] Using shared auth token for entire cluster");
    }

    // 10-14.
    self.attr("discovery") = true;
    self.attr("peer_discovery_broadcast") = true;
    // Where discovery datagrams go: the local network's broadcast address unless set.
    self.attr("discovery_address") = "255.255.255.255";
    // Stored as a real bool, whatever truthy or falsy object the caller passed.
    self.attr("enable_peers") = py::bool_(truthy(enable_peers));
    self.attr("peer_discovery_port") = port;
    // An asyncio.Event is not thread-safe, so it has to be set from the event loop's own thread.
    self.attr("_shutdown_event") = py::module_::import("asyncio").attr("Event")();
    self.attr("_peer_tasks") = py::list();
    self.attr("_known_peers") = py::dict();
    // The same queue object goes to the worker pool and stays on self, which is how
    // get_queue_stats reports on the pool's results.
    py::object result_queue = pkg_attr("AsyncResultQueue")(py::arg("max_size") = 1000);
    self.attr("result_queue") = result_queue;
    self.attr("worker_pool") = pkg_attr("WorkerPool")(result_queue, py::arg("num_workers") = 4);
    // No built-in discovery key: discovery is off until the setting is given.
    py::object secret = py::module_::import("os").attr("environ").attr("get")("DISCOVERY_SECRET");
    // A variable that is set but empty counts as unset. Both end as None, on which _sign_message
    // raises and _verify_signature answers false.
    self.attr("discovery_secret") = (secret.is_none() || py::len(secret) == 0) ? py::none() : secret;
    self.attr("trusted_networks") = trusted_networks;
    self.attr("discovery_rate_limit") = 5;
    // Maps an address to the list of times of its accepted requests. Being a defaultdict, it
    // creates an entry when a missing address is merely read, so test membership first, as
    // _check_discovery_rate_limit does.
    self.attr("_discovery_requests") =
        py::module_::import("collections").attr("defaultdict")(cim::builtin("list"));
    // Called through the attribute, so a subclass override is honoured. The name lookups behind it
    // may block while the resolver answers.
    self.attr("local_ips") = self.attr("_get_local_ips")();
    self.attr("_connecting_to") = py::set();
    // None and an empty string both select the default file name, replacing the value stored in
    // step 8.
    if (!truthy(consecutive_peer_config)) self.attr("consecutive_peer_config") = "consecutive_peers.json";
}

py::list get_local_ips(py::object /*self*/) {
    py::set ips;
    py::object err;
    bool ok = guarded(
        [&] {
            py::object socket = py::module_::import("socket");
            py::object host = socket.attr("gethostname")();
            ips.add(socket.attr("gethostbyname")(host));
            host = socket.attr("gethostname")();
            // The result is (hostname, aliases, addresses); index 2 holds every IPv4 address of
            // the name, where gethostbyname gave just one.
            py::tuple ex = socket.attr("gethostbyname_ex")(host);
            for (py::handle a : ex[2]) ips.add(a);
            ips.add(py::str("127.0.0.1"));
        },
        err);
    if (!ok) {
        logger().attr("warning")("[-] Could not get local IPs: " + pystr(err));
        // Addresses added before the failure are kept. If only gethostbyname_ex fails, the list
        // still has the first address and loopback, so it is never empty.
        ips.add(py::str("127.0.0.1"));
    }
    return py::list(ips);
}

// Walks the networks in order and stops at the first match. Whatever cannot be interpreted counts
// as not trusted: an unparsable address, a setting that is neither list nor tuple, a bad entry.
bool is_trusted_network(py::object self, py::object client_ip) {
    check_exact_builtin(client_ip, "str", "client_ip");
    auto addr = net::parse_address(client_ip.cast<std::string>());
    if (!addr) return false;
    py::object nets = self.attr("trusted_networks");
    if (!PyList_Check(nets.ptr()) && !PyTuple_Check(nets.ptr())) return false;
    for (py::handle entry : nets) {
        if (!PyUnicode_Check(entry.ptr())) return false;
        auto net = net::parse_network(entry.cast<std::string>(), true);
        if (!net) return false;
        if (net::contains(*net, *addr)) return true;
        // An IPv4 peer on a dual-stack listener is reported in the mapped form.
        if (auto v4 = net::mapped_v4(*addr); v4 && net::contains(*net, *v4)) return true;
    }
    return false;
}

// A sliding 60-second window per address. With the limit of 5, requests at seconds 0, 1, 2, 3 and
// 4 pass and one at second 10 is refused. At second 60 the first has aged out, since 60 - 0 is not
// below 60.0, so four remain and the request passes.
bool check_discovery_rate_limit(py::object self, py::object client_ip) {
    check_exact_builtin(client_ip, "str", "client_ip");
    double now = py::module_::import("time").attr("time")().cast<double>();
    // Every address's window is pruned now and an address left with no time is
    // forgotten, so a stream of one-off senders cannot grow the table.
    py::object table = self.attr("_discovery_requests");
    // Iterates over a copied list of keys, because entries are deleted inside the loop and a dict
    // must not change size while it is being iterated.
    for (py::handle address : py::list(table.attr("keys")())) {
        py::list recent;
        for (py::handle t : table[address])
            if (now - as_double(t) < 60.0) recent.append(t);
        if (py::len(recent) > 0)
            table[address] = recent;
        else
            table.attr("__delitem__")(address);
    }
    // py::list around an existing list refers to that same list rather than a copy. Once it is
    // stored on the next line, the append at the end therefore reaches the table without another
    // assignment.
    py::list kept = table.contains(client_ip) ? py::list(table[client_ip]) : py::list();
    table[client_ip] = kept;
    if (static_cast<std::int64_t>(py::len(kept)) >= as_index(self.attr("discovery_rate_limit"))) {
        logger().attr("warning")("[=] Discovery rate limit exceeded for " + client_ip.cast<std::string>());
        return false;
    }
    // Only accepted requests are recorded. A sender that keeps asking while refused does not
    // prolong its own wait.
    kept.append(now);
    return true;
}

// Returns the reply without a signature, because _sign_message has to be computed over the
// dictionary before a "signature" entry is added to it.
py::dict create_discovery_response(py::object self) {
    py::dict r;
    r["type"] = "DISCOVERY_RESPONSE";
    r["version"] = "1.0";
    r["port"] = self.attr("peer_discovery_port");
    r["requires_auth"] = true;
    r["timestamp"] = py::module_::import("time").attr("time")();
    return r;
}

// HMAC-SHA256 over the message's JSON text, returned as hex. Both ends must produce identical
// text, hence the sorted keys: {"b": 1, "a": 2} and {"a": 2, "b": 1} sign alike. A value that json
// cannot serialise raises.
std::string sign_message(py::object self, py::object message) {
    check_exact_builtin(message, "dict", "message");
    py::object secret = self.attr("discovery_secret");
    if (!is_exact_str(secret) || py::len(secret) == 0)
        raise_security_error("[-] Discovery secret not configured (set DISCOVERY_SECRET)");
    std::string text = json_module().attr("dumps")(message, py::arg("sort_keys") = true).cast<std::string>();
    return digest::hmac_sha256_hex(secret.cast<std::string>(), text);
}

// Recomputes the signature over the message without its "signature" entry. A missing secret or a
// missing entry gives false.
bool verify_signature(py::object self, py::object message) {
    check_exact_builtin(message, "dict", "message");
    py::object secret = self.attr("discovery_secret");
    if (!is_exact_str(secret) || py::len(secret) == 0) return false;
    py::dict msg = message;
    if (!msg.contains("signature")) return false;
    // msg is the caller's own dictionary, not a copy, so the entry taken out for signing is put
    // back once the expected value is known.
    py::object received = msg.attr("pop")("signature");
    std::string expected = self.attr("_sign_message")(msg).cast<std::string>();
    msg["signature"] = received;
    if (!PyUnicode_Check(received.ptr()))
        throw py::type_error("unsupported operand types(s) or combination of types: '" +
                             pystr(py::type::handle_of(received).attr("__name__")) + "' and 'str'");
    // compare_digest avoids revealing through its timing where two strings first differ, which ==
    // could do. It accepts only ASCII text, so a signature with other characters raises TypeError
    // instead of giving false.
    return py::module_::import("hmac").attr("compare_digest")(received, py::str(expected)).cast<bool>();
}

// True only when something accepts a TCP connection on the loopback discovery port.
bool is_server_listening(py::object self) {
    py::object socket = py::module_::import("socket");
    py::object sock = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    // Bounds the probe to one second, as the caller is blocked meanwhile.
    sock.attr("settimeout")(1.0);
    bool listening = false;
    py::object err;
    guarded(
        [&] {
            // connect_ex reports a refused connection as a non-zero code instead of raising. What
            // it does raise, such as for a port out of range, is absorbed by guarded and leaves
            // the answer at false.
            py::object code = sock.attr("connect_ex")(py::make_tuple("127.0.0.1", self.attr("peer_discovery_port")));
            listening = as_index(code) == 0;
        },
        err);
    py::object ignored;
    // Closed under its own guard, so the socket is released after a failed probe too and an error
    // in close cannot replace the answer.
    guarded([&] { sock.attr("close")(); }, ignored);
    if (listening) print_line("[=+=] Server is listening!");
    return listening;
}

py::object enforce_dict(py::object value) {
    if (value.is_none() || PyDict_Check(value.ptr())) return value;
    throw py::type_error("expected dict, got " + pystr(py::type::handle_of(value).attr("__name__")));
}

// Access checks of the secured road: the IP policy, then the API key.
void access_checks(py::object async_manager, py::object api_key, py::object client_ip) {
    // A caller that gives no address is judged as "unknown", so the IP policy still runs. The
    // admin flag is worked out first because both checks take it, and an address that is refused
    // never reaches the key check.
    py::object ip = client_ip.is_none() ? py::str("unknown") : client_ip;
    bool admin = truthy(async_manager.attr("_is_admin_token")(api_key));
    if (!truthy(async_manager.attr("_check_ip_allowed")(ip, py::arg("is_admin") = admin)))
        raise_security_error("[==] IP not allowed");
    if (!truthy(async_manager.attr("_authenticate")(api_key, py::arg("client_ip") = ip, py::arg("is_admin") = admin)))
        raise_security_error("[==] Authentication failed");
}

// Wrong argument types raise to the caller, since those checks sit outside guarded. Failures
// caught inside it, from access control to the model, come back as an error dictionary, so callers
// must look for "error" rather than rely on an exception.
py::object predict_sync(py::object self, py::object texts, py::object api_key, py::object client_ip,
                        py::object method) {
    check_exact_builtin(api_key, "str", "api_key", true);
    check_exact_builtin(client_ip, "str", "client_ip", true);
    check_exact_builtin(method, "str", "method");
    print_line("[==] Initiating predict sync...");
    py::object result;
    py::object err;
    bool ok = guarded(
        [&] {
            access_checks(self.attr("async_manager"), api_key, client_ip);
            // Only the exact text "advanced" selects this road; any other method name goes to
            // predict_single.
            if (method.cast<std::string>() == "advanced") {
                if (!PyDict_Check(texts.ptr()) && !py::hasattr(texts, "__getitem__"))
                    throw py::type_error("texts must be a mapping for the advanced method");
                // All five keys must be present, X and y included, though the lookup itself
                // accepts None as a value. A missing key raises and ends in the error answer.
                py::object titles = texts["test_titles"];
                py::object label_map = texts["label_map"];
                py::object rules = texts["rules"];
                py::object X = texts["X"];
                py::object y = texts["y"];
                py::object pipeline = self.attr("pipeline");
                py::object outcome = self.attr("manager").attr("advanced_prediction_method")(
                    titles, label_map, rules, py::arg("X") = X, py::arg("y") = y, py::arg("show_proba") = true,
                    py::arg("use_transformer") = pipeline.attr("use_transformer"));
                // The triple is (results, label, confidence), so prediction comes from index 1,
                // confidence from 2 and result from 0.
                py::tuple parts = unpack(outcome, 3);
                py::dict r;
                r["prediction"] = parts[1];
                r["confidence"] = parts[2];
                r["result"] = parts[0];
                result = r;
            } else {
                // Only the first item of a list is predicted: ["a", "b"] gives "a". Anything else
                // is turned into text, so an empty list becomes "[]".
                py::object text = (PyList_Check(texts.ptr()) && py::len(texts) > 0) ? py::object(texts[py::int_(0)])
                                                                                  : py::object(py::str(texts));
                py::object value = self.attr("pipeline").attr("predict_single")(text);
                if (!value.is_none() && !PyDict_Check(value.ptr()))
                    throw py::type_error("expected dict, got " + pystr(py::type::handle_of(value).attr("__name__")));
                result = value;
            }
        },
        err);
    // The result may be None here when predict_single returned None.
    if (ok) return result;
    std::string why = pystr(err);
    logger().attr("error")("[-] Prediction failed: " + why);
    print_line("[-] Prediction failed: " + why);
    print_traceback(err);
    // A confidence of 0.0 keeps a failed local prediction below any positive threshold in
    // peers_wanted, so live peers still get asked.
    py::dict r;
    r["prediction"] = "error";
    r["confidence"] = 0.0;
    r["error"] = why;
    return r;
}

// One queued request: a text, list or tuple takes the manager's plain road, a titles
// payload its advanced road; one attempt that fits the pool's 30 s limit.
py::object prediction_worker(py::object self, py::object texts, py::object api_key, py::object client_ip) {
    if (!PyUnicode_Check(texts.ptr()) && !PyList_Check(texts.ptr()) && !PyTuple_Check(texts.ptr()) &&
        !PyDict_Check(texts.ptr()))
        raise_arg_type("texts", "str, list, tuple or dict", texts);
    check_exact_builtin(api_key, "str", "api_key", true);
    check_exact_builtin(client_ip, "str", "client_ip", true);
    // The smaller of the pipeline's timeout and 28 seconds: 60 becomes 28, 10 stays 10, and None
    // means 28. Unlike predict_sync, this method lets errors reach its caller.
    py::object limit = self.attr("pipeline").attr("timeout");
    double timeout = limit.is_none() ? 28.0 : std::min(as_double(limit), 28.0);
    py::object value = self.attr("async_manager").attr("predict")(
        py::arg("texts") = texts, py::arg("timeout") = timeout, py::arg("retries") = 1, py::arg("api_key") = api_key,
        py::arg("client_ip") = client_ip, py::arg("method") = "advanced");
    if (value.is_none() || PyDict_Check(value.ptr())) return value;
    // The advanced outcome is a (results, label, confidence) triple.
    if (PyTuple_Check(value.ptr())) {
        py::tuple parts = unpack(value, 3);
        py::dict r;
        r["prediction"] = parts[1];
        r["confidence"] = parts[2];
        r["result"] = parts[0];
        return r;
    }
    throw py::type_error("expected dict, got " + pystr(py::type::handle_of(value).attr("__name__")));
}

py::object get_queue_stats(py::object self) {
    logger().attr("info")("[=] Fetching result queue stats...");
    return enforce_dict(self.attr("result_queue").attr("get_metrics")());
}

// Gives None both when the manager lacks the attribute and when it holds None. Another non-text
// value raises instead of being passed on as a key.
py::object get_api_key(py::object self) {
    py::object manager = self.attr("async_manager");
    if (!py::hasattr(manager, "_default_api_key")) return py::none();
    py::object key = manager.attr("_default_api_key");
    if (!key.is_none() && !PyUnicode_Check(key.ptr()))
        throw py::type_error("expected str, got " + pystr(py::type::handle_of(key).attr("__name__")));
    return key;
}

void bind_deployment(py::module_ &m) {
    // dynamic_attr gives instances a __dict__; without it the attribute assignments in
    // deployment_init would fail.
    py::class_<DeploymentCore> cls(m, "_DeploymentCore", py::dynamic_attr());
    cls.def(
        "__init__",
        [](py::detail::value_and_holder &v_h, py::object pipeline, py::object memory_name, py::object filename,
           py::object target_title, py::object label_name, py::object security_level, py::object enable_peers,
           py::object trusted_networks, py::object peer_discovery_port, py::object shared_auth_token,
           py::object predict_manager, py::object peer_config, py::object consecutive_peer_config) {
            // The constructor is written by hand because deployment_init needs the Python object
            // itself, not just the C++ one. The pointer must be set before the lambda returns,
            // since pybind11 then builds the holder from it.
            v_h.value_ptr() = new DeploymentCore();
            // Takes an extra reference for the duration of the call; the instance still belongs to
            // the caller.
            py::object self = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(v_h.inst));
            deployment_init(self, pipeline, memory_name, filename, target_title, label_name, security_level,
                            enable_peers, trusted_networks, peer_discovery_port, shared_auth_token, predict_manager,
                            peer_config, consecutive_peer_config);
        },
        py::detail::is_new_style_constructor(), py::arg("pipeline"), py::arg("memory_name"), py::arg("filename"),
        py::arg("target_title"), py::arg("label_name"), py::arg("security_level") = "PRODUCTION",
        py::arg("enable_peers") = true, py::arg("trusted_networks") = py::none(),
        py::arg("peer_discovery_port") = 5555, py::arg("shared_auth_token") = py::none(),
        py::arg("predict_manager") = py::none(), py::arg("peer_config") = "peer_config.json",
        py::arg("consecutive_peer_config") = py::none(),
        cim::doc("__init__(self, pipeline, memory_name, filename, target_title, label_name, security_level='PRODUCTION', "
                 "enable_peers=True, trusted_networks=None, peer_discovery_port=5555, shared_auth_token=None, "
                 "predict_manager=None, peer_config='peer_config.json', consecutive_peer_config=None)"),
                 py::call_guard<cim::NativeRoad>());
    cls.def("_get_local_ips", &get_local_ips, cim::doc("_get_local_ips(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_is_trusted_network", &is_trusted_network, py::arg("client_ip"),
            cim::doc("_is_trusted_network(self, client_ip)"), py::call_guard<cim::NativeRoad>());
    cls.def("_check_discovery_rate_limit", &check_discovery_rate_limit, py::arg("client_ip"),
            cim::doc("_check_discovery_rate_limit(self, client_ip)"), py::call_guard<cim::NativeRoad>());
    cls.def("_create_discovery_response", &create_discovery_response, cim::doc("_create_discovery_response(self)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_sign_message", &sign_message, py::arg("message"), cim::doc("_sign_message(self, message)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_verify_signature", &verify_signature, py::arg("message"), cim::doc("_verify_signature(self, message)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_is_server_listening", &is_server_listening, cim::doc("_is_server_listening(self)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("predict_sync", &predict_sync, py::arg("texts"), py::arg("api_key") = py::none(),
            py::arg("client_ip") = py::none(), py::arg("method") = "advanced",
            cim::doc("predict_sync(self, texts, api_key=None, client_ip=None, method='advanced')"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_prediction_worker", &prediction_worker, py::arg("texts"), py::arg("api_key") = py::none(),
            py::arg("client_ip") = py::none(), cim::doc("_prediction_worker(self, texts, api_key=None, client_ip=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("get_queue_stats", &get_queue_stats, cim::doc("get_queue_stats(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("get_api_key", &get_api_key, cim::doc("get_api_key(self)"), py::call_guard<cim::NativeRoad>());
    // Gives Python code the same choice of link that the native functions make.
    cls.def("_agent_link", [](py::handle self) { return link_of(self); }, cim::doc("_agent_link(self)"),
            py::call_guard<cim::NativeRoad>());
}

}  // namespace

// Must run before bind_deploy_assist, which fetches _DeploymentCore from the module to attach its
// methods.
CIM_REGISTER(3001, bind_deployment);

}  // namespace cim::deploy
