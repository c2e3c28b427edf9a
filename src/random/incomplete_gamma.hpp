// ln Gamma by the Lanczos approximation, the regularized incomplete gamma function by its
// power series (P, for x < a + 1) and by its continued fraction evaluated with the modified
// Lentz method (Q = 1 - P, for x >= a + 1), and the chi-square distribution function built on
// them. Both expansions stop at a relative change below 3e-7 (single precision) or after 100
// terms, whichever comes first; the quantile search evaluates the distribution function in its
// inner loop, hence inline.
#pragma once

#include <cmath>

namespace kavrel::random {

inline constexpr int kGammaIterationLimit = 100;
inline constexpr double kGammaTolerance = static_cast<double>(3.0e-7f);
inline constexpr double kLentzTiny = static_cast<double>(1.0e-30f);
inline constexpr double kLentzHuge = 1.0 / kLentzTiny;
static_assert(kGammaTolerance == 3.000000106112566e-07);
static_assert(kLentzTiny == 1.0000000031710769e-30);
static_assert(kLentzHuge == 9.999999968289232e+29);

// Lanczos approximation (g = 5, six terms) of ln Gamma(a), a > 0.
inline double log_gamma(double a) {
    constexpr double kCoefficients[6] = {76.18009172947146,     -86.50532032941678,
                                         24.01409824083091,     -1.231739572450155,
                                         0.001208650973866179,  -5.395239384953e-06};
    constexpr double kSqrtTwoPi = 2.5066282746310007;
    double ser = 1.000000000190015;
    double divisor = a;
    for (const double c : kCoefficients) {
        divisor += 1.0;
        ser += c / divisor;
    }
    return (a + 0.5) * std::log(a + 5.5) - (a + 5.5) + std::log(kSqrtTwoPi * ser / a);
}

// P(a, x) by its power series, given lgam = ln Gamma(a).
inline double lower_gamma_series_given(double a, double x, double lgam) {
    double sum = 1.0 / a;
    double term = sum;
    double b = a;
    for (int n = 1; n <= kGammaIterationLimit; ++n) {
        b += 1.0;
        term = term * x / b;
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * kGammaTolerance) break;
    }
    return sum * std::exp(a * std::log(x) - x - lgam);
}

// What the power series of lower_gamma_series_given did at one x, for the quantile search's
// certified decisions: the same operations in the same order, so value is bit for bit the
// function's and terms is the n at which it stopped.
struct SeriesTrace {
    double value;       // P(a, x) as lower_gamma_series_given returns it
    double exponent;    // a ln x - x - lgam as rounded there
    double sum;         // the sum at the stop
    int terms;          // n at the stop; kGammaIterationLimit + 1 when it never stopped
    double stop_term, stop_sum;  // term n and the sum through it
    double prev_term, prev_sum;  // term n - 1 and the sum through it
    double scale;                // exp(exponent) as rounded there (0 where not formed)
    double log_x;                // ln x as rounded there
};

inline SeriesTrace lower_gamma_series_traced(double a, double x, double lgam) {
    double sum = 1.0 / a;
    double term = sum;
    double b = a;
    double prev_term = term, prev_sum = sum;
    int n = 1;
    for (; n <= kGammaIterationLimit; ++n) {
        prev_term = term;
        prev_sum = sum;
        b += 1.0;
        term = term * x / b;
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * kGammaTolerance) break;
    }
    const double log_x = std::log(x);
    const double exponent = a * log_x - x - lgam;
    const double scale = std::exp(exponent);
    return {sum * scale, exponent, sum, n, term, sum, prev_term, prev_sum, scale, log_x};
}

// lower_gamma_series_traced at three points, the three series side by side (independent,
// so their chains of divisions overlap), each lane with exactly that function's operations.
// Lanes below valued_from stop short of the exponential: their value and scale are 0.
inline void lower_gamma_series_traced3(double a, const double (&x)[3], double lgam,
                                       SeriesTrace (&out)[3], int valued_from = 0) {
    const double first = 1.0 / a;
    double sum[3] = {first, first, first}, term[3] = {first, first, first};
    double prev_term[3] = {first, first, first}, prev_sum[3] = {first, first, first};
    int stop[3] = {kGammaIterationLimit + 1, kGammaIterationLimit + 1, kGammaIterationLimit + 1};
    bool open[3] = {true, true, true};
    double b = a;  // the same sequence of denominators in every lane
    for (int n = 1; n <= kGammaIterationLimit; ++n) {
        b += 1.0;
        for (int l = 0; l < 3; ++l) {
            if (!open[l]) continue;
            prev_term[l] = term[l];
            prev_sum[l] = sum[l];
            term[l] = term[l] * x[l] / b;
            sum[l] += term[l];
            if (std::fabs(term[l]) < std::fabs(sum[l]) * kGammaTolerance) {
                open[l] = false;
                stop[l] = n;
            }
        }
        if (!(open[0] || open[1] || open[2])) break;
    }
    for (int l = 0; l < 3; ++l) {
        const double log_x = std::log(x[l]);
        const double exponent = a * log_x - x[l] - lgam;
        const double scale = l >= valued_from ? std::exp(exponent) : 0.0;
        out[l] = {sum[l] * scale, exponent,     sum[l],       stop[l], term[l], sum[l],
                  prev_term[l],   prev_sum[l], scale,   log_x};
    }
}

// P(a, x) by its power series; lgam receives ln Gamma(a).
inline double lower_gamma_series(double a, double x, double& lgam) {
    lgam = log_gamma(a);
    return lower_gamma_series_given(a, x, lgam);
}

// What the continued fraction did at one x (upper_gamma_fraction_traced): value is Q(a, x)
// as upper_gamma_fraction_given returns it, fraction the Lentz value h it multiplies
// (Q = exp(a ln x - x - lgam) h).
struct FractionTrace {
    double value;
    double fraction;
    double scale;  // exp(a ln x - x - lgam) as rounded there
};

// upper_gamma_fraction_traced at three points, the three modified-Lentz recurrences side by side
// (independent, so their chains of divisions overlap), each lane with exactly that function's
// operations.
inline void upper_gamma_fraction_traced3(double a, const double (&x)[3], double lgam,
                                         FractionTrace (&out)[3]) {
    double b[3], c[3], d[3], h[3];
    bool open[3] = {true, true, true};
    for (int l = 0; l < 3; ++l) {
        b[l] = x[l] + 1.0 - a;
        c[l] = kLentzHuge;
        d[l] = 1.0 / b[l];
        h[l] = d[l];
    }
    for (int i = 1; i <= kGammaIterationLimit; ++i) {
        const double fi = static_cast<double>(i);
        const double an = -fi * (fi - a);
        for (int l = 0; l < 3; ++l) {
            if (!open[l]) continue;
            b[l] += 2.0;
            d[l] = an * d[l] + b[l];
            if (std::fabs(d[l]) < kLentzTiny) d[l] = kLentzTiny;
            c[l] = b[l] + an / c[l];
            if (std::fabs(c[l]) < kLentzTiny) c[l] = kLentzTiny;
            d[l] = 1.0 / d[l];
            const double del = d[l] * c[l];
            h[l] *= del;
            if (std::fabs(del - 1.0) < kGammaTolerance) open[l] = false;
        }
        if (!(open[0] || open[1] || open[2])) break;
    }
    for (int l = 0; l < 3; ++l) {
        const double scale = std::exp(a * std::log(x[l]) - x[l] - lgam);
        out[l] = {scale * h[l], h[l], scale};
    }
}

// Q(a, x) by its continued fraction (modified Lentz), given lgam = ln Gamma(a), with the
// Lentz value.
inline FractionTrace upper_gamma_fraction_traced(double a, double x, double lgam) {
    double b = x + 1.0 - a;
    double c = kLentzHuge;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= kGammaIterationLimit; ++i) {
        const double fi = static_cast<double>(i);
        const double an = -fi * (fi - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kLentzTiny) d = kLentzTiny;
        c = b + an / c;
        if (std::fabs(c) < kLentzTiny) c = kLentzTiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < kGammaTolerance) break;
    }
    const double scale = std::exp(a * std::log(x) - x - lgam);
    return {scale * h, h, scale};
}

// Q(a, x) by its continued fraction (modified Lentz), given lgam = ln Gamma(a).
inline double upper_gamma_fraction_given(double a, double x, double lgam) {
    return upper_gamma_fraction_traced(a, x, lgam).value;
}

// Q(a, x) by its continued fraction; lgam receives ln Gamma(a).
inline double upper_gamma_fraction(double a, double x, double& lgam) {
    lgam = log_gamma(a);
    return upper_gamma_fraction_given(a, x, lgam);
}

// The regularized lower incomplete gamma function P(a, x), series below a + 1.
inline double lower_gamma(double a, double x) {
    double lgam;
    if (x < a + 1.0) return lower_gamma_series(a, x, lgam);
    return 1.0 - upper_gamma_fraction(a, x, lgam);
}

// The chi-square distribution function with df degrees of freedom at x: P(df/2, x/2).
inline double chi_square_cdf(double x, double df) { return lower_gamma(df * 0.5, x * 0.5); }

// The same function for one fixed df, with ln Gamma(df/2) formed once: a search that evaluates
// it many times gets the same values as chi_square_cdf, bit for bit.
class ChiSquareCdf {
public:
    explicit ChiSquareCdf(double df) : a_(df * 0.5), lgam_(log_gamma(a_)) {}

    double operator()(double x) const {
        const double half = x * 0.5;
        if (half < a_ + 1.0) return lower_gamma_series_given(a_, half, lgam_);
        return 1.0 - upper_gamma_fraction_given(a_, half, lgam_);
    }

    double shape() const { return a_; }
    double log_gamma_of_shape() const { return lgam_; }

    // The values at three points, each bit for bit operator()'s. When all three take the power
    // series, or all three the continued fraction, the three run side by side in registers
    // (they are independent, so their chains of divisions overlap); otherwise the points are
    // evaluated one after the other.
    void evaluate3(double x0, double x1, double x2, double& f0, double& f1, double& f2) const {
        const double h0 = x0 * 0.5, h1 = x1 * 0.5, h2 = x2 * 0.5;
        const double limit = a_ + 1.0;
        if (!(h0 < limit) && !(h1 < limit) && !(h2 < limit)) {
            upper_fraction3({h0, h1, h2}, f0, f1, f2);
            return;
        }
        if (!(h0 < limit && h1 < limit && h2 < limit)) {
            f0 = (*this)(x0);
            f1 = (*this)(x1);
            f2 = (*this)(x2);
            return;
        }
        double sum0 = 1.0 / a_, sum1 = sum0, sum2 = sum0;
        double term0 = sum0, term1 = sum0, term2 = sum0;
        double b = a_;  // the same sequence of denominators in every lane
        bool open0 = true, open1 = true, open2 = true;
        for (int n = 1; n <= kGammaIterationLimit; ++n) {
            b += 1.0;
            if (open0) {
                term0 = term0 * h0 / b;
                sum0 += term0;
                open0 = !(std::fabs(term0) < std::fabs(sum0) * kGammaTolerance);
            }
            if (open1) {
                term1 = term1 * h1 / b;
                sum1 += term1;
                open1 = !(std::fabs(term1) < std::fabs(sum1) * kGammaTolerance);
            }
            if (open2) {
                term2 = term2 * h2 / b;
                sum2 += term2;
                open2 = !(std::fabs(term2) < std::fabs(sum2) * kGammaTolerance);
            }
            if (!(open0 || open1 || open2)) break;
        }
        f0 = sum0 * std::exp(a_ * std::log(h0) - h0 - lgam_);
        f1 = sum1 * std::exp(a_ * std::log(h1) - h1 - lgam_);
        f2 = sum2 * std::exp(a_ * std::log(h2) - h2 - lgam_);
    }

private:
    // 1 - Q at three points of the continued-fraction side, each lane with exactly
    // upper_gamma_fraction_given's operations.
    void upper_fraction3(const double (&x)[3], double& f0, double& f1, double& f2) const {
        FractionTrace t[3];
        upper_gamma_fraction_traced3(a_, x, lgam_, t);
        f0 = 1.0 - t[0].value;
        f1 = 1.0 - t[1].value;
        f2 = 1.0 - t[2].value;
    }

    double a_;
    double lgam_;
};

}  // namespace kavrel::random
