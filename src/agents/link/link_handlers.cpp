// The link's answers to its peers' requests (prediction, memory sync, vote, failure report,
// trust update) and the interaction log with the network status it feeds.
#include <algorithm>
#include <cmath>
#include <string>

#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::link {
namespace {

// Each request handler reads its fields from a message mapping, runs the pipeline, the prediction
// manager or the agent registry, and returns a dict; most of the model work sits in a guarded
// body, so its failure becomes an error reply. Predictions and failure reports also pass through
// `_log_interaction`, which keeps a bounded log per agent. Two locks split the shared state:
// `registry_mu` covers changes to `remote_agents`, and `comm_mu` covers writes to
// `agent_comm_log`. The status methods at the end read the registry and the log without changing
// them.
constexpr Py_ssize_t kLogEntriesPerAgent = 1000;
// Caps how many agents have a log. Ten agents with full logs of 1000 entries already reach the
// total of 10000, so this cap matters when many agents have short logs.
constexpr Py_ssize_t kLogAgents = 1000;
// Entries of all agents together; past it the agents written longest ago leave first.
constexpr Py_ssize_t kLogEntriesTotal = 10000;

py::object identity(py::handle self) { return module_attr("builtins", "id")(self); }

// The fallback stands in only for a missing key. A key that is present with the value None still
// gives None, so callers test for that themselves.
py::object get(py::handle mapping, const char *key, py::handle fallback = py::none()) {
    return mapping.attr("get")(key, fallback);
}

py::object msg_type(py::handle self, const char *name) { return self.attr("MSG_TYPES")[py::str(name)]; }

// Keeps the type of the normal response, so a requester tells failure from success by the `error`
// key and not by the type.
py::dict error_form(py::handle type, py::handle text) {
    py::dict d;
    d["type"] = type;
    d["error"] = text;
    return d;
}

// A refusal has another shape than `error_form`: its type is `error` and its text is under
// `message`. A peer has to be ready for both.
py::dict refusal() {
    py::dict d;
    d["type"] = "error";
    d["message"] = "Insufficient trust level";
    return d;
}

// `level` must name an attribute of `TrustLevel`. The decision is made by the link's own
// `_check_trust_level`, looked up at run time, so an override of that method takes effect here.
bool trusted(py::handle self, py::handle sender_id, const char *level) {
    return truthy(self.attr("_check_trust_level")(sender_id, pkg_attr("TrustLevel").attr(level)));
}

bool within_rate(py::handle self, py::handle sender_id) {
    return truthy(self.attr("_check_rate_limit")(sender_id, py::arg("kind") = "request"));
}

// ---- prediction ----

py::object basic_prediction(py::handle self, py::handle message, py::handle sender_id) {
    // Fetched before the guarded body because both the answer and the error replies need it. An
    // error raised here, in the sanitizer or in the rate check goes to the caller and is not
    // turned into a reply.
    py::object resp = msg_type(self, "PREDICT_RESPONSE");
    py::object text = get(message, "text");
    if (text.is_none() || !truthy(text)) return error_form(resp, py::str("No text provided"));
    text = self.attr("_sanitize_input")(text);
    if (!within_rate(self, sender_id)) return error_form(resp, py::str("Rate limit exceeded"));
    py::dict answer;
    py::object err;
    // A failure inside the body gives false and leaves the exception in `err`. `answer` may be
    // half filled by then, which does no harm because it is returned only when the whole body
    // succeeded.
    bool ok = guarded(
        [&] {
            py::object result = self.attr("pipeline").attr("predict_single")(text);
            py::object confidence = result[py::str("confidence")];
            // Logged before the answer is built, so a log failure gives an error reply, and a
            // result without `prediction` fails only after its entry was written.
            self.attr("_log_interaction")(sender_id, "prediction", confidence);
            answer["type"] = resp;
            answer["prediction"] = result[py::str("prediction")];
            answer["confidence"] = confidence;
            py::object probs = py::none();
            // The result has to support indexing, but `get` is optional. Without it, or with
            // probabilities of None, the peer receives an empty list, never None.
            if (py::hasattr(result, "get")) probs = result.attr("get")("probabilities");
            answer["probabilities"] = probs.is_none() ? py::object(py::list()) : probs;
            answer["agent_id"] = identity(self);
        },
        err);
    if (ok) return answer;
    print_line("[-] Prediction error: " + pystr(err));
    return error_form(resp, py::str(pystr(err)));
}

py::object advanced_prediction(py::handle self, py::handle message, py::handle sender_id) {
    py::object resp = msg_type(self, "PREDICT_RESPONSE");
    py::object titles = get(message, "test_titles");
    py::object label_map = get(message, "label_map");
    py::object rules = get(message, "rules");
    py::object X = get(message, "X");
    py::object y = get(message, "y");
    // `asarray` lets plain nested lists report a shape too: [[1, 2], [3, 4]] prints (2, 2). A
    // missing X skips the conversion and prints None.
    print_line("[DEBUG] X immediately after deserialization: shape=" +
               (X.is_none() ? std::string("None") : pystr(module_attr("numpy", "asarray")(X).attr("shape"))));
    // Used for titles, label map and rules only. X and y may be numpy arrays, and asking an array
    // of several elements for its truth value raises.
    auto present = [](py::handle v) { return !v.is_none() && truthy(v); };
    if (!present(titles) && present(label_map) && present(rules))
        return error_form(resp, py::str("No test titles provided"));
    // All five values are replaced by their cleaned forms before the manager sees them. Values
    // that are None go through the sanitizer as well.
    titles = self.attr("_sanitize_structured")(titles);
    label_map = self.attr("_sanitize_structured")(label_map);
    rules = self.attr("_sanitize_structured")(rules);
    X = self.attr("_sanitize_structured")(X);
    y = self.attr("_sanitize_structured")(y);
    if (!within_rate(self, sender_id)) return error_form(resp, py::str("Rate limit exceeded"));
    py::dict answer;
    py::object err;
    bool ok = guarded(
        [&] {
            // Looked up inside the guarded body, so on a link whose manager is None the failed
            // method lookup becomes an error reply.
            py::object manager = self.attr("predict_manager");
            py::object outcome = manager.attr("advanced_prediction_method")(
                titles, label_map, rules, py::arg("X") = X, py::arg("y") = y, py::arg("show_proba") = true,
                py::arg("use_transformer") = self.attr("pipeline").attr("use_transformer"));
            // The manager returns probabilities, prediction and confidence in that order. The
            // indexes below depend on it: part 1 is the prediction, part 2 the confidence.
            py::tuple parts = unpack(outcome, 3);
            self.attr("_log_interaction")(sender_id, "prediction", parts[2]);
            answer["type"] = resp;
            answer["prediction"] = parts[1];
            answer["confidence"] = parts[2];
            answer["probabilities"] = parts[0];
            answer["agent_id"] = identity(self);
        },
        err);
    if (ok) return answer;
    print_line("[-] Advanced prediction error: " + pystr(err));
    return error_form(resp, py::str(pystr(err)));
}

// Checks trust first, then picks the path. The basic one needs the method name `basic_prediction`
// and either no manager or no titles. With that name, titles and a manager, the advanced path
// runs; with titles but no manager, the basic path runs and reads `text` instead. Any other method
// name goes to the advanced path.
py::object handle_predict_request(py::handle self, py::handle message, py::handle sender_id, py::handle method) {
    if (!trusted(self, sender_id, "STANDARD")) return refusal();
    py::object titles = get(message, "test_titles");
    // The type check comes first because the cast to a C++ string would throw for a method that is
    // neither text nor bytes; such a value selects the advanced path.
    bool basic = PyUnicode_Check(method.ptr()) && method.cast<std::string>() == "basic_prediction" &&
                 (self.attr("predict_manager").is_none() || titles.is_none());
    return basic ? basic_prediction(self, message, sender_id) : advanced_prediction(self, message, sender_id);
}

// ---- memory sync and votes ----

py::object handle_memory_sync(py::handle self, py::handle message, py::handle) {
    py::object resp = msg_type(self, "MEMORY_SYNC_RESPONSE");
    py::object name = get(message, "memory_name");
    if (name.is_none() || !truthy(name)) return error_form(resp, py::str("No memory name"));
    py::dict answer;
    py::object err;
    bool ok = guarded(
        [&] {
            py::object pipeline = self.attr("pipeline");
            py::object peer_type = get(message, "peer_type");
            py::object data;
            // Only the exact text `local` loads the model dict from storage. Every other value, a
            // missing one included, reads the pipeline's memory, where an unknown name gives an
            // empty dict and not an error.
            if (PyUnicode_Check(peer_type.ptr()) && peer_type.cast<std::string>() == "local")
                data = pipeline.attr("storage").attr("load_model_dict")(name);
            else
                data = pipeline.attr("memory").attr("get")(name, py::dict());
            answer["type"] = resp;
            answer["memory_name"] = name;
            answer["data"] = data;
            answer["timestamp"] = module_attr("time", "time")();
        },
        err);
    if (ok) return answer;
    return error_form(resp, py::str(pystr(err)));
}

// Answers with this link's own prediction and with the trust it holds for the asking peer, so the
// score describes the sender and not this link.
py::object handle_ensemble_vote(py::handle self, py::handle message, py::handle sender_id) {
    py::object resp = msg_type(self, "ENSEMBLE_VOTE_RESPONSE");
    py::object text = get(message, "text");
    if (text.is_none() || !truthy(text)) return error_form(resp, py::str("No text provided"));
    py::dict answer;
    py::object err;
    bool ok = guarded(
        [&] {
            py::object result = self.attr("pipeline").attr("predict_single")(text);
            answer["type"] = resp;
            answer["prediction"] = result[py::str("prediction")];
            answer["confidence"] = result[py::str("confidence")];
            answer["agent_id"] = identity(self);
            // The default of 1.0 stays when the sender has no record, when the record is not a
            // dict, or when its trust is missing or None.
            py::object trust = py::float_(1.0);
            py::object record = py::dict(self.attr("remote_agents")).attr("get")(sender_id);
            if (!record.is_none() && PyDict_Check(record.ptr())) {
                py::object t = get(record, "trust");
                if (!t.is_none()) trust = t;
            }
            answer["trust_score"] = trust;
        },
        err);
    if (ok) return answer;
    return error_form(resp, py::str(pystr(err)));
}

// ---- failure reports and trust updates ----

py::object ack(const char *status) {
    py::dict d;
    d["type"] = "ack";
    d["status"] = status;
    return d;
}

// CPython reserves -1 as the error result of a hash, so comparing with it is enough. The pending
// Python error must be cleared before returning, or it would surface in some later, unrelated
// call.
bool hashable(py::handle v) {
    return PyObject_Hash(v.ptr()) != -1 || (PyErr_Clear(), false);
}

// Raises the failure count of a registered agent and derives its trust from that count, then logs
// the report. An agent that is not registered gets no record, but the report is still logged under
// its id. A missing `failed_agent` is None, which is hashable, and is logged under None.
py::object handle_failure_report(py::handle self, py::handle message, py::handle sender_id) {
    if (!trusted(self, sender_id, "STANDARD")) return refusal();
    py::object failed = get(message, "failed_agent");
    py::object task_type = get(message, "task_type");
    py::object reason = get(message, "reason", py::str("unknown"));
    if (!hashable(failed)) failed = py::str(pystr(failed));  // a peer's list or object names no agent
    {
        // Held over both the read and the write of the count, so two reports arriving together
        // cannot lose one. The block ends before `_log_interaction`, which takes `comm_mu`, so
        // this method does not hold the two locks together.
        ModelLock hold(&core(self).registry_mu);
        py::dict agents = self.attr("remote_agents");
        if (agents.contains(failed)) {
            py::object record = agents[failed];
            long long failures = as_index(get(record, "failures", py::int_(0))) + 1;
            record[py::str("failures")] = failures;
            // Each failure costs a tenth, with a floor of 0.1: 3 failures give 0.7, 9 give 0.1,
            // and 12 would give -0.2 but stay at 0.1. The value comes from the count alone, so it
            // replaces a trust set earlier by `handle_trust_update`.
            record[py::str("trust")] = std::max(0.1, 1.0 - static_cast<double>(failures) / 10.0);
        }
    }
    py::dict details;
    details["task_type"] = task_type;
    details["reason"] = reason;
    details["reported_by"] = sender_id;
    self.attr("_log_interaction")(failed, "failure", 0, details);
    return ack("failure_recorded");
}

// Validates everything before the first write, so a rejected update changes nothing. An accepted
// one sets `peer_trust` on the query node even if the target has no record; the registry changes
// only for a known agent, and the acknowledgement is the same in both cases.
py::object handle_trust_update(py::handle self, py::handle message, py::handle sender_id) {
    // Setting another agent's trust is an operator's act: it needs full trust.
    if (!trusted(self, sender_id, "FULL")) return refusal();
    py::object target = get(message, "target_agent");
    py::object score = get(message, "trust_score");
    // Python's bool is a subclass of int, so without the last test True would pass as a score of
    // 1.
    bool number = (PyLong_Check(score.ptr()) || PyFloat_Check(score.ptr())) && !PyBool_Check(score.ptr());
    // NaN marks anything that is not a number, so the single finite test below rejects text such
    // as "0.9" together with real NaN and infinities.
    double value = number ? as_double(score) : std::nan("");
    // Hashability is tested here because `contains` below hashes the target. The last condition
    // stops a peer from setting its own trust.
    if (!std::isfinite(value) || !hashable(target) || target.equal(sender_id)) {
        py::dict d;
        d["type"] = "error";
        d["message"] = "Invalid trust update";
        return d;
    }
    // Keeps the score between 0.1 and 1.0, the same floor that failure reports use: 1.7 becomes
    // 1.0 and 0 becomes 0.1.
    value = std::min(1.0, std::max(0.1, value));
    self.attr("query_node").attr("peer_trust") = value;
    {
        ModelLock hold(&core(self).registry_mu);
        py::dict agents = self.attr("remote_agents");
        if (agents.contains(target)) agents[target][py::str("trust")] = value;
    }
    return ack("trust_updated");
}

// ---- interaction log ----

void log_interaction(py::handle self, py::handle agent_id, py::handle interaction_type, py::handle confidence,
                     py::handle details) {
    // Built before the lock is taken, so the lock is held only for the work on the log itself.
    py::dict entry;
    entry["timestamp"] = module_attr("datetime", "datetime").attr("now")();
    entry["type"] = interaction_type;
    entry["confidence"] = confidence;
    entry["details"] = details;
    // Covers the whole sequence of taking the list out, appending, putting it back and trimming.
    // Without it, another writer could find the agent missing in between and start a new list,
    // losing entries.
    ModelLock hold(&core(self).comm_mu);
    py::dict log = self.attr("agent_comm_log");
    // The agent written last moves to the end, so the one written longest ago leaves first.
    py::object entries = log.attr("pop")(agent_id, py::none());
    if (entries.is_none()) entries = py::list();
    entries.attr("append")(entry);
    Py_ssize_t n = py::len(entries);
    // Cuts from the front, where the oldest entries are: 1001 entries lose the slice from 0 to 1
    // and keep the newest 1000.
    if (n > kLogEntriesPerAgent) entries.attr("__delitem__")(py::slice(0, n - kLogEntriesPerAgent, 1));
    // The key was removed above, so this insertion puts it last in the dict's insertion order,
    // which the eviction below relies on.
    log[agent_id] = entries;
    Py_ssize_t total = 0;
    for (auto item : log) total += PyList_Check(item.second.ptr()) ? PyList_GET_SIZE(item.second.ptr()) : 0;
    // Removes whole agents, not single entries. If a write brings the total to 10001 and the
    // oldest agent has 400 entries, all 400 go and 9601 remain. Requiring more than one agent
    // keeps the one just written, since it stands last.
    while (py::len(log) > 1 && (py::len(log) > kLogAgents || total > kLogEntriesTotal)) {
        // Takes its own reference, so the key outlives its removal from the dict. The first
        // position is looked up anew in each round because the removal invalidates an iterator.
        py::object oldest = py::reinterpret_borrow<py::object>((*log.begin()).first);
        py::object gone = log.attr("pop")(oldest);
        total -= PyList_Check(gone.ptr()) ? PyList_GET_SIZE(gone.ptr()) : 0;
    }
}

// Without an agent id the caller gets the log dict itself, so later entries appear in it and the
// caller's changes reach the log. With an id it gets a new list, though the entry dicts in it are
// shared. An unknown agent gives an empty list.
py::object get_communication_log(py::handle self, py::handle agent_id, py::handle limit) {
    py::dict log = self.attr("agent_comm_log");
    if (agent_id.is_none() || !truthy(agent_id)) return log;
    py::object entries = log.attr("get")(agent_id);
    if (entries.is_none()) return py::list();
    long long n = as_index(limit);
    Py_ssize_t size = py::len(entries);
    // Follows Python's `entries[-limit:]`. Zero gives everything, and a negative limit skips
    // entries from the front: with 5 entries and a limit of -3 the slice starts at 3 and returns
    // the last 2.
    if (n <= 0) return n == 0 ? py::list(entries) : py::list(entries[py::slice(-n, size, 1)]);  // entries[-0:] is all
    // With 80 entries and a limit of 50 the slice starts at 30; with 20 entries it starts at 0 and
    // returns them all.
    Py_ssize_t start = size > n ? size - static_cast<Py_ssize_t>(n) : 0;
    return py::list(entries[py::slice(start, size, 1)]);
}

py::dict get_agent_status(py::handle self) {
    py::dict out;
    // Iterates over a list made from the items, so an agent that joins or leaves meanwhile does
    // not disturb the loop.
    for (auto item : py::list(py::dict(self.attr("remote_agents")).attr("items")())) {
        py::tuple kv = item.cast<py::tuple>();
        py::object rec = kv[1];
        py::dict e;
        // Being in the registry is what counts as connected; the socket is not looked at. The five
        // fields read below must exist in every record, since a missing one raises and no status
        // is returned.
        e["connected"] = true;
        e["trust"] = rec[py::str("trust")];
        e["failures"] = rec[py::str("failures")];
        e["last_seen"] = rec[py::str("last_seen")].attr("isoformat")();
        e["host"] = rec[py::str("host")];
        e["port"] = rec[py::str("port")];
        out[kv[0]] = e;
    }
    return out;
}

void print_network_status(py::handle self) {
    const std::string rule(60, '=');
    print_line("");
    print_line(rule);
    print_line("🤖 == AGENT NETWORK STATUS ==");
    print_line(rule);
    print_line("[=] Local Agent: " + pystr(self.attr("memory_name")));
    print_line("[=] Port: " + pystr(self.attr("port")));
    // Taken once, so the printed count and the agents listed below it agree even if the registry
    // changes during printing.
    py::list entries(py::dict(self.attr("remote_agents")).attr("items")());
    print_line("[=] Connected Agents: " + std::to_string(py::len(entries)));
    py::object log = self.attr("get_communication_log")(self.attr("temporary_agent_id"));
    for (auto item : entries) {
        py::tuple kv = item.cast<py::tuple>();
        py::object rec = kv[1];
        print_line("");
        print_line("  📡 " + pystr(kv[0]));
        print_line("     Trust: " + pyformat(rec[py::str("trust")], ".2f"));
        print_line("     Failures: " + pystr(rec[py::str("failures")]));
        print_line("     Last seen: " + pystr(rec[py::str("last_seen")].attr("strftime")("%H:%M:%S")));
        print_line("     Agent Communication Log: " + pystr(log));
    }
    print_line(rule);
}

}  // namespace

// The handlers have internal linkage, so Python reaches them through these names. Other code here
// calls `_log_interaction` and `get_communication_log` by name too, and leaves out `details` and
// `limit`, so both the names and the defaults of None and 50 matter.
void bind_handlers(LinkClass &cls) {
    cls.def("_handle_predict_request", &handle_predict_request, py::arg("message"), py::arg("sender_id"),
            py::arg("method") = "basic_prediction",
            doc("_handle_predict_request(self, message, sender_id, method='basic_prediction')"))
        .def("_handle_memory_sync_request", &handle_memory_sync, py::arg("message"), py::arg("sender_id"),
             doc("_handle_memory_sync_request(self, message, sender_id)"))
        .def("_handle_ensemble_vote_request", &handle_ensemble_vote, py::arg("message"), py::arg("sender_id"),
             doc("_handle_ensemble_vote_request(self, message, sender_id)"))
        .def("_handle_failure_report", &handle_failure_report, py::arg("message"), py::arg("sender_id"),
             doc("_handle_failure_report(self, message, sender_id)"))
        .def("_handle_trust_update", &handle_trust_update, py::arg("message"), py::arg("sender_id"),
             doc("_handle_trust_update(self, message, sender_id)"))
        .def("_log_interaction", &log_interaction, py::arg("agent_id"), py::arg("interaction_type"), py::arg("confidence"),
             py::arg("details") = py::none(), doc("_log_interaction(self, agent_id, interaction_type, confidence, details=None)"))
        .def("get_communication_log", &get_communication_log, py::arg("agent_id") = py::none(), py::arg("limit") = 50,
             doc("get_communication_log(self, agent_id=None, limit=50)"))
        .def("get_agent_status", &get_agent_status, doc("get_agent_status(self)"))
        .def("print_network_status", &print_network_status, doc("print_network_status(self)"));
}

}  // namespace cim::link
