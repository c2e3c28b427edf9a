// augment_: one Bartlett row, checked against a hand composition of the exported generators
// (ran2_, qchisq_, rnorm_, rchisq_) drawn in the documented order, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "sampler_support.hpp"

namespace {

using sampler_test::QuantileTable;
using sampler_test::restart_stream;
using sampler_test::same_bits;

constexpr double kSentinel = -12345.5;

struct RowCase {
    int k;
    int r;
    double nu;
    double pcap;
};

struct RowOutput {
    std::vector<double> wfac, wrow, wz;
    double chi = kSentinel, rowsq = kSentinel, rowtot = kSentinel;
    int seed_after = 0;
    double next_uniform = 0.0;
};

RowOutput run_augment(const RowCase& c, const QuantileTable& qtab, int seed) {
    RowOutput out;
    out.wfac.assign(c.r * c.r, kSentinel);
    out.wrow.assign(c.r, kSentinel);
    out.wz.assign(c.r, kSentinel);
    augment_(out.wfac.data(), &c.k, &c.r, &c.nu, &c.pcap, qtab.data(), out.wrow.data(),
             out.wz.data(), &out.chi, &out.rowsq, &out.rowtot, &seed);
    out.seed_after = seed;
    out.next_uniform = ran2_(&seed);
    return out;
}

// The row composed from the exported generators: one uniform for the capped quantile, the
// Box-Muller pairs (the partner of an odd last deviate discarded), then the chi-square draw.
RowOutput compose_row(const RowCase& c, const QuantileTable& qtab, int seed) {
    RowOutput out;
    out.wfac.assign(c.r * c.r, kSentinel);
    out.wrow.assign(c.r, kSentinel);
    out.wz.assign(c.r, kSentinel);
    double prob = ran2_(&seed) * c.pcap;
    qchisq_(&prob, &c.nu, qtab.data(), &out.rowsq);
    double s = 0.0;
    for (int i = 1; i <= c.k - 1; i += 2) {
        double a, b;
        rnorm_(&a, &b, &seed);
        out.wz[i - 1] = a;
        if (i + 1 <= c.k - 1) {
            out.wz[i] = b;
            s = s + (a * a + b * b);
        } else {
            s = s + a * a;
        }
    }
    double df = (c.nu - c.k) + 1.0;
    rchisq_(&out.chi, &df, &seed);
    out.rowtot = s + out.chi;
    const double scale = std::sqrt(out.rowsq / out.rowtot);
    for (int i = 1; i < c.k; ++i) {
        out.wrow[i - 1] = scale * out.wz[i - 1];
        out.wfac[(c.k - 1) + (i - 1) * c.r] = out.wrow[i - 1];
    }
    out.wfac[(c.k - 1) + (c.k - 1) * c.r] = std::sqrt((out.rowsq * out.chi) / out.rowtot);
    out.seed_after = seed;
    out.next_uniform = ran2_(&seed);
    return out;
}

std::string row_name(const ::testing::TestParamInfo<RowCase>& info) {
    char name[48];
    std::snprintf(name, sizeof name, "k%d_of_%d_case%zu", info.param.k, info.param.r,
                  info.index);
    return name;
}

class AugmentStream : public ::testing::TestWithParam<RowCase> {};

TEST_P(AugmentStream, MatchesHandCompositionBitForBit) {
    const RowCase c = GetParam();
    const QuantileTable qtab(c.nu);
    // Same generator state for both: re-seeded, nothing pending in the polar slot.
    const RowOutput got = run_augment(c, qtab, restart_stream(-4711));
    const RowOutput want = compose_row(c, qtab, restart_stream(-4711));

    EXPECT_TRUE(same_bits(got.rowsq, want.rowsq));
    EXPECT_TRUE(same_bits(got.chi, want.chi));
    EXPECT_TRUE(same_bits(got.rowtot, want.rowtot));
    EXPECT_EQ(got.seed_after, want.seed_after);
    EXPECT_TRUE(same_bits(got.next_uniform, want.next_uniform));
    for (int i = 0; i < c.r; ++i) {
        EXPECT_TRUE(same_bits(got.wrow[i], want.wrow[i])) << "wrow " << i + 1;
        EXPECT_TRUE(same_bits(got.wz[i], want.wz[i])) << "wz " << i + 1;
    }
    // Only row k, columns 1..k, is written.
    for (int j = 1; j <= c.r; ++j) {
        for (int i = 1; i <= c.r; ++i) {
            const double v = got.wfac[(i - 1) + (j - 1) * c.r];
            EXPECT_TRUE(same_bits(v, want.wfac[(i - 1) + (j - 1) * c.r])) << i << "," << j;
            if (i != c.k || j > c.k) {
                EXPECT_EQ(v, kSentinel) << i << "," << j;
            }
        }
    }
    // The written row has squared norm rowsq, and the cap holds.
    double norm2 = 0.0;
    for (int j = 1; j <= c.k; ++j) norm2 += std::pow(got.wfac[(c.k - 1) + (j - 1) * c.r], 2);
    EXPECT_NEAR(norm2, got.rowsq, 1e-14 * got.rowsq);
    if (c.pcap < 1.0) {
        const boost::math::chi_squared_distribution<double> law(c.nu);
        EXPECT_LE(got.rowsq, quantile(law, c.pcap) * (1 + 3e-7));
    }
}

// k = 1 (no deviates), k = 2 (one pair, partner discarded), k = 3 (one full pair), odd and
// even counts of deviates, non-integer nu, gamma orders on both sides of the rejection method
// and odd chi-square degrees of freedom (which draw a polar normal deviate).
INSTANTIATE_TEST_SUITE_P(Rows, AugmentStream,
                         ::testing::Values(RowCase{1, 3, 5.0, 1.0}, RowCase{2, 3, 4.0, 0.3},
                                           RowCase{3, 3, 7.0, 1.0}, RowCase{4, 5, 6.5, 0.8},
                                           RowCase{5, 6, 20.0, 1.0}, RowCase{6, 6, 12.0, 0.5},
                                           RowCase{7, 7, 7.0, 0.999}),
                         row_name);

TEST(Augment, FirstRowDrawsNoNormalsAndLeavesVectorsUntouched) {
    const RowCase c{1, 2, 4.0, 0.6};
    const QuantileTable qtab(c.nu);
    const RowOutput got = run_augment(c, qtab, restart_stream(-3));
    EXPECT_EQ(got.wrow[0], kSentinel);
    EXPECT_EQ(got.wz[0], kSentinel);
    EXPECT_TRUE(same_bits(got.rowtot, got.chi));
    EXPECT_NEAR(got.wfac[0], std::sqrt(got.rowsq), 1e-15 * std::sqrt(got.rowsq));

    // Exactly one uniform for q, then rchisq_ with 4 degrees of freedom.
    int seed = restart_stream(-3);
    double prob = ran2_(&seed) * c.pcap, q;
    qchisq_(&prob, &c.nu, qtab.data(), &q);
    double df = 4.0, chi;
    rchisq_(&chi, &df, &seed);
    EXPECT_TRUE(same_bits(got.rowsq, q));
    EXPECT_TRUE(same_bits(got.chi, chi));
    EXPECT_EQ(got.seed_after, seed);
}

TEST(Augment, RowOutsideTheFactorDrawsAndWritesNothing) {
    const QuantileTable qtab(5.0);
    for (const int k : {0, -1, 4}) {
        const RowCase c{k, 3, 5.0, 1.0};
        int seed = 977;
        RowOutput got;
        got.wfac.assign(9, kSentinel);
        got.wrow.assign(3, kSentinel);
        got.wz.assign(3, kSentinel);
        augment_(got.wfac.data(), &c.k, &c.r, &c.nu, &c.pcap, qtab.data(), got.wrow.data(),
                 got.wz.data(), &got.chi, &got.rowsq, &got.rowtot, &seed);
        EXPECT_EQ(seed, 977) << "k = " << k;
        for (double v : got.wfac) EXPECT_EQ(v, kSentinel);
        for (double v : got.wrow) EXPECT_EQ(v, kSentinel);
        for (double v : got.wz) EXPECT_EQ(v, kSentinel);
        EXPECT_EQ(got.chi, kSentinel);
        EXPECT_EQ(got.rowsq, kSentinel);
        EXPECT_EQ(got.rowtot, kSentinel);
    }
}

}  // namespace
