/*
 * Chooses the instruction set for kernels as the narrowest of three limits: what the processor
 * runs, what the family was built for, and the cap from the environment. The processor's best and
 * the cap are each worked out once and kept in function-local statics, so changing the variable
 * after the first read has no effect. Families add themselves to a shared map, which family_roads
 * later walks, asking each for its road.
 */
#include "core/isa.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace cim::isa {
namespace {

// The value as text a reader can be shown: valid UTF-8 as it is, every other byte (and every
// control byte) as \xNN, so the message that names the variable is text in any locale.
std::string shown(const std::string &v) {
    static const char *hex = "0123456789abcdef";
    std::string out;
    auto escape = [&](unsigned char b) {
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
    };
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n;) {
        const auto b = static_cast<unsigned char>(v[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7f)
                escape(b);
            else
                out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Length and the smallest code point of a sequence led by b, as UTF-8 defines them.
        std::size_t len = 0;
        std::uint32_t cp = 0, least = 0;
        // Lead bytes 0x80 to 0xc1 and from 0xf5 on match no branch, so len stays 0 and the byte is
        // escaped.
        if (b >= 0xc2 && b <= 0xdf) len = 2, cp = b & 0x1f, least = 0x80;
        else if (b >= 0xe0 && b <= 0xef) len = 3, cp = b & 0x0f, least = 0x800;
        else if (b >= 0xf0 && b <= 0xf4) len = 4, cp = b & 0x07, least = 0x10000;
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto c = static_cast<unsigned char>(v[i + k]);
            ok = (c & 0xc0) == 0x80;
            // Each following byte adds six bits: c3 a9 starts as 3 and becomes 0xe9.
            cp = (cp << 6) | (c & 0x3f);
        }
        // Refuses overlong forms (e0 80 80 gives 0, below 0x800) and surrogates (ed a0 80 gives
        // 0xd800).
        ok = ok && cp >= least && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        if (ok) {
            out.append(v, i, len);
            i += len;
        } else {
            // Only the lead byte is escaped and the next one is judged afresh, so e2 followed by
            // "(" shows as \xe2(.
            escape(b);
            ++i;
        }
    }
    return out;
}

struct Cap {
    bool set = false;
    // The widest road, so without a cap this value lowers nothing in chosen().
    Road road = Road::avx512;
    std::string text, error;
};

// Read once: every kernel of the process takes the same road from its first call on.
const Cap &read_cap() {
    static const Cap cap = [] {
        Cap c;
        const char *v = std::getenv(kCapVariable);
        if (!v || !*v) return c;
        c.text = v;
        c.set = true;
        if (c.text == "avx512")
            c.road = Road::avx512;
        else if (c.text == "avx2")
            c.road = Road::avx2;
        else if (c.text == "portable")
            c.road = Road::portable;
        else
            c.error = std::string(kCapVariable) + "='" + shown(c.text) +
                      "' is no instruction-set cap: use avx512, avx2 or portable (unset or empty for the "
                      "widest the machine runs)";
        return c;
    }();
    // Thrown outside the initialiser, so the static is complete and each later call reports the
    // same error without reading the variable again.
    if (!cap.error.empty()) throw std::invalid_argument(cap.error);
    return cap;
}

// A static inside a function exists from its first use, so registrars in other source files can
// add to it whatever the order of static initialisation.
std::map<std::string, RoadFn> &families() {
    static std::map<std::string, RoadFn> f;
    return f;
}

}  // namespace

const char *name(Road r) {
    switch (r) {
        case Road::avx512: return "avx512";
        case Road::avx2: return "avx2";
        default: return "portable";
    }
}

Road machine() {
    static const Road best = [] {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
        __builtin_cpu_init();
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw"))
            return Road::avx512;
        if (avx2) return Road::avx2;
#endif
        return Road::portable;
    }();
    return best;
}

Road chosen(Road widest_built) {
    const Cap &c = read_cap();
    // Works because Road is ordered by width: an AVX-512 machine, an AVX2 build and no cap give
    // avx2.
    return std::min({machine(), widest_built, c.road});
}

std::string cap() { return read_cap().text; }

Family::Family(const char *name, RoadFn road) { families()[name] = road; }

std::vector<std::pair<std::string, Road>> family_roads() {
    // Makes a bad variable throw even when no family is registered.
    read_cap();
    std::vector<std::pair<std::string, Road>> out;
    for (const auto &[n, fn] : families()) out.emplace_back(n, fn());
    return out;
}

}  // namespace cim::isa
