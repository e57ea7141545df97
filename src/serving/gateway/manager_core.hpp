// The security half of the async prediction manager: the native core class
// `_AsyncManagerCore` (the public PipelineAsyncManager is a thin Python subclass) and the
// helpers its binding files share. Its state lives in the instance dictionary, in the
// order construction sets it, so the runtime half and embedding programs read and replace
// it as plain attributes. Included only by the manager's binding files.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "core/model_lock.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"

namespace cim::gateway {
namespace py = pybind11;

struct AsyncManagerCore {
    // Start, stop and recovery of the runtime, one at a time.
    cim::ModelMutex run_mu;
};

// The gates every prediction road passes, in order: address policy, rate limit, key. Raises
// SecurityError naming the gate that refused.
void pass_gates(py::handle self, py::handle api_key, py::handle client_ip);
// Whether `api_key` is the manager's own generated key (compared in constant time).
bool is_default_key(py::handle self, py::handle api_key);
// Raises RuntimeError when the manager was stopped: only start() runs it again.
void refuse_when_stopped(py::handle self);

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
