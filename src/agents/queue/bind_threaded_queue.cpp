// ThreadedMessageQueue: a bounded FIFO served by the interpreter's daemon threads running the
// native worker loop. Waits (putting, taking, a blocking publish's outcome) release the GIL;
// handlers and callbacks run with it held. A handler's failure object reaches a blocking
// publisher unchanged.
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "agents/queue/queue_native.hpp"
#include "agents/queue/queue_stats.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/road.hpp"
#include "core/signature.hpp"

namespace cim::mq {
namespace {

enum Counter { kProcessed, kFailed, kActive, kWorkerErrors };

struct ThreadedQueue {
    std::unique_ptr<Fifo> fifo;
    py::dict handlers;
    std::atomic<bool> running{false};
    py::list workers;
    long long worker_threads = 4;
    std::shared_ptr<StatsTable> stats = std::make_shared<StatsTable>();
    py::object stop_event = py::none();

    ThreadedQueue(long long max_size, long long threads) : fifo(std::make_unique<Fifo>(max_size)), worker_threads(threads) {
        stats->add_int("messages_processed");
        stats->add_int("messages_failed");
        stats->add_int("active_workers");
        stats->add_map("worker_errors");
    }

    void set_active(long long n) {
        ModelLock hold(&stats->mu);
        stats->at(kActive).i = n;
    }
};

// The outcome slot of one blocking publish: written by the worker that ran the handler,
// then signalled; the publisher reads it only after the signal.
struct Outcome {
    OneShot done;
    py::object result = py::none();
    py::object error;
};

void log(const char *level, const std::string &text) { package_logger().attr(level)(py::str(text)); }

long long int_arg(py::handle v, const char *name) {
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) raise_arg_type(name, "int", v);
    return as_index(v);
}

// A non-negative number of seconds.
double seconds_arg(py::handle v, const char *name) {
    if (!PyFloat_Check(v.ptr()) && !PyLong_Check(v.ptr())) raise_arg_type(name, "float", v);
    double t = as_double(v);
    if (std::isnan(t) || t < 0) throw py::value_error(std::string("'") + name + "' must be a non-negative number");
    return t;
}

[[noreturn]] void raise_object(py::handle error) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.ptr())), error.ptr());
    throw py::error_already_set();
}

void register_handler(ThreadedQueue &q, py::handle message_type, py::handle handler) {
    if (!PyUnicode_Check(message_type.ptr())) raise_arg_type("message_type", "str", message_type);
    q.handlers[message_type] = handler;
    log("info", "[=] Registered handler for " + pystr(message_type));
}

py::object publish(ThreadedQueue &q, py::handle message, py::handle timeout_arg) {
    // The door is held while the publish works with Python objects, not while it waits for the
    // answer: the workers park at the exit, so an answer still awaited then never comes, and a
    // counted wait would hold the program's exit for its whole bound. The wait itself hands the
    // GIL back through the core's guard, which parks the thread once the interpreter finalises.
    std::optional<NativeRoad> door;
    door.emplace();
    double timeout = seconds_arg(timeout_arg, "timeout");
    // Without workers nothing can answer: the wait would last the whole time-out (for ever with
    // an infinite one). Refused before the message is touched or queued.
    if (!q.running.load()) {
        std::string text = "[!] ThreadedMessageQueue is not running: start() it before a blocking publish (message " +
                           pystr(message.attr(CIM_NAME("id"))) + ")";
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
        throw py::error_already_set();
    }
    auto slot = std::make_shared<Outcome>();
    py::cpp_function wrapper([slot](py::object res) {
        if (PyObject_IsInstance(res.ptr(), PyExc_Exception) == 1)
            slot->error = res;
        else
            slot->result = res;
        slot->done.set();
    }, py::call_guard<cim::NativeRoad>());
    message.attr(CIM_NAME("callback")) = wrapper;
    if (!q.fifo->put(message, timeout)) {
        std::string text = "[!] Queue full, could not enqueue message " + pystr(message.attr(CIM_NAME("id")));
        PyErr_SetString(PyExc_TimeoutError, text.c_str());
        throw py::error_already_set();
    }
    door.reset();
    const bool answered = slot->done.wait(timeout);
    door.emplace();
    if (!answered) {
        q.stats->bump(kFailed);
        std::string text = "[!] Message " + pystr(message.attr(CIM_NAME("id"))) + " timed out";
        PyErr_SetString(PyExc_TimeoutError, text.c_str());
        throw py::error_already_set();
    }
    // The worker counted the handler's failure already; the publisher passes it on as it is.
    if (slot->error) raise_object(slot->error);
    q.stats->bump(kProcessed);
    return slot->result;
}

bool publish_async(ThreadedQueue &q, py::handle message, py::handle callback) {
    message.attr(CIM_NAME("callback")) = callback;
    if (q.fifo->put(message, 0)) return true;
    log("error", "[=] Queue full, cannot publish message " + pystr(message.attr(CIM_NAME("id"))));
    return false;
}

// The worker path holds its references in Ref and calls the C API directly: daemon threads
// may be ended inside any Python call during interpreter shutdown (see Ref).

// Log `text` followed by str(tail) (when given) through the package logger at `level`.
void log_line(const char *level, const std::string &text, PyObject *tail) {
    Ref lg(package_logger().release().ptr());
    Ref line = own(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (tail) line = own(PyUnicode_Concat(line.get(), tail));
    Ref method = own(PyObject_GetAttrString(lg.get(), level));
    Ref done = own(PyObject_CallOneArg(method.get(), line.get()));
}

// One message: the handler, then the callback with its result; a failure of either is counted
// and handed to the callback. A failure of that last call reaches the worker loop.
void handle_one(ThreadedQueue &q, long long worker_id, PyObject *message) {
    Ref type = own(PyObject_GetAttr(message, CIM_NAME("type").ptr()));
    PyObject *found = PyDict_GetItemWithError(q.handlers.ptr(), type.get());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
        Ref text = own(PyObject_Str(type.get()));
        log_line("warning", "[=] No handler for message type: ", text.get());
        return;
    }
    Ref handler = Ref::borrow(found);
    py::object err;
    bool ok = guarded(
        [&] {
            Ref result = own(PyObject_CallOneArg(handler.get(), message));
            Ref cb = own(PyObject_GetAttr(message, CIM_NAME("callback").ptr()));
            if (cb.get() != Py_None) Ref done = own(PyObject_CallOneArg(cb.get(), result.get()));
        },
        err);
    if (ok) return;
    Ref err_ref(err.release().ptr());
    Ref text = own(PyObject_Str(err_ref.get()));
    log_line("error", "[=] Worker " + std::to_string(worker_id) + " handler failed: ", text.get());
    q.stats->bump(kFailed);
    Ref cb = own(PyObject_GetAttr(message, CIM_NAME("callback").ptr()));
    if (cb.get() != Py_None) Ref done = own(PyObject_CallOneArg(cb.get(), err_ref.get()));
}

void worker(py::handle self, long long worker_id, py::handle stop_event) {
    ThreadedQueue &q = self.cast<ThreadedQueue &>();
    const std::string wid = std::to_string(worker_id);
    {
        NativeRoad door;
        log_line("info", "[=] Worker started: " + wid, nullptr);
    }
    for (;;) {
        // Read before the flags: a stop after this read ends the wait below at once.
        const std::uint64_t seen = q.fifo->wake_generation();
        if (!q.running.load()) break;
        {
            // The loop lives as long as the queue runs, so it is no road itself (the program's
            // exit would wait for it every time): each step that calls into Python enters the
            // door, and the wait for a message between steps counts nowhere. Once the program
            // ends, the next step parks here.
            NativeRoad door;
            Ref flag = own(PyObject_CallMethodNoArgs(stop_event.ptr(), CIM_NAME("is_set").ptr()));
            int set = PyObject_IsTrue(flag.get());
            if (set < 0) throw py::error_already_set();
            if (set) break;
        }
        Ref message(q.fifo->take(1.0, seen).release().ptr());
        if (!message) continue;
        NativeRoad door;
        py::object err;
        if (guarded([&] { handle_one(q, worker_id, message.get()); }, err)) continue;
        Ref err_ref(err.release().ptr());
        py::object ignored;
        guarded(
            [&] {
                Ref text = own(PyObject_Str(err_ref.get()));
                log_line("error", "[=] Worker " + wid + " error: ", text.get());
            },
            ignored);
        Ref ignored_ref(ignored.release().ptr());
        ModelLock hold(&q.stats->mu);
        auto &e = q.stats->at(kWorkerErrors);
        e.present = true;
        e.m[worker_id] += 1;
    }
    NativeRoad door;
    log_line("info", "[=] Worker " + wid + " exiting cleanly", nullptr);
    ModelLock hold(&q.stats->mu);
    auto &active = q.stats->at(kActive).i;
    active = active > 0 ? active - 1 : 0;
}

void start(py::object self) {
    ThreadedQueue &q = self.cast<ThreadedQueue &>();
    if (q.running.load()) {
        log("warning", "[=] ThreadedMessageQueue already running — ignoring duplicate start");
        return;
    }
    py::module_ threading = py::module_::import("threading");
    q.running.store(true);
    q.stop_event = threading.attr(CIM_NAME("Event"))();
    q.workers = py::list();
    py::object target = self.attr(CIM_NAME("_worker"));
    for (long long i = 0; i < q.worker_threads; ++i) {
        py::object t = threading.attr(CIM_NAME("Thread"))(py::arg("target") = target,
                                                 py::arg("args") = py::make_tuple(i, q.stop_event),
                                                 py::arg("daemon") = true);
        t.attr(CIM_NAME("start"))();
        q.workers.append(t);
    }
    q.set_active(static_cast<long long>(py::len(q.workers)));
    log("info", "[=] Threaded message queue started with " + std::to_string(q.worker_threads) + " workers");
}

void stop(ThreadedQueue &q, py::handle timeout_arg) {
    double timeout = seconds_arg(timeout_arg, "timeout");
    if (!q.running.load()) return;
    log("info", "[=] Stopping threaded message queue...");
    q.running.store(false);
    q.stop_event.attr(CIM_NAME("set"))();
    q.fifo->wake_all();
    py::list threads = q.workers;
    const std::string shown = pyrepr(py::float_(timeout));
    for (auto t : threads) {
        t.attr(CIM_NAME("join"))(timeout);
        if (truthy(t.attr(CIM_NAME("is_alive"))()))
            log("warning", "[!] Worker thread " + pystr(t.attr(CIM_NAME("name"))) + " did not stop within " + shown +
                               "s — it will be abandoned as a daemon thread (Python cannot forcibly kill threads)");
    }
    q.workers = py::list();
    q.set_active(0);
    log("info", "[=] Threaded message queue stopped");
}

py::dict get_stats(ThreadedQueue &q) {
    py::dict out = q.stats->snapshot();
    out["queue_size"] = py::int_(q.fifo->size());
    out["workers"] = py::int_(py::len(q.workers));
    out["is_running"] = py::bool_(q.running.load());
    return out;
}

struct FifoView {
    py::object owner;  // keeps the queue (and its FIFO) alive
    Fifo *fifo;
};

void bind(py::module_ &m) {
    py::class_<FifoView>(m, "_ThreadedQueueFifo", "The bounded first-in-first-out queue of a ThreadedMessageQueue.")
        .def("qsize", [](FifoView &v) { return v.fifo->size(); }, doc("qsize(self)"), py::call_guard<cim::NativeRoad>())
        .def("empty", [](FifoView &v) { return v.fifo->size() == 0; }, doc("empty(self)"),
             py::call_guard<cim::NativeRoad>())
        .def("full", [](FifoView &v) { return v.fifo->full(); }, doc("full(self)"), py::call_guard<cim::NativeRoad>())
        .def_property_readonly("maxsize", road_accessor([](FifoView &v) { return v.fifo->maxsize(); }));

    py::class_<ThreadedQueue>(m, "ThreadedMessageQueue", py::dynamic_attr())
        .def(py::init([](py::handle max_size, py::handle worker_threads) {
                 return std::make_unique<ThreadedQueue>(int_arg(max_size, "max_size"), int_arg(worker_threads, "worker_threads"));
             }),
             py::arg("max_size") = 1000, py::arg("worker_threads") = 4, doc("__init__(self, max_size=1000, worker_threads=4)"),
             py::call_guard<cim::NativeRoad>())
        .def("register_handler", &register_handler, py::arg("message_type"), py::arg("handler"),
             doc("register_handler(self, message_type, handler)"), py::call_guard<cim::NativeRoad>())
        .def("publish", &publish, py::arg("message"), py::arg("timeout") = 30.0, doc("publish(self, message, timeout=30.0)"))
        .def("publish_async", &publish_async, py::arg("message"), py::arg("callback") = py::none(),
             doc("publish_async(self, message, callback=None)"), py::call_guard<cim::NativeRoad>())
        .def("_worker", &worker, py::arg("worker_id"), py::arg("stop_event"), doc("_worker(self, worker_id, stop_event)"))
        .def("start", &start, doc("start(self)"), py::call_guard<cim::NativeRoad>())
        .def("stop", &stop, py::arg("timeout") = 5.0, doc("stop(self, timeout=5.0)"), py::call_guard<cim::NativeRoad>())
        .def("get_stats", &get_stats, doc("get_stats(self)"), py::call_guard<cim::NativeRoad>())
        .def_property_readonly("queue", road_accessor([](py::object self) {
                                   return FifoView{self, self.cast<ThreadedQueue &>().fifo.get()};
                               }))
        .def_property_readonly("handlers", road_accessor([](ThreadedQueue &q) { return q.handlers; }))
        .def_property_readonly("_running", road_accessor([](ThreadedQueue &q) { return q.running.load(); }))
        .def_property_readonly("_workers", road_accessor([](ThreadedQueue &q) { return q.workers; }))
        .def_property_readonly("_worker_threads", road_accessor([](ThreadedQueue &q) { return q.worker_threads; }))
        .def_property_readonly("_stats", road_accessor([](ThreadedQueue &q) { return stats_view(q.stats); }))
        .def_property_readonly("_stop_event", road_accessor([](ThreadedQueue &q) { return q.stop_event; }));
}

CIM_REGISTER(1302, bind);

}  // namespace
}  // namespace cim::mq
