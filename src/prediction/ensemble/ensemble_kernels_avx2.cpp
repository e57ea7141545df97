// AVX2/FMA build of the attention entropy sum: four natural logarithms at a time (the
// classic frexp split with a rational approximation of log(1 + x) on [sqrt(1/2), sqrt(2)),
// accurate to the last bit or so). The standard headers come in before the target switch,
// so only this file's own code is built for AVX2; the caller checks the processor first.
#include "core/isa_prelude.hpp"

#include "prediction/ensemble/ensemble_kernels.hpp"

#if defined(__x86_64__) || defined(__i386__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")

namespace cim::ensemble {
namespace {

// Natural logarithm of four positive, normal, finite doubles.
inline __m256d log4(__m256d x) {
    // Splits x into m * 2^e by its bits, then adds e * ln 2 to the logarithm of m. For x = 8 the
    // biased exponent 1026 gives e = 4 and m = 0.5, which the step below turns into e = 3 and xr =
    // 0, so the result is 3 ln 2. The shift keeps the sign bit in the exponent field, hence the
    // need for positive input.
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256i expo = _mm256_srli_epi64(bits, 52);
    // The biased exponent (0..2047) as a double, through the 2^52 bit pattern.
    const __m256d magic = _mm256_castsi256_pd(_mm256_set1_epi64x(0x4330000000000000LL));
    // AVX2 has no direct conversion from 64-bit integers to doubles. A small integer placed in the
    // low bits of 2^52 reads as 2^52 + n, so subtracting 2^52 leaves n exactly.
    __m256d e = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(expo, _mm256_castpd_si256(magic))), magic);
    // The bias taken off is 1022, not 1023, because the mantissa is placed in [0.5, 1) instead of
    // [1, 2).
    e = _mm256_sub_pd(e, _mm256_set1_pd(1022.0));
    // Mantissa in [0.5, 1).
    const __m256i mant = _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000FFFFFFFFFFFFFLL)),
                                         _mm256_set1_epi64x(0x3FE0000000000000LL));
    const __m256d m = _mm256_castsi256_pd(mant);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d small = _mm256_cmp_pd(m, _mm256_set1_pd(0.70710678118654752440), _CMP_LT_OQ);
    e = _mm256_sub_pd(e, _mm256_and_pd(small, one));
    // Where m is below sqrt(1/2) this yields 2m - 1, otherwise m - 1, matching the exponent
    // lowered by one above. For m = 0.6, xr is 0.2. This centres xr around 0, within the range the
    // approximation covers.
    const __m256d xr = _mm256_add_pd(_mm256_sub_pd(m, one), _mm256_and_pd(small, m));
    const __m256d z = _mm256_mul_pd(xr, xr);
    __m256d p = _mm256_set1_pd(1.01875663804580931796E-4);
    p = _mm256_fmadd_pd(p, xr, _mm256_set1_pd(4.97494994976747001425E-1));
    p = _mm256_fmadd_pd(p, xr, _mm256_set1_pd(4.70579119878881725854E0));
    p = _mm256_fmadd_pd(p, xr, _mm256_set1_pd(1.44989225341610930846E1));
    p = _mm256_fmadd_pd(p, xr, _mm256_set1_pd(1.79368678507819816313E1));
    p = _mm256_fmadd_pd(p, xr, _mm256_set1_pd(7.70838733755885391666E0));
    // The leading coefficient of q is 1 and is not stored, so its first step is a plain addition
    // where p starts with a multiply-add.
    __m256d q = _mm256_add_pd(xr, _mm256_set1_pd(1.12873587189167450590E1));
    q = _mm256_fmadd_pd(q, xr, _mm256_set1_pd(4.52279145837532221105E1));
    q = _mm256_fmadd_pd(q, xr, _mm256_set1_pd(8.29875266912776603211E1));
    q = _mm256_fmadd_pd(q, xr, _mm256_set1_pd(7.11544750618563894466E1));
    q = _mm256_fmadd_pd(q, xr, _mm256_set1_pd(2.31251620126765340583E1));
    // From here the result is built as xr - z / 2 + xr * z * p / q, plus the exponent's share.
    __m256d y = _mm256_mul_pd(xr, _mm256_div_pd(_mm256_mul_pd(z, p), q));
    // ln 2 is split into 0.693359375 minus a small correction. The small parts are gathered first
    // and the large product is added last, so that the low-order bits are not rounded away early.
    y = _mm256_fnmadd_pd(e, _mm256_set1_pd(2.121944400546905827679e-4), y);
    y = _mm256_fnmadd_pd(z, _mm256_set1_pd(0.5), y);
    return _mm256_fmadd_pd(e, _mm256_set1_pd(0.693359375), _mm256_add_pd(xr, y));
}

// out[j] += ((hi[j] - lo[j]) * scale)^2 for j < n (multiply and add kept apart, so the sums
// equal the one-at-a-time road bit for bit).
inline void add_diff_sq(const double *hi, const double *lo, double scale, double *out, Index n) {
    const __m256d s = _mm256_set1_pd(scale);
    Index j = 0;
    // Loads and stores are unaligned because callers pass pointers at arbitrary element offsets. A
    // count of 0 skips both loops, which gradient_sq_avx2 relies on for axes of 2 entries.
    for (; j + 4 <= n; j += 4) {
        const __m256d d = _mm256_mul_pd(_mm256_sub_pd(_mm256_loadu_pd(hi + j), _mm256_loadu_pd(lo + j)), s);
        _mm256_storeu_pd(out + j, _mm256_add_pd(_mm256_loadu_pd(out + j), _mm256_mul_pd(d, d)));
    }
    for (; j < n; ++j) {
        const double d = (hi[j] - lo[j]) * scale;
        out[j] += d * d;
    }
}

}  // namespace

void gradient_sq_avx2(const double *x, const Shape &shape, double *sq) {
    Index n = 1;
    for (Index s : shape) n *= s;
    // add_diff_sq adds to what is already there, so the buffer must start at zero; the
    // contributions of the axes then pile up in it.
    std::fill(sq, sq + n, 0.0);
    Index outer = 1;
    for (std::size_t k = 0; k < shape.size(); ++k) {
        const Index m = shape[k];
        const Index inner = n / (outer * m);
        for (Index o = 0; o < outer; ++o) {
            const double *xb = x + o * m * inner;
            double *sb = sq + o * m * inner;
            if (inner == 1) {
                add_diff_sq(xb + 1, xb, 1.0, sb, 1);
                // Reading from xb + 2 and xb pairs the neighbours of entry 1 onwards, with scale
                // 0.5 for the double step. The two calls around it handle the one-sided ends at
                // scale 1.
                add_diff_sq(xb + 2, xb, 0.5, sb + 1, m - 2);
                add_diff_sq(xb + m - 1, xb + m - 2, 1.0, sb + m - 1, 1);
                continue;
            }
            add_diff_sq(xb + inner, xb, 1.0, sb, inner);
            // hi and lo are the slices after and before slice i, so the same helper serves this
            // axis with a whole slice as its run.
            for (Index i = 1; i + 1 < m; ++i) add_diff_sq(xb + (i + 1) * inner, xb + (i - 1) * inner, 0.5, sb + i * inner, inner);
            add_diff_sq(xb + (m - 1) * inner, xb + (m - 2) * inner, 1.0, sb + (m - 1) * inner, inner);
        }
        outer *= m;
    }
}

double weighted_log_sum_avx2(const double *a, Index n, double eps) {
    __m256d sum4 = _mm256_setzero_pd();
    double total = 0.0;
    Index j = 0;
    for (; j + 4 <= n; j += 4) sum4 = _mm256_add_pd(sum4, _mm256_loadu_pd(a + j));
    for (; j < n; ++j) total += a[j];
    {
        alignas(32) double lanes[4];
        _mm256_store_pd(lanes, sum4);
        // The total must be complete, lanes and tail together, before the second pass, since that
        // pass divides by it.
        total += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    }
    const __m256d tot = _mm256_set1_pd(total), off = _mm256_set1_pd(eps);
    // min() is the smallest positive normal double, so lo and hi enclose exactly the values log4
    // can take.
    const __m256d lo = _mm256_set1_pd(std::numeric_limits<double>::min());
    const __m256d hi = _mm256_set1_pd(std::numeric_limits<double>::max());
    __m256d acc = _mm256_setzero_pd();
    double rest = 0.0;
    Index k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d p = _mm256_div_pd(_mm256_loadu_pd(a + k), tot);
        const __m256d x = _mm256_add_pd(p, off);
        const __m256d normal = _mm256_and_pd(_mm256_cmp_pd(x, lo, _CMP_GE_OQ), _mm256_cmp_pd(x, hi, _CMP_LE_OQ));
        // One unsuitable lane sends the whole group of four to std::log. With eps at 1e-8 a zero
        // weight gives x = 1e-8, which is normal, so sparse attention stays on the fast path.
        if (_mm256_movemask_pd(normal) == 0xF) {
            acc = _mm256_fmadd_pd(p, log4(x), acc);
            continue;
        }
        // Zero, negative, subnormal or non-finite lanes: the library logarithm decides.
        alignas(32) double ps[4];
        _mm256_store_pd(ps, p);
        for (double v : ps) rest += v * std::log(v + eps);
    }
    // Up to three leftover elements go through the library logarithm and join the same remainder
    // sum as the groups that fell back.
    for (; k < n; ++k) {
        const double v = a[k] / total;
        rest += v * std::log(v + eps);
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + rest;
}

LengthStats length_stats_avx2(double *sq, Index n) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d acc = zero;
    Index kept = 0, k = 0;
    double rest = 0.0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_sqrt_pd(_mm256_loadu_pd(sq + k));
        _mm256_storeu_pd(sq + k, v);
        // v - v is 0 exactly for finite lanes, NaN otherwise.
        const __m256d finite = _mm256_cmp_pd(_mm256_sub_pd(v, v), zero, _CMP_EQ_OQ);
        // The mask turns non-finite lanes into 0, so they add nothing, and the bit count on the
        // next line leaves them out of the divisor too.
        acc = _mm256_add_pd(acc, _mm256_and_pd(finite, v));
        kept += __builtin_popcount(unsigned(_mm256_movemask_pd(finite)));
    }
    for (; k < n; ++k) {
        sq[k] = std::sqrt(sq[k]);
        if (std::isfinite(sq[k])) {
            rest += sq[k];
            ++kept;
        }
    }
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    LengthStats st;
    st.kept = kept;
    if (kept == 0) return st;
    st.mean = (((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + rest) / double(kept);
    const __m256d mean = _mm256_set1_pd(st.mean);
    acc = zero;
    rest = 0.0;
    // The first pass left lengths in sq, so no root is taken again here.
    for (k = 0; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(sq + k);
        const __m256d finite = _mm256_cmp_pd(_mm256_sub_pd(v, v), zero, _CMP_EQ_OQ);
        // The mask is applied after the subtraction. Masking v first would turn a dropped lane
        // into 0 - mean and add mean squared to the sum.
        const __m256d d = _mm256_and_pd(finite, _mm256_sub_pd(v, mean));
        acc = _mm256_fmadd_pd(d, d, acc);
    }
    for (; k < n; ++k)
        if (std::isfinite(sq[k])) rest += (sq[k] - st.mean) * (sq[k] - st.mean);
    _mm256_store_pd(lanes, acc);
    st.sd = std::sqrt((((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + rest) / double(kept));
    return st;
}

// The length must be positive, as the mean divides by n; pop_std calls this for 16 or more values.
// There is no finite filter as in length_stats_avx2, so a NaN carries through to the result.
double pop_std_avx2(const double *x, Index n) {
    __m256d acc = _mm256_setzero_pd();
    Index k = 0;
    double rest = 0.0;
    for (; k + 4 <= n; k += 4) acc = _mm256_add_pd(acc, _mm256_loadu_pd(x + k));
    for (; k < n; ++k) rest += x[k];
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, acc);
    const double mean = (((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + rest) / double(n);
    const __m256d m = _mm256_set1_pd(mean);
    acc = _mm256_setzero_pd();
    rest = 0.0;
    // The second pass measures deviations from the finished mean, so lanes and tail both had to be
    // summed before it starts.
    for (k = 0; k + 4 <= n; k += 4) {
        const __m256d d = _mm256_sub_pd(_mm256_loadu_pd(x + k), m);
        acc = _mm256_fmadd_pd(d, d, acc);
    }
    for (; k < n; ++k) rest += (x[k] - mean) * (x[k] - mean);
    _mm256_store_pd(lanes, acc);
    return std::sqrt((((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + rest) / double(n));
}

double nan_max_avx2(const double *x, Index n) {
    __m256d best = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    __m256d nan = _mm256_setzero_pd();
    Index k = 0;
    for (; k + 4 <= n; k += 4) {
        const __m256d v = _mm256_loadu_pd(x + k);
        // NaN is collected in a mask of its own because _mm256_max_pd returns its second operand
        // when either one is NaN. A NaN in best would be replaced by the next group's value, and
        // the earlier maximum would be lost with it.
        nan = _mm256_or_pd(nan, _mm256_cmp_pd(v, v, _CMP_UNORD_Q));
        best = _mm256_max_pd(best, v);
    }
    if (_mm256_movemask_pd(nan)) return std::numeric_limits<double>::quiet_NaN();
    alignas(32) double lanes[4];
    _mm256_store_pd(lanes, best);
    double m = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    // The tail continues from the maximum of the four lanes and tests for NaN itself, as the mask
    // covers whole groups only.
    for (; k < n; ++k) {
        if (std::isnan(x[k])) return std::numeric_limits<double>::quiet_NaN();
        if (x[k] > m) m = x[k];
    }
    return m;
}

}  // namespace cim::ensemble

#pragma GCC pop_options
#endif
