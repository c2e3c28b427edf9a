// The shortcuts of the quantile search and of the restricted sampler against the plain
// algorithms they replace, written here from the exported single steps: every result, counter,
// generator position and scratch element must be the same bits.
//
// - The chi-square quantile settles most bisection comparisons from values already known; the
//   reference bisects with bisect_, one evaluation of pchisq_ per step. On the
//   continued-fraction side the settled comparisons rest on fraction_slack, checked here
//   against the incomplete gamma function in 50 digits.
// - rscwish_ abandons a row that fails for every squared norm of its quantile bracket before
//   forming the quantile, and forms row 1's quantile only after row 2 is known not to fail for
//   certain; the reference is the driver built from augment_ and checkcon_.
#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <boost/multiprecision/cpp_bin_float.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kavrel/kavrel.h"
#include "random/fraction_bound.hpp"
#include "random/quantile_bounds.hpp"
#include "random/series_model.hpp"
#include "sampler/rscwish_frame.hpp"
#include "sampler/sampler_expect.hpp"

namespace {

using sampler_test::plain_driver;
using sampler_test::restart_stream;
using sampler_test::same_bits;
using sampler_test::SamplerFrame;
using sampler_test::SamplerSetup;

constexpr double kUpper = static_cast<double>(0.999f);
constexpr double kLower = static_cast<double>(0.001f);
constexpr double kFloor = static_cast<double>(3.0e-7f);
constexpr double kTolerance = static_cast<double>(3.0e-7f);

std::vector<double> boost_table(double df) {
    const boost::math::chi_squared dist(df);
    std::vector<double> t(KAVREL_QTAB_SIZE, 0.0);
    for (int j = 1; j <= 999; ++j) t[j - 1] = quantile(dist, j / 1000.0);
    return t;
}

// The quantile search as documented: table bracket (or steps of sqrt(2 df) upward from entry
// 999), then one bisect_ step at a time until hi - lo <= mid * tolerance or 1000 steps.
double plain_quantile(double p, double df, const double* qtab) {
    if (!(p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
    double lo, hi;
    const int k = static_cast<int>(1000.0 * p);
    if (p > kUpper || (p >= kLower && k > 998)) {
        const double step = std::sqrt(2.0 * df);
        lo = qtab[998];
        hi = lo + step;
        for (long n = 0; n < 1000000; ++n) {
            double f;
            pchisq_(&hi, &df, &f);
            if (!(f < p)) break;
            const double next = hi + step;
            if (!(next > hi)) break;
            lo = hi;
            hi = next;
        }
    } else if (p < kLower) {
        lo = kFloor;
        hi = qtab[0];
    } else {
        lo = qtab[k - 1];
        hi = qtab[k];
    }
    double mid = (lo + hi) * 0.5;
    if (hi - lo <= mid * kTolerance) return mid;
    double plo = 0.0, phi = 0.0;
    for (int step = 1; step <= 1000; ++step) {
        bisect_(&p, &df, &lo, &mid, &hi, &plo, &phi);
        if (hi - lo <= mid * kTolerance) break;
    }
    return mid;
}

// Probabilities that reach every kind of bracket: uniform ones, ones a hair away from the
// table's probabilities (where the root sits at a bracket end), tiny ones below the first
// entry, and the top end of the table.
std::vector<double> probabilities(std::uint64_t salt) {
    std::mt19937_64 gen(salt);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> ps;
    for (int i = 0; i < 6000; ++i) ps.push_back(unit(gen));
    for (int i = 0; i < 1500; ++i) {
        const double k = std::floor(unit(gen) * 999.0) + 1.0;
        const double hair = std::ldexp(unit(gen) - 0.5, -static_cast<int>(unit(gen) * 50.0) - 10);
        ps.push_back(k / 1000.0 + hair);
    }
    for (int i = 0; i < 500; ++i) ps.push_back(std::ldexp(unit(gen), -static_cast<int>(unit(gen) * 60.0) - 10));
    for (double p : {0.0, 1e-300, 5e-324, kLower, kLower * (1 - 1e-16), 0.5, 0.998999, kUpper, 0.9995, 1.0})
        ps.push_back(p);
    return ps;
}

struct QuantileCase {
    const char* name;
    double df;
};

class QuantileShortcut : public ::testing::TestWithParam<QuantileCase> {};

TEST_P(QuantileShortcut, MatchesOneStepBisectionBitForBit) {
    const double df = GetParam().df;
    const std::vector<double> table = boost_table(df);
    for (double p : probabilities(static_cast<std::uint64_t>(df * 1000.0) + 17)) {
        double got;
        qchisq_(&p, &df, table.data(), &got);
        const double want = plain_quantile(p, df, table.data());
        ASSERT_TRUE(same_bits(got, want)) << "df " << df << ", p " << p << ": " << got
                                          << " vs " << want;
    }
}

INSTANTIATE_TEST_SUITE_P(
    DegreesOfFreedom, QuantileShortcut,
    ::testing::Values(QuantileCase{"half", 0.5}, QuantileCase{"one", 1.0},
                      QuantileCase{"two", 2.0}, QuantileCase{"three", 3.0},
                      QuantileCase{"four_and_a_half", 4.5}, QuantileCase{"five", 5.0},
                      QuantileCase{"seven", 7.0}, QuantileCase{"ten", 10.0},
                      QuantileCase{"twelve_and_a_half", 12.5}, QuantileCase{"seventeen", 17.0},
                      QuantileCase{"thirty", 30.0}, QuantileCase{"hundred", 100.0},
                      QuantileCase{"thousand", 1000.0}, QuantileCase{"odd_fraction", 6.0 / 7.0 + 5.0},
                      // The first row of an unrestricted draw at r = 3, nu = 10 (shape 4.5), and
                      // the largest shapes the fraction's bound covers and just beyond.
                      QuantileCase{"nine", 9.0}, QuantileCase{"at_fraction_bound_limit", 399.0},
                      QuantileCase{"past_fraction_bound_limit", 401.0}),
    [](const ::testing::TestParamInfo<QuantileCase>& info) { return std::string(info.param.name); });

// A table that is not the distribution's (shifted entries, so roots fall outside brackets or
// at their ends) must not lead the shortcut astray either.
TEST(QuantileShortcut, WrongTableStillMatchesPlainBisection) {
    const double df = 6.0;
    std::vector<double> table = boost_table(df);
    for (int j = 0; j < 999; j += 3) table[j] *= 1.0 + 1e-3 * ((j % 7) - 3);
    for (double p : probabilities(99)) {
        double got;
        qchisq_(&p, &df, table.data(), &got);
        ASSERT_TRUE(same_bits(got, plain_quantile(p, df, table.data()))) << "p " << p;
    }
}

// What the search derives from a bracket is kept per thread, by df and bracket: it must follow
// every change of df and of the table's entries, since a setup formed for another bracket
// (a wider or shifted one at the same df, a df one ulp away, another df's table) would settle
// comparisons with the wrong stops, bounds and side. Each search of the sequence, on this
// thread and on another running at the same time with other tables, must be plain bisection's.
TEST(QuantileShortcut, KeptBracketSetupsFollowTheTableAndTheDegreesOfFreedom) {
    enum class Table { exact, perturbed, widened, halved };
    struct Step {
        double df;
        double table_df;
        Table table;
    };
    const auto run_sequence = [](const std::vector<Step>& steps, std::uint64_t seed) {
        int differing = 0;
        for (const Step& step : steps) {
            const std::vector<double> exact = boost_table(step.table_df);
            std::vector<double> table = exact;
            if (step.table == Table::perturbed)
                for (int j = 0; j < 999; j += 3) table[j] *= 1.0 + 1e-3 * ((j % 7) - 3);
            // Entries swapped with their neighbours: every other bracket three intervals wide
            // around its probabilities' roots, the others reversed.
            if (step.table == Table::widened)
                for (int j = 1; j < 998; ++j) table[j] = exact[j % 2 == 0 ? j - 1 : j + 1];
            // Entries halved: brackets off the roots, many on the other side of x = df + 2.
            if (step.table == Table::halved)
                for (double& entry : table) entry *= 0.5;
            for (double p : probabilities(seed++)) {
                double got;
                double df = step.df;
                qchisq_(&p, &df, table.data(), &got);
                if (!same_bits(got, plain_quantile(p, df, table.data()))) ++differing;
            }
        }
        return differing;
    };
    const double ten_and_an_ulp = std::nextafter(10.0, 11.0);
    const std::vector<Step> here = {
        {10.0, 10.0, Table::halved},   {10.0, 10.0, Table::exact},    {10.0, 10.0, Table::widened},
        {10.0, 10.0, Table::exact},
        {10.0, 10.0, Table::perturbed}, {10.0, 3.0, Table::exact},    {3.0, 3.0, Table::exact},
        {3.0, 3.0, Table::widened},    {ten_and_an_ulp, 10.0, Table::widened}, {10.0, 10.0, Table::exact}};
    const std::vector<Step> there = {{3.0, 3.0, Table::halved}, {3.0, 3.0, Table::exact},
                                     {3.0, 3.0, Table::widened},
                                     {10.0, 10.0, Table::widened}, {10.0, 10.0, Table::exact}};
    int differing_there = -1;
    std::thread other([&] { differing_there = run_sequence(there, 500); });
    const int differing_here = run_sequence(here, 400);
    other.join();
    EXPECT_EQ(differing_here, 0);
    EXPECT_EQ(differing_there, 0);
}

// The restricted sampler bounds a small probability's quantile by those of the neighbouring
// grid probabilities that share its bracket, which needs the result not to fall as the
// probability rises within one bracket: below 0.001 (one bracket from 3e-7 to the first entry)
// and across the table's first intervals, at grid-like steps, hairs from each other, and with
// the wrong table above.
TEST(QuantileShortcut, ResultNeverFallsAsTheProbabilityRisesWithinABracket) {
    struct Case {
        double df;
        bool wrong_table;
    };
    for (const Case& c : {Case{3.0, false}, Case{8.0, false}, Case{9.0, false},
                          Case{10.5, false}, Case{6.0, true}}) {
        std::vector<double> table = boost_table(c.df);
        if (c.wrong_table)
            for (int j = 0; j < 999; j += 3) table[j] *= 1.0 + 1e-3 * ((j % 7) - 3);
        std::vector<double> ps;
        for (int i = 0; i <= 4000; ++i) ps.push_back(0.008 * i / 4000.0);
        std::mt19937_64 gen(static_cast<std::uint64_t>(c.df * 10.0));
        std::uniform_real_distribution<double> unit(0.0, 0.008);
        for (int i = 0; i < 2000; ++i) {
            const double p = unit(gen);
            ps.push_back(p);
            ps.push_back(std::nextafter(p, 1.0));
            ps.push_back(p * (1.0 + 1e-13));
        }
        std::sort(ps.begin(), ps.end());
        double previous = 0.0;
        int previous_bracket = -1;
        for (double p : ps) {
            double q;
            qchisq_(&p, &c.df, table.data(), &q);
            const int bracket = p < kLower ? 0 : static_cast<int>(1000.0 * p);
            if (bracket == previous_bracket) {
                ASSERT_LE(previous, q) << "df " << c.df << ", p " << p;
            }
            previous = q;
            previous_bracket = bracket;
        }
    }
}
// The bounds the restricted sampler settles rows with must hold the library's quantile for
// every probability up to the cap: inside grid cells, a hair from their ends and from the
// table's probabilities, across the table's first intervals, and with the wrong table. They
// must also be narrower than the table bracket where the grid applies, or they settle nothing.
TEST(QuantileShortcut, GridBoundsHoldTheQuantile) {
    struct Case {
        double df, cap;
        bool wrong_table;
    };
    for (const Case& c : {Case{9.0, 0.00056, false}, Case{8.0, 0.00175, false},
                          Case{4.0, 0.0079, false}, Case{3.0, 1e-7, false},
                          Case{6.0, 0.006, true}}) {
        std::vector<double> table = boost_table(c.df);
        if (c.wrong_table)
            for (int j = 0; j < 999; j += 3) table[j] *= 1.0 + 1e-3 * ((j % 7) - 3);
        const auto quantile = [&](double p) {
            double q;
            qchisq_(&p, &c.df, table.data(), &q);
            return q;
        };
        kavrel::random::QuantileBounds bounds(table.data(), c.cap, quantile);
        using Bounds = decltype(bounds);
        std::vector<double> ps;
        std::mt19937_64 gen(static_cast<std::uint64_t>(c.df * 100.0));
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 3000; ++i) ps.push_back(unit(gen) * c.cap);
        const double step = c.cap / Bounds::kCells;
        for (int j = 0; j <= Bounds::kCells; ++j) {
            for (double p : {step * j, std::nextafter(step * j, 0.0), std::nextafter(step * j, 1.0)})
                ps.push_back(p);
        }
        for (int k = 1; k <= 8; ++k) {
            for (double p : {k / 1000.0, std::nextafter(k / 1000.0, 0.0), std::nextafter(k / 1000.0, 1.0)})
                ps.push_back(p);
        }
        int narrower = 0;
        for (double p : ps) {
            if (!(p >= 0.0 && p <= c.cap)) continue;
            double lo, hi, table_lo, table_hi;
            ASSERT_TRUE(bounds.bracket(p, lo, hi)) << "df " << c.df << ", p " << p;
            ASSERT_TRUE(kavrel::random::quantile_table_bracket(p, table.data(), table_lo, table_hi));
            const double q = quantile(p);
            ASSERT_LE(lo, q) << "df " << c.df << ", p " << p;
            ASSERT_LE(q, hi) << "df " << c.df << ", p " << p;
            ASSERT_GE(lo, std::fmin(table_lo, table_hi)) << "df " << c.df << ", p " << p;
            ASSERT_LE(hi, std::fmax(table_lo, table_hi)) << "df " << c.df << ", p " << p;
            if (hi - lo < 0.5 * (table_hi - table_lo)) ++narrower;
        }
        EXPECT_GT(narrower, 1000) << "df " << c.df << ": the grid should narrow most brackets";
    }
    // Beyond the caps where the grid pays, and for probabilities above the cap, the bounds are
    // the table bracket's.
    const std::vector<double> table = boost_table(5.0);
    const auto quantile = [&](double p) { return p; };
    kavrel::random::QuantileBounds wide(table.data(), 0.01, quantile);
    kavrel::random::QuantileBounds narrow(table.data(), 0.002, quantile);
    for (double p : {0.0005, 0.0015, 0.0025}) {
        double lo = 0.0, hi = 0.0, table_lo = 0.0, table_hi = 0.0;
        kavrel::random::quantile_table_bracket(p, table.data(), table_lo, table_hi);
        ASSERT_TRUE(wide.bracket(p, lo, hi));
        EXPECT_TRUE(lo == table_lo && hi == table_hi) << p;
        if (p > 0.002) {
            ASSERT_TRUE(narrow.bracket(p, lo, hi));
            EXPECT_TRUE(lo == table_lo && hi == table_hi) << p;
        }
    }
}

// Probabilities where a slimmer bound than the proven one took a wrong step, found by wide
// one-off comparisons with one-step bisection: the slope's curvature term left out of the
// anchored decisions (df 0.176, tiny quantiles; df 66), the truncated series' tail left out
// where the series' stop moves within the bracket (df 0.117, in an earlier form of the search).
TEST(QuantileShortcut, CasesWhereASlimmerBoundErred) {
    struct Case {
        double df, p;
    };
    const Case cases[] = {{0.17627950126318298, 0.0043415718987607011},
                          {66.0, 0.99748231859355452},
                          {0.11656941394958198, 0.94095702558851368}};
    for (const Case& c : cases) {
        const std::vector<double> table = boost_table(c.df);
        double p = c.p, df = c.df, got;
        qchisq_(&p, &df, table.data(), &got);
        EXPECT_TRUE(same_bits(got, plain_quantile(p, df, table.data()))) << "df " << df << ", p " << p;
    }
}

// The bound must hold: at every x of an interval the library's Q(a, x) (the continued fraction
// as gcf_ evaluates it) is within 1 +- s of Gamma(a, x) / exp(lgam), Gamma computed in 50
// digits. Intervals: table brackets on the fraction side from the median to the top, narrow
// ones as bisection leaves them, and one at the side's lower edge; shapes with a fraction that
// does not terminate (non-integer a) and one that does.
// The series model that gives the search's first anchor on the power-series side must stay
// within its bound of G = S_N E: S_N the library's truncated series in exact arithmetic with
// its rounded constants (1/a and b_n = a + n as the library forms them), E = exp(a ln h - h -
// lgam) exactly, both in 50 digits, for the stop N the library takes at h. Shapes from 0.25
// to 1000 and h from the model's lower limit to just below a + 1 (where the stops are long);
// below the limit, where the coefficients would underflow and where E leaves +-e^600, it must
// decline.
TEST(SeriesModel, HoldsAgainstTheTruncatedSeriesInFiftyDigits) {
    using Fifty = boost::multiprecision::cpp_bin_float_50;
    int declined = 0;
    double worst = 0.0;
    for (double a : {0.25, 0.5, 1.5, 4.5, 5.0, 12.5, 50.0, 199.5, 1000.0}) {
        const double lgam = kavrel::random::log_gamma(a);
        kavrel::random::SeriesModel model;
        model.form(a);
        const double top = (a + 1.0) * (1.0 - 1e-9);
        for (int i = 0; i <= 80; ++i) {
            const double h = i == 80 ? top : 0x1p-8 * std::pow(top / 0x1p-8, i / 80.0);
            const int terms = kavrel::random::lower_gamma_series_traced(a, h, lgam).terms;
            if (terms > kavrel::random::kGammaIterationLimit) continue;
            kavrel::random::SeriesTrace at{};
            double error = -1.0;
            if (!model.value(a, h, lgam, terms, at, error)) {
                ++declined;
                continue;
            }
            Fifty term = Fifty(1.0 / a), sum = term;
            double b = a;
            for (int n = 1; n <= terms; ++n) {
                b += 1.0;
                term = term * Fifty(h) / Fifty(b);
                sum += term;
            }
            const Fifty exact = sum * exp(Fifty(a) * log(Fifty(h)) - Fifty(h) - Fifty(lgam));
            const double relative = static_cast<double>(abs(Fifty(at.value) / exact - 1));
            ASSERT_LE(relative, error) << "a " << a << ", h " << h << ", N " << terms;
            worst = std::max(worst, relative / error);
        }
    }
    EXPECT_GT(declined, 0) << "large shapes should reach the coefficients' or the exponent's limit";
    EXPECT_GT(worst, 1e-3) << "the fixture should come near the bound";
    kavrel::random::SeriesModel model;
    model.form(3.0);
    kavrel::random::SeriesTrace at{};
    double error;
    EXPECT_FALSE(model.value(3.0, std::nextafter(0x1p-8, 0.0), kavrel::random::log_gamma(3.0), 2,
                             at, error));
}

TEST(FractionBound, HoldsAgainstTheIncompleteGammaFunctionInFiftyDigits) {
    using Fifty = boost::multiprecision::cpp_bin_float_50;
    struct Interval {
        double df, lower_probability, upper_probability;
    };
    const Interval intervals[] = {
        {0.3, 0.99, 0.991},      {1.0, 0.93, 0.931},   {1.0, 0.997, 0.998},
        {3.0, 0.85, 0.851},      {3.0, 0.9, 0.900001}, {9.0, 0.74, 0.741},
        {9.0, 0.998, 0.999},     {10.0, 0.8, 0.801},   {17.5, 0.7, 0.701},
        {60.5, 0.9, 0.90000001}, {399.0, 0.99, 0.991}, {2.0, 0.999, 0.9999}};
    for (const Interval& iv : intervals) {
        const boost::math::chi_squared dist(iv.df);
        const double a = iv.df * 0.5, lgam = kavrel::random::log_gamma(a);
        const double xl = 0.5 * quantile(dist, iv.lower_probability);
        const double xh = 0.5 * quantile(dist, iv.upper_probability);
        double slack = 0.0;
        ASSERT_TRUE(kavrel::random::fraction_slack(a, lgam, xl, xh, slack))
            << "df " << iv.df << " [" << xl << ", " << xh << "]";
        for (int i = 0; i <= 48; ++i) {
            const double x = i == 48 ? xh : xl + (xh - xl) * (i / 48.0);
            double q, lg;
            gcf_(&q, &a, &x, &lg);
            const Fifty exact = boost::math::tgamma(Fifty(a), Fifty(x)) / exp(Fifty(lgam));
            const double error = static_cast<double>(abs(Fifty(q) / exact - 1));
            ASSERT_LE(error, slack) << "df " << iv.df << ", x " << x;
        }
    }
    // At the side's lower edge the argument needs x - a >= 1 exactly.
    double slack = 0.0;
    EXPECT_FALSE(kavrel::random::fraction_slack(4.5, kavrel::random::log_gamma(4.5), 5.5, 6.0, slack));
}

double cdf(double df, double x) {
    return boost::math::cdf(boost::math::chi_squared_distribution<double>(df), x);
}

struct SamplerCase {
    const char* name;
    SamplerSetup setup;
};

// The restriction of the main analysis (W <= I, caps F(1)) at r = 2..6, with its many
// rejections at every row, and setups where rows fail narrowly or the running inverse is
// nearly singular, so that the certain-failure test meets its margins.
std::vector<SamplerCase> sampler_cases() {
    std::vector<SamplerCase> cases;
    static const char* const names[] = {"unit_bound_r2", "unit_bound_r3", "unit_bound_r4",
                                        "unit_bound_r5", "unit_bound_r6"};
    for (int r = 2; r <= 6; ++r) {
        const double nu = r + 3.0;
        const int m = r <= 3 ? 300 : (r == 4 ? 40 : (r == 5 ? 3 : 1));
        cases.push_back({names[r - 2], {r, m, nu, std::vector<double>(r, 1.0),
                                        std::vector<double>(r, cdf(nu, 1.0))}});
    }
    // Bounds barely above the cap: row 1 leaves c(1) - q tiny, B(1, 1) huge.
    cases.push_back({"near_singular_inverse", {3, 200, 4.0, {1.0, 1.0, 1.0},
                                               std::vector<double>(3, cdf(4.0, 1.0) * 0.999999)}});
    // Caps above the bounds: squared norms may exceed c(k), row 1 may not satisfy c(1) > q.
    cases.push_back({"caps_above_bounds", {3, 200, 5.0, {1.0, 0.8, 1.2},
                                           {cdf(5.0, 1.5), cdf(5.0, 1.0), cdf(5.0, 1.3)}}});
    // Unbounded rows between bounded ones, and a fractional df.
    cases.push_back({"mixed_rows", {5, 60, 8.5, {2.0, 0.0, 2.5, -1.0, 3.0},
                                    {cdf(8.5, 2.0), 0.7, cdf(8.5, 2.5), 1.0, cdf(8.5, 3.0)}}});
    // Probabilities above 0.999 and below 0.001 (caps of 1 and tiny bounds).
    cases.push_back({"table_ends", {3, 100, 6.0, {30.0, 0.9, 30.0}, {1.0, 1.0, 1.0}}});
    // Caps small enough for the grid of quantile bounds, with bounds where many rows fail
    // narrowly: all below 0.001, across the table's first intervals (up to the largest cap the
    // grid takes), different caps per row, and caps so small that row 1's bounds are tiny.
    cases.push_back({"grid_below_first_entry", {4, 40, 6.0, {0.35, 0.3, 0.35, 0.3},
                                                std::vector<double>(4, cdf(6.0, 0.3))}});
    cases.push_back({"grid_across_intervals", {3, 200, 4.0, {0.3, 0.3, 0.3},
                                               std::vector<double>(3, 0.0079)}});
    cases.push_back({"grid_per_row_caps", {4, 30, 7.0, {1.0, 0.8, 1.0, 0.9},
                                           {cdf(7.0, 1.0), 0.0004, cdf(7.0, 0.9), 0.006}}});
    cases.push_back({"grid_tiny_caps", {3, 100, 3.0, {0.02, 0.01, 0.02},
                                        std::vector<double>(3, cdf(3.0, 0.01))}});
    return cases;
}

class SamplerShortcut : public ::testing::TestWithParam<SamplerCase> {};

// rscwish_ against the plain driver from one seed, in every output and scratch array; the
// number of attempts.
int expect_same_as_plain_driver(const SamplerSetup& setup, int seed) {
    SamplerFrame got(setup, 0.25);
    SamplerFrame want(setup, 0.25);
    got.run(restart_stream(seed));
    plain_driver(want, restart_stream(seed));
    sampler_test::expect_same_run(got, want);
    sampler_test::expect_same_doubles(got.wbinv, want.wbinv, "wbinv");
    sampler_test::expect_same_doubles(got.wbtmp, want.wbtmp, "wbtmp");
    sampler_test::expect_same_doubles(got.wbv, want.wbv, "wbv");
    sampler_test::expect_same_doubles(got.wrow, want.wrow, "wrow");
    sampler_test::expect_same_doubles(got.wz, want.wz, "wz");
    sampler_test::expect_same_doubles(got.wcol, want.wcol, "wcol");
    return got.ntry;
}

TEST_P(SamplerShortcut, MatchesPlainDriverInEveryOutputAndScratchArray) {
    for (int seed : {-20261224, -7, -123456789}) {
        EXPECT_GT(expect_same_as_plain_driver(GetParam().setup, seed), GetParam().setup.m)
            << "the case should reject some attempts";
    }
}

INSTANTIATE_TEST_SUITE_P(Setups, SamplerShortcut, ::testing::ValuesIn(sampler_cases()),
                         [](const ::testing::TestParamInfo<SamplerCase>& info) {
                             return std::string(info.param.name);
                         });

// Without a bounded row after row 1 every attempt is accepted, and rscwish_ forms an attempt's
// quantiles after its draws, up to three side by side: the outputs, the stream and every
// scratch array must be the plain driver's. Orders 1 to 8 take that path and 9 the row-by-row
// one; caps of 1 put rows' probabilities on both sides of the distribution function and above
// 0.999, small caps put them below 0.001, and a bound on row 1 alone enters B(1, 1) only.
std::vector<SamplerCase> unbounded_cases() {
    std::vector<SamplerCase> cases;
    static const char* const names[] = {"r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9"};
    for (int r = 1; r <= 9; ++r) {
        cases.push_back({names[r - 1], {r, 150, r + 7.0, std::vector<double>(r, 0.0),
                                        std::vector<double>(r, 1.0)}});
    }
    cases.push_back({"small_df", {3, 300, 3.0, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}}});
    cases.push_back({"fractional_df", {4, 200, 5.5, {0.0, -1.0, 0.0, -2.0}, {1.0, 1.0, 1.0, 1.0}}});
    cases.push_back({"small_caps", {3, 200, 10.0, {0.0, 0.0, 0.0}, {0.0009, 0.3, 0.002}}});
    cases.push_back({"row_one_bounded", {3, 200, 10.0, {40.0, 0.0, 0.0}, {cdf(10.0, 40.0), 1.0, 1.0}}});
    return cases;
}

class UnboundedRows : public ::testing::TestWithParam<SamplerCase> {};

TEST_P(UnboundedRows, MatchPlainDriverInEveryOutputAndScratchArray) {
    for (int seed : {-20261225, -3, -987654321})
        EXPECT_EQ(expect_same_as_plain_driver(GetParam().setup, seed), GetParam().setup.m);
}

INSTANTIATE_TEST_SUITE_P(Setups, UnboundedRows, ::testing::ValuesIn(unbounded_cases()),
                         [](const ::testing::TestParamInfo<SamplerCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
