// Chi-square quantile, bisection step and truncated chi-square draws, with tables from the
// host table builder (kavrel::host), which is exact to a few units in the last place.
// Every test case runs in its own process (fresh generator state).
#include <gtest/gtest.h>

#include <array>
#include <boost/math/distributions/chi_squared.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kavrel/host/quantile_table.hpp"
#include "kavrel/kavrel.h"
#include "random/goodness_of_fit.hpp"

namespace {

using Table = std::array<double, KAVREL_QTAB_SIZE>;

// Serves in the plain form as the relative bracket width that ends the search, so a result may sit
// about 3e-7 of its own size away from the true quantile.
constexpr double kTolerance = 3.000000106112566e-07;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Entry i, counted from 0, holds the quantile at (i + 1) / 1000: qtab[499] is the median and
// qtab[998] the 0.999 quantile.
Table exact_table(double df) {
    Table qtab;
    kavrel::host::fill_chi_square_quantile_table(df, qtab.data());
    return qtab;
}

// The library's own distribution function. The plain form bisects on it so that both searches see
// the same rounding; Boost judges accuracy instead.
double F(double x, double df) {
    double prob;
    pchisq_(&x, &df, &prob);
    return prob;
}

// The result starts at -1, which no chi-square quantile can be, so a call that writes nothing
// shows up in the comparisons.
double quantile(double prob, double df, const Table& qtab) {
    double quant = -1.0;
    qchisq_(&prob, &df, qtab.data(), &quant);
    return quant;
}

double boost_quantile(double p, double df) {
    return boost::math::quantile(boost::math::chi_squared_distribution<double>(df), p);
}

// Plain form of the bracket-and-bisect search, as an independent reference for the exact
// bits (for probabilities outside [0.999, 0.9990000128746033], where the plain form would
// read entry 1000).
double plain_quantile(double p, double df, const Table& qtab) {
    double lo, hi;
    // Above the table the bracket climbs from the 0.999 quantile in steps of one standard
    // deviation, sqrt(2 df). For df 3 and p 0.99999 it goes from 16.27 in steps of 2.449 to
    // [23.61, 26.06], which holds 25.90. At p = 1 it climbs until F rounds to exactly 1.
    if (p > 0.9990000128746033) {
        lo = qtab[998];
        const double step = std::sqrt(2.0 * df);
        hi = lo + step;
        while (F(hi, df) < p) {
            lo = hi;
            hi = lo + step;
        }
    } else if (p < 0.0010000000474974513) {
        // A positive floor, not 0, closes the bracket from below. At p = 0 no midpoint has F below
        // p, so the upper end sinks to this floor.
        lo = 3.000000106112566e-07;
        hi = qtab[0];
    } else {
        // Truncation picks the interval: p = 0.0123 gives k = 12 and the quantiles at 0.012 and
        // 0.013. The branch limits keep k at 1 or more, so k - 1 is a valid index.
        const int k = static_cast<int>(1000.0 * p);
        lo = qtab[k - 1];
        hi = qtab[k];
    }
    double mid = (lo + hi) * 0.5;
    double quant = mid;
    // A bracket that is narrow from the start returns its midpoint without a call to F.
    if (hi - lo <= mid * kTolerance) return quant;
    for (int step = 1; step <= 1000; ++step) {
        mid = (lo + hi) * 0.5;
        quant = mid;
        // A tie moves the upper end. The value returned is the last midpoint tried, which is then
        // one end of the final bracket, not the middle of it; an exact comparison depends on this.
        if (F(mid, df) < p) {
            lo = mid;
        } else {
            hi = mid;
        }
        if (hi - lo <= mid * kTolerance) return quant;
    }
    return quant;
}

TEST(Quantile, DocumentedValuesForThreeDegreesOfFreedom) {
    const Table qtab = exact_table(3.0);
    // The true median is about 2.3659739, so this value is off by 2.7e-7 of itself, inside the
    // stopping tolerance.
    EXPECT_EQ(quantile(0.5, 3.0, qtab), 2.3659745341960448);  // the last midpoint
    EXPECT_NEAR(quantile(0.95, 3.0, qtab), 7.81473, 5e-6);
    EXPECT_NEAR(quantile(0.0005, 3.0, qtab), 0.0152790, 5e-8);  // lower branch
    EXPECT_NEAR(qtab[998], 16.26624, 5e-6);
    EXPECT_NEAR(quantile(0.99999, 3.0, qtab), 25.90175, 5e-6);  // upward steps of sqrt(6)
    EXPECT_NEAR(quantile(0.0, 3.0, qtab), 3.000001e-07, 5e-14);
    // The true quantile at 1 is infinite; the search settles at a finite point where F has already
    // rounded to 1.
    const double at_one = quantile(1.0, 3.0, qtab);
    EXPECT_TRUE(std::isfinite(at_one));
    EXPECT_EQ(F(at_one, 3.0), 1.0);
}

TEST(Quantile, ArithmeticIsBitForBitThePlainForm) {
    for (const double df : {0.5, 1.0, 3.0, 4.5, 17.0, 120.0}) {
        const Table qtab = exact_table(df);
        // The list straddles both branch limits: 0.001 still takes the lower branch,
        // 0.0010000000474974513 is the first table probability, and 0.9990000128746034 already
        // steps upward.
        std::vector<double> probs = {0.0, 1e-5, 0.0005, 0.0010000000474974513, 0.001, 0.0123,
                                     0.25, 0.5, 0.75, 0.9, 0.998999, 0.9990000128746034,
                                     0.9995, 0.99999, 1.0};
        for (int i = 1; i < 200; ++i) probs.push_back(i * 0.00499);
        for (const double p : probs) {
            EXPECT_EQ(quantile(p, df, qtab), plain_quantile(p, df, qtab)) << df << " " << p;
        }
    }
}

TEST(Quantile, WithinOneMillionthOfBoostForTableAndUpperProbabilities) {
    for (const double df : {0.5, 1.0, 2.0, 3.0, 5.5, 10.0, 30.0, 100.0, 300.0, 800.0}) {
        const Table qtab = exact_table(df);
        double worst = 0.0;
        for (int i = 1; i <= 1200; ++i) {
            // The first 1000 points run from 0.00101 to 0.998012 inside the table, the other 200
            // from 0.99900499 to 0.999998 in the upward branch.
            const double p = i <= 1000 ? 0.00101 + (i - 1) * 0.000998 : 0.999 + (i - 1000) * 4.99e-6;
            const double reference = boost_quantile(p, df);
            const double error = std::fabs(quantile(p, df, qtab) - reference) / reference;
            worst = std::fmax(worst, error);
            ASSERT_LE(error, 1e-6) << df << " " << p;
        }
        RecordProperty("worst_relative_error_df_" + std::to_string(df), std::to_string(worst));
    }
}

TEST(Quantile, LowerBranchIsAccurateWhereTheQuantileIsWellAboveTheFloor) {
    for (const double df : {2.0, 3.0, 10.0}) {
        const Table qtab = exact_table(df);
        // The smallest quantile here, df 2 at p = 1e-5, is about 2e-5, well over the floor of
        // 3e-7.
        for (const double p : {1e-5, 1e-4, 0.0005, 0.00099}) {
            const double reference = boost_quantile(p, df);
            EXPECT_NEAR(quantile(p, df, qtab), reference, 1e-6 * reference) << df << " " << p;
        }
    }
    // Below the floor the bracket cannot reach the quantile: the result stays just above it.
    const Table qtab = exact_table(1.0);
    // The true quantile is near 1.6e-12, so each midpoint has F above p and the upper end falls to
    // the floor.
    const double q = quantile(1e-6, 1.0, qtab);
    EXPECT_GE(q, 3.000000106112566e-07);
    EXPECT_LE(q, 3.000000106112566e-07 * (1.0 + 2.0 * kTolerance));
}

TEST(Quantile, EntryThousandIsNeverRead) {
    for (const double df : {0.5, 3.0, 250.0}) {
        Table qtab = exact_table(df);
        // A NaN here would spoil any bracket built from this entry, and so show that it was read.
        qtab[999] = kNaN;
        // For these probabilities 1000 p truncates to 999, which would select the poisoned entry
        // as the upper end.
        for (const double p : {0.999, std::nextafter(0.999, 1.0), 0.99900001,
                               0.9990000128746033}) {
            const double q = quantile(p, df, qtab);
            const double reference = boost_quantile(p, df);
            EXPECT_NEAR(q, reference, 1e-6 * reference) << df << " " << p;
            EXPECT_GE(q, qtab[998] * (1.0 - kTolerance));
        }
    }
}

TEST(Quantile, NarrowTableIntervalReturnsItsMidpoint) {
    Table qtab = exact_table(3.0);
    // p = 0.5005 selects entries 499 and 500, now 1e-7 apart in relative terms and so under the
    // tolerance before any halving.
    qtab[500] = qtab[499] * (1.0 + 1e-7);
    const double lo = qtab[499], hi = qtab[500];
    EXPECT_EQ(quantile(0.5005, 3.0, qtab), (lo + hi) * 0.5);
}

TEST(Quantile, ProbabilitiesWithoutAQuantileGiveNaN) {
    const Table qtab = exact_table(3.0);
    // The plain form cannot serve as a reference here: above 1 its upward loop would never end,
    // and a NaN would reach the cast to int.
    for (const double p : {kNaN, std::nextafter(1.0, 2.0), 1.5, kInf}) {
        EXPECT_TRUE(std::isnan(quantile(p, 3.0, qtab))) << p;
    }
}

TEST(Quantile, EveryLoopEndsForDegenerateDegreesOfFreedomAndTables) {
    const Table qtab = exact_table(3.0);
    for (const double df : {0.0, -2.0, kNaN, kInf, 1e300}) {
        for (const double p : {0.0005, 0.5, 0.9995, 1.0}) {
            // No value is checked, because returning at all is the requirement.
            quantile(p, df, qtab);  // returns
        }
    }
    Table bad = qtab;
    bad[998] = kInf;
    EXPECT_EQ(quantile(0.9995, 3.0, bad), kInf);
    bad[998] = 1e300;  // steps of sqrt(6) no longer move the upper end
    EXPECT_GT(quantile(0.9995, 3.0, bad), 0.0);
    bad[998] = kNaN;
    quantile(0.9995, 3.0, bad);
    // A tiny df takes many fixed steps at probability 1, but ends.
    const Table tiny = exact_table(1e-6);
    EXPECT_EQ(F(quantile(1.0, 1e-6, tiny), 1e-6), 1.0);
}

TEST(Bisect, OneStepMovesOneEndAndWritesItsProbability) {
    const double df = 3.0;
    struct Case {
        double prob;
        bool lower_moves;
    };
    const double mid_value = 2.5;
    // F(2.5) is about 0.52 for df 3, so 0.9 raises the lower end and 0.1 drops the upper one. The
    // third case is an exact tie, which must move the upper end as in the full search.
    const Case cases[] = {{0.9, true}, {0.1, false}, {F(mid_value, df), false}};
    for (const Case& c : cases) {
        // The -1 marks prove that the probability of the end that stays is not written.
        double lo = 2.0, hi = 3.0, mid = 0.0, plo = -1.0, phi = -1.0;
        bisect_(&c.prob, &df, &lo, &mid, &hi, &plo, &phi);
        EXPECT_EQ(mid, mid_value);
        if (c.lower_moves) {
            EXPECT_EQ(lo, mid_value);
            EXPECT_EQ(hi, 3.0);
            EXPECT_EQ(plo, F(mid_value, df));
            EXPECT_EQ(phi, -1.0);
        } else {
            EXPECT_EQ(lo, 2.0);
            EXPECT_EQ(hi, mid_value);
            EXPECT_EQ(phi, F(mid_value, df));
            EXPECT_EQ(plo, -1.0);
        }
    }
}

TEST(TruncatedChiSquare, IsTheQuantileOfOneScaledUniform) {
    const double df = 5.0, pcap = 0.37;
    const Table qtab = exact_table(df);
    int reference = -606;
    const double u = ran2_(&reference);
    int seed = -606;
    double chi = -1.0;
    rcchisq_(&chi, &df, &pcap, qtab.data(), &seed);
    // Scaling a uniform by pcap keeps the probability below that of the cap, so inversion needs no
    // rejection and a single draw is consumed.
    EXPECT_EQ(chi, quantile(u * pcap, df, qtab));
    EXPECT_EQ(seed, reference);
}

TEST(TruncatedChiSquare, FollowsTheTruncatedDistributionAndNeverPassesTheCap) {
    using kavrel::testing::kMinPValue;
    using kavrel::testing::ks_pvalue;
    constexpr int kDraws = 20000;
    int seed = -8080;
    for (const double df : {1.0, 4.0, 7.5, 60.0}) {
        const Table qtab = exact_table(df);
        const boost::math::chi_squared_distribution<double> chi_dist(df);
        // Half the mean, three standard deviations above it, and no cap: 2, about 12.5 and
        // infinity for df 4.
        for (const double cap_point : {0.5 * df, df + 3.0 * std::sqrt(2.0 * df), kInf}) {
            const double pcap = std::isinf(cap_point) ? 1.0 : F(cap_point, df);
            std::vector<double> sample(kDraws);
            for (double& c : sample) {
                rcchisq_(&c, &df, &pcap, qtab.data(), &seed);
                // The slack is needed because a quantile may end up to one tolerance above its
                // true value.
                ASSERT_LE(c, cap_point * (1.0 + kTolerance)) << df;
            }
            auto truncated = [&](double x) {
                // Dividing by pcap rescales the distribution to reach 1 at the cap; the limit
                // covers draws that land just past it.
                return x <= 0.0 ? 0.0 : std::fmin(1.0, boost::math::cdf(chi_dist, x) / pcap);
            };
            EXPECT_GT(ks_pvalue(sample, truncated), kMinPValue) << df << " " << pcap;
            // With pcap near 1 the two distributions nearly coincide and could not be told apart.
            // For df 4 capped at 2, pcap is about 0.26 and the gap is plain.
            if (pcap < 0.9) {
                // Ignoring the cap (the untruncated distribution) fails.
                auto untruncated = [&](double x) {
                    return x <= 0.0 ? 0.0 : boost::math::cdf(chi_dist, x);
                };
                EXPECT_LT(ks_pvalue(sample, untruncated), kMinPValue) << df << " " << pcap;
            }
        }
    }
}

TEST(Quantile, TermLimitCostsAboutOneMillionthAtOneThousandDegrees) {
    // Where the 100-term series limit binds (df above about 800) the distribution function is
    // off by up to 7.9e-6 near the mean; the quantile then misses by up to about 1.04e-6.
    const Table qtab = exact_table(1000.0);
    double worst = 0.0;
    for (int i = 1; i <= 999; ++i) {
        // The offset puts each probability inside a table interval instead of on an entry; the
        // last, 0.9994, takes the upward branch.
        const double p = i / 1000.0 + 0.0004;
        const double reference = boost_quantile(p, 1000.0);
        worst = std::fmax(worst, std::fabs(quantile(p, 1000.0, qtab) - reference) / reference);
    }
    EXPECT_LE(worst, 2e-6);
    RecordProperty("worst_relative_error_df_1000", std::to_string(worst));
}

}  // namespace
