// The host-side quantile table: full double accuracy against Boost.Math, entry 1000, the C
// interface and degenerate degrees of freedom.
#include "kavrel/host/quantile_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <limits>

#include "kavrel/kavrel.h"

// The definition is compiled as C and passes the address of its own copy of df to
// kavrel_host_qtab; C linkage here makes the two names match at link time.
extern "C" void kavrel_test_fill_table_from_c(double df, double* qtab);

namespace {

using Table = std::array<double, kavrel::host::kQuantileTableSize>;

double boost_quantile(double df, double p) {
    return boost::math::quantile(boost::math::chi_squared_distribution<double>(df), p);
}

// Takes the upper tail probability itself. Passing q = 0.001 through complement keeps its digits,
// which forming p = 1 - q first would round away for small q.
double boost_upper_quantile(double df, double q) {
    return boost::math::quantile(
        boost::math::complement(boost::math::chi_squared_distribution<double>(df), q));
}

TEST(HostQuantileTable, MatchesBoostToFullPrecisionOverTheUsualDegreesOfFreedom) {
    const double dfs[] = {0.5, 0.75, 1.0, 1.5, 2.0, 3.0, 4.5, 7.0, 10.0, 19.0, 20.0, 21.0,
                          33.3, 50.0, 100.0, 250.0, 499.0, 500.0, 777.7, 1000.0};
    for (const double df : dfs) {
        Table qtab;
        kavrel::host::fill_chi_square_quantile_table(df, qtab.data());
        double worst = 0.0;
        for (int j = 1; j <= 999; ++j) {
            // Entry j, stored at index j - 1, is the quantile at j/1000. Above the median the
            // reference comes from the upper tail: j = 999 asks for q = 0.001, not p = 0.999.
            const double expected = j <= 500 ? boost_quantile(df, j / 1000.0)
                                             : boost_upper_quantile(df, (1000 - j) / 1000.0);
            const double relative = std::fabs(qtab[j - 1] - expected) / expected;
            worst = std::fmax(worst, relative);
            // About 90 units of double rounding. A failure leaves the test at once, so the worst
            // error of that df is then not recorded.
            ASSERT_LE(relative, 2e-14) << "df " << df << " entry " << j;
        }
        RecordProperty("worst_relative_df_" + std::to_string(df), std::to_string(worst));
    }
}

TEST(HostQuantileTable, EntriesIncreaseAndEntry1000BracketsTheSinglePrecisionThreshold) {
    for (const double df : {0.5, 3.0, 40.0, 1000.0}) {
        Table qtab;
        kavrel::host::fill_chi_square_quantile_table(df, qtab.data());
        for (int j = 2; j <= 999; ++j) ASSERT_LT(qtab[j - 2], qtab[j - 1]) << df << " " << j;
        // The float nearest 0.999 is about 0.999000013, so the last entry belongs to a slightly
        // higher probability than entry 999 and must lie strictly above it.
        const double threshold = static_cast<double>(0.999f);
        EXPECT_GT(qtab[999], qtab[998]);
        EXPECT_NEAR(qtab[999], boost_upper_quantile(df, 1.0 - threshold), 1e-13 * qtab[999]);
    }
}

TEST(HostQuantileTable, DistributionFunctionsMatchBoostInBothTails) {
    struct Case {
        double x, df;
    };
    const Case cases[] = {{1e-8, 0.5}, {0.3, 1.0}, {3.0, 3.0}, {40.0, 3.0}, {990.0, 1000.0},
                          {1100.0, 1000.0}, {1300.0, 1000.0}, {20.0, 30.0}, {5.0, 0.7}};
    for (const Case& c : cases) {
        const boost::math::chi_squared_distribution<double> chi(c.df);
        const double p = boost::math::cdf(chi, c.x);
        const double q = boost::math::cdf(boost::math::complement(chi, c.x));
        // Each tolerance is relative to its own tail, so a tiny probability, such as the upper
        // tail at x = 1300 with df = 1000, must be right in its leading digits too.
        EXPECT_NEAR(kavrel::host::chi_square_cdf(c.x, c.df), p, 1e-14 * p) << c.x << " " << c.df;
        EXPECT_NEAR(kavrel::host::chi_square_upper_tail(c.x, c.df), q, 1e-13 * q)
            << c.x << " " << c.df;
    }
}

TEST(HostQuantileTable, QuantileEndsAndInvalidArguments) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(kavrel::host::chi_square_quantile(0.0, 3.0), 0.0);
    EXPECT_EQ(kavrel::host::chi_square_quantile(1.0, 3.0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(kavrel::host::chi_square_quantile(1.5, 3.0)));
    EXPECT_TRUE(std::isnan(kavrel::host::chi_square_quantile(-0.1, 3.0)));
    EXPECT_TRUE(std::isnan(kavrel::host::chi_square_quantile(nan, 3.0)));
    // The median is close to df = 1e5, so this absolute tolerance of 1e-7 is a relative one of
    // about 1e-12.
    EXPECT_NEAR(kavrel::host::chi_square_quantile(0.5, 1e5), boost_quantile(1e5, 0.5), 1e-12 * 1e5);
    for (const double df : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()}) {
        Table qtab;
        // A value that is not NaN beforehand shows that each entry is written: one left alone
        // would still be 1 and fail below.
        qtab.fill(1.0);
        kavrel::host::fill_chi_square_quantile_table(df, qtab.data());
        for (const double entry : qtab) ASSERT_TRUE(std::isnan(entry)) << df;
    }
}

TEST(HostQuantileTable, TinyDegreesOfFreedomGiveANondecreasingTableStartingAtZero) {
    Table qtab;
    kavrel::host::fill_chi_square_quantile_table(0.001, qtab.data());
    EXPECT_EQ(qtab[0], 0.0);  // (0.001 * Gamma(1.0005))^2000 underflows
    // Equal neighbours are allowed, unlike in the test of increasing entries: 0.5^2000 is about
    // 1e-602, below the smallest double, so at least the first 500 entries are 0.
    for (int j = 2; j <= 1000; ++j) ASSERT_LE(qtab[j - 2], qtab[j - 1]) << j;
    // Q = 1 - P loses a few digits here (Q = 0.001 against P near 1): 1e-12, not full accuracy.
    EXPECT_NEAR(qtab[998], boost_upper_quantile(0.001, 0.001), 1e-12 * qtab[998]);
}

TEST(HostQuantileTable, CInterfaceFillsTheSameTable) {
    Table from_c, from_cpp;
    kavrel_test_fill_table_from_c(7.5, from_c.data());
    kavrel::host::fill_chi_square_quantile_table(7.5, from_cpp.data());
    // Exact equality, with no tolerance: both interfaces must give the same doubles. The size
    // macro and the C++ constant are compared at compile time.
    EXPECT_EQ(from_c, from_cpp);
    static_assert(KAVREL_QTAB_SIZE == kavrel::host::kQuantileTableSize);
}

}  // namespace
