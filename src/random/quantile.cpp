// Chi-square quantile by bracketing in the caller's quantile table and bisection, and
// truncated chi-square deviates by inversion.
//
// The caller's table holds the quantiles at probabilities 0.001, ..., 0.999, so the bracket is
// one thousandth of probability wide and bisection to a relative width of 3e-7 takes about 11
// to 25 evaluations of the distribution function. Probabilities below 0.001 bracket between a
// small floor and the first entry; probabilities from 0.999 on step upward from entry 999 in
// steps of sqrt(2*df), one standard deviation, until the distribution function reaches them.
// Entry 1000 is never read. The result is the last midpoint of the bisection; most of its
// comparisons are settled without evaluating the distribution function (CertifiedBisection on
// the power-series side, CertifiedFractionBisection on the continued-fraction side). What those
// derive from a table bracket alone is kept per thread (BracketSetups), and the searches of
// several probabilities (chi_square_quantiles) evaluate at their guesses side by side.
//
// Guards: a NaN probability, or one above 1, has no quantile and gives NaN (the upward search
// would never end). The upward search also stops as soon as a step no longer increases the
// upper end (a zero, NaN or negligible step, or an infinite end), and after a million steps.
#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "kavrel/kavrel.h"
#include "random/fraction_bound.hpp"
#include "random/incomplete_gamma.hpp"
#include "random/quantile_bounds.hpp"
#include "random/series_model.hpp"
#include "random/random.hpp"

namespace kavrel::random {

namespace {

constexpr double kLowerThreshold = kQuantileLowerThreshold;
constexpr double kBisectionTolerance = static_cast<double>(3.0e-7f);
constexpr double kTableScale = kQuantileTableScale;
constexpr int kStepLimit = 1000;
constexpr long kUpwardStepLimit = 1000000;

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

// One-step bisection of [lo, hi] (mid = (lo + hi)/2; lo = mid when F(mid) < p, else hi = mid;
// until hi - lo <= mid tolerance or the step limit) that takes the comparison from the certain
// points when the midpoint is at or below below (F < p there) or at or above above (F >= p),
// and otherwise from under(mid), which may move them. Returns the last midpoint.
//
// Where lo and hi are positive normal numbers of one binade [2^e, 2^(e + 1)), the steps run on
// their bit patterns, which are the exponent field plus the significand's low bits: lo + hi
// lies in [2^(e + 1), 2^(e + 2)), whose spacing is twice theirs, so fl(lo + hi) is exact when
// the patterns' sum t is even, and otherwise rounds to the neighbour whose significand is even
// (a tie); halving it is exact. Its pattern as the midpoint is therefore t / 2, or for odd t
// the even one of (t - 1) / 2 and (t + 1) / 2, and every later midpoint stays in the binade.
// Positive doubles order as their patterns, so the comparisons with the certain points are
// integer comparisons (a certain point at or below zero compares below every midpoint, as it
// does as a double), and the stop test is the double one on the same values. The integer steps
// are short and their selects need no branch, where the double steps' branches mispredict
// about half the time.
template <class Under>
double bisect_between_certain_points(double lo, double hi, const double& below,
                                     const double& above, Under under) {
    using Bits = std::uint64_t;
    constexpr Bits kExponentField = 0x7ff0000000000000u;
    const Bits lo_bits = std::bit_cast<Bits>(lo), hi_bits = std::bit_cast<Bits>(hi);
    const Bits binade = lo_bits & kExponentField;
    if (lo > 0.0 && lo < hi && binade != 0 && binade != kExponentField &&
        (hi_bits & kExponentField) == binade) {
        const auto pattern = [](double v) { return v > 0.0 ? std::bit_cast<Bits>(v) : Bits{0}; };
        Bits below_bits = pattern(below), above_bits = pattern(above);
        Bits l = lo_bits, h = hi_bits;
        for (int step = 1;; ++step) {
            const Bits t = l + h;
            const Bits half = t >> 1;
            const Bits m = half + (t & half & 1u);
            const double mid = std::bit_cast<double>(m);
            bool is_under = m <= below_bits;
            if (!(is_under | (m >= above_bits))) [[unlikely]] {
                is_under = under(mid);
                below_bits = pattern(below);  // under may move the certain points
                above_bits = pattern(above);
            }
            // The select as masks, so that no branch depends on the comparison.
            const Bits to_mid = Bits{0} - static_cast<Bits>(is_under);
            l = (m & to_mid) | (l & ~to_mid);
            h = (h & to_mid) | (m & ~to_mid);
            if (std::bit_cast<double>(h) - std::bit_cast<double>(l) <= mid * kBisectionTolerance ||
                step >= kStepLimit)
                return mid;
        }
    }
    double mid = lo;
    for (int step = 1;; ++step) {
        mid = (lo + hi) * 0.5;
        // Settled steps are the common case: their comparison goes to a select, not a branch
        // (bisection's comparisons are what a branch predictor cannot foresee).
        bool is_under = mid <= below;
        if (!is_under && !(mid >= above)) is_under = under(mid);
        lo = is_under ? mid : lo;
        hi = is_under ? hi : mid;
        if (hi - lo <= mid * kBisectionTolerance || step >= kStepLimit) break;
    }
    return mid;
}

// What one known value says about a monotone function G elsewhere. G(x) lies in
// [value_lo, value_hi] at the anchor x, and G' = +-(1 + e(t)) E(t/2) / t with
// -eps_down <= e <= eps_up, E(h) = exp(a ln h - h - lgam) (so E(t/2) / t is proportional to
// t^(a - 1) e^(-t/2)), E(x/2) / x within [slope_lo, slope_hi]. Between x and m,
// |ln(E(t/2) t^-1 / (E(x/2) x^-1))| <= |a - 1| |t - x| / min(x, m) + |t - x| / 2 = lambda, and
// e^lambda <= 1 + lambda + lambda^2, e^-lambda >= 1 - lambda, so
// |G(m) - G(x)| is within |m - x| [slope_lo (1 - lambda)(1 - eps_down),
// slope_hi (1 + lambda + lambda^2)(1 + eps_up)], its sign that of G' times that of m - x.
// The bounds carry a margin of 1e-12 of their size for the rounding of these few operations.
struct Anchor {
    double x = 0.0, value_lo = 0.0, value_hi = 0.0, slope_lo = 0.0, slope_hi = 0.0;
    double sign = 1.0;  // +1 where G rises, -1 where it falls
    double inverse_x = 0.0;  // at least 1/x

    void set(double at, double lo_value, double hi_value, double lo_slope, double hi_slope,
             double rising) {
        *this = {at, lo_value, hi_value, lo_slope, hi_slope, rising, 1.0 / at * (1.0 + 0x1p-50)};
    }

    // Whether the root (where G is target) lies within 1e-4 x of the anchor, by the slope:
    // then the midpoints near it are settled one by one, cheaper than seeking far points.
    bool near_root(double target) const {
        return std::fabs(target - 0.5 * (value_lo + value_hi)) <= 1e-4 * x * slope_lo;
    }

    // [lo, hi] holding G(m). Where lambda would reach 1/2 only monotonicity speaks: G(m) is
    // beyond G at the nearer point x +- d_c, and the bound on the far side is infinite.
    bool range_at(double m, double a, double eps_down, double eps_up, bool rising, double& lo,
                  double& hi) const {
        const double spread = std::fabs(a - 1.0);
        double d = std::fabs(m - x);
        // 1/min(x, m) <= (1/x)(1 + 2 d/x) for d <= x/4 (1/(1 - y) <= 1 + 2y, y <= 1/2), so
        // no division is needed near the anchor.
        const double reach = d * inverse_x;
        double lambda = (spread * reach * (1.0 + 2.0 * reach) + 0.5 * d) * (1.0 + 1e-12);
        const bool clamped = !(reach <= 0.25 && lambda < 0.5);
        if (clamped) {
            d = x * 0.1 / (spread + 1.0 + x);
            const double near = m > x ? x + d : x - d;
            lambda = (spread * d / std::fmin(x, near) + 0.5 * d) * (1.0 + 1e-12);
            if (!(lambda < 0.5 && d > 0.0)) return false;
        }
        const double small = d * slope_lo * ((1.0 - lambda) * (1.0 - eps_down));
        const double big = d * slope_hi * ((1.0 + lambda + lambda * lambda) * (1.0 + eps_up));
        if (rising == (m > x)) {
            lo = value_lo + small;
            hi = value_hi + big;
        } else {
            lo = value_lo - big;
            hi = value_hi - small;
        }
        const double margin = 1e-12 * (std::fabs(value_hi) + big);
        lo -= margin;
        hi += margin;
        if (clamped) {
            if (rising == (m > x)) {
                hi = std::numeric_limits<double>::infinity();
            } else {
                lo = -std::numeric_limits<double>::infinity();
            }
        }
        return true;
    }
};

// After a new anchor: the nearest points either side of it that the anchor settles (one a
// little beyond the root's distance and the bound's width), since a settled comparison at y
// settles every point beyond y by monotonicity (G rises or falls throughout, and the bounds
// that settle y bound G beyond it). decide(m, under) settles m from the anchor or returns
// false; below and above receive the points found. F rises with x on both sides, so a point
// settled to the left is under and one to the right is not.
template <class Decide>
void reach_from_anchor(const Anchor& anchor, double a, double target, double lo, double hi,
                       double& below, double& above, Decide decide) {
    const double middle = 0.5 * (anchor.value_lo + anchor.value_hi);
    const double width = anchor.value_hi - anchor.value_lo;
    const double base = (std::fabs(target - middle) + 2.0 * width +
                         1e-11 * (std::fabs(middle) + std::fabs(target))) / anchor.slope_lo;
    const double spread = std::fabs(a - 1.0);
    for (const double side : {-1.0, 1.0}) {
        double d = base;
        for (int attempt = 0; attempt < 2; ++attempt) {
            const double lambda = spread * d / std::fmax(anchor.x - d, 0.5 * anchor.x) + 0.5 * d;
            const double m = anchor.x + side * d * (1.0 + 3.0 * lambda + 1e-9);
            if (!(m > lo && m < hi)) break;
            bool under;
            if (decide(m, under) && under == (side < 0.0)) {
                if (side < 0.0) {
                    if (m > below) below = m;
                } else if (m < above) {
                    above = m;
                }
                break;
            }
            d *= 4.0;
        }
    }
}

// For an anchor near the root (Anchor::near_root, where reach_from_anchor is not used): the two
// points either side of the root that the anchor settles, so that the bisection's steps down
// to them are settled by comparison alone instead of one decide each. The candidates are the
// root's estimate x + delta along the anchor's line, moved out by what the anchor's bounds
// leave open there (the curvature, about lambda times the distance; the value's width over
// the slope; the slope's error). Only decide speaks: a point it settles under has F < p at
// every bracket point at or below it, one it settles not under has F >= p at or above it (G is
// monotone and the bounds that settle the point bound G beyond it), so a midpoint compared
// with it takes the step its own comparison would; a candidate it does not settle is dropped.
// The estimate affects only how many steps are settled this way, never a step.
template <class Decide>
void settle_around_root(const Anchor& anchor, double a, double target, double lo, double hi,
                        double& below, double& above, Decide decide) {
    const double middle = 0.5 * (anchor.value_lo + anchor.value_hi);
    const double width = anchor.value_hi - anchor.value_lo;
    const double slope = 0.5 * (anchor.slope_lo + anchor.slope_hi);
    const double delta = (target - middle) / slope * anchor.sign;
    const double dist = std::fabs(delta);
    if (!(dist < 0.25 * anchor.x)) return;
    const double lambda = std::fabs(a - 1.0) * dist / (anchor.x - dist) + 0.5 * dist;
    const double offset = dist * (2.0 * lambda + 3e-6) +
                          (2.0 * width + 1e-11 * (std::fabs(middle) + std::fabs(target))) /
                              anchor.slope_lo +
                          1e-15 * anchor.x;
    const double root = anchor.x + delta;
    bool under;
    const double left = root - offset, right = root + offset;
    if (left > below && left > lo && left < hi && decide(left, under) && under) below = left;
    if (right < above && right > lo && right < hi && decide(right, under) && !under) above = right;
}

// The point where the anchor's line through G reaches target (G rising where the anchor's
// bounds rise), kept strictly inside (left, right); where to look for the root next.
double toward_root(const Anchor& anchor, double target, double left, double right) {
    const double middle = 0.5 * (anchor.value_lo + anchor.value_hi);
    const double slope = 0.5 * (anchor.slope_lo + anchor.slope_hi);
    double next = anchor.x + (target - middle) / slope * anchor.sign;
    const double inset = 1e-3 * (right - left);
    if (!(next > left + inset)) next = left + inset;
    if (!(next < right - inset)) next = right - inset;
    return next;
}

// The relative error bound of the library's exp(a ln h - h - lgam) for h >= 1: the exponent
// within 8u (a ln h + h + |lgam|) <= 8u ((a + 1) h + |lgam|) (log within 2 ulp, three
// roundings), exp within 2 ulp.
double exponent_error(double a, double h, double lgam) {
    constexpr double kUnit = 0x1p-53;
    return 16.0 * kUnit + 8.0 * kUnit * ((a + 1.0) * h + std::fabs(lgam));
}

// What CertifiedBisection derives from the bracket alone: the bound of the stop over the
// bracket and the error bounds below. A pure function of (a, lgam, lo, hi).
struct SeriesSetup {
    double theta;     // relative bound of every rounding in the library's F
    double slack;     // relative distance from p that makes a known value certain
    double tail;      // the whole series' excess over the truncated one, relative
    double eps_down, eps_up, sigma;  // the slope's error and the value's lower error
    bool anchored;    // whether decisions are anchored on known values (the slope bounds)
    bool same_stop;   // every x of the bracket stops at terms (G = S_N E)
    int terms;        // the upper end's stop N
};

// The setup of the power-series side for the bracket [lo, hi], from the library's series at
// its ends (their stops, exponents and logs only), with the series at the guess (half = g0 / 2)
// traced alongside into at; false where the argument of CertifiedBisection does not hold
// (then at is not written). The df-only and probability conditions are the caller's.
bool series_setup(double a, double lgam, double lo, double hi, double half, SeriesSetup& out,
                  SeriesTrace& at) {
    constexpr double kUnit = 0x1p-53;
    const double hl = lo * 0.5, hh = hi * 0.5;
    if (!(lo > 0.0 && lo < hi && hi <= 1e300)) return false;
    if (!(hh < a + 1.0)) return false;

    SeriesTrace ends[3];
    // The ends are needed for their stops and exponents only.
    lower_gamma_series_traced3(a, {hl, hh, half}, lgam, ends, 2);
    const SeriesTrace& tl = ends[0];
    const SeriesTrace& th = ends[1];

    // Every x of the bracket stops by the upper end's n (its stop clear of tol by three
    // times the rounding margin), so theta_max may use that n.
    const int n_stop = th.terms;
    if (n_stop > kGammaIterationLimit) return false;
    const double margin = 3.0 * (6.0 * n_stop + 8.0) * kUnit;
    if (!(th.stop_term < th.stop_sum * kGammaTolerance * (1.0 - margin))) return false;
    if (!(tl.exponent > -600.0 && th.exponent > -600.0 && th.exponent < 600.0)) return false;
    if (!(hh * th.sum * 4e-7 < 0.5)) return false;
    const double log_max = std::fmax(std::fabs(tl.log_x), std::fabs(th.log_x));
    const double theta =
        (4.0 * n_stop + 16.0) * kUnit + 8.0 * kUnit * (a * log_max + hh + std::fabs(lgam));
    const bool same_stop =
        tl.terms == n_stop &&
        (n_stop < 2 || tl.prev_term >= tl.prev_sum * kGammaTolerance * (1.0 + margin));
    double slack, tail = 0.0;
    if (same_stop) {
        slack = 3.0 * theta;
    } else {
        // The stop moves within the bracket: compare with the exact P(a, h), which grows
        // with h, and which the truncated sum undershoots by at most its tail, below
        // term_N rho / (1 - rho) <= tol (1 + margin) S_N rho / (1 - rho), where the terms
        // after term_N fall at least by rho = h / (a + N + 1) <= hh / (a + N_min + 1), N_min
        // a bound below every stop of the bracket: the lower end's stop when its go-on at the
        // n before is clear of tol by the margin (the exact ratio falls with n and grows with
        // h, so every x of the bracket goes on at every n before it), else 1. The factor
        // 1 + 1e-9 covers the rounding of a + N_min + 1 and of the library's b_n.
        const bool lower_goes_on = tl.terms >= 2 && tl.terms <= n_stop &&
                                   tl.prev_term >= tl.prev_sum * kGammaTolerance * (1.0 + margin);
        const double after = lower_goes_on ? a + (static_cast<double>(tl.terms) + 1.0) : a + 2.0;
        const double rho = hh / after * (1.0 + 1e-9);
        tail = kGammaTolerance * (1.0 + margin) * rho / (1.0 - rho) * (1.0 + 1e-6);
        slack = 2.0 * (tail + 3.0 * theta);
    }
    if (!(slack < 1e-3)) return false;

    // The decisions are anchored on the library's value at the guess (Anchor), then on each
    // value evaluated. G = S_N E (one stop) or S E (the whole series): from
    // a S_N + h S_N' - h S_N = 1 - c_N h^(N + 1) + (rounding of 1/a and of b_n = a + n)
    // its slope is (E(x/2)/x)(1 + e), e in [-(h term_N + eta), eta] with h term_N growing
    // with h and eta = u + N u h S (the rounded b_n are within n u of a + n); for the
    // whole series the c_N term vanishes and eta = u + u h/a (1 + 2/(1 - rho)^2) (the
    // terms after the first fall by rho). The library's F is within
    // [G (1 - sigma), G (1 + theta)], sigma = theta, or tail + theta for the whole series.
    double eps_down, eps_up, sigma;
    if (same_stop) {
        eps_up = (2.0 + 2.02 * n_stop * hh * th.sum) * kUnit;
        eps_down = hh * th.stop_term * (1.0 + 1e-6) + eps_up;
        sigma = theta;
    } else {
        const double rho = hh / (a + 2.0);
        eps_up = (2.0 + 2.02 * hh / a * (1.0 + 2.0 / ((1.0 - rho) * (1.0 - rho)))) * kUnit;
        eps_down = eps_up;
        sigma = tail + theta;
    }
    // Anchor::range_at applies 1 - eps_down and 1 + eps_up as factors, valid for any eps below
    // 1; the limit only keeps anchors whose bounds are narrow enough to settle midpoints.
    out = {theta, slack, tail, eps_down, eps_up, sigma, eps_down < 1e-3, same_stop, n_stop};
    at = ends[2];
    return true;
}

// The df-only conditions of the power-series side's argument.
bool series_shape_ok(double a, double lgam) {
    return a >= 1e-10 && a <= 1e10 && std::fabs(lgam) <= 1e12;
}

// Bisection whose comparisons F(mid) < p are settled, where that is certain, from values of F
// already known, and by an evaluation of F only where it is not.
//
// Why the settled comparisons are those F itself gives. On the power-series side
// (x/2 < a + 1 over the whole bracket), write h = x/2 and u = 2^-53. The rounded series stops
// at the first n with term_n < tol sum_n (computed). Each computed term and partial sum is
// within a relative gamma_{3n} (gamma_m = m u / (1 - m u)) of the exact sums with the same
// rounded constants 1/a, b_n = a + n, so a computed stop (or go-on) means the exact ratio
// term_n / sum_n is below (or at least) tol within a relative (5n + 2) u. The exact ratio
// grows with h for every n (it is 1 / sum_m (c_m / c_n) h^(m - n), m <= n) and falls with n
// (the terms fall, the sums grow, h < a + 1). A stop at the upper end clear of tol by three
// times that margin therefore bounds the stop N(x) of every x of the bracket, and
// F(x) = S_N(x)(h) E(h) (1 + theta), |theta| <= theta_max: S_N the exact sum of the first
// terms, E = exp(a ln h - h - lgam), theta_max covering the sum (gamma_{3N}), the rounded
// exponent (4 u (a |ln h| + h + |lgam|), with log and exp within 2 ulp), its exponential and
// the final product. Two bounds then make F monotone up to a known slack s:
//  - when both ends stop at the same N, the go-on at n = N - 1 at the lower end clear of tol
//    as well, N is that of every x, and G = S_N E has derivative E / h (1 + O(u h S) -
//    c_N h^(N + 1)), positive when h S (tol + u) < 1/2 (checked at the upper end): s = 3
//    theta_max;
//  - otherwise F is compared with S E, S the whole series, which grows with h (its derivative
//    is E / h (1 + O(u h S))) and exceeds S_N E by the tail, at most term_N rho / (1 - rho) <=
//    tol S_N rho / (1 - rho), rho = h / (a + 2): s = 2 (tail + 3 theta_max).
// A known F(y) < p (1 - s) then gives F(x) < p for every bracket x <= y, and a known
// F(y) >= p (1 + s) gives F(x) >= p for every x >= y; a midpoint between the two nearest such
// points is evaluated. The steps, the midpoints and the result are those of plain bisection.
// Anything the argument does not cover (the continued-fraction side, which has its own argument
// below; extreme shapes; tiny values) returns false, and the caller bisects with an evaluation
// at every step.
class CertifiedBisection {
public:
    CertifiedBisection(const ChiSquareCdf& cdf, double p) : cdf_(cdf), p_(p) {}

    // Bisects [lo, hi] (lo < hi, mid = (lo + hi)/2 not yet within tolerance) towards p from
    // the starting guess g0 (inside the bracket), with the bracket's setup and the library's
    // traced series at g0 / 2. The caller has checked series_shape_ok, p >= 1e-280 and
    // series_setup.
    // t0 may instead hold a model value of G at g0 (value, with the traced exponential as
    // scale) within a relative model_error of it (SeriesModel); model_error < 0 for the
    // library's own trace.
    double run(double lo, double hi, double g0, const SeriesSetup& setup, SeriesTrace t0,
               double model_error = -1.0) {
        const double a = cdf_.shape(), lgam = cdf_.log_gamma_of_shape();
        const double theta = setup.theta, sigma = setup.sigma;
        const double eps_down = setup.eps_down, eps_up = setup.eps_up;
        slack_ = setup.slack;
        const bool anchored = setup.anchored;
        const double up_factor = 1.0 + theta + 0x1p-50, down_factor = 1.0 - sigma - 0x1p-50;
        const auto decide = [&](double m, bool& under) {
            double glo, ghi;
            if (!(anchored && anchor_.range_at(m, a, eps_down, eps_up, true, glo, ghi))) return false;
            if (ghi * up_factor < p_) {
                under = true;
                return true;
            }
            if (glo * down_factor >= p_) {
                under = false;
                return true;
            }
            return false;
        };
        // An anchor far from the root leaves a wide gap between the points it settles; a value
        // at the linear estimate of the root, inside the gap, is then taken as well.
        const auto take = [&](double y, SeriesTrace at, double model = -1.0) {
            for (int round = 0;; ++round) {
                if (round == 0 && model >= 0.0) {
                    // G(y) within [v / (1 + e), v / (1 - e)] of the model's v; what that
                    // certifies at y is what the anchor decides there.
                    anchor_.set(y, at.value * (1.0 - model - 0x1p-50),
                                at.value * (1.0 + 1.01 * model + 0x1p-50),
                                at.scale / y * (1.0 - (theta + 0x1p-50)),
                                at.scale / y * (1.0 + (theta + 0x1p-50)), 1.0);
                    bool under;
                    if (decide(y, under)) {
                        if (under && y > below_) below_ = y;
                        if (!under && y < above_) above_ = y;
                    }
                } else {
                    set_anchor(y, at, theta, sigma);
                    note(y, at.value);
                }
                if (!anchored) return;
                if (anchor_.near_root(p_)) {
                    settle_around_root(anchor_, a, p_, lo, hi, below_, above_, decide);
                    return;
                }
                reach_from_anchor(anchor_, a, p_, lo, hi, below_, above_, decide);
                if (round == 2 || !(above_ - below_ > 1e-5 * y)) return;
                const double next = toward_root(anchor_, p_, std::fmax(lo, below_), std::fmin(hi, above_));
                if (!(next != y)) return;
                at = lower_gamma_series_traced(a, next * 0.5, lgam);
                y = next;
            }
        };
        take(g0, t0, model_error);
        return bisect_between_certain_points(lo, hi, below_, above_, [&](double mid) {
            bool under;
            if (decide(mid, under)) return under;
            const SeriesTrace at = lower_gamma_series_traced(a, mid * 0.5, lgam);
            take(mid, at);
            return at.value < p_;
        });
    }

private:
    // G(y) within [F(y) / (1 + theta), F(y) / (1 - sigma)], E(y/2)/y from the traced
    // exponential, which theta's exponent term bounds over the whole bracket.
    void set_anchor(double y, const SeriesTrace& at, double theta, double sigma) {
        const double e = theta + 0x1p-50;
        anchor_.set(y, at.value * (1.0 - theta - 0x1p-50), at.value * (1.0 + 1.01 * sigma + 0x1p-50),
                    at.scale / y * (1.0 - e), at.scale / y * (1.0 + e), 1.0);
    }

    // Records what F(y) = f certifies about the bracket points on either side of y.
    void note(double y, double f) {
        if (f < p_ * (1.0 - slack_)) {
            if (y > below_) below_ = y;
        } else if (f >= p_ * (1.0 + slack_)) {
            if (y < above_) above_ = y;
        }
    }

    const ChiSquareCdf& cdf_;
    double p_;
    double slack_ = 1.0;  // relative distance from p that makes a known value certain
    Anchor anchor_;
    double below_ = -std::numeric_limits<double>::infinity();
    double above_ = std::numeric_limits<double>::infinity();
};

// The bracket-only conditions of the continued-fraction side's argument, and its slack s
// (fraction_slack); false where they do not hold. A pure function of (a, lgam, lo, hi).
bool fraction_setup(double a, double lgam, double lo, double hi, double& s) {
    if (!(lo > 0.0 && lo < hi)) return false;
    const double hl = lo * 0.5, hh = hi * 0.5;
    if (!(hl >= a + 1.0)) return false;
    if (!fraction_slack(a, lgam, hl, hh, s)) return false;
    // Keep Q clear of underflow: a ln x - x - lgam >= -x - lgam (x >= 1).
    return -hh - std::fabs(lgam) > -600.0;
}

// Bisection on the continued-fraction side whose comparisons F(mid) < p, F = fl(1 - Q), are
// settled where that is certain, as in CertifiedBisection but from Q: with the library's Q
// within 1 +- s of a function G that falls with x (fraction_slack), a known Q(y) gives
// Q(x) >= Q(y) (1 - s)/(1 + s) >= Q(y)(1 - 2 s') for every x <= y and
// Q(x) <= Q(y)(1 + 3 s') for every x >= y (s' = s + 8u covers the rounding of these bounds);
// rounding is monotone, so fl(1 - Q(y)(1 - 2 s')) < p proves F(x) < p for x <= y, and
// fl(1 - Q(y)(1 + 3 s')) >= p proves F(x) >= p for x >= y. A midpoint between the nearest
// certain points is evaluated by the library's own operations. Brackets that reach below
// x = df + 2 + a few ulp, shapes above 200 and values near underflow return false and bisect
// with an evaluation at every step.
class CertifiedFractionBisection {
public:
    CertifiedFractionBisection(const ChiSquareCdf& cdf, double p) : cdf_(cdf), p_(p) {}

    // Bisects [lo, hi] towards p (> 0.25) from the guess g0 inside it, with the bracket's
    // slack s (fraction_setup) and the library's traced fraction at g0 / 2.
    double run(double lo, double hi, double g0, double s, FractionTrace t0) {
        const double a = cdf_.shape(), lgam = cdf_.log_gamma_of_shape();
        lower_factor_ = 1.0 - 2.0 * s;
        upper_factor_ = 1.0 + 3.0 * s;

        // The library's value at the guess anchors the decisions: G(m) from G(g0) and G's
        // slope -E(x/2)/x (d Gamma(a, h) / dh = -h^(a - 1) e^-h), and the library's Q(m)
        // within 1 +- s of it; Q and F = fl(1 - Q) are monotone in each other.
        const auto decide = [&](double m, bool& under) {
            double glo, ghi;
            if (!anchor_.range_at(m, a, 0.0, 0.0, false, glo, ghi)) return false;
            if (1.0 - glo * lower_factor_ < p_) {
                under = true;
                return true;
            }
            if (1.0 - ghi * upper_factor_ >= p_) {
                under = false;
                return true;
            }
            return false;
        };
        const auto take = [&](double y, FractionTrace at) {
            for (int round = 0;; ++round) {
                set_anchor(y, at, a, lgam, s);
                note(y, at.value);
                if (anchor_.near_root(1.0 - p_)) {
                    settle_around_root(anchor_, a, 1.0 - p_, lo, hi, below_, above_, decide);
                    return;
                }
                reach_from_anchor(anchor_, a, 1.0 - p_, lo, hi, below_, above_, decide);
                if (round == 2 || !(above_ - below_ > 1e-5 * y)) return;
                const double next =
                    toward_root(anchor_, 1.0 - p_, std::fmax(lo, below_), std::fmin(hi, above_));
                if (!(next != y)) return;
                at = upper_gamma_fraction_traced(a, next * 0.5, lgam);
                y = next;
            }
        };
        take(g0, t0);
        return bisect_between_certain_points(lo, hi, below_, above_, [&](double mid) {
            bool under;
            if (decide(mid, under)) return under;
            const FractionTrace at = upper_gamma_fraction_traced(a, mid * 0.5, lgam);
            take(mid, at);
            return 1.0 - at.value < p_;
        });
    }

private:
    // G(y) within [Q(y) / (1 + s), Q(y) / (1 - s)], with E(y/2) / y from the traced exponential.
    void set_anchor(double y, const FractionTrace& at, double a, double lgam, double s) {
        const double e = exponent_error(a, y * 0.5, lgam) + 0x1p-50;
        anchor_.set(y, at.value * (1.0 - s - 0x1p-50), at.value * (1.0 + 1.01 * s + 0x1p-50),
                    at.scale / y * (1.0 - e), at.scale / y * (1.0 + e), -1.0);
    }

    void note(double y, double q) {
        if (1.0 - q * lower_factor_ < p_) {
            if (y > below_) below_ = y;
        } else if (1.0 - q * upper_factor_ >= p_) {
            if (y < above_) above_ = y;
        }
    }

    const ChiSquareCdf& cdf_;
    double p_;
    double lower_factor_ = 0.0, upper_factor_ = 2.0;
    Anchor anchor_;
    double below_ = -std::numeric_limits<double>::infinity();
    double above_ = std::numeric_limits<double>::infinity();
};

// What the certified searches derive from a bracket of the table (the kind of argument that
// holds there and its bounds), kept per thread: the quantiles of one df and table share 999
// brackets, and the setup (the series at both ends, or the fraction's slack) costs as much as
// the rest of a search. Every entry is a pure function of (a, lgam, lo, hi), which it is
// stored with and compared by bits before use, so a kept entry is exactly what forming it
// again would give; a different df clears the entries (by generation).
class BracketSetups {
public:
    enum class Kind : unsigned char { unknown, series, fraction, neither };
    struct Entry {
        std::uint64_t lo_bits, hi_bits;
        std::uint32_t generation;
        Kind kind;
        SeriesSetup series;
        double fraction_slack;
    };
    // The floor bracket (0) and the table intervals 1..998.
    static constexpr int kSlots = kQuantileLastTableInterval + 1;

    // The entry of bracket slot for [lo, hi] of (a, lgam): kept, or reset to unknown.
    Entry& find(double a, double lgam, int slot, double lo, double hi) {
        if (!(valid_ && bits(a) == a_bits_ && bits(lgam) == lgam_bits_)) {
            if (++generation_ == 0) {
                for (Entry& e : entries_) e.generation = 0;
                generation_ = 1;
            }
            valid_ = true;
            a_bits_ = bits(a);
            lgam_bits_ = bits(lgam);
            model_.form(a);
        }
        Entry& e = entries_[slot];
        if (e.generation != generation_ || e.lo_bits != bits(lo) || e.hi_bits != bits(hi)) {
            e.generation = generation_;
            e.lo_bits = bits(lo);
            e.hi_bits = bits(hi);
            e.kind = Kind::unknown;
        }
        return e;
    }

    // The series model of the shape of the last find (formed with the generation).
    const SeriesModel& model() const { return model_; }

private:
    static std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

    SeriesModel model_;
    bool valid_ = false;
    std::uint64_t a_bits_ = 0, lgam_bits_ = 0;
    std::uint32_t generation_ = 0;
    Entry entries_[kSlots] = {};
};

}  // namespace

double chi_square_quantile(double prob, double df, const double* qtab) {
    return chi_square_quantile(prob, df, ChiSquareCdf(df), qtab);
}

namespace {

// One quantile search between its phases (begin_search, the library's value at the guess,
// finish_search), so that the values of several searches can be formed side by side.
struct Search {
    enum class Path { done, series, fraction, plain };
    Path path;
    double p, lo, hi, g0, result;  // result: the answer when path is done
    SeriesSetup series;            // path series: the bracket's setup
    double fraction_slack;         // path fraction: the bracket's slack
    bool traced = false;           // path series: at_guess already formed
    SeriesTrace at_guess;
    double model_error = -1.0;     // at_guess from SeriesModel within this, or < 0
};

// The bracket, the guess and which search applies (done: the result is known).
Search begin_search(double prob, double df, const ChiSquareCdf& cdf, const double* qtab) {
    const double p = prob;
    Search search;
    search.p = p;
    search.path = Search::Path::done;
    if (!(p <= 1.0)) {
        search.result = std::numeric_limits<double>::quiet_NaN();
        return search;
    }

    double lo, hi;
    // Where in the bracket the quantile should be, from the table's probabilities.
    double guess = std::numeric_limits<double>::quiet_NaN();
    int slot = -1;  // which of the table's brackets (BracketSetups), -1 for a searched one
    if (!quantile_table_bracket(p, qtab, lo, hi)) {
        step_upward(p, df, cdf, qtab, lo, hi);
    } else if (p < kLowerThreshold) {
        slot = 0;
        // Near 0, ln F ~ a ln x - x a / (2 (a + 1)) + const (a = df/2): two fixed-point
        // steps from the first table entry, then a Newton step in t = ln x on the next order,
        // ln F ~ a t + phi(x) + const, phi(x) = -x a / (2 (a + 1)) + c2 x^2 / 4 from the
        // series' ln(e^-h S(h)), c2 = 1/((a + 1)(a + 2)) - 1/(2 (a + 1)^2). Only the number
        // of evaluations depends on the guess.
        const double a = df * 0.5, log_ratio = std::log(p / kLowerThreshold);
        guess = hi * std::exp(log_ratio / a);
        for (int i = 0; i < 2; ++i)
            guess = hi * std::exp(log_ratio / a + (guess - hi) / (2.0 * (a + 1.0)));
        const double c2 = 1.0 / ((a + 1.0) * (a + 2.0)) - 0.5 / ((a + 1.0) * (a + 1.0));
        const auto phi = [&](double x) { return -x * a / (2.0 * (a + 1.0)) + 0.25 * c2 * x * x; };
        const double t = std::log(guess / hi);
        const double residual = a * t + phi(guess) - phi(hi) - log_ratio;
        const double slope = a + (-a / (2.0 * (a + 1.0)) + 0.5 * c2 * guess) * guess;
        if (slope > 0.0) guess = hi * std::exp(t - residual / slope);
    } else {
        // Quadratic interpolation in the table's probabilities where a third entry is there.
        const double fraction = kTableScale * p - std::floor(kTableScale * p);
        const int k = static_cast<int>(kTableScale * p);
        slot = k;
        if (k >= 2) {
            const double before = qtab[k - 2];
            guess = lo + fraction * (0.5 * (hi - before) + 0.5 * fraction * ((hi - lo) - (lo - before)));
        } else {
            guess = lo + (hi - lo) * fraction;
        }
    }

    search.lo = lo;
    search.hi = hi;
    const double mid = (lo + hi) * 0.5;
    search.result = mid;
    if (hi - lo <= mid * kBisectionTolerance) return search;
    search.path = Search::Path::plain;
    if (guess == guess) {
        // The certified searches, where their argument holds for this bracket: the power
        // series' (shape in range, p >= 1e-280), else the continued fraction's (p > 0.25).
        const double a = cdf.shape(), lgam = cdf.log_gamma_of_shape();
        const double g0 = guess > lo && guess < hi ? guess : (lo + hi) * 0.5;
        static thread_local BracketSetups kept;
        BracketSetups::Entry fresh{};
        BracketSetups::Entry& setup =
            slot >= 0 ? kept.find(a, lgam, slot, lo, hi) : fresh;
        search.g0 = g0;
        if (setup.kind == BracketSetups::Kind::unknown) {
            if (series_shape_ok(a, lgam) &&
                series_setup(a, lgam, lo, hi, g0 * 0.5, setup.series, search.at_guess)) {
                setup.kind = BracketSetups::Kind::series;
                search.traced = true;
            } else if (fraction_setup(a, lgam, lo, hi, setup.fraction_slack)) {
                setup.kind = BracketSetups::Kind::fraction;
            } else {
                setup.kind = BracketSetups::Kind::neither;
            }
        }
        if (setup.kind == BracketSetups::Kind::series && p >= 1e-280) {
            search.path = Search::Path::series;
            search.series = setup.series;
            // Where the stop is the bracket's one, the anchor's value from the model.
            if (!search.traced && slot >= 0 && setup.series.same_stop && setup.series.anchored &&
                kept.model().value(a, g0 * 0.5, lgam, setup.series.terms, search.at_guess,
                                   search.model_error))
                search.traced = true;
        } else if (setup.kind == BracketSetups::Kind::fraction && p > 0.25) {
            search.path = Search::Path::fraction;
            search.fraction_slack = setup.fraction_slack;
        }
    }
    return search;
}

// Bisection with an evaluation at every step, from [lo, hi] towards p; the last midpoint.
double plain_search(double p, double lo, double hi, const ChiSquareCdf& cdf) {
    double mid = (lo + hi) * 0.5;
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

double finish_search(const Search& search, const ChiSquareCdf& cdf, const SeriesTrace& series,
                     const FractionTrace& fraction) {
    switch (search.path) {
        case Search::Path::done:
            return search.result;
        case Search::Path::series:
            return CertifiedBisection(cdf, search.p)
                .run(search.lo, search.hi, search.g0, search.series, series, search.model_error);
        case Search::Path::fraction:
            return CertifiedFractionBisection(cdf, search.p)
                .run(search.lo, search.hi, search.g0, search.fraction_slack, fraction);
        case Search::Path::plain:
            break;
    }
    return plain_search(search.p, search.lo, search.hi, cdf);
}

// The traces at the guesses (g0 / 2) of the searches search[lane[0..count-1]] into
// out[lane[i]]: one by single(h), two or three side by side by triple(x, lanes), the lanes
// beyond count repeating the first point (each lane performs the single evaluation's
// operations, so its trace is single's bit for bit).
template <class Trace, class Single, class Triple>
void trace_at_guesses(const Search* search, const int* lane, int count, Trace* out,
                      Single single, Triple triple) {
    if (count == 1) {
        out[lane[0]] = single(search[lane[0]].g0 * 0.5);
        return;
    }
    if (count < 2) return;
    double x[3];
    for (int l = 0; l < 3; ++l) x[l] = search[lane[l < count ? l : 0]].g0 * 0.5;
    Trace lanes[3];
    triple(x, lanes);
    for (int l = 0; l < count; ++l) out[lane[l]] = lanes[l];
}

}  // namespace

double chi_square_quantile(double prob, double df, const ChiSquareCdf& cdf, const double* qtab) {
    const Search search = begin_search(prob, df, cdf, qtab);
    const double a = cdf.shape(), lgam = cdf.log_gamma_of_shape();
    SeriesTrace series{};
    FractionTrace fraction{};
    if (search.path == Search::Path::series) {
        series = search.traced ? search.at_guess : lower_gamma_series_traced(a, search.g0 * 0.5, lgam);
    } else if (search.path == Search::Path::fraction) {
        fraction = upper_gamma_fraction_traced(a, search.g0 * 0.5, lgam);
    }
    return finish_search(search, cdf, series, fraction);
}

void chi_square_quantiles(const double* prob, int count, double df, const ChiSquareCdf& cdf,
                          const double* qtab, double* quant) {
    const double a = cdf.shape(), lgam = cdf.log_gamma_of_shape();
    for (int first = 0; first < count; first += 3) {
        const int n = count - first < 3 ? count - first : 3;
        Search search[3];
        for (int i = 0; i < n; ++i) search[i] = begin_search(prob[first + i], df, cdf, qtab);
        // The values at the guesses, the searches of one side side by side (each lane the
        // single evaluation's operations; lanes beyond the searches repeat the first point).
        SeriesTrace series[3] = {};
        FractionTrace fraction[3] = {};
        int series_lane[3], fraction_lane[3], n_series = 0, n_fraction = 0;
        for (int i = 0; i < n; ++i) {
            if (search[i].path == Search::Path::series) {
                if (search[i].traced) {
                    series[i] = search[i].at_guess;
                } else {
                    series_lane[n_series++] = i;
                }
            } else if (search[i].path == Search::Path::fraction) {
                fraction_lane[n_fraction++] = i;
            }
        }
        trace_at_guesses(search, series_lane, n_series, series,
                         [&](double h) { return lower_gamma_series_traced(a, h, lgam); },
                         [&](const double (&x)[3], SeriesTrace (&lanes)[3]) {
                             lower_gamma_series_traced3(a, x, lgam, lanes);
                         });
        trace_at_guesses(search, fraction_lane, n_fraction, fraction,
                         [&](double h) { return upper_gamma_fraction_traced(a, h, lgam); },
                         [&](const double (&x)[3], FractionTrace (&lanes)[3]) {
                             upper_gamma_fraction_traced3(a, x, lgam, lanes);
                         });
        for (int i = 0; i < n; ++i) quant[first + i] = finish_search(search[i], cdf, series[i], fraction[i]);
    }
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
