// Uniform generator: the exact streams, re-seeding, the degenerate seeds and the distribution.
// Every test case runs in its own process (see tests/CMakeLists.txt), so each starts from the
// state the generator has at load.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kavrel/kavrel.h"
#include "random/goodness_of_fit.hpp"

namespace {

// Plain form of the generator, kept in the test as an independent reference of its arithmetic:
// two Schrage steps in 64-bit arithmetic (no wrap-around to rely on), the shuffle filled from
// slot 32 down after 8 warm-up steps, the single-precision output scale and the ceiling.
struct ReferenceGenerator {
    std::int64_t s2 = 123456789;
    std::int64_t table[33] = {};
    std::int64_t y = 0;

    static std::int64_t step(std::int64_t s, std::int64_t a, std::int64_t m) {
        std::int64_t r = (a * s) % m;
        return r < 0 ? r + m : r;
    }

    double draw(int& seed) {
        std::int64_t s1 = seed;
        if (s1 <= 0 || s1 == 2147483563) {
            s1 = s1 == INT_MIN ? s1 : -s1;  // 32-bit negation: the most negative value stays
            if (s1 % 2147483563 == 0) s1 = 1;
            s2 = s1;
            for (int j = 40; j >= 1; --j) {
                s1 = step(s1, 40014, 2147483563);
                if (j <= 32) table[j] = s1;
            }
            y = table[1];
        }
        s1 = step(s1, 40014, 2147483563);
        s2 = step(s2, 40692, 2147483399);
        const std::int64_t j = 1 + y / 67108862;
        y = table[j] - s2;
        table[j] = s1;
        if (y < 1) y += 2147483562;
        seed = static_cast<int>(s1);
        const double u = static_cast<double>(y) * 4.656613428188905e-10;
        return u > 0.9999998800000043 ? 0.9999998800000043 : u;
    }
};

TEST(Uniform, SeedMinusOneGivesTheDocumentedStream) {
    int seed = -1;
    EXPECT_EQ(ran2_(&seed), 0.28538092181901786);
    EXPECT_EQ(seed, 1454538876);
    EXPECT_EQ(ran2_(&seed), 0.2533582094403421);
    EXPECT_EQ(ran2_(&seed), 0.09346853845191327);
}

TEST(Uniform, FirstCallAfterLoadWithPositiveSeedUsesTheInitialState) {
    int seed = 1;
    EXPECT_EQ(ran2_(&seed), 0.6554164005380956);
    EXPECT_EQ(seed, 40014);
}

TEST(Uniform, MatchesThePlainFormOverLongStreamsAndEveryKindOfSeed) {
    // Starts from the load state, continues with positive seeds, re-seeds with ordinary,
    // extreme and degenerate values, and follows each stream long enough to wrap the table.
    ReferenceGenerator reference;
    const int starts[] = {7, -1, -987654321, INT_MIN, -INT_MAX, 2147483562, INT_MAX, 0,
                          2147483563, -2147483563, -2147483562, 1};
    for (const int start : starts) {
        int seed = start;
        int reference_seed = start;
        for (int i = 0; i < 5000; ++i) {
            const double u = ran2_(&seed);
            ASSERT_EQ(u, reference.draw(reference_seed)) << "start " << start << " draw " << i;
            ASSERT_EQ(seed, reference_seed);
            ASSERT_GE(seed, 1);
            ASSERT_LE(seed, 2147483562);
            ASSERT_GE(u, 4.656613428188905e-10);
            ASSERT_LE(u, 0.9999998800000043);
        }
    }
}

TEST(Uniform, OutputScaleAndCeilingAreTheSinglePrecisionValues) {
    // The scale is 2^-31 + 2^-54; the largest shuffled value 2147483562 times it exceeds the
    // ceiling, so the largest values all return the ceiling, never 1.
    EXPECT_EQ(4.656613428188905e-10, 0x1.000002p-31);
    EXPECT_GT(2147483562.0 * 4.656613428188905e-10, 0.9999998800000043);
    EXPECT_LT(0.9999998800000043, 1.0);
    EXPECT_EQ(0.9999998800000043, 1.0 - static_cast<double>(1.2e-7f));
}

TEST(Uniform, ReseedingWithTheSameValueRestartsTheSameStream) {
    int seed = -12345;
    std::vector<double> first;
    for (int i = 0; i < 100; ++i) first.push_back(ran2_(&seed));
    for (int i = 0; i < 777; ++i) ran2_(&seed);
    seed = -12345;
    for (int i = 0; i < 100; ++i) ASSERT_EQ(ran2_(&seed), first[i]) << i;
}

TEST(Uniform, DegenerateSeedsReseedAsMinusOneInsteadOfStickingAtTheCeiling) {
    // A zero first-component state is a fixed point of the generator: left alone, every draw
    // would return the ceiling forever.
    int reference_seed = -1;
    std::vector<double> expected;
    for (int i = 0; i < 50; ++i) expected.push_back(ran2_(&reference_seed));
    for (const int degenerate : {0, 2147483563, -2147483563}) {
        int seed = degenerate;
        for (int i = 0; i < 50; ++i) ASSERT_EQ(ran2_(&seed), expected[i]) << degenerate << " " << i;
        EXPECT_EQ(seed, reference_seed);
    }
}

TEST(Uniform, MostNegativeSeedReseedsWithoutOverflowIntoTheUsualRange) {
    int seed = INT_MIN;
    const double u = ran2_(&seed);
    EXPECT_GT(u, 0.0);
    EXPECT_LT(u, 1.0);
    EXPECT_GE(seed, 1);
    EXPECT_LE(seed, 2147483562);
    int again = INT_MIN;
    EXPECT_EQ(ran2_(&again), u);
}

TEST(Uniform, DrawsAreUniformOnTheOpenInterval) {
    int seed = -20240601;
    std::vector<double> sample(50000);
    for (double& u : sample) u = ran2_(&seed);
    EXPECT_GT(kavrel::testing::ks_pvalue(sample, [](double x) { return x; }),
              kavrel::testing::kMinPValue);
    // The same test rejects a slightly skewed transform, u^1.05.
    for (double& u : sample) u = std::pow(u, 1.05);
    EXPECT_LT(kavrel::testing::ks_pvalue(sample, [](double x) { return x; }),
              kavrel::testing::kMinPValue);
}

}  // namespace
