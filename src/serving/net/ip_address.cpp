/*
 * Parses IPv4 and IPv6 addresses and networks from text, prints them in canonical form and sorts
 * them into classes such as loopback or private. Addresses of both versions share one 16-byte
 * array in network byte order, with IPv4 in the first four bytes, so the same bit helpers serve
 * both. Parsing failures come back as nullopt. The class checks go through in(), which parses a
 * literal network and compares prefix bits. Text describing a peer goes through peer_address and
 * peer_network, which reduce IPv4-mapped forms to plain IPv4 so that the two can be compared.
 */
#include "serving/net/ip_address.hpp"

#include <cstdio>
#include <vector>

namespace cim::net {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Keeps empty pieces, so n separators give n + 1 pieces and empty input gives one empty piece;
// parse_v6 depends on this to find "::". The pieces are views into s, whose characters must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::optional<std::uint32_t> v4_int(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto octets = split(text, '.');
    if (octets.size() != 4) return std::nullopt;
    std::uint32_t v = 0;
    for (auto o : octets) {
        // Three digits at most keeps n at 999 or less, so the sum below cannot overflow.
        if (o.empty() || o.size() > 3) return std::nullopt;
        for (char c : o)
            if (!is_digit(c)) return std::nullopt;
        if (o.size() > 1 && o[0] == '0') return std::nullopt;  // leading zeros are ambiguous (octal)
        int n = 0;
        for (char c : o) n = n * 10 + (c - '0');
        if (n > 255) return std::nullopt;
        v = (v << 8) | static_cast<std::uint32_t>(n);
    }
    return v;
}

std::optional<std::uint16_t> hextet(std::string_view h) {
    // Four hex digits at most means the value fits 16 bits and the cast below loses nothing.
    if (h.empty() || h.size() > 4) return std::nullopt;
    unsigned v = 0;
    for (char c : h) {
        int d = hex_value(c);
        if (d < 0) return std::nullopt;
        v = (v << 4) | static_cast<unsigned>(d);
    }
    return static_cast<std::uint16_t>(v);
}

// Bits count from the most significant bit of byte 0, as prefix lengths do: bit 10 is in byte 1,
// shifted right by 5.
bool bit(const std::array<std::uint8_t, 16> &b, int i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

void clear_host_bits(std::array<std::uint8_t, 16> &b, int prefix, int total) {
    for (int i = prefix; i < total; ++i) b[i / 8] &= static_cast<std::uint8_t>(~(1u << (7 - i % 8)));
}

bool has_host_bits(const std::array<std::uint8_t, 16> &b, int prefix, int total) {
    for (int i = prefix; i < total; ++i)
        if (bit(b, i)) return true;
    return false;
}

// A prefix length: ASCII digits only, within [0, max].
std::optional<int> prefix_number(std::string_view s, int max) {
    // The length cap bounds n at 9999 before it is compared with max. Leading zeros are accepted,
    // so "024" reads as 24.
    if (s.empty() || s.size() > 4) return std::nullopt;
    int n = 0;
    for (char c : s) {
        if (!is_digit(c)) return std::nullopt;
        n = n * 10 + (c - '0');
    }
    if (n > max) return std::nullopt;
    return n;
}

// A contiguous mask of ones then zeros: its prefix length.
std::optional<int> mask_prefix(std::uint32_t m) {
    int ones = 0;
    while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
    std::uint32_t expect = ones == 0 ? 0u : (0xFFFFFFFFu << (32 - ones));
    if (m != expect) return std::nullopt;
    return ones;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The literal is parsed strictly on each call. A literal with host bits set fails to parse and so
// matches nothing, without any error; keep the tables below on exact network addresses.
bool in(const Address &a, const char *net) {
    auto n = parse_network(net, true);
    return n && contains(*n, a);
}

// The network of `base` and `prefix`; with `strict`, none when host bits are set, else cleared.
template <class Bytes>
std::optional<Network> network_of(int version, const Bytes &base, int prefix, bool strict) {
    const int bits = version == 4 ? 32 : 128;
    Network n;
    n.version = version;
    n.base = base;
    n.prefix = prefix;
    if (strict && has_host_bits(n.base, prefix, bits)) return std::nullopt;
    clear_host_bits(n.base, prefix, bits);
    return n;
}

}  // namespace

std::optional<Address> parse_v4(std::string_view text) {
    auto v = v4_int(text);
    if (!v) return std::nullopt;
    Address a;
    a.version = 4;
    for (int i = 0; i < 4; ++i) a.bytes[i] = static_cast<std::uint8_t>(*v >> (24 - 8 * i));
    return a;
}

std::optional<Address> parse_v6(std::string_view text) {
    std::string scope;
    std::size_t pct = text.find('%');
    // The scope is cut off before splitting, so its characters are not taken for part of the
    // address. An empty scope or a second '%' is refused.
    if (pct != std::string_view::npos) {
        std::string_view z = text.substr(pct + 1);
        if (z.empty() || z.find('%') != std::string_view::npos) return std::nullopt;
        scope.assign(z);
        text = text.substr(0, pct);
    }
    auto parts = split(text, ':');
    if (parts.size() < 3) return std::nullopt;
    // p holds views into these strings, so owned must stay alive and unchanged until the hextets
    // have been read.
    std::vector<std::string> owned;  // hextets from an embedded IPv4 tail
    std::vector<std::string_view> p(parts.begin(), parts.end());
    if (p.back().find('.') != std::string_view::npos) {
        auto v4 = v4_int(p.back());
        if (!v4) return std::nullopt;
        p.pop_back();
        char hi[8], lo[8];
        std::snprintf(hi, sizeof hi, "%x", (*v4 >> 16) & 0xFFFFu);
        std::snprintf(lo, sizeof lo, "%x", *v4 & 0xFFFFu);
        owned = {hi, lo};
        p.push_back(owned[0]);
        p.push_back(owned[1]);
    }
    // Nine pieces is the most a valid address yields: seven hextets plus the two empty pieces of a
    // "::" at either end, as in "1:2:3:4:5:6:7::".
    if (p.size() > 9) return std::nullopt;
    int skip = -1;
    // Only inner pieces are searched, since an empty first or last piece is judged below. "1:::2"
    // has two empty inner pieces and is refused.
    for (std::size_t i = 1; i + 1 < p.size(); ++i) {
        if (p[i].empty()) {
            if (skip >= 0) return std::nullopt;  // at most one "::"
            skip = static_cast<int>(i);
        }
    }
    int hi_n, lo_n, skipped;
    if (skip >= 0) {
        hi_n = skip;
        lo_n = static_cast<int>(p.size()) - skip - 1;
        // A leading empty piece is allowed only as part of a leading "::", so nothing else may
        // stand before the gap. ":1::2" leaves hi_n at 1 and is refused; the end is checked
        // likewise.
        if (p.front().empty()) {
            if (--hi_n) return std::nullopt;
        }
        if (p.back().empty()) {
            if (--lo_n) return std::nullopt;
        }
        // The gap must stand for at least one hextet. "1:2:3:4::5:6:7:8" has four on each side,
        // leaving 0, and is refused.
        skipped = 8 - (hi_n + lo_n);
        if (skipped < 1) return std::nullopt;
    } else {
        if (p.size() != 8 || p.front().empty() || p.back().empty()) return std::nullopt;
        hi_n = 8;
        lo_n = 0;
        skipped = 0;
    }
    std::array<std::uint16_t, 8> h{};
    int k = 0;
    for (int i = 0; i < hi_n; ++i) {
        auto v = hextet(p[i]);
        if (!v) return std::nullopt;
        h[k++] = *v;
    }
    // h starts as zeros, so stepping over the gap is enough to fill it. The tail is then read by
    // counting back from the end of p.
    k += skipped;
    for (int i = static_cast<int>(p.size()) - lo_n; i < static_cast<int>(p.size()); ++i) {
        auto v = hextet(p[i]);
        if (!v) return std::nullopt;
        h[k++] = *v;
    }
    Address a;
    a.version = 6;
    for (int i = 0; i < 8; ++i) {
        a.bytes[2 * i] = static_cast<std::uint8_t>(h[i] >> 8);
        a.bytes[2 * i + 1] = static_cast<std::uint8_t>(h[i] & 0xFF);
    }
    a.scope = std::move(scope);
    return a;
}

// The order does not affect the result: parse_v6 needs at least two colons, and parse_v4 accepts
// digits and dots alone.
std::optional<Address> parse_address(std::string_view text) {
    if (auto a = parse_v4(text)) return a;
    return parse_v6(text);
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<Address> peer_address(std::string_view text) {
    text = trim_blanks(text);
    const std::size_t pct = text.find('%');
    if (pct != std::string_view::npos) {
        std::string_view zone = text.substr(pct + 1);
        // A zone is one name: no second sign, no blanks inside.
        if (zone.empty() || zone.find('%') != std::string_view::npos) return std::nullopt;
        for (char c : zone)
            if (blank(c)) return std::nullopt;
        text = text.substr(0, pct);
    }
    auto a = parse_address(text);
    if (!a) return std::nullopt;
    a->scope.clear();
    if (auto v4 = mapped_v4(*a)) return v4;
    return a;
}

std::optional<Network> parse_network(std::string_view text, bool strict) {
    auto parts = split(text, '/');
    if (parts.size() > 2) return std::nullopt;
    // IPv4 first, as ip_network does.
    if (auto a = parse_v4(parts[0])) {
        int prefix = 32;
        if (parts.size() == 2) {
            if (auto n = prefix_number(parts[1], 32)) {
                prefix = *n;
            } else {
                auto m = v4_int(parts[1]);
                if (!m) return std::nullopt;
                auto pm = mask_prefix(*m);
                if (!pm) pm = mask_prefix(~*m);  // a host mask
                if (!pm) return std::nullopt;
                prefix = *pm;
            }
        }
        return network_of(4, a->bytes, prefix, strict);
    }
    auto a = parse_v6(parts[0]);
    if (!a) return std::nullopt;
    int prefix = 128;
    if (parts.size() == 2) {
        auto n = prefix_number(parts[1], 128);
        if (!n) return std::nullopt;
        prefix = *n;
    }
    return network_of(6, a->bytes, prefix, strict);
}

std::optional<Network> peer_network(std::string_view text) {
    auto n = parse_network(trim_blanks(text), false);
    // A prefix shorter than 96 reaches beyond the mapped range, so it has no IPv4 equivalent and
    // is returned as it is.
    if (!n || n->version != 6 || n->prefix < 96) return n;
    static const auto mapped = parse_network("::ffff:0:0/96", true);
    Address base;
    base.version = 6;
    base.bytes = n->base;
    if (!contains(*mapped, base)) return n;
    Network v4;
    v4.version = 4;
    for (int i = 0; i < 4; ++i) v4.base[i] = n->base[12 + i];
    v4.prefix = n->prefix - 96;
    return v4;
}

// Compares the first prefix bits only, so /0 holds every address of its version. The scope plays
// no part, and a mapped IPv6 address does not match an IPv4 network unless it is unwrapped first.
bool contains(const Network &net, const Address &addr) {
    if (net.version != addr.version) return false;
    for (int i = 0; i < net.prefix; ++i)
        if (bit(net.base, i) != bit(addr.bytes, i)) return false;
    return true;
}

std::string canonical(const Address &a) {
    char buf[64];
    if (a.version == 4) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]);
        return buf;
    }
    std::array<unsigned, 8> h{};
    for (int i = 0; i < 8; ++i) h[i] = (unsigned(a.bytes[2 * i]) << 8) | a.bytes[2 * i + 1];
    // The first longest run of two or more zero hextets becomes "::".
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (h[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && h[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs: 2001:db8:0:0:1:0:0:1 prints
        // as 2001:db8::1:0:0:1.
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    if (best_len < 2) best = -1;
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // Past the start, the preceding hextet has already written one colon, so one more
            // completes the "::".
            out += (i == 0) ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::snprintf(buf, sizeof buf, "%x", h[i]);
        out += buf;
        if (i < 7) out += ':';
    }
    if (!a.scope.empty()) out += "%" + a.scope;
    return out;
}

bool is_loopback(const Address &a) { return a.version == 4 ? in(a, "127.0.0.0/8") : in(a, "::1/128"); }

bool is_link_local(const Address &a) { return a.version == 4 ? in(a, "169.254.0.0/16") : in(a, "fe80::/10"); }

bool is_private(const Address &a) {
    static const char *const v4[] = {"0.0.0.0/8",       "10.0.0.0/8",      "127.0.0.0/8",    "169.254.0.0/16",
                                     "172.16.0.0/12",   "192.0.0.0/29",    "192.0.0.170/31", "192.0.2.0/24",
                                     "192.168.0.0/16",  "198.18.0.0/15",   "198.51.100.0/24", "203.0.113.0/24",
                                     "240.0.0.0/4",     "255.255.255.255/32"};
    static const char *const v6[] = {"::1/128",      "::/128",        "100::/64",
                                     "2001::/23",    "2001:2::/48",   "2001:db8::/32", "2001:10::/28",
                                     "fc00::/7",     "fe80::/10"};
    if (a.version == 4) {
        for (const char *n : v4)
            if (in(a, n)) return true;
        return false;
    }
    // An IPv4-mapped address is as private as the IPv4 address it carries.
    if (in(a, "::ffff:0:0/96")) {
        // The version is left at Address's default, so this recursion reaches the IPv4 table only
        // while that default is 4; mapped_v4 depends on it as well.
        Address v4;
        for (int i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
        return is_private(v4);
    }
    for (const char *n : v6)
        if (in(a, n)) return true;
    return false;
}

bool is_unspecified(const Address &a) { return a.version == 4 ? in(a, "0.0.0.0/32") : in(a, "::/128"); }

bool is_multicast(const Address &a) { return a.version == 4 ? in(a, "224.0.0.0/4") : in(a, "ff00::/8"); }

bool is_reserved(const Address &a) {
    if (a.version == 4) return in(a, "240.0.0.0/4");
    // These blocks leave out 2000::/3, fc00::/7, fe80::/10, fec0::/10 and ff00::/8.
    static const char *const v6[] = {"::/8",     "100::/8",  "200::/7",  "400::/6",   "800::/5",
                                     "1000::/4", "4000::/3", "6000::/3", "8000::/3",  "a000::/3",
                                     "c000::/3", "e000::/4", "f000::/5", "f800::/6",  "fe00::/9"};
    for (const char *n : v6)
        if (in(a, n)) return true;
    return false;
}

std::optional<Address> mapped_v4(const Address &a) {
    if (a.version != 6 || !in(a, "::ffff:0:0/96")) return std::nullopt;
    Address v4;
    for (int i = 0; i < 4; ++i) v4.bytes[i] = a.bytes[12 + i];
    return v4;
}

const char *outbound_refusal(const Address &addr, bool allow_loopback) {
    if (auto v4 = mapped_v4(addr)) return outbound_refusal(*v4, allow_loopback);
    // The cloud instance-metadata services answer on these two; the IPv6 one lies in the
    // unique-local range, which is otherwise a reachable private network.
    if (in(addr, "169.254.169.254/32") || in(addr, "fd00:ec2::254/128")) return "cloud metadata";
    if (is_loopback(addr)) return allow_loopback ? nullptr : "loopback";
    if (is_link_local(addr)) return "link-local";
    if (is_unspecified(addr)) return "unspecified";
    if (is_multicast(addr)) return "multicast";
    // ::1 and :: sit inside ::/8, and are judged above.
    if (is_reserved(addr) || (addr.version == 4 && in(addr, "255.255.255.255/32"))) return "reserved";
    return nullptr;
}

}  // namespace cim::net
