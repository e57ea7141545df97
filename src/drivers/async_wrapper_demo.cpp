// The async prediction manager demonstration: a PRODUCTION manager keyed with the
// demonstration master key, used as a context manager, under error handling, and with
// queued requests until it is idle. Every collaborator is read from the package namespace
// when it is used, so a host (or a test) may replace it.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/payload.hpp"
#include "core/pyutil.hpp"
#include "core/sliced.hpp"
#include "drivers/drivers.hpp"

#include "drivers/demo_data.hpp"

namespace cim::drivers {
namespace {

using namespace pybind11::literals;

// A manager refuses a start that comes too soon after the previous one, and one while the
// machine is too busy; the demonstration asks again once a second, ten times at most. Before
// each ask it waits out the manager's own interval since its last start (when the manager
// tells it), so the demonstration never trips that throttle itself.
void wait_out_start_interval(py::handle wrapper) {
    py::object last = py::getattr(wrapper, "_last_start_time", py::none());
    py::object config = py::getattr(wrapper, "config", py::none());
    py::object interval = config.is_none() ? py::none() : py::getattr(config, "min_start_interval", py::none());
    if (last.is_none() || interval.is_none()) return;
    py::object time = py::module_::import("time");
    const double left = as_double(interval) - (as_double(time.attr("time")()) - as_double(last));
    if (left > 0) time.attr("sleep")(left + 0.05);
}

void start_when_allowed(py::handle wrapper) {
    py::object start = wrapper.attr("start");
    wait_out_start_interval(wrapper);
    for (int retries = 0; !truthy(start("method"_a = "Transformer_included")) && retries < 10; ++retries) {
        py::module_::import("time").attr("sleep")(1);
        wait_out_start_interval(wrapper);
    }
}

// The with-statement over a manager: __exit__ sees the exception that ends the block and
// may suppress it by returning true, as the interpreter's own with-statement does.
template <typename Body>
void with_manager(py::handle cm, Body &&body) {
    py::object type = py::reinterpret_borrow<py::object>(py::type::handle_of(cm));
    py::object exit = type.attr("__exit__");
    py::object entered = type.attr("__enter__")(cm);
    try {
        body(entered);
    } catch (py::error_already_set &e) {
        // An error raised natively may carry no traceback yet.
        py::object trace = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::none();
        if (!truthy(exit(cm, e.type(), e.value(), trace))) throw;
        return;
    } catch (...) {
        exit(cm, py::none(), py::none(), py::none());
        throw;
    }
    exit(cm, py::none(), py::none(), py::none());
}

}  // namespace

void initiate_prediction_usage(py::object pipeline, py::object manager, py::object predict_wrapper,
                               py::object test_titles, py::object label_map, py::object rules, py::object X,
                               py::object y) {
    (void)manager;
    py::object api_key = demo_master_key();
    with_manager(predict_wrapper, [&](py::object wrapper) {
        print_line("[==] Initiating regular prediction");
        wrapper.attr("predict")("texts"_a = prediction_payload(test_titles, label_map, rules, X, y, true),
                                "timeout"_a = pipeline.attr("timeout"), "retries"_a = py::none(),
                                "api_key"_a = api_key, "client_ip"_a = py::none());

        // The advanced coroutine must run on the manager's own loop.
        py::object coro = wrapper.attr("advanced_predict_async_await")(
            test_titles, label_map, rules, "X"_a = X, "y"_a = y, "use_transformer"_a = true, "agent_id"_a = "01",
            "timeout"_a = 30.0);
        // Never scheduled coroutines are closed, so they are not reported as never awaited.
        auto close = [&] {
            if (py::hasattr(coro, "close")) coro.attr("close")();
        };
        py::object loop = wrapper.attr("_loop");
        // A manager that could not start has no loop: say so rather than fail inside asyncio.
        if (loop.is_none() || !truthy(loop.attr("is_running")())) {
            close();
            PyErr_SetString(PyExc_RuntimeError, "[-] Event loop not available");
            throw py::error_already_set();
        }
        py::object future;
        try {
            future = py::module_::import("asyncio").attr("run_coroutine_threadsafe")(coro, loop);
        } catch (py::error_already_set &) {
            close();
            throw;
        }
        py::object result = sliced_result(future);
        print_line("Async result:  " + pystr(result));

        print_line("[==] Initiating advanced batch prediction");
        wrapper.attr("advanced_batch_prediction")(test_titles, label_map, rules, "X"_a = py::none(),
                                                  "y"_a = py::none(), "api_key"_a = api_key,
                                                  "client_ip"_a = py::none());
    });
}

void initiate_with_retries(py::object pipeline, py::object manager, py::object wrapper, py::object test_titles,
                           py::object label_map, py::object rules, py::object X, py::object y) {
    (void)pipeline;
    py::object err;
    try {
        const bool done = guarded(
            [&] {
                start_when_allowed(wrapper);
                py::object result = wrapper.attr("predict")(
                    "texts"_a = prediction_payload(test_titles, label_map, rules, X, y, true), "timeout"_a = 60,
                    "retries"_a = py::none(), "api_key"_a = demo_master_key());
                py::tuple advanced = unpack(wrapper.attr("advanced_prediction_method")(
                                                manager, test_titles, label_map, rules, "X"_a = X, "y"_a = y,
                                                "method"_a = "Transformer_included"),
                                            3);
                print_line("[=] Result after retries: " + pystr(result));
                print_line("[=] Advanced Result: " + pystr(advanced[1]) + " || (" + pyformat(advanced[2], ".1%") + ")");
            },
            err);
        if (!done) print_line("[!] Failed after retries: " + pystr(err));
    } catch (...) {
        wrapper.attr("stop")();
        throw;
    }
    wrapper.attr("stop")();
}

namespace {

// What the queued requests of one run came to: their callbacks arrive on the manager's
// threads (a refusal at once, on the caller's), so the tally has its own lock and the
// caller waits for it with the GIL released.
struct Tally {
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0;
    int refused = 0;
    std::string first_reason;  // the first refusal's text, as the manager gave it
};

// A refusal or failure reaches a callback as {"error": ..., "success": False}; anything
// else is the prediction itself.
void record_outcome(Tally &tally, py::handle outcome) {
    std::string reason;
    bool failed = false;
    if (PyDict_Check(outcome.ptr())) {
        py::dict d = py::reinterpret_borrow<py::dict>(outcome);
        if (d.contains("success") && !truthy(d["success"])) {
            failed = true;
            reason = d.contains("error") ? pystr(d["error"]) : std::string("no reason given");
        }
    }
    std::lock_guard<std::mutex> hold(tally.mu);
    ++tally.answered;
    if (failed && tally.refused++ == 0) tally.first_reason = reason;
    tally.cv.notify_all();
}

// The manager's own key: the one it was built with (the demonstration's master key here).
py::object key_of(py::handle wrapper) {
    py::object key = py::getattr(wrapper, "_default_api_key", py::none());
    return PyUnicode_Check(key.ptr()) && PyUnicode_GET_LENGTH(key.ptr()) > 0 ? key : py::object(demo_master_key());
}

}  // namespace

void initiate_graceful_shutdown(py::object pipeline, py::object wrapper) {
    (void)pipeline;
    constexpr int kRequests = 10;
    start_when_allowed(wrapper);
    auto tally = std::make_shared<Tally>();
    py::cpp_function callback([tally](py::object outcome) { record_outcome(*tally, outcome); },
                              py::call_guard<cim::NativeRoad>());
    py::object api_key = key_of(wrapper);
    for (int i = 0; i < kRequests; ++i)
        wrapper.attr("predict_async")("[=] Request " + std::to_string(i), "callback"_a = callback, "api_key"_a = api_key);
    const bool idle = truthy(wrapper.attr("wait_for_idle")("timeout"_a = 30));
    int refused;
    std::string reason;
    {
        // A request leaves the manager's task table just before its callback runs: once the
        // manager reports outcomes at all, the last ones are waited for briefly.
        MaybeRelease nogil;
        std::unique_lock<std::mutex> hold(tally->mu);
        if (idle && tally->answered > 0)
            tally->cv.wait_for(hold, std::chrono::seconds(2), [&] { return tally->answered >= kRequests; });
        refused = tally->refused;
        reason = tally->first_reason;
    }
    if (refused > 0)
        print_line("[!] " + std::to_string(refused) + " of " + std::to_string(kRequests) +
                   " requests refused or failed: " + reason);
    else if (idle)
        print_line("[+] All requests completed");
    else
        print_line("[!] Some requests still pending");
    wrapper.attr("stop")();
}

void async_wrapper_test(py::object pipeline, py::object prediction_manager, py::object test_titles,
                        py::object label_map, py::object rules, py::object X, py::object y) {
    print_banner("\xf0\x9f\x94\xae = TESTING ASYNCHRONOUS PREDICTION WRAPPER = ");
    py::object api_key = demo_master_key();
    py::object config = pkg_attr("SecurityConfig")(
        "max_text_length"_a = 10000, "max_queue_size"_a = 100, "rate_limit_requests"_a = 60, "require_api_key"_a = true,
        "max_pending_tasks"_a = 50, "request_timeout"_a = 30.0, "allowed_ips"_a = py::list(),
        "blocklisted_ips"_a = py::list(), "require_bootstrap_auth"_a = false);
    py::object wrapper = pkg_attr("PipelineAsyncManager")(
        pipeline, prediction_manager, "config"_a = config, "state_file"_a = py::none(),
        "security_level"_a = pkg_attr("SecurityLevel").attr("PRODUCTION"), "api_key"_a = api_key, "max_workers"_a = 4,
        "task_timeout"_a = 30, "max_retries"_a = 3);
    // The demonstration shares the machine with whatever else runs there: a busy machine is
    // no reason for it to refuse its start (that admission check is for deployments). The
    // limit is lifted on the settings the manager uses.
    py::object settings = py::getattr(wrapper, "config", py::none());
    if (!settings.is_none() && py::hasattr(settings, "max_cpu_percent")) settings.attr("max_cpu_percent") = 100.0;
    start_when_allowed(wrapper);
    py::module_ logging = py::module_::import("logging");
    logging.attr("basicConfig")("level"_a = logging.attr("INFO"));
    pkg_attr("initiate_prediction_usage")(pipeline, prediction_manager, wrapper, test_titles, label_map, rules, X, y);
    pkg_attr("initiate_with_retries")(pipeline, prediction_manager, wrapper, test_titles, label_map, rules, X, y);
    pkg_attr("initiate_graceful_shutdown")(pipeline, wrapper);
    print_line("\n\xe2\x9c\x85 Asynchronous prediction wrapper test completed successfully.");
}

}  // namespace cim::drivers
