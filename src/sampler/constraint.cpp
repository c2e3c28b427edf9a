// Schur-complement test of one new row of diag(c) - T T', with the bordering method for the
// running inverse.
//
// B holds (D_{k-1} - W_{k-1})^-1. Bordering that block with column -y, y = T_{k-1} t_k, and
// corner c(k) - W(k, k) gives the Schur complement d = (c(k) - W(k, k)) - y' B y; the row fails
// when d < 0 or d is not a number. A passing row with more rows to come replaces B by the
// inverse of the bordered block: B + w w'/d, border w/d and corner 1/d, with w = B y. Nothing
// is factorized: the check costs two matrix-vector products and a dot product.
#include <cmath>

#include "kavrel/kavrel.h"
#include "sampler/sampler.hpp"

namespace kavrel::sampler {

SchurCheck check_schur_row(ConstMatrix t, int k, double bound, ConstVector wrow, double rowsq,
                           Matrix binv, Matrix btmp, Vector wbv, Vector wcol) {
    const Index r = t.ld();
    const Index n = k - 1;

    // y = T_{k-1} t_k and w = B y over the whole leading block, each element summed from zero
    // in increasing column order; the loops run down columns for contiguous access.
    double s = 0.0;
    if (n >= 1) {
        for (Index i = 1; i <= n; ++i) wcol(i) = 0.0;
        for (Index j = 1; j <= n; ++j) {
            const double tj = wrow(j);
            for (Index i = 1; i <= n; ++i) wcol(i) += t(i, j) * tj;
        }
        for (Index i = 1; i <= n; ++i) wbv(i) = 0.0;
        for (Index j = 1; j <= n; ++j) {
            const double yj = wcol(j);
            for (Index i = 1; i <= n; ++i) wbv(i) += binv(i, j) * yj;
        }
        for (Index i = 1; i <= n; ++i) s += wcol(i) * wbv(i);
    }

    const double d = (bound - rowsq) - s;
    if (!(d >= 0.0)) return {false, d};
    if (k >= r) return {true, d};

    const double inv = 1.0 / d;
    if (n >= 1) {
        for (Index i = 1; i <= n; ++i) wbv(i) = wbv(i) / d;
        // An infinite d (an infinite bound) borders with a row that has no influence: the
        // correction w w'/d vanishes in the limit, where the literal quotient would be 0/0.
        const bool vanishing = inv == 0.0;
        for (Index j = 1; j <= n; ++j) {
            for (Index i = j; i <= n; ++i) {
                btmp(i, j) = vanishing ? binv(i, j) : (wbv(j) * wbv(i)) / inv + binv(i, j);
                binv(i, j) = btmp(i, j);
                binv(j, i) = btmp(i, j);
            }
        }
        for (Index i = 1; i <= n; ++i) {
            binv(k, i) = wbv(i);
            binv(i, k) = wbv(i);
        }
    }
    binv(k, k) = inv;
    return {true, d};
}

// Why a failure can be certain before q is known. Write sigma^2 = q / rowtot, Y = T_{k-1} z and
// a = |T_{k-1}| |z| (z = wz, exact real products of the stored numbers), and u = 2^-53. The
// plain check rounds sigma (three roundings: the quotient, the root, the product with z_j),
// then each sum of n = k - 1 products three times (wcol, wbv, s); the usual bound for
// recursive sums, |fl(sum x_j y_j) - sum x_j y_j| <= gamma_n sum |x_j y_j|, with
// gamma_m = m u / (1 - m u), gives for its s
//
//     |s - sigma^2 Y' B Y| <= ((4n + 6) u + O(u^2)) sigma^2 a' |B| a   (+ underflow terms),
//
// and the same computation with sigma = 1 here gives g0 = fl(Y' B Y) within (4n + 2) u a'|B|a
// and h0 = fl(a' |B| a) within a relative 3n u of its sum of non-negative terms. The plain
// check fails iff fl(bound - q) < s (the sign of a rounded difference is that of the exact
// one), and fl(bound - q) <= (bound - q) + u |bound - q|, so the row fails for this q when
//
//     (bound - q) - q G + u |bound - q| + (8n + 8) u q H + (underflow) < 0,
//
// G = g0 / rowtot, H = h0 / rowtot. The left side is convex in q, so it is below zero on the
// whole bracket when it is below zero at both ends. The test below asks that with twice these
// margins and 16 u (|bound| + q + q |G|) for the rounding of its own evaluation and of G and
// H, plus an absolute term (1e-290 times bounds of the entries, norms and scale) that exceeds
// every error a product with a subnormal result can bring (each at most 2^-1075 absolute).
// Anything non-finite, a non-positive bracket or rowtot, or a quotient q / rowtot outside
// [1e-280, 1e280] leaves the decision to the plain check.
bool row_fails_throughout(ConstMatrix t, int k, double bound, double qa, double qb,
                          ConstVector wz, double rowtot, ConstMatrix binv, Vector wcol,
                          Vector wrow, Vector wbv) {
    constexpr double kUnit = 0x1p-53;
    if (!(std::isfinite(qa) && std::isfinite(qb))) return false;
    const double qlo = qa < qb ? qa : qb, qhi = qa < qb ? qb : qa;
    if (!(qlo > 0.0 && qhi <= 1e300 && bound < 1e300)) return false;
    if (!(rowtot > 0.0 && rowtot <= 1e300)) return false;
    if (!(qlo / rowtot >= 1e-280 && qhi / rowtot <= 1e280)) return false;
    const Index n = k - 1;

    // wcol = Y = T_{k-1} z, wrow = a = |T_{k-1}| |z|, norms of T and z along the way.
    double t_norm = 0.0, z_max = 0.0;
    for (Index i = 1; i <= n; ++i) {
        wcol(i) = 0.0;
        wrow(i) = 0.0;
        z_max = std::fmax(z_max, std::fabs(wz(i)));
    }
    for (Index j = 1; j <= n; ++j) {
        const double zj = wz(j), abs_zj = std::fabs(zj);
        for (Index i = 1; i <= n; ++i) {
            wcol(i) += t(i, j) * zj;
            wrow(i) += std::fabs(t(i, j)) * abs_zj;
        }
    }
    for (Index i = 1; i <= n; ++i) {
        double row_sum = 0.0;
        for (Index j = 1; j <= n; ++j) row_sum += std::fabs(t(i, j));
        t_norm = std::fmax(t_norm, row_sum);
    }

    // g0 = Y' B Y, h0 = a' |B| a, and the row-sum norm of B.
    double g0 = 0.0, h0 = 0.0, b_norm = 0.0, a_max = 0.0;
    for (Index i = 1; i <= n; ++i) {
        double by = 0.0, ba = 0.0, row_sum = 0.0;
        for (Index l = 1; l <= n; ++l) {
            const double b = binv(i, l);
            by += b * wcol(l);
            ba += std::fabs(b) * wrow(l);
            row_sum += std::fabs(b);
        }
        wbv(i) = by;
        g0 += wcol(i) * by;
        h0 += wrow(i) * ba;
        b_norm = std::fmax(b_norm, row_sum);
        a_max = std::fmax(a_max, wrow(i));
    }
    const double g = g0 / rowtot, h = h0 / rowtot;
    const double rel = (16.0 * static_cast<double>(n) + 32.0) * kUnit;
    const double scale_max = 1.0 + qhi / rowtot;
    const double spread = (1.0 + t_norm) * (1.0 + b_norm) * (1.0 + z_max) * (1.0 + a_max);
    const double tiny = 1e-290 * spread * spread * scale_max * (1.0 + std::fabs(bound)) *
                        static_cast<double>((n + 2) * (n + 2));

    auto certainly_negative = [&](double q) {
        const double value = (bound - q) - q * g;
        const double margin =
            16.0 * kUnit * (std::fabs(bound) + q + q * std::fabs(g)) + rel * q * h + tiny;
        return value + margin < 0.0;  // false for NaN
    };
    return certainly_negative(qlo) && certainly_negative(qhi);
}

}  // namespace kavrel::sampler

using namespace kavrel;

extern "C" {

void checkcon_(const double* wfac, const int* krow, const int* nresp, const double* cbk,
               const double* wrow, const double* rowsq, int* okflag, double* wbinv,
               double* wbtmp, double* wbv, double* schur, double* wcol) {
    const int k = *krow;
    const int r = *nresp;
    // A row outside the matrix has no block to test: nothing is read or written.
    if (k < 1 || k > r) return;
    const sampler::SchurCheck check = sampler::check_schur_row(
        ConstMatrix(wfac, r), k, *cbk, ConstVector(wrow), *rowsq, Matrix(wbinv, r),
        Matrix(wbtmp, r), Vector(wbv), Vector(wcol));
    *schur = check.schur;
    if (!check.passed) *okflag = 0;
}

}  // extern "C"
