// AVX2/FMA build of the encoder kernels. The standard headers are included before the
// target switch so that only this file's own code (and its private copy of Eigen, under
// another namespace name) is built for AVX2; nothing shared with other files changes.
#include "core/isa_prelude.hpp"

#include "models/transformer/transformer_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
// The target switch does not announce the instruction set to the preprocessor, so Eigen
// is told here which packets it may use.
#ifndef __AVX2__
#define __SSE3__ 1
#define __SSSE3__ 1
#define __SSE4_1__ 1
#define __SSE4_2__ 1
#define __AVX__ 1
#define __AVX2__ 1
#define __FMA__ 1
#endif
// A private Eigen namespace: its template instances must not merge with the baseline ones.
#define Eigen cim_eigen_avx2
#include <Eigen/Dense>

namespace cim::tk_avx2 {
#include "models/transformer/transformer_kernels_body.hpp"
}  // namespace cim::tk_avx2

#undef Eigen
#pragma GCC pop_options

namespace cim::tk {
const Table &kernels_avx2() {
    static const Table table = cim::tk_avx2::make_table();
    return table;
}
}  // namespace cim::tk

#else
namespace cim::tk {
// Never chosen off x86: the baseline table stands in.
const Table &kernels_avx2() { return kernels(); }
}  // namespace cim::tk
#endif
