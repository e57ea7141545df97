/*
 * Standardises feature rows into keys, measures squared distances from queries to those keys, and
 * turns the nearest ones into softmax-like weights. The mean, deviation and keys that fit writes
 * are inputs to dist2, whose m by n matrix is in turn what neighbours expects. Nothing is kept
 * between calls: all arrays are row-major buffers owned by the caller and sized beforehand.
 */
#include "models/memory/target_memory.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace cim::tmem {

using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using CMap = Eigen::Map<const RowMat>;
using Map = Eigen::Map<RowMat>;
using CVec = Eigen::Map<const Eigen::RowVectorXd>;

void fit(const double *feats, int64_t n, int64_t D, double *mu, double *sd, double *keys) {
    CMap X(feats, n, D);
    Eigen::Map<Eigen::RowVectorXd> mean(mu, D), dev(sd, D);
    // With no rows the statistics become NaN and keys is left untouched, as it has no elements.
    if (n == 0) {
        mean.setConstant(std::numeric_limits<double>::quiet_NaN());
        dev.setConstant(std::numeric_limits<double>::quiet_NaN());
        return;
    }
    mean = X.colwise().sum() / static_cast<double>(n);
    RowMat centred = X.rowwise() - mean;
    // Population deviation (divides by n). The small term keeps a constant column from dividing by
    // zero, so its keys come out as 0.
    dev = (centred.array().square().colwise().sum() / static_cast<double>(n)).sqrt() + 1e-08;
    Map(keys, n, D) = centred.array().rowwise() / dev.array();
}

void dist2(const double *q, int64_t m, int64_t D, const double *mu, const double *sd, const double *keys, int64_t n,
           double *out) {
    CMap Q(q, m, D), K(keys, n, D);
    RowMat Z = (Q.rowwise() - CVec(mu, D)).array().rowwise() / CVec(sd, D).array();
    Map O(out, m, n);
    // Expands |z - k|² into -2z·k + |z|² + |k|², so one matrix product replaces a loop over pairs.
    O.noalias() = -2.0 * (Z * K.transpose());
    O.colwise() += Z.rowwise().squaredNorm();
    O.rowwise() += K.rowwise().squaredNorm().transpose();
}

namespace {
double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}
}  // namespace

// Needs 1 <= k <= n. Overwrites the diagonal of d2 when exclude_self is set, which assumes query i
// is stored row i.
void neighbours(double *d2, int64_t m, int64_t n, int64_t k, double T, bool exclude_self, int64_t *idx, double *w) {
    const double inf = std::numeric_limits<double>::infinity();
    if (exclude_self)
        for (int64_t i = 0; i < std::min(m, n); ++i) d2[i * n + i] = inf;
    std::vector<int64_t> order(static_cast<size_t>(n));
    std::vector<double> d(static_cast<size_t>(k));
    for (int64_t i = 0; i < m; ++i) {
        const double *row = d2 + i * n;
        std::iota(order.begin(), order.end(), 0);
        // Only a partial selection: the first k entries are the nearest, but in no particular
        // order.
        std::nth_element(order.begin(), order.begin() + (k - 1), order.end(),
                         [row](int64_t a, int64_t b) { return row[a] < row[b]; });
        for (int64_t j = 0; j < k; ++j) {
            idx[i * k + j] = order[static_cast<size_t>(j)];
            d[static_cast<size_t>(j)] = row[order[static_cast<size_t>(j)]];
        }
        double dmin = *std::min_element(d.begin(), d.end());
        double med = median_of(d);
        double *wr = w + i * k;
        if (std::isinf(med) && exclude_self) {
            // The excluded row itself filled the median (one or two stored rows): weigh the
            // finite neighbours alone; the excluded one keeps weight 0.
            std::vector<double> finite;
            for (double x : d)
                if (!std::isinf(x)) finite.push_back(x);
            if (finite.empty())
                throw std::invalid_argument("exclude_self leaves no neighbour: the memory holds a single row");
            dmin = *std::min_element(finite.begin(), finite.end());
            med = median_of(finite);
        }
        // The median adapts the scale to each query. For distances 1, 3, 2 and T = 1 the scale is
        // about 2, giving exp(0), exp(-1), exp(-0.5), normalised to about 0.51, 0.19, 0.31.
        const double scale = T * (med + 1e-08);
        double total = 0.0;
        for (int64_t j = 0; j < k; ++j) {
            double x = d[static_cast<size_t>(j)];
            wr[j] = std::isinf(x) && x > 0 && !std::isinf(dmin) ? 0.0 : std::exp(-(x - dmin) / scale);
            total += wr[j];
        }
        for (int64_t j = 0; j < k; ++j) wr[j] /= total;
    }
}

// lam = 0 yields a, lam = 1 yields b.
void blend(const double *a, const double *b, double lam, int64_t size, double *out) {
    Eigen::Map<const Eigen::ArrayXd> A(a, size), B(b, size);
    Eigen::Map<Eigen::ArrayXd>(out, size) = (1.0 - lam) * A + lam * B;
}

}  // namespace cim::tmem
