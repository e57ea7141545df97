// The dense product for processors with AVX2 and FMA; chosen at run time (dense_kernels.cpp).
#include "core/isa_prelude.hpp"
#include "models/mlp/dense_kernels.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__AVX2__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
// The target pragma does not announce the instruction set to the preprocessor; the library
// reads these names to pick its vector width.
#define __AVX__ 1
#define __AVX2__ 1
#define __FMA__ 1
#define __SSE3__ 1
#define __SSSE3__ 1
#define __SSE4_1__ 1
#define __SSE4_2__ 1
#define Eigen CimEigenAvx2
#include <Eigen/Core>
#define CIM_GEMM_FN gemm_block_avx2
#define CIM_GATHER_FN gather_rows_avx2
#define CIM_GATHER_BLOCK 32
#include "models/mlp/dense_gemm_simd.hpp"
#pragma GCC pop_options
namespace cim::densek {
bool gemm_avx2_built() { return true; }
}
#else
namespace cim::densek {
void gemm_block_avx2(bool, bool, CView, CView, View) {}
void gather_rows_avx2(const Index *, const Index *, const double *, Index, Index, CView, View) {}
bool gemm_avx2_built() { return false; }
}
#endif
