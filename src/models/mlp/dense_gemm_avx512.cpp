// The dense product for processors with AVX-512 (F, DQ, VL, BW) and FMA; chosen at run time.
#include "core/isa_prelude.hpp"
#include "models/mlp/dense_kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX512F__)
#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")
// GCC 12's AVX-512 headers make an undefined vector by initialising it from itself, and
// below -O2 (the sanitizer roads build at -O1) GCC warns at each intrinsic that takes one;
// the same bodies build unsilenced for the other instruction sets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// See dense_gemm_avx2.cpp: the library reads these names to pick its vector width.
#define __AVX__ 1
#define __AVX2__ 1
#define __FMA__ 1
#define __AVX512F__ 1
#define __AVX512DQ__ 1
#define __AVX512VL__ 1
#define __AVX512BW__ 1
#define __SSE3__ 1
#define __SSSE3__ 1
#define __SSE4_1__ 1
#define __SSE4_2__ 1
#define Eigen CimEigenAvx512
#include <Eigen/Core>
#define CIM_GEMM_FN gemm_block_avx512
#define CIM_GATHER_FN gather_rows_avx512
#define CIM_GATHER_BLOCK 64
#include "models/mlp/dense_gemm_simd.hpp"
#pragma GCC diagnostic pop
#pragma GCC pop_options
namespace cim::densek {
bool gemm_avx512_built() { return true; }
}
#else
namespace cim::densek {
void gemm_block_avx512(bool, bool, CView, CView, View) {}
void gather_rows_avx512(const Index *, const Index *, const double *, Index, Index, CView, View) {}
bool gemm_avx512_built() { return false; }
}
#endif
