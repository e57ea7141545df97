// The pipeline's prediction facade: single predictions through the request batcher as
// readable records, queue set-up, peer connection, status, and the peer-assistance console.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>

#include "core/aside.hpp"
#include "core/answers.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "pipeline/facade/batcher.hpp"
#include "pipeline/facade/records.hpp"
#include "pipeline/pipeline_class.hpp"

namespace cim::facade {
namespace {
namespace py = pybind11;

bool has_link(py::handle self) {
    py::object link = py::getattr(self, "distribution", py::none());
    return truthy(link);
}

// `index`'s label in a label -> index map, or None.
py::object label_in(py::handle label_map, long index) {
    // Anything but a dict, including the None that class_label passes for a missing attribute,
    // simply names nothing.
    if (!PyDict_Check(label_map.ptr())) return py::none();
    // A linear scan by value, since the map runs from label to index. Bools are skipped because
    // Python counts them as integers: a value of True would otherwise match index 1. When two
    // labels share an index, the first in the dict's order wins.
    for (auto kv : py::reinterpret_borrow<py::dict>(label_map))
        if (PyIndex_Check(kv.second.ptr()) && !PyBool_Check(kv.second.ptr()) && py::cast<long>(kv.second) == index)
            return py::reinterpret_borrow<py::object>(kv.first);
    return py::none();
}

// The label of class `index`, or the index when no map names it.
py::object label_of(py::handle self, long index) {
    // The fallback to the integer means a record has a prediction even for a pipeline without
    // label maps.
    py::object label = pipeline::class_label(self, index);
    return label.is_none() ? py::object(py::int_(index)) : label;
}

}  // namespace
}  // namespace cim::facade

namespace cim::pipeline {
namespace py = pybind11;

// Asks three sources in turn and stops at the first that names the class: the pipeline's
// label_map, its reverse_map, then the label_map of a manager. None means that no source knows the
// index; label_of turns that into the bare number.
py::object class_label(py::handle self, long index) {
    using facade::label_in;
    py::object label = label_in(py::getattr(self, "label_map", py::none()), index);
    if (!label.is_none()) return label;
    py::object reverse = py::getattr(self, "reverse_map", py::none());
    // This map runs the other way, from index to label, so a direct lookup with a Python int key
    // is enough.
    if (PyDict_Check(reverse.ptr())) {
        py::int_ key(index);
        if (reverse.contains(key)) return reverse[key];
    }
    py::object manager = py::getattr(self, "manager", py::none());
    // The pipeline's own manager comes first, the link's predict_manager second. Both lookups
    // carry a default, so a pipeline without a distribution ends up asking None for the attribute
    // and gets None back instead of an error.
    if (manager.is_none())
        manager = py::getattr(py::getattr(self, "distribution", py::none()), "predict_manager", py::none());
    if (!manager.is_none()) {
        label = label_in(py::getattr(manager, "label_map", py::none()), index);
        if (!label.is_none()) return label;
    }
    return py::none();
}

}  // namespace cim::pipeline

namespace cim::facade {
namespace {

// Checks one row of class probabilities and turns it into the record that callers see. The whole
// row is validated before a class is picked, so a failed prediction raises ValueError and never
// comes out as a plausible label.
py::dict record_of(py::handle self, py::handle row) {
    // Converts lists and other numeric types to doubles. The C-style flag guarantees contiguous
    // memory, which the plain indexing through the data pointer below relies on. A failed
    // conversion gives an empty handle rather than an exception, hence the test that follows.
    py::array_t<double, py::array::c_style | py::array::forcecast> r =
        py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(row);
    if (!r || r.ndim() != 1 || r.size() == 0)
        throw py::value_error("prediction row must be a non-empty 1-D array of class probabilities, got " +
                              short_repr(row));
    const double *p = r.data();
    double total = 0.0;
    for (long i = 0; i < long(r.size()); ++i) {
        // The finite test is needed beside the sign test: NaN compares false with everything, so
        // "p[i] < 0" alone would let it through.
        if (!std::isfinite(p[i]) || p[i] < 0)
            throw py::value_error("the prediction failed: its row holds " + pystr(py::float_(p[i])) +
                                  ", which is no probability");
        total += p[i];
    }
    // A row of zeros passes the checks in the loop, but picking its largest entry would name class
    // 0 with no evidence for it.
    if (!(total > 0)) throw py::value_error("the prediction failed: its row holds no probability mass");
    // The comparison is strict, so a tie goes to the lowest index: 0.4, 0.4, 0.2 gives class 0.
    long best = 0;
    for (long i = 1; i < long(r.size()); ++i)
        if (p[i] > p[best]) best = i;
    py::dict rec;
    rec["prediction"] = label_of(self, best);
    // This is the row's value as it stands, not divided by the total, so it equals the matching
    // entry of "probabilities".
    rec["confidence"] = py::float_(p[best]);
    rec["probabilities"] = r.attr("tolist")();
    return rec;
}

// Carries one answer from the batch thread to the thread waiting in predict_single. The value is
// meant to be read only after the event was seen set.
struct Slot {
    batcher::Event event;
    py::object value;  // written on the batch thread with the GIL held, before the event
};

// The error that made the batcher refuse this thread's last request, for predict_single to
// raise at once instead of waiting out its time-out.
thread_local PyObject *tl_refusal = nullptr;

// Queues the text with the batcher and returns the request's id, or None when the batcher raised.
// In that case the error is printed and also kept in tl_refusal, so that predict_single on the
// same thread can raise it.
py::object predict_async(py::handle self, py::object text, py::object callback) {
    try {
        py::object b = self.attr("batcher");
        py::object request_id = b.attr("add_request")(text, callback);
        // For a request with a callback, add_request has already collected the result and dropped
        // its tracking, so the batcher answers this call with None at once instead of waiting
        // again.
        b.attr("get_result")(request_id, 10);
        b.attr("cleanup_stale")();
        return request_id;
    } catch (py::error_already_set &e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass on to the
        // caller instead of being reported as a refusal.
        if (!e.matches(PyExc_Exception)) throw;
        print_line("[=] error in automatic batcher: " + pystr(e.value()));
        // The thread-local holds a strong reference of its own, hence the extra count; the macro
        // releases the error it replaces.
        Py_XSETREF(tl_refusal, e.value().inc_ref().ptr());
        return py::none();
    }
}

// Sends one text through the batcher and blocks until its record arrives. A callback on the batch
// thread fills a shared slot with a record, an exception or None; this thread waits for the slot's
// event, then returns the record or raises the error.
py::dict predict_single(py::handle self, py::object text) {
    answers::Answering answering(self);  // what it stores is of the models it began with
    // One title is one text: None, a number or a list of titles is refused, not encoded.
    if (!PyUnicode_Check(text.ptr())) raise_arg_type("text", "str", text);
    // Callbacks run on the batch thread while it delivers a batch. Waiting there would block the
    // one thread that could produce the answer, until the time-out ran out.
    if (batcher::on_batch_thread())
        throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                     "predict_single cannot wait for a batch on the batch thread "
                                                     "that serves it"),
                                     py::error_already_set()));
    // The batch thread computes and names the answer in a road of its own; this thread only
    // waits for it, so a training (one the batch thread's road may itself wait for) does not.
    const aside::NotComputing delegated;
    // Shared with the callback because the request can outlive this call: after a time-out the
    // batch thread may still deliver, and must then find a live slot to write to.
    auto slot = std::make_shared<Slot>();
    // The row is named where it was made, on the batch thread, by the label map of the models
    // that made it: a training on another thread may change both before this thread reads it.
    py::object pipeline = py::reinterpret_borrow<py::object>(self);
    // Turns the raw row into a record before handing it over; None and exceptions pass through
    // unchanged.
    py::cpp_function callback([slot, pipeline](py::object value) {
        if (!value.is_none() && !PyExceptionInstance_Check(value.ptr())) {
            py::object err;
            py::object named;
            // A naming error is caught and becomes the slot's value. If it escaped,
            // _deliver_result would only log it, the event would stay unset, and the caller would
            // wait out the time-out without learning the reason.
            if (guarded([&] { named = record_of(pipeline, value); }, err))
                value = named;
            else
                value = err;
        }
        // The value must be stored before the event is set, since the waiting thread reads it as
        // soon as it wakes.
        slot->value = std::move(value);
        slot->event.set();
    }, py::call_guard<cim::NativeRoad>());
    const auto start = std::chrono::steady_clock::now();
    py::object timeout = py::getattr(self, "timeout", py::float_(120.0));
    // A missing attribute and an explicit None both give 120 seconds.
    const double limit = timeout.is_none() ? 120.0 : as_double(timeout);
    // An earlier direct call of predict_async on this thread may have left its error behind; it
    // must not be taken for a refusal of this text.
    Py_CLEAR(tl_refusal);
    // Called through the attribute, so a predict_async replaced from Python is honoured. Such a
    // replacement can return None without leaving an error, which is what the generic RuntimeError
    // below covers.
    py::object request_id = py::reinterpret_borrow<py::object>(self).attr("predict_async")(text, callback);
    // None alone does not prove a refusal: predict_async also returns it when a step after the
    // delivery raised. If the event is already set, the answer is there and is used.
    if (request_id.is_none() && !slot->event.is_set()) {
        // Refused: no answer is coming for this text.
        py::object refusal = py::reinterpret_steal<py::object>(tl_refusal);
        // The local object has taken over the reference, so the pointer must be emptied; otherwise
        // the next clear would release the same reference again.
        tl_refusal = nullptr;
        if (refusal && PyExceptionInstance_Check(refusal.ptr())) {
            // Raises the batcher's own exception object, so the caller sees its original type and
            // arguments.
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(refusal.ptr())), refusal.ptr());
            throw py::error_already_set();
        }
        // The comma expression matters: the Python error is set first, and the C++ exception built
        // after it picks that error up.
        throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                     "the request batcher took no request for this text "
                                                     "(predict_async answered None)"),
                                     py::error_already_set()));
    }
    // Drops an error left by a call that failed after its answer had arrived.
    Py_CLEAR(tl_refusal);
    const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool delivered;
    {
        MaybeRelease nogil;
        // The time spent in predict_async counts against the limit: with 120 seconds and 5 already
        // gone, at most 115 remain. The floor of zero is essential, because Event::wait takes a
        // negative time as no limit; a limit of 3 with 5 spent would give -2 and could block for
        // ever. The GIL is released because the callback needs it to deliver.
        delivered = slot->event.wait(std::max(0.0, limit - spent));
    }
    if (!delivered) {
        PyErr_SetString(PyExc_TimeoutError, ("[-] No prediction delivered within " + pystr(timeout) + "s").c_str());
        throw py::error_already_set();
    }
    py::object value = slot->value;
    if (PyExceptionInstance_Check(value.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr())), value.ptr());
        throw py::error_already_set();
    }
    // The batcher delivers None for a request when prediction_batch returned fewer rows than there
    // were texts.
    if (value.is_none()) throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                                     "the batch returned no row for this text"),
                                                     py::error_already_set()));
    // Moves the reference out of the local object into the returned dict, so the count stays
    // unchanged.
    if (PyDict_Check(value.ptr())) return py::reinterpret_steal<py::dict>(value.release());
    return record_of(self, value);
}

// Tries each address in order and returns one entry per peer. A peer that fails to connect is
// recorded and the loop goes on, while a malformed item raises and ends the whole call, after
// earlier peers were already contacted.
py::list connect_peers(py::handle self, py::handle peer_addresses) {
    check_exact_builtin(peer_addresses, "list", "peer_addresses");
    if (!has_link(self)) throw py::error_already_set((PyErr_SetString(PyExc_RuntimeError,
                                                                     "Distributed inference not initialized"),
                                                     py::error_already_set()));
    py::list results;
    for (py::handle item : peer_addresses) {
        check_exact_builtin(item, "tuple", "peer_addresses item");
        if (py::len(item) != 2) raise_unpack_error(2, long(py::len(item)));
        py::object host = item[py::int_(0)], port = item[py::int_(1)];
        py::dict r;
        r["host"] = host;
        r["port"] = port;
        try {
            py::object conn = self.attr("distribution").attr("connect_to_agent")(host, port);
            // A connection attempt that returns None counts as a failure without an "error" key;
            // that key appears only when the attempt raised.
            r["success"] = py::bool_(!conn.is_none());
        } catch (py::error_already_set &e) {
            if (!e.matches(PyExc_Exception)) throw;
            r["success"] = py::bool_(false);
            py::object err = e.value();
            r["error"] = PyUnicode_Check(err.ptr()) ? err : py::str(err);
        }
        results.append(r);
    }
    return results;
}

// Without a link the dict holds "status" alone, so callers must check it before reading the other
// keys.
py::dict get_network_status(py::handle self) {
    py::dict status;
    if (!has_link(self)) {
        status["status"] = "not_initialized";
        return status;
    }
    py::object link = self.attr("distribution");
    status["status"] = "active";
    status["connected_agents"] = py::int_(py::len(link.attr("remote_agents")));
    status["queue_stats"] = link.attr("get_queue_stats")();
    status["mode"] = truthy(link.attr("use_async")) ? "async" : "sync";
    return status;
}

// Both arguments are checked before the import, so a wrong type is reported without touching the
// Python side. The result of _broadcast is handed back as it is.
py::object broadcast_to_peers(py::handle self, py::handle message_type, py::handle payload) {
    check_exact_builtin(message_type, "str", "message_type");
    check_exact_builtin(payload, "dict", "payload");
    return py::module_::import("CorvantisIntegratedModule._pipeline_async")
        .attr("_broadcast")(self, message_type, payload);
}

// Does nothing, and reports nothing, when there is no link or the link is synchronous.
void setup_async_queue(py::handle self) {
    if (!has_link(self)) return;
    py::object link = self.attr("distribution");
    if (!truthy(link.attr("use_async"))) return;
    py::object queue = link.attr("message_queue");
    // The handlers are registered before the processor starts, so the first message it takes
    // already finds them.
    queue.attr("register_handler")("custom_prediction", self.attr("_handle_custom_prediction_async"));
    queue.attr("register_handler")("model_update", self.attr("_handle_model_update_async"));
    link.attr("start_queue_processor")();
    link.attr("_start_health_checker")();
    print_line("✅ Async message queue initialized");
}

// Keys of the connected peers: every agent of the link but the pipeline's own entry.
py::list peers_of(py::handle link) {
    // The keys are copied into a list of their own, so the callers' loops can send requests
    // through the link without iterating over remote_agents itself, which must not change size
    // during iteration.
    py::list ids;
    for (py::handle key : link.attr("remote_agents"))
        if (!py::reinterpret_borrow<py::object>(key).equal(py::str("local"))) ids.append(key);
    return ids;
}

// Infinity gives 0 just as NaN does, not 1: a value that is no real number must carry no weight.
// Otherwise 1.7 becomes 1 and -0.2 becomes 0.
double clamp01(double v) { return std::isfinite(v) ? std::min(1.0, std::max(0.0, v)) : 0.0; }

// Scale the named class's column by 1 + trust * confidence, then renormalise every row.
py::object apply_vote(py::handle self, py::object probs, py::handle link, py::handle agent, py::handle vote) {
    py::object prediction = vote[py::int_(0)];
    const double confidence = clamp01(as_double(vote[py::int_(1)]));
    // Stays -1 when no map knows the voted label; the vote then changes nothing.
    long column = -1;
    py::object label_map = py::getattr(self, "label_map", py::none());
    // A non-empty label_map decides alone: a label missing from it is not looked up in
    // reverse_map, which serves only when label_map is absent or empty.
    if (PyDict_Check(label_map.ptr()) && truthy(label_map)) {
        if (label_map.contains(prediction)) column = py::cast<long>(label_map[prediction]);
    } else {
        py::object reverse = py::getattr(self, "reverse_map", py::none());
        if (PyDict_Check(reverse.ptr()))
            for (auto kv : py::reinterpret_borrow<py::dict>(reverse))
                if (py::reinterpret_borrow<py::object>(kv.second).equal(prediction)) column = py::cast<long>(kv.first);
    }
    py::object record = link.attr("remote_agents").attr("get")(agent);
    // An agent without a record, or whose record has no trust, counts as untrusted. The factor is
    // then exactly 1, so its vote shifts no weight.
    double trust = 0.0;
    if (PyDict_Check(record.ptr()) && record.contains("trust")) trust = clamp01(as_double(record["trust"]));
    py::array_t<double> a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(probs);
    if (!a) return probs;
    // The conversion can hand back the caller's own array when it already has the right type and
    // layout. The copy keeps the in-place scaling below from changing it.
    a = py::array_t<double>(a.attr("copy")());
    if (column < 0 || a.ndim() < 1) return a;
    // A 1-D array is treated as a single row, so one loop serves both shapes.
    const py::ssize_t cols = a.ndim() == 1 ? a.shape(0) : a.shape(1);
    const py::ssize_t rows = a.ndim() == 1 ? 1 : a.shape(0);
    if (column >= cols) return a;
    double *p = a.mutable_data();
    // Both parts lie in 0 to 1, so a vote at most doubles its column. Trust 0.5 and confidence 0.8
    // give 1.4: a row of 0.5, 0.5 with a vote for the first class becomes 0.7, 0.5, and after
    // division by 1.2 about 0.583, 0.417.
    const double factor = 1.0 + trust * confidence;
    for (py::ssize_t r = 0; r < rows; ++r) {
        double *row = p + r * cols;
        row[column] *= factor;
        double s = 0.0;
        for (py::ssize_t c = 0; c < cols; ++c) s += row[c];
        // A row that sums to zero stays as it is, since dividing would fill it with NaN.
        if (s > 0)
            for (py::ssize_t c = 0; c < cols; ++c) row[c] /= s;
    }
    return a;
}

bool on_main_thread() {
    py::module_ threading = py::module_::import("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

py::object handoff(py::handle link, py::object probs, py::handle attn, py::handle ids, const char *type,
                   py::handle agreement) {
    return link.attr("_handle_peer_agent_request")(probs, attn, ids, py::arg("type") = type,
                                                   py::arg("agreement") = agreement);
}

// Lets a peer revise the probabilities, chosen at the console or, for an autonomous pipeline,
// without asking. The result is either what a handoff or the votes produced, or the probs that
// came in. Failures while working with an external peer are reported to the link instead of being
// raised.
py::object handle_distributed_connections(py::handle self, py::object probs, py::handle attn, py::handle input_ids,
                                          py::handle agreement) {
    py::object input = cim::builtin("input");
    print_line("=== AGENT DISTRIBUTIED INFERENCE HANDLING ===");
    print_line("1. Handle local In-device Peer");
    print_line("2. Handle external-device Peer");
    // Only the console's own thread may ask: a worker thread acts as an autonomous pipeline.
    const bool autonomous = truthy(py::getattr(self, "autonomous", py::bool_(false))) || !on_main_thread();
    py::object answer = py::none();
    // The autonomous path must never reach input, which would block with nobody there to answer;
    // its answer stays None and becomes an empty string.
    if (!autonomous) answer = input("[=] Pick your choice [1/2] (choose N to skip): ");
    const std::string a = answer.is_none() ? std::string() : pystr(answer);
    py::object link = self.attr("distribution");
    if (a == "1" || autonomous) {
        print_line("=== IN-DEVICE PEER REQUEST INITIATED ===");
        probs = handoff(link, probs, attn, input_ids, "DevicePeer", agreement);
        // Trust is read after the handoff, so it reflects whatever that request did to it.
        if (as_double(link.attr("query_node").attr("peer_trust")) < as_double(self.attr("confidence_threshold"))) {
            print_line("[-] Peer trust is low, broadcasting ping to check for better peers...");
            py::object alive = link.attr("broadcast_ping")();
            if (truthy(alive)) {
                print_line("[+] Alive agents: " + pystr(alive) +
                           " identified, enabling external peer connections for better assistance...");
                // This affects later calls only, since the present one returns just below.
                self.attr("external_peer_enabled") = py::bool_(true);
            }
        }
        return probs;
    }
    if (!(a == "2" || truthy(py::getattr(self, "external_peer_enabled", py::bool_(false))))) {
        print_line(a == "N" ? "|| Skipping Peer connections, returning previous probs"
                            : "[-] Invalid choice! returning previous probs");
        return probs;
    }
    print_line("=== EXTERNAL PEER REQUEST INITIATED ===");
    py::object address = input("[=] Insert IP Number to connect with peer: ");
    py::object agent_id = py::getattr(self, "agent_id", py::none());
    if (!truthy(address)) {
        print_line("[-] Invalid Choice... returning previous probs.");
        link.attr("report_failure")(agent_id, "processing", py::arg("reason") = "InvalidChoice");
        return probs;
    }
    py::object err;
    // The lambda captures probs by reference, so its assignments are what the function returns.
    // Its early returns count as success; only an exception leads to the failure report at the
    // end.
    const bool ok = guarded(
        [&] {
            // The link's server is the deployment's to start; a console answer never opens a listener.
            py::object conn = link.attr("connect_to_agent")(address, 5555);
            if (conn.is_none()) {
                print_line("[-] No Peer agents found, Using local prediction only.");
                probs = handoff(link, probs, attn, input_ids, "DevicePeer", agreement);
                return;
            }
            print_line("[=+=] Successfully connected to external peer at " + pystr(address) + "!");
            print_line("=== EXTERNAL PEER REQUEST INITIATED ===");
            print_line("[1]. Request prediction");
            print_line("[2]. Handle Peer uncertainty");
            std::string second = pystr(input("[=] Pick your choice [1/2]: "));
            if (second == "2") {
                probs = handoff(link, probs, attn, input_ids, "ExternalPeer", agreement);
                return;
            }
            // Any other answer leaves probs unchanged and also skips the network status printed at
            // the end.
            if (second != "1") return;
            py::object intents = self.attr("intents");
            py::object last_intent = py::none();
            for (py::handle intent : intents) {
                for (py::handle peer : peers_of(link))
                    print_line("[+] Remote prediction: " +
                               pystr(link.attr("request_prediction_method")(peer, intent)));
                // Every intent is put to every peer for display, but only the last one is used for
                // the ensemble votes below.
                last_intent = py::reinterpret_borrow<py::object>(intent);
            }
            // Caught by the surrounding guard, so it ends up as a printed message and a failure
            // report, not as an exception for the caller.
            if (last_intent.is_none()) throw py::value_error("no intents to ask peers about");
            print_line("=== Checking network status with broadcast ping... ===");
            py::object alive = link.attr("broadcast_ping")();
            if (truthy(alive)) {
                print_line("[+] Alive agents: " + pystr(alive) + " identified, requesting ensemble votes...");
                for (py::handle peer : peers_of(link)) {
                    py::object vote = link.attr("request_ensemble_vote")(peer, last_intent);
                    // Peers may answer with nothing; this must be tested before the vote is
                    // indexed.
                    if (!truthy(vote)) continue;
                    print_line("[+] Prediction: " + pystr(vote[py::int_(0)]));
                    print_line("[+] Confidence: " + pystr(vote[py::int_(1)]));
                    // The comparison is strict, so a vote exactly at the threshold is ignored.
                    // Accepted votes build on each other: two for the same class with factors 1.4
                    // and 1.5 raise its weight against the others by 2.1.
                    if (as_double(vote[py::int_(1)]) > as_double(self.attr("confidence_threshold")))
                        probs = apply_vote(self, probs, link, peer, vote);
                }
            } else {
                print_line("[-] No alive agents found, Total: " + pystr(alive) +
                           " Agent found. Using local prediction only.");
                probs = handoff(link, probs, attn, input_ids, "ExternalPeer", agreement);
            }
            link.attr("print_network_status")();
        },
        err);
    if (!ok) {
        print_line("[-] Error establishing connections: " + pystr(err) + ", returning previous probs.");
        link.attr("report_failure")(agent_id, "processing", py::arg("reason") = pystr(err));
    }
    return probs;
}

void bind_facade(py::module_ &m) {
    // The functions become methods of the pipeline class, and some of them find each other by
    // attribute name: predict_single calls "predict_async", so that name must stay in step with
    // the lookup.
    py::object cls = pipeline::pipeline_class(m);
    using pipeline::def_method;
    def_method(cls, "predict_single", &predict_single, py::arg("text"), cim::doc("predict_single(self, text)"));
    def_method(cls, "predict_async", &predict_async, py::arg("text"), py::arg("callback") = py::none(),
               cim::doc("predict_async(self, text, callback=None)"));
    def_method(cls, "_setup_async_queue", &setup_async_queue, cim::doc("_setup_async_queue(self)"));
    def_method(cls, "connect_peers", &connect_peers, py::arg("peer_addresses"),
               cim::doc("connect_peers(self, peer_addresses)"));
    def_method(cls, "broadcast_to_peers", &broadcast_to_peers, py::arg("message_type"), py::arg("payload"),
               cim::doc("broadcast_to_peers(self, message_type, payload)"));
    def_method(cls, "get_network_status", &get_network_status, cim::doc("get_network_status(self)"));
    def_method(cls, "_handle_distributed_connections", &handle_distributed_connections, py::arg("probs"),
               py::arg("self_attn_weights"), py::arg("input_ids"), py::arg("agreement"),
               cim::doc("_handle_distributed_connections(self, probs, self_attn_weights, input_ids, agreement)"));
}

CIM_REGISTER(1830, bind_facade);

}  // namespace
}  // namespace cim::facade

namespace cim::pipeline {

// Gives other source files access to record_of, which is local to this one through its unnamed
// namespace; the same checks and ValueErrors apply.
pybind11::dict prediction_record(pybind11::handle pipeline, pybind11::handle row) {
    return cim::facade::record_of(pipeline, row);
}

}  // namespace cim::pipeline
