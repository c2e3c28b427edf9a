// The matrix Beta family of W (host/src/matrix_beta.hpp): r = 1 against Boost's Beta
// distribution, moments at r = 2 and 3 against the Wishart construction's, the normalised
// density integrating to 1 by quadrature at r = 2, draws that never leave 0 < W < I, the seed
// fixing every draw, the moment match and the weighted fit recovering known members.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/math/distributions/beta.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>
#include <boost/math/quadrature/tanh_sinh.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "matrix_beta.hpp"
#include "matrix_support.hpp"

namespace kh = kavrel::host;

namespace {

std::vector<double> draw(kh::MatrixBeta& q, int n, int seed) {
    kh::clear_saved_normal_deviate();
    int state = -seed;
    std::vector<double> out(std::size_t(q.order()) * q.order() * n);
    q.draw(n, &state, out.data());
    return out;
}

// Kolmogorov-Smirnov distance of sorted draws from a CDF.
template <class F>
double ks_distance(std::vector<double> x, F cdf) {
    std::sort(x.begin(), x.end());
    double d = 0.0;
    const double n = double(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double f = cdf(x[i]);
        d = std::max({d, std::abs(f - i / n), std::abs(f - (i + 1) / n)});
    }
    return d;
}

struct ScalarCase {
    double a, b, scale;
};

// r = 1: W = X / (X + Y) with X ~ chi2(a), Y ~ s chi2(b), the Beta(a/2, b/2) law at s = 1
// (Boost's CDF and density); for s != 1 the draws against the CDF integrated from the density,
// which also integrates to 1.
TEST(MatrixBeta, OneOutcomeFollowsTheBetaLaw) {
    const ScalarCase cases[] = {{1.0, 2.0, 1.0}, {0.3, 0.7, 1.0}, {7.5, 2.0, 1.0}, {40.0, 1.2, 1.0},
                                {3.0, 5.0, 0.05}, {2.5, 30.0, 20.0}, {0.6, 0.6, 3.0}};
    const int n = 20000;
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE("a = " + std::to_string(c.a) + ", b = " + std::to_string(c.b) +
                     ", s = " + std::to_string(c.scale));
        kh::MatrixBetaParams p{c.a, c.b, {}};
        if (c.scale != 1.0) p.scale = {c.scale};
        kh::MatrixBeta q(1, p);
        const std::vector<double> w = draw(q, n, 7);
        const boost::math::beta_distribution<double> beta(c.a / 2, c.b / 2);
        // The CDF: Boost's for s = 1, else the density integrated on 2000 cells (denser at both
        // ends, each by tanh-sinh) and interpolated linearly between the cell edges.
        const int cells = 2000;
        std::vector<double> edge(cells + 1), cum(cells + 1, 0.0);
        for (int i = 0; i <= cells; ++i) edge[i] = 0.5 - 0.5 * std::cos(M_PI * i / cells);
        boost::math::quadrature::tanh_sinh<double> ts;
        for (int i = 1; i <= cells; ++i)
            cum[i] = cum[i - 1] + ts.integrate(
                                      [&](double t) {
                                          const double l = q.log_density(&t);
                                          return std::isfinite(l) ? std::exp(l) : 0.0;
                                      },
                                      edge[i - 1], edge[i], 1e-12);
        auto cdf = [&](double x) {
            if (c.scale == 1.0) return boost::math::cdf(beta, x);
            const std::size_t i = std::upper_bound(edge.begin(), edge.end(), x) - edge.begin();
            if (i >= edge.size()) return 1.0;
            const double f = (x - edge[i - 1]) / (edge[i] - edge[i - 1]);
            return cum[i - 1] + f * (cum[i] - cum[i - 1]);
        };
        // 1.95 / sqrt(n) is the 0.1% point of the KS distance.
        EXPECT_LT(ks_distance(w, cdf), 1.95 / std::sqrt(double(n)));
        if (c.scale == 1.0) {
            for (double x : {0.01, 0.3, 0.5, 0.9, 0.999})
                EXPECT_NEAR(q.log_density(&x), std::log(boost::math::pdf(beta, x)), 1e-10) << x;
        }
        EXPECT_NEAR(cum.back(), 1.0, 1e-4);
    }
}

// E W = a/(a+b) I; E W_ij W_kl = c1 d_ij d_kl + c2 (d_ik d_jl + d_il d_jk). Every first and
// second moment of the draws against theory, within 5 Monte Carlo standard errors.
TEST(MatrixBeta, MomentsMatchTheWishartConstruction) {
    struct Case {
        int r;
        double a, b;
    } cases[] = {{2, 3.0, 3.0}, {2, 1.5, 8.0}, {3, 12.0, 2.5}, {3, 4.0, 4.0}};
    const int n = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r) + ", a = " + std::to_string(c.a) +
                     ", b = " + std::to_string(c.b));
        const int r = c.r;
        kh::MatrixBeta q(r, {c.a, c.b, {}});
        const std::vector<double> w = draw(q, n, 11);
        const kh::MatrixBetaMoments th = kh::matrix_beta_moments(c.a, c.b);
        auto d = [](int i, int j) { return i == j ? 1.0 : 0.0; };
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < r; ++j) {
                double s = 0, ss = 0;
                for (int m = 0; m < n; ++m) {
                    const double x = w[std::size_t(m) * r * r + i + j * r];
                    s += x;
                    ss += x * x;
                }
                const double mean = s / n, se = std::sqrt((ss / n - mean * mean) / n);
                EXPECT_NEAR(mean, th.mean * d(i, j), 5 * se) << i << "," << j;
                for (int k = 0; k < r; ++k)
                    for (int l = 0; l < r; ++l) {
                        double t = 0, tt = 0;
                        for (int m = 0; m < n; ++m) {
                            const double* wm = w.data() + std::size_t(m) * r * r;
                            const double x = wm[i + j * r] * wm[k + l * r];
                            t += x;
                            tt += x * x;
                        }
                        const double mu = t / n, se2 = std::sqrt((tt / n - mu * mu) / n);
                        const double want = th.c1 * d(i, j) * d(k, l) +
                                            th.c2 * (d(i, k) * d(j, l) + d(i, l) * d(j, k));
                        EXPECT_NEAR(mu, want, 5 * se2) << i << j << k << l;
                    }
            }
    }
}

// With a scale S, A~ = W^-1 - I has mean b S / (a - r - 1): the draws' mean against it.
TEST(MatrixBeta, ScaleMovesTheMeanOfTheBetweenGroupCovariance) {
    const int r = 3, n = 40000;
    const std::vector<double> scale = {2.0, 0.6, -0.3, 0.6, 1.0, 0.2, -0.3, 0.2, 0.5};
    const double a = 14.0, b = 6.0;
    kh::MatrixBeta q(r, {a, b, scale});
    const std::vector<double> w = draw(q, n, 3);
    std::vector<double> sum(9, 0.0), sq(9, 0.0), inv(9);
    for (int m = 0; m < n; ++m) {
        // A~ = W^-1 - I through a Cholesky inverse.
        std::vector<double> l(w.begin() + m * 9, w.begin() + m * 9 + 9);
        ASSERT_TRUE(kh::detail::cholesky_in_place(l.data(), r));
        std::vector<double> li(9, 0.0);
        for (int j = 0; j < r; ++j)
            for (int i = j; i < r; ++i) {
                double s = i == j ? 1.0 : 0.0;
                for (int k = j; k < i; ++k) s -= l[i + k * r] * li[k + j * r];
                li[i + j * r] = s / l[i + i * r];
            }
        for (int j = 0; j < r; ++j)
            for (int i = 0; i < r; ++i) {
                double s = 0;
                for (int k = std::max(i, j); k < r; ++k) s += li[k + i * r] * li[k + j * r];
                inv[i + j * r] = s - (i == j ? 1.0 : 0.0);
            }
        for (int i = 0; i < 9; ++i) {
            sum[i] += inv[i];
            sq[i] += inv[i] * inv[i];
        }
    }
    for (int i = 0; i < 9; ++i) {
        const double mean = sum[i] / n, se = std::sqrt((sq[i] / n - mean * mean) / n);
        EXPECT_NEAR(mean, b * scale[i] / (a - r - 1.0), 5 * se) << i;
    }
}

// r = 2: the normalised density integrates to 1 over 0 < W < I, by nested tanh-sinh
// quadrature (which takes the integrable singularities at the boundary) in (w11, w22, w12):
// for given diagonals, w12 ranges where W and I - W are positive definite.
TEST(MatrixBeta, DensityIntegratesToOneAtTwoOutcomes) {
    struct Case {
        double a, b;
        std::vector<double> scale;
    } cases[] = {{3.0, 3.0, {}}, {6.5, 2.2, {}}, {2.0, 9.0, {}}, {5.0, 4.0, {0.3, 0.1, 0.1, 2.0}},
                 {8.0, 3.0, {4.0, -1.5, -1.5, 1.0}}};
    boost::math::quadrature::tanh_sinh<double> ts;
    for (const Case& c : cases) {
        SCOPED_TRACE("a = " + std::to_string(c.a) + ", b = " + std::to_string(c.b));
        kh::MatrixBeta q(2, {c.a, c.b, c.scale});
        const double total = ts.integrate(
            [&](double w11) {
                return ts.integrate(
                    [&](double w22) {
                        const double lim = std::min(std::sqrt(w11 * w22),
                                                    std::sqrt((1 - w11) * (1 - w22)));
                        return ts.integrate(
                            [&](double w12) {
                                const double w[4] = {w11, w12, w12, w22};
                                const double l = q.log_density(w);
                                return std::isfinite(l) ? std::exp(l) : 0.0;
                            },
                            -lim, lim, 1e-6);
                    },
                    0.0, 1.0, 1e-6);
            },
            0.0, 1.0, 1e-6);
        EXPECT_NEAR(total, 1.0, 1e-4);
    }
}

// Extreme parameters pile the draws against W = 0 or W = I; every draw stays strictly inside
// (W and I - W pass a Cholesky test) and has a finite density. (With a or b below r, i.e. a
// chi-square of less than one degree of freedom in the Bartlett factors, eigenvalues of W or
// I - W fall below the rounding of 1 now and then; such draws are inside mathematically but
// not in floating point.) The same seed repeats the draws.
TEST(MatrixBeta, DrawsStayInsideTheSupportAndFollowTheSeed) {
    struct Case {
        int r;
        double a, b, s;
    } cases[] = {{2, 2.0, 200.0, 1.0}, {4, 300.0, 4.0, 1.0}, {6, 6.0, 6.0, 1e3},
                 {8, 20.0, 8.0, 1e-3}, {8, 8.0, 8.0, 1.0}, {8, 400.0, 8.0, 1e-2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r));
        const int r = c.r;
        std::vector<double> scale(std::size_t(r) * r, 0.0);
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < r; ++j) scale[i + j * r] = c.s * (i == j ? 1.0 : 0.5);
        kh::MatrixBeta q(r, {c.a, c.b, scale});
        const int n = 5000;
        const std::vector<double> w = draw(q, n, 5);
        std::vector<double> m(std::size_t(r) * r);
        for (int k = 0; k < n; ++k) {
            const double* wk = w.data() + std::size_t(k) * r * r;
            for (int i = 0; i < r * r; ++i) m[i] = wk[i];
            ASSERT_TRUE(kh::detail::is_positive_definite(m.data(), r)) << "W, draw " << k;
            for (int i = 0; i < r * r; ++i) m[i] = -wk[i];
            for (int i = 0; i < r; ++i) m[i + i * r] += 1.0;
            ASSERT_TRUE(kh::detail::is_positive_definite(m.data(), r)) << "I - W, draw " << k;
            ASSERT_TRUE(std::isfinite(q.log_density(wk))) << k;
        }
        EXPECT_EQ(draw(q, n, 5), w);
        EXPECT_NE(draw(q, n, 6), w);
    }
}

// The moment match inverts matrix_beta_moments at r = 1..8; outside the family's reach (a
// spread wider than its widest member) it clamps a + b.
TEST(MatrixBeta, MomentMatchInvertsTheMoments) {
    for (int r = 1; r <= 8; ++r)
        for (const auto& [a, b] : {std::pair{r + 0.5, r + 1.0}, std::pair{3.0 * r, r + 0.2},
                                   std::pair{r - 0.5, 10.0 * r}}) {
            const kh::MatrixBetaMoments m = kh::matrix_beta_moments(a, b);
            const kh::MatrixBetaParams p =
                kh::match_matrix_beta_moments(r, m.mean, m.c1 + (r + 1) * m.c2);
            EXPECT_NEAR(p.a, a, 1e-6 * a) << r;
            EXPECT_NEAR(p.b, b, 1e-6 * b) << r;
        }
    // Wider than the widest member of mean 0.5 (a + b = 2r - 2): both raised to r - 1/2.
    const kh::MatrixBetaParams wide = kh::match_matrix_beta_moments(3, 0.5, 0.49);
    EXPECT_DOUBLE_EQ(wide.a, 2.5);
    EXPECT_DOUBLE_EQ(wide.b, 2.5);
    EXPECT_THROW(kh::match_matrix_beta_moments(3, 0.5, 0.2), std::invalid_argument);
    EXPECT_THROW(kh::MatrixBeta(3, {1.9, 4.0, {}}), std::invalid_argument);
    EXPECT_THROW(kh::MatrixBeta(2, {3.0, 4.0, {1.0, 2.0, 2.0, 1.0}}), std::invalid_argument);
}

// The weighted maximum-likelihood fit recovers the member a weighted sample comes from: draws
// of q1 weighted by q2/q1 are a sample of q2, so the fit must land on q2's (a, b, S), within
// the sampling error of 20,000 draws (a few per cent), from a start away from it, at r = 1, 3
// and 5 (there q1 = q2: the weights of even a near member are too uneven at r = 5).
TEST(MatrixBeta, WeightedFitRecoversTheMemberOfTheSample) {
    struct Member {
        double a, b, s, rho;
    };
    struct Case {
        int r;
        Member q1, q2, start;
    } cases[] = {{1, {3.0, 4.0, 1.0, 0.0}, {5.0, 3.0, 2.0, 0.0}, {3.0, 4.0, 1.0, 0.0}},
                 {3, {7.5, 5.5, 0.5, 0.3}, {8.0, 6.0, 0.5, 0.4}, {5.0, 4.0, 1.0, 0.0}},
                 {5, {12.0, 6.5, 0.2, -0.2}, {12.0, 6.5, 0.2, -0.2}, {9.0, 7.0, 1.0, 0.0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r));
        const int r = c.r, n = 20000;
        auto params = [r](const Member& m) {
            kh::MatrixBetaParams p{m.a, m.b, std::vector<double>(std::size_t(r) * r)};
            for (int i = 0; i < r; ++i)
                for (int j = 0; j < r; ++j) p.scale[i + j * r] = m.s * (i == j ? 1.0 : m.rho);
            return p;
        };
        kh::MatrixBeta q1(r, params(c.q1)), q2(r, params(c.q2));
        const std::vector<double> w = draw(q1, n, 9);
        std::vector<double> logw(n), weight(n);
        double top = -1e300;
        for (int m = 0; m < n; ++m) {
            const double* wm = w.data() + std::size_t(m) * r * r;
            logw[m] = q2.log_density(wm) - q1.log_density(wm);
            top = std::max(top, logw[m]);
        }
        double s1 = 0, s2 = 0;
        for (int m = 0; m < n; ++m) {
            weight[m] = std::exp(logw[m] - top);
            s1 += weight[m];
            s2 += weight[m] * weight[m];
        }
        ASSERT_GT(s1 * s1 / s2, 0.2 * n) << "the weighted sample must be large for the check";
        const kh::MatrixBetaParams fit =
            kh::fit_matrix_beta(r, w.data(), weight.data(), n, 1e9, params(c.start));
        EXPECT_NEAR(fit.a, c.q2.a, 0.06 * c.q2.a);
        EXPECT_NEAR(fit.b, c.q2.b, 0.06 * c.q2.b);
        const kh::MatrixBetaParams want = params(c.q2);
        for (int i = 0; i < r * r; ++i) EXPECT_NEAR(fit.scale[i], want.scale[i], 0.08 * c.q2.s) << i;
    }
}

// On a pilot whose weight sits on one or two draws the likelihood keeps rising with b (the
// family's Wishart limit, Y fixed): at r = 4 the fit's b runs off to 1e11 and beyond, where
// its value depends on rounding. With a cap it stops at the cap, a still inside its range;
// with an infinite cap the fit is the uncapped one, bit for bit.
TEST(MatrixBeta, FitKeepsBWithinItsCap) {
    const int r = 4, n = 500;
    kh::MatrixBeta q(r, {r + 3.0, r + 1.0, {}});
    const std::vector<double> w = draw(q, n, 21);
    const kh::Dimensions dims{r, 1, 6};
    const double room = 6 - 1 + r + 1.0;  // J - q + nu
    for (int spread : {1, 2}) {
        SCOPED_TRACE("draws with weight: " + std::to_string(spread));
        std::vector<double> weight(n, 0.0);
        weight[7] = 1.0;
        if (spread == 2) weight[300] = 1e-3;
        const kh::MatrixBetaParams free = kh::matrix_beta_candidate(dims, r + 1.0, w.data(), weight.data(), n);
        EXPECT_GT(free.b, 1e10);
        const kh::MatrixBetaParams capped =
            kh::matrix_beta_candidate(dims, r + 1.0, w.data(), weight.data(), n, 1e4 * room);
        EXPECT_LE(capped.b, 1e4 * room);
        EXPECT_GT(capped.a, r - 0.5);
        EXPECT_LE(capped.a, room);
        EXPECT_NO_THROW(kh::MatrixBeta(r, capped));
        const kh::MatrixBetaParams inf_cap = kh::matrix_beta_candidate(dims, r + 1.0, w.data(), weight.data(), n,
                                                                       std::numeric_limits<double>::infinity());
        EXPECT_EQ(inf_cap.a, free.a);
        EXPECT_EQ(inf_cap.b, free.b);
        EXPECT_EQ(inf_cap.scale, free.scale);
    }
}

// A pilot whose weight sits on one or two draws (an ESS of about 1, as on hopeless cells) has
// no maximum-likelihood member: the fit must still end, with a member inside the family's range.
TEST(MatrixBeta, FitOfADegenerateSampleEnds) {
    for (int r : {1, 4, 8}) {
        SCOPED_TRACE("r = " + std::to_string(r));
        kh::MatrixBeta q(r, {r + 3.0, r + 1.0, {}});
        const int n = 500;
        const std::vector<double> w = draw(q, n, 21);
        for (int spread : {1, 2}) {
            std::vector<double> weight(n, 0.0);
            weight[7] = 1.0;
            if (spread == 2) weight[300] = 1e-3;
            const kh::Dimensions dims{r, 1, 6};
            const kh::MatrixBetaParams p =
                kh::matrix_beta_candidate(dims, r + 1.0, w.data(), weight.data(), n);
            EXPECT_GT(p.a, r - 0.5);
            EXPECT_LE(p.a, 6 - 1 + r + 1.0);
            EXPECT_GT(p.b, r - 0.5);
            EXPECT_TRUE(std::isfinite(p.b));
            EXPECT_NO_THROW(kh::MatrixBeta(r, p));
        }
    }
}

// The candidate on a grid cell where the default proposal is poor (5 outcomes, 5 groups, no
// heterogeneity): from a pilot of the prior member, one refit from its own pilot, the final
// weighted draws have a Kish ESS of at least 30% (the prior member: about 9%; the default
// proposal 6%), and their posterior mean of tr W agrees within 4 standard errors with that of
// 100,000 prior-member draws.
TEST(MatrixBeta, CandidateWeightsAFewGroupsPosterior) {
    const kh::Dataset data =
        kh::read_dataset_csv_file(std::string(KAVREL_TEST_DATA_DIR) + "/grid-r5-J5-q1-h0.csv");
    const int r = data.dims.nresp;
    const double nu = r + 1.0;
    const kh::StandardizedData sd = kh::standardize(data, kh::default_prior_scale(data));
    kh::clear_saved_normal_deviate();
    int state = -4;
    // Draws of q weighted against the posterior: normalised weights, ESS share, weighted
    // mean of tr W and its delta-method standard error.
    struct Weighted {
        std::vector<double> draws, weight;
        double ess, mean, se;
    };
    auto weigh = [&](kh::MatrixBeta& q, int n) {
        Weighted out;
        out.draws.resize(std::size_t(r) * r * n);
        q.draw(n, &state, out.draws.data());
        kh::Sample sample;
        sample.ndraw = n;
        sample.draws = out.draws;
        const std::vector<double> lp =
            kh::raw_log_weights(sd, sample, r + 1.0, std::vector<double>(std::size_t(r) * r, 0.0), nu);
        std::vector<double> lw(n);
        double top = -1e300;
        for (int m = 0; m < n; ++m) {
            lw[m] = lp[m] - q.log_density(out.draws.data() + std::size_t(m) * r * r);
            top = std::max(top, lw[m]);
        }
        double s1 = 0, s2 = 0, st = 0;
        out.weight.resize(n);
        std::vector<double> tr(n);
        for (int m = 0; m < n; ++m) {
            out.weight[m] = std::exp(lw[m] - top);
            tr[m] = 0;
            for (int i = 0; i < r; ++i) tr[m] += out.draws[std::size_t(m) * r * r + i + i * r];
            s1 += out.weight[m];
            s2 += out.weight[m] * out.weight[m];
            st += out.weight[m] * tr[m];
        }
        out.ess = s1 * s1 / s2 / n;
        out.mean = st / s1;
        double v = 0;
        for (int m = 0; m < n; ++m) v += std::pow(out.weight[m] * (tr[m] - out.mean), 2);
        out.se = std::sqrt(v) / s1;
        return out;
    };
    kh::MatrixBeta prior(r, {nu, r + 1.0, {}});
    const Weighted pilot = weigh(prior, 2000);
    kh::MatrixBeta first(r, kh::matrix_beta_candidate(data.dims, nu, pilot.draws.data(),
                                                      pilot.weight.data(), 2000));
    const Weighted pilot2 = weigh(first, 2000);
    kh::MatrixBeta second(r, kh::matrix_beta_candidate(data.dims, nu, pilot2.draws.data(),
                                                       pilot2.weight.data(), 2000));
    const Weighted final_draws = weigh(second, 10000);
    EXPECT_GT(final_draws.ess, 0.3);
    const Weighted reference = weigh(prior, 100000);
    EXPECT_LT(reference.ess, 0.15);
    EXPECT_NEAR(final_draws.mean, reference.mean,
                4 * std::hypot(final_draws.se, reference.se));
}

// The weighting's log posterior with a flat kernel (dfprop = r + 1, propinv = 0) is the log
// posterior of the mode step at the mode: loglik + ((nu - r - 1)/2) log|W|, with no constant.
TEST(MatrixBeta, FlatKernelWeightIsTheLogPosterior) {
    const int r = 2, J = 6;
    std::vector<double> y = {0.1, 0.3, -0.4, 0.2, 0.9, 1.1, 0.3, -0.2, 1.5, 0.8, -0.6, 0.1};
    std::vector<double> v;
    for (int j = 0; j < J; ++j) {
        const double s = 0.5 + 0.1 * j;
        v.insert(v.end(), {s, 0.2 * s, 0.2 * s, 1.2 * s});
    }
    const kh::Dataset data = kh::Dataset::intercept_only(r, J, y, v);
    const kh::StandardizedData std_data = kh::standardize(data, kh::default_prior_scale(data));
    for (double nu : {3.0, 5.0}) {
        const kh::ModeResult mode = kh::find_mode(std_data, nu, 1e-10, 5000);
        // W = (I + A~)^-1 at the mode.
        const double* a = mode.bgvar_std.data();
        const double p00 = 1 + a[0], p01 = a[2], p11 = 1 + a[3], det = p00 * p11 - p01 * p01;
        kh::Sample s;
        s.ndraw = 1;
        s.draws = {p11 / det, -p01 / det, -p01 / det, p00 / det};
        const std::vector<double> lp =
            kh::raw_log_weights(std_data, s, r + 1.0, std::vector<double>(4, 0.0), nu);
        EXPECT_NEAR(lp[0], mode.logpost, 1e-9 * std::abs(mode.logpost)) << nu;
    }
}

}  // namespace

namespace {

// FNV-1a of the bit patterns of a run of doubles.
std::uint64_t bits_hash(const std::vector<double>& v) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (double x : v) {
        std::uint64_t b;
        std::memcpy(&b, &x, sizeof b);
        for (int k = 0; k < 8; ++k) {
            h ^= (b >> (8 * k)) & 0xffu;
            h *= 0x100000001b3u;
        }
    }
    return h;
}

}  // namespace

// The draws, their log densities and a weighted fit to them keep the bits they had when this
// was written (with this platform's libm): an analysis that takes this family repeats its
// numbers exactly, so a faster factorization or inverse must leave every value as it was.
TEST(MatrixBeta, DrawsDensitiesAndFitKeepTheirBits) {
    struct Case {
        int r;
        double a, b, s;
        std::uint64_t draws, densities, fit;
    } cases[] = {{1, 5.0, 7.0, 1.0, 0x3ff9f2a368eca97fu, 0x551f285c08265264u, 0x38b0e8eeae03bf9cu},
                 {3, 9.0, 6.0, 0.7, 0xd6d0d6e6a7bb8588u, 0x03c437c739f3690eu, 0xf65d36d93104c5b8u},
                 {5, 12.0, 9.0, 1.3, 0xef6fe5987547961eu, 0xf8ff8bc6f2bb6f70u, 0xb3d3b142b1cf1a76u},
                 {8, 20.0, 14.0, 0.9, 0xb6078421fb3f93f9u, 0xfbef1be01e537790u, 0x3e35d89ef48bc3c0u}};
    for (const Case& c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r));
        const int r = c.r, n = 300;
        std::vector<double> scale(std::size_t(r) * r, 0.0);
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < r; ++j) scale[i + j * r] = c.s * (i == j ? 1.0 : 0.4);
        kh::MatrixBeta q(r, {c.a, c.b, scale});
        const std::vector<double> w = draw(q, n, 11);
        std::vector<double> density(n), weight(n);
        for (int k = 0; k < n; ++k) {
            density[k] = q.log_density(w.data() + std::size_t(k) * r * r);
            weight[k] = 1.0 + 0.5 * std::sin(double(k));
        }
        const kh::MatrixBetaParams fit = kh::fit_matrix_beta(r, w.data(), weight.data(), n, c.a + 20.0, {c.a, c.b, scale}, 20);
        std::vector<double> fitted = fit.scale;
        fitted.push_back(fit.a);
        fitted.push_back(fit.b);
        EXPECT_EQ(bits_hash(w), c.draws);
        EXPECT_EQ(bits_hash(density), c.densities);
        EXPECT_EQ(bits_hash(fitted), c.fit);
    }
}
