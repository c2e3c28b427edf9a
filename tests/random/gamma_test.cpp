// Gamma and chi-square deviates: the documented values, the uniforms and normal deviates each
// path consumes, the degrees-of-freedom edge values and the distributions. Every test case
// runs in its own process, so no normal deviate is pending at its start.
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <climits>
#include <cmath>
#include <limits>
#include <vector>

#include "kavrel/kavrel.h"
#include "random/goodness_of_fit.hpp"

namespace {

using kavrel::testing::kMinPValue;
using kavrel::testing::ks_pvalue;

int seed_after_draws(int start, int n) {
    int seed = start;
    for (int i = 0; i < n; ++i) ran2_(&seed);
    return seed;
}

double gamma_cdf(double shape, double x) {
    return x <= 0.0 ? 0.0 : boost::math::gamma_p(shape, x);
}

TEST(Gamma, DocumentedValuesFromSeedMinusOne) {
    struct Case {
        int order;
        double expected;
        int uniforms;
    };
    // Order 6 accepts its first attempt: three uniforms.
    const Case cases[] = {{6, 8.8114891, 3}, {2, 2.6268814, 2}};
    for (const Case& c : cases) {
        int seed = -1;
        EXPECT_NEAR(gamdev_(&c.order, &seed), c.expected, 5e-7) << c.order;
        EXPECT_EQ(seed, seed_after_draws(-1, c.uniforms));
    }
    int seed = -1;
    const double two = 2.0;
    double chi = 0.0;
    rchisq_(&chi, &two, &seed);
    EXPECT_NEAR(chi, 2.5078608, 5e-7);
}

TEST(Gamma, DirectMethodIsMinusTheLogOfTheProductOfUniforms) {
    for (int order = 0; order <= 5; ++order) {
        int reference = -8;
        double product = 1.0;
        for (int j = 1; j <= order; ++j) product *= ran2_(&reference);
        int seed = -8;
        const double g = gamdev_(&order, &seed);
        EXPECT_EQ(g, -std::log(product)) << order;
        if (order == 0) {
            EXPECT_TRUE(std::signbit(g));  // -0.0, and seed not touched
            EXPECT_EQ(seed, -8);
        } else {
            EXPECT_EQ(seed, reference);
        }
    }
    for (const int order : {-1, INT_MIN}) {
        int seed = 17;
        const double g = gamdev_(&order, &seed);
        EXPECT_EQ(g, 0.0);
        EXPECT_TRUE(std::signbit(g));
        EXPECT_EQ(seed, 17);
    }
}

TEST(Gamma, RejectionMethodIsTheTangentEnvelopeFromOrderSix) {
    // Plain form of the rejection step for order 6 from seed -1, one attempt.
    int reference = -1;
    const double u1 = ran2_(&reference), u2 = ran2_(&reference);
    const double t1 = 2.0 * u1 - 1.0, t2 = 2.0 * u2 - 1.0;
    ASSERT_LE(t1 * t1 + t2 * t2, 1.0);
    const double am = 5.0, s = std::sqrt(2.0 * am + 1.0), y = t2 / t1, x = s * y + am;
    ASSERT_GE(x, 0.0);
    const double e = (1.0 + y * y) * std::exp(am * std::log(x / am) - s * y);
    ASSERT_LE(ran2_(&reference), e);
    int seed = -1;
    const int six = 6;
    EXPECT_EQ(gamdev_(&six, &seed), x);
}

TEST(Gamma, DrawsFollowTheGammaDistributionForEveryMethod) {
    constexpr int kDraws = 20000;
    int seed = -1357;
    for (const int order : {1, 2, 3, 4, 5, 6, 7, 10, 50, 1000}) {
        std::vector<double> sample(kDraws);
        for (double& g : sample) g = gamdev_(&order, &seed);
        EXPECT_GT(ks_pvalue(sample, [&](double x) { return gamma_cdf(order, x); }), kMinPValue)
            << order;
        // An off-by-one shape (say am = order instead of order - 1) fails.
        EXPECT_LT(ks_pvalue(sample, [&](double x) { return gamma_cdf(order + 1, x); }), kMinPValue)
            << order;
    }
}

TEST(Gamma, RejectionTerminatesOnTheDegenerateSeed) {
    int seed = 0;
    const int six = 6;
    EXPECT_NEAR(gamdev_(&six, &seed), 8.8114891, 5e-7);  // a seed of 0 re-seeds as -1 does
    EXPECT_GE(seed, 1);
}

TEST(ChiSquare, EvenIntegerPartsAreTwiceAGammaDeviateAndDrawNoNormal) {
    for (const double df : {4.0, 4.9}) {
        int reference = -21;
        const int two = 2;
        const double expected = 2.0 * gamdev_(&two, &reference);
        int seed = -21;
        double chi = -5.0;
        rchisq_(&chi, &df, &seed);
        EXPECT_EQ(chi, expected) << df;
        EXPECT_EQ(seed, reference);
    }
}

TEST(ChiSquare, OddIntegerPartAddsTheSquareOfOnePolarDeviate) {
    int reference = -21;
    const int two = 2;
    const double g = gamdev_(&two, &reference);
    const double z = gasdev_(&reference);
    const double pending = gasdev_(&reference);  // the pair's other half; nothing pending now
    int seed = -21;
    const double five = 5.0;
    double chi = 0.0;
    // The polar call leaves the other half pending, so a second odd draw takes it.
    rchisq_(&chi, &five, &seed);
    EXPECT_EQ(chi, 2.0 * (g + 0.5 * (z * z)));
    const int before = seed;
    const double one_and_a_half = 1.5;
    rchisq_(&chi, &one_and_a_half, &seed);
    EXPECT_EQ(chi, 2.0 * (0.5 * (pending * pending)));
    EXPECT_EQ(seed, before);  // no uniforms for the pending deviate
}

TEST(ChiSquare, DegreesBelowOneAndNaNGiveZeroAndDrawNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double df : {0.0, 0.99, -0.5, -1.0, -7.0, -1e300, nan,
                            -std::numeric_limits<double>::infinity()}) {
        int seed = 123;
        double chi = 77.0;
        rchisq_(&chi, &df, &seed);
        EXPECT_EQ(chi, 0.0) << df;
        EXPECT_EQ(seed, 123) << df;
    }
}

TEST(ChiSquare, HugeDegreesOfFreedomSaturateAtTheLargestCount) {
    const double largest = 2147483647.0;
    int reference = -4;
    double expected = 0.0;
    rchisq_(&expected, &largest, &reference);
    gasdev_(&reference);  // an odd count leaves a deviate pending: take it
    EXPECT_NEAR(expected / largest, 1.0, 1e-3);
    for (const double df : {2147483648.0, 1e300, std::numeric_limits<double>::infinity()}) {
        int seed = -4;
        double chi = 0.0;
        rchisq_(&chi, &df, &seed);
        gasdev_(&seed);
        EXPECT_EQ(chi, expected) << df;
    }
}

TEST(ChiSquare, DrawsFollowTheChiSquareDistributionForEvenAndOddDegrees) {
    constexpr int kDraws = 20000;
    int seed = -97531;
    for (const double df : {1.0, 2.0, 3.0, 4.0, 5.0, 11.0, 12.0, 13.0, 30.5, 101.0}) {
        std::vector<double> sample(kDraws);
        for (double& c : sample) rchisq_(&c, &df, &seed);
        const double m = std::trunc(df);
        EXPECT_GT(ks_pvalue(sample, [&](double x) { return gamma_cdf(0.5 * m, 0.5 * x); }),
                  kMinPValue)
            << df;
        // Dropping the normal square of an odd count (or adding it to an even one) fails.
        const double wrong = std::fmod(m, 2.0) == 1.0 ? m - 1.0 : m + 1.0;
        if (wrong > 0.0) {
            EXPECT_LT(ks_pvalue(sample, [&](double x) { return gamma_cdf(0.5 * wrong, 0.5 * x); }),
                      kMinPValue)
                << df;
        }
    }
}

}  // namespace
