// Tests of the C++ analysis layer (kavrel/host/analysis.hpp): the wiring of the steps, the
// properties of the mode against an independent likelihood (Eigen, central differences), the
// random stream, the weights, and the rejection of unusable inputs.
#include "kavrel/host/analysis.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrel/host/quantile_table.hpp"
#include "kavrel/kavrel.h"
#include "tools/reference_model.hpp"

namespace {

using namespace kavrel::host;
using kavrel_test::as_matrix;
using kavrel_test::given_a;
using kavrel_test::MatrixXd;

AnalysisOptions with_draws(int draws, int seed = 1) {
    AnalysisOptions o;
    o.draws = draws;
    o.seed = seed;
    return o;
}

// Log posterior in A on the original scale, evaluated independently:
// L(A) - ((nu - r - 1)/2) log|I + R^-1 A R^-1|.
double reference_logpost(const Dataset& d, const MatrixXd& root, double nu, const MatrixXd& a) {
    const int r = d.dims.nresp;
    const MatrixXd rinv = root.inverse();
    const MatrixXd ia = MatrixXd::Identity(r, r) + rinv * a * rinv;
    return given_a(d, a, false).loglik - (nu - r - 1.0) / 2.0 * std::log(ia.determinant());
}

struct ModeCase {
    const char* name;
    Dataset (*data)();
    double nu_offset;  // nu = r + 1 + nu_offset
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeStationary : public ::testing::TestWithParam<ModeCase> {};

// The mode must be a stationary point of the independently evaluated log posterior: every
// partial derivative over a free entry of A (central differences), scaled by the entry's size,
// vanishes, while at a point 20% away it clearly does not.
TEST_P(ModeStationary, GradientOfReferenceLogPosteriorVanishes) {
    const Dataset d = GetParam().data();
    const int r = d.dims.nresp;
    const double nu = r + 1.0 + GetParam().nu_offset;
    const auto m = default_prior_scale(d);
    const StandardizedData s = standardize(d, m);
    const ModeResult mode = find_mode(s, nu, 1e-12, 100000);
    ASSERT_TRUE(mode.converged);
    const MatrixXd root = as_matrix(s.root, r, r);
    const MatrixXd a = as_matrix(mode.bgvar, r, r);
    const auto gradient_norm = [&](const MatrixXd& at) {
        double worst = 0.0;
        for (int i = 0; i < r; ++i)
            for (int k = i; k < r; ++k) {
                const double scale = std::sqrt(m[static_cast<std::size_t>(i + i * r)] *
                                               m[static_cast<std::size_t>(k + k * r)]);
                const double h = 1e-5 * scale;
                MatrixXd e = MatrixXd::Zero(r, r);
                e(i, k) = e(k, i) = h;
                const double g = (reference_logpost(d, root, nu, at + e) -
                                  reference_logpost(d, root, nu, at - e)) / (2.0 * h);
                worst = std::max(worst, std::fabs(g) * scale);
            }
        return worst;
    };
    EXPECT_LT(gradient_norm(a), 1e-5);
    EXPECT_GT(gradient_norm(1.2 * a), 1e-2) << "the check can tell a mode from a non-mode";
    // The likelihood at the mode is the reference one up to the Jacobian of the
    // standardization: log|Sigma~_j| = log|Sigma_j| - log|M|.
    const double logdet_m = std::log(as_matrix(m, r, r).determinant());
    EXPECT_NEAR(mode.loglik, given_a(d, a, false).loglik + 0.5 * d.dims.ngroup * logdet_m,
                1e-9 * std::fabs(mode.loglik) + 1e-9);
    // GLS coefficients and standard errors at the mode.
    const auto g = given_a(d, a, false);
    for (int c = 0; c < d.dims.ncoef(); ++c) {
        EXPECT_NEAR(mode.gamma[static_cast<std::size_t>(c)], g.gamma(c), 1e-9 * std::sqrt(g.gamma_cov(c, c)));
        EXPECT_NEAR(mode.gamma_se[static_cast<std::size_t>(c)], std::sqrt(g.gamma_cov(c, c)),
                    1e-8 * std::sqrt(g.gamma_cov(c, c)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Datasets, ModeStationary,
    ::testing::Values(ModeCase{"periodontal_reml", kavrel_test::periodontal_dataset, 0.0},
                      ModeCase{"bivariate_reml", kavrel_test::bivariate_dataset, 0.0},
                      ModeCase{"periodontal_no_covariates", kavrel_test::periodontal_no_covariates_dataset, 0.0},
                      ModeCase{"bivariate_nu_plus_2", kavrel_test::bivariate_dataset, 2.0},
                      ModeCase{"scalar_regression_reml", kavrel_test::scalar_regression_dataset, 0.0},
                      ModeCase{"scalar_regression_nu_plus_3", kavrel_test::scalar_regression_dataset, 3.0}),
    [](const auto& info) { return std::string(info.param.name); });

// At nu = r + 1 the mode is the restricted maximum likelihood estimate, which does not depend
// on the scale the data were standardized with: the back-transformation R A~ R must give the
// same A (and gamma) for any prior scale.
TEST(AnalysisMode, RemlEstimateDoesNotDependOnPriorScale) {
    const Dataset d = kavrel_test::periodontal_dataset();
    const auto m = default_prior_scale(d);
    const std::vector<std::vector<double>> scales = {m, {0.01, 0.0, 0.0, 0.03}, {1.0, 0.3, 0.3, 0.5}};
    std::vector<ModeResult> modes;
    for (const auto& s : scales) modes.push_back(find_mode(standardize(d, s), 3.0, 1e-13, 200000));
    for (std::size_t k = 1; k < modes.size(); ++k) {
        ASSERT_TRUE(modes[k].converged);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(modes[k].bgvar[static_cast<std::size_t>(i)], modes[0].bgvar[static_cast<std::size_t>(i)], 1e-8) << "scale " << k;
        for (int c = 0; c < 2; ++c)
            EXPECT_NEAR(modes[k].gamma[static_cast<std::size_t>(c)], modes[0].gamma[static_cast<std::size_t>(c)], 1e-8);
    }
}

TEST(AnalysisMode, IterationLimitIsReportedAsNotConverged) {
    const Dataset d = kavrel_test::periodontal_dataset();
    AnalysisOptions o = with_draws(200);
    o.maxit = 2;
    const AnalysisResult res = run_analysis(d, o);
    EXPECT_EQ(res.mode.iterations, 2);
    EXPECT_FALSE(res.mode.converged);
    EXPECT_GT(res.mode.final_change, o.tol);
    bool warned = false;
    for (const auto& w : res.warnings) warned |= w.find("did not converge") != std::string::npos;
    EXPECT_TRUE(warned);
    const AnalysisResult full = run_analysis(d, with_draws(200));
    EXPECT_TRUE(full.mode.converged);
    EXPECT_LE(full.mode.final_change, 1e-10);
    EXPECT_LT(full.mode.iterations, 5000);
}

// Drawing in chunks (for the progress indicator) continues the random stream exactly as one
// call of the sampler would.
TEST(AnalysisSampling, ChunkedDrawsEqualOneSamplerCall) {
    const Dimensions dims{2, 1, 5};
    const Proposal prop = make_proposal(dims, 3.0, std::nullopt);
    const int ndraw = 5000, r = 2;
    const Sample chunked = draw_proposal(prop, r, ndraw, 7);

    std::vector<double> draws(static_cast<std::size_t>(r * r * ndraw)), wfac(4, 0.0), wbinv(4, 0.0),
        wbtmp(4, 0.0), wbv(2), wrow(2), wz(2), wcol(2);
    const double df = prop.df;
    int seed = -7, ntry = 0, nrowdraw = 0, nnormal = 0;
    clear_saved_normal_deviate();
    std::vector<int> nreject(2, 0);
    rscwish_(draws.data(), &ndraw, &r, &df, prop.cbound.data(), prop.pbound.data(), prop.qtab.data(),
             &seed, wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(), wrow.data(), wz.data(),
             wcol.data(), &ntry, &nrowdraw, &nnormal, nreject.data());
    ASSERT_EQ(chunked.draws.size(), draws.size());
    for (std::size_t i = 0; i < draws.size(); ++i) ASSERT_EQ(chunked.draws[i], draws[i]) << i;
    EXPECT_EQ(chunked.ntry, ntry);
    EXPECT_EQ(chunked.nrowdraw, nrowdraw);
    EXPECT_EQ(chunked.nnormal, nnormal);
    EXPECT_EQ(chunked.nreject[0], nreject[0]);
    EXPECT_EQ(chunked.nreject[1], nreject[1]);
    EXPECT_EQ(chunked.ntry - ndraw, chunked.nreject[0] + chunked.nreject[1]);
}

TEST(AnalysisSampling, ProposalSettingsAndDrawsRespectTheRestriction) {
    const Dimensions dims{2, 1, 5};
    const Proposal prop = make_proposal(dims, 3.0, std::nullopt);
    EXPECT_EQ(prop.df, 3);  // max(r, min(floor(nu), floor(J - q + nu) - 1))
    EXPECT_EQ(make_proposal(dims, 9.5, std::nullopt).df, 9);   // floor(nu)
    EXPECT_EQ(make_proposal({2, 1, 1}, 9.5, std::nullopt).df, 8);   // floor(J - q + nu) - 1
    EXPECT_EQ(make_proposal({2, 3, 3}, 1.5, std::nullopt).df, 2);   // at least r
    double cap = 0.0, legacy_cap = 0.0;
    const double one = 1.0, inside = 1.0 - 1e-6, df = 3.0;
    pchisq_(&inside, &df, &cap);
    pchisq_(&one, &df, &legacy_cap);
    EXPECT_EQ(prop.pbound, std::vector<double>(2, cap));
    EXPECT_EQ(make_proposal(dims, 3.0, std::nullopt, "prior-legacy").pbound,
              std::vector<double>(2, legacy_cap));
    EXPECT_EQ(prop.cbound, std::vector<double>(2, 1.0));
    std::vector<double> table(1000);
    fill_chi_square_quantile_table(3.0, table.data());
    EXPECT_EQ(prop.qtab, table);
    const Sample s = draw_proposal(prop, 2, 3000, 3);
    for (int m = 0; m < 3000; ++m) {
        const double* w = s.draws.data() + 4 * m;
        const MatrixXd wm = as_matrix(std::vector<double>(w, w + 4), 2, 2);
        Eigen::SelfAdjointEigenSolver<MatrixXd> es(wm);
        ASSERT_GT(es.eigenvalues()(0), 0.0) << "draw " << m;
        ASSERT_LE(es.eigenvalues()(1), 1.0 + 1e-6) << "draw " << m << " (I - W >= 0 to the quantile tolerance)";
    }
}

TEST(AnalysisSampling, SeedsMapAsDocumented) {
    const Dataset d = kavrel_test::periodontal_dataset();
    const auto run = [&](int seed) { return run_analysis(d, with_draws(500, seed)); };
    const AnalysisResult one = run(1);
    EXPECT_EQ(run(1).posterior.bgvar_mean, one.posterior.bgvar_mean) << "deterministic";
    int other = -3;
    gasdev_(&other);  // leaves a normal deviate pending, which re-seeding does not clear
    EXPECT_EQ(run(1).posterior.bgvar_mean, one.posterior.bgvar_mean) << "independent of earlier draws";
    EXPECT_EQ(run(0).posterior.bgvar_mean, one.posterior.bgvar_mean) << "seed 0 is seed 1";
    EXPECT_EQ(run(-5).posterior.bgvar_mean, run(5).posterior.bgvar_mean) << "the sign is ignored";
    EXPECT_NE(run(2).posterior.bgvar_mean, one.posterior.bgvar_mean);
    EXPECT_NO_THROW(run(-2147483647 - 1));  // INT_MIN: -|S| must not overflow
}

// The offset from the first pass makes the largest log weight exactly 0, the weights are the
// exponentials of the returned log weights, and Kish's effective sample size lies in [1, M].
TEST(AnalysisWeights, OffsetNormalisesTheLargestWeight) {
    const Dataset d = kavrel_test::bivariate_dataset();
    const AnalysisResult res = run_analysis(d, with_draws(3000));
    const auto& lw = res.weights.logweight;
    double top = -INFINITY, sum = 0.0;
    for (double v : lw) {
        top = std::max(top, v);
        sum += std::exp(v);
    }
    EXPECT_EQ(top, 0.0);
    EXPECT_EQ(res.weights.wtsum, sum);
    for (std::size_t m = 0; m < lw.size(); ++m)
        ASSERT_EQ(lw[m], (res.weights.logpost[m] - res.weights.logkernel[m]) + res.weights.offset);
    // The first pass, computed without the weighting routine's moments, gives exactly the
    // weighting routine's log weights.
    const auto raw = raw_log_weights(res.data, res.sample, res.proposal.df, res.proposal.propinv, res.nu);
    for (std::size_t m = 0; m < lw.size(); ++m)
        ASSERT_EQ(raw[m], res.weights.logpost[m] - res.weights.logkernel[m]) << "draw " << m;
    EXPECT_GE(res.posterior.ess, 1.0);
    EXPECT_LE(res.posterior.ess, 3000.0);
    // The mean of A on the original scale is R E(A~) R, and it is positive definite.
    const MatrixXd root = as_matrix(res.data.root, 2, 2);
    const MatrixXd a = as_matrix(res.posterior.bgvar_mean, 2, 2);
    EXPECT_LT((a - root * as_matrix(res.posterior.bgvar_std_mean, 2, 2) * root).norm(), 1e-14 * a.norm());
    EXPECT_GT(a.determinant(), 0.0);
}

// A proposal or sample assembled by hand with arrays of the wrong size is refused, not read
// out of bounds (an empty inverse scale used to crash the weighting).
TEST(AnalysisWeights, ArraysOfTheWrongSizeAreRefused) {
    const Dataset d = kavrel_test::bivariate_dataset();
    const AnalysisResult res = run_analysis(d, with_draws(100));
    Proposal no_scale = res.proposal;
    no_scale.propinv.clear();
    EXPECT_THROW(weight_draws(res.data, no_scale, res.sample, res.nu), AnalysisError);
    EXPECT_THROW(raw_log_weights(res.data, res.sample, no_scale.df, no_scale.propinv, res.nu), AnalysisError);
    Sample short_sample = res.sample;
    short_sample.draws.resize(short_sample.draws.size() - 1);
    EXPECT_THROW(weight_draws(res.data, res.proposal, short_sample, res.nu, {}, 4), AnalysisError);
    EXPECT_NO_THROW(weight_draws(res.data, res.proposal, res.sample, res.nu));
}

// The summaries on the original scale follow from those on the standardized scale:
// theta_j = R theta~_j and Var theta_j = R C_j R, whose diagonal gives the SDs.
TEST(AnalysisWeights, GroupMeansAreBackTransformed) {
    const Dataset d = kavrel_test::bivariate_dataset();
    const AnalysisResult res = run_analysis(d, with_draws(1000));
    const MatrixXd root = as_matrix(res.data.root, 2, 2);
    for (int j = 0; j < d.dims.ngroup; ++j) {
        const Eigen::Vector2d t(res.weights.thmean[static_cast<std::size_t>(2 * j)], res.weights.thmean[static_cast<std::size_t>(2 * j + 1)]);
        const Eigen::Vector2d back = root * t;
        const MatrixXd c = as_matrix(std::vector<double>(res.weights.thvar.begin() + 4 * j, res.weights.thvar.begin() + 4 * j + 4), 2, 2);
        const MatrixXd var = root * c * root;
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(res.posterior.theta_mean[static_cast<std::size_t>(i + 2 * j)], back(i), 1e-14);
            EXPECT_NEAR(res.posterior.theta_sd[static_cast<std::size_t>(i + 2 * j)], std::sqrt(var(i, i)), 1e-14);
        }
    }
}

TEST(AnalysisWarnings, SmallEffectiveSampleSizeAndUnsafeProposals) {
    EXPECT_TRUE(ess_warnings(5000, 10000).empty());
    EXPECT_FALSE(ess_warnings(900, 10000).empty());  // below 10% of the draws
    EXPECT_FALSE(ess_warnings(90, 120).empty());     // below 100
    EXPECT_FALSE(ess_warnings(NAN, 100).empty());
    const Dimensions dims{2, 1, 5};
    EXPECT_TRUE(make_proposal(dims, 3.0, 4).warnings.empty());
    EXPECT_TRUE(make_proposal(dims, 3.0, std::nullopt).warnings.empty());
    const auto has = [](const Proposal& p, const char* text) {
        for (const auto& w : p.warnings)
            if (w.find(text) != std::string::npos) return true;
        return false;
    };
    EXPECT_TRUE(has(make_proposal(dims, 3.0, 6), "posterior SDs"));  // df 6 >= 5
    EXPECT_TRUE(has(make_proposal(dims, 3.0, 9), "infinite variance"));         // df 9 >= 9
    EXPECT_TRUE(has(make_proposal(dims, 3.0, 8), "unbounded"));                 // df 8 > 7
}

struct BadInput {
    const char* name;
    void (*spoil)(Dataset&, AnalysisOptions&);
    const char* message;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class RejectedInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(RejectedInputs, ThrowWithAClearMessage) {
    Dataset d = kavrel_test::bivariate_dataset();
    AnalysisOptions o = with_draws(100);
    GetParam().spoil(d, o);
    try {
        run_analysis(d, o);
        FAIL() << "no error";
    } catch (const AnalysisError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RejectedInputs,
    ::testing::Values(
        BadInput{"short_y", [](Dataset& d, AnalysisOptions&) { d.y.pop_back(); }, "y has 19 values"},
        BadInput{"infinite_y", [](Dataset& d, AnalysisOptions&) { d.y[3] = INFINITY; }, "y of group 2, outcome 2 is not finite"},  // NaN: not reported
        BadInput{"asymmetric_v", [](Dataset& d, AnalysisOptions&) { d.v[4 * 3 + 1] *= 1.5; },
                 "V of group 4 is not symmetric"},
        BadInput{"indefinite_v", [](Dataset& d, AnalysisOptions&) { d.v[4 * 6 + 1] = d.v[4 * 6 + 2] = 1.0; },
                 "V of group 7 is not positive definite"},
        BadInput{"collinear_covariates",
                 [](Dataset& d, AnalysisOptions&) {
                     std::vector<double> x;
                     for (int j = 0; j < 10; ++j) x.insert(x.end(), {1.0, 2.0});
                     d.x = x;
                     d.dims.ncov = 2;
                 },
                 "linearly dependent"},
        BadInput{"improper_posterior", [](Dataset&, AnalysisOptions& o) { o.nu = -9.0; }, "improper"},
        BadInput{"proposal_df_below_r", [](Dataset&, AnalysisOptions& o) { o.proposal_df = 1; },
                 "at least the number of outcomes"},
        BadInput{"no_draws", [](Dataset&, AnalysisOptions& o) { o.draws = 0; }, "draws"},
        BadInput{"prior_scale_indefinite",
                 [](Dataset&, AnalysisOptions& o) { o.prior_scale = std::vector<double>{1.0, 2.0, 2.0, 1.0}; },
                 "prior scale is not positive definite"},
        BadInput{"prior_scale_size", [](Dataset&, AnalysisOptions& o) { o.prior_scale = std::vector<double>{1.0}; },
                 "prior scale must have"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
