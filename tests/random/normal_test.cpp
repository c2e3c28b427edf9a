// Normal deviates: the documented values, the saved polar deviate shared by gasdev_, rnormal_
// and rchisq_, the uniforms each routine consumes, and the distribution of both methods.
// Every test case runs in its own process, so nothing is pending at its start.
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <vector>

#include "kavrel/kavrel.h"
#include "random/goodness_of_fit.hpp"

namespace {

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Seed value after n uniform draws from a re-seed with `start` (the state is reset too).
int seed_after_draws(int start, int n) {
    int seed = start;
    for (int i = 0; i < n; ++i) ran2_(&seed);
    return seed;
}

TEST(Normal, PolarMethodFromSeedMinusOneReturnsTheDocumentedPair) {
    int seed = -1;
    EXPECT_FLOAT_EQ(gasdev_(&seed), -0.98337758);
    const int seed_after_pair = seed;
    EXPECT_FLOAT_EQ(gasdev_(&seed), -0.85570085);
    EXPECT_EQ(seed, seed_after_pair);  // the saved deviate draws nothing
    EXPECT_EQ(seed_after_pair, seed_after_draws(-1, 2));
}

TEST(Normal, PolarMethodIsThePairFromTheFirstTwoUniforms) {
    int seed = -1;
    const double u1 = ran2_(&seed);
    const double u2 = ran2_(&seed);
    const double t1 = 2.0 * u1 - 1.0, t2 = 2.0 * u2 - 1.0, s = t1 * t1 + t2 * t2;
    ASSERT_LT(s, 1.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    seed = -1;
    EXPECT_EQ(gasdev_(&seed), t2 * f);
    EXPECT_EQ(gasdev_(&seed), t1 * f);
}

TEST(Normal, BoxMullerFromSeedMinusOneUsesTwoUniformsAndTheSinglePrecisionAngle) {
    int seed = -1;
    double z1 = 99.0, z2 = 99.0;
    rnorm_(&z1, &z2, &seed);
    EXPECT_NEAR(z1, -0.033412429, 5e-10);
    EXPECT_NEAR(z2, 1.5832702, 5e-8);
    EXPECT_EQ(seed, seed_after_draws(-1, 2));

    int again = -1;
    const double u1 = ran2_(&again), u2 = ran2_(&again);
    const double rho = std::sqrt(-2.0 * std::log(u1)), theta = u2 * 6.2831854820251465;
    EXPECT_EQ(z1, rho * std::cos(theta));
    EXPECT_EQ(z2, rho * std::sin(theta));
    EXPECT_NE(z1, rho * std::cos(u2 * 6.283185307179586));  // not the double 2 pi
}

TEST(Normal, BoxMullerLeavesAPendingPolarDeviatePending) {
    int seed = -5;
    const double first = gasdev_(&seed);
    double z1, z2;
    rnorm_(&z1, &z2, &seed);
    const int before = seed;
    const double second = gasdev_(&seed);
    EXPECT_EQ(seed, before);
    EXPECT_NE(second, first);
    EXPECT_TRUE(std::isfinite(second));
}

TEST(Normal, SavedDeviateIsSharedByGasdevRnormalAndRchisq) {
    // Reference pairs from the plain calls.
    int seed = -77;
    const double a2 = gasdev_(&seed), a1 = gasdev_(&seed);
    const double b2 = gasdev_(&seed), b1 = gasdev_(&seed);

    seed = -77;
    EXPECT_EQ(gasdev_(&seed), a2);
    const double one = 1.0;
    double chi = -1.0;
    rchisq_(&chi, &one, &seed);  // one degree of freedom: z^2 of the pending deviate
    EXPECT_EQ(chi, 2.0 * (0.5 * (a1 * a1)));
    double x[2];
    const int n = 2;
    const double mean[2] = {1.0, -2.0}, sd[2] = {3.0, 0.5};
    rnormal_(x, &n, mean, sd, &seed);
    EXPECT_EQ(x[0], b2 * 3.0 + 1.0);
    EXPECT_EQ(x[1], b1 * 0.5 + -2.0);
}

TEST(Normal, RnormalOfThreeUsesOnePairThenHalfOfTheNextAndLeavesOnePending) {
    int seed = -31;
    const double p2 = gasdev_(&seed), p1 = gasdev_(&seed), q2 = gasdev_(&seed),
                 q1 = gasdev_(&seed);
    seed = -31;
    double x[3];
    const int n = 3;
    const double mean[3] = {0.0, 10.0, 0.0}, sd[3] = {1.0, 2.0, 0.0};
    rnormal_(x, &n, mean, sd, &seed);
    EXPECT_EQ(x[0], p2);
    EXPECT_EQ(x[1], p1 * 2.0 + 10.0);
    EXPECT_EQ(x[2], 0.0);  // sd 0 gives the mean but still consumes q2
    const int before = seed;
    EXPECT_EQ(gasdev_(&seed), q1);
    EXPECT_EQ(seed, before);
    (void)q2;
}

TEST(Normal, RnormalWithNoElementsDrawsAndWritesNothing) {
    int seed = -3;
    gasdev_(&seed);
    const double expected_pending = gasdev_(&seed);
    seed = -3;
    gasdev_(&seed);
    for (const int n : {0, -4}) {
        double x[1] = {42.0};
        const double mean[1] = {1.0}, sd[1] = {1.0};
        const int before = seed;
        rnormal_(x, &n, mean, sd, &seed);
        EXPECT_EQ(x[0], 42.0);
        EXPECT_EQ(seed, before);
    }
    EXPECT_EQ(gasdev_(&seed), expected_pending);
}

TEST(Normal, PendingDeviateIsReturnedBeforeANegativeSeedReseeds) {
    int seed = -1;
    gasdev_(&seed);
    int negative = -9;
    EXPECT_FLOAT_EQ(gasdev_(&negative), -0.85570085);
    EXPECT_EQ(negative, -9);
}

TEST(Normal, PolarMethodTerminatesOnTheDegenerateSeed) {
    int seed = 0;
    const double z = gasdev_(&seed);
    EXPECT_TRUE(std::isfinite(z));
    EXPECT_GE(seed, 1);
    EXPECT_FLOAT_EQ(z, -0.98337758);  // a seed of 0 re-seeds as -1 does
}

TEST(Normal, BothMethodsDrawStandardNormalDeviates) {
    constexpr int kDraws = 50000;
    int seed = -424242;
    std::vector<double> polar(kDraws), box(kDraws), wrong(kDraws);
    for (double& z : polar) z = gasdev_(&seed);
    for (int i = 0; i < kDraws; i += 2) rnorm_(&box[i], &box[i + 1], &seed);
    using kavrel::testing::kMinPValue;
    using kavrel::testing::ks_pvalue;
    EXPECT_GT(ks_pvalue(polar, normal_cdf), kMinPValue);
    EXPECT_GT(ks_pvalue(box, normal_cdf), kMinPValue);
    // Pairs must be independent: the sum of a pair is N(0, 2).
    std::vector<double> sums;
    for (int i = 0; i < kDraws; i += 2) sums.push_back((box[i] + box[i + 1]) / std::sqrt(2.0));
    EXPECT_GT(ks_pvalue(sums, normal_cdf), kMinPValue);
    // A deliberately wrong radius, sqrt(-ln s / s) instead of sqrt(-2 ln s / s), fails.
    for (int i = 0; i < kDraws; ++i) wrong[i] = polar[i] / std::sqrt(2.0);
    EXPECT_LT(ks_pvalue(wrong, normal_cdf), kMinPValue);
    // So does a 5% scale error.
    for (int i = 0; i < kDraws; ++i) wrong[i] = box[i] * 1.05;
    EXPECT_LT(ks_pvalue(wrong, normal_cdf), kMinPValue);
}

}  // namespace
