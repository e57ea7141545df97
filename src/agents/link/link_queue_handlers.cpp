// The link's in-process message-queue road: the synchronous steps of the queued advanced
// prediction request and of the five queue handlers. The coroutines in _agent_link.py only
// await the queue and the loop's executor between these steps, so the model work runs off
// the event loop while everything read, cleaned or replied is decided here.
#include <string>

#include "core/payload.hpp"
#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"

namespace cim::link {
namespace {

// Splits queued work into short steps that a coroutine calls between its awaits. An outgoing
// request has its arguments checked, then either becomes a local call for a worker or a message
// for the queue, and its outcome is unwrapped at the end. An incoming prediction goes through
// read, start and reply, with one tuple carried through all three; a failure has its own reply.
// Start returns a callable and does not run the model itself. Memory sync and vote messages are
// handed to the link's peer handlers, while ping and status are answered directly.
py::object predict_response_type(py::handle self) { return self.attr("MSG_TYPES")[py::str("PREDICT_RESPONSE")]; }

void log_info(const std::string &text) { logger().attr("info")(py::str(text)); }

// ---- the queued advanced prediction request ----

// The argument checks of the request, made when it is called; returns the time-out in seconds.
py::object advanced_request_args(py::handle, py::handle agent_id, py::handle test_titles, py::handle label_map,
                                 py::handle rules, py::handle timeout) {
    check_exact_builtin(agent_id, "str", "agent_id", true);
    check_exact_builtin(test_titles, "list", "test_titles", true);
    check_exact_builtin(label_map, "dict", "label_map", true);
    check_exact_builtin(rules, "list", "rules", true);
    // The converted time-out is the only result. The four checks above come first, so a wrong
    // argument among them is reported before a wrong time-out.
    return py::module_::import("CorvantisIntegratedModule._core").attr("_float_arg")(timeout, "timeout");
}

// The manager's multi-stage prediction as one call for a worker thread.
py::object local_advanced_call(py::handle, py::handle manager, py::handle use_transformer, py::handle test_titles,
                               py::handle label_map, py::handle rules, py::handle X, py::handle y) {
    log_info("[=] Local request - direct execution");
    // Only binds the arguments; the prediction runs when the worker calls the returned object. The
    // truth value of `use_transformer` is taken now, so the manager receives a real bool whatever
    // the caller passed.
    return module_attr("functools", "partial")(manager.attr("advanced_prediction_method"), test_titles, label_map,
                                               rules, py::arg("X") = X, py::arg("y") = y,
                                               py::arg("show_proba") = true,
                                               py::arg("use_transformer") = py::bool_(truthy(use_transformer)));
}

// Expects the manager's order of probabilities, prediction and confidence, hence the indexes 1 and
// 2. The outcome is only logged and goes back unchanged.
py::object local_advanced_result(py::handle, py::object outcome) {
    log_info("[=] Local result: " + pystr(outcome[py::int_(1)]) + " || confidence: " + pystr(outcome[py::int_(2)]));
    return outcome;
}

py::object queued_prediction_message(py::handle self, py::handle agent_id, py::handle test_titles,
                                     py::handle label_map, py::handle rules, py::handle X, py::handle y,
                                     py::handle timeout, py::handle callback) {
    py::dict payload = prediction_payload(test_titles, label_map, rules, X, y, false);
    // Each message gets a fresh random id, and the sender is the link's temporary id.
    // `max_retries` is read without a fallback, so the link must have that attribute.
    py::object message = pkg_attr("Message")(
        py::arg("id") = py::str(pystr(module_attr("uuid", "uuid4")())), py::arg("type") = "predict_request",
        py::arg("sender") = self.attr("temporary_agent_id"), py::arg("recipient") = agent_id,
        py::arg("payload") = payload, py::arg("timestamp") = module_attr("datetime", "datetime").attr("now")(),
        py::arg("timeout") = timeout, py::arg("callback") = callback, py::arg("max_retries") = self.attr("max_retries"));
    log_info("[=] Remote request - publishing to queue");
    return message;
}

// Unwraps a reply in a fixed order. A dict with `prediction` is returned whole, even if it also
// has `result`; otherwise the value under `result` is returned alone. Anything else passes through
// as it came, so {"error": "x"} reaches the caller unchanged.
py::object queued_prediction_result(py::handle, py::object reply) {
    log_info("[=] Queue response type: " + pystr(py::type::handle_of(reply)));
    if (PyDict_Check(reply.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(reply);
        if (d.contains("prediction")) return reply;
        if (d.contains("result")) return d["result"];
    }
    return reply;
}

// Both keys are present with None, so a caller that reads either one, as the two reply forms
// allow, finds no prediction instead of a missing key.
py::dict advanced_request_failed(py::handle, py::handle error) {
    print_line("[!] Cannot request advanced prediction async: " + pystr(error));
    py::dict d;
    d["prediction"] = py::none();
    d["result"] = py::none();
    return d;
}

// ---- the predict-request handler ----

// Steps of reading the request: the no-input reply, or the request as
// (text, titles, label_map, rules, X, y). Nothing here is guarded: a payload that cannot be
// read fails the handler, and the queue retries it.
py::object predict_request_read(py::handle self, py::handle message) {
    py::object payload = message.attr("payload");
    // None means that a value was not given. The later steps test the titles for None to choose
    // between the basic and the advanced path.
    py::object text = py::none(), titles = py::none(), label_map = py::none(), rules = py::none(), X = py::none(),
               y = py::none();
    if (PyDict_Check(payload.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(payload);
        // The presence of the key decides, not its value. A payload with an empty `test_titles`
        // and a `text` of "hi" takes this branch, leaves the text unread and ends in the no-input
        // reply.
        if (d.contains("test_titles")) {
            auto read = [&](const char *key) { return py::object(d.attr("get")(key)); };
            titles = read("test_titles");
            label_map = read("label_map");
            rules = read("rules");
            X = read("X");
            y = read("y");
            py::object clean = self.attr("_sanitize_structured");
            // Empty or missing titles, label map and rules skip the sanitizer and keep their
            // value.
            if (truthy(titles)) titles = clean(titles);
            if (truthy(label_map)) label_map = clean(label_map);
            if (truthy(rules)) rules = clean(rules);
            // Compared with None and not tested for truth, because a numpy array of several
            // elements raises when its truth value is asked for.
            if (!X.is_none()) X = clean(X);
            if (!y.is_none()) y = clean(y);
            print_line(X.is_none() || y.is_none() ? "[=] Got necessary titles, label_map and rules."
                                                  : "[=] Got necessary titles, label_map, rules and X And Y samples.");
        } else {
            text = d.attr("get")("text");
            if (truthy(text)) text = self.attr("_sanitize_input")(text);
            print_line("[=] Got text: " + pystr(text));
        }
    } else if (truthy(payload)) {
        // A payload that is not a dict is predicted as text in its string form: 42 becomes "42".
        // An empty or zero payload stays out and leads to the no-input reply.
        text = py::str(payload);
    }
    // One of the two must be non-empty. The reply below is a dict while a usable request is a
    // tuple, so the caller can tell by the type whether to go on.
    if (!truthy(text) && !truthy(titles)) {
        print_line("[===] ERROR: No text or test_titles in message payload!");
        py::dict reply;
        reply["type"] = predict_response_type(self);
        reply["error"] = "No text or test_titles provided";
        return reply;
    }
    // The order is fixed: text is 0, titles 1, label map 2, rules 3, X 4 and y 5. The start and
    // reply steps read these positions, so a change here must be made there too.
    return py::make_tuple(text, titles, label_map, rules, X, y);
}

// The blocking prediction of a read request as one call for a worker thread, or the refusal
// of a titles request on a link without a prediction manager (it carries no text to predict).
py::object predict_request_start(py::handle self, py::tuple request) {
    print_line("[=] Initiating prediction method");
    py::object pipeline = self.attr("pipeline");
    // Titles that were not given mean a text request, and the returned call will predict that text
    // alone.
    if (request[1].is_none()) {
        print_line("[=] Basic prediction method");
        return module_attr("functools", "partial")(pipeline.attr("predict_single"), request[0]);
    }
    print_line("[=] initiating Advanced prediction method...");
    // A queued request has nobody at the console: no prompt may wait for an answer.
    if (!truthy(pipeline.attr("autonomous"))) {
        // Changes the pipeline itself, not a copy for this request, and is not set back here.
        // Later requests find `autonomous` true and skip the block. This happens before the
        // manager check, so even a refused request leaves the change behind.
        pipeline.attr("autonomous") = true;
        pipeline.attr("ensemble").attr("explainer").attr("supervised_learning") = false;
    }
    py::object manager = self.attr("predict_manager");
    // The refusal is a finished reply, not a callable, so the caller has to tell the two apart
    // before handing the result to a worker.
    if (manager.is_none()) {
        print_line("[-] No prediction manager attached, titles request refused");
        py::dict reply;
        reply["type"] = predict_response_type(self);
        reply["error"] = "No prediction manager attached";
        reply["success"] = false;
        return reply;
    }
    // Binds positions 1 to 5 of the request and the pipeline's transformer setting as it is now;
    // the manager does its work when the worker makes the call.
    return module_attr("functools", "partial")(manager.attr("advanced_prediction_method"), request[1], request[2],
                                               request[3], py::arg("X") = request[4], py::arg("y") = request[5],
                                               py::arg("show_proba") = true,
                                               py::arg("use_transformer") = pipeline.attr("use_transformer"));
}

py::dict predict_request_reply(py::handle self, py::tuple request, py::handle result) {
    py::dict reply;
    reply["type"] = predict_response_type(self);
    // The same test as in the start step, so the result is read in the form that the chosen
    // prediction produces.
    if (!request[1].is_none()) {
        // The manager's tuple holds probabilities, prediction and confidence: ([0.1, 0.9],
        // "sport", 0.9) gives the reply "sport" with 0.9, and the probabilities are left out. A
        // mapping is accepted as well, with "unknown" and 0 for missing values.
        if (PyTuple_Check(result.ptr()) && PyTuple_GET_SIZE(result.ptr()) == 3) {
            reply["prediction"] = py::reinterpret_borrow<py::tuple>(result)[1];
            reply["confidence"] = py::reinterpret_borrow<py::tuple>(result)[2];
        } else {
            reply["prediction"] = result.attr("get")("prediction", "unknown");
            reply["confidence"] = result.attr("get")("confidence", 0);
        }
        reply["success"] = true;
        return reply;
    }
    // No defaults here, unlike the titles branch: a missing prediction or confidence is sent as
    // None. Only the probabilities are replaced, by an empty list.
    reply["prediction"] = result.attr("get")("prediction");
    reply["confidence"] = result.attr("get")("confidence");
    py::object probs = result.attr("get")("probabilities");
    reply["probabilities"] = probs.is_none() ? py::object(py::list()) : probs;
    reply["agent_id"] = module_attr("builtins", "id")(self);
    reply["success"] = true;
    return reply;
}

// Turns the exception into a reply of the normal response type with `success` false. The error is
// printed with its traceback and also written to the log, which receives only the single line.
py::dict predict_request_failed(py::handle self, py::handle error) {
    std::string line = "[==] error in async method predict request: " + pystr(error);
    print_line(line);
    print_traceback(error);
    log_info(line);
    py::dict reply;
    reply["type"] = predict_response_type(self);
    reply["error"] = py::str(pystr(error));
    reply["success"] = false;
    return reply;
}

// ---- memory sync and votes through the queue ----

py::object queued_request(py::handle self, const std::string &kind, py::handle message) {
    const bool vote = kind == "ensemble_vote";
    // Raised outside the guarded body, so a wrong kind reaches the caller as an exception and does
    // not become a failed reply.
    if (!vote && kind != "memory_sync") throw py::value_error("kind must be 'memory_sync' or 'ensemble_vote'");
    py::object result;
    py::object err;
    bool ok = guarded([&] {
        py::object sender = message.attr("sender");
        log_info(std::string(vote ? "[=] Processing ensemble vote from " : "[=] Processing memory sync from ") +
                 pystr(sender));
        // The payload takes the place of the peer message. An error the handler reports in its own
        // reply, such as a missing memory name, counts as success here and is returned as it is.
        result = self.attr(vote ? "_handle_ensemble_vote_request" : "_handle_memory_sync_request")(
            message.attr("payload"), sender);
    }, err);
    // Only an exception that escapes the handler leads past this point, for example from a payload
    // without `get`. That reply has `status` set to "failed", and no `type`.
    if (ok) return result;
    std::string text = pystr(err);
    logger().attr("error")(py::str(std::string(vote ? "[❌] Ensemble vote failed: " : "[❌] Memory sync failed: ") + text));
    py::dict reply;
    reply["error"] = py::str(text);
    reply["status"] = "failed";
    return reply;
}

// ---- ping and status ----

py::dict ping_reply(py::handle self) {
    // Uses neither the pipeline nor the queue's figures, so the answer shows only that the link
    // responds. The timestamp is in seconds since the epoch, by this machine's clock.
    py::dict reply;
    reply["pong"] = true;
    reply["timestamp"] = module_attr("time", "time")();
    reply["agent_id"] = module_attr("builtins", "id")(self);
    return reply;
}

// The word "healthy" is fixed and not computed from the figures beside it. If one of those cannot
// be read, the exception goes to the caller and no status is returned.
py::dict status_reply(py::handle self) {
    py::dict reply;
    reply["status"] = "healthy";
    reply["queue_stats"] = self.attr("message_queue").attr("get_stats")();
    reply["connected_agents"] = py::len(self.attr("remote_agents"));
    reply["memory_size"] = py::len(self.attr("pipeline").attr("memory"));
    py::object uptime = py::int_(0);
    // A link without `start_time` reports 0. Otherwise that attribute must be a number on the same
    // clock as `time.time()`: a start of 1000.0 read at 1060.5 gives 60.5 seconds.
    if (py::hasattr(self, "start_time"))
        uptime = module_attr("time", "time")() - self.attr("start_time");
    reply["uptime"] = uptime;
    return reply;
}

}  // namespace

// Several steps do not use the link but are still bound as methods, which is why they take an
// unnamed first handle. The names and argument names are what the coroutines call, so changing one
// here has to be matched there.
void bind_queue_handlers(LinkClass &cls) {
    cls.def("_advanced_request_args", &advanced_request_args, py::arg("agent_id"), py::arg("test_titles"),
            py::arg("label_map"), py::arg("rules"), py::arg("timeout"),
            doc("_advanced_request_args(self, agent_id, test_titles, label_map, rules, timeout)"))
        .def("_local_advanced_call", &local_advanced_call, py::arg("manager"), py::arg("use_transformer"),
             py::arg("test_titles"), py::arg("label_map"), py::arg("rules"), py::arg("X"), py::arg("y"),
             doc("_local_advanced_call(self, manager, use_transformer, test_titles, label_map, rules, X, y)"))
        .def("_local_advanced_result", &local_advanced_result, py::arg("outcome"),
             doc("_local_advanced_result(self, outcome)"))
        .def("_queued_prediction_message", &queued_prediction_message, py::arg("agent_id"), py::arg("test_titles"),
             py::arg("label_map"), py::arg("rules"), py::arg("X"), py::arg("y"), py::arg("timeout"),
             py::arg("callback"),
             doc("_queued_prediction_message(self, agent_id, test_titles, label_map, rules, X, y, timeout, callback)"))
        .def("_queued_prediction_result", &queued_prediction_result, py::arg("reply"),
             doc("_queued_prediction_result(self, reply)"))
        .def("_advanced_request_failed", &advanced_request_failed, py::arg("error"),
             doc("_advanced_request_failed(self, error)"))
        .def("_predict_request_read", &predict_request_read, py::arg("message"),
             doc("_predict_request_read(self, message)"))
        .def("_predict_request_start", &predict_request_start, py::arg("request"),
             doc("_predict_request_start(self, request)"))
        .def("_predict_request_reply", &predict_request_reply, py::arg("request"), py::arg("result"),
             doc("_predict_request_reply(self, request, result)"))
        .def("_predict_request_failed", &predict_request_failed, py::arg("error"),
             doc("_predict_request_failed(self, error)"))
        .def("_queued_request", &queued_request, py::arg("kind"), py::arg("message"),
             doc("_queued_request(self, kind, message)"))
        .def("_ping_reply", &ping_reply, doc("_ping_reply(self)"))
        .def("_status_reply", &status_reply, doc("_status_reply(self)"));
}

}  // namespace cim::link
