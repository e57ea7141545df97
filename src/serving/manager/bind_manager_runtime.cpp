// The runtime half of the async manager's native core: the state views, the task registry,
// the statistics, admission of a start (bootstrap rule, throttle, circuit breaker), the
// resource-gated launch, the stop sequence, the health check with its recovery, and the
// queued submission. The loop thread body, the coroutines and their hand-over to the loop
// live in the thin Python subclass.
//
// Locks: `_lock` (re-entrant) and `_task_lock` (plain) are the interpreter's locks, held
// through PyLockHold, whose acquire waits with the GIL released. No future is cancelled
// while `_task_lock` is held: a cancellation runs completion callbacks that take it again.
#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "core/checks.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/road.hpp"
#include "core/signature.hpp"
#include "core/sliced.hpp"
#include "serving/gateway/manager_core.hpp"
#include "serving/queue/queue_common.hpp"

namespace cim::serving {
namespace {

using gateway::AsyncManagerCore;

py::object state_member(const char *name) { return mod_records().attr("WrapperState").attr(name); }

bool in_state(py::handle self, const char *name) { return same(self.attr("_state"), state_member(name)); }

void set_state(py::handle self, const char *name) {
    PyLockHold hold(self.attr("_lock"));
    self.attr("_state") = state_member(name);
}

py::object float_arg(py::handle v, const char *name) {
    PyObject *o = v.ptr();
    if (PyFloat_Check(o) || PyLong_Check(o) || (PyNumber_Check(o) && !PyComplex_Check(o))) {
        PyObject *f = PyNumber_Float(o);
        if (!f) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(f);
    }
    raise_arg_type(name, "float", v);
}

[[noreturn]] void reraise(const py::object &err) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_runtime(const std::string &msg) {
    PyErr_SetString(PyExc_RuntimeError, msg.c_str());
    throw py::error_already_set();
}

py::module_ threading() { return py::module_::import("threading"); }

// Seconds from which a time-out sets no deadline (about 31 years).
constexpr double kNoDeadlineSeconds = 1e9;

// A time-out as a deadline. One beyond any clock (an infinite time-out, or decades) sets no
// deadline: the wait lasts as long as the work, and no clock or lock is handed a number it
// cannot hold.
class Deadline {
public:
    explicit Deadline(double seconds) : seconds_(std::max(0.0, seconds)) {  // NaN counts as 0
        bounded_ = seconds_ < kNoDeadlineSeconds;
        if (bounded_)
            at_ = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds_));
    }
    bool bounded() const { return bounded_; }
    double seconds() const { return seconds_; }
    // Seconds left; infinity without a deadline.
    double left() const {
        if (!bounded_) return std::numeric_limits<double>::infinity();
        return std::max(0.0, std::chrono::duration<double>(at_ - std::chrono::steady_clock::now()).count());
    }

private:
    double seconds_;
    bool bounded_;
    std::chrono::steady_clock::time_point at_{};
};

// Thread.join within `seconds`; without a bound when there is none.
void join_within(py::handle thread, double seconds) {
    if (seconds < kNoDeadlineSeconds)
        thread.attr("join")(py::arg("timeout") = seconds);
    else
        thread.attr("join")();
}

void sleep_seconds(double s) { sliced_sleep(s); }

// ------------------------------------------------------------------ views and registry

py::object state_text(py::object self) { return self.attr("_state").attr("value"); }

bool is_running(py::object self) { return in_state(self, "RUNNING"); }

py::handle async_task_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> slot;
    return slot.call_once_and_store_result([] { return py::object(mod_records().attr("AsyncTask")); }).get_stored();
}

py::object add_task(py::object self, py::object future, py::object timeout) {
    py::object t = float_arg(timeout, "timeout");
    py::object now = mod_time().attr("time")();
    PyLockHold hold(self.attr("_task_lock"));
    py::object counter = self.attr("_task_counter");
    py::object id = py::reinterpret_steal<py::object>(PyUnicode_FromFormat("[=] task_%S", counter.ptr()));
    if (!id) throw py::error_already_set();
    self.attr("_task_counter") = counter + py::int_(1);
    // Positional in field order (id, future, created_at, callback, timeout).
    self.attr("_pending_tasks")[id] = async_task_class()(id, future, now, py::none(), t);
    return id;
}

void remove_task(py::object self, py::object task_id) {
    exact_str(task_id, "task_id");
    PyLockHold hold(self.attr("_task_lock"));
    py::object tasks = self.attr("_pending_tasks");
    if (PyDict_CheckExact(tasks.ptr())) {
        const int has = PyDict_Contains(tasks.ptr(), task_id.ptr());
        if (has < 0 || (has == 1 && PyDict_DelItem(tasks.ptr(), task_id.ptr()) < 0)) throw py::error_already_set();
    } else {
        tasks.attr("pop")(task_id, py::none());
    }
}

py::dict get_stats(py::object self) {
    PyLockHold hold(self.attr("_lock"));
    py::dict out;
    for (auto item : dict_attr(self, "_stats")) out[item.first] = item.second;
    out["state"] = state_text(self);
    out["pending_tasks"] = py::len(self.attr("_pending_tasks"));
    out["queue_size"] = self.attr("_request_queue").attr("qsize")();
    py::object loop = self.attr("_loop");
    out["loop_running"] = loop.is_none() ? py::object(py::none()) : py::object(py::bool_(truthy(loop.attr("is_running")())));
    py::object beat = self.attr("_last_heartbeat");
    if (truthy(beat))
        out["uptime"] = wall_now() - as_double(beat);
    else
        out["uptime"] = 0;
    return out;
}

bool idle(py::handle self) {
    return py::len(self.attr("_pending_tasks")) == 0 && as_index(self.attr("_request_queue").attr("qsize")()) == 0;
}

bool wait_for_idle(py::object self, py::object timeout) {
    const double limit = as_double(float_arg(timeout, "timeout"));
    const double start = wall_now();
    while (!idle(self) && wall_now() - start < limit) sleep_seconds(0.1);
    return idle(self);
}

// ------------------------------------------------------------------ start

constexpr const char *kThreadRefs[] = {"_thread", "_queue_worker", "_health_thread"};

// No thread of the last run is referenced any more: a finished stop cleared them all.
bool no_thread_refs(py::handle self) {
    for (const char *name : kThreadRefs)
        if (!py::getattr(self, name, py::none()).is_none()) return false;
    return true;
}

bool end_run(py::object self, const Deadline &deadline, bool force);
void request_loop_stop(py::handle loop);

// A launch that a stop overtook gives way: it ends what it started itself (the stop that
// overtook it may have given up waiting for the launch), so the manager ends stopped, or
// stays stopping while a thread of the launch still runs.
bool give_way(py::object self, double seconds) {
    {
        PyLockHold hold(self.attr("_lock"));
        if (!in_state(self, "STOPPING")) return false;
    }
    end_run(self, Deadline(std::max(seconds, 1.0)), true);
    return false;
}

constexpr const char *kStartWhileStopping =
    "[-] Start refused: the manager is stopping (a stop that did not finish is ended by calling stop() again)";

// A start of the manager, under its run lock. `on_demand` is the start a prediction makes
// for itself: it never brings back a manager that was stopped (only start() does).
bool start_impl(py::object self, py::object timeout, py::object method, py::object token, bool recovery,
                bool on_demand = false) {
    py::object levels = mod_records().attr("SecurityLevel");
    if (self.attr("security_level").is(levels.attr("HARDENED"))) {
        // A recovery restarts on the authorisation of the start it replaces.
        const bool carried = recovery && truthy(py::getattr(self, "_start_authorised", py::bool_(false)));
        if (!carried && !truthy(self.attr("_validate_bootstrap_token")(token.is_none() ? py::str("") : token))) {
            log_at("error", "[=] Bootstrap token required for HARDENED security level");
            return false;
        }
    }
    {
        PyLockHold hold(self.attr("_lock"));
        if (in_state(self, "RUNNING") || in_state(self, "STARTING")) {
            log_at("warning", "[=] AsyncWrapper already in state: " + pystr(self.attr("_state")));
            return true;
        }
        // A stop owns the manager until it has ended; a stopped manager starts again only
        // when asked to.
        if (in_state(self, "STOPPING")) {
            log_at("warning", kStartWhileStopping);
            return false;
        }
        if (on_demand && in_state(self, "STOPPED")) return false;
        const double now = wall_now();
        py::object cfg = self.attr("config");
        const double since = now - as_double(self.attr("_last_start_time"));
        py::object interval = float_arg(cfg.attr("min_start_interval"), "min_start_interval");
        if (since < as_double(interval)) {
            log_at("warning", "[-] Start too frequent - need " + pystr(interval) + "s between starts");
            py::dict details;
            details["interval"] = since;
            self.attr("_audit")("start_throttled", details);
            return false;
        }
        if (in_state(self, "ERROR")) {
            py::object failures = py::object(self.attr("_failed_starts")) + py::int_(1);
            self.attr("_failed_starts") = failures;
            if (as_index(failures) > as_index(cfg.attr("max_consecutive_failures"))) {
                log_at("error", "[-] Too many failed starts (" + pystr(failures) + ") - circuit open");
                py::dict details;
                details["failures"] = failures;
                self.attr("_audit")("circuit_open", details);
                return false;
            }
        } else {
            self.attr("_failed_starts") = 0;
        }
        self.attr("_state") = state_member("STARTING");
        self.attr("_last_start_time") = now;
        self.attr("_start_authorised") = true;
    }
    py::object err;
    bool ok = false;
    bool overtaken = false;
    const bool clean = guarded(
        [&] {
            const bool named = !method.is_none() && !(PyUnicode_Check(method.ptr()) && PyUnicode_GET_LENGTH(method.ptr()) == 0);
            print_line("[=] Starting PipelineAsyncManager with method: " + (named ? pystr(method) : std::string("default")));
            self.attr("_start_with_limits")(timeout, py::arg("method") = method);
            PyLockHold hold(self.attr("_lock"));
            // A stop that came during the launch owns the state: the start did not happen.
            if (!in_state(self, "RUNNING")) {
                overtaken = true;
                return;
            }
            self.attr("_last_heartbeat") = wall_now();
            log_at("info", "[=] PipelineAsyncManager started successfully (workers=" + pystr(self.attr("max_workers")) + ")");
            self.cast<AsyncManagerCore &>().start_failure.clear();
            ok = true;
        },
        err);
    const double wait = as_double(float_arg(timeout, "timeout"));
    if (clean) return overtaken ? give_way(self, wait) : ok;
    {
        PyLockHold hold(self.attr("_lock"));
        if (!in_state(self, "STOPPING") && !in_state(self, "STOPPED")) {
            log_at("error", "[-] Failed to start manager: " + pystr(err));
            std::string &failure = self.cast<AsyncManagerCore &>().start_failure;
            if (failure.rfind(pystr(err), 0) != 0) failure = pystr(err);  // keeps the limit's hint
            self.attr("_state") = state_member("ERROR");
            return false;
        }
    }
    return give_way(self, wait);  // a stop overtook it
}

std::recursive_mutex &run_mutex(py::handle self) { return self.cast<AsyncManagerCore &>().run_mu; }

// Holds the manager's run lock: taken at once when free, else waited for with the GIL
// released, at most `seconds` (no bound when negative). The wait tries the lock in short
// sleeps rather than in a timed lock: the thread sanitizer sees every try_lock, not a timed
// one, so it checks each holder of this lock. A wait that is still on when the program ends
// leaves (core/road.hpp) instead of holding the exit up.
class RunHold {
public:
    RunHold(std::recursive_mutex &mu, double seconds) : mu_(mu) {
        if (mu_.try_lock()) {
            held_ = true;
            return;
        }
        using Clock = std::chrono::steady_clock;
        constexpr auto kSlice = std::chrono::milliseconds(2);
        const bool bounded = seconds >= 0;
        const auto until = bounded ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(std::min(seconds, 1e9)))
                                   : Clock::time_point::max();
        MaybeRelease nogil;
        for (;;) {
            if (mu_.try_lock()) {
                held_ = true;
                return;
            }
            leave_if_ending();
            const auto now = Clock::now();
            if (now >= until) return;
            std::this_thread::sleep_for(bounded ? std::min<Clock::duration>(kSlice, until - now) : kSlice);
        }
    }
    ~RunHold() {
        if (held_) mu_.unlock();
    }
    RunHold(const RunHold &) = delete;
    RunHold &operator=(const RunHold &) = delete;
    bool held() const { return held_; }

private:
    std::recursive_mutex &mu_;
    bool held_ = false;
};

bool start(py::object self, py::object timeout, py::object method, py::object bootstrap_token) {
    float_arg(timeout, "timeout");
    exact_str(method, "method", true);
    exact_str(bootstrap_token, "bootstrap_token", true);
    // A start asked for while a stop runs is refused, not queued behind it: the stop is final.
    if (in_state(self, "STOPPING")) {
        log_at("warning", kStartWhileStopping);
        return false;
    }
    // A start in progress, or a stop that began since, ends first (each bounded by its time-out).
    RunHold serialised(run_mutex(self), -1.0);
    return start_impl(self, timeout, method, bootstrap_token, false);
}

// The start a prediction makes for a manager that is not running: refused for a manager
// that is stopping or stopped, also when the stop came after the caller last looked.
bool start_on_demand(py::object self) {
    RunHold serialised(run_mutex(self), -1.0);
    return start_impl(self, py::float_(5.0), py::none(), py::none(), false, true);
}

// Stops a loop from outside its thread; a loop already closed needs nothing.
void request_loop_stop(py::handle loop) {
    if (loop.is_none() || truthy(loop.attr("is_closed")())) return;
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
}

// What lifts a resource limit that refused a start: the setting, its value, and the way a
// library user changes it.
std::string limit_hint(py::handle cfg, const char *field, const char *direction, const char *example) {
    return std::string(" - the limit is config.") + field + " (" + pystr(cfg.attr(field)) + "); " + direction +
           " it on the manager's config (manager.config." + field + " = " + example +
           ", or PipelineAsyncManager(..., config=SecurityConfig(" + field + "=" + example + ")))";
}

void start_with_limits(py::object self, py::object timeout, py::object method) {
    const double wait = as_double(float_arg(timeout, "timeout"));
    py::object err;
    bool stopped_meanwhile = false;
    std::string hint;
    const bool clean = guarded(
        [&] {
            py::module_ psutil = py::module_::import("psutil");
            py::object cfg = self.attr("config");
            // The message gives the sample that refused, not a second one.
            py::object cpu = psutil.attr("cpu_percent")(py::arg("interval") = 1);
            if (as_double(cpu) > as_double(cfg.attr("max_cpu_percent"))) {
                hint = limit_hint(cfg, "max_cpu_percent", "raise", "100");
                raise_runtime("[=] System CPU too high (" + pystr(cpu) + "%)");
            }
            py::object memory = psutil.attr("virtual_memory")();
            if (as_double(memory.attr("percent")) > as_double(cfg.attr("max_memory_percent"))) {
                hint = limit_hint(cfg, "max_memory_percent", "raise", "100");
                raise_runtime("[=] System memory too high (" + pystr(memory.attr("percent")) + "%)");
            }
            py::object disk = psutil.attr("disk_usage")("/");
            const double free_bytes = as_double(disk.attr("free"));
            if (free_bytes < as_double(cfg.attr("min_disk_space_mb")) * 1024.0 * 1024.0) {
                hint = limit_hint(cfg, "min_disk_space_mb", "lower", "0");
                raise_runtime("[=] Insufficient disk space (" +
                                         pyformat(py::float_(free_bytes / 1024.0 / 1024.0), ".0f") + "MB)");
            }
            {
                // A stop that came during the resource checks: nothing is launched.
                PyLockHold hold(self.attr("_lock"));
                if (!in_state(self, "STARTING")) raise_runtime("[-] Manager stopped during start-up");
            }
            // One wake-up event per run: stop sets it, and the worker and monitor of this
            // run end at once instead of finishing their wait.
            self.attr("_stop_event") = threading().attr("Event")();
            py::object thread = threading().attr("Thread")(py::arg("target") = self.attr("_run_event_loop"),
                                                           py::arg("name") = "AsyncLoopThread",
                                                           py::arg("daemon") = true);
            self.attr("_thread") = thread;
            thread.attr("start")();
            const double begin = wall_now();
            // Running means the loop turns: callers hand it coroutines the moment start returns.
            auto loop_turning = [&]() {
                py::object l = self.attr("_loop");
                return !l.is_none() && truthy(l.attr("is_running")());
            };
            while (!loop_turning() && wall_now() - begin < wait) sleep_seconds(0.01);
            py::object loop = self.attr("_loop");
            if (loop.is_none() || !loop_turning()) raise_runtime("[-] Event loop failed to start");
            print_line("[=] Event loop started in " + pyformat(py::float_(wall_now() - begin), ".2f") + "s");
            {
                PyLockHold hold(self.attr("_lock"));
                if (!in_state(self, "STARTING")) {
                    stopped_meanwhile = true;
                } else {
                    self.attr("_state") = state_member("RUNNING");
                    self.attr("_last_heartbeat") = wall_now();
                }
            }
            if (stopped_meanwhile) {
                // The stop did not see this run's loop: end it here and wait for its thread.
                request_loop_stop(loop);
                join_within(thread, wait > 1.0 ? wait : 1.0);
                raise_runtime("[-] Manager stopped during start-up");
            }
            self.attr("_start_queue_worker")(py::arg("method") = method);
            self.attr("_start_health_monitor")();
            bool still_running;
            {
                PyLockHold hold(self.attr("_lock"));
                still_running = in_state(self, "RUNNING");
            }
            if (!still_running) {
                // A stop came while the worker and monitor were starting: its event is set, so
                // they end at once; they are waited for, so none outlives the stop.
                for (const char *name : {"_queue_worker", "_health_thread"}) {
                    py::object t = py::getattr(self, name, py::none());
                    if (!t.is_none()) join_within(t, wait > 1.0 ? wait : 1.0);
                }
                raise_runtime("[-] Manager stopped during start-up");
            }
        },
        err, true);
    if (clean) return;
    bool stopped;
    {
        PyLockHold hold(self.attr("_lock"));
        stopped = in_state(self, "STOPPING") || in_state(self, "STOPPED");
        if (!stopped) self.attr("_state") = state_member("ERROR");
        self.attr("_last_heartbeat") = wall_now();
    }
    // A start that a stop overtook did not fail: it gave way.
    if (stopped) {
        log_at("info", "[-] Start abandoned: " + pystr(err));
    } else {
        log_at("error", "[-] Startup failed due to resource limits: " + pystr(err));
        self.cast<AsyncManagerCore &>().start_failure = pystr(err) + hint;
    }
    reraise(err);
}

// ------------------------------------------------------------------ stop

// Ends the run in place, under the run lock, with the state STOPPING: its pending
// predictions are waited for (unless forced) and then cancelled, its loop is stopped and its
// threads are joined by the deadline. True when nothing of the run is left (state STOPPED);
// false when a thread still runs (the state stays STOPPING and the threads stay referenced,
// so a later stop waits for them again).
bool end_run(py::object self, const Deadline &deadline, bool force) {
    // The event of the run now in place (a start may have replaced it since the first look).
    py::object event = py::getattr(self, "_stop_event", py::none());
    if (!event.is_none()) event.attr("set")();
    log_at("info", "[-] Stopping PipelineAsyncManager...");
    // The idle wait leaves time for the loop and threads to end within the same time-out.
    if (!force) {
        const double idle = deadline.bounded()
                                ? std::max(0.0, deadline.left() - std::min(1.0, deadline.seconds() * 0.2))
                                : std::numeric_limits<double>::infinity();
        // What is on the loop may finish; what is still queued cannot: the queue worker ends
        // once the state has left RUNNING (it is waited for first, so no task is handed over
        // after the wait), and the queue keeps its requests for a later start. A wait for an
        // empty queue would only run out its time (without a deadline, never end).
        const Deadline until(idle);
        py::object worker = self.attr("_queue_worker");
        if (!worker.is_none() && !worker.is(threading().attr("current_thread")()) && truthy(worker.attr("is_alive")()))
            join_within(worker, until.left());
        while (py::len(self.attr("_pending_tasks")) > 0 && until.left() > 0) sleep_seconds(std::min(0.1, until.left()));
    }
    py::object loop = self.attr("_loop");
    if (!loop.is_none() && truthy(loop.attr("is_running")())) {
        py::list tasks(self.attr("_pending_tasks").attr("values")());
        for (auto task : tasks) task.attr("future").attr("cancel")();
        request_loop_stop(loop);
    }
    py::object current = threading().attr("current_thread")();
    std::string still_running;
    for (const char *name : kThreadRefs) {
        py::object t = self.attr(name);
        if (t.is_none() || t.is(current)) continue;
        if (truthy(t.attr("is_alive")())) join_within(t, deadline.left());
        if (truthy(t.attr("is_alive")())) still_running += (still_running.empty() ? "" : ", ") + pystr(t.attr("name"));
    }
    if (!still_running.empty()) {
        // Said, not hidden: the manager stays STOPPING (no start, no prediction).
        log_at("warning", "[-] Stop did not finish within " + pyformat(py::float_(deadline.seconds()), "g") + "s: " +
                              still_running + " still running; call stop() again");
        return false;
    }
    {
        PyLockHold hold(self.attr("_lock"));
        self.attr("_state") = state_member("STOPPED");
        self.attr("_loop") = py::none();
        for (const char *name : kThreadRefs) self.attr(name) = py::none();
    }
    print_line("[=] PipelineAsync Wrapper stopped");
    log_at("info", "[-] PipelineAsync Wrapper stopped");
    return true;
}

bool stop(py::object self, py::object timeout, py::object force) {
    const Deadline deadline(as_double(float_arg(timeout, "timeout")));
    // STOPPING first, so a start in progress sees it and undoes its launch, and no start
    // or prediction begins a run while the stop lasts.
    {
        PyLockHold hold(self.attr("_lock"));
        if (in_state(self, "STOPPED") && no_thread_refs(self)) return true;
        self.attr("_state") = state_member("STOPPING");
    }
    py::object event = py::getattr(self, "_stop_event", py::none());
    if (!event.is_none()) event.attr("set")();
    // Then the run lock: a start in progress finishes undoing, a concurrent stop finishes.
    RunHold serialised(run_mutex(self), deadline.bounded() ? deadline.left() : -1.0);
    if (!serialised.held()) {
        // The launch that holds the lock ends the stop itself when it gives way.
        log_at("warning", "[-] Stop did not finish within " + pyformat(py::float_(deadline.seconds()), "g") +
                              "s: a start or stop of the manager still runs; call stop() again");
        return false;
    }
    {
        PyLockHold hold(self.attr("_lock"));
        // A stop that ran meanwhile (or a launch that gave way) finished the work.
        if (in_state(self, "STOPPED") && no_thread_refs(self)) return true;
        self.attr("_state") = state_member("STOPPING");
    }
    return end_run(self, deadline, truthy(force));
}

// ------------------------------------------------------------------ health

void recover(py::object self) {
    log_at("warning", "[==] Attempting recovery...");
    // A stop that comes first wins: the recovery then finds the manager no longer running.
    RunHold serialised(run_mutex(self), -1.0);
    {
        PyLockHold hold(self.attr("_lock"));
        if (!in_state(self, "RUNNING")) return;
    }
    py::object err;
    if (guarded(
            [&] {
                request_loop_stop(self.attr("_loop"));
                self.attr("stop")();
                sleep_seconds(1.0);
                start_impl(self, py::float_(5.0), py::none(), py::none(), true);
            },
            err))
        return;
    log_at("error", "[-] Recovery failed: " + pystr(err));
    set_state(self, "ERROR");
}

void check_health(py::object self) {
    const double now = wall_now();
    py::object loop = self.attr("_loop");
    if (!loop.is_none() && truthy(loop.attr("is_running")())) {
        self.attr("_last_heartbeat") = now;
    } else if (in_state(self, "RUNNING")) {
        log_at("warning", "[-] Event loop not responding, attempting recovery");
        self.attr("_recover")();
    }
    py::list stuck;
    {
        PyLockHold hold(self.attr("_task_lock"));
        py::dict tasks = self.attr("_pending_tasks");
        for (auto item : tasks) {
            py::handle task = item.second;
            if (now - as_double(task.attr("created_at")) > as_double(task.attr("timeout")) * 2) stuck.append(task);
        }
        for (auto task : stuck) tasks.attr("pop")(task.attr("id"), py::none());
    }
    for (auto task : stuck) {
        log_at("warning", "[-] Cancelling stuck task " + pystr(task.attr("id")));
        task.attr("future").attr("cancel")();
    }
    PyLockHold hold(self.attr("_lock"));
    self.attr("_stats")["queue_size"] = self.attr("_request_queue").attr("qsize")();
}

// ------------------------------------------------------------------ queued submission

py::object refusal(const std::string &text) {
    py::dict d;
    d["error"] = text;
    d["success"] = false;
    return d;
}

py::object predict_async(py::object self, py::object text, py::object test_titles, py::object label_map,
                         py::object rules, py::object callback, py::object api_key, py::object client_ip) {
    if (!test_titles.is_none() && !PyList_CheckExact(test_titles.ptr())) raise_arg_type("test_titles", "list", test_titles);
    if (!label_map.is_none() && !PyDict_CheckExact(label_map.ptr())) raise_arg_type("label_map", "dict", label_map);
    if (!rules.is_none() && !PyList_CheckExact(rules.ptr())) raise_arg_type("rules", "list", rules);
    exact_str(api_key, "api_key", true);
    exact_str(client_ip, "client_ip", true);
    gateway::refuse_when_stopped(self);
    if (!is_running(self)) gateway::start_for_request(self);
    py::str id;
    {
        PyLockHold hold(self.attr("_task_lock"));
        py::object counter = self.attr("_task_counter");
        id = py::str("[=] req_" + pystr(counter));
        self.attr("_task_counter") = counter + py::int_(1);
    }
    // The gates of the blocking road that apply without credentials: the shared rate limit
    // and the input check.
    // The gates of the blocking road, all of them: address policy, rate limit, key, input
    // check and capacity.
    std::string refused;
    py::object clean = text;
    py::object gate_err;
    if (!guarded([&] { gateway::pass_gates(self, api_key, client_ip); }, gate_err)) {
        if (!py::isinstance(gate_err, mod_records().attr("SecurityError"))) reraise(gate_err);
        refused = pystr(gate_err);
    } else if (static_cast<std::int64_t>(py::len(self.attr("_pending_tasks"))) +
                   as_index(self.attr("_request_queue").attr("qsize")()) >=
               as_index(self.attr("config").attr("max_pending_tasks"))) {
        py::dict details;
        details["reason"] = "max_pending_tasks";
        self.attr("_audit")("resource_limit", details, client_ip);
        refused = "[--] Server at capacity - too many pending requests";
    } else {
        py::object err;
        const bool ok = guarded(
            [&] { clean = self.attr("sanitizer").attr("sanitize_text")(text, self.attr("config").attr("max_text_length")); },
            err);
        if (!ok) {
            if (!py::isinstance(err, mod_records().attr("SecurityError"))) reraise(err);
            refused = pystr(err);
            py::dict details;
            details["reason"] = refused;
            const Py_ssize_t n = PyObject_Length(text.ptr());
            if (n < 0) PyErr_Clear();
            details["original_length"] = n < 0 ? py::object(py::none()) : py::object(py::int_(n));
            self.attr("_audit")("input_rejected", details);
        }
    }
    if (!refused.empty()) {
        print_line(refused);
        if (truthy(callback)) callback(refusal(refused));
        return id;
    }
    print_line("[===] request Queued... ");
    py::dict request;
    request["id"] = id;
    request["text"] = clean;
    request["test_titles"] = test_titles;
    request["label_map"] = label_map;
    request["rules"] = rules;
    request["callback"] = callback;
    py::object err;
    if (!guarded([&] { self.attr("_request_queue").attr("put_nowait")(request); }, err)) {
        if (!py::isinstance(err, py::module_::import("queue").attr("Full"))) reraise(err);
        log_at("warning", "[=] Request queue full, rejecting request " + pystr(id));
        if (truthy(callback)) callback(refusal("queue_full"));
    }
    return id;
}

void bind_manager_runtime(py::module_ &m) {
    auto cls = gateway::manager_class(m);
    cls.def_property_readonly("state", road_accessor(&state_text));
    cls.def_property_readonly("is_running", road_accessor(&is_running));
    cls.def("_add_task", &add_task, py::arg("future"), py::arg("timeout"), cim::doc("_add_task(self, future, timeout)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_remove_task", &remove_task, py::arg("task_id"), cim::doc("_remove_task(self, task_id)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("get_stats", &get_stats, cim::doc("get_stats(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("wait_for_idle", &wait_for_idle, py::arg("timeout") = 30.0, cim::doc("wait_for_idle(self, timeout=30.0)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("start", &start, py::arg("timeout") = 5.0, py::arg("method") = py::none(),
            py::arg("bootstrap_token") = py::none(),
            cim::doc("start(self, timeout=5.0, method=None, bootstrap_token=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("_start_with_limits", &start_with_limits, py::arg("timeout"), py::arg("method") = py::none(),
            cim::doc("_start_with_limits(self, timeout, method=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("stop", &stop, py::arg("timeout") = 10.0, py::arg("force") = false,
            cim::doc("stop(self, timeout=10.0, force=False)"), py::call_guard<cim::NativeRoad>());
    cls.def("_check_health", &check_health, cim::doc("_check_health(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_recover", &recover, cim::doc("_recover(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("predict_async", &predict_async, py::arg("text"), py::arg("test_titles") = py::none(),
            py::arg("label_map") = py::none(), py::arg("rules") = py::none(), py::arg("callback") = py::none(),
            py::kw_only(), py::arg("api_key") = py::none(), py::arg("client_ip") = py::none(),
            py::call_guard<NativeRoad>(),
            cim::doc("predict_async(self, text, test_titles=None, label_map=None, rules=None, callback=None, *, "
                     "api_key=None, client_ip=None)"));
    m.def("_float_arg", [](py::handle v, const std::string &name) { return float_arg(v, name.c_str()); },
          py::arg("value"), py::arg("name"),
          cim::doc("_float_arg(value, name)", "A float argument: numbers converted, others refused."),
          py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2800, bind_manager_runtime);

}  // namespace
}  // namespace cim::serving

namespace cim::gateway {

void start_for_request(py::handle self) {
    if (cim::serving::start_on_demand(py::reinterpret_borrow<py::object>(self))) return;
    // A stop came first: the request is refused as on a stopped manager.
    refuse_when_stopped(self);
}

}  // namespace cim::gateway
