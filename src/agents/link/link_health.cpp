// The link's outgoing queue processor and its health checks: daemon threads with native
// bodies that run while the link runs.
#include <string>

#include "agents/link/link_core.hpp"
#include "core/pyutil.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"

namespace cim::link {
namespace {

// Two daemon threads do the link's background work, each started by its own method and stored on
// the link. One takes items from `outgoing_queue`, sends them, and puts failed ones back at the
// tail until their retries run out. The other waits for an interval and then runs `_check_health`,
// which logs queue figures and pings the agents. Both loops read `running`, so it must be true
// before a thread starts, or its body returns at once; clearing it is what ends them.
py::object start_queue_processor(py::handle self) {
    py::object thread = module_attr("threading", "Thread")(py::arg("target") = self.attr("_process_outgoing_queue"),
                                                          py::arg("daemon") = true);
    // Stored before the start, so the link already refers to the thread when its body begins to
    // run.
    self.attr("queue_processor_thread") = thread;
    thread.attr("start")();
    // The exit stops the link (which joins this thread), so the thread is not ended from
    // under its native frames.
    stop_at_exit(self);
    return py::none();
}

// Attempts one item may fail before it is dropped: its own `max_retries` when it carries a
// whole number, else the link's.
long long retries_allowed(py::handle self, py::handle item) {
    py::object own = item.attr("get")("max_retries");
    // A bool counts as an int in Python, so it is excluded; otherwise True would mean one retry.
    // An own value of 0 is respected and means no retry at all.
    if (PyLong_Check(own.ptr()) && !PyBool_Check(own.ptr())) return as_index(own);
    return as_index(py::getattr(self, "max_retries", py::int_(3)));
}

void process_outgoing_queue(py::handle self) {
    // Checked once per item, so a stop takes effect after the current item, and whatever still
    // waits stays in the queue.
    while (truthy(self.attr("running")) && !_Py_IsFinalizing()) {
        leave_if_ending();
        py::object queue = self.attr("outgoing_queue");
        py::object item;
        try {
            item = queue.attr("popleft")();
        } catch (py::error_already_set &e) {
            // An empty deque reports itself by IndexError, which leads to a pause of 10 ms instead
            // of a busy loop. Any other error is passed on and ends this loop.
            if (!e.matches(PyExc_IndexError)) throw;
            sliced_sleep(0.01);
            continue;
        }
        py::object callback = item.attr("get")("callback");
        py::object err;
        bool ok = guarded(
            [&] {
                // A refused send is a failed attempt like an error: it is retried.
                if (!truthy(self.attr("_send_message")(item.attr("get")("sock"), item.attr("get")("message"))))
                    throw py::value_error("message could not be sent");
                // Runs inside the guarded body, so an error raised by the callback takes the same
                // path as a failed send, retry included.
                if (!callback.is_none() && truthy(callback)) callback(true);
            },
            err);
        if (ok) continue;
        py::object ignored;
        // The callback hears of every failed attempt, not just the last one. Its own errors are
        // dropped, so they cannot end the thread.
        if (!callback.is_none() && truthy(callback)) guarded([&] { callback(err); }, ignored);
        long long tries = as_index(item.attr("get")("retry_count", 0));
        // With 3 retries allowed, the counts 0, 1 and 2 put the item back with 1, 2 and 3; the
        // fourth failure finds 3 and drops it. That makes four sends in all.
        if (tries < retries_allowed(self, item)) {
            item[py::str("retry_count")] = tries + 1;
            // Goes to the tail, so items queued behind it are sent first and the original order is
            // not kept.
            queue.attr("append")(item);
        }
    }
}

void check_health(py::handle self) {
    py::object stats = self.attr("message_queue").attr("get_stats")();
    py::object log = logger();
    log.attr("debug")(py::str("[=] Queue stats: " + pystr(stats)));
    long long pending = as_index(stats.attr("get")("pending_count", 0));
    // A count of exactly 100 stays silent; 101 is the first to warn.
    if (pending > 100) log.attr("warning")(py::str("[=] High pending count: " + std::to_string(pending)));
    // The ids are copied before the ping, so an agent whose record disappears during it is still
    // compared with the answers.
    py::list before(py::dict(self.attr("remote_agents")).attr("keys")());
    // One ping reaches every agent once.
    py::object err;
    py::list alive;
    // If the broadcast itself fails, there are no answers to compare, so one warning is logged and
    // no agent is reported as silent.
    if (!guarded([&] { alive = self.attr("broadcast_ping")(); }, err)) {
        log.attr("warning")(py::str("[=] Health check failed: " + pystr(err)));
        return;
    }
    py::dict now(self.attr("remote_agents"));
    for (auto id : before) {
        py::object rec = now.attr("get")(id);
        // An agent still registered without a socket is not reported. One whose record is gone
        // does not count as socketless, so it is reported unless it answered.
        bool socketless = !rec.is_none() && PyDict_Check(rec.ptr()) && rec.attr("get")("sock").is_none();
        if (!alive.contains(id) && !socketless)
            log.attr("warning")(py::str("[=] Agent " + pystr(id) + " not responding"));
    }
}

// Repeats a check every interval while the link runs, waking every 0.1 s to notice a stop.
void health_loop(py::handle self) {
    while (truthy(self.attr("running")) && !_Py_IsFinalizing()) {
        double interval = as_double(self.attr("_health_check_interval"));
        // Counts waits of 0.1 s, rounded down: an interval of 30 gives 300, 0.25 gives 2, and
        // anything below 0.1 gives none. The interval is read again in each round, so a change
        // applies from the next one.
        long long steps = static_cast<long long>(interval * 10.0);
        for (long long i = 0; i < steps; ++i) {
            if (!truthy(self.attr("running"))) return;
            leave_if_ending();
            sliced_sleep(0.1);
        }
        // Asked again after the wait, so a link stopped during the last pause does not start
        // another ping.
        if (!truthy(self.attr("running"))) return;
        py::object err;
        if (!guarded([&] { self.attr("_check_health")(); }, err))
            logger().attr("warning")(py::str("[=] Health check failed: " + pystr(err)));
    }
}

void start_health_checker(py::handle self) {
    // The target is looked up on the link by name, as a bound method, so the running thread also
    // keeps the link object alive.
    py::object thread = module_attr("threading", "Thread")(py::arg("target") = self.attr("_health_check_loop"),
                                                          py::arg("daemon") = true);
    self.attr("_health_thread") = thread;
    thread.attr("start")();
}

// A queue class without dead letters is accepted and answers with an empty list.
py::object dead_letters(py::handle self) {
    py::object queue = self.attr("message_queue");
    if (!py::hasattr(queue, "get_dead_letter_queue")) return py::list();
    return queue.attr("get_dead_letter_queue")();
}

}  // namespace

// Both thread starters and the health loop find their bodies through the names given here, so
// renaming one means changing the matching lookup.
void bind_health(LinkClass &cls) {
    cls.def("start_queue_processor", &start_queue_processor, doc("start_queue_processor(self)"))
        .def("_process_outgoing_queue", &process_outgoing_queue, doc("_process_outgoing_queue(self)"))
        .def("_start_health_checker", &start_health_checker, doc("_start_health_checker(self)"))
        .def("_health_check_loop", &health_loop, doc("_health_check_loop(self)"))
        .def("_check_health", &check_health, doc("_check_health(self)"))
        .def("get_queue_stats", [](py::handle self) { return self.attr("message_queue").attr("get_stats")(); },
             doc("get_queue_stats(self)"))
        .def("get_dead_letter_queue", &dead_letters, doc("get_dead_letter_queue(self)"));
}

}  // namespace cim::link
