// AVX-512 build of the encoder kernels. The standard headers are included before the
// target switch so that only this file's own code (and its private copy of Eigen, under
// another namespace name) is built for AVX-512; nothing shared with other files changes.
#include "core/isa_prelude.hpp"

#include "models/transformer/transformer_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx2,fma")
// GCC 12's AVX-512 headers make an undefined vector by initialising it from itself, and
// below -O2 (the sanitizer roads build at -O1) GCC warns at each intrinsic that takes one;
// the same bodies build unsilenced for the other instruction sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The target switch does not announce the instruction set to the preprocessor, so Eigen
// is told here which packets it may use.
#ifndef __AVX512F__
#define __SSE3__ 1
#define __SSSE3__ 1
#define __SSE4_1__ 1
#define __SSE4_2__ 1
#define __AVX__ 1
#define __AVX2__ 1
#define __FMA__ 1
#define __AVX512F__ 1
#define __AVX512DQ__ 1
#endif
// A private Eigen namespace: its template instances must not merge with the baseline ones.
#define Eigen cim_eigen_avx512
#include <Eigen/Dense>

namespace cim::tk_avx512 {
#include "models/transformer/transformer_kernels_body.hpp"
}  // namespace cim::tk_avx512

#undef Eigen
#pragma GCC diagnostic pop
#pragma GCC pop_options

namespace cim::tk {
const Table &kernels_avx512() {
    static const Table table = cim::tk_avx512::make_table();
    return table;
}
}  // namespace cim::tk

#else
namespace cim::tk {
// Never chosen off x86: the baseline table stands in.
const Table &kernels_avx512() { return kernels(); }
}  // namespace cim::tk
#endif
