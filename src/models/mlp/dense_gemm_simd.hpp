// One dense matrix product, compiled once per instruction set. A translation unit includes
// this file after choosing its target (see dense_gemm_avx2.cpp); the library's namespace is
// renamed there, so every template it instantiates stays private to that unit and never
// meets the baseline build of the same templates at link time. The baseline build
// (dense_kernels.cpp) includes it with the library as it is.
//
// Expects: CIM_GEMM_FN and CIM_GATHER_FN (the function names), CIM_GATHER_BLOCK (outputs
// summed at once) and the renamed Eigen namespace as `Eigen`.
#include "models/mlp/dense_kernels.hpp"

namespace cim::densek {

void CIM_GEMM_FN(bool trans_a, bool trans_b, CView a, CView b, View c) {
    using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using CMap = Eigen::Map<const RowMat, 0, Eigen::OuterStride<>>;
    using MMap = Eigen::Map<RowMat, 0, Eigen::OuterStride<>>;
    CMap A(a.p, a.rows, a.cols, Eigen::OuterStride<>(a.ld > 0 ? a.ld : 1));
    CMap B(b.p, b.rows, b.cols, Eigen::OuterStride<>(b.ld > 0 ? b.ld : 1));
    MMap C(c.p, c.rows, c.cols, Eigen::OuterStride<>(c.ld > 0 ? c.ld : 1));
    if (!trans_a && !trans_b)
        C.noalias() = A * B;
    else if (trans_a && !trans_b)
        C.noalias() = A.transpose() * B;
    else if (!trans_a && trans_b)
        C.noalias() = A * B.transpose();
    else
        C.noalias() = A.transpose() * B.transpose();
}

// out[o] = sum of val[i] * src[idx[i]] over i in [ptr[o], ptr[o + 1]), in that order, for
// the output rows o0..o1: the product of a compressed sparse matrix with a dense one. Each
// output row is summed on its own, so how the rows are shared out never changes a value.
void CIM_GATHER_FN(const Index *ptr, const Index *idx, const double *val, Index o0, Index o1, CView src,
                   View out) {
    // Outputs a block at a time, the block of a fixed width (eight of the instruction set's
    // vector registers) that the compiler keeps in registers at the optimisation level the
    // extension builds with; the columns past the last full block one at a time.
    constexpr Index kBlock = CIM_GATHER_BLOCK;
    const Index n = out.cols, full = n - n % kBlock;
    for (Index o = o0; o < o1; ++o) {
        double *dst = out.p + o * out.ld;
        const Index i0 = ptr[o], i1 = ptr[o + 1];
        for (Index j0 = 0; j0 < full; j0 += kBlock) {
            double acc[kBlock] = {};
            for (Index i = i0; i < i1; ++i) {
                const double v = val[i];
                const double *s = src.p + idx[i] * src.ld + j0;
                for (Index j = 0; j < kBlock; ++j) acc[j] += v * s[j];
            }
            for (Index j = 0; j < kBlock; ++j) dst[j0 + j] = acc[j];
        }
        for (Index j = full; j < n; ++j) {
            double acc = 0.0;
            for (Index i = i0; i < i1; ++i) acc += val[i] * src.p[idx[i] * src.ld + j];
            dst[j] = acc;
        }
    }
}

}  // namespace cim::densek
