// The security half of the async prediction manager: the native core class
// `_AsyncManagerCore` (the public PipelineAsyncManager is a thin Python subclass) and the
// helpers its binding files share. Its state lives in the instance dictionary, in the
// order construction sets it, so the runtime half and embedding programs read and replace
// it as plain attributes. Included only by the manager's binding files.
#pragma once
#include <pybind11/pybind11.h>

#include <mutex>
#include <string>

#include "core/model_lock.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"

namespace cim::gateway {
namespace py = pybind11;

struct AsyncManagerCore {
    // Start, stop and recovery of the runtime, one at a time; waits for it are bounded and
    // release the GIL (RunHold, in the runtime half).
    std::recursive_mutex run_mu;
    // The configured rates the limiters were last set to (None until construction sets them).
    py::object applied_rate;
    py::object applied_admin_rate;
    // Why the last start failed, with the setting that changes it; empty after a start that
    // succeeded. A request that finds the manager down names it instead of the throttle.
    std::string start_failure;
};

// The gates every prediction road passes, in order: address policy, rate limit, key. Raises
// SecurityError naming the gate that refused.
void pass_gates(py::handle self, py::handle api_key, py::handle client_ip);
// Why the address policy refused `client_ip`, for the refusal's message.
const char *ip_refusal_reason(py::handle self, py::handle client_ip, bool is_admin);
// Checks the configuration's three address lists where they are set: a list given as one
// text raises ValueError; an entry that is neither an address nor a network is reported on
// the console (the gates skip it).
void report_address_lists(py::handle cfg);
// Whether `api_key` is the manager's own generated key (compared in constant time).
bool is_default_key(py::handle self, py::handle api_key);
// Raises RuntimeError when the manager was stopped or a stop is in progress: only start()
// runs it again.
void refuse_when_stopped(py::handle self);
// The start a request makes for a manager that is not running. Never brings back a manager
// that is stopping or stopped (RuntimeError as refuse_when_stopped); a start that fails
// otherwise leaves the manager not running, for the caller to report.
void start_for_request(py::handle self);

// The async manager's batch prediction: the texts of `texts` (a list) in one request, one
// answer per text in order (None for a text that was refused or failed). `client_ip` is the
// address the batch's caller gave (None: it named none), held against the gates as a single
// request's would be.
py::list predict_batch_road(py::handle self, py::handle texts, py::handle timeout, py::handle api_key,
                            py::handle client_ip);
// predict_batch with the caller's address: the checks of predict_batch, then the batch road.
py::list predict_batch_from(py::handle self, py::handle texts, py::handle timeout, py::handle api_key,
                            py::handle client_ip);

// The bound class (for adding methods from further files).
py::class_<AsyncManagerCore> manager_class(py::module_ &m);

// Shared records of the package (enumerations and the configuration record).
py::object record(const char *name);
py::object admin_role(const char *member);

// SHA-256 hex of a text's UTF-8 form; false when the value is no text or cannot be encoded.
bool text_digest(py::handle text, std::string &out);
// The same, raising the interpreter's encoding error.
std::string text_digest_or_raise(py::handle text);

// True for None and for the empty text.
bool absent(py::handle v);

// datetime.now(), naive local time.
py::object local_now();

// Raises the OSError matching errno `err` for `filename`.
[[noreturn]] void raise_os_error(int err, const std::string &filename);
// Replaces a file whole (0600, temporary file renamed into place); OSError on failure.
void write_private_file(py::handle path, const std::string &content);

// One more of a `_stats` counter, under the manager's `_lock`.
void count(py::handle self, const char *counter);

}  // namespace cim::gateway
