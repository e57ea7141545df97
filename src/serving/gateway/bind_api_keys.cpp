// ApiKeyManager: issues, checks, revokes and sweeps API keys. The store (`keys`, a dict)
// holds only keyed digests: HMAC-SHA256 of each key under a random salt made for this
// manager and kept natively, never shown. A key expires by age wherever age matters
// (validation, statistics, eviction and the sweep), and the store refuses to grow past
// its bound when nothing can make room.
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/checks.hpp"
#include "core/pylock.hpp"
#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/gateway/secrets.hpp"

namespace cim::gateway {
namespace {
namespace py = pybind11;

// Holds only the salt natively; the key dict, limits and lock are Python attributes set by
// akm_init. As each instance draws its own salt, a digest stored by one manager matches nothing in
// another, and keys do not carry over to a new instance.
struct ApiKeyManager {
    Salt salt = random_salt();
};

// A local time without zone. Creation times and comparison times both come from here, since Python
// refuses to subtract a zoned time from an unzoned one.
py::object now() { return py::module_::import("datetime").attr("datetime").attr("now")(); }

// Whole days from `created` to `at` (rounded down, as timedelta.days gives them).
long long age_days(py::handle at, py::handle created) {
    // The C call returns a new reference or null with a Python error set, so the result is stolen
    // and then checked. A difference of 29 days and 23 hours counts as 29.
    py::object delta = py::reinterpret_steal<py::object>(PyNumber_Subtract(at.ptr(), created.ptr()));
    if (!delta) throw py::error_already_set();
    return as_index(delta.attr("days"));
}

// The UTF-8 bytes of a text; nullopt-like empty flag when it cannot be encoded.
bool utf8_of(py::handle text, std::string_view &out) {
    // The view points into a buffer owned by the Python string, so it is valid only while that
    // string lives. On failure the Python error stays pending, and the caller must throw it or
    // clear it.
    Py_ssize_t n = 0;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) return false;
    out = std::string_view(s, static_cast<std::size_t>(n));
    return true;
}

std::string key_hash(py::handle self, py::handle key) {
    std::string_view bytes;
    if (!utf8_of(key, bytes)) throw py::error_already_set();
    return hmac_sha256_hex(self.cast<ApiKeyManager &>().salt, bytes);
}

// A record without the is_active field counts as inactive, because get answers None for it.
bool active(py::handle record) {
    py::object v = record.attr("get")("is_active");
    return truthy(v);
}

bool expired(py::handle self, py::handle record, py::handle at) {
    // The limit itself counts as expired: with rotation_days at 30, a key of 30 whole days is out.
    // The setting is read at each call, so changing it affects keys already issued.
    return static_cast<double>(age_days(at, record[py::str("created_at")])) >= as_double(self.attr("rotation_days"));
}

py::object ckey(const char *k) { return py::str(k); }

void akm_init(py::detail::value_and_holder &v_h, py::object rotation_days, py::object max_keys) {
    // The native object must be in place and the instance initialised before any attribute is set
    // through self. The dict, limits and lock then live in the instance's dynamic attributes.
    v_h.value_ptr() = new ApiKeyManager();
    v_h.type->init_instance(v_h.inst, nullptr);
    py::handle self(reinterpret_cast<PyObject *>(v_h.inst));
    self.attr("keys") = py::dict();
    self.attr("rotation_days") = rotation_days;
    self.attr("max_keys") = max_keys;
    // This lock is not reentrant. Code that already holds it must not call a method that takes it,
    // which is why the eviction method takes none.
    self.attr("_lock") = py::module_::import("threading").attr("Lock")();
}

// Accepts the caller's key or makes a random one, stores a record under its digest and returns the
// key text. The store keeps only the digest, so the returned text cannot be read back from it
// later.
py::object akm_generate_key(py::object self, py::object metadata, py::object key_value) {
    check_exact_builtin(metadata, "dict", "metadata", true);
    py::object key;
    // None and an empty string both mean that no key was given, and a random token is made.
    if (!key_value.is_none() && truthy(key_value)) {
        py::object min_len = self.attr("MIN_KEY_LENGTH");
        bool ok = PyUnicode_Check(key_value.ptr());
        if (ok) {
            py::int_ len(PyUnicode_GET_LENGTH(key_value.ptr()));
            // The length counts characters, not bytes. With the minimum at 16, a key of 15 is
            // refused and one of 16 passes.
            int short_ = PyObject_RichCompareBool(len.ptr(), min_len.ptr(), Py_LT);
            if (short_ < 0) throw py::error_already_set();
            ok = !short_;
        }
        if (!ok)
            raise_security_error("[-] Provided key must be a string of at least " + pystr(min_len) + " characters");
        key = key_value;
    } else {
        key = py::str(random_token());
    }
    // Hashing is done before the lock is taken, which keeps the time under the lock short.
    py::str digest(key_hash(self, key));
    PyLockHold hold(self.attr("_lock"));
    py::object keys = self.attr("keys");
    const bool present = keys.contains(digest);
    if (present && active(keys[digest]))
        logger().attr("warning")("[!] generate_key: key hash collision with an already-active key \xe2\x80\x94 overwriting metadata");
    // At the bound, one old record is evicted first, and the size is checked again. A digest
    // already in the store replaces its own record and adds none, so it is let through even when
    // nothing could be evicted.
    if (static_cast<double>(py::len(keys)) >= as_double(self.attr("max_keys"))) {
        self.attr("_evict_oldest_inactive")();
        keys = self.attr("keys");
        if (!present && static_cast<double>(py::len(keys)) >= as_double(self.attr("max_keys")))
            raise_security_error("[-] API key store is full (max_keys=" + pystr(self.attr("max_keys")) + ")");
    }
    py::dict record;
    record["created_at"] = now();
    record["last_used"] = py::none();
    record["metadata"] = (!metadata.is_none() && truthy(metadata)) ? metadata : py::dict();
    record["is_active"] = py::bool_(true);
    // Storing under an existing digest starts a fresh record, so giving a revoked key again makes
    // it active with a new creation date.
    keys[digest] = record;
    return key;
}

// The caller holds _lock. Revoked or expired records may go; the oldest goes first.
void akm_evict_oldest_inactive(py::object self) {
    py::object keys = self.attr("keys");
    py::object at = now();
    py::object victim, oldest;
    for (auto item : as_dict(keys, "keys")) {
        // Skips keys that are still usable. Those left are revoked or past their age, even if
        // their flag still says active.
        if (active(item.second) && !expired(self, item.second, at)) continue;
        py::object created = item.second[py::str("created_at")];
        if (victim) {
            int earlier = PyObject_RichCompareBool(created.ptr(), oldest.ptr(), Py_LT);
            if (earlier < 0) throw py::error_already_set();
            // With equal creation times, the record met first stays the victim.
            if (!earlier) continue;
        }
        victim = py::reinterpret_borrow<py::object>(item.first);
        oldest = created;
    }
    if (victim) {
        // Deletion waits until the loop has ended, because a dict must not change size while it is
        // being iterated. Exactly one record goes per call.
        keys.attr("__delitem__")(victim);
        return;
    }
    // Finding nothing to evict is only logged. akm_generate_key then sees that the store is still
    // full and decides whether to refuse.
    logger().attr("warning")("[!] ApiKeyManager at max_keys=" + pystr(self.attr("max_keys")) +
                             " capacity with no inactive keys to evict \xe2\x80\x94 consider raising max_keys or "
                             "auditing why so many keys remain active");
}

// Answers False for anything that cannot be a valid key, including non-text, empty text and text
// that has no UTF-8 form, instead of raising as akm_revoke_key does.
py::object akm_validate_key(py::object self, py::object api_key) {
    if (!PyUnicode_Check(api_key.ptr()) || PyUnicode_GET_LENGTH(api_key.ptr()) == 0) return py::bool_(false);
    std::string_view bytes;
    if (!utf8_of(api_key, bytes)) {
        // The pending Python error must be cleared before a normal return, or the interpreter
        // would report it against this call.
        PyErr_Clear();
        return py::bool_(false);
    }
    py::str digest(hmac_sha256_hex(self.cast<ApiKeyManager &>().salt, bytes));
    PyLockHold hold(self.attr("_lock"));
    py::object keys = self.attr("keys");
    if (!keys.contains(digest)) return py::bool_(false);
    py::object record = keys[digest];
    if (!active(record)) return py::bool_(false);
    py::object at = now();
    if (expired(self, record, at)) {
        // Writing the expiry into the record makes it lasting: raising rotation_days afterwards
        // does not bring this key back. The record itself stays until cleanup or eviction.
        record[ckey("is_active")] = py::bool_(false);
        return py::bool_(false);
    }
    record[ckey("last_used")] = at;
    return py::bool_(true);
}

py::object akm_revoke_key(py::object self, py::object api_key) {
    check_exact_builtin(api_key, "str", "api_key");
    py::str digest(key_hash(self, api_key));
    PyLockHold hold(self.attr("_lock"));
    py::object keys = self.attr("keys");
    if (!keys.contains(digest)) return py::bool_(false);
    // Only the flag changes, so the record still takes up room in the store. Revoking a key a
    // second time answers True again.
    keys[digest][ckey("is_active")] = py::bool_(false);
    return py::bool_(true);
}

// Deletes every record aged rotation_days + grace or more: revoked ones and expired ones
// alike, presented or not.
py::object akm_cleanup_expired(py::object self, py::object grace_period_days) {
    PyLockHold hold(self.attr("_lock"));
    py::object at = now();
    // With 30 days of rotation and 7 of grace the bound is 37, so a key revoked on day 3 stays in
    // the store until day 37 unless eviction takes it sooner.
    const double bound = as_double(self.attr("rotation_days")) + as_double(grace_period_days);
    py::object keys = self.attr("keys");
    std::vector<py::object> doomed;
    for (auto item : as_dict(keys, "keys")) {
        const bool old = static_cast<double>(age_days(at, item.second[py::str("created_at")])) >= bound;
        // The second test matters with a negative grace: at -10 the bound is 20, and an active key
        // of 25 days is old enough but not yet expired, so it stays.
        if (old && (!active(item.second) || expired(self, item.second, at)))
            doomed.push_back(py::reinterpret_borrow<py::object>(item.first));
    }
    // The digests were collected first because deleting inside the loop would disturb the dict's
    // iteration.
    for (auto &k : doomed) keys.attr("__delitem__")(k);
    if (!doomed.empty())
        logger().attr("info")("[=] Cleaned up " + std::to_string(doomed.size()) + " expired API key entries");
    return py::int_(doomed.size());
}

// Counts without changing any record: a key past its age is counted as inactive even when its flag
// has not been cleared yet.
py::dict akm_get_stats(py::object self) {
    PyLockHold hold(self.attr("_lock"));
    py::object keys = self.attr("keys");
    py::object at = now();
    std::size_t total = 0, live = 0;
    for (auto item : as_dict(keys, "keys")) {
        ++total;
        if (active(item.second) && !expired(self, item.second, at)) ++live;
    }
    py::dict stats;
    stats["total_keys"] = total;
    stats["active_keys"] = live;
    stats["inactive_keys"] = total - live;
    // Compares all records with the bound, inactive ones included, so this can be true while an
    // eviction would still make room.
    stats["at_capacity"] = py::bool_(static_cast<double>(total) >= as_double(self.attr("max_keys")));
    return stats;
}

void bind_api_keys(py::module_ &m) {
    // Dynamic attributes are required, since akm_init stores keys, limits and lock on the
    // instance.
    py::class_<ApiKeyManager> cls(m, "ApiKeyManager", "Manage API keys with rotation and bounded storage.",
                                  py::dynamic_attr());
    cls.attr("MIN_KEY_LENGTH") = 16;
    cls.def("__init__", &akm_init, py::detail::is_new_style_constructor(), py::arg("rotation_days") = 30,
            py::arg("max_keys") = 10000, cim::doc("__init__(self, rotation_days=30, max_keys=10000)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("generate_key", &akm_generate_key, py::arg("metadata") = py::none(), py::arg("key_value") = py::none(),
            cim::doc("generate_key(self, metadata=None, key_value=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("validate_key", &akm_validate_key, py::arg("api_key"), cim::doc("validate_key(self, api_key)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("revoke_key", &akm_revoke_key, py::arg("api_key"), cim::doc("revoke_key(self, api_key)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("cleanup_expired", &akm_cleanup_expired, py::arg("grace_period_days") = 7,
            cim::doc("cleanup_expired(self, grace_period_days=7)",
                     "periodic sweep to actually remove long-inactive keys."), py::call_guard<cim::NativeRoad>());
    // Exposed as a method because akm_generate_key calls it through self. Callers from Python must
    // hold _lock themselves.
    cls.def("_evict_oldest_inactive", &akm_evict_oldest_inactive,
            cim::doc("_evict_oldest_inactive(self)",
                     "Evict the oldest inactive key to make room, called under lock."),
                     py::call_guard<cim::NativeRoad>());
    cls.def("get_stats", &akm_get_stats, cim::doc("get_stats(self)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2602, bind_api_keys);

}  // namespace
}  // namespace cim::gateway
