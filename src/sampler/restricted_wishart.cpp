// Restricted Wishart-type sampler: Bartlett construction W = T T' with row-by-row early
// rejection.
//
// Each candidate grows one row of T at a time: row 1 from a capped chi-square(nu) quantile,
// rows 2..r by the rescaled Bartlett row draw. After each row with a positive bound the Schur
// complement of that row in diag(c) - W is tested against the running inverse, and the first
// failing row abandons the candidate, so no draws are spent on rows after it. Since the rows
// are independent and the test of row k depends on rows 1..k only, early abandonment gives the
// same law as rejecting whole candidates.
//
// Rows without a positive bound take no part in the constraint: their row and column of the
// running inverse are cleared, so every later test concerns exactly the block of row 1 and the
// bounded rows. The counters saturate at INT_MAX, and the attempts end at INT_MAX, which is
// the only shortfall the caller can then see (ntry minus the rejections counted).
//
// The quantiles are the expensive part, and a failing row does not need its own: a row that
// fails for every squared norm its quantile's bounds allow is abandoned before the
// quantile is formed, and row 1's quantile waits until row 2 is known not to fail for certain.
// Both settle only what the plain test would decide, with the same counts and stream (see the
// comments in the loop).
#include <climits>
#include <cmath>
#include <utility>

#include "kavrel/kavrel.h"
#include "random/incomplete_gamma.hpp"
#include "random/quantile_bounds.hpp"
#include "random/random.hpp"
#include "sampler/sampler.hpp"

namespace kavrel::sampler {

namespace {

// counter += by (by >= 0), held at INT_MAX instead of overflowing.
void count(int& counter, int by) {
    counter = counter > INT_MAX - by ? INT_MAX : counter + by;
}

// W = T T' from the lower triangle of t, both triangles written. Off the diagonal
// W(i, l) = sum_{t=1..l} T(i, t) T(l, t) from zero in increasing t; the diagonal starts from
// T(i, i)^2 and adds T(i, 1)^2, T(i, 2)^2, ... in turn. The loops run down columns, keeping
// each element's order of addition.
void bartlett_product(ConstMatrix t, Index r, Matrix w) {
    for (Index l = 1; l < r; ++l) {
        for (Index i = l + 1; i <= r; ++i) w(i, l) = 0.0;
    }
    for (Index c = 1; c < r; ++c) {
        for (Index l = c; l < r; ++l) {
            const double tlc = t(l, c);
            for (Index i = l + 1; i <= r; ++i) w(i, l) += t(i, c) * tlc;
        }
    }
    for (Index i = 1; i <= r; ++i) w(i, i) = t(i, i) * t(i, i);
    for (Index l = 1; l < r; ++l) {
        for (Index i = l + 1; i <= r; ++i) w(i, i) += t(i, l) * t(i, l);
    }
    for (Index l = 1; l < r; ++l) {
        for (Index i = l + 1; i <= r; ++i) w(l, i) = w(i, l);
    }
}

}  // namespace

}  // namespace kavrel::sampler

using namespace kavrel;

extern "C" {

void rscwish_(double* b0draw, const int* ndraw, const int* nresp, const double* dfprop,
              const double* cbound, const double* pbound, const double* qtab, int* seed,
              double* wfac, double* wbinv, double* wbtmp, double* wbv, double* wrow, double* wz,
              double* wcol, int* ntry, int* nrowdraw, int* nnormal, int* nreject) {
    *ntry = 0;
    *nrowdraw = 0;
    *nnormal = 0;
    const int ndraws = *ndraw;
    const int r = *nresp;
    if (ndraws < 1) return;
    if (r < 1) {
        // Matrices of order 0: every attempt is accepted without drawing a row.
        *ntry = ndraws;
        return;
    }

    const double nu = *dfprop;
    const random::ChiSquareCdf cdf(nu);  // ln Gamma(nu/2) once for every quantile of the call
    const ConstVector c(cbound);
    const ConstVector p(pbound);
    const Matrix t(wfac, r);
    const Matrix binv(wbinv, r);
    const Stack draws(b0draw, r, r);
    const VectorView<int> rejected(nreject);

    // The test of a row reads the whole leading block of T: stale scratch above the diagonal
    // must not enter it.
    for (Index j = 2; j <= r; ++j) {
        for (Index i = 1; i < j; ++i) t(i, j) = 0.0;
    }
    // Unbounded rows before the last bounded row must not leave stale entries in B. The
    // quantiles that may be settled early (below) are those of the bounded rows and row 1's
    // when row 2 is bounded; their bounds need the largest of their caps.
    int last_bounded = 0;
    double largest_cap = r >= 2 && c(2) > 0.0 ? p(1) : 0.0;
    for (int k = 2; k <= r; ++k) {
        if (!(c(k) > 0.0)) continue;
        last_bounded = k;
        largest_cap = std::fmax(largest_cap, p(k));
    }
    random::QuantileBounds quantile_bounds(qtab, largest_cap, [&cdf, nu, qtab](double prob) {
        return random::chi_square_quantile(prob, nu, cdf, qtab);
    });

    int accepted = 0;
    auto place_first_row = [&](double q) {
        t(1, 1) = std::sqrt(q);
        binv(1, 1) = 1.0 / (c(1) - q);
    };
    // Without a bounded row after row 1 no attempt fails and every row is placed as drawn.
    // The quantiles draw nothing, so an attempt's rows may be drawn first and their quantiles
    // formed afterwards, side by side (random::chi_square_quantiles, each bit for bit the
    // single search), with the same stream and results; each row's normals are kept apart
    // until it is placed, and wz ends with the last row's, as before.
    constexpr int kSideBySideOrder = 8;
    if (last_bounded == 0 && r <= kSideBySideOrder) {
        double prob[kSideBySideOrder], rowsq[kSideBySideOrder];
        double normals[kSideBySideOrder][kSideBySideOrder];
        sampler::RowDirection dir[kSideBySideOrder];
        while (accepted < ndraws) {
            if (*ntry == INT_MAX) return;
            ++*ntry;
            sampler::count(*nrowdraw, 1);
            prob[0] = random::uniform(*seed) * p(1);
            for (int k = 2; k <= r; ++k) {
                sampler::count(*nrowdraw, 1);
                sampler::count(*nnormal, k - 1);
                prob[k - 1] = random::uniform(*seed) * p(k);
                dir[k - 1] = sampler::draw_row_direction(k, nu, Vector(wz), *seed);
                for (int i = 0; i < k - 1; ++i) normals[k - 1][i] = wz[i];
            }
            random::chi_square_quantiles(prob, r, nu, cdf, qtab, rowsq);
            place_first_row(rowsq[0]);
            for (int k = 2; k <= r; ++k) {
                sampler::place_factor_row(t, k, rowsq[k - 1], dir[k - 1], Vector(wrow),
                                          ConstVector(normals[k - 1]));
            }
            ++accepted;
            sampler::bartlett_product(ConstMatrix(wfac, r), r, draws.slab(accepted));
        }
        return;
    }
    while (accepted < ndraws) {
        if (*ntry == INT_MAX) return;
        ++*ntry;
        sampler::count(*nrowdraw, 1);

        // Whether a failing row may be settled from its quantile's bounds (below): the table
        // bracket, or below probability 0.001, where every quantile shares one wide bracket,
        // the quantiles of the neighbouring grid probabilities (random::QuantileBounds).
        const bool may_settle_early = *ntry != INT_MAX;

        const double prob1 = random::uniform(*seed) * p(1);
        // Row 1's quantile is formed only once row 2 is known not to fail for certain. Until
        // then t(1, 1) and B(1, 1) hold their values at the lower end l of the bracket, where
        // c(1) - (upper end) > 0. For every q of the bracket the rounded sqrt(q) and
        // 1/(c(1) - q) are then positive and at least those at l (rounding is monotone), and
        // so, term by term, is the rounded y' B y of row 2 (a product of them and of row 2's
        // numbers, n = 1): a failure certain at l is certain at the true q.
        double lo1 = 0.0, hi1 = 0.0;
        bool first_pending = false;
        if (may_settle_early && r >= 2 && c(2) > 0.0 &&
            quantile_bounds.bracket(prob1, lo1, hi1) && std::isfinite(lo1) &&
            std::isfinite(hi1)) {
            if (hi1 < lo1) std::swap(lo1, hi1);
            first_pending = lo1 > 0.0 && c(1) - hi1 > 0.0;
        }
        if (first_pending) {
            place_first_row(lo1);
        } else {
            place_first_row(random::chi_square_quantile(prob1, nu, cdf, qtab));
        }

        int failed_row = 0;
        for (int k = 2; k <= r; ++k) {
            sampler::count(*nrowdraw, 1);
            sampler::count(*nnormal, k - 1);
            // The row draw of draw_factor_row, with the quantile formed after the direction
            // (it draws nothing, so the stream is the same).
            const double prob = random::uniform(*seed) * p(k);
            const sampler::RowDirection dir = sampler::draw_row_direction(k, nu, Vector(wz), *seed);
            double qlo, qhi;
            // A row that fails for every squared norm its quantile's bounds allow is abandoned
            // without the bisection. This changes no output: the counters and the stream are
            // those of the plain check, and the scratch this skips or writes differently (row
            // k of wfac, wrow, wcol, wbv) is written again by every later attempt that
            // reaches row k, in particular by the accepted attempt the call ends with. Only
            // the attempt numbered INT_MAX, after which the call may return rejected, keeps
            // the plain path, so that its scratch is what the plain check leaves.
            if (c(k) > 0.0 && may_settle_early &&
                quantile_bounds.bracket(prob, qlo, qhi) &&
                sampler::row_fails_throughout(ConstMatrix(wfac, r), k, c(k), qlo, qhi,
                                              ConstVector(wz), dir.rowtot,
                                              ConstMatrix(wbinv, r), Vector(wcol), Vector(wrow),
                                              Vector(wbv))) {
                failed_row = k;
                break;
            }
            if (first_pending) {
                place_first_row(random::chi_square_quantile(prob1, nu, cdf, qtab));
                first_pending = false;
            }
            const double rowsq = random::chi_square_quantile(prob, nu, cdf, qtab);
            sampler::place_factor_row(t, k, rowsq, dir, Vector(wrow), ConstVector(wz));
            if (c(k) > 0.0) {
                const sampler::SchurCheck check = sampler::check_schur_row(
                    ConstMatrix(wfac, r), k, c(k), ConstVector(wrow), rowsq, binv,
                    Matrix(wbtmp, r), Vector(wbv), Vector(wcol));
                if (!check.passed) {
                    failed_row = k;
                    break;
                }
            } else if (k < last_bounded) {
                for (Index i = 1; i <= k; ++i) {
                    binv(k, i) = 0.0;
                    binv(i, k) = 0.0;
                }
            }
        }
        if (failed_row != 0) {
            sampler::count(rejected(failed_row), 1);
            continue;
        }

        ++accepted;
        sampler::bartlett_product(ConstMatrix(wfac, r), r, draws.slab(accepted));
    }
}

}  // extern "C"
