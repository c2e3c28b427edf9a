// Chi-square quantile by bracketing in the caller's quantile table and bisection, and
// truncated chi-square deviates by inversion.
//
// The caller's table holds the quantiles at probabilities 0.001, ..., 0.999, so the bracket is
// one thousandth of probability wide and bisection to a relative width of 3e-7 takes about 11
// to 25 evaluations of the distribution function. Probabilities below 0.001 bracket between a
// small floor and the first entry; probabilities from 0.999 on step upward from entry 999 in
// steps of sqrt(2*df), one standard deviation, until the distribution function reaches them.
// Entry 1000 is never read. The result is the last midpoint evaluated.
//
// Guards: a NaN probability, or one above 1, has no quantile and gives NaN (the upward search
// would never end). The upward search also stops as soon as a step no longer increases the
// upper end (a zero, NaN or negligible step, or an infinite end), and after a million steps.
#include <cmath>
#include <limits>

#include "kavrel/kavrel.h"
#include "random/incomplete_gamma.hpp"
#include "random/random.hpp"

namespace kavrel::random {

namespace {

constexpr double kUpperThreshold = static_cast<double>(0.999f);
constexpr double kLowerThreshold = static_cast<double>(0.001f);
constexpr double kBracketFloor = static_cast<double>(3.0e-7f);
constexpr double kBisectionTolerance = static_cast<double>(3.0e-7f);
constexpr double kTableScale = 1000.0;
constexpr int kLastTableInterval = 998;  // entries 998 and 999: the last interval read
constexpr int kStepLimit = 1000;
constexpr long kUpwardStepLimit = 1000000;
static_assert(kUpperThreshold == 0.9990000128746033);
static_assert(kLowerThreshold == 0.0010000000474974513);
static_assert(kBracketFloor == 3.000000106112566e-07);

// Bracket [lo, hi] of the quantile at p, 0.999 <= p <= 1, stepping up from entry 999. Valid
// arguments need a few dozen steps; only degrees of freedom below about 1e-9 (tiny steps) or
// far beyond any table (where the distribution function has lost its accuracy) come near the
// step limit, which then ends the search at the upper end reached.
void step_upward(double p, double df, const ChiSquareCdf& cdf, const double* qtab, double& lo,
                 double& hi) {
    const double step = std::sqrt(2.0 * df);
    lo = qtab[998];
    hi = lo + step;
    for (long steps = 0; steps < kUpwardStepLimit && cdf(hi) < p; ++steps) {
        const double next = hi + step;
        if (!(next > hi)) break;
        lo = hi;
        hi = next;
    }
}

}  // namespace

double chi_square_quantile(double prob, double df, const double* qtab) {
    const double p = prob;
    if (!(p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
    const ChiSquareCdf cdf(df);

    double lo, hi;
    if (p > kUpperThreshold) {
        step_upward(p, df, cdf, qtab, lo, hi);
    } else if (p < kLowerThreshold) {
        lo = kBracketFloor;
        hi = qtab[0];
    } else {
        const int k = static_cast<int>(kTableScale * p);  // 1..999
        if (k > kLastTableInterval) {
            // [0.999, 0.9990000128746033]: would need entry 1000; the upward search brackets
            // these few probabilities without it.
            step_upward(p, df, cdf, qtab, lo, hi);
        } else {
            lo = qtab[k - 1];
            hi = qtab[k];
        }
    }

    double mid = (lo + hi) * 0.5;
    if (hi - lo <= mid * kBisectionTolerance) return mid;
    // Bisection, two steps per round: the distribution function is evaluated at the midpoint
    // and, at the same time, at both midpoints the next step could take, so that the three
    // independent evaluations overlap. The step taken is then exactly that of one-at-a-time
    // bisection (mid = (lo + hi)*0.5, lo = mid when F(mid) < p, else hi = mid, stop once
    // hi - lo <= mid*tolerance or after the step limit), and so is the result.
    int step = 0;
    while (step < kStepLimit) {
        mid = (lo + hi) * 0.5;
        const double if_lower = (mid + hi) * 0.5;  // next midpoint when lo moves up to mid
        const double if_upper = (lo + mid) * 0.5;  // next midpoint when hi moves down to mid
        double f_mid, f_lower, f_upper;
        cdf.evaluate3(mid, if_lower, if_upper, f_mid, f_lower, f_upper);

        ++step;
        double f_next;
        if (f_mid < p) {
            lo = mid;
            f_next = f_lower;
        } else {
            hi = mid;
            f_next = f_upper;
        }
        if (hi - lo <= mid * kBisectionTolerance || step >= kStepLimit) break;

        mid = (lo + hi) * 0.5;
        ++step;
        if (f_next < p) {
            lo = mid;
        } else {
            hi = mid;
        }
        if (hi - lo <= mid * kBisectionTolerance) break;
    }
    return mid;
}

}  // namespace kavrel::random

extern "C" {

void qchisq_(const double* prob, const double* df, const double* qtab, double* quant) {
    *quant = kavrel::random::chi_square_quantile(*prob, *df, qtab);
}

void bisect_(const double* prob, const double* df, double* lo, double* mid, double* hi,
             double* plo, double* phi) {
    const double target = *prob;
    const double degrees = *df;
    const double m = (*lo + *hi) * 0.5;
    *mid = m;
    const double f = kavrel::random::chi_square_cdf(m, degrees);
    if (f < target) {
        *lo = m;
        *plo = f;
    } else {
        *hi = m;
        *phi = f;
    }
}

void rcchisq_(double* chi, const double* df, const double* pcap, const double* qtab, int* seed) {
    const double u = kavrel::random::uniform(*seed);
    *chi = kavrel::random::chi_square_quantile(u * *pcap, *df, qtab);
}

}  // extern "C"
