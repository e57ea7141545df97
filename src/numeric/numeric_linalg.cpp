// Dense linear algebra of the numeric building blocks: covariance spectra and products.
#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "numeric/numeric.hpp"

namespace cim::kern {
namespace {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat>;

// Sample covariance of the columns (divisor n - 1), centred first.
Eigen::MatrixXd covariance(const double *x, std::ptrdiff_t n, std::ptrdiff_t d) {
    CMap X(x, n, d);
    Eigen::RowVectorXd mean = X.colwise().mean();
    RowMat xc = X.rowwise() - mean;
    Eigen::MatrixXd cov = Eigen::MatrixXd::Zero(d, d);
    cov.selfadjointView<Eigen::Lower>().rankUpdate(xc.transpose());
    cov.triangularView<Eigen::StrictlyUpper>() = cov.transpose();
    cov /= static_cast<double>(n - 1);
    return cov;
}

}  // namespace

bool cov_eigh_desc(const double *x, std::ptrdiff_t n, std::ptrdiff_t d, bool clip, double *evals, double *evecs) {
    Eigen::MatrixXd cov = covariance(x, n, d);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!cov.allFinite()) {
        // NumPy hands such a matrix to LAPACK and gets NaN back; keep that visible.
        for (std::ptrdiff_t i = 0; i < d; ++i) evals[i] = nan;
        for (std::ptrdiff_t i = 0; i < d * d; ++i) evecs[i] = nan;
        return true;
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(cov);
    if (es.info() != Eigen::Success) return false;
    const auto &ev = es.eigenvalues();
    const auto &V = es.eigenvectors();
    for (std::ptrdiff_t j = 0; j < d; ++j) {
        double e = ev(d - 1 - j);
        evals[j] = clip ? (e < 0.0 ? 0.0 : e) : e;
        for (std::ptrdiff_t i = 0; i < d; ++i) evecs[i * d + j] = V(i, d - 1 - j);
    }
    return true;
}

bool cov_eigvals_closed_form(const double *x, std::ptrdiff_t n, std::ptrdiff_t d, double *evals) {
    if (n != 2 || d <= 1) return false;
    // Two rows centre to +-(a - b) / 2, so their covariance is (a - b)(a - b)^T / 2: rank
    // one, its spectrum the trace and d - 1 zeros. A single sequence beside its noise
    // comes here, where a wide row would otherwise cost a d x d decomposition.
    CMap X(x, n, d);
    const Eigen::RowVectorXd mean = X.colwise().mean();
    const RowMat xc = X.rowwise() - mean;
    const double trace = xc.squaredNorm() / static_cast<double>(n - 1);
    if (!std::isfinite(trace)) return false;
    evals[0] = trace;
    for (std::ptrdiff_t i = 1; i < d; ++i) evals[i] = 0.0;
    return true;
}

std::ptrdiff_t searchsorted_left(const double *a, std::ptrdiff_t n, double v) {
    // NumPy's binary search with its float ordering (NaN sorts last).
    auto less = [](double p, double q) { return p < q || (q != q && p == p); };
    std::ptrdiff_t lo = 0, hi = n;
    while (lo < hi) {
        std::ptrdiff_t mid = lo + ((hi - lo) >> 1);
        if (less(a[mid], v))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void matmul(const double *a, const double *b, double *c, std::ptrdiff_t n, std::ptrdiff_t k, std::ptrdiff_t m) {
    CMap A(a, n, k), B(b, k, m);
    Eigen::Map<RowMat> C(c, n, m);
    C.noalias() = A * B;
}

}  // namespace cim::kern
