// The worker pool's native core `_WorkerPoolCore`: construction, the per-worker records,
// the error budget with its back-off, the pool's log lines and the health snapshot. The
// worker coroutines live in the thin subclass WorkerPool.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/queue/queue_common.hpp"

namespace cim::serving {
namespace {

// Carries no data: the pool's state lives in Python attributes on the instance, which
// py::dynamic_attr in the binding makes possible, so the Python subclass can read and rebind it.
struct WorkerPoolCore {};

// Both integer conversions run before anything is allocated, so a refused argument raises with no
// attribute set.
void init_pool(py::detail::value_and_holder &v_h, py::object result_queue, py::object num_workers,
               py::object max_consecutive_errors) {
    py::object workers = int_arg(num_workers, "num_workers");
    py::object budget = int_arg(max_consecutive_errors, "max_consecutive_errors");
    v_h.value_ptr() = new WorkerPoolCore();
    // Registers the instance and builds its holder at once; pybind11's dispatcher would do this
    // only after the constructor function returns.
    v_h.type->init_instance(v_h.inst, nullptr);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("result_queue") = result_queue;
    self.attr("num_workers") = workers;
    self.attr("_workers") = py::list();
    self.attr("_running") = false;
    self.attr("_start_lock") = py::module_::import("asyncio").attr("Lock")();
    self.attr("max_consecutive_errors") = budget;
    // A negative count gives empty record lists, while the attribute keeps the number as passed:
    // num_workers=-2 stores -2 and makes no slots.
    const std::int64_t n = std::max<std::int64_t>(0, as_index(workers));
    py::list counts, active;
    for (std::int64_t i = 0; i < n; ++i) {
        counts.append(0);
        // get_health subtracts this from the clock, so until _reset_workers stamps a real time a
        // slot's idle figure is the whole clock reading.
        active.append(0.0);
    }
    self.attr("_worker_error_counts") = counts;
    self.attr("_worker_last_active") = active;
}

// Fresh per-worker records for a start: no errors, all active now.
void reset_workers(py::object self) {
    // The count is read from the instance again, so a num_workers rebound since construction sizes
    // the new lists. They replace the old ones instead of editing them.
    const std::int64_t n = std::max<std::int64_t>(0, as_index(self.attr("num_workers")));
    py::float_ now(wall_now());
    py::list counts, active;
    for (std::int64_t i = 0; i < n; ++i) {
        counts.append(0);
        active.append(now);
    }
    self.attr("_worker_error_counts") = counts;
    self.attr("_worker_last_active") = active;
}

// A failure outside the prediction: count it, log it, and answer the pause before the next
// try, or None when the worker has spent its budget.
py::object count_error(py::object self, py::object worker_idx, py::object consecutive, py::object error) {
    // The streak is counted by the caller: this method stores the number it is given and adds
    // nothing to it. The worker needs an existing slot in _worker_error_counts, or the list
    // assignment raises.
    const std::int64_t idx = as_index(worker_idx);
    const std::int64_t n = as_index(consecutive);
    self.attr("_worker_error_counts")[py::int_(idx)] = consecutive;
    const std::int64_t budget = as_index(self.attr("max_consecutive_errors"));
    const std::string who = "[=] Worker " + std::to_string(idx);
    log_at("error", who + " error (" + std::to_string(n) + "/" + std::to_string(budget) + "): " + pystr(error));
    // Reaching the budget already stops the worker. With a budget of 10, the ninth failure in a
    // row still gets a pause and the tenth returns None.
    if (n >= budget) {
        log_at("error", "[!!] Worker " + std::to_string(idx) + " exceeded " + std::to_string(budget) +
                            " consecutive errors \xe2\x80\x94 stopping this worker to avoid runaway resource use. "
                            "Pool now running with reduced capacity.");
        return py::none();
    }
    // 0.1 s doubled per failure, capped at 5 s; the exponent is capped too, so a long
    // streak never overflows the power.
    const double backoff = std::min(0.1 * std::pow(2.0, static_cast<double>(std::min<std::int64_t>(n, 64))), 5.0);
    // In seconds, n=1 gives 0.1 * 2 = 0.2, n=3 gives 0.8 and n=5 gives 3.2; n=6 would give 6.4 and
    // is held at 5.
    return py::float_(backoff);
}

// Logs only: a timeout leaves the worker's error count and last-active time as they are.
void log_timeout(py::object worker_idx, py::object request_id) {
    log_at("warning", "[!] Worker " + pystr(worker_idx) + ": request " + pystr(request_id) +
                          " timed out after 30s. The underlying OS thread may still be running in the background "
                          "(Python threads cannot be forcibly cancelled) \xe2\x80\x94 consider making predict_func "
                          "more responsive to avoid thread buildup.");
}

py::dict get_health(py::object self) {
    // Read once, so the idle times of one snapshot are measured against the same instant.
    const double now = wall_now();
    long active = 0, dead = 0;
    // A task whose done() is true counts as dead however it ended; the others count as active.
    for (auto task : self.attr("_workers")) {
        if (truthy(task.attr("done")()))
            ++dead;
        else
            ++active;
    }
    py::dict out;
    out["num_workers"] = self.attr("num_workers");
    out["active_workers"] = active;
    out["dead_workers"] = dead;
    // A copy, so later failures do not change a snapshot already handed out.
    out["worker_error_counts"] = py::list(self.attr("_worker_error_counts"));
    py::list idle;
    py::object round = mod_builtins().attr("round");
    // Python's own round to one decimal: 10.26 seconds of idling is reported as 10.3.
    for (auto t : self.attr("_worker_last_active")) idle.append(round(py::float_(now - as_double(t)), 1));
    out["worker_idle_seconds"] = idle;
    out["is_running"] = self.attr("_running");
    return out;
}

void bind_worker_pool(py::module_ &m) {
    py::class_<WorkerPoolCore> cls(m, "_WorkerPoolCore", py::dynamic_attr());
    cls.def("__init__", &init_pool, py::detail::is_new_style_constructor(), py::arg("result_queue"),
            py::arg("num_workers") = 4, py::arg("max_consecutive_errors") = 10,
            cim::doc("__init__(self, result_queue, num_workers=4, max_consecutive_errors=10)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_reset_workers", &reset_workers, cim::doc("_reset_workers(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_count_error", &count_error, py::arg("worker_idx"), py::arg("consecutive"), py::arg("error"),
            cim::doc("_count_error(self, worker_idx, consecutive, error)"), py::call_guard<cim::NativeRoad>());
    // Static because it needs no pool state; Python code may call it on the class or on an
    // instance.
    cls.def_static("_log_timeout", &log_timeout, py::arg("worker_idx"), py::arg("request_id"),
                   cim::doc("_log_timeout(worker_idx, request_id)"), py::call_guard<cim::NativeRoad>());
    cls.def("get_health", &get_health, cim::doc("get_health(self)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2702, bind_worker_pool);

}  // namespace
}  // namespace cim::serving
