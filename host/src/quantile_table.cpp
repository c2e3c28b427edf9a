// Chi-square quantiles to full double accuracy for the caller's quantile table.
//
// The chi-square distribution with df degrees of freedom at x is the regularized incomplete
// gamma function P(a, X) with a = df/2, X = x/2. Both P and Q = 1 - P are evaluated to machine
// precision from the common factor D = X^a e^-X / Gamma(a + 1):
//   - the power series P = D * sum_n X^n / ((a+1)...(a+n)) for X < a + 1,
//   - Legendre's continued fraction for Q = a*D * 1/(X+1-a- 1(1-a)/(X+3-a- ...)), evaluated by
//     the modified Lentz method, for X >= a + 1,
// and the other one as the complement. For a >= 10 the factor D is formed as
// exp(a*(ln(1+t) - t)) / (sqrt(2 pi a) Gamma*(a)) with t = (X - a)/a and the Stirling
// correction Gamma*(a), which avoids the cancellation in a*ln X - X - ln Gamma(a+1).
// The quantile solves P = p (p <= 1/2) or Q = 1 - p (p > 1/2), so neither tail loses digits,
// by Halley's method safeguarded by a bracket that bisection falls back on.
#include "kavrel/host/quantile_table.hpp"

#include <cmath>
#include <limits>

namespace kavrel::host {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
constexpr int kExpansionLimit = 1000000;
constexpr int kRootIterationLimit = 2000;
constexpr double kStirlingFrom = 10.0;

// ln(1 + t) - t without cancellation: with z = t/(2 + t), ln(1 + t) = 2 atanh z, so
// ln(1 + t) - t = 2z (z^2/3 + z^4/5 + ...) - z t, |z| <= 1/3 for |t| <= 1/2.
double log1p_minus(double t) {
    if (std::fabs(t) > 0.5) return std::log1p(t) - t;
    const double z = t / (2.0 + t);
    const double z2 = z * z;
    double power = z2;
    double sum = 0.0;
    for (int k = 1; k <= 40; ++k) {
        const double term = power / (2 * k + 1);
        sum += term;
        if (term <= 0.25 * kEpsilon * sum) break;
        power *= z2;
    }
    return 2.0 * z * sum - z * t;
}

// ln Gamma*(a) = ln Gamma(a) - (a - 1/2) ln a + a - ln sqrt(2 pi), the Stirling series; a >= 10.
double log_stirling_correction(double a) {
    constexpr double kNumerators[] = {1.0 / 12.0,        -1.0 / 360.0,      1.0 / 1260.0,
                                      -1.0 / 1680.0,     1.0 / 1188.0,      -691.0 / 360360.0,
                                      1.0 / 156.0,       -3617.0 / 122400.0};
    const double inverse = 1.0 / a;
    const double inverse2 = inverse * inverse;
    double power = inverse;
    double sum = 0.0;
    for (const double c : kNumerators) {
        sum += c * power;
        power *= inverse2;
    }
    return sum;
}

// D(a, x) = x^a e^-x / Gamma(a + 1).
double gamma_prefactor(double a, double x) {
    if (x == 0.0) return 0.0;
    if (x == kInfinity) return 0.0;
    if (a < kStirlingFrom) {
        const double log_d = a * std::log(x) - x - std::lgamma(a + 1.0);
        if (log_d < -700.0 || log_d > 700.0) return std::exp(log_d);
        return std::pow(x, a) * std::exp(-x) / std::tgamma(a + 1.0);
    }
    const double t = (x - a) / a;
    return std::exp(a * log1p_minus(t) - log_stirling_correction(a)) / std::sqrt(2.0 * kPi * a);
}

// sum_n x^n / ((a+1)...(a+n)), the series of P / D.
double lower_series(double a, double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int n = 1; n <= kExpansionLimit; ++n) {
        term *= x / (a + n);
        sum += term;
        if (term <= 0.5 * kEpsilon * sum) break;
    }
    return sum;
}

// Legendre's continued fraction of Q / (a D), modified Lentz method.
double upper_fraction(double a, double x) {
    constexpr double kTiny = 1e-300;
    double b = x + 1.0 - a;
    double c = 1.0 / kTiny;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= kExpansionLimit; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = b + an / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) <= 0.5 * kEpsilon) break;
    }
    return h;
}

struct GammaTails {
    double lower;  // P(a, x)
    double upper;  // Q(a, x)
};

GammaTails gamma_tails(double a, double x) {
    if (x <= 0.0) return {0.0, 1.0};
    if (x == kInfinity) return {1.0, 0.0};
    const double d = gamma_prefactor(a, x);
    if (x < a + 1.0) {
        const double p = d * lower_series(a, x);
        return {p, 1.0 - p};
    }
    const double q = a * d * upper_fraction(a, x);
    return {1.0 - q, q};
}

// Density of the gamma distribution of shape a at x: a D(a, x) / x.
double gamma_density(double a, double x) { return a * gamma_prefactor(a, x) / x; }

// Starting point: Wilson-Hilferty's cube-root normal approximation, or the leading term of
// the lower series where that is not positive or the shape is small.
double normal_quantile(double p);

double starting_point(double a, double p) {
    const double df = 2.0 * a;
    const double z = normal_quantile(p);
    const double v = 2.0 / (9.0 * df);
    const double cube = 1.0 - v + z * std::sqrt(v);
    double x = 0.5 * df * cube * cube * cube;
    if (!(x > 0.0) || (a < 1.0 && p < 0.5)) {
        x = std::exp((std::log(p) + std::lgamma(a + 1.0)) / a);
    }
    return x;
}

// Acklam's rational approximation of the standard normal quantile (relative error 1.15e-9),
// plenty for a starting point.
double normal_quantile(double p) {
    constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                            1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                            6.680131188771972e+01,  -1.328068155288572e+01};
    constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                            -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                            3.754408661907416e+00};
    constexpr double low = 0.02425;
    if (p < low) {
        const double q = std::sqrt(-2.0 * std::log(p));
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
               ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    }
    if (p > 1.0 - low) return -normal_quantile(1.0 - p);
    const double q = p - 0.5;
    const double r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// The gamma quantile x with P(a, x) = p, where q = 1 - p is given separately so that the upper
// tail keeps its digits; the residual is taken in the smaller tail.
double gamma_quantile(double a, double p, double q) {
    const bool lower_tail = p <= 0.5;
    // residual(x) increases with x and vanishes at the quantile.
    auto residual = [&](double x) {
        const GammaTails t = gamma_tails(a, x);
        return lower_tail ? t.lower - p : q - t.upper;
    };

    double x = starting_point(a, p);
    if (!(x > 0.0) || !std::isfinite(x)) x = a > 0.0 ? a : 1.0;
    x = std::fmax(x, std::numeric_limits<double>::min());

    // Bracket [lo, hi]: residual(lo) < 0 <= residual(hi).
    double lo = 0.0;
    double hi = x;
    double f = residual(hi);
    while (f < 0.0) {
        lo = hi;
        hi = 2.0 * hi + 1.0;
        if (!std::isfinite(hi)) return kInfinity;
        f = residual(hi);
    }
    if (lo == 0.0) {
        while (hi > std::numeric_limits<double>::min()) {
            const double smaller = 0.5 * hi;
            const double fs = residual(smaller);
            if (fs < 0.0) {
                lo = smaller;
                break;
            }
            hi = smaller;
            f = fs;
        }
        if (lo == 0.0) return 0.0;  // below the smallest normal double: taken as 0
    }
    x = hi;

    for (int iteration = 0; iteration < kRootIterationLimit; ++iteration) {
        if (f == 0.0) return x;
        if (f < 0.0) {
            lo = x;
        } else {
            hi = x;
        }
        if (hi - lo <= 2.0 * kEpsilon * hi) break;

        // Halley step on residual(x), whose derivative is the density and whose second
        // derivative is the density times (a - 1)/x - 1.
        double next = kNaN;
        const double density = gamma_density(a, x);
        if (density > 0.0 && std::isfinite(density)) {
            const double newton = f / density;
            const double curvature = (a - 1.0) / x - 1.0;
            const double denominator = 1.0 - 0.5 * newton * curvature;
            next = denominator > 0.5 ? x - newton / denominator : x - newton;
        }
        if (!(next > lo && next < hi)) {
            next = (lo > 0.0 && hi > 4.0 * lo) ? std::sqrt(lo * hi) : 0.5 * (lo + hi);
        }
        if (std::fabs(next - x) <= kEpsilon * x) {
            x = next;
            break;
        }
        x = next;
        f = residual(x);
    }
    return x;
}

bool valid_degrees(double df) { return df > 0.0 && df < kInfinity; }

}  // namespace

double chi_square_cdf(double x, double df) {
    if (!valid_degrees(df) || std::isnan(x)) return kNaN;
    return gamma_tails(0.5 * df, 0.5 * x).lower;
}

double chi_square_upper_tail(double x, double df) {
    if (!valid_degrees(df) || std::isnan(x)) return kNaN;
    return gamma_tails(0.5 * df, 0.5 * x).upper;
}

double chi_square_quantile(double prob, double df) {
    if (!valid_degrees(df) || !(prob >= 0.0 && prob <= 1.0)) return kNaN;
    if (prob == 0.0) return 0.0;
    if (prob == 1.0) return kInfinity;
    return 2.0 * gamma_quantile(0.5 * df, prob, 1.0 - prob);
}

void fill_chi_square_quantile_table(double df, double* qtab) {
    if (!valid_degrees(df)) {
        for (int j = 0; j < kQuantileTableSize; ++j) qtab[j] = kNaN;
        return;
    }
    const double a = 0.5 * df;
    for (int j = 1; j < kQuantileTableSize; ++j) {
        // Both tails as correctly rounded decimals: j/1000 and (1000 - j)/1000.
        const double p = j / 1000.0;
        const double q = (1000 - j) / 1000.0;
        qtab[j - 1] = 2.0 * gamma_quantile(a, p, q);
    }
    const double threshold = static_cast<double>(0.999f);
    qtab[kQuantileTableSize - 1] = 2.0 * gamma_quantile(a, threshold, 1.0 - threshold);
}

}  // namespace kavrel::host

extern "C" void kavrel_host_qtab(const double* df, double* qtab) {
    kavrel::host::fill_chi_square_quantile_table(*df, qtab);
}
