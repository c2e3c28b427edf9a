// rscwish_: exact streams against the plain driver, the counters, early abandonment, and the
// handling of stale scratch, unbounded rows, infinite bounds and saturating counters.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <climits>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "rscwish_frame.hpp"
#include "sampler_expect.hpp"
#include "sampler_support.hpp"

namespace {

using sampler_test::chi_square_cdf;
using sampler_test::expect_same_doubles;
using sampler_test::expect_same_run;
using sampler_test::plain_driver;
using sampler_test::restart_stream;
using sampler_test::same_bits;
using sampler_test::SamplerFrame;
using sampler_test::SamplerSetup;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SamplerSetup all_bounded() {
    const double nu = 6.0;
    return {4, 25, nu, {8, 8, 8, 8}, std::vector<double>(4, chi_square_cdf(nu, 8.0))};
}

// Rows 2 and 4 unbounded, before bounded rows.
SamplerSetup mixed_bounds() {
    const double nu = 9.0;
    const double p10 = chi_square_cdf(nu, 10.0), p12 = chi_square_cdf(nu, 12.0);
    return {6, 15, nu, {10, 0, 12, -1, 12, 12}, {p10, 1.0, p12, 0.9, p12, 1.0}};
}

SamplerSetup unbounded() { return {5, 10, 7.5, {0, 0, -2, 0, 0}, {1.0, 0.5, 1.0, 0.7, 1.0}}; }

SamplerSetup tight() {
    const double nu = 5.0;
    return {3, 10, nu, {1, 1, 1}, std::vector<double>(3, chi_square_cdf(nu, 1.0))};
}

std::string setup_name(const ::testing::TestParamInfo<SamplerSetup>& info) {
    static const char* const names[] = {"all_bounded", "mixed_bounds", "unbounded",
                                        "tight",       "order_one",    "order_twelve"};
    return names[info.index];
}

class RscwishStream : public ::testing::TestWithParam<SamplerSetup> {};

// The whole output, counters and generator position included, is the documented driver's.
// With rejections at several rows this also shows that an abandoned attempt draws nothing for
// the rows after the failing one: any extra draw would move the seed.
TEST_P(RscwishStream, MatchesPlainDriverBitForBit) {
    SamplerFrame got(GetParam());
    SamplerFrame want(GetParam());
    got.nreject.assign(got.setup.r, 5);
    want.nreject.assign(want.setup.r, 5);
    got.run(restart_stream(-20261222));
    plain_driver(want, restart_stream(-20261222));
    expect_same_run(got, want);
    expect_same_doubles(got.wbinv, want.wbinv, "wbinv");
    expect_same_doubles(got.wbtmp, want.wbtmp, "wbtmp");
    expect_same_doubles(got.wz, want.wz, "wz");
    for (int n = 1; n <= got.setup.m; ++n)
        for (int j = 1; j <= got.setup.r; ++j)
            for (int i = 1; i <= got.setup.r; ++i)
                ASSERT_TRUE(same_bits(got.w(i, j, n), got.w(j, i, n)));
}

INSTANTIATE_TEST_SUITE_P(Setups, RscwishStream,
                         ::testing::Values(all_bounded(), mixed_bounds(), unbounded(), tight(),
                                           SamplerSetup{1, 5, 3.0, {2.0}, {0.4}},
                                           SamplerSetup{12, 4, 14.0, std::vector<double>(12, 30.0),
                                                        std::vector<double>(12, 1.0)}),
                         setup_name);

TEST(RscwishCounters, RejectionsAreCountedAndNothingIsDrawnAfterAFailingRow) {
    SamplerFrame f(all_bounded());
    f.nreject = {100, 200, 300, 400};
    f.run(-99);
    const int r = f.setup.r, m = f.setup.m;
    std::vector<int> rejected(r);
    for (int k = 0; k < r; ++k) rejected[k] = f.nreject[k] - 100 * (k + 1);
    EXPECT_EQ(rejected[0], 0);  // row 1 is never tested
    for (int k = 1; k < r; ++k) EXPECT_GT(rejected[k], 0) << "row " << k + 1;
    EXPECT_EQ(std::accumulate(rejected.begin(), rejected.end(), 0), f.ntry - m);
    // An attempt abandoned at row k drew rows 1..k and (k - 1) k / 2 normal deviates.
    int rows = m * r, normals = m * r * (r - 1) / 2;
    for (int k = 1; k <= r; ++k) {
        rows += rejected[k - 1] * k;
        normals += rejected[k - 1] * k * (k - 1) / 2;
    }
    EXPECT_EQ(f.nrowdraw, rows);
    EXPECT_EQ(f.nnormal, normals);
    EXPECT_LT(f.nrowdraw, r * f.ntry);
}

TEST(RscwishCounters, UntestedRowsAcceptEveryAttempt) {
    SamplerFrame f(unbounded());
    f.nreject = {1, 2, 3, 4, 5};
    f.run(-5);
    const int r = f.setup.r, m = f.setup.m;
    EXPECT_EQ(f.ntry, m);
    EXPECT_EQ(f.nrowdraw, m * r);
    EXPECT_EQ(f.nrowdraw, r * f.ntry);
    EXPECT_EQ(f.nnormal, m * r * (r - 1) / 2);
    EXPECT_EQ(f.nreject, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(RscwishCounters, OrderOneDrawsOneCappedQuantilePerMatrix) {
    const double nu = 3.0;
    SamplerFrame f(SamplerSetup{1, 4, nu, {-1.0}, {0.25}});
    f.run(restart_stream(-8));
    EXPECT_EQ(f.ntry, 4);
    EXPECT_EQ(f.nrowdraw, 4);
    EXPECT_EQ(f.nnormal, 0);
    int seed = restart_stream(-8);
    for (int n = 1; n <= 4; ++n) {
        double prob = ran2_(&seed) * 0.25, q;
        qchisq_(&prob, &nu, f.qtab.data(), &q);
        EXPECT_TRUE(same_bits(f.w(1, 1, n), std::sqrt(q) * std::sqrt(q)));
    }
    EXPECT_EQ(f.seed, seed);
}

TEST(RscwishCounters, NoMatricesRequestedWritesOnlyTheCounters) {
    for (const int m : {0, -3}) {
        SamplerFrame f(all_bounded());
        f.setup.m = m;
        f.nreject = {7, 7, 7, 7};
        const std::vector<double> before = f.b0draw;
        f.run(1234);
        EXPECT_EQ(f.seed, 1234);
        EXPECT_EQ(f.ntry, 0);
        EXPECT_EQ(f.nrowdraw, 0);
        EXPECT_EQ(f.nnormal, 0);
        EXPECT_EQ(f.nreject, (std::vector<int>{7, 7, 7, 7}));
        expect_same_doubles(f.b0draw, before, "b0draw");
    }
}

TEST(RscwishCounters, OrderZeroDrawsNothing) {
    SamplerFrame f(SamplerSetup{1, 3, 4.0, {1.0}, {1.0}});
    f.setup.r = 0;
    f.run(4321);
    EXPECT_EQ(f.seed, 4321);
    EXPECT_EQ(f.ntry, 3);
    EXPECT_EQ(f.nrowdraw, 0);
    EXPECT_EQ(f.nnormal, 0);
    EXPECT_EQ(f.b0draw, std::vector<double>(3, -1.0));
}

// nreject is only added to; an element already at INT_MAX stays there instead of wrapping.
TEST(RscwishCounters, RejectionCountsSaturate) {
    SamplerFrame f(all_bounded());
    f.nreject = {INT_MAX, INT_MAX - 1, INT_MAX, INT_MAX};
    f.run(-99);
    EXPECT_GT(f.ntry, f.setup.m);
    EXPECT_EQ(f.nreject, (std::vector<int>(4, INT_MAX)));
}

// ----- Stale scratch and unbounded rows ---------------------------------------------------

// Whatever the caller leaves in the scratch arrays (the running inverse included, whose rows
// of unbounded rows no check writes) the draws are the same.
TEST(RscwishScratch, StaleRunningInverseDoesNotChangeTheDraws) {
    // Row 2 unbounded before the bounded last row, whose check never extends the inverse:
    // stale entries that were read would change the draws without piling up attempt after
    // attempt (with a further bounded row they would, and soon fail every check).
    const double nu = 6.0, p8 = chi_square_cdf(nu, 8.0);
    const SamplerSetup s{3, 10, nu, {8, 0, 8}, {p8, 1.0, p8}};
    SamplerFrame clean(s, 0.0);
    clean.run(restart_stream(-31));
    EXPECT_GT(clean.nreject[2], 0);
    // Finite fills first, so that such a fault fails rather than hangs on the NaN fill.
    for (const double fill : {1.0e-3, -3.0, kNaN}) {
        SamplerFrame stale(s, fill);
        stale.run(restart_stream(-31));
        expect_same_run(stale, clean);
        if (HasFailure()) return;
    }
}

TEST(RscwishScratch, StaleUpperTriangleOfTheFactorIsIgnoredAndCleared) {
    SamplerFrame clean(all_bounded());
    clean.run(restart_stream(-77));
    for (const double fill : {0.75, kNaN}) {
        SamplerFrame stale(all_bounded());
        const int r = stale.setup.r;
        for (int j = 2; j <= r; ++j)
            for (int i = 1; i < j; ++i) stale.wfac[(i - 1) + (j - 1) * r] = fill;
        stale.run(restart_stream(-77));
        expect_same_run(stale, clean);
        for (int j = 2; j <= r; ++j)
            for (int i = 1; i < j; ++i) EXPECT_EQ(stale.wfac[(i - 1) + (j - 1) * r], 0.0);
        if (HasFailure()) return;
    }
}

// With unbounded rows among bounded ones, the constraint concerns the bounded rows (and row
// 1): their block of D - W is positive semi-definite in every accepted matrix.
TEST(RscwishScratch, UnboundedRowsLeaveTheBoundedBlockConstrained) {
    SamplerSetup s = mixed_bounds();
    s.m = 300;
    SamplerFrame f(s);
    f.run(-2024);
    const std::vector<int> rows = {1, 3, 5, 6};
    for (int n = 1; n <= s.m; ++n) {
        Eigen::MatrixXd block(rows.size(), rows.size());
        for (std::size_t a = 0; a < rows.size(); ++a)
            for (std::size_t b = 0; b < rows.size(); ++b)
                block(a, b) = (a == b ? s.c[rows[a] - 1] : 0.0) - f.w(rows[a], rows[b], n);
        const double smallest = Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(block)
                                    .eigenvalues()
                                    .minCoeff();
        ASSERT_GE(smallest, -1e-10) << "draw " << n;
    }
    EXPECT_GT(f.ntry, s.m);
}

// An infinite bound can never fail and constrains nothing: the draws are those of an absent
// bound, with no NaN from the bordering reaching later checks.
TEST(RscwishScratch, InfiniteBoundActsAsAbsent) {
    SamplerSetup absent = mixed_bounds();
    SamplerSetup infinite = absent;
    infinite.c[1] = kInf;
    infinite.c[3] = kInf;
    // Were the bordering to leave NaN behind an infinite bound, every later check would fail
    // and the driver would never return; make sure of it first.
    {
        int k = 2, r = 3, flag = 1;
        double t[9] = {2, 1, 0, 0, 1, 0, 0, 0, 0}, b[9] = {0.25}, tmp[9], w[3], y[3], d;
        const double row[3] = {1}, bound = kInf, rowsq = 2;
        checkcon_(t, &k, &r, &bound, row, &rowsq, &flag, b, tmp, w, &d, y);
        for (int i : {0, 1, 3, 4}) ASSERT_TRUE(std::isfinite(b[i]));
    }
    SamplerFrame a(absent), b(infinite);
    a.run(restart_stream(-64));
    b.run(restart_stream(-64));
    EXPECT_EQ(a.ntry, b.ntry);
    EXPECT_EQ(a.nrowdraw, b.nrowdraw);
    EXPECT_EQ(a.nnormal, b.nnormal);
    EXPECT_EQ(a.nreject, b.nreject);
    EXPECT_EQ(a.seed, b.seed);
    EXPECT_EQ(a.b0draw, b.b0draw);
    EXPECT_GT(a.ntry, a.setup.m);
}

}  // namespace
