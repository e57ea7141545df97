// IP addresses and networks as the serving layer reads them from callers, lists and
// URLs: parsing by the interpreter's `ipaddress` rules (IPv4 dotted quads without leading
// zeros, IPv6 with one "::", an embedded IPv4 tail and an optional "%scope"), canonical
// text, networks in CIDR notation with host bits allowed or refused, containment that
// never mixes the two versions, and the loopback / link-local / private classes.
// Plain C++: no Python here.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cim::net {

struct Address {
    int version = 4;                     // 4 or 6
    std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first 4
    std::string scope;                   // IPv6 zone ("%eth0" without the sign); empty when none

    bool operator==(const Address &o) const {
        return version == o.version && bytes == o.bytes && scope == o.scope;
    }
};

struct Network {
    int version = 4;
    std::array<std::uint8_t, 16> base{};  // network address, host bits cleared
    int prefix = 32;
};

std::optional<Address> parse_v4(std::string_view text);
std::optional<Address> parse_v6(std::string_view text);
// IPv4 first, then IPv6 (as ip_address does).
std::optional<Address> parse_address(std::string_view text);

// The text without the blanks (space, tab, line breaks) around it.
std::string_view trim_blanks(std::string_view text);

// The address a peer or caller names, as a policy compares it: surrounding blanks and a
// zone ("%eth0", on either version) dropped, and an IPv4-mapped IPv6 address read as the
// IPv4 address it carries (what a dual-stack listener reports for an IPv4 peer). Nothing
// for a text that holds no address.
std::optional<Address> peer_address(std::string_view text);

// "address/prefix" (IPv4 also "address/netmask" or "address/hostmask"); without "/" a
// single-address network. With strict, set host bits make the entry invalid.
std::optional<Network> parse_network(std::string_view text, bool strict = false);

// A network entry as a policy compares it: surrounding blanks dropped, host bits ignored,
// and an IPv4-mapped IPv6 network (::ffff:10.0.0.0/104) read as the IPv4 network it maps
// (10.0.0.0/8), so it holds what peer_address gives for its addresses.
std::optional<Network> peer_network(std::string_view text);

// Same version and same leading prefix bits (the zone plays no part).
bool contains(const Network &net, const Address &addr);

// The interpreter's text form: dotted quad, or the compressed lowercase IPv6 form with
// its zone.
std::string canonical(const Address &addr);

bool is_loopback(const Address &addr);
bool is_link_local(const Address &addr);
bool is_private(const Address &addr);
bool is_unspecified(const Address &addr);
bool is_multicast(const Address &addr);
bool is_reserved(const Address &addr);

// The IPv4 address an IPv4-mapped IPv6 address (::ffff:a.b.c.d) carries; nullopt otherwise.
std::optional<Address> mapped_v4(const Address &addr);

// Why an outgoing notice must not be sent to this address ("loopback", "link-local",
// "cloud metadata", "unspecified", "multicast", "reserved"), or nullptr when it may.
// An IPv4-mapped address is judged by the IPv4 address it carries. Loopback passes only
// with allow_loopback.
const char *outbound_refusal(const Address &addr, bool allow_loopback);

}  // namespace cim::net
