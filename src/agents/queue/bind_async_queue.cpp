// Native core of the async message queue: counters, latency average, the bounded dead-letter
// store and the synchronous steps of publishing and of the worker. The event-loop half
// (priority queue, futures, start lock, worker task) is the Python subclass in
// _message_queue.py; this core reaches those fields through the object at each use.
// Every counter change and every copy of the counters or the dead letters holds one lock,
// because the agent link's health thread reads them while the loop's worker writes them.
#include <cmath>
#include <deque>
#include <memory>
#include <string>

#include "agents/queue/queue_native.hpp"
#include "agents/queue/queue_stats.hpp"
#include "core/checks.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/road.hpp"
#include "core/signature.hpp"

namespace cim::mq {
namespace {

enum Counter { kProcessed, kFailed, kRetried, kExpired, kAvgLatency, kUntrusted };

struct AsyncCore {
    std::shared_ptr<StatsTable> stats = std::make_shared<StatsTable>();
    double alpha = 0.2;
    long long counter = 0;
    long long dlq_cap = 100;
    std::deque<py::object> dlq;  // guarded by stats->mu

    AsyncCore() {
        stats->add_int("messages_processed");
        stats->add_int("messages_failed");
        stats->add_int("messages_retried");
        stats->add_int("messages_expired");
        stats->add_float("avg_latency");
        stats->add_int("messages_untrusted");
    }

    void append_dead_letter(py::object entry) {
        if (dlq_cap <= 0) return;
        ModelLock hold(&stats->mu);
        if (static_cast<long long>(dlq.size()) >= dlq_cap) dlq.pop_front();
        dlq.push_back(std::move(entry));
    }

    std::deque<py::object> dead_letters() {
        ModelLock hold(&stats->mu);
        return dlq;
    }
};

AsyncCore &core(py::handle self) { return self.cast<AsyncCore &>(); }

// Modules kept for the process; their functions are looked up at each call (a patched
// clock is honoured).
py::handle time_module() {
    static PyObject *mod = py::module_::import("time").release().ptr();
    return mod;
}

py::handle asyncio_module() {
    static PyObject *mod = py::module_::import("asyncio").release().ptr();
    return mod;
}

double wall_time() { return as_double(time_module().attr(CIM_NAME("time"))()); }

py::object local_now() { return py::module_::import("datetime").attr(CIM_NAME("datetime")).attr(CIM_NAME("now"))(); }

void log(const char *level, const std::string &text) { package_logger().attr(level)(py::str(text)); }

bool debug_enabled() {
    py::object lg = package_logger();
    if (!py::hasattr(lg, "isEnabledFor")) return true;
    return truthy(lg.attr(CIM_NAME("isEnabledFor"))(10));
}

long long int_arg(py::handle v, const char *name) {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) raise_arg_type(name, "int", v);
    return as_index(v);
}

// Entries are (rank, sequence, message), taken smallest first: the rank is the negated
// priority value, so CRITICAL is served first and LOW last.
py::tuple make_entry(AsyncCore &c, py::handle message) {
    long long value = as_index(message.attr(CIM_NAME("priority")).attr(CIM_NAME("value")));
    c.counter += 1;
    return py::make_tuple(-value, c.counter, message);
}

// Remove the future under `id` and fail it with `error` unless it is done already.
void fail_pending(py::handle self, py::handle id, py::handle error) {
    py::dict pending = dict_attr(self, "pending");
    if (!pending.contains(id)) return;
    py::object fut = pending.attr(CIM_NAME("pop"))(id);
    if (!truthy(fut.attr(CIM_NAME("done"))())) fut.attr(CIM_NAME("set_exception"))(error);
}

py::object new_exception(PyObject *type, const std::string &text) {
    return py::reinterpret_borrow<py::object>(type)(py::str(text));
}

void update_stats(py::handle self, double latency, bool success) {
    AsyncCore &c = core(self);
    ModelLock hold(&c.stats->mu);
    auto &e = c.stats->entries();
    e[kProcessed].i += 1;
    if (!success) e[kFailed].i += 1;
    e[kAvgLatency].f = c.alpha * latency + (1.0 - c.alpha) * e[kAvgLatency].f;
}

void dead_letter(py::handle self, py::handle message, py::handle error) {
    if (!PyExceptionInstance_Check(error.ptr())) raise_arg_type("error", "Exception", error);
    py::dict entry;
    entry["message"] = message;
    entry["error"] = py::str(error);
    entry["timestamp"] = local_now();
    py::object retry = message.attr(CIM_NAME("retry_count"));
    entry["retry_count"] = retry;
    core(self).append_dead_letter(std::move(entry));
    log("error", "[=] Message " + pystr(message.attr(CIM_NAME("id"))) + " sent to DLQ after " + pystr(retry) + " retries");
}

void orphan(py::handle self, py::handle message) {
    py::object id = message.attr(CIM_NAME("id"));
    log("warning", "[=] Orphaned message " + pystr(id) + " of type " + pystr(message.attr(CIM_NAME("type"))));
    py::dict entry;
    entry["message"] = message;
    entry["error"] = py::str("Orphaned message - expired before processing");
    entry["timestamp"] = local_now();
    core(self).append_dead_letter(std::move(entry));
    fail_pending(self, id, new_exception(PyExc_TimeoutError, "Message " + pystr(id) + " expired"));
}

void register_handler(py::handle self, py::handle message_type, py::handle handler) {
    if (!PyUnicode_Check(message_type.ptr())) raise_arg_type("message_type", "str", message_type);
    py::dict handlers = dict_attr(self, "handlers");
    handlers[message_type] = handler;
    log("info", "[=] Registered handler for " + pystr(message_type));
}

py::dict get_stats(py::handle self) {
    AsyncCore &c = core(self);
    py::dict out = c.stats->snapshot();
    out["pending_count"] = py::int_(py::len(self.attr(CIM_NAME("pending"))));
    out["queue_size"] = self.attr(CIM_NAME("queue")).attr(CIM_NAME("qsize"))();
    out["dlq_size"] = py::int_(c.dead_letters().size());
    out["is_running"] = py::bool_(truthy(self.attr(CIM_NAME("_running"))));
    return out;
}

// Publishing, steps before the put: number the entry, apply the latency penalty, refuse an
// expired or untrusted message, register the future. Returns (entry, future).
py::tuple admit(py::handle self, py::handle message) {
    AsyncCore &c = core(self);
    py::object id0 = message.attr(CIM_NAME("id"));
    // One waiter per id: a second publisher of a waiting id would take the first one's answer.
    py::dict pending = dict_attr(self, "pending");
    if (PyObject *waiting = PyDict_GetItemWithError(pending.ptr(), id0.ptr())) {
        if (!truthy(py::handle(waiting).attr(CIM_NAME("done"))()))
            throw py::value_error("[-] Message id " + short_repr(id0) +
                                  " is already waiting for its answer; ids of waiting messages must be unique");
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    py::tuple entry = make_entry(c, message);
    double avg;
    {
        ModelLock hold(&c.stats->mu);
        avg = c.stats->entries()[kAvgLatency].f;
    }
    if (avg > 0.25) py::getattr(message, "degrade_trust");  // the read lowers the trust
    py::object id = message.attr(CIM_NAME("id"));
    if (truthy(message.attr(CIM_NAME("is_expired")))) {
        std::string text = "[-] Message " + pystr(id) + " already expired";
        log("warning", text);
        PyErr_SetString(PyExc_TimeoutError, text.c_str());
        throw py::error_already_set();
    }
    if (!truthy(message.attr(CIM_NAME("proper_trust")))) {
        PyErr_SetString(PyExc_Warning, "[!] Message is not properly Trusted!");
        throw py::error_already_set();
    }
    py::object fut = asyncio_module().attr(CIM_NAME("get_running_loop"))().attr(CIM_NAME("create_future"))();
    pending[id] = fut;
    if (debug_enabled())
        log("debug", "[=] Publishing message " + pystr(id) + " type=" + pystr(message.attr(CIM_NAME("type"))) +
                         " priority=" + pystr(message.attr(CIM_NAME("priority")).attr(CIM_NAME("name"))));
    return py::make_tuple(entry, fut);
}

// Drop the publisher's own future from `pending` (a later publish of the same id keeps its own).
void drop_own_future(py::handle self, py::handle message, py::handle fut) {
    py::dict pending = dict_attr(self, "pending");
    py::object id = message.attr(CIM_NAME("id"));
    PyObject *own = PyDict_GetItemWithError(pending.ptr(), id.ptr());
    if (!own && PyErr_Occurred()) throw py::error_already_set();
    if (own == fut.ptr() && PyDict_DelItem(pending.ptr(), id.ptr()) < 0) throw py::error_already_set();
}

void publish_timed_out(py::handle self, py::handle message, py::handle fut) {
    drop_own_future(self, message, fut);
    core(self).stats->bump(kExpired);
    log("warning", "[-] Message " + pystr(message.attr(CIM_NAME("id"))) + " timed out after " + pystr(message.attr(CIM_NAME("timeout"))) + "s");
}

void publish_failed(py::handle self, py::handle message, py::handle fut, py::handle error) {
    drop_own_future(self, message, fut);
    log("error", "[-] Error processing message " + pystr(message.attr(CIM_NAME("id"))) + ": " + pystr(error));
}

// asyncio.iscoroutinefunction, answered directly for plain Python functions and bound methods
// whose code is a coroutine's (the common handler); anything else asks asyncio.
bool is_coroutine_function(py::handle handler) {
    PyObject *f = handler.ptr();
    if (PyMethod_Check(f)) f = PyMethod_GET_FUNCTION(f);
    if (PyFunction_Check(f)) {
        auto *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(f));
        if (code->co_flags & CO_COROUTINE) return true;
    }
    return truthy(asyncio_module().attr(CIM_NAME("iscoroutinefunction"))(handler));
}

// Worker, steps 2 to 5: returns (message, handler, start, handler is a coroutine function) for a message to hand over, or None
// when it was dead-lettered (expired, untrusted, no handler).
py::object pickup(py::handle self, py::handle entry) {
    py::tuple e = unpack(entry, 3);
    py::object message = e[2];
    if (debug_enabled())
        log("debug", "[=] Worker picked up " + pystr(message.attr(CIM_NAME("id"))) + " (counter=" + pystr(e[1]) +
                         ", priority=" + pystr(message.attr(CIM_NAME("priority")).attr(CIM_NAME("value"))) + ")");
    double start = wall_time();
    AsyncCore &c = core(self);
    if (truthy(message.attr(CIM_NAME("is_expired")))) {
        c.stats->bump(kExpired);
        self.attr(CIM_NAME("_handle_orphaned_message"))(message);
        return py::none();
    }
    if (!truthy(message.attr(CIM_NAME("proper_trust")))) {
        c.stats->bump(kUntrusted);
        self.attr(CIM_NAME("_handle_orphaned_message"))(message);
        return py::none();
    }
    py::object type = message.attr(CIM_NAME("type"));
    py::dict handlers = dict_attr(self, "handlers");
    if (!handlers.contains(type)) {
        log("warning", "[-] No handler for message type: " + pystr(type));
        self.attr(CIM_NAME("_dead_letter_message"))(message, new_exception(PyExc_Exception, "[!] No handler for " + pystr(type)));
        fail_pending(self, message.attr(CIM_NAME("id")), new_exception(PyExc_Exception, "No handler for " + pystr(type)));
        return py::none();
    }
    py::object handler = handlers[type];
    return py::make_tuple(message, handler, start, py::bool_(is_coroutine_function(handler)));
}

// Worker, step 6 after the handler returned: statistics, then the result to the waiting
// publisher or else to the callback. A failing callback is logged; the handler does not run
// again for it.
void succeeded(py::handle self, py::handle message, py::handle result, double start) {
    double latency = wall_time() - start;
    self.attr(CIM_NAME("_update_stats"))(latency, true);
    py::dict pending = dict_attr(self, "pending");
    py::object id = message.attr(CIM_NAME("id"));
    if (pending.contains(id)) {
        py::object fut = pending.attr(CIM_NAME("pop"))(id);
        if (!truthy(fut.attr(CIM_NAME("done"))())) fut.attr(CIM_NAME("set_result"))(result);
        return;
    }
    py::object cb = message.attr(CIM_NAME("callback"));
    if (!truthy(cb)) return;
    py::object err;
    if (!guarded([&] { cb(result); }, err))
        log("error", "[-] Callback failed for message " + pystr(id) + ": " + pystr(err));
}

// Deliver a final failure: dead letter, then the waiting publisher or else the callback.
void final_failure(py::handle self, py::handle message, py::handle error) {
    self.attr(CIM_NAME("_dead_letter_message"))(message, error);
    py::dict pending = dict_attr(self, "pending");
    py::object id = message.attr(CIM_NAME("id"));
    if (pending.contains(id)) {
        py::object fut = pending.attr(CIM_NAME("pop"))(id);
        if (!truthy(fut.attr(CIM_NAME("done"))())) fut.attr(CIM_NAME("set_exception"))(error);
        return;
    }
    py::object cb = message.attr(CIM_NAME("callback"));
    if (truthy(cb)) cb(error);
}

// Worker, step 7: a failed attempt. The retry goes behind the waiting entries of its priority;
// when the queue is full the worker cannot wait on it (it is the only consumer), so the
// message is dead-lettered at once with the handler's error.
void failed(py::handle self, py::handle entry, py::handle error, const std::string &trace) {
    AsyncCore &c = core(self);
    py::tuple e = unpack(entry, 3);
    py::object message = e[2];
    c.stats->bump(kFailed);
    log("error", "[-] Handler failed for " + pystr(message.attr(CIM_NAME("type"))) + ": " + pystr(error) + "\n" + trace);
    long long retries = as_index(message.attr(CIM_NAME("retry_count")));
    long long budget = as_index(message.attr(CIM_NAME("max_retries")));
    if (retries < budget) {
        py::object queue = self.attr(CIM_NAME("queue"));
        if (!truthy(queue.attr(CIM_NAME("full"))())) {
            message.attr(CIM_NAME("retry_count")) = py::int_(retries + 1);
            c.stats->bump(kRetried);
            queue.attr(CIM_NAME("put_nowait"))(make_entry(c, message));
            return;
        }
    }
    final_failure(self, message, error);
}

// Stop: every publisher still waiting fails with "Queue stopped"; futures of a loop that is
// already closed cannot be resolved and are only dropped.
void release_pending(py::handle self) {
    py::dict pending = dict_attr(self, "pending");
    py::list futures = pending.attr(CIM_NAME("values"))();
    py::object error_type = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    for (auto fut : futures) {
        if (truthy(fut.attr(CIM_NAME("done"))())) continue;
        if (truthy(fut.attr(CIM_NAME("get_loop"))().attr(CIM_NAME("is_closed"))())) continue;
        fut.attr(CIM_NAME("set_exception"))(error_type(py::str("Queue stopped")));
    }
    pending.attr(CIM_NAME("clear"))();
}

double stop_timeout(py::handle timeout) {
    PyObject *o = timeout.ptr();
    if (!PyFloat_Check(o) && !PyLong_Check(o)) raise_arg_type("timeout", "float", timeout);
    double t = as_double(timeout);
    if (std::isnan(t)) throw py::value_error("timeout must be a number, got nan");
    return t;
}

void bind(py::module_ &m) {
    py::class_<AsyncCore>(m, "AsyncMessageQueueCore", py::dynamic_attr(),
                          "Counters, dead letters and the synchronous steps of the async message queue.")
        .def(py::init([](py::handle max_size, py::handle dlq_size, py::handle smoothing) {
                 int_arg(max_size, "max_size");
                 long long cap = int_arg(dlq_size, "dead_letter_queue_size");
                 if (cap < 0) throw py::value_error("dead_letter_queue_size must be >= 0, got " + std::to_string(cap));
                 auto c = std::make_unique<AsyncCore>();
                 c->dlq_cap = cap;
                 c->alpha = as_double(smoothing);
                 return c;
             }),
             py::arg("max_size") = 1000, py::arg("dead_letter_queue_size") = 100, py::arg("latency_smoothing") = 0.2,
             doc("__init__(self, max_size=1000, dead_letter_queue_size=100, latency_smoothing=0.2)"),
             py::call_guard<cim::NativeRoad>())
        .def_property(
            "alpha", road_accessor([](AsyncCore &c) { return c.alpha; }),
            road_accessor([](AsyncCore &c, py::handle v) { c.alpha = as_double(v); }))
        .def_property(
            "_counter", road_accessor([](AsyncCore &c) { return c.counter; }),
            road_accessor([](AsyncCore &c, py::handle v) { c.counter = int_arg(v, "_counter"); }))
        .def_property_readonly("_stats", road_accessor([](AsyncCore &c) { return stats_view(c.stats); }))
        .def_property_readonly("dead_letter_queue",
                               road_accessor([](AsyncCore &c) {
                                   py::list items;
                                   for (auto &x : c.dead_letters()) items.append(x);
                                   return py::module_::import("collections").attr(CIM_NAME("deque"))(items, py::int_(c.dlq_cap));
                               }),
                               "A copy of the dead-letter store, oldest first.")
        .def("register_handler", &register_handler, py::arg("message_type"), py::arg("handler"),
             doc("register_handler(self, message_type, handler)"), py::call_guard<cim::NativeRoad>())
        .def("_update_stats", [](py::handle self, double latency, bool success) { update_stats(self, latency, success); },
             py::arg("latency"), py::arg("success"), doc("_update_stats(self, latency, success)"),
             py::call_guard<cim::NativeRoad>())
        .def("_dead_letter_message", &dead_letter, py::arg("message"), py::arg("error"),
             doc("_dead_letter_message(self, message, error)"), py::call_guard<cim::NativeRoad>())
        .def("_handle_orphaned_message", &orphan, py::arg("message"),
             doc("_handle_orphaned_message(self, message)"), py::call_guard<cim::NativeRoad>())
        .def("get_stats", &get_stats, doc("get_stats(self)"), py::call_guard<cim::NativeRoad>())
        .def("get_dead_letter_queue",
             [](py::handle self) {
                 py::list out;
                 for (auto &x : core(self).dead_letters()) out.append(x);
                 return out;
             },
             doc("get_dead_letter_queue(self)"), py::call_guard<cim::NativeRoad>())
        .def("_count", [](py::handle self, py::str key, long long n) {
                 AsyncCore &c = core(self);
                 int idx = c.stats->index(key.cast<std::string>());
                 if (idx < 0 || c.stats->at(idx).kind != StatsTable::Kind::Int) throw py::key_error("unknown counter " + pyrepr(key) + " (an integer entry of get_stats() is needed)");
                 c.stats->bump(idx, n);
             },
             py::arg("key"), py::arg("n") = 1, doc("_count(self, key, n=1)"), py::call_guard<cim::NativeRoad>())
        .def("_admit", &admit, py::arg("message"), doc("_admit(self, message)"), py::call_guard<cim::NativeRoad>())
        .def("_publish_timed_out", &publish_timed_out, doc("_publish_timed_out(self, message, future)"),
             py::call_guard<cim::NativeRoad>())
        .def("_publish_failed", &publish_failed, doc("_publish_failed(self, message, future, error)"),
             py::call_guard<cim::NativeRoad>())
        .def("_pickup", &pickup, doc("_pickup(self, entry)"), py::call_guard<cim::NativeRoad>())
        .def("_succeeded", [](py::handle self, py::handle message, py::handle result, double start) {
                 succeeded(self, message, result, start);
             },
             doc("_succeeded(self, message, result, start)"), py::call_guard<cim::NativeRoad>())
        .def("_failed", [](py::handle self, py::handle entry, py::handle error, const std::string &trace) {
                 failed(self, entry, error, trace);
             },
             doc("_failed(self, entry, error, trace)"), py::call_guard<cim::NativeRoad>())
        .def("_release_pending", &release_pending, doc("_release_pending(self)"), py::call_guard<cim::NativeRoad>())
        .def_static("_stop_timeout", &stop_timeout, doc("_stop_timeout(timeout)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(1301, bind);

}  // namespace
}  // namespace cim::mq
