// Baseline build of the encoder kernels and the choice of the table at first use.
#include "models/transformer_kernels.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace cim::tk_generic {
#include "models/transformer_kernels_body.hpp"
}  // namespace cim::tk_generic

namespace cim::tk {

// Defined in transformer_kernels_avx2.cpp and _avx512.cpp (same bodies, other builds).
const Table &kernels_avx2();
const Table &kernels_avx512();

namespace {
bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

bool has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return has_avx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
#else
    return false;
#endif
}

// 0 baseline, 1 AVX2 with FMA, 2 AVX-512
int isa_level() {
    static const int level = has_avx512() ? 2 : has_avx2() ? 1 : 0;
    return level;
}
}  // namespace

const Table &kernels() {
    static const Table *table = [] {
        static const Table baseline = cim::tk_generic::make_table();
        switch (isa_level()) {
            case 2: return &kernels_avx512();
            case 1: return &kernels_avx2();
            default: return &baseline;
        }
    }();
    return *table;
}

const char *kernels_isa() {
    static const char *names[] = {"baseline", "avx2", "avx512"};
    return names[isa_level()];
}

}  // namespace cim::tk
