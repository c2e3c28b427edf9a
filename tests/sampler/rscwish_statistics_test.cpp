// rscwish_: the laws of the draws, with fixed seeds. Unrestricted draws against the moments of
// Wishart(nu, I) and the Bartlett factor's chi-square and normal laws; restricted draws
// against the constraint and against whole-candidate rejection.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/normal.hpp>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>
#include <vector>

#include "kavrel/kavrel.h"
#include "rscwish_frame.hpp"
#include "sampler_support.hpp"

namespace {

using sampler_test::chi_square_cdf;
using sampler_test::SamplerFrame;
using sampler_test::SamplerSetup;

Eigen::MatrixXd draw(const SamplerFrame& f, int n) {
    const int r = f.setup.r;
    Eigen::MatrixXd w(r, r);
    for (int j = 1; j <= r; ++j)
        for (int i = 1; i <= r; ++i) w(i - 1, j - 1) = f.w(i, j, n);
    return w;
}

// Upper-tail probability of Pearson's statistic over equiprobable bins of `cdf`.
template <class Cdf>
double goodness_of_fit(const std::vector<double>& sample, Cdf law_cdf, int bins) {
    std::vector<double> counts(bins, 0.0);
    for (double x : sample) {
        const int b = std::min(bins - 1, static_cast<int>(law_cdf(x) * bins));
        counts[b] += 1.0;
    }
    const double expected = static_cast<double>(sample.size()) / bins;
    double statistic = 0.0;
    for (double o : counts) statistic += (o - expected) * (o - expected) / expected;
    return boost::math::cdf(
        boost::math::complement(boost::math::chi_squared_distribution<double>(bins - 1), statistic));
}

constexpr double kSigmas = 5.0;

TEST(RscwishLaw, UnrestrictedDrawsHaveWishartMoments) {
    const double nu = 7.0;
    const int r = 3, m = 20000;
    SamplerFrame f(SamplerSetup{r, m, nu, {0, 0, 0}, {1, 1, 1}});
    f.run(-13579);
    ASSERT_EQ(f.ntry, m);
    for (int i = 1; i <= r; ++i) {
        for (int j = 1; j <= i; ++j) {
            double sum = 0.0, sum2 = 0.0;
            for (int n = 1; n <= m; ++n) {
                sum += f.w(i, j, n);
                sum2 += f.w(i, j, n) * f.w(i, j, n);
            }
            const double mean = sum / m;
            const double variance = (sum2 - m * mean * mean) / (m - 1);
            const bool diagonal = i == j;
            const double want_mean = diagonal ? nu : 0.0;
            const double want_variance = diagonal ? 2 * nu : nu;
            // Standard errors from the fourth central moments: 12 nu (nu + 4) for chi-square
            // (nu), 3 nu^2 + 6 nu for a sum of nu products of independent normals.
            const double mean_se = std::sqrt(want_variance / m);
            const double variance_se =
                std::sqrt((diagonal ? 8 * nu * nu + 48 * nu : 2 * nu * nu + 6 * nu) / m);
            EXPECT_NEAR(mean, want_mean, kSigmas * mean_se) << i << "," << j;
            EXPECT_NEAR(variance, want_variance, kSigmas * variance_se) << i << "," << j;
        }
    }
}

// The Cholesky factor of each draw is its Bartlett factor: T(k, k)^2 ~ chi-square(nu - k + 1)
// and T(k, j), j < k, standard normal.
TEST(RscwishLaw, BartlettFactorHasChiSquareDiagonalAndNormalEntries) {
    const double nu = 6.0;
    const int r = 4, m = 20000;
    SamplerFrame f(SamplerSetup{r, m, nu, {0, 0, 0, 0}, {1, 1, 1, 1}});
    f.run(-24680);
    std::vector<std::vector<double>> diagonal(r), below(r);
    for (int n = 1; n <= m; ++n) {
        const Eigen::MatrixXd t = draw(f, n).llt().matrixL();
        for (int k = 0; k < r; ++k) {
            diagonal[k].push_back(t(k, k) * t(k, k));
            if (k > 0) below[k].push_back(t(k, 0));
        }
    }
    const boost::math::normal_distribution<double> normal;
    for (int k = 0; k < r; ++k) {
        const boost::math::chi_squared_distribution<double> law(nu - k);
        EXPECT_GT(goodness_of_fit(diagonal[k], [&](auto x) { return cdf(law, x); }, 20), 1e-4)
            << "T(" << k + 1 << "," << k + 1 << ")^2";
        if (k > 0) {
            EXPECT_GT(goodness_of_fit(below[k], [&](auto x) { return cdf(normal, x); }, 20),
                      1e-4)
                << "T(" << k + 1 << ",1)";
        }
    }
}

SamplerSetup unit_bounds(int m) {
    const double nu = 4.0;
    // Row 1 is never tested: its cap keeps W(1, 1) below 1 even after the quantile's relative
    // bisection tolerance of 3e-7.
    const double p1 = chi_square_cdf(nu, 1.0 - 1e-6), p = chi_square_cdf(nu, 1.0);
    return {3, m, nu, {1, 1, 1}, {p1, p, p}};
}

TEST(RscwishLaw, AcceptedDrawsSatisfyTheConstraintAndCountersAddUp) {
    const SamplerSetup s = unit_bounds(3000);
    SamplerFrame f(s);
    f.nreject = {11, 22, 33};
    f.run(-8642);
    const int r = s.r;
    for (int n = 1; n <= s.m; ++n) {
        const Eigen::MatrixXd w = draw(f, n);
        for (int k = 0; k < r; ++k) ASSERT_LE(w(k, k), 1.0 + 3e-7) << "draw " << n;
        const Eigen::MatrixXd gap = Eigen::MatrixXd::Identity(r, r) - w;
        ASSERT_GE(Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(gap).eigenvalues().minCoeff(),
                  -1e-12)
            << "draw " << n;
    }
    const std::vector<int> rejected = {f.nreject[0] - 11, f.nreject[1] - 22, f.nreject[2] - 33};
    EXPECT_EQ(rejected[0], 0);
    EXPECT_GT(rejected[1], 0);
    EXPECT_GT(rejected[2], 0);
    EXPECT_EQ(rejected[0] + rejected[1] + rejected[2], f.ntry - s.m);
    EXPECT_EQ(f.nrowdraw, s.m * r + rejected[1] * 2 + rejected[2] * 3);
    EXPECT_EQ(f.nnormal, s.m * 3 + rejected[1] * 1 + rejected[2] * 3);
}

// Abandoning a candidate at its first failing row gives the law of rejecting whole
// candidates: compare with candidates drawn untested and rejected afterwards.
TEST(RscwishLaw, EarlyRejectionMatchesWholeCandidateRejection) {
    const int m = 6000;
    SamplerFrame early(unit_bounds(m));
    early.run(-1111);

    SamplerSetup untested = unit_bounds(4 * m);
    untested.c = {1, 0, 0};
    SamplerFrame whole(untested);
    whole.run(-2222);
    const int r = untested.r;
    std::vector<Eigen::MatrixXd> kept;
    for (int n = 1; n <= untested.m; ++n) {
        const Eigen::MatrixXd w = draw(whole, n);
        const Eigen::MatrixXd gap = Eigen::MatrixXd::Identity(r, r) - w;
        if (Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(gap).eigenvalues().minCoeff() >= 0)
            kept.push_back(w);
    }
    ASSERT_GT(kept.size(), 1000u);

    for (int i = 0; i < r; ++i) {
        for (int j = 0; j <= i; ++j) {
            auto moments = [&](auto get, int count) {
                double sum = 0, sum2 = 0;
                for (int n = 0; n < count; ++n) {
                    sum += get(n);
                    sum2 += get(n) * get(n);
                }
                const double mean = sum / count;
                return std::pair{mean, (sum2 - count * mean * mean) / (count - 1)};
            };
            const auto [mean_a, var_a] =
                moments([&](int n) { return early.w(i + 1, j + 1, n + 1); }, m);
            const auto [mean_b, var_b] =
                moments([&](int n) { return kept[n](i, j); }, static_cast<int>(kept.size()));
            const double se = std::sqrt(var_a / m + var_b / static_cast<double>(kept.size()));
            EXPECT_NEAR(mean_a, mean_b, kSigmas * se) << i + 1 << "," << j + 1;
        }
    }
    // The acceptance rates agree as well.
    const double rate_early = static_cast<double>(m) / early.ntry;
    const double rate_whole = static_cast<double>(kept.size()) / untested.m;
    const double rate_se = std::sqrt(rate_whole * (1 - rate_whole) / untested.m +
                                     rate_early * (1 - rate_early) / early.ntry);
    EXPECT_NEAR(rate_early, rate_whole, kSigmas * rate_se);
}

}  // namespace
