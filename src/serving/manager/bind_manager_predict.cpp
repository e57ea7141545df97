// The async manager's secured blocking predict: the autonomy switch, the gates, the input
// check (on copies: the caller's objects are never changed, and the roads receive the
// checked texts), the capacity check, the attempts with their statistics and audit
// records. Every refusal and final failure is printed and answered with None.
#include <chrono>
#include <string>
#include <thread>

#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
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
    if (PyList_Check(texts.ptr())) {
        // One request carries at most the sanitiser's batch bound of texts.
        if (py::len(texts) > 0) self.attr("sanitizer").attr("validate_batch_size")(py::int_(py::len(texts)));
        return clean_items(self, texts, false);
    }
    if (PyTuple_Check(texts.ptr())) {
        // The plain road takes a tuple's first item.
        py::list checked = clean_items(self, texts, false);
        return checked[0];
    }
    py::object one = clean_text(self, texts);
    if (!truthy(one)) raise_security_error("[==] Input validation failed - empty text");
    return one;
}

std::string preview(py::handle texts) {
    py::object text = py::str(texts);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    if (n <= static_cast<Py_ssize_t>(kPreviewChars)) return pystr(text);
    return pystr(text[py::slice(0, static_cast<Py_ssize_t>(kPreviewChars), 1)]);
}

void add_stat(py::handle self, const char *key) {
    PyLockHold hold(self.attr("_lock"));
    py::object stats = self.attr("_stats");
    py::object current = stats.attr("get")(key, 0);
    stats[py::str(key)] = current + py::int_(1);
}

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
    if (cim::serving::same(self.attr("_state"), cim::serving::mod_records().attr("WrapperState").attr("STOPPED"))) {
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
    py::object ip_text = (client_ip.is_none() || PyUnicode_GET_LENGTH(client_ip.ptr()) == 0) ? py::object(py::str("unknown"))
                                                                                             : py::reinterpret_borrow<py::object>(client_ip);
    if (!truthy(self.attr("_check_ip_allowed")(ip_text, py::arg("is_admin") = is_admin)))
        raise_security_error("[==] IP not allowed");
    if (!truthy(self.attr("_check_rate_limit")(rate_identity(self, api_key, client_ip, is_admin), py::arg("is_admin") = is_admin)))
        raise_security_error("[==] Rate limit exceeded");
    py::object key = api_key.is_none() ? py::object(py::str("")) : py::reinterpret_borrow<py::object>(api_key);
    if (!truthy(self.attr("_authenticate")(key, py::arg("client_ip") = client_ip, py::arg("is_admin") = is_admin)))
        raise_security_error("[==] Authentication failed");
}

}  // namespace cim::gateway

namespace cim::serving {
namespace {

py::object run(py::object self, py::object texts, py::object timeout, py::object retries, py::object api_key,
               py::object client_ip, py::object method) {
    py::object pipeline = self.attr("pipeline");
    if (!truthy(pipeline.attr("autonomous"))) {
        print_line("[=+=] Initiating Autonomous prediction handling...");
        pipeline.attr("autonomous") = true;
        pipeline.attr("ensemble").attr("explainer").attr("supervised_learning") = false;
    }
    gateway::refuse_when_stopped(self);
    gateway::pass_gates(self, api_key, client_ip);
    py::object input;
    {
        py::object err;
        if (!guarded([&] { input = check_input(self, texts); }, err, true)) {
            if (py::isinstance(err, security_error())) {
                py::dict details;
                details["reason"] = py::str(err);
                const Py_ssize_t n = PyObject_Length(texts.ptr());
                if (n < 0) PyErr_Clear();
                details["original_length"] = n < 0 ? py::object(py::none()) : py::object(py::int_(n));
                self.attr("_audit")("input_rejected", details, client_ip);
            }
            reraise(err);
        }
    }
    {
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
    if (!truthy(self.attr("is_running"))) {
        self.attr("start")();
        // Another caller may be starting the manager right now (start then answers at once):
        // wait, bounded, for that start to finish before handing the loop any work.
        py::object starting = pkg_attr("WrapperState").attr("STARTING");
        for (int i = 0; i < 1000 && py::object(self.attr("_state")).equal(starting); ++i) {
            py::gil_scoped_release nogil;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!truthy(self.attr("is_running")))
            raise_py(PyExc_RuntimeError, "[-] AsyncWrapper not running and failed to start");
    }
    py::object t = truthy(timeout) ? timeout : py::object(self.attr("default_timeout"));
    const double limit = as_double(t);
    py::float_ limit_obj(limit);
    const std::int64_t attempts = as_index(truthy(retries) ? retries : py::object(self.attr("max_retries")));
    add_stat(self, "total_requests");
    const double start_time = wall_now();
    const bool advanced = pystr(method) == "advanced" && full_payload(input);
    for (std::int64_t attempt = 0; attempt < attempts; ++attempt) {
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
        const bool last = attempt + 1 >= attempts;
        if (py::isinstance(err, mod_builtins().attr("TimeoutError"))) {
            log_at("warning", "[-] Request timed out (attempt " + numbers + ")");
            add_stat(self, "timed_out_requests");
            audit_failure(self, "Request timed out", input, client_ip);
            if (last) raise_py(PyExc_TimeoutError, "[-] Prediction timed out after " + pyrepr(limit_obj) + "s");
            continue;
        }
        log_at("warning", "[-] Request failed (attempt " + numbers + "): " + pystr(err));
        py::module_::import("traceback").attr("print_exception")(err);
        add_stat(self, "failed_requests");
        audit_failure(self, pystr(err), input, client_ip);
        // A security refusal inside a road is final: trying again cannot change it.
        if (last || py::isinstance(err, security_error())) reraise(err);
    }
    raise_py(PyExc_RuntimeError, "[-] Unexpected error in retry loop");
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
    print_line("[-] Error in predict function: " + pystr(err));
    py::module_::import("traceback").attr("print_exception")(err);
    return py::none();
}

void bind_manager_predict(py::module_ &m) {
    auto cls = gateway::manager_class(m);
    cls.def("predict", &predict, py::arg("texts"), py::arg("timeout") = py::none(), py::arg("retries") = py::none(),
            py::arg("api_key") = py::none(), py::arg("client_ip") = py::none(), py::arg("method") = "advanced",
            cim::doc("predict(self, texts, timeout=None, retries=None, api_key=None, client_ip=None, "
                     "method='advanced')"));
}

CIM_REGISTER(2801, bind_manager_predict);

}  // namespace
}  // namespace cim::serving
