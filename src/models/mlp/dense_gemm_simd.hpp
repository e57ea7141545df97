// One dense matrix product, compiled once per instruction set. A translation unit includes
// this file after choosing its target (see dense_gemm_avx2.cpp); the library's namespace is
// renamed there, so every template it instantiates stays private to that unit and never
// meets the baseline build of the same templates at link time. The baseline build
// (dense_kernels.cpp) includes it with the library as it is.
//
// Expects: CIM_GEMM_FN and CIM_GATHER_FN (the function names) and the renamed Eigen
// namespace as `Eigen`.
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
    // The library's own vector code: plain loops would stay scalar at the optimisation level
    // the extension builds with.
    using Row = Eigen::Matrix<double, 1, Eigen::Dynamic>;
    const Index n = out.cols;
    for (Index o = o0; o < o1; ++o) {
        Eigen::Map<Row> dst(out.p + o * out.ld, n);
        dst.setZero();
        for (Index i = ptr[o]; i < ptr[o + 1]; ++i) dst += val[i] * Eigen::Map<const Row>(src.p + idx[i] * src.ld, n);
    }
}

}  // namespace cim::densek
