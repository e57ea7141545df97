// One dense matrix product, compiled once per instruction set. A translation unit includes
// this file after choosing its target (see dense_gemm_avx2.cpp); the library's namespace is
// renamed there, so every template it instantiates stays private to that unit and never
// meets the baseline build of the same templates at link time. The baseline build
// (dense_kernels.cpp) includes it with the library as it is.
//
// Expects: CIM_GEMM_FN (the function name) and the renamed Eigen namespace as `Eigen`.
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

}  // namespace cim::densek
