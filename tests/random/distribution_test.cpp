// Log-gamma, incomplete gamma and the chi-square distribution function: the documented values,
// the bits of the arithmetic, the branch switch at x = a + 1, and accuracy against Boost.Math
// and std::lgamma (including what the 100-term limit costs for large shapes).
#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <string>

#include "kavrel/kavrel.h"

namespace {

// Plain form of the three expansions, kept in the test as an independent reference for the
// exact bits: the Lanczos sum with each divisor one more than the last, the series and the
// Lentz continued fraction with the single-precision tolerance 3e-7 and floor 1e-30, at most
// 100 terms or steps.
namespace plain {

constexpr double kTolerance = 3.000000106112566e-07;
constexpr double kTiny = 1.0000000031710769e-30;

double gammln(double a) {
    const double c[6] = {76.18009172947146, -86.50532032941678, 24.01409824083091,
                         -1.231739572450155, 0.001208650973866179, -5.395239384953e-06};
    double y = a;
    double ser = 1.000000000190015;
    for (int j = 0; j < 6; ++j) ser += c[j] / ++y;
    return (a + 0.5) * std::log(a + 5.5) - (a + 5.5) + std::log(2.5066282746310007 * ser / a);
}

double gser(double a, double x) {
    double sum = 1.0 / a, term = sum, b = a;
    for (int n = 1; n <= 100; ++n) {
        b += 1.0;
        term = (term * x) / b;
        sum += term;
        if (std::fabs(term) < std::fabs(sum) * kTolerance) break;
    }
    return sum * std::exp(a * std::log(x) - x - gammln(a));
}

double gcf(double a, double x) {
    double b = x + 1.0 - a, c = 1.0 / kTiny, d = 1.0 / b, h = d;
    for (int i = 1; i <= 100; ++i) {
        const double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = b + an / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < kTolerance) break;
    }
    return std::exp(a * std::log(x) - x - gammln(a)) * h;
}

}  // namespace plain

TEST(LogGamma, DocumentedValues) {
    const double one = 1.0, two = 2.0, half = 0.5, ten = 10.0;
    EXPECT_NEAR(gammln_(&one), 0.0, 1e-15);
    EXPECT_NEAR(gammln_(&two), 0.0, 1e-15);
    EXPECT_NEAR(gammln_(&half), 0.5723649429247, 1e-12);
    EXPECT_NEAR(gammln_(&ten), 12.8018274800815, 1e-9);
}

TEST(LogGamma, MatchesStdLgammaOnTheWholeRange) {
    double worst = 0.0;
    for (double a = 1e-4; a <= 200.0; a = a < 1.0 ? a * 1.05 : a + 0.0137) {
        const double reference = std::lgamma(a);
        const double error = std::fabs(gammln_(&a) - reference) / std::fmax(1.0, std::fabs(reference));
        worst = std::fmax(worst, error);
        ASSERT_LE(error, 1e-10) << a;
    }
    RecordProperty("worst_scaled_error", std::to_string(worst));
}

TEST(IncompleteGamma, ArithmeticIsBitForBitThePlainForm) {
    struct Case {
        double a, x;
    };
    // Both sides of the switch, shapes where the Lanczos divisors round, x = 0, and shapes
    // large enough for the 100-term limit to end the loops.
    const Case cases[] = {{0.1, 0.05}, {0.1, 3.0},   {0.7, 0.3},    {1.0, 1.0},  {1.5, 2.5},
                          {2.5, 0.0},  {3.3, 1.7},   {3.3, 9.1},    {10.0, 10.9}, {10.0, 11.0},
                          {57.25, 40.0}, {57.25, 70.0}, {450.0, 450.9}, {450.0, 451.0},
                          {10000.0, 10001.0}};
    for (const Case& c : cases) {
        double p, q, lgam_p, lgam_q;
        gser_(&p, &c.a, &c.x, &lgam_p);
        gcf_(&q, &c.a, &c.x, &lgam_q);
        EXPECT_EQ(lgam_p, plain::gammln(c.a)) << c.a;
        EXPECT_EQ(lgam_q, plain::gammln(c.a)) << c.a;
        EXPECT_EQ(gammln_(&c.a), plain::gammln(c.a)) << c.a;
        EXPECT_EQ(p, plain::gser(c.a, c.x)) << c.a << " " << c.x;
        if (c.x > 0.0) {
            EXPECT_EQ(q, plain::gcf(c.a, c.x)) << c.a << " " << c.x;
        }
        const double expected = c.x < c.a + 1.0 ? plain::gser(c.a, c.x) : 1.0 - plain::gcf(c.a, c.x);
        EXPECT_EQ(gammp_(&c.a, &c.x), expected) << c.a << " " << c.x;
        const double df = 2.0 * c.a, chi = 2.0 * c.x;
        double prob;
        pchisq_(&chi, &df, &prob);
        EXPECT_EQ(prob, expected) << c.a << " " << c.x;
    }
}

TEST(IncompleteGamma, SwitchesToTheContinuedFractionExactlyAtAPlusOne) {
    for (const double a : {0.5, 3.0, 42.0}) {
        const double at = a + 1.0;
        const double below = std::nextafter(at, 0.0);
        double p, q, lgam;
        gser_(&p, &a, &below, &lgam);
        EXPECT_EQ(gammp_(&a, &below), p);
        gcf_(&q, &a, &at, &lgam);
        EXPECT_EQ(gammp_(&a, &at), 1.0 - q);
    }
}

TEST(ChiSquareDistribution, DocumentedValues) {
    struct Case {
        double x, df, expected;
    };
    const Case cases[] = {{0.0, 3.0, 0.0},
                          {1.0, 1.0, 0.6826895},
                          {3.841458820694124, 1.0, 0.95},
                          {2.0, 2.0, 0.6321205},
                          {10.0, 5.0, 0.9247648}};
    for (const Case& c : cases) {
        double prob = -1.0;
        pchisq_(&c.x, &c.df, &prob);
        EXPECT_NEAR(prob, c.expected, 1e-6) << c.x << " " << c.df;
    }
    const double zero = 0.0, df = 3.0;
    double prob = -1.0;
    pchisq_(&zero, &df, &prob);
    EXPECT_EQ(prob, 0.0);
}

// Largest absolute error against Boost.Math on a grid from 0 to 10 standard deviations past the
// mean, which crosses the series/continued-fraction switch at x = df + 2.
double worst_error_against_boost(double df) {
    const boost::math::chi_squared_distribution<double> chi(df);
    const double top = df + 10.0 * std::sqrt(2.0 * df) + 10.0;
    double worst = 0.0;
    for (int i = 0; i <= 2000; ++i) {
        double x = top * i / 2000.0;
        if (i == 1000) x = std::nextafter(df + 2.0, 0.0);  // just below the switch
        double prob;
        pchisq_(&x, &df, &prob);
        worst = std::fmax(worst, std::fabs(prob - boost::math::cdf(chi, x)));
    }
    return worst;
}

TEST(ChiSquareDistribution, WithinOneMillionthOfBoostUpTo800DegreesOfFreedom) {
    for (const double df : {0.5, 1.0, 1.5, 2.0, 3.0, 7.0, 10.0, 33.3, 100.0, 250.0, 500.0, 800.0}) {
        const double worst = worst_error_against_boost(df);
        EXPECT_LE(worst, 1e-6) << df;
        RecordProperty("worst_abs_error_df_" + std::to_string(df), std::to_string(worst));
    }
}

TEST(ChiSquareDistribution, TermLimitCostsUnderOneHundredThousandthAtOneThousandDegrees) {
    // Just below x = df + 2 the series needs more than 100 terms once df exceeds about 800; at
    // df = 1000 the truncated series is off by 7.9e-6 there (measured), so the bound is looser.
    const double worst = worst_error_against_boost(1000.0);
    EXPECT_LE(worst, 1e-5);
    EXPECT_GT(worst, 1e-6);  // the limit does bind
    RecordProperty("worst_abs_error_df_1000", std::to_string(worst));
}

}  // namespace
