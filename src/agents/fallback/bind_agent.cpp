// The fallback peer agent's core class: construction, statistics, the local prediction
// and the steps of the local-first ensemble (its coroutine lives in _fallback_agent.py).
#include <algorithm>
#include <string>

#include "agents/fallback/agent.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"

namespace cim::fallback {

// Holds the agent's Python-visible state and the native steps of its prediction. agent_init checks
// the arguments and lays the state out as Python attributes, which the client and server code then
// read by name; predict_local turns a failure into an ordinary answer instead of raising. The
// ensemble steps keep nothing between calls: the local answer, the peer count and the list of
// answers are passed in, and ensemble_finish alone changes the agent, by counting the prediction.
// bind_agent creates the class on the module, so it must run before bind_stats, which looks the
// class up there.
AgentCore &core_of(py::handle self) { return self.cast<AgentCore &>(); }

// Finds the class through the module attribute that bind_agent sets, so separate binders can add
// methods to one class. Called before bind_agent has run, the attribute lookup throws.
py::class_<AgentCore> agent_class(py::module_ &m) {
    return py::reinterpret_borrow<py::class_<AgentCore>>(m.attr("_ConsecutivePeerAgentCore"));
}

// A value that is not a str, such as None, counts as no key, just like a str of length zero.
// request and start_server test this first and do nothing for such an agent.
bool keyless(py::handle self) {
    py::object key = self.attr("secret_key");
    return !PyUnicode_Check(key.ptr()) || PyUnicode_GET_LENGTH(key.ptr()) == 0;
}

// The counter must already be in the stats dict, as the three set by agent_init are; an unknown
// name raises KeyError instead of starting at zero.
void bump(py::handle self, const char *counter) {
    py::object stats = self.attr("stats");
    py::object current = stats[py::str(counter)];
    stats[py::str(counter)] = current + py::int_(1);
}

namespace {

// Tests against the abstract numbers.Number, so Decimal and Fraction pass as well as the built-in
// numbers, while a numeric string does not. The class is imported once and kept for later calls.
bool is_number(py::handle v) {
    static py::gil_safe_call_once_and_store<py::object> number;
    py::object &cls =
        number.call_once_and_store_result([] { return py::module_::import("numbers").attr("Number"); }).get_stored();
    return PyObject_IsInstance(v.ptr(), cls.ptr()) == 1;
}

// An int argument: an int kept, any other number through int(), anything else refused.
py::object int_arg(py::handle v, const char *name) {
    // The exact check leaves out bool, a subclass of int, which goes on to the conversion below:
    // True becomes the plain int 1.
    if (PyLong_CheckExact(v.ptr())) return py::reinterpret_borrow<py::object>(v);
    if (!is_number(v)) raise_arg_type(name, "int", v);
    // int() truncates toward zero, so 8080.9 gives 8080. A complex passes is_number but fails
    // here, and Python's own error is passed on.
    py::object converted = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
    if (!converted) throw py::error_already_set();
    return converted;
}

// A float argument: any real number through float(), anything else refused.
double float_arg(py::handle v, const char *name) {
    if (PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr())) return as_double(v);
    // Complex counts as a Number yet has no float value, so it is refused here by argument name
    // before the conversion is tried.
    if (!is_number(v) || PyComplex_Check(v.ptr())) raise_arg_type(name, "float", v);
    return as_double(v);
}

void agent_init(py::detail::value_and_holder &v_h, py::object peer_id, py::object port, py::object secret_key,
                py::object manager, py::object pipeline) {
    check_exact_builtin(peer_id, "str", "peer_id");
    py::object port_value = int_arg(port, "port");
    // The range is tested after conversion: 65535.9 has become 65535 and passes, 65536 is refused,
    // and 0 is accepted.
    if (as_index(port_value) < 0 || as_index(port_value) > 65535)
        throw py::value_error("Argument 'port' must be a port number from 0 to 65535, got " + pystr(port_value));
    check_exact_builtin(secret_key, "str", "secret_key");
    // The argument checks above run before this allocation, so a refused argument leaves no core
    // behind. init_instance then sets up the holder that owns the new object, and from here
    // core_of can reach it.
    v_h.value_ptr() = new AgentCore();
    v_h.type->init_instance(v_h.inst, nullptr);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("peer_id") = peer_id;
    self.attr("port") = port_value;
    self.attr("secret_key") = secret_key;
    self.attr("manager") = manager;
    self.attr("pipeline") = pipeline;
    // Maps "host:port" to a dict with sock, host, port and last_seen. The client fills it and
    // stop_server empties it, both while holding _lock.
    self.attr("connected_peers") = py::dict();
    self.attr("server_socket") = py::none();
    // Stays false until server_loop is listening; the accept loop and the conversations end when
    // it turns false again.
    self.attr("running") = false;
    // Reentrant, so a thread that already holds it can take it again without blocking itself.
    self.attr("_lock") = py::module_::import("threading").attr("RLock")();
    py::set allowed;
    // The accept loop looks up the numeric address of the connecting socket in this set, so
    // entries must be written in that form; a host name would not match.
    allowed.add(py::str("127.0.0.1"));
    self.attr("allowed_ips") = allowed;
    self.attr("max_message_size") = 10485760;
    py::dict stats;
    stats["predictions"] = 0;
    stats["peer_requests"] = 0;
    stats["errors"] = 0;
    self.attr("stats") = stats;
}

py::dict get_stats(py::object self) {
    // The shallow copy keeps the connected_peers entry added below out of the agent's own
    // counters. That number is taken from the table at call time, so it is not a running total.
    py::dict out = py::reinterpret_steal<py::dict>(PyDict_Copy(py::dict(self.attr("stats")).ptr()));
    out["connected_peers"] = py::len(self.attr("connected_peers"));
    return out;
}

bool is_mapping(py::handle v) {
    static py::gil_safe_call_once_and_store<py::object> mapping;
    py::object &cls = mapping
                          .call_once_and_store_result(
                              [] { return py::module_::import("collections.abc").attr("Mapping"); })
                          .get_stored();
    // A negative result means the check itself raised; it is passed on as an exception and not
    // read as "not a mapping".
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Uses the same four keys as the client's peer answers, so ensemble_finish can compare local and
// peer results alike. In a peer answer the source is "peer_" followed by the address.
py::dict local_result(py::handle text, py::handle prediction, py::handle confidence) {
    py::dict out;
    out["text"] = text;
    out["prediction"] = prediction;
    out["confidence"] = confidence;
    out["source"] = "local";
    return out;
}

// The prediction road of one text: the pipeline's single prediction, read as a mapping.
py::dict from_single(py::handle self, py::handle text) {
    py::object r = self.attr("pipeline").attr("predict_single")(text);
    py::object get = r.attr("get");
    // The defaults cover missing keys only; a key that is present with None keeps None.
    return local_result(text, get("prediction", "unknown"), get("confidence", 0.5));
}

py::object predict_local(py::object self, py::object text) {
    py::object result, err;
    bool ok = guarded(
        [&] {
            py::object manager = self.attr("manager");
            if (truthy(manager)) {
                // A mapping must bring all five inputs of the manager's method. A missing one
                // raises and ends as the error answer below.
                if (is_mapping(text)) {
                    py::object titles = text["test_titles"], label_map = text["label_map"], rules = text["rules"],
                               X = text["X"], y = text["y"];
                    // The flag is read from the pipeline, so this branch needs a pipeline as well
                    // as a manager.
                    py::object use_transformer = self.attr("pipeline").attr("use_transformer");
                    py::object outcome = manager.attr("advanced_prediction_method")(
                        titles, label_map, rules, py::arg("X") = X, py::arg("y") = y, py::arg("show_proba") = false,
                        py::arg("use_transformer") = use_transformer);
                    // The outcome must have exactly three items; the second is the prediction, the
                    // third the confidence, and the first is not used.
                    py::tuple three = unpack(outcome, 3);
                    result = local_result(text, three[1], three[2]);
                } else {
                    // Anything but a mapping goes to the pipeline even though a manager is set.
                    result = from_single(self, text);
                }
            } else if (truthy(self.attr("pipeline"))) {
                result = from_single(self, text);
            } else {
                result = local_result(text, py::str("unknown"), py::float_(0.5));
            }
        },
        err);
    if (ok) return result;
    std::string message = pystr(err);
    print_line("[ConsecutivePeerAgent] Local prediction error: " + message);
    // With confidence 0.0 the error answer loses to a peer with a higher value: a peer at 0.4 is
    // chosen by ensemble_finish. The extra "error" key marks this case, and the caller sees no
    // exception.
    py::dict out = local_result(text, py::str("error"), py::float_(0.0));
    out["error"] = message;
    return out;
}

// Returns just the converted port and timeout; the host is checked but not handed back.
py::tuple request_args(py::object host, py::object port, py::object timeout) {
    check_exact_builtin(host, "str", "peer_host", true);
    py::object p = int_arg(port, "peer_port");
    return py::make_tuple(p, py::float_(float_arg(timeout, "timeout")));
}

py::float_ ensemble_args(py::object peer_addresses, py::object threshold) {
    check_exact_builtin(peer_addresses, "list", "peer_addresses");
    return py::float_(float_arg(threshold, "confidence_threshold"));
}

void ensemble_begin(py::object self, py::object peer_addresses) {
    print_line("[ConsecutivePeerAgent] Starting ensemble prediction with port " + pystr(self.attr("port")) + "!");
    print_line("[ConsecutivePeerAgent] Peer Addresses: " + pystr(peer_addresses));
}

// Prints the local answer; true when there is no peer to ask.
bool ensemble_local(py::object local, py::ssize_t n, py::object threshold) {
    py::object confidence = local["confidence"];
    print_line("[ConsecutivePeerAgent] Local: " + pystr(local["prediction"]) + " (" + pyformat(confidence, ".1%") +
               ")");
    if (n == 0) {
        print_line("[ConsecutivePeerAgent] Skipping Ensemble prediction... Peer address is None or empty");
        return true;
    }
    const std::string count = std::to_string(n);
    // The threshold decides the wording only. Both cases return false, so peers are to be asked
    // even when the local answer is confident.
    if (confidence < threshold)
        print_line("[ConsecutivePeerAgent] Low confidence, asking " + count + " peers...");
    else
        print_line("[ConsecutivePeerAgent] Verifying answer.., asking " + count + " peers...");
    return false;
}

py::tuple peer_address(py::object entry) {
    // Without this test a two-character string would pass the length check and be split into a
    // host and a port.
    if (!PyTuple_Check(entry.ptr()) && !PyList_Check(entry.ptr()))
        throw py::type_error("a peer address must be a (host, port) pair, got " + short_repr(entry));
    if (py::len(entry) != 2) raise_unpack_error(2, static_cast<long>(py::len(entry)));
    return py::make_tuple(entry[py::int_(0)], entry[py::int_(1)]);
}

void ensemble_peer(py::object host, py::object port, py::object answer, py::object local) {
    py::object confidence = answer["confidence"];
    print_line("[ConsecutivePeerAgent] Peer " + pystr(host) + ":" + pystr(port) + ": " + pystr(answer["prediction"]) +
               " (" + pyformat(confidence, ".1%") + ")");
    print_line("[==] Local result: " + pystr(local["prediction"]) + " With Confidence: " + pystr(local["confidence"]));
    print_line("[==] Peer result: " + pystr(answer["prediction"]) + " With Confidence: " + pystr(confidence));
}

// The most confident of the local answer and the peers' answers; the earlier one on ties.
py::object ensemble_finish(py::object self, py::object local, py::list answers, py::ssize_t n) {
    // With no peer answers the local one is returned unchanged, and the run still counts as one
    // prediction.
    if (answers.empty()) {
        bump(self, "predictions");
        return local;
    }
    py::object best = local;
    for (auto answer : answers) {
        py::object a = py::reinterpret_borrow<py::object>(answer);
        // Strictly greater keeps the earlier answer on ties: with local 0.8 and peers 0.8 and 0.9,
        // the first peer changes nothing and the second wins.
        if (a["confidence"] > best["confidence"]) best = a;
    }
    // This figure is only printed; the returned answer keeps its own confidence. With a best of
    // 0.9 and n = 2 it is 0.9 / 3, shown as 30.0%.
    const double ensemble = std::min(as_double(best["confidence"]) / static_cast<double>(n + 1), 1.0);
    print_line("[ConsecutivePeerAgent] Using Ensemble prediction result is: " + pystr(best["prediction"]) +
               " || With Confidence: (" + pyformat(py::float_(ensemble), ".1%") + ")");
    bump(self, "predictions");
    return best;
}

void bind_agent(py::module_ &m) {
    // dynamic_attr gives instances a __dict__, without which the attribute assignments in
    // agent_init would fail.
    py::class_<AgentCore> cls(m, "_ConsecutivePeerAgentCore", py::dynamic_attr());
    // The constructor marker makes pybind11 pass the value_and_holder that agent_init fills in
    // itself.
    cls.def("__init__", &agent_init, py::detail::is_new_style_constructor(), py::arg("peer_id"), py::arg("port"),
            py::arg("secret_key"), py::arg("manager") = py::none(), py::arg("pipeline") = py::none(),
            cim::doc("__init__(self, peer_id, port, secret_key, manager=None, pipeline=None)"),
            py::call_guard<cim::NativeRoad>());
    m.def("_fallback_predict_local", &predict_local, py::arg("agent"), py::arg("text"),
          cim::doc("_fallback_predict_local(agent, text)"), py::call_guard<cim::NativeRoad>());
    m.def("_fallback_request_args", &request_args, py::arg("peer_host"), py::arg("peer_port"), py::arg("timeout"),
          cim::doc("_fallback_request_args(peer_host, peer_port, timeout)"), py::call_guard<cim::NativeRoad>());
    m.def("_fallback_ensemble_args", &ensemble_args, py::arg("peer_addresses"), py::arg("confidence_threshold"),
          cim::doc("_fallback_ensemble_args(peer_addresses, confidence_threshold)"), py::call_guard<cim::NativeRoad>());
    m.def("_fallback_ensemble_begin", &ensemble_begin, py::arg("agent"), py::arg("peer_addresses"),
          cim::doc("_fallback_ensemble_begin(agent, peer_addresses)"), py::call_guard<cim::NativeRoad>());
    m.def("_fallback_ensemble_local", &ensemble_local, py::arg("local"), py::arg("n"), py::arg("threshold"),
          cim::doc("_fallback_ensemble_local(local, n, threshold)"), py::call_guard<cim::NativeRoad>());
    m.def("_fallback_peer_address", &peer_address, py::arg("entry"), cim::doc("_fallback_peer_address(entry)"),
          py::call_guard<cim::NativeRoad>());
    m.def("_fallback_ensemble_peer", &ensemble_peer, py::arg("host"), py::arg("port"), py::arg("answer"),
          py::arg("local"), cim::doc("_fallback_ensemble_peer(host, port, answer, local)"),
          py::call_guard<cim::NativeRoad>());
    m.def("_fallback_ensemble_finish", &ensemble_finish, py::arg("agent"), py::arg("local"), py::arg("answers"),
          py::arg("n"), cim::doc("_fallback_ensemble_finish(agent, local, answers, n)"),
          py::call_guard<cim::NativeRoad>());
}

void bind_stats(py::module_ &m) {
    agent_class(m).def("get_stats", &get_stats, cim::doc("get_stats(self)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2901, bind_agent);
CIM_REGISTER(2905, bind_stats);

}  // namespace
}  // namespace cim::fallback
