#include "core/isa.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace cim::isa {
namespace {

struct Cap {
    bool set = false;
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
            c.error = std::string(kCapVariable) + "='" + c.text +
                      "' is no instruction-set cap: use avx512, avx2 or portable (unset or empty for the "
                      "widest the machine runs)";
        return c;
    }();
    if (!cap.error.empty()) throw std::invalid_argument(cap.error);
    return cap;
}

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
    return std::min({machine(), widest_built, c.road});
}

std::string cap() { return read_cap().text; }

Family::Family(const char *name, RoadFn road) { families()[name] = road; }

std::vector<std::pair<std::string, Road>> family_roads() {
    read_cap();
    std::vector<std::pair<std::string, Road>> out;
    for (const auto &[n, fn] : families()) out.emplace_back(n, fn());
    return out;
}

}  // namespace cim::isa
