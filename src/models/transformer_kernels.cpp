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

// Defined in transformer_kernels_avx2.cpp (same bodies, built for AVX2 with FMA).
const Table &kernels_avx2();

namespace {
bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}
}  // namespace

bool use_avx2() {
    static const bool yes = has_avx2();
    return yes;
}

const Table &kernels() {
    static const Table *table = [] {
        static const Table baseline = cim::tk_generic::make_table();
        return use_avx2() ? &kernels_avx2() : &baseline;
    }();
    return *table;
}

const char *kernels_isa() { return use_avx2() ? "avx2" : "baseline"; }

}  // namespace cim::tk
