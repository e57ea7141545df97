// The bootstrap token and the admin operations of the async manager. Every credential the
// system makes is 32 random bytes handed out once; only digests are kept, and the token
// file is written private (0600) and whole.
#include <string>
#include <string_view>

#include "core/checks.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/gateway/manager_core.hpp"
#include "serving/gateway/secrets.hpp"
#include "serving/net/ip_address.hpp"

namespace cim::gateway {
namespace {

// Adds to the Python manager class the methods that set up and check a start-up token and that
// manage API keys, address lists and admin tokens. State lives on the Python object (config,
// _bootstrap_token_hash, admin_keys, api_key_manager), and the methods reach each other through
// attribute lookup on self, so a replaced _verify_admin or _audit takes effect here. Operations
// that change keys, lists or admin tokens share one path: check argument types, verify the role,
// change the state, audit, then call _save_state. When bootstrap authentication is on, the stored
// hash must be set, by initialization or regeneration, before a token can validate.
const std::string kRule(60, '=');

void initialize_bootstrap_security(py::object self) {
    if (!truthy(self.attr("config").attr("require_bootstrap_auth"))) return;
    py::object path = self.attr("_bootstrap_token_file");
    // An existing file means a token was issued earlier. Its digest is loaded and nothing is
    // printed, since the token itself cannot be recovered from a digest.
    if (truthy(py::module_::import("os").attr("path").attr("exists")(path))) {
        py::object text =
            py::module_::import("pathlib").attr("Path")(path).attr("read_text")(py::arg("encoding") = "utf-8");
        // The file holds the hex digest, not the token. Stripping matters because validation
        // compares the whole text, and a trailing newline would make each comparison fail.
        self.attr("_bootstrap_token_hash") = text.attr("strip")();
        return;
    }
    const std::string token = random_token();
    const std::string digest = sha256_hex(token);
    // Written before anything is printed: if the write throws, no token is shown that a later
    // start could not match.
    write_private_file(path, digest);
    print_line("\n" + kRule);
    print_line("\xf0\x9f\x94\x90 FIRST TIME BOOTSTRAP TOKEN GENERATED");
    print_line(kRule);
    print_line("[=] TOKEN: " + token);
    print_line("\n\xe2\x9a\xa0\xef\xb8\x8f  SAVE THIS TOKEN SECURELY - YOU WILL NEED IT TO START THE SERVICE");
    print_line(kRule + "\n");
    self.attr("_bootstrap_token_hash") = py::str(digest);
}

py::object validate_bootstrap_token(py::object self, py::object provided_token) {
    // With the requirement off, any argument validates, even None. A caller that needs proof of a
    // credential must therefore test the setting itself, as regenerate_bootstrap_token does.
    if (!truthy(self.attr("config").attr("require_bootstrap_auth"))) return py::bool_(true);
    if (absent(provided_token)) {
        logger().attr("error")("[=] Bootstrap token required but not provided");
        return py::bool_(false);
    }
    py::object stored = self.attr("_bootstrap_token_hash");
    // A missing hash refuses the caller instead of admitting it; this is the state when the
    // requirement is on but neither initialization nor regeneration has set a hash.
    if (absent(stored)) {
        logger().attr("error")("[=] No bootstrap token configured");
        return py::bool_(false);
    }
    std::string digest;
    if (!text_digest(provided_token, digest)) return py::bool_(false);
    // Both sides are hex digests. The constant-time comparison keeps the response time from
    // showing how many leading characters agree.
    return py::bool_(constant_time_equal(digest, pystr(stored)));
}

// Regeneration always needs a credential: the current bootstrap token where one is in
// force (HARDENED), an ADMIN token everywhere.
py::object regenerate_bootstrap_token(py::object self, py::object current_token, py::object admin_token) {
    check_exact_builtin(current_token, "str", "current_token", true);
    check_exact_builtin(admin_token, "str", "admin_token", true);
    // The setting is tested first because _validate_bootstrap_token returns true when the
    // requirement is off; without this test, a call with no credentials would be authorised in
    // that mode.
    bool authorised = truthy(self.attr("config").attr("require_bootstrap_auth")) &&
                      truthy(self.attr("_validate_bootstrap_token")(current_token));
    // The admin token is consulted only if the bootstrap token did not authorise the call. No role
    // is passed, so the default of _verify_admin, ADMIN, applies.
    if (!authorised) authorised = truthy(self.attr("_verify_admin")(admin_token));
    if (!authorised) raise_security_error("Valid bootstrap token or admin token required");
    const std::string token = random_token();
    const std::string digest = sha256_hex(token);
    // The file is replaced before the hash in memory, so a failed write throws while the running
    // manager still accepts the old token. Once both are set, the old token stops validating.
    write_private_file(self.attr("_bootstrap_token_file"), digest);
    self.attr("_bootstrap_token_hash") = py::str(digest);
    py::dict details;
    // These two flags record which credentials were supplied, not which one was accepted; both are
    // true when the caller passes both.
    details["by_admin"] = py::bool_(!absent(admin_token));
    details["by_bootstrap"] = py::bool_(!absent(current_token));
    self.attr("_audit")("bootstrap_token_regenerated", details);
    return py::str(token);
}

// The admin check that opens every operation; `action` names the operations whose
// refusal is audited.
void require(py::object self, py::handle admin_token, const char *role, const char *message,
             const char *action = nullptr) {
    // Roles are ranked AUDITOR 1, OPERATOR 2, ADMIN 3, and a higher rank satisfies a lower
    // requirement: an ADMIN token passes an OPERATOR check (3 >= 2), an AUDITOR token does not (1
    // >= 2 is false).
    if (truthy(self.attr("_verify_admin")(admin_token, admin_role(role)))) return;
    if (action) {
        py::dict details;
        details["action"] = action;
        self.attr("_audit")("unauthorized_admin_access", details, "admin");
    }
    // Callers go straight on to change state after require, so a refusal has to leave by exception
    // and never by a normal return.
    raise_security_error(message);
}

constexpr const char *kAdminMsg = "Admin authentication required";
constexpr const char *kOperatorMsg = "Operator authentication required";

// Passes "admin" in the argument where the request gates pass the client address, so these events
// are not tied to an address.
void admin_audit(py::object self, const char *event, py::dict details) {
    self.attr("_audit")(event, details, "admin");
}

py::object generate_api_key(py::object self, py::object metadata, py::object admin_token) {
    check_exact_builtin(metadata, "dict", "metadata", true);
    check_exact_builtin(admin_token, "str", "admin_token", true);
    require(self, admin_token, "ADMIN", kAdminMsg, "generate_api_key");
    py::object key = self.attr("api_key_manager").attr("generate_key")(metadata);
    py::dict details;
    details["metadata"] = metadata;
    // The audit entry carries the metadata but not the new key, which leaves only through the
    // return value.
    admin_audit(self, "api_key_generated", details);
    self.attr("_save_state")();
    return key;
}

py::object revoke_api_key(py::object self, py::object api_key, py::object admin_token) {
    check_exact_builtin(api_key, "str", "api_key");
    check_exact_builtin(admin_token, "str", "admin_token", true);
    require(self, admin_token, "ADMIN", kAdminMsg, "revoke_api_key");
    const bool revoked = truthy(self.attr("api_key_manager").attr("revoke_key")(api_key));
    // A key the manager did not revoke changes nothing, so no event is logged and no state is
    // saved; the caller just gets False.
    if (revoked) {
        admin_audit(self, "api_key_revoked", py::dict());
        self.attr("_save_state")();
    }
    return py::bool_(revoked);
}

// One row describes one address-list operation, so list_op can serve all four. The rows below are
// filled by position: a field inserted or moved here must be matched in each of them.
struct ListOp {
    const char *role;
    const char *message;
    const char *audited_action;  // null: a refusal is not audited
    const char *list;
    bool adding;
    bool networks;            // adding: a "/" entry is read as a network
    const char *invalid;      // adding: message for an entry that does not parse
    const char *event;
};

void list_op(py::object self, py::object ip, py::object admin_token, const ListOp &op) {
    check_exact_builtin(ip, "str", "ip");
    check_exact_builtin(admin_token, "str", "admin_token", true);
    // The role is verified before the address is parsed, so a caller without the role gets the
    // authentication error whatever the text is.
    require(self, admin_token, op.role, op.message, op.audited_action);
    if (op.adding) {
        Py_ssize_t n = 0;
        const char *s = PyUnicode_AsUTF8AndSize(ip.ptr(), &n);
        bool ok = s != nullptr;
        // A str holding lone surrogates has no UTF-8 form, and the call then leaves a Python error
        // pending. It is cleared because the entry is reported as invalid below instead.
        if (!s) PyErr_Clear();
        if (ok) {
            std::string_view text(s, static_cast<std::size_t>(n));
            ok = (op.networks && text.find('/') != std::string_view::npos) ? net::parse_network(text).has_value()
                                                                          : net::parse_address(text).has_value();
        }
        if (!ok) raise_security_error(std::string(op.invalid) + pystr(ip));
    }
    py::object lst = self.attr("config").attr(op.list);
    // Membership is by equal text, not by address value, so two spellings of one address are
    // separate entries and removal needs the spelling that was stored. A result of -1 means the
    // comparison raised.
    int present = PySequence_Contains(lst.ptr(), ip.ptr());
    if (present < 0) throw py::error_already_set();
    if (op.adding) {
        // Adding a present entry or removing a missing one returns quietly, with no duplicate,
        // audit event or save.
        if (present) return;
        lst.attr("append")(ip);
    } else {
        if (!present) return;
        lst.attr("remove")(ip);
    }
    py::dict details;
    details["ip"] = ip;
    admin_audit(self, op.event, details);
    self.attr("_save_state")();
}

// An OPERATOR may add to either list, while taking an entry off needs ADMIN. In the removal rows,
// networks and invalid are placeholders, since list_op reads them only when adding.
const ListOp kAddAllowed{"OPERATOR", kOperatorMsg, "add_allowed_ip", "allowed_ips", true, true,
                         "Invalid IP or CIDR format: ", "ip_whitelisted"};
const ListOp kRemoveAllowed{"ADMIN", kAdminMsg, nullptr, "allowed_ips", false, false, "", "ip_removed_from_whitelist"};
const ListOp kBlock{"OPERATOR", kOperatorMsg, nullptr, "blocklisted_ips", true, false, "Invalid IP format: ",
                    "ip_blocked"};
const ListOp kUnblock{"ADMIN", kAdminMsg, nullptr, "blocklisted_ips", false, false, "", "ip_unblocked"};

py::object get_audit_log(py::object self, py::object limit, py::object admin_token) {
    check_exact_builtin(limit, "int", "limit");
    check_exact_builtin(admin_token, "str", "admin_token", true);
    // AUDITOR is the lowest rank, so a token with any of the three roles may read the log.
    if (!truthy(self.attr("_verify_admin")(admin_token, admin_role("AUDITOR"))))
        raise_security_error("Auditor authentication required");
    // log[-limit:]: the newest `limit` entries, the whole log for 0, all after the first k for -k.
    py::object log = self.attr("_audit_log");
    // The log must support slicing, as a list does and a deque does not. With 8 entries, a limit
    // of 5 gives log[-5:], entries 3 to 7; a limit of 20 is clamped to the whole log.
    py::object tail = log[py::slice(py::int_(-as_index(limit)), py::none(), py::none())];
    return py::list(tail);
}

py::object iso_or_none(py::handle v) { return v.is_none() ? py::none() : py::object(v.attr("isoformat")()); }

py::object list_api_keys(py::object self, py::object admin_token) {
    check_exact_builtin(admin_token, "str", "admin_token", true);
    require(self, admin_token, "ADMIN", kAdminMsg);
    py::object manager = self.attr("api_key_manager");
    py::list out;
    // Held until the function returns, so a thread that takes the same lock to add or remove keys
    // cannot change the dictionary during the walk.
    PyLockHold hold(manager.attr("_lock"));
    for (auto item : dict_attr(manager, "keys")) {
        py::object rec = py::reinterpret_borrow<py::object>(item.second);
        py::dict entry;
        // Only the first eight characters of the stored hash are shown, enough to tell keys apart:
        // "abcdef0123" and so on becomes "abcdef01...".
        entry["key_hash"] = py::str(pystr(item.first).substr(0, 8) + "...");
        // created_at is indexed, so a record without it raises; the other fields use get and may
        // be missing. A record with no is_active is listed as active.
        entry["created_at"] = iso_or_none(rec[py::str("created_at")]);
        entry["last_used"] = iso_or_none(rec.attr("get")("last_used"));
        py::object meta = rec.attr("get")("metadata");
        entry["metadata"] = meta.is_none() ? py::dict() : meta;
        entry["is_active"] = rec.attr("get")("is_active", true);
        out.append(entry);
    }
    return out;
}

py::object create_admin_token(py::object self, py::object role, py::object admin_token) {
    // A real member is required because the role check compares roles by identity: a plain string
    // such as "ADMIN" would rank 0 and the token would fail each role check.
    if (!py::isinstance(role, record("AdminRole")))
        throw py::type_error("role must be an AdminRole member, got " + short_repr(role));
    check_exact_builtin(admin_token, "str", "admin_token", true);
    require(self, admin_token, "ADMIN", kAdminMsg);
    const std::string token = random_token();
    py::dict rec;
    rec["role"] = role;
    rec["created_at"] = local_now();
    // Names the creator by the first eight characters of the digest of the token used, which is a
    // prefix of that token's own entry in admin_keys.
    rec["created_by"] = py::str(text_digest_or_raise(admin_token).substr(0, 8));
    // Keyed by digest because _verify_admin hashes the presented token and looks the result up
    // here. The plain token is only returned.
    self.attr("admin_keys")[py::str(sha256_hex(token))] = rec;
    py::dict details;
    details["role"] = role.attr("value");
    admin_audit(self, "admin_token_created", details);
    self.attr("_save_state")();
    return py::str(token);
}

py::object revoke_admin_token(py::object self, py::object token_to_revoke, py::object admin_token) {
    check_exact_builtin(token_to_revoke, "str", "token_to_revoke");
    check_exact_builtin(admin_token, "str", "admin_token", true);
    require(self, admin_token, "ADMIN", kAdminMsg);
    py::str h(text_digest_or_raise(token_to_revoke));
    py::object keys = self.attr("admin_keys");
    // An unknown token ends here without an audit event or a save. The return is None either way,
    // so the caller cannot tell whether a token was removed.
    if (!keys.contains(h)) return py::none();
    keys.attr("__delitem__")(h);
    admin_audit(self, "admin_token_revoked", py::dict());
    self.attr("_save_state")();
    return py::none();
}

// Attaches free functions as methods; the first parameter of each receives the Python instance.
void bind_admin(py::module_ &m) {
    auto cls = manager_class(m);
    cls.def("_initialize_bootstrap_security", &initialize_bootstrap_security,
            cim::doc("_initialize_bootstrap_security(self)"), py::call_guard<cim::NativeRoad>());
    cls.def("_validate_bootstrap_token", &validate_bootstrap_token, py::arg("provided_token"),
            cim::doc("_validate_bootstrap_token(self, provided_token)"), py::call_guard<cim::NativeRoad>());
    cls.def("regenerate_bootstrap_token", &regenerate_bootstrap_token, py::arg("current_token"),
            py::arg("admin_token") = py::none(),
            cim::doc("regenerate_bootstrap_token(self, current_token, admin_token=None)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("generate_api_key", &generate_api_key, py::arg("metadata") = py::none(), py::arg("admin_token") = py::none(),
            cim::doc("generate_api_key(self, metadata=None, admin_token=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("revoke_api_key", &revoke_api_key, py::arg("api_key"), py::arg("admin_token") = py::none(),
            cim::doc("revoke_api_key(self, api_key, admin_token=None)"), py::call_guard<cim::NativeRoad>());
    // list_op returns nothing, so these four methods give None in Python. Each lambda fixes its
    // row, which has static lifetime and needs no capture.
    cls.def(
        "add_allowed_ip", [](py::object s, py::object ip, py::object t) { list_op(s, ip, t, kAddAllowed); },
        py::arg("ip"), py::arg("admin_token") = py::none(), cim::doc("add_allowed_ip(self, ip, admin_token=None)"),
        py::call_guard<cim::NativeRoad>());
    cls.def(
        "remove_allowed_ip", [](py::object s, py::object ip, py::object t) { list_op(s, ip, t, kRemoveAllowed); },
        py::arg("ip"), py::arg("admin_token") = py::none(), cim::doc("remove_allowed_ip(self, ip, admin_token=None)"),
        py::call_guard<cim::NativeRoad>());
    cls.def(
        "block_ip", [](py::object s, py::object ip, py::object t) { list_op(s, ip, t, kBlock); }, py::arg("ip"),
        py::arg("admin_token") = py::none(), cim::doc("block_ip(self, ip, admin_token=None)"),
        py::call_guard<cim::NativeRoad>());
    cls.def(
        "unblock_ip", [](py::object s, py::object ip, py::object t) { list_op(s, ip, t, kUnblock); }, py::arg("ip"),
        py::arg("admin_token") = py::none(), cim::doc("unblock_ip(self, ip, admin_token=None)"),
        py::call_guard<cim::NativeRoad>());
    cls.def("get_audit_log", &get_audit_log, py::arg("limit") = 100, py::arg("admin_token") = py::none(),
            cim::doc("get_audit_log(self, limit=100, admin_token=None)"), py::call_guard<cim::NativeRoad>());
    cls.def("list_api_keys", &list_api_keys, py::arg("admin_token") = py::none(),
            cim::doc("list_api_keys(self, admin_token=None)"), py::call_guard<cim::NativeRoad>());
    // The default is evaluated once, while binding runs, so the AdminRole enumeration must already
    // be available at that point.
    cls.def("create_admin_token", &create_admin_token, py::arg("role") = admin_role("OPERATOR"),
            py::arg("admin_token") = py::none(),
            py::call_guard<cim::NativeRoad>());  // no text signature: an enumeration default has no text form inspect accepts
    cls.def("revoke_admin_token", &revoke_admin_token, py::arg("token_to_revoke"), py::arg("admin_token") = py::none(),
            cim::doc("revoke_admin_token(self, token_to_revoke, admin_token=None)"), py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2605, bind_admin);

}  // namespace
}  // namespace cim::gateway
