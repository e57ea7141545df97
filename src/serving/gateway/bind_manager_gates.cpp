// Admin recognition and the request gates of the async manager: IP policy, rate limits
// and API-key authentication. Lists are read afresh on each call as one snapshot, so a
// change by an admin on another thread is seen whole or not at all.
#include <optional>
#include <string>
#include <string_view>

#include "core/pyutil.hpp"
#include "core/registry.hpp"
#include "core/signature.hpp"
#include "serving/gateway/manager_core.hpp"
#include "serving/gateway/secrets.hpp"
#include "serving/net/ip_address.hpp"

namespace cim::gateway {
namespace {

constexpr Py_ssize_t kMaxAddressLimiters = 10000;

py::list snapshot(py::handle seq) {
    PyObject *l = PySequence_List(seq.ptr());
    if (!l) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(l);
}

bool same_text(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

int rank(py::handle role) {
    static const char *const members[] = {"AUDITOR", "OPERATOR", "ADMIN"};
    for (int i = 0; i < 3; ++i)
        if (role.is(admin_role(members[i]))) return i + 1;
    return 0;
}

py::object verify_admin(py::object self, py::object admin_token, py::object required_role) {
    std::string digest;
    if (absent(admin_token) || !text_digest(admin_token, digest)) return py::bool_(false);
    py::object keys = self.attr("admin_keys");
    py::str h(digest);
    if (!keys.contains(h)) return py::bool_(false);
    py::object rec = keys[h];
    if (!truthy(rec)) return py::bool_(false);
    py::object role = PyDict_Check(rec.ptr()) ? py::object(rec.attr("get")("role")) : py::none();
    return py::bool_(rank(role) >= rank(required_role));
}

// The entries of an address list, as one snapshot. A single text is refused: walked, it
// would be a list of characters that neither blocks nor admits anything.
py::list list_entries(py::handle list, const std::string &name) {
    if (PyUnicode_Check(list.ptr()) || PyBytes_Check(list.ptr()) || PyByteArray_Check(list.ptr()) ||
        !py::isinstance<py::iterable>(list))
        throw py::value_error(name + " must be a list of strings, got " + short_repr(list));
    return snapshot(list);
}

py::list config_list(py::handle cfg, const char *field) {
    return list_entries(cfg.attr(field), std::string("config.") + field);
}

// Block list by value: an address entry blocks every spelling of its address (blanks, a
// zone, the IPv4-mapped IPv6 form), a network entry its whole network, padded or written in
// the mapped form; an entry that is no address (a marker such as "unknown") is compared as
// text.
bool blocked(py::handle client_ip, const py::list &entries) {
    std::string_view text;
    std::optional<net::Address> addr;
    if (utf8_view(client_ip, text)) addr = net::peer_address(text);
    for (auto entry : entries) {
        std::string_view e;
        if (utf8_view(entry, e)) {
            if (e.find('/') != std::string_view::npos) {
                auto n = net::peer_network(e);
                if (n && addr && net::contains(*n, *addr)) return true;
                if (n) continue;
            } else if (auto a = net::peer_address(e)) {
                if (addr && *a == *addr) return true;
                continue;
            }
        }
        if (same_text(entry, client_ip)) return true;
    }
    return false;
}

// Whether a block list can be held against what the caller names: only an address can.
bool comparable(py::handle client_ip) {
    std::string_view text;
    return utf8_view(client_ip, text) && net::peer_address(text).has_value();
}

// The gates' stand-in for a caller that named no address (an in-process caller): it is on
// no address list, so a block list has nothing to hold against it.
bool names_no_address(py::handle client_ip) {
    std::string_view text;
    return client_ip.is_none() || (utf8_view(client_ip, text) && text == "unknown");
}

// An address as the lists compare it: an IPv4-mapped IPv6 address (what a dual-stack
// listener reports for an IPv4 peer) is the IPv4 address it carries.
net::Address unmapped(const net::Address &a) {
    if (auto v4 = net::mapped_v4(a)) return *v4;
    net::Address plain = a;
    plain.scope.clear();
    return plain;
}

// Allow-list matching: a network entry (blanks around it dropped, a mapped network read as
// the IPv4 network it maps) holds the addresses of its own version, a mapped client as the
// IPv4 address it carries; any other entry matches the identical text, or the same address
// when either side is written in the mapped form. An entry that does not parse matches
// nothing and the walk goes on.
py::object ip_in_list(py::object self, py::object ip, py::object ip_list) {
    py::list entries = list_entries(ip_list, "ip_list");
    std::string_view text;
    if (!utf8_view(ip, text)) return py::bool_(false);
    auto addr = net::parse_address(text);
    if (!addr) return py::bool_(false);
    const auto mapped = net::mapped_v4(*addr);
    for (auto entry : entries) {
        std::string_view e;
        const bool is_text = utf8_view(entry, e);
        if (is_text && e.find('/') != std::string_view::npos) {
            auto n = net::peer_network(e);
            if (n && (net::contains(*n, *addr) || (mapped && net::contains(*n, *mapped)))) return py::bool_(true);
        } else if (same_text(entry, ip)) {
            return py::bool_(true);
        } else if (is_text) {
            auto a = net::parse_address(net::trim_blanks(e));
            if (a && (mapped || net::mapped_v4(*a)) && unmapped(*a) == unmapped(*addr)) return py::bool_(true);
        }
    }
    return py::bool_(false);
}

void block_audit(py::object self, const char *reason, py::handle client_ip) {
    py::dict details;
    details["reason"] = reason;
    details["ip"] = client_ip;
    self.attr("_audit")("security_block", details, client_ip);
}

// Why the address policy refuses a caller, or nullptr when it admits it. Lists are asked
// only when they hold entries: with none in force every caller text is admitted.
const char *ip_policy(py::handle self, py::handle client_ip, bool is_admin, bool audit) {
    py::object cfg = self.attr("config");
    py::list block = config_list(cfg, "blocklisted_ips");
    if (py::len(block) > 0) {
        if (blocked(client_ip, block)) {
            if (audit) block_audit(py::reinterpret_borrow<py::object>(self), "blocklisted_ip", client_ip);
            return "the address is blocklisted";
        }
        // A named text that is no address cannot be held against the block list: refused,
        // so no spelling slips past it. A caller that named none is on no list.
        if (!names_no_address(client_ip) && !comparable(client_ip)) {
            if (audit) block_audit(py::reinterpret_borrow<py::object>(self), "invalid_ip", client_ip);
            return "it is not an IP address";
        }
    }
    if (is_admin && truthy(cfg.attr("enforce_admin_ip_whitelist"))) {
        py::list admin_list = config_list(cfg, "admin_allowed_ips");
        // An empty admin list adds no restriction of its own: the general list applies.
        if (py::len(admin_list) > 0) {
            if (truthy(self.attr("_ip_in_list")(client_ip, admin_list))) return nullptr;
            if (audit) block_audit(py::reinterpret_borrow<py::object>(self), "admin_ip_not_allowed", client_ip);
            return "the address is not among the admin addresses allowed";
        }
    }
    py::list allowed = config_list(cfg, "allowed_ips");
    if (py::len(allowed) == 0) return nullptr;
    if (truthy(self.attr("_ip_in_list")(client_ip, allowed))) return nullptr;
    return "the address is not among the addresses allowed";
}

py::object check_ip_allowed(py::object self, py::object client_ip, py::object is_admin) {
    return py::bool_(ip_policy(self, client_ip, truthy(is_admin), true) == nullptr);
}

}  // namespace

const char *ip_refusal_reason(py::handle self, py::handle client_ip, bool is_admin) {
    const char *why = ip_policy(self, client_ip, is_admin, false);
    return why ? why : "the address is not among the addresses allowed";
}

void report_address_lists(py::handle cfg) {
    for (const char *field : {"allowed_ips", "blocklisted_ips", "admin_allowed_ips"}) {
        const bool blocking = std::string_view(field) == "blocklisted_ips";
        for (auto entry : config_list(cfg, field)) {
            std::string_view e;
            bool usable = false;
            if (utf8_view(entry, e)) {
                if (e.find('/') != std::string_view::npos)
                    usable = net::parse_network(net::trim_blanks(e)).has_value();
                else
                    usable = blocking ? net::peer_address(e).has_value() : net::parse_address(e).has_value();
            }
            if (!usable)
                print_line(std::string("[\xe2\x9a\xa0\xef\xb8\x8f] config.") + field + ": entry " + short_repr(entry) +
                           " is neither an IP address nor a network; it matches no address");
        }
    }
}

namespace {

// The limiter of one client address: one per address value (every spelling shares it),
// created on first use, the least recently used dropped beyond the bound.
py::object address_limiter(py::object self, py::handle client_ip) {
    py::object key;
    std::string_view text;
    if (utf8_view(client_ip, text)) {
        auto a = net::peer_address(text);
        key = a ? py::object(py::str(net::canonical(*a))) : py::reinterpret_borrow<py::object>(client_ip);
    } else {
        key = py::str(client_ip);
    }
    py::object table = self.attr("_ip_rate_limiters");
    py::object limiter = table.attr("get")(key);
    if (limiter.is_none()) {
        py::object fresh = pkg_attr("RateLimiter")(self.attr("config").attr("rate_limit_requests"));
        limiter = table.attr("setdefault")(key, fresh);
    }
    table.attr("move_to_end")(key);
    while (static_cast<Py_ssize_t>(py::len(table)) > kMaxAddressLimiters) table.attr("popitem")(py::arg("last") = false);
    return limiter;
}

// Sets a limiter's rate when it is one that has the setting (a replaced limiter may not).
void set_rate(py::handle limiter, py::handle rate) {
    if (py::hasattr(limiter, "requests_per_minute")) limiter.attr("requests_per_minute") = rate;
}

// A change of the configured rates since the limiters were last set reaches them: the shared
// limiter, every per-address limiter, the admin limiter. A limiter the caller replaced keeps
// its own rate until the setting changes again.
void follow_configured_rates(py::handle self, py::handle cfg) {
    AsyncManagerCore &core = self.cast<AsyncManagerCore &>();
    py::object rate = cfg.attr("rate_limit_requests");
    if (!core.applied_rate || !rate.equal(core.applied_rate)) {
        set_rate(self.attr("rate_limiter"), rate);
        for (auto limiter : snapshot(self.attr("_ip_rate_limiters").attr("values")())) set_rate(limiter, rate);
        core.applied_rate = rate;
    }
    py::object admin_rate = cfg.attr("admin_rate_limit");
    if (!core.applied_admin_rate || !admin_rate.equal(core.applied_admin_rate)) {
        set_rate(self.attr("admin_rate_limiter"), admin_rate);
        core.applied_admin_rate = admin_rate;
    }
}

py::object check_rate_limit(py::object self, py::object client_ip, py::object is_admin) {
    py::object cfg = self.attr("config");
    follow_configured_rates(self, cfg);
    py::object limiter;
    const bool admin = truthy(is_admin);
    if (admin && truthy(cfg.attr("admin_bypass_rate_limit"))) {
        if (as_double(cfg.attr("admin_rate_limit")) >= 999) return py::bool_(true);
        limiter = self.attr("admin_rate_limiter");
    } else if (!absent(client_ip) && truthy(client_ip)) {
        limiter = address_limiter(self, client_ip);
    } else {
        limiter = self.attr("rate_limiter");
    }
    if (truthy(limiter.attr("acquire")())) return py::bool_(true);
    count(self, "rate_limiter_blocks");
    py::dict details;
    details["ip"] = (absent(client_ip) || !truthy(client_ip)) ? py::object(py::str("global")) : client_ip;
    details["is_admin"] = py::bool_(admin);
    self.attr("_audit")("rate_limit_exceeded", details, client_ip);
    return py::bool_(false);
}

py::object is_admin_token(py::object self, py::object api_key) {
    std::string digest;
    if (absent(api_key) || !text_digest(api_key, digest)) return py::bool_(false);
    return py::bool_(self.attr("admin_keys").contains(py::str(digest)));
}

void auth_failure(py::object self, const char *reason, py::handle client_ip) {
    count(self, "auth_failures");
    py::dict details;
    details["reason"] = reason;
    self.attr("_audit")("auth_failure", details, client_ip);
}

py::object authenticate(py::object self, py::object api_key, py::object client_ip, py::object is_admin) {
    if (!truthy(self.attr("config").attr("require_api_key"))) return py::bool_(true);
    if (is_default_key(self, api_key)) return py::bool_(true);
    if (absent(api_key)) {
        auth_failure(self, "missing_api_key", client_ip);
        return py::bool_(false);
    }
    if (truthy(self.attr("_is_admin_token")(api_key))) return py::bool_(true);
    if (truthy(self.attr("api_key_manager").attr("validate_key")(api_key))) return py::bool_(true);
    auth_failure(self, "invalid_api_key", client_ip);
    return py::bool_(false);
}

}  // namespace

bool is_default_key(py::handle self, py::handle api_key) {
    py::object fallback = py::getattr(self, "_default_api_key", py::none());
    std::string_view given, expected;
    return !absent(fallback) && utf8_view(api_key, given) && utf8_view(fallback, expected) && constant_time_equal(given, expected);
}

namespace {

void bind_gates(py::module_ &m) {
    auto cls = manager_class(m);
    cls.def("_verify_admin", &verify_admin, py::arg("admin_token"), py::arg("required_role") = admin_role("ADMIN"),
            py::call_guard<cim::NativeRoad>());  // no text signature: an enumeration default has no text form inspect accepts
    cls.def("_check_ip_allowed", &check_ip_allowed, py::arg("client_ip"), py::arg("is_admin") = false,
            cim::doc("_check_ip_allowed(self, client_ip, is_admin=False)"), py::call_guard<cim::NativeRoad>());
    cls.def("_ip_in_list", &ip_in_list, py::arg("ip"), py::arg("ip_list"), cim::doc("_ip_in_list(self, ip, ip_list)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_check_rate_limit", &check_rate_limit, py::arg("client_ip") = py::none(), py::arg("is_admin") = false,
            cim::doc("_check_rate_limit(self, client_ip=None, is_admin=False)"), py::call_guard<cim::NativeRoad>());
    cls.def("_is_admin_token", &is_admin_token, py::arg("api_key"), cim::doc("_is_admin_token(self, api_key)"),
            py::call_guard<cim::NativeRoad>());
    cls.def("_authenticate", &authenticate, py::arg("api_key"), py::arg("client_ip") = py::none(),
            py::arg("is_admin") = false, cim::doc("_authenticate(self, api_key, client_ip=None, is_admin=False)"),
            py::call_guard<cim::NativeRoad>());
}

CIM_REGISTER(2604, bind_gates);

}  // namespace
}  // namespace cim::gateway
