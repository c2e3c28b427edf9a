// Tests of the summaries (kavrel/host/summaries.hpp): the Pareto shape against R's loo, the
// weighted and mixture quantiles against closed forms and Boost.Math, the Monte Carlo
// standard error, resampling, the reliability verdict, and the mode-based inference against
// R's metafor on the periodontal trials.
#include "kavrel/host/summaries.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/math/distributions/normal.hpp>
#include <gtest/gtest.h>

#include "kavrel/host/engine.h"
#include "kavrel/host/report.hpp"
#include "tools/reference_model.hpp"

namespace {

using namespace kavrel::host;

// ---- Pareto shape ------------------------------------------------------------------------

std::vector<double> uniform_grid(int m) {
    std::vector<double> u(static_cast<std::size_t>(m));
    // Midpoints of m equal cells: m = 4 gives 0.125, 0.375, 0.625, 0.875. Neither 0 nor 1 occurs,
    // so the logarithms taken of u and 1 - u below stay finite.
    for (int i = 1; i <= m; ++i) u[static_cast<std::size_t>(i - 1)] = (i - 0.5) / m;
    return u;
}

// Inverse transform of a Pareto tail: the weight is (1 - u)^-k, so its log is -k log(1 - u). With
// k = 0.8 and u = 0.5 that is 0.555. A fixed grid in place of random draws makes the sample, and
// hence its fitted shape, the same on each run.
std::vector<double> pareto_log_weights(double k, int m) {
    std::vector<double> lw;
    for (double u : uniform_grid(m)) lw.push_back(k * (-std::log(1.0 - u)));
    return lw;
}

struct LooCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must capture nothing.
    std::vector<double> (*log_weights)();
    // Expected number of largest weights used for the fit, compared exactly.
    int tail;
    double k;  // loo 2.5.1, psis(lw, r_eff = 1): validation/summaries/loo_pareto_k.R
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of its raw bytes.
void PrintTo(const LooCase& c, std::ostream* os) { *os << c.name; }

// The tail lengths follow ceil(min(m / 5, 3 sqrt(m))): 1000 draws give ceil(94.9) = 95, 500 give
// ceil(67.1) = 68, and 30 give 6, where m / 5 is the smaller.
const LooCase kLooCases[] = {
    {"pareto_0.3", [] { return pareto_log_weights(0.3, 1000); }, 95, 0.32356064382606697},
    {"pareto_0.8", [] { return pareto_log_weights(0.8, 4000); }, 190, 0.777323849089531},
    {"pareto_1.2", [] { return pareto_log_weights(1.2, 500); }, 68, 1.0736872190458022},
    {"bounded_sine",
     [] {
         std::vector<double> lw;
         // The sine bounds the log weights by 1, so the upper tail has an end point, and the
         // fitted shape is negative.
         for (int i = 1; i <= 1000; ++i) lw.push_back(std::sin(0.37 * i));
         return lw;
     },
     95, -1.5381086867014582},
    {"normal_like",
     [] {
         std::vector<double> lw;
         const std::vector<double> u = uniform_grid(2000);
         for (int i = 1; i <= 2000; ++i) {
             // Box-Muller without a random generator: the radius comes from the grid, the angle
             // from the fractional parts of multiples of the golden ratio, which spread evenly
             // over [0, 1). The result behaves like normal log weights with SD 1.5.
             const double g = std::fmod(i * 0.6180339887498949, 1.0);
             lw.push_back(1.5 * std::sqrt(-2.0 * std::log(u[static_cast<std::size_t>(i - 1)])) *
                          std::cos(2.0 * M_PI * g));
         }
         return lw;
     },
     135, 0.42728163803253122},
    {"few_draws",
     [] {
         std::vector<double> lw;
         // The weights are 1 to 30 themselves, a short run whose tail holds just 6 draws.
         for (int i = 1; i <= 30; ++i) lw.push_back(std::log(static_cast<double>(i)));
         return lw;
     },
     6, 0.027554796033072204},
};

class ParetoShapeMatchesLoo : public ::testing::TestWithParam<LooCase> {};

TEST_P(ParetoShapeMatchesLoo, SameTailAndShape) {
    std::vector<double> lw = GetParam().log_weights();
    int tail = 0;
    const double k = pareto_shape(lw, &tail);
    EXPECT_EQ(tail, GetParam().tail);
    // Absolute up to |k| = 1 and relative beyond, so that a shape near zero, such as 0.0276, is
    // not held to a tolerance smaller than rounding allows.
    EXPECT_NEAR(k, GetParam().k, 1e-10 * std::max(1.0, std::fabs(GetParam().k)));
    // The shape depends on the weights only: the order of the draws and a common shift of the
    // log weights do not change it.
    std::reverse(lw.begin(), lw.end());
    // exp(-800) underflows to 0 in double, so the shape must come from differences of log weights,
    // not from the weights themselves. Subtracting 800 also rounds away some low digits, which the
    // wider 1e-9 allows for.
    for (double& v : lw) v -= 800.0;
    EXPECT_NEAR(pareto_shape(lw), GetParam().k, 1e-9 * std::max(1.0, std::fabs(GetParam().k)));
}

INSTANTIATE_TEST_SUITE_P(LogWeights, ParetoShapeMatchesLoo, ::testing::ValuesIn(kLooCases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores in a test
                             // name: pareto_0.3 becomes pareto_0_3.
                             std::replace(n.begin(), n.end(), '.', '_');
                             return n;
                         });

TEST(ParetoShape, NotEstimatedFromTooFewDrawsOrAFlatTail) {
    // 20 draws give a tail of ceil(min(4, 13.4)) = 4 < 5: no fit; 21 give 5 and a fit.
    std::vector<double> short_run(20);
    std::iota(short_run.begin(), short_run.end(), 0.0);
    int tail = 0;
    EXPECT_TRUE(std::isnan(pareto_shape(short_run, &tail)));
    // The tail length is reported even when no shape is fitted.
    EXPECT_EQ(tail, 4);
    short_run.push_back(20.0);
    EXPECT_TRUE(std::isfinite(pareto_shape(short_run, &tail)));
    EXPECT_EQ(tail, 5);
    // Equal weights leave no spread above the tail's cutoff, so there is nothing to fit although
    // 1000 draws would be enough.
    std::vector<double> flat(1000, -3.0);
    EXPECT_TRUE(std::isnan(pareto_shape(flat)));
}

// ---- Reliability verdict -----------------------------------------------------------------

struct VerdictCase {
    // Also the suffix of the test's name, unchanged, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    std::vector<double> log_weights;
    std::vector<double> mean_a;  // 2 x 2
    bool reliable;
    const char* says;  // a phrase the warning must contain ("" when reliable)
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

// Log weights within [-scale, scale]. At scale 0.5 the largest weight is at most e = 2.7 times the
// smallest, so no draw can dominate.
std::vector<double> spread_log_weights(int m, double scale) {
    std::vector<double> lw;
    for (int i = 0; i < m; ++i) lw.push_back(scale * std::sin(0.37 * i));
    return lw;
}

class ReliabilityVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ReliabilityVerdict, FlagsWhatIsWrongAndSaysWhatToDo) {
    const VerdictCase& c = GetParam();
    // The last argument is the order of the square matrix held in mean_a, whose length must be its
    // square: 2 for 4 entries.
    const WeightDiagnostics d = diagnose_weights(c.log_weights, c.mean_a, 2);
    EXPECT_EQ(d.reliable, c.reliable);
    if (c.reliable) {
        // The verdict and the warnings must agree: a reliable result carries none, an unreliable
        // one at least one.
        EXPECT_TRUE(d.warnings.empty());
        return;
    }
    ASSERT_FALSE(d.warnings.empty());
    bool found = false;
    for (const auto& w : d.warnings) {
        // One warning naming the expected cause is enough, since a case may raise several. The two
        // phrases checked next must be in each of them.
        found = found || w.find(c.says) != std::string::npos;
        EXPECT_NE(w.find("unreliable"), std::string::npos) << w;
        EXPECT_NE(w.find("more draws"), std::string::npos) << w;
    }
    EXPECT_TRUE(found) << c.says;
}

// Positive definite: the determinant is 0.02 * 0.03 - 0.01^2 = 0.0005. The case indefinite_mean
// raises the covariance to 0.05, which makes it 0.0006 - 0.0025 = -0.0019.
const std::vector<double> kGoodMeanA = {0.02, 0.01, 0.01, 0.03};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReliabilityVerdict,
    ::testing::Values(
        VerdictCase{"even_weights", spread_log_weights(1000, 0.5), kGoodMeanA, true, ""},
        VerdictCase{"heavy_tail", pareto_log_weights(1.2, 500), kGoodMeanA, false, "k-hat"},
        // One draw dominates: 2000 draws, the largest 60 log units above the rest.
        VerdictCase{"one_dominant_draw",
                    [] {
                        std::vector<double> lw = spread_log_weights(2000, 0.5);
                        // This weight is e^60, about 1e26, against less than 3300 for all the
                        // others together. The effective sample size is then about 1 of 2000
                        // draws, or 0.05%.
                        lw[17] = 60.0;
                        return lw;
                    }(),
                    kGoodMeanA, false, "below 1%"},
        VerdictCase{"indefinite_mean", spread_log_weights(1000, 0.5), {0.02, 0.05, 0.05, 0.03}, false,
                    "not positive semidefinite"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiagnoseWeights, EssShareAndLargestWeightFromTheirDefinitions) {
    const std::vector<double> lw = {std::log(1.0), std::log(3.0), std::log(4.0), std::log(2.0)};
    const WeightDiagnostics d = diagnose_weights(lw, kGoodMeanA, 2);
    EXPECT_NEAR(d.ess, 100.0 / 30.0, 1e-13);  // (1 + 3 + 4 + 2)^2 / (1 + 9 + 16 + 4)
    // The effective sample size 3.33 divided by the 4 draws.
    EXPECT_NEAR(d.ess_fraction, 100.0 / 120.0, 1e-13);
    // The weight 4 out of a total of 10.
    EXPECT_NEAR(d.max_weight_share, 0.4, 1e-15);
}

// ---- Monte Carlo standard error ----------------------------------------------------------

TEST(McseOfWeightedMean, EqualWeightsGiveTheSampleStandardErrorAndScaleDoesNotMatter) {
    const std::vector<double> f = {1.0, 4.0, 2.0, 7.0, 6.0};
    // The values sum to 20, so the mean is 4, and the squared deviations 9, 0, 4, 9, 4 sum to 26.
    // The expected error is sqrt(26) / 5 = 1.02: the divisor is n, not sqrt(n (n - 1)).
    const double mean = 4.0, ss = 9.0 + 0.0 + 4.0 + 9.0 + 4.0;
    EXPECT_NEAR(is_mean_mcse(std::vector<double>(5, 1.0), f), std::sqrt(ss) / 5.0, 1e-15);
    // The square of 1e-200 underflows to 0, so the weights have to be scaled before they are
    // squared, or the error would come out as 0.
    EXPECT_NEAR(is_mean_mcse(std::vector<double>(5, 1e-200), f), std::sqrt(ss) / 5.0, 1e-15);
    // Unequal weights: sqrt(sum w^2 (f - mu)^2) / sum w with the weighted mean mu.
    const std::vector<double> w = {1.0, 0.5, 2.0, 0.25, 1.25};
    double sw = 0.0, swf = 0.0;
    // The weights sum to 5 and the products to 16.25, so the weighted mean is 3.25.
    for (int i = 0; i < 5; ++i) sw += w[i], swf += w[i] * f[i];
    double acc = 0.0;
    // Each weight is squared along with its deviation. The terms sum to 24.148, which gives an
    // error of sqrt(24.148) / 5 = 0.983.
    for (int i = 0; i < 5; ++i) acc += w[i] * w[i] * (f[i] - swf / sw) * (f[i] - swf / sw);
    EXPECT_NEAR(is_mean_mcse(w, f), std::sqrt(acc) / sw, 1e-15);
    (void)mean;
}

// ---- Weighted quantiles ------------------------------------------------------------------

struct WeightedQuantileCase {
    const char* name;
    // Values and weights are paired by index. The values need not be sorted, and the weights need
    // not sum to 1.
    std::vector<double> x, w;
    double u, expected;
};

void PrintTo(const WeightedQuantileCase& c, std::ostream* os) { *os << c.name; }

class WeightedQuantile : public ::testing::TestWithParam<WeightedQuantileCase> {};

// After sorting, each value sits at the share of weight before it plus half its own share, with
// straight lines between neighbours and the end values beyond them. Five equal weights give
// positions 0.1, 0.3, 0.5, 0.7, 0.9, so u = 0.25 is 3/4 of the way from 1 to 2: 1.75.
TEST_P(WeightedQuantile, FollowsTheMidpointRule) {
    const auto& c = GetParam();
    EXPECT_NEAR(weighted_quantile(c.x, c.w, c.u), c.expected, 1e-14);
    // The order of the draws does not matter.
    std::vector<double> x(c.x.rbegin(), c.x.rend()), w(c.w.rbegin(), c.w.rend());
    // Values and weights are reversed together, so each value keeps its weight.
    EXPECT_NEAR(weighted_quantile(x, w, c.u), c.expected, 1e-14);
}

// Equal-weight cases are R's quantile(x, u, type = 5).
INSTANTIATE_TEST_SUITE_P(
    Cases, WeightedQuantile,
    ::testing::Values(
        WeightedQuantileCase{"hazen_median", {5, 1, 4, 2, 3}, {1, 1, 1, 1, 1}, 0.5, 3.0},
        WeightedQuantileCase{"hazen_quartile", {5, 1, 4, 2, 3}, {1, 1, 1, 1, 1}, 0.25, 1.75},
        WeightedQuantileCase{"hazen_0_975", {2.5, 0.5, 9, 4}, {1, 1, 1, 1}, 0.975, 9.0},
        WeightedQuantileCase{"hazen_0_8", {2.5, 0.5, 9, 4}, {1, 1, 1, 1}, 0.8, 7.5},
        WeightedQuantileCase{"below_first_position", {1, 2}, {1, 3}, 0.1, 1.0},
        // Positions 0.125 and 0.625: u = 0.5 is 3/4 of the way from 1 to 2.
        WeightedQuantileCase{"weighted_interpolation", {1, 2}, {1, 3}, 0.5, 1.75},
        // A draw of weight 0 takes no part, even as an extreme value.
        WeightedQuantileCase{"zero_weight_ignored", {1, 2, 100}, {1, 3, 0}, 0.99, 2.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WeightedQuantileEdges, NotANumberWhenAWeightedValueIsNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN that carries weight has no place in the order, so the whole quantile is NaN.
    EXPECT_TRUE(std::isnan(weighted_quantile({1.0, nan, 3.0}, {1.0, 1.0, 1.0}, 0.5)));
    // With weight 0 the NaN drops out. The values 1 and 3 then sit at 0.25 and 0.75, and u = 0.5
    // is halfway between them.
    EXPECT_DOUBLE_EQ(weighted_quantile({1.0, nan, 3.0}, {1.0, 0.0, 1.0}, 0.5), 2.0);
}

// The rule for one probability as a walk of its own over the sorted draws.
double one_walk_quantile(const std::vector<double>& x, const std::vector<double>& w, double u) {
    // Indices of the draws with positive weight; the others count neither in the order nor in the
    // total.
    std::vector<std::size_t> order;
    double total = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (w[i] > 0.0) order.push_back(i), total += w[i];
    // Sorts indices, so each value stays with its weight. The values must not be NaN, which this
    // comparison cannot order. Among equal values the order is left open, and it can shift the
    // positions at the edge of a tied run, so a match to the last bit relies on both walks
    // ordering ties alike.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    double before = 0.0, prev_pos = 0.0, prev_x = 0.0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const double wk = w[order[k]] / total, xk = x[order[k]];
        const double pos = before + 0.5 * wk;
        // The first position at or beyond u ends the walk. Before the first position the smallest
        // value is returned, and two equal positions, possible when a weight is too small to move
        // the sum, return the value itself instead of dividing by zero.
        if (u <= pos) return k == 0 || pos == prev_pos ? xk : prev_x + (xk - prev_x) * ((u - prev_pos) / (pos - prev_pos));
        before += wk;
        prev_pos = pos;
        prev_x = xk;
    }
    // Reached when u lies beyond the last position, and also when u is NaN, since each comparison
    // with it is false. Both give the largest weighted value.
    return prev_x;
}

// Several probabilities from one sort give what a walk for each alone gives, bit for bit:
// with ties among the values, zero weights, probabilities in any order, at and beyond the ends.
TEST(WeightedQuantileEdges, SeveralProbabilitiesFromOneSortMatchOneWalkEach) {
    // A fixed seed: the values, ties and weights are the same on each run.
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> x(500), w(500);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // At most 40 distinct values, 0 to 4.875 in steps of 1/8, for 500 draws.
        x[i] = std::floor(40.0 * unit(gen)) / 8.0;  // many ties
        // Every 17th weight is 0, starting with the first. The others range from e^-6 = 0.0025 to
        // 1.
        w[i] = i % 17 == 0 ? 0.0 : std::exp(-6.0 * unit(gen));
    }
    // Unsorted and with 0.5 twice, so the results must come back in the order asked, not in the
    // order of a single pass.
    const std::vector<double> u = {0.975, 0.5, 0.025, 0.0, 1.0, 1e-9, 0.5,
                                   std::numeric_limits<double>::quiet_NaN()};
    const std::vector<double> at = weighted_quantiles(x, w, u);
    ASSERT_EQ(at.size(), u.size());
    for (std::size_t i = 0; i < u.size(); ++i) {
        const double one = one_walk_quantile(x, w, u[i]);
        // Comparing bytes is stricter than ==: it tells 0.0 from -0.0, and it would accept a NaN
        // only with the same bits.
        EXPECT_EQ(std::memcmp(&at[i], &one, sizeof one), 0) << "u = " << u[i] << ": " << at[i] << " vs " << one;
    }
}

// ---- Mixture quantiles -------------------------------------------------------------------

TEST(MixtureNormalQuantile, InvertsTheMixtureDistributionFunction) {
    const boost::math::normal n01;
    struct Mix {
        std::vector<double> w, mean, var;
    };
    const Mix mixes[] = {
        {{1.0}, {0.3}, {0.04}},
        {{0.2, 0.5, 0.3}, {-1.0, 0.0, 4.0}, {0.25, 1.0, 0.01}},
        {{1e-3, 1.0}, {50.0, 0.0}, {1.0, 1e-4}},    // a far, light component
        {{3.0, 1.0}, {-2.0, 2.0}, {1e-6, 1e-6}},    // nearly separated: flat CDF between
    };
    for (const Mix& m : mixes) {
        // The weights need not sum to 1: {3, 1} stands for shares 0.75 and 0.25.
        double total = 0.0;
        for (double w : m.w) total += w;
        for (double u : {0.025, 0.5, 0.8, 0.975}) {
            // The check goes back through the distribution function, so no reference value of x is
            // needed: F at the returned x must equal u.
            const double x = mixture_normal_quantile(m.w, m.mean, m.var, u);
            double f = 0.0;
            for (std::size_t i = 0; i < m.w.size(); ++i)
                f += m.w[i] / total * boost::math::cdf(n01, (x - m.mean[i]) / std::sqrt(m.var[i]));
            EXPECT_NEAR(f, u, 1e-9) << "u = " << u << ", x = " << x;
        }
    }
    // One component: the normal quantile itself.
    EXPECT_NEAR(mixture_normal_quantile({2.0}, {0.3}, {0.04}, 0.975),
                0.3 + 0.2 * boost::math::quantile(n01, 0.975), 1e-12);
}

// The mixture distribution function in long double (point masses count at and above their mean).
long double mixture_cdf(const std::vector<double>& w, const std::vector<double>& mean,
                        const std::vector<double>& var, long double x) {
    long double f = 0.0L, total = 0.0L;
    for (std::size_t i = 0; i < w.size(); ++i) {
        total += w[i];
        // A component with variance 0 adds its whole weight once x reaches its mean. The others
        // use erfc, which keeps its digits far in the lower tail, where 1 + erf would cancel.
        if (var[i] == 0.0) f += x >= mean[i] ? w[i] : 0.0L;
        else f += w[i] * 0.5L * std::erfc(-(x - mean[i]) / std::sqrt(2.0L * var[i]));
    }
    return f / total;
}

// Mixtures of thousands of components, as the posterior intervals meet them (so that the starts
// come from a subset of the components): a posterior-like cloud, two separated clusters with a
// flat distribution function between them, a skewed cloud whose SDs span two decades, one narrow
// heavy component among wide ones, and point masses among normals (with and without subset
// starts) and alone. Every quantile must hold |F(x) - u| <= 1e-12, F in long double; across a
// point mass's jump, F(x - d) <= u <= F(x + d).
TEST(MixtureNormalQuantile, HoldsTheToleranceOnLargeMixtures) {
    // The enumerator's value also seeds the generator below, so reordering the list changes the
    // mixtures.
    enum Kind { kCloud, kClusters, kSkewed, kNarrow, kPointMasses, kOnlyPointMasses };
    struct Case {
        Kind kind;
        int n;
        const char* name;
    };
    const Case cases[] = {{kCloud, 10000, "cloud"}, {kClusters, 5000, "clusters"}, {kSkewed, 4000, "skewed"},
                          {kNarrow, 3000, "narrow"}, {kPointMasses, 2500, "point masses"},
                          {kPointMasses, 10000, "point masses, starts from a subset"},
                          {kOnlyPointMasses, 3000, "only point masses"}};
    for (const Case& c : cases) {
        // One fixed stream for each kind. The two cases with point masses among normals share seed
        // 9 and differ in the number of components.
        std::mt19937_64 gen(static_cast<std::uint64_t>(c.kind) + 5);
        std::normal_distribution<double> n01;
        std::uniform_real_distribution<double> unit;
        std::vector<double> w(c.n), mean(c.n), var(c.n);
        for (int i = 0; i < c.n; ++i) {
            // Weights between e^-2 = 0.135 and 1, so that unless a kind changes them no component
            // stands out.
            w[i] = std::exp(-2.0 * unit(gen));
            double sd = 0.2 + 0.1 * unit(gen);
            mean[i] = 0.3 * n01(gen);
            // Odd components lie around 5 and even ones around -5. The SD is between 0.05 and
            // 0.55, so almost no mass falls near 0.
            if (c.kind == kClusters) mean[i] = (i % 2 ? 5.0 : -5.0) + 0.01 * n01(gen), sd = 0.05 + 0.5 * unit(gen);
            // The means are lognormal, with a long right tail, and the SDs run from 0.01 to 1.01.
            if (c.kind == kSkewed) mean[i] = std::exp(2.0 * n01(gen)), sd = 0.01 + unit(gen) * unit(gen);
            // Component 7 gets weight 900 when n = 3000. The others average 0.43 and total about
            // 1300, so some 40% of the mass lies within a few 1e-4 of one point, where the
            // distribution function is very steep.
            if (c.kind == kNarrow && i == 7) w[i] = 0.3 * c.n, sd = 1e-4;
            var[i] = sd * sd;
            // Every tenth component becomes a point mass, or all of them in the last kind. The
            // mean and weight drawn above are kept.
            if ((c.kind == kPointMasses && i % 10 == 0) || c.kind == kOnlyPointMasses) var[i] = 0.0;
        }
        // The outer probabilities, one in a million at each end, reach the tails of the mixture;
        // the others are typical interval ends and the median.
        const std::vector<double> u = {1e-6, 0.025, 0.5, 0.8, 0.975, 1.0 - 1e-6};
        const std::vector<double> x = mixture_normal_quantiles(w, mean, var, u);
        ASSERT_EQ(x.size(), u.size());
        for (std::size_t k = 0; k < u.size(); ++k) {
            if (c.kind == kPointMasses || c.kind == kOnlyPointMasses) {
                // The distance d is relative for |x| above 1 and absolute below. It is added in
                // long double, where so small a step is less easily lost than in double.
                const long double d = 1e-12L * std::max(1.0L, std::fabs(static_cast<long double>(x[k])));
                // At a jump F may never equal u, so the two sides are checked instead. If F goes
                // from 0.4 to 0.6 at x, then u = 0.5 holds there: 0.4 just below and 0.6 just
                // above.
                EXPECT_LE(mixture_cdf(w, mean, var, x[k] - d), u[k] + 1e-12) << c.name << ", u = " << u[k];
                EXPECT_GE(mixture_cdf(w, mean, var, x[k] + d), u[k] - 1e-12) << c.name << ", u = " << u[k];
            } else {
                EXPECT_LE(std::fabs(mixture_cdf(w, mean, var, x[k]) - u[k]), 1e-12L) << c.name << ", u = " << u[k];
            }
        }
    }
}

// What has no quantile is NaN: a mean or variance that is not finite, no positive weight, a
// probability outside (0, 1).
TEST(MixtureNormalQuantile, NotANumberWithoutAQuantile) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> w, mean, var;
        double u;
    };
    const Case cases[] = {{{1.0, 1.0}, {0.0, inf}, {1.0, 1.0}, 0.5}, {{1.0, 1.0}, {0.0, 1.0}, {nan, 1.0}, 0.5},
                          {{0.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}, 0.5},  {{1.0}, {0.0}, {1.0}, 0.0},
                          {{1.0}, {0.0}, {1.0}, 1.0},                 {{1.0}, {0.0}, {1.0}, nan}};
    for (const Case& c : cases) EXPECT_TRUE(std::isnan(mixture_normal_quantile(c.w, c.mean, c.var, c.u))) << c.u;
}

TEST(NormalQuantile, AgreesWithBoost) {
    const boost::math::normal n01;
    // The quantile at u = 0.5 is 0, where a relative tolerance would demand an exact match, so the
    // tolerance is absolute up to |z| = 1.
    for (double u : {1e-6, 0.001, 0.025, 0.3, 0.5, 0.7, 0.95, 0.975, 0.995, 0.999999})
        EXPECT_NEAR(normal_quantile(u), boost::math::quantile(n01, u), 1e-12 * std::max(1.0, std::fabs(boost::math::quantile(n01, u)))) << u;
}

// ---- Resampling --------------------------------------------------------------------------

TEST(ResampleDraws, SystematicCountsAreTheFloorOrCeilingOfTheExpectedCounts) {
    // These weights sum to 1, so the expected counts in 40 draws are simply 40 w: 4, 0, 14, 2 and
    // 20, up to rounding.
    const std::vector<double> w = {0.1, 0.0, 0.35, 0.05, 0.5};
    for (std::uint64_t seed : {1u, 2u, 3u, 99u}) {
        const std::vector<int> idx = resample_draws(w, 40, seed);
        ASSERT_EQ(idx.size(), 40u);
        std::vector<int> count(w.size(), 0);
        // The result holds indices into the weights, one per draw, not counts.
        for (int i : idx) ++count[static_cast<std::size_t>(i)];
        for (std::size_t i = 0; i < w.size(); ++i) {
            const double expected = 40.0 * w[i];
            // Systematic resampling keeps each count within one of its expectation, a far tighter
            // bound than independent draws would meet. The 1e-9 only absorbs rounding.
            EXPECT_GE(count[i], std::floor(expected) - 1e-9) << i;
            EXPECT_LE(count[i], std::ceil(expected) + 1e-9) << i;
        }
        // A draw of weight 0 is never picked.
        EXPECT_EQ(count[1], 0);
        EXPECT_EQ(idx, resample_draws(w, 40, seed)) << "a seed fixes the resample";
    }
}

TEST(ResampleDraws, MultinomialFrequenciesFollowTheWeights) {
    const std::vector<double> w = {2.0, 0.0, 6.0, 2.0};
    const int n = 100000;
    // The last argument turns systematic resampling off; draws are then independent, and the
    // counts vary like binomial ones.
    const std::vector<int> idx = resample_draws(w, n, 7, false);
    std::vector<int> count(w.size(), 0);
    for (int i : idx) ++count[static_cast<std::size_t>(i)];
    EXPECT_EQ(count[1], 0);
    for (std::size_t i : {0u, 2u, 3u}) {
        // The weights sum to 10, so the shares are 0.2, 0.6 and 0.2.
        const double p = w[i] / 10.0;
        // Five binomial standard deviations: for p = 0.2 the count is 20000 give or take 632, for
        // p = 0.6 it is 60000 give or take 775.
        EXPECT_NEAR(count[i], n * p, 5.0 * std::sqrt(n * p * (1 - p))) << i;
    }
    // Independent draws also come back in increasing index order, so equal indices are next to
    // each other.
    EXPECT_TRUE(std::is_sorted(idx.begin(), idx.end()));
}

TEST(ResampleDraws, RefusesWeightsThatAreNotAProbability) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(resample_draws({0.0, 0.0}, 5, 1), AnalysisError);
    // The sum is still positive at 0.5, so checking the total alone would not catch this: each
    // weight has to be looked at.
    EXPECT_THROW(resample_draws({1.0, -0.5}, 5, 1), AnalysisError);
    EXPECT_THROW(resample_draws({1.0, nan}, 5, 1), AnalysisError);
}

// ---- Mode-based inference against metafor ---------------------------------------------------

// metafor::rma.mv(yi, V, mods, random = ~ outcome | trial, struct = "UN", method = "REML") on
// dat.berkey1998 (validation/summaries/metafor_berkey1998.R). metafor orders the outcomes AL,
// PD; the values below are in this system's order PD, AL.
struct MetaforCase {
    const char* name;
    bool year_slope;  // add (year - 1983) as a covariate
    double tolerance;  // relative; metafor's optimiser stops earlier in the larger model
    // The coefficients run outcome by outcome, with the covariates inside: with the year slope, PD
    // intercept, PD year, AL intercept, AL year.
    std::vector<double> gamma, se, ci_lb, ci_ub, pval;  // PD..., AL... coefficients
    double q, q_df, q_p;
    std::vector<double> tau;
    double rho;
    // The ci bounds are for the mean effect; the pi bounds, for the effect in a new trial, add the
    // variance between trials. For PD in the first case, 1.96 * sqrt(0.0588^2 + 0.1083^2) =
    // 0.2416, half the distance from 0.1118 to 0.5950.
    std::vector<double> pred, pred_se, ci_lb_pred, ci_ub_pred, pi_lb, pi_ub;
};

void PrintTo(const MetaforCase& c, std::ostream* os) { *os << c.name; }

Dataset berkey(bool year_slope) {
    Dataset d = kavrel_test::periodontal_dataset();
    if (!year_slope) return d;
    const double year[] = {1983, 1982, 1979, 1987, 1988};
    // The covariate count, the design values and the names describe one design, so all three
    // change together.
    d.dims.ncov = 2;
    d.x.clear();
    // One row per trial, an intercept and the centred year: (1, 0), (1, -1), (1, -4), (1, 4), (1,
    // 5). Centring at 1983 makes the intercept the effect in that year.
    for (double t : year) d.x.insert(d.x.end(), {1.0, t - 1983.0});
    d.covariate_names = {"(intercept)", "year"};
    return d;
}

class ModeInferenceMatchesMetafor : public ::testing::TestWithParam<MetaforCase> {};

TEST_P(ModeInferenceMatchesMetafor, WaldIntervalsQTestTauRhoAndPrediction) {
    const MetaforCase& c = GetParam();
    const Dataset d = berkey(c.year_slope);
    const StandardizedData s = standardize(d, default_prior_scale(d));
    const ModeResult mode = find_mode(s, 3.0, 1e-13, 100000);  // nu = r + 1: REML
    // The comparisons below hold only at the converged mode, so the test stops here without one.
    ASSERT_TRUE(mode.converged);
    Prediction pred;
    // One value per covariate of the model, intercept included. With the slope, {1, 0} asks for
    // the year 1983, so the predicted means equal the two intercepts.
    pred.covariates = c.year_slope ? std::vector<double>{1.0, 0.0} : std::vector<double>{1.0};
    // Reads the covariates from pred and fills in its mode_ fields, which the last loop compares,
    // so the covariates must be set before this call.
    const ModeInference mi = infer_at_mode(s, mode, 0.95, 0, pred);
    // Relative to the value, or to the outcome's scale (0.1) for a bound near zero; p-values
    // move by about z^2 times the relative change of the estimates.
    const auto near = [&](double got, double want, const char* what) {
        // The floor matters for the year slope 0.00486: at tolerance 2e-5 it allows an error of
        // 2e-6 instead of 1e-7.
        EXPECT_NEAR(got, want, c.tolerance * std::max(std::fabs(want), 0.1)) << what;
    };
    const auto near_p = [&](double got, double want) {
        // The factor 100 covers z^2 for these coefficients: the PD intercept has z = 0.3534 /
        // 0.0588 = 6.0, so z^2 is 36.
        EXPECT_NEAR(got, want, 100.0 * c.tolerance * want) << "pval";
    };
    for (std::size_t k = 0; k < c.gamma.size(); ++k) {
        near(mode.gamma[k], c.gamma[k], "gamma");
        near(mode.gamma_se[k], c.se[k], "se");
        near(mi.gamma_lower[k], c.ci_lb[k], "ci.lb");
        near(mi.gamma_upper[k], c.ci_ub[k], "ci.ub");
        near_p(mi.gamma_pvalue[k], c.pval[k]);
    }
    EXPECT_NEAR(mi.q_stat, c.q, 1e-11 * c.q) << "Q_E does not depend on A";
    // Five trials with two outcomes give 10 observations. Less 2 coefficients that leaves 8, less
    // 4 it leaves 6.
    EXPECT_EQ(mi.q_df, c.q_df);
    EXPECT_NEAR(mi.q_pvalue, c.q_p, 1e-9 * c.q_p);
    for (int i = 0; i < 2; ++i) near(mi.tau[static_cast<std::size_t>(i)], c.tau[static_cast<std::size_t>(i)], "tau");
    // The 2 x 2 correlation matrix is stored flat, with the diagonal at 0 and 3, so entries 1 and
    // 2 are both rho.
    near(mi.corr[2], c.rho, "rho");
    near(mi.corr[1], c.rho, "rho (symmetric)");
    for (std::size_t i = 0; i < 2; ++i) {
        near(pred.mode_mean[i], c.pred[i], "pred");
        near(pred.mode_se[i], c.pred_se[i], "pred se");
        near(pred.mode_ci_lower[i], c.ci_lb_pred[i], "pred ci.lb");
        near(pred.mode_ci_upper[i], c.ci_ub_pred[i], "pred ci.ub");
        near(pred.mode_pi_lower[i], c.pi_lb[i], "pi.lb");
        near(pred.mode_pi_upper[i], c.pi_ub[i], "pi.ub");
    }
}

// The prediction rows repeat the intercept estimates and their intervals, because both predictions
// are made where the intercept is the only covariate that is not zero. Only the pi rows bring new
// numbers.
INSTANTIATE_TEST_SUITE_P(
    Berkey1998, ModeInferenceMatchesMetafor,
    ::testing::Values(
        MetaforCase{"intercepts", false, 1e-6,
                    {0.353428163136241, -0.339215168135026},
                    {0.0588486366134716, 0.0879051514010305},
                    {0.238086954834551, -0.511506098936586},
                    {0.46876937143793, -0.166924237333465},
                    {1.90490081033227e-09, 0.000113909239628928},
                    128.226716212968, 8, 6.59313133228898e-24,
                    {0.108319104219379, 0.180696832828127},
                    0.60879905209253,
                    {0.353428163136241, -0.339215168135026},
                    {0.0588486366134716, 0.0879051514010305},
                    {0.238086954834551, -0.511506098936586},
                    {0.46876937143793, -0.166924237333465},
                    {0.111817858019981, -0.733058999632012},
                    {0.595038468252501, 0.0546286633619605}},
        MetaforCase{"year_slopes", true, 2e-5,
                    {0.358756918554871, 0.00486148351301302, -0.335736768103898, -0.0115366558743584},
                    {0.0734500295372826, 0.0218510547102961, 0.0979978716738698, 0.029963473071725},
                    {0.214797505998394, -0.0379657967433816, -0.527809067146261, -0.0702639839466752},
                    {0.502716331111348, 0.0476887637694076, -0.143664469061535, 0.0471906721979584},
                    {1.03761522737956e-06, 0.823938072842594, 0.000612631063257303, 0.700219643701608},
                    125.755707202839, 6, 1.00524565015802e-24,
                    {0.142991685326762, 0.202131427314484},
                    0.561385030504917,
                    {0.358756918554871, -0.335736768103898},
                    {0.0734500295372826, 0.0979978716738698},
                    {0.214797505998394, -0.527809067146261},
                    {0.502716331111348, -0.143664469061535},
                    {0.0436868165493854, -0.776012464310426},
                    {0.673827020560356, 0.104538928102629}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The analysis and its reports ----------------------------------------------------------

AnalysisOptions with_draws(int draws, int seed = 1) {
    AnalysisOptions o;
    o.draws = draws;
    o.seed = seed;
    return o;
}

TEST(SummarizeDraws, DrawsOnTheOriginalScaleReproduceTheReportedMoments) {
    const Dataset d = kavrel_test::periodontal_dataset();
    AnalysisOptions o = with_draws(3000);
    // The gamma draws are kept only on request, and the size check below needs them.
    o.draw_gamma = true;
    const AnalysisResult res = run_analysis(d, o);
    const PosteriorDraws& dr = res.draws;
    ASSERT_EQ(dr.ndraw, 3000);
    ASSERT_EQ(dr.bgvar.size(), 4u * 3000u);
    ASSERT_EQ(dr.gamma.size(), 2u * 3000u);
    // The returned weights already sum to 1, so the weighted sums below need no division.
    EXPECT_NEAR(std::accumulate(dr.weight.begin(), dr.weight.end(), 0.0), 1.0, 1e-12);
    // The weighted mean of the returned A_m is the posterior mean of A, the weighted mean of
    // tau and rho their reported means.
    for (int e = 0; e < 4; ++e) {
        double mean = 0.0;
        // Draw m takes the four consecutive entries from 4 m on, so 4 m + e is entry e of its
        // matrix.
        for (int m = 0; m < dr.ndraw; ++m) mean += dr.weight[static_cast<std::size_t>(m)] * dr.bgvar[static_cast<std::size_t>(4 * m + e)];
        EXPECT_NEAR(mean, res.posterior.bgvar_mean[static_cast<std::size_t>(e)], 1e-10 * std::fabs(mean)) << e;
    }
    double tau1 = 0.0, rho = 0.0;
    for (int m = 0; m < dr.ndraw; ++m) {
        const double* a = dr.bgvar.data() + 4 * m;
        // The mean of the square roots, not the square root of the mean variance: the two differ
        // whenever A varies between draws.
        tau1 += dr.weight[static_cast<std::size_t>(m)] * std::sqrt(a[0]);
        // The correlation of one draw: the covariance a[2] over the two SDs, from the diagonal
        // entries a[0] and a[3].
        rho += dr.weight[static_cast<std::size_t>(m)] * a[2] / std::sqrt(a[0] * a[3]);
    }
    EXPECT_NEAR(tau1, res.posterior.tau_mean[0], 1e-12);
    EXPECT_NEAR(rho, res.posterior.corr_mean[2], 1e-12);
    // The gamma draws have the posterior mean of gamma, within their Monte Carlo error.
    for (int c = 0; c < 2; ++c) {
        std::vector<double> g;
        for (int m = 0; m < dr.ndraw; ++m) g.push_back(dr.gamma[static_cast<std::size_t>(2 * m + c)]);
        double mean = 0.0;
        for (int m = 0; m < dr.ndraw; ++m) mean += dr.weight[static_cast<std::size_t>(m)] * g[static_cast<std::size_t>(m)];
        // The gamma draws add noise of their own to the weighted mean, so the match is
        // statistical, within five Monte Carlo standard errors, unlike the near-exact ones for A,
        // tau and rho.
        EXPECT_NEAR(mean, res.posterior.gamma_mean[static_cast<std::size_t>(c)], 5.0 * is_mean_mcse(dr.weight, g)) << c;
    }
    // Intervals bracket their medians; the interval of rho lies in [-1, 1].
    const auto ordered = [](const Quantiles& q) {
        for (std::size_t i = 0; i < q.median.size(); ++i)
            if (!(q.lower[i] <= q.median[i] && q.median[i] <= q.upper[i])) return false;
        return true;
    };
    EXPECT_TRUE(ordered(res.intervals.gamma));
    EXPECT_TRUE(ordered(res.intervals.theta));
    EXPECT_TRUE(ordered(res.intervals.bgvar));
    EXPECT_TRUE(ordered(res.intervals.tau));
    EXPECT_TRUE(ordered(res.intervals.corr));
    EXPECT_TRUE(ordered(res.prediction.posterior));
    EXPECT_GE(res.intervals.corr.lower[2], -1.0);
    EXPECT_LE(res.intervals.corr.upper[2], 1.0);
    // A wider level gives wider intervals around the same median.
    AnalysisOptions o99 = with_draws(3000);
    o99.level = 0.99;
    const AnalysisResult wide = run_analysis(d, o99);
    for (int c = 0; c < 2; ++c) {
        // The same data, draw count and seed give the same mixture, so only the bounds may move.
        // This run leaves draw_gamma off, so the equality also shows that asking for gamma draws
        // does not disturb the medians.
        EXPECT_DOUBLE_EQ(wide.intervals.gamma.median[static_cast<std::size_t>(c)], res.intervals.gamma.median[static_cast<std::size_t>(c)]);
        EXPECT_LT(wide.intervals.gamma.lower[static_cast<std::size_t>(c)], res.intervals.gamma.lower[static_cast<std::size_t>(c)]);
        EXPECT_GT(wide.intervals.gamma.upper[static_cast<std::size_t>(c)], res.intervals.gamma.upper[static_cast<std::size_t>(c)]);
    }
}

// Every draw's conditional moments and every component's quantiles are computed on their own,
// so threads change no bit of the summaries (the weighting's threads leave the log weights
// bit-identical too).
TEST(SummarizeDraws, ThreadsChangeNoBit) {
    const Dataset d = kavrel_test::bivariate_dataset();
    AnalysisOptions one = with_draws(3000, 4);
    one.draw_gamma = true;
    // A copy of the first options, so that the number of threads is the only difference.
    AnalysisOptions three = one;
    three.threads = 3;
    const AnalysisResult a = run_analysis(d, one), b = run_analysis(d, three);
    const auto same = [](const Quantiles& x, const Quantiles& y) {
        // Exact comparison of whole vectors. A NaN in either would also fail, as it equals
        // nothing.
        return x.median == y.median && x.lower == y.lower && x.upper == y.upper;
    };
    EXPECT_TRUE(same(a.intervals.gamma, b.intervals.gamma));
    EXPECT_TRUE(same(a.intervals.theta, b.intervals.theta));
    EXPECT_TRUE(same(a.intervals.bgvar, b.intervals.bgvar));
    EXPECT_TRUE(same(a.intervals.corr, b.intervals.corr));
    EXPECT_TRUE(same(a.prediction.posterior, b.prediction.posterior));
    EXPECT_EQ(a.posterior.theta_mean_mcse, b.posterior.theta_mean_mcse);
    // The random gamma draws must match too, so they may not depend on which thread handles which
    // draw.
    EXPECT_EQ(a.draws.gamma, b.draws.gamma);
    EXPECT_EQ(a.draws.bgvar, b.draws.bgvar);
}

// The summaries report their progress as the groups are done, from 0 to 1, on one thread
// (on several only before and after the groups' pass, from the calling thread), and watching
// them changes no number.
TEST(SummarizeDraws, ReportProgressGroupByGroupWithoutChangingANumber) {
    const Dataset d = kavrel_test::bivariate_dataset();
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        AnalysisOptions o = with_draws(2000, 4);
        o.threads = threads;
        std::vector<double> seen;
        const AnalysisResult watched = run_analysis(d, o, [&](const char* stage, double f) {
            // The callback is called for other stages as well; only the fractions of the summaries
            // are kept.
            if (std::strcmp(stage, "summaries") == 0) seen.push_back(f);
        });
        // The same options without a callback, as the reference for the numbers compared at the
        // end.
        const AnalysisResult plain = run_analysis(d, o);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.front(), 0.0);
        EXPECT_EQ(seen.back(), 1.0);
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        if (threads == 1) {
            // One call for each group besides the first, at 0, and the last, at 1.
            EXPECT_EQ(seen.size(), static_cast<std::size_t>(d.dims.ngroup) + 2);
        } else {
            EXPECT_EQ(seen, (std::vector<double>{0.0, 1.0}));
        }
        EXPECT_EQ(watched.intervals.theta.lower, plain.intervals.theta.lower);
        EXPECT_EQ(watched.posterior.theta_mean_mcse, plain.posterior.theta_mean_mcse);
    }
}

TEST(SummarizeDraws, ThePosteriorPredictionIsWiderThanTheMeanAndNearTheModeBasedOne) {
    const Dataset d = kavrel_test::periodontal_dataset();
    const AnalysisResult res = run_analysis(d, with_draws(4000));
    const Prediction& p = res.prediction;
    // No covariates were given, so the prediction takes the intercept alone.
    ASSERT_EQ(p.covariates, std::vector<double>{1.0});
    for (std::size_t i = 0; i < 2; ++i) {
        // The predicted effect has the mean of gamma, and spreads by A besides.
        EXPECT_NEAR(p.mean[i], res.posterior.gamma_mean[i], 1e-9);
        // The posterior prediction interval must contain that of gamma strictly, on both sides,
        // and the next two checks ask the same of the intervals at the mode.
        EXPECT_LT(p.posterior.lower[i], res.intervals.gamma.lower[i]);
        EXPECT_GT(p.posterior.upper[i], res.intervals.gamma.upper[i]);
        EXPECT_LT(p.mode_pi_lower[i], p.mode_ci_lower[i]);
        EXPECT_GT(p.mode_pi_upper[i], p.mode_ci_upper[i]);
    }
}

TEST(RunAnalysisOptions, RefusesALevelOutsideTheUnitIntervalAndWrongPredictionCovariates) {
    const Dataset d = kavrel_test::periodontal_dataset();
    // Both ends are refused, so is a level written as a percentage, and NaN, which a test such as
    // level <= 0 would let through.
    for (double level : {0.0, 1.0, -0.5, 95.0, std::numeric_limits<double>::quiet_NaN()}) {
        AnalysisOptions o = with_draws(10);
        o.level = level;
        EXPECT_THROW(run_analysis(d, o), AnalysisError) << level;
    }
    AnalysisOptions o = with_draws(10);
    // Two values for a model with one covariate: the count is wrong.
    o.predict_covariates = std::vector<double>{1.0, 2.0};
    EXPECT_THROW(run_analysis(d, o), AnalysisError);
    // Here the count is right and the value itself is refused.
    o.predict_covariates = std::vector<double>{std::numeric_limits<double>::infinity()};
    EXPECT_THROW(run_analysis(d, o), AnalysisError);
}

// High heterogeneity with the prior-centred proposal: the weights collapse onto few draws,
// and the report must say so instead of printing the summaries as a posterior.
Dataset high_heterogeneity() {
    std::vector<double> y, v;
    for (int j = 0; j < 12; ++j) {
        y.push_back(3.0 * std::sin(1.7 * j));
        // The second outcome contains half of a sine of the first, so the two are related across
        // trials.
        y.push_back(2.5 * std::cos(1.3 * j) + 0.5 * std::sin(1.7 * j));
        // The four entries of each trial's symmetric sampling covariance. An SD of 0.1 stands
        // against effects that swing between about -3 and 3, so the variance between trials is
        // hundreds of times larger.
        v.insert(v.end(), {0.01, 0.002, 0.002, 0.012});
    }
    return Dataset::intercept_only(2, 12, y, v);
}

TEST(Reports, AnUnreliablePosteriorIsFlaggedInTextAndJson) {
    Dataset d = high_heterogeneity();
    // The prior-centred proposal misses a posterior this far from A = 0 (the default one,
    // centred on the posterior, finds it).
    AnalysisOptions prior_centred = with_draws(2000);
    prior_centred.proposal = "prior-legacy";
    const AnalysisResult res = run_analysis(d, prior_centred);
    // The report can only be tested for its warning if this run really is unreliable, so the test
    // stops here if it is not.
    ASSERT_FALSE(res.diagnostics.reliable) << "ESS " << res.diagnostics.ess << ", k " << res.diagnostics.pareto_k;
    ReportContext ctx;
    std::ostringstream text, json;
    write_text_report(text, d, res, ctx);
    write_json_report(json, d, res, ctx);
    EXPECT_NE(text.str().find("UNRELIABLE"), std::string::npos);
    EXPECT_NE(json.str().find("\"reliable\": false"), std::string::npos);
    EXPECT_NE(json.str().find("\"pareto_k\": "), std::string::npos);

    const Dataset good = kavrel_test::periodontal_dataset();
    const AnalysisResult ok = run_analysis(good, with_draws(2000));
    // The counterpart: a reliable run must not carry the warning, so a report that always printed
    // it would fail.
    ASSERT_TRUE(ok.diagnostics.reliable);
    std::ostringstream text_ok, json_ok;
    write_text_report(text_ok, good, ok, ctx);
    write_json_report(json_ok, good, ok, ctx);
    EXPECT_EQ(text_ok.str().find("UNRELIABLE"), std::string::npos);
    EXPECT_NE(json_ok.str().find("\"reliable\": true"), std::string::npos);
    // Draws appear in the JSON only when asked.
    EXPECT_EQ(json_ok.str().find("\"draws\": {"), std::string::npos);
    // The same context is reused, so this has to come after the check that the draws are absent by
    // default.
    ctx.include_draws = true;
    std::ostringstream with;
    write_json_report(with, good, ok, ctx);
    EXPECT_NE(with.str().find("\"draws\": {"), std::string::npos);
}

// The C interface finds every summary by name, with its shape; the gamma draws only when asked.
TEST(EngineNames, SummariesAreFoundByNameWithTheirShapes) {
    const Dataset d = kavrel_test::periodontal_dataset();
    kavrel_error err{};
    kavrel_dataset* data = nullptr;
    // Two outcomes, one covariate and five trials; the three null pointers leave optional inputs
    // out.
    ASSERT_EQ(kavrel_dataset_from_arrays(2, 1, 5, d.y.data(), d.v.data(), d.x.data(), nullptr, nullptr,
                                         nullptr, &data, &err), KAVREL_OK) << err.message;
    for (bool gamma : {false, true}) {
        // New options for each pass, so that draw-gamma is set only in the second.
        kavrel_options* opt = kavrel_options_new();
        // Values are passed as text whatever their type; draw-gamma below is a switch and takes an
        // empty string.
        ASSERT_EQ(kavrel_options_set(opt, "draws", "400", &err), KAVREL_OK);
        ASSERT_EQ(kavrel_options_set(opt, "level", "0.9", &err), KAVREL_OK);
        if (gamma) {
            ASSERT_EQ(kavrel_options_set(opt, "draw-gamma", "", &err), KAVREL_OK);
        }
        kavrel_fit* fit = nullptr;
        ASSERT_EQ(kavrel_fit_run(data, opt, nullptr, nullptr, &fit, &err), KAVREL_OK) << err.message;
        const struct {
            const char* name;
            std::vector<int> dims;
        } arrays[] = {{"intervals.theta.lower", {2, 5}}, {"intervals.corr.median", {2, 2}},
                      {"posterior.gamma_mean_mcse", {2}}, {"prediction.mode_pi_upper", {2}},
                      {"mode_inference.gamma_pvalue", {2}}, {"draws.bgvar", {2, 2, 400}},
                      {"draws.weight", {400}}};
        for (const auto& a : arrays) {
            const double* v = nullptr;
            // Room for three dimensions, the most any array here has: draws.bgvar is 2 x 2 x 400.
            int ndim = 0, dims[3] = {0, 0, 0};
            ASSERT_EQ(kavrel_fit_array(fit, a.name, &v, &ndim, dims, &err), KAVREL_OK) << a.name;
            // Only the first ndim entries of dims belong to the array, so just those are compared.
            EXPECT_EQ(std::vector<int>(dims, dims + ndim), a.dims) << a.name;
        }
        const double* v = nullptr;
        int ndim = 0, dims[3] = {0, 0, 0};
        // Without the option the name is reported as not found, instead of returning an empty
        // array.
        EXPECT_EQ(kavrel_fit_array(fit, "draws.gamma", &v, &ndim, dims, &err),
                  gamma ? KAVREL_OK : KAVREL_ERROR_NOT_FOUND);
        double level = 0.0, q = 0.0, k = 0.0;
        ASSERT_EQ(kavrel_fit_scalar(fit, "intervals.level", &level, &err), KAVREL_OK);
        ASSERT_EQ(kavrel_fit_scalar(fit, "mode_inference.q_stat", &q, &err), KAVREL_OK);
        ASSERT_EQ(kavrel_fit_scalar(fit, "diagnostics.pareto_k", &k, &err), KAVREL_OK);
        EXPECT_EQ(level, 0.9);
        // The same Q as in the metafor comparison for intercepts only; it does not depend on the
        // draws, so 400 are enough.
        EXPECT_NEAR(q, 128.226716212968, 1e-9);
        EXPECT_LT(k, 0.7);
        // Each pass frees its own fit and options, while the dataset is used by both and is freed
        // after the loop.
        kavrel_fit_free(fit);
        kavrel_options_free(opt);
    }
    kavrel_dataset_free(data);
}

}  // namespace
