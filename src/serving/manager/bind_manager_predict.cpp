// The async manager's secured blocking predict: the autonomy switch, the gates, the input
// check (on copies: the caller's objects are never changed, and the roads receive the
// checked texts), the capacity check, the attempts with their statistics and audit
// records. Every refusal and final failure is printed and answered with None.
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/answers.hpp"
#include "core/console.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/road.hpp"
#include "core/signature.hpp"
#include "pipeline/facade/records.hpp"
#include "pipeline/pipeline_class.hpp"
#include "serving/gateway/manager_core.hpp"
#include "serving/queue/queue_common.hpp"

namespace cim::serving {
namespace {

using gateway::AsyncManagerCore;

constexpr std::size_t kPreviewChars = 100;

py::object security_error() { return mod_records().attr("SecurityError"); }

[[noreturn]] void raise_py(PyObject *type, const std::string &msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

[[noreturn]] void reraise(const py::object &err) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(err.ptr())), err.ptr());
    throw py::error_already_set();
}

const char *kPayloadKeys[] = {"test_titles", "label_map", "rules", "X", "y"};

bool full_payload(py::handle texts) {
    if (!PyDict_Check(texts.ptr())) return false;
    for (const char *k : kPayloadKeys)
        if (!texts.contains(k)) return false;
    return true;
}

// One text through the sanitiser (SecurityError for a non-text or an over-long text).
py::object clean_text(py::handle self, py::handle text) {
    return self.attr("sanitizer").attr("sanitize_text")(text, self.attr("config").attr("max_text_length"));
}

// A sequence of texts or (text, label) pairs as a new list of checked texts; with
// keep_labels a pair stays a pair around its checked text.
py::list clean_items(py::handle self, py::handle items, bool keep_labels) {
    py::list out;
    for (auto item : items) {
        if (PyTuple_Check(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) > 0) {
            py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
            py::object text = clean_text(self, pair[0]);
            if (keep_labels) {
                py::list rebuilt;
                rebuilt.append(text);
                for (std::size_t i = 1; i < pair.size(); ++i) rebuilt.append(pair[i]);
                out.append(py::tuple(rebuilt));
            } else {
                out.append(text);
            }
        } else {
            out.append(clean_text(self, item));
        }
    }
    if (py::len(out) == 0) raise_security_error("[==] Input validation failed - empty text");
    return out;
}

// The input as the roads receive it: checked copies.
py::object check_input(py::handle self, py::handle texts) {
    if (PyDict_Check(texts.ptr())) {
        py::dict copy = py::reinterpret_steal<py::dict>(PyDict_Copy(texts.ptr()));
        if (!copy) throw py::error_already_set();
        if (copy.contains("test_titles")) {
            py::object titles = copy["test_titles"];
            if (PyList_Check(titles.ptr()) || PyTuple_Check(titles.ptr())) {
                if (py::len(titles) > 0) self.attr("sanitizer").attr("validate_batch_size")(py::int_(py::len(titles)));
                copy["test_titles"] = clean_items(self, titles, true);
            } else {
                copy["test_titles"] = clean_text(self, titles);
            }
        } else if (!full_payload(texts)) {
            raise_security_error("[==] Input validation failed - empty text");
        }
        return copy;
    }
    if (PyList_Check(texts.ptr()) || PyTuple_Check(texts.ptr())) {
        // The plain road answers one text: the first of a list or tuple (each is checked).
        // predict_batch answers every text of a list.
        if (py::len(texts) > 0) self.attr("sanitizer").attr("validate_batch_size")(py::int_(py::len(texts)));
        py::list checked = clean_items(self, texts, false);
        return checked[0];
    }
    // A text with no word is answered (by the row that favours no class), as every road does.
    return clean_text(self, texts);
}

std::string preview(py::handle texts) {
    py::object text = py::str(texts);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n <= static_cast<Py_ssize_t>(kPreviewChars)) return pystr(text);
    return pystr(text[py::slice(0, static_cast<Py_ssize_t>(kPreviewChars), 1)]);
}

// A security refusal or a refused input (a type or value error) inside a road is final:
// trying again cannot change it.
bool final_error(const py::object &err) {
    return py::isinstance(err, security_error()) || PyErr_GivenExceptionMatches(err.ptr(), PyExc_TypeError) ||
           PyErr_GivenExceptionMatches(err.ptr(), PyExc_ValueError);
}

void add_stat(py::handle self, const char *key) {
    PyLockHold hold(self.attr("_lock"));
    py::object stats = self.attr("_stats");
    py::object current = stats.attr("get")(key, 0);
    stats[py::str(key)] = current + py::int_(1);
}

// The failure of a request the program's exit ended: a RuntimeError that says so (with what
// failed), so that no caller takes it for a fault of the request and none tries it again.
py::object ending_error(const py::object &err) {
    const std::string text = pystr(err);
    if (PyErr_GivenExceptionMatches(err.ptr(), PyExc_RuntimeError) && text.rfind(kEnding, 0) == 0) return err;
    try {
        raise_ending("request abandoned (" + text + ")");
    } catch (py::error_already_set &ended) {
        return ended.value();
    }
}

[[noreturn]] void ending_failure(const py::object &err) { reraise(ending_error(err)); }

void audit_failure(py::handle self, const std::string &error, py::handle texts, py::handle client_ip) {
    py::dict details;
    details["error"] = error;
    details["text_preview"] = preview(texts);
    self.attr("_audit")("prediction_failed", details, client_ip);
}

}  // namespace
}  // namespace cim::serving

namespace cim::gateway {

void refuse_when_stopped(py::handle self) {
    py::object states = cim::serving::mod_records().attr("WrapperState");
    py::object state = self.attr("_state");
    if (cim::serving::same(state, states.attr("STOPPED")) || cim::serving::same(state, states.attr("STOPPING"))) {
        PyErr_SetString(PyExc_RuntimeError, "[-] Manager is stopped: call start() before predicting");
        throw py::error_already_set();
    }
}

// The rate-limit identity of a caller who holds a valid key: the key's fingerprint. Such a
// caller cannot escape its limit by naming another address; others are counted by the
// address they give (or together, when they give none).
py::object rate_identity(py::handle self, py::handle api_key, py::handle client_ip, bool is_admin) {
    std::string digest;
    if (absent(api_key) || !text_digest(api_key, digest)) return py::reinterpret_borrow<py::object>(client_ip);
    bool known = is_admin || is_default_key(self, api_key);
    if (!known) known = truthy(self.attr("api_key_manager").attr("validate_key")(api_key));
    if (!known) return py::reinterpret_borrow<py::object>(client_ip);
    return py::str("key:" + digest.substr(0, 16));
}

void pass_gates(py::handle self, py::handle api_key, py::handle client_ip) {
    const bool is_admin = !api_key.is_none() && truthy(self.attr("_is_admin_token")(api_key));
    // A caller that names no address is "unknown" to the gates; an empty text is a named
    // address that is none, and the address policy refuses it.
    py::object ip_text = client_ip.is_none() ? py::object(py::str("unknown")) : py::reinterpret_borrow<py::object>(client_ip);
    if (!truthy(self.attr("_check_ip_allowed")(ip_text, py::arg("is_admin") = is_admin)))
        raise_security_error("[==] IP not allowed: " + pyrepr(ip_text) + " refused, " +
                             ip_refusal_reason(self, ip_text, is_admin));
    if (!truthy(self.attr("_check_rate_limit")(rate_identity(self, api_key, client_ip, is_admin), py::arg("is_admin") = is_admin))) {
        py::object cfg = self.attr("config");
        raise_security_error("[==] Rate limit exceeded: at most " +
                             pystr(is_admin ? cfg.attr("admin_rate_limit") : cfg.attr("rate_limit_requests")) +
                             " requests per minute for this caller");
    }
    py::object key = api_key.is_none() ? py::object(py::str("")) : py::reinterpret_borrow<py::object>(api_key);
    if (!truthy(self.attr("_authenticate")(key, py::arg("client_ip") = client_ip, py::arg("is_admin") = is_admin))) {
        if (absent(api_key))
            raise_security_error(
                "[==] Authentication failed: no API key given. Pass api_key= on the call: the key given to "
                "PipelineAsyncManager(..., api_key=...), the one it generated, or one issued by its api_key_manager");
        raise_security_error("[==] Authentication failed: the API key given is not one this manager accepts");
    }
}

}  // namespace cim::gateway

namespace cim::serving {
namespace {

// No console prompt or feedback dialogue may block a caller of the manager.
void go_autonomous(py::handle self) {
    py::object pipeline = self.attr("pipeline");
    if (!truthy(pipeline.attr("autonomous"))) {
        print_line("[=+=] Initiating Autonomous prediction handling...");
        pipeline.attr("autonomous") = true;
        pipeline.attr("ensemble").attr("explainer").attr("supervised_learning") = false;
    }
}

void audit_rejected_input(py::handle self, const py::object &err, py::handle texts, py::handle client_ip) {
    py::dict details;
    details["reason"] = py::str(err);
    const Py_ssize_t n = PyObject_Length(texts.ptr());
    if (n < 0) PyErr_Clear();
    details["original_length"] = n < 0 ? py::object(py::none()) : py::object(py::int_(n));
    self.attr("_audit")("input_rejected", details, client_ip);
}

// The capacity check: refused (audited) when the in-flight tasks reach the bound.
void check_capacity(py::handle self, py::handle client_ip) {
    bool full;
    {
        PyLockHold hold(self.attr("_task_lock"));
        full = static_cast<std::int64_t>(py::len(self.attr("_pending_tasks"))) >=
               as_index(self.attr("config").attr("max_pending_tasks"));
    }
    if (full) {
        py::dict details;
        details["reason"] = "max_pending_tasks";
        self.attr("_audit")("resource_limit", details, client_ip);
        raise_security_error("[--] Server at capacity - too many pending requests");
    }
}

// A manager that is not running is started for the request; a caller arriving while another
// thread starts it waits (bounded) for that start to finish before handing the loop work.
void ensure_started(py::handle self, const char *failure) {
    if (truthy(self.attr("is_running"))) return;
    gateway::start_for_request(self);
    py::object starting = pkg_attr("WrapperState").attr("STARTING");
    for (int i = 0; i < 1000 && py::object(self.attr("_state")).equal(starting); ++i) {
        MaybeRelease nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (truthy(self.attr("is_running"))) return;
    // The reason of the start that failed, not the throttle that keeps the next one back.
    const std::string &why = py::reinterpret_borrow<py::object>(self).cast<AsyncManagerCore &>().start_failure;
    raise_py(PyExc_RuntimeError, why.empty() ? std::string(failure) : std::string(failure) + ": " + why);
}

py::object run(py::object self, py::object texts, py::object timeout, py::object retries, py::object api_key,
               py::object client_ip, py::object method) {
    go_autonomous(self);
    gateway::refuse_when_stopped(self);
    gateway::pass_gates(self, api_key, client_ip);
    py::object input;
    {
        py::object err;
        if (!guarded([&] { input = check_input(self, texts); }, err, true)) {
            if (py::isinstance(err, security_error())) audit_rejected_input(self, err, texts, client_ip);
            reraise(err);
        }
    }
    check_capacity(self, client_ip);
    ensure_started(self, "[-] AsyncWrapper not running and failed to start");
    py::object t = truthy(timeout) ? timeout : py::object(self.attr("default_timeout"));
    const double limit = as_double(t);
    py::float_ limit_obj(limit);
    const std::int64_t attempts = as_index(truthy(retries) ? retries : py::object(self.attr("max_retries")));
    add_stat(self, "total_requests");
    const double start_time = wall_now();
    const bool advanced = pystr(method) == "advanced" && full_payload(input);
    for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
        // A stop that came meanwhile ends the request: a further attempt would find no loop.
        if (attempt > 0) gateway::refuse_when_stopped(self);
        py::object result;
        py::object err;
        const bool ok = guarded(
            [&] {
                if (advanced) {
                    result = self.attr("_advanced_predict_sync")(
                        input["test_titles"], input["label_map"], input["rules"], input["X"], input["y"],
                        input.attr("get")("agent_id", "default"), input.attr("get")("use_transformer", false),
                        limit_obj);
                } else {
                    result = self.attr("_predict_sync")(input, limit_obj);
                }
            },
            err, true);
        const std::string numbers = std::to_string(attempt + 1) + "/" + std::to_string(attempts);
        if (ok) {
            const double elapsed = wall_now() - start_time;
            PyLockHold hold(self.attr("_lock"));
            py::object stats = self.attr("_stats");
            stats["successful_requests"] = py::object(stats.attr("get")("successful_requests", 0)) + py::int_(1);
            stats["avg_response_time"] = 0.1 * elapsed + 0.9 * as_double(stats.attr("get")("avg_response_time", 0.0));
            return result;
        }
        if (shutdown_begun()) ending_failure(err);
        const bool last = attempt + 1 >= attempts;
        if (py::isinstance(err, mod_builtins().attr("TimeoutError"))) {
            log_at("warning", "[-] Request timed out (attempt " + numbers + ")");
            add_stat(self, "timed_out_requests");
            audit_failure(self, "Request timed out", input, client_ip);
            if (last) raise_py(PyExc_TimeoutError, "[-] Prediction timed out after " + pyrepr(limit_obj) + "s");
            continue;
        }
        log_at("warning", "[-] Request failed (attempt " + numbers + "): " + pystr(err));
        print_traceback(err);
        add_stat(self, "failed_requests");
        audit_failure(self, pystr(err), input, client_ip);
        if (last || final_error(err)) reraise(err);
    }
    raise_py(PyExc_RuntimeError, "[-] Unexpected error in retry loop");
}

// ------------------------------------------------------------------ batch road

// The line of a failed prediction. The requests the program's exit cut short are told in one
// line for all of them: the first that comes says it, the rest say nothing.
std::atomic<bool> g_ending_told{false};

void tell_failure(const py::object &err) {
    const std::string text = pystr(err);
    const bool ending = PyErr_GivenExceptionMatches(err.ptr(), PyExc_RuntimeError) && text.rfind(kEnding, 0) == 0;
    if (!(ending || shutdown_begun())) return print_line("[-] Error in predict function: " + text);
    if (g_ending_told.exchange(true)) return;
    // Other threads' roads may have left a progress mark open on the console.
    print_own_line("[-] Error in predict function: " + text);
}

void report_refusal(const py::object &err) {
    tell_failure(err);
    print_traceback(err);
}

// Whether a batch may go to the pipeline's batch prediction in one call: each text's plain
// road would end there, one text at a time, when the single-prediction road (and the agent
// link's local hand-off, when the link works asynchronously) is the stock one. A replaced
// road is honoured text by text.
bool batch_road_open(py::handle pipeline) {
    for (const char *name : {"predict_async_await", "predict_single", "predict_async"})
        if (!cim::pipeline::is_own_method(pipeline, name)) return false;
    py::object link = py::getattr(pipeline, "distribution", py::none());
    if (!truthy(link) || !truthy(py::getattr(link, "use_async", py::bool_(false)))) return true;
    return cim::pipeline::is_own_attr(link, "request_prediction_async", pkg_attr("AgentDistributedInference")) &&
           py::getattr(link, "pipeline", py::none()).is(pipeline);
}

// The exponential average of the response time after `n` requests that each took `elapsed`.
void count_answered(py::handle self, std::size_t n, double elapsed) {
    PyLockHold hold(self.attr("_lock"));
    py::object stats = self.attr("_stats");
    stats["successful_requests"] = py::object(stats.attr("get")("successful_requests", 0)) + py::int_(n);
    const double keep = std::pow(0.9, static_cast<double>(n));
    stats["avg_response_time"] = elapsed * (1.0 - keep) + keep * as_double(stats.attr("get")("avg_response_time", 0.0));
}

void add_stat_n(py::handle self, const char *key, std::size_t n) {
    PyLockHold hold(self.attr("_lock"));
    py::object stats = self.attr("_stats");
    stats[py::str(key)] = py::object(stats.attr("get")(key, 0)) + py::int_(n);
}

// The texts of a failed batch, each through the batch prediction alone: an answered text gets
// its record, a text that fails alone is counted, audited and reported, and answers None.
void answer_each_alone(py::handle self, py::handle pipeline, const py::list &clean, const std::vector<std::size_t> &slots,
                       py::list &out, const py::float_ &limit, py::handle client_ip, double start_time) {
    std::size_t answered = 0;
    for (std::size_t k = 0; k < slots.size(); ++k) {
        py::list one;
        one.append(clean[k]);
        py::object record, err;
        answers::Answering answering(pipeline);  // the row and its name are of the same models
        const bool ok = guarded(
            [&] {
                py::object rows = self.attr("_predict_batch_sync")(one, limit);
                if (PyObject_Length(rows.ptr()) != 1) {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    throw py::value_error("the batch prediction answered no single row for one text");
                }
                record = cim::pipeline::prediction_record(pipeline, py::object(rows[py::int_(0)]));
            },
            err, true);
        if (ok) {
            out[slots[k]] = record;
            ++answered;
            continue;
        }
        add_stat(self, PyErr_GivenExceptionMatches(err.ptr(), PyExc_TimeoutError) ? "timed_out_requests"
                                                                                  : "failed_requests");
        audit_failure(self, pystr(err), py::object(clean[k]), client_ip);
        report_refusal(err);
    }
    count_answered(self, answered, wall_now() - start_time);
}

// The texts of a batch in one request: the gates once, the input check text by text (a
// refused text answers None, as its own request would), the capacity check, then the
// pipeline's batch prediction in one call on the manager's loop, with the manager's
// attempts, time-out, statistics and audit records. Each answered text gets the record a
// single prediction gives.
py::list batch_road(py::object self, py::list texts, py::object timeout, py::object api_key, py::object client_ip) {
    const std::size_t n = texts.size();
    py::list out;
    for (std::size_t i = 0; i < n; ++i) out.append(py::none());
    go_autonomous(self);
    gateway::refuse_when_stopped(self);
    ensure_started(self, "[-] Wrapper not running and failed to start");
    py::object pipeline = self.attr("pipeline");
    if (!batch_road_open(pipeline)) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = self.attr("predict")(texts[i], timeout, py::none(), api_key, client_ip);
        return out;
    }
    py::object err;
    if (!guarded([&] { gateway::pass_gates(self, api_key, client_ip); }, err, true)) {
        report_refusal(err);
        return out;
    }
    py::list clean;
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
        py::object text = texts[i];
        py::object checked;
        if (!guarded([&] { checked = clean_text(self, text); }, err, true)) {
            if (!py::isinstance(err, security_error())) reraise(err);
            audit_rejected_input(self, err, text, client_ip);
            report_refusal(err);
            continue;
        }
        clean.append(checked);
        slots.push_back(i);
    }
    if (slots.empty()) return out;
    if (!guarded([&] { check_capacity(self, client_ip); }, err, true)) {
        report_refusal(err);
        return out;
    }
    py::float_ limit(as_double(truthy(timeout) ? timeout : py::object(self.attr("default_timeout"))));
    const std::int64_t attempts = as_index(self.attr("max_retries"));
    add_stat_n(self, "total_requests", slots.size());
    const double start_time = wall_now();
    for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0 && !guarded([&] { gateway::refuse_when_stopped(self); }, err, true)) {
            report_refusal(err);
            return out;
        }
        py::object rows;
        // The rows are named by the label map of the models that made them. A road that began
        // while a training ran elsewhere reads the models before it; when that training ended
        // while the rows were made on the loop, they may be the new models', and are asked again.
        std::optional<answers::Answering> answering;
        answering.emplace(pipeline);
        bool ok = guarded([&] { rows = self.attr("_predict_batch_sync")(clean, limit); }, err, true);
        for (int again = 0; ok && answering->copies_dropped() && again < 2; ++again) {
            answering.reset();
            answering.emplace(pipeline);
            ok = guarded([&] { rows = self.attr("_predict_batch_sync")(clean, limit); }, err, true);
        }
        const std::string numbers = std::to_string(attempt + 1) + "/" + std::to_string(attempts);
        if (!ok && shutdown_begun()) {
            // Nothing can be answered once the exit has begun: one line, each text None.
            add_stat_n(self, "failed_requests", slots.size());
            report_refusal(ending_error(err));
            return out;
        }
        if (ok) {
            const double elapsed = wall_now() - start_time;
            const Py_ssize_t got = PyObject_Length(rows.ptr());
            if (got < 0) throw py::error_already_set();
            if (static_cast<std::size_t>(got) != slots.size())
                throw py::value_error("the batch prediction answered " + std::to_string(got) + " rows for " +
                                      std::to_string(slots.size()) + " texts");
            std::size_t answered = 0;
            for (std::size_t k = 0; k < slots.size(); ++k) {
                py::object record;
                if (guarded([&] { record = cim::pipeline::prediction_record(pipeline, py::object(rows[py::int_(k)])); },
                            err, true)) {
                    out[slots[k]] = record;
                    ++answered;
                } else {
                    // This text's answer holds no prediction; its neighbours keep theirs.
                    add_stat(self, "failed_requests");
                    audit_failure(self, pystr(err), py::object(clean[k]), client_ip);
                    report_refusal(err);
                }
            }
            count_answered(self, answered, elapsed);
            return out;
        }
        const bool last = attempt + 1 >= attempts;
        if (py::isinstance(err, mod_builtins().attr("TimeoutError"))) {
            log_at("warning", "[-] Request timed out (attempt " + numbers + ")");
            add_stat_n(self, "timed_out_requests", slots.size());
            audit_failure(self, "Request timed out", clean, client_ip);
            if (last) {
                PyErr_SetString(PyExc_TimeoutError, ("[-] Prediction timed out after " + pyrepr(limit) + "s").c_str());
                py::error_already_set timed_out;
                report_refusal(timed_out.value());
                return out;
            }
            continue;
        }
        log_at("warning", "[-] Request failed (attempt " + numbers + "): " + pystr(err));
        print_traceback(err);
        if (!(last || final_error(err))) {
            add_stat_n(self, "failed_requests", slots.size());
            audit_failure(self, pystr(err), clean, client_ip);
            continue;
        }
        if (slots.size() > 1) {
            // One text never fails another: each is answered alone, and only a text that
            // fails alone goes without its answer.
            answer_each_alone(self, pipeline, clean, slots, out, limit, client_ip, start_time);
            return out;
        }
        add_stat_n(self, "failed_requests", slots.size());
        audit_failure(self, pystr(err), clean, client_ip);
        tell_failure(err);
        return out;
    }
    return out;
}

py::object predict(py::object self, py::object texts, py::object timeout, py::object retries, py::object api_key,
                   py::object client_ip, py::object method) {
    if (!timeout.is_none() && !PyFloat_Check(timeout.ptr()) && !PyLong_Check(timeout.ptr()))
        raise_arg_type("timeout", "float", timeout);
    if (!timeout.is_none()) timeout = py::float_(as_double(timeout));
    if (!retries.is_none() && !PyLong_Check(retries.ptr())) raise_arg_type("retries", "int", retries);
    exact_str(api_key, "api_key", true);
    exact_str(client_ip, "client_ip", true);
    exact_str(method, "method");
    py::object outcome = py::none();
    py::object err;
    if (guarded([&] { outcome = run(self, texts, timeout, retries, api_key, client_ip, method); }, err, true))
        return outcome;
    report_refusal(err);
    return py::none();
}

void bind_manager_predict(py::module_ &m) {
    auto cls = gateway::manager_class(m);
    cls.def("predict", &predict, py::arg("texts"), py::arg("timeout") = py::none(), py::arg("retries") = py::none(),
            py::arg("api_key") = py::none(), py::arg("client_ip") = py::none(), py::arg("method") = "advanced",
            py::call_guard<NativeRoad>(),
            cim::doc("predict(self, texts, timeout=None, retries=None, api_key=None, client_ip=None, "
                     "method='advanced')"));
}

CIM_REGISTER(2801, bind_manager_predict);

}  // namespace
}  // namespace cim::serving

namespace cim::gateway {

py::list predict_batch_road(py::handle self, py::handle texts, py::handle timeout, py::handle api_key,
                            py::handle client_ip) {
    return cim::serving::batch_road(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::list>(texts),
                                    py::reinterpret_borrow<py::object>(timeout),
                                    py::reinterpret_borrow<py::object>(api_key),
                                    py::reinterpret_borrow<py::object>(client_ip));
}

}  // namespace cim::gateway
