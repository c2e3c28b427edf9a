// The posterior-centred proposal: W = G V G' drawn inside W <= I, weighted with the kernel of
// Wishart(df, S), refitted to a pilot, seeded like the rest of the analysis, and far more
// efficient than the prior-centred proposal where the heterogeneity is large.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"

namespace {

using namespace kavrel::host;
using Eigen::MatrixXd;

MatrixXd as_matrix(const double* a, int r) { return Eigen::Map<const MatrixXd>(a, r, r); }

// J groups, r outcomes, between-group covariance het times the sampling variances (a fixed
// pseudo-random pattern, no generator involved).
Dataset heterogeneous(int r, int J, double het) {
    std::vector<double> y, v;
    for (int j = 0; j < J; ++j) {
        for (int i = 0; i < r; ++i)
            y.push_back(std::sqrt(het) * std::sin(1.7 * j + 0.9 * i * i + 0.3) +
                        0.3 * std::cos(2.3 * j + i));
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i) v.push_back(i == c ? 0.5 + 0.03 * ((j + i) % 5) : 0.1);
    }
    return Dataset::intercept_only(r, J, y, v);
}

TEST(CentredProposal, RotationKeepsDrawsInsideAndDescribesTheKernel) {
    const int r = 3, df = 12;
    MatrixXd c(r, r);
    c << 0.5, 0.2, 0.1, 0.2, 0.4, 0.05, 0.1, 0.05, 0.99;  // one eigenvalue near the boundary
    std::vector<double> centre(c.data(), c.data() + r * r);
    const Proposal p = make_centred_proposal({r, 1, 20}, r + 1.0, centre, df);
    const MatrixXd g = as_matrix(p.transform.data(), r);
    // propinv is (G G')^-1 = S^-1, and the mean df S is the centre with eigenvalues <= 0.95.
    EXPECT_LT((as_matrix(p.propinv.data(), r) * g * g.transpose() - MatrixXd::Identity(r, r)).norm(), 1e-12);
    Eigen::SelfAdjointEigenSolver<MatrixXd> mean(df * g * g.transpose());
    EXPECT_NEAR(mean.eigenvalues().maxCoeff(), 0.95, 1e-12);
    const Sample s = draw_proposal(p, r, 4000, 5);
    EXPECT_EQ(s.violations, 0);
    for (int m = 0; m < s.ndraw; ++m) {
        const MatrixXd w = as_matrix(s.draws.data() + r * r * m, r);
        ASSERT_EQ((w - w.transpose()).norm(), 0.0);
        Eigen::SelfAdjointEigenSolver<MatrixXd> es(w);
        ASSERT_GT(es.eigenvalues()(0), 0.0) << m;
        ASSERT_LE(es.eigenvalues()(r - 1), 1.0 + 1e-12) << m;
    }
}

// Where the between-group covariance is large next to the V_j, the prior-centred proposal
// puts almost no draw where the posterior is; the centred one does, and both estimate the
// same posterior mean.
TEST(CentredProposal, HighHeterogeneityIsEfficientAndAgreesWithThePriorProposal) {
    const struct {
        int r, J;
        double het;
        double min_ess_share;
    } cases[] = {{2, 30, 150.0, 0.3}, {4, 40, 30.0, 0.02}};
    for (const auto& c : cases) {
        SCOPED_TRACE("r " + std::to_string(c.r) + " J " + std::to_string(c.J));
        const Dataset d = heterogeneous(c.r, c.J, c.het);
        AnalysisOptions opt;
        opt.draws = 10000;
        const AnalysisResult centred = run_analysis(d, opt);
        EXPECT_EQ(centred.proposal.kind, "posterior");
        EXPECT_GE(centred.posterior.ess, c.min_ess_share * opt.draws);
        opt.proposal = "prior";
        opt.draws = 10000;
        const AnalysisResult prior = run_analysis(d, opt);
        EXPECT_LT(prior.posterior.ess, 0.1 * centred.posterior.ess) << "the prior proposal misses it";
        std::printf("r %d J %d: ESS share centred %.4f, prior %.5f\n", c.r, c.J,
                    centred.posterior.ess / 10000.0, prior.posterior.ess / 10000.0);
        // The centred estimate is the sharp one: the prior one must agree within its own error,
        // which is large, so only a loose check on the leading variance.
        const double a11 = centred.posterior.bgvar_mean[0], sd11 = centred.posterior.bgvar_sd[0];
        EXPECT_NEAR(prior.posterior.bgvar_mean[0], a11, 3.0 * sd11);
    }
}

// A seed fixes the draws of every stage; the final stage continues the stream of the
// pilots; an interrupt from the progress callback leaves the next run as a fresh one.
TEST(CentredProposal, SeedsStagesAndInterrupts) {
    const Dataset d = heterogeneous(3, 20, 10.0);
    AnalysisOptions opt;
    opt.draws = 3000;
    opt.pilot_draws = 500;
    const AnalysisResult one = run_analysis(d, opt);
    EXPECT_EQ(run_analysis(d, opt).posterior.bgvar_mean, one.posterior.bgvar_mean);
    EXPECT_EQ(one.sample.pilot_draws, 500);
    EXPECT_GT(one.sample.pilot_ntry, 0);
    EXPECT_GE(one.sample.ntry, one.sample.ndraw);
    int calls = 0;
    EXPECT_THROW(run_analysis(d, opt,
                              [&](const char* stage, double f) {
                                  EXPECT_GE(f, 0.0);
                                  EXPECT_LE(f, 1.0);
                                  if (std::string(stage) == "sampling" && ++calls == 3)
                                      throw std::runtime_error("interrupted");
                              }),
                 std::runtime_error);
    EXPECT_EQ(run_analysis(d, opt).posterior.bgvar_mean, one.posterior.bgvar_mean);
    opt.seed = 2;
    EXPECT_NE(run_analysis(d, opt).posterior.bgvar_mean, one.posterior.bgvar_mean);
    // No pilot: one stage, centred on the mode.
    opt.pilot_draws = 0;
    const AnalysisResult single = run_analysis(d, opt);
    EXPECT_EQ(single.sample.stages, 1);
    EXPECT_EQ(single.sample.pilot_ntry, 0);
}

TEST(CentredProposal, UnknownProposalIsRefused) {
    AnalysisOptions opt;
    opt.proposal = "mixture";
    try {
        run_analysis(heterogeneous(2, 8, 1.0), opt);
        FAIL();
    } catch (const AnalysisError& e) {
        EXPECT_NE(std::string(e.what()).find("unknown proposal \"mixture\""), std::string::npos);
    }
}

}  // namespace
