// The host-weighted proposals, whose log density the host evaluates while the library's
// per-draw arithmetic gives the log posterior: the mirrored Wishart, U = I - W ~ Wishart(df,
// S_U) restricted to U <= I, and the matrix Beta family of W with its own sampler.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "matrix_beta_proposal.hpp"

namespace {

using namespace kavrel::host;
using Eigen::MatrixXd;

MatrixXd as_matrix(const double* a, int r) { return Eigen::Map<const MatrixXd>(a, r, r); }

// J groups, r outcomes, no heterogeneity beyond a small fixed pattern: the mode lies on the
// boundary A~ = 0 or close to it.
Dataset homogeneous(int r, int J) {
    std::vector<double> y, v;
    for (int j = 0; j < J; ++j) {
        for (int i = 0; i < r; ++i) y.push_back(0.4 * std::sin(1.7 * j + 0.9 * i * i + 0.3));
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i) v.push_back(i == c ? 0.5 + 0.03 * ((j + i) % 5) : 0.1);
    }
    return Dataset::intercept_only(r, J, y, v);
}

// The standardized data and nu of an analysis of d (few draws: only its data are used).
AnalysisResult prepared(const Dataset& d) {
    AnalysisOptions opt;
    opt.draws = 50;
    opt.pilot_draws = 0;
    opt.proposal = "posterior-wishart";
    return run_analysis(d, opt);
}

// The draws are W = I - U inside 0 < W <= I with U's mean df S_U; the weighting's log kernel is
// the mirrored density (bit for bit the host function, and against an evaluation written here),
// its log posterior that of the library with any kernel, and the threaded weighting agrees.
TEST(MirroredProposal, DrawsAndLogKernelAreTheMirroredWishart) {
    const int r = 3;
    const AnalysisResult base = prepared(homogeneous(r, 12));
    MatrixXd sinv(r, r);
    sinv << 60.0, 8.0, 0.0, 8.0, 50.0, 5.0, 0.0, 5.0, 80.0;
    for (int df : {r, r + 1, r + 2}) {
        SCOPED_TRACE(df);
        const Proposal p = make_mirrored_proposal(base.data.dims, base.nu,
                                                  std::vector<double>(sinv.data(), sinv.data() + r * r), df);
        EXPECT_TRUE(p.mirrored);
        EXPECT_EQ(p.family, "mirrored-wishart");
        EXPECT_EQ(!p.warnings.empty(), df > r + 1);
        EXPECT_LT((as_matrix(p.propinv.data(), r) - sinv).norm(), 1e-10 * sinv.norm());
        const int M = 4000;
        const Sample s = draw_proposal(p, r, M, 7);
        ASSERT_EQ(s.ndraw, M);
        EXPECT_EQ(s.violations, 0);
        MatrixXd mean = MatrixXd::Zero(r, r), second = MatrixXd::Zero(r, r);
        for (int m = 0; m < M; ++m) {
            const MatrixXd w = as_matrix(s.draws.data() + r * r * m, r);
            ASSERT_EQ((w - w.transpose()).norm(), 0.0);
            Eigen::SelfAdjointEigenSolver<MatrixXd> es(w);
            ASSERT_GT(es.eigenvalues()(0), 0.0) << m;
            ASSERT_LE(es.eigenvalues()(r - 1), 1.0 + 1e-12) << m;
            const MatrixXd u = MatrixXd::Identity(r, r) - w;
            mean += u / M;
            second += u.cwiseProduct(u) / M;
        }
        // E U = df S_U (the restriction U <= I has negligible mass at these scales).
        const MatrixXd expected = df * sinv.inverse();
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i) {
                const double se = std::sqrt((second(i, c) - mean(i, c) * mean(i, c)) / M);
                EXPECT_NEAR(mean(i, c), expected(i, c), 4.5 * se) << i << "," << c;
            }

        const Weights w = weight_draws(base.data, p, s, base.nu);
        const Weights lib = weight_draws(base.data, base.proposal, s, base.nu);
        const Weights threaded = weight_draws(base.data, p, s, base.nu, {}, 3);
        const std::vector<double> raw = raw_log_weights(base.data, s, p, base.nu);
        for (int m = 0; m < M; ++m) {
            const double* wm = s.draws.data() + r * r * m;
            ASSERT_EQ(w.logkernel[m], mirrored_wishart_log_density(wm, r, df, p.propinv)) << m;
            const MatrixXd u = MatrixXd::Identity(r, r) - as_matrix(wm, r);
            const double lq = 0.5 * (df - r - 1) * std::log(u.determinant()) -
                              0.5 * (as_matrix(p.propinv.data(), r) * u).trace();
            ASSERT_NEAR(w.logkernel[m], lq, 1e-9 * (1.0 + std::abs(lq))) << m;
            ASSERT_EQ(w.logpost[m], lib.logpost[m]) << m;
            ASSERT_EQ(threaded.logweight[m], w.logweight[m]) << m;
            ASSERT_EQ(raw[m], (w.logpost[m] - w.logkernel[m]) + 0.0) << m;
        }
    }
}

// The same posterior expectation from a W kernel (library-weighted) and from each
// host-weighted family, the mirrored kernel and the matrix Beta family (drawn by its own
// sampler), on a small boundary case: every entry of E(A~) and E(W), each with its
// self-normalised Monte Carlo SE, agree within 4 combined SEs. A wrong sign or a missing term
// in the host's log density, or draws other than those the density describes, move them.
TEST(MirroredProposal, SamePosteriorAsTheWishartKernel) {
    const int r = 2, M = 20000;
    const AnalysisResult base = prepared(homogeneous(r, 10));
    const std::vector<double> centre = {0.97, 0.0, 0.0, 0.97};
    const Proposal wishart = make_centred_proposal(base.data.dims, base.nu, centre, 6);
    const Proposal mirrored = make_mirrored_proposal(base.data.dims, base.nu, {6.0, 1.0, 1.0, 5.0}, r + 1);
    const Proposal beta = make_matrix_beta_proposal(
        base.data.dims, matrix_beta_at_mode(base.data.dims, base.nu, base.mode.bgvar_std, true));
    constexpr int kinds = 3;
    const Proposal* props[kinds] = {&wishart, &mirrored, &beta};
    // Per proposal: the estimates of A~ (r x r) then W (r x r), and their SEs.
    std::vector<double> est[kinds], se[kinds];
    for (int k = 0; k < kinds; ++k) {
        const Sample s = draw_proposal(*props[k], r, M, 11 + k);
        const Weights w = weight_draws(base.data, *props[k], s, base.nu);
        std::vector<double> wt(M), values(std::size_t(M) * 2 * r * r);
        double sum = 0.0, sum2 = 0.0;
        for (int m = 0; m < M; ++m) {
            wt[m] = std::exp(w.logweight[m]);
            sum += wt[m];
            sum2 += wt[m] * wt[m];
            const MatrixXd wm = as_matrix(s.draws.data() + r * r * m, r);
            const MatrixXd a = wm.inverse() - MatrixXd::Identity(r, r);
            for (int e = 0; e < r * r; ++e) {
                values[std::size_t(m) * 2 * r * r + e] = a.data()[e];
                values[std::size_t(m) * 2 * r * r + r * r + e] = wm.data()[e];
            }
        }
        EXPECT_GT(sum * sum / sum2, 0.05 * M) << k;
        est[k].assign(2 * r * r, 0.0);
        se[k].assign(2 * r * r, 0.0);
        for (int e = 0; e < 2 * r * r; ++e) {
            for (int m = 0; m < M; ++m) est[k][e] += wt[m] * values[std::size_t(m) * 2 * r * r + e] / sum;
            double var = 0.0;
            for (int m = 0; m < M; ++m) {
                const double d = values[std::size_t(m) * 2 * r * r + e] - est[k][e];
                var += wt[m] * wt[m] * d * d;
            }
            se[k][e] = std::sqrt(var) / sum;
        }
    }
    for (int k = 1; k < kinds; ++k)
        for (int e = 0; e < 2 * r * r; ++e) {
            const double combined = std::hypot(se[0][e], se[k][e]);
            EXPECT_GT(combined, 0.0);
            EXPECT_NEAR(est[0][e], est[k][e], 4.0 * combined) << props[k]->family << " " << e;
        }
}

// A family with its own sampler goes through the same support check as the restricted
// sampler: a draw outside 0 < W < I is counted, dropped and replaced, never kept; the kept
// draws continue one stream, so a seed fixes them.
TEST(MatrixBetaProposal, DrawsOutsideTheSupportAreCountedAndReplaced) {
    const int r = 3, M = 300;
    const Dimensions dims{r, 1, 12};
    Proposal beta = make_matrix_beta_proposal(dims, MatrixBetaParams{6.0, 5.0, {}});
    const auto inner = beta.host_draw;
    int calls = 0, spoiled = 0;
    beta.host_draw = [&](int n, int* state, double* out) {
        inner(n, state, out);
        for (int m = 0; m < n; ++m, ++calls)
            if (calls % 7 == 3) {
                out[std::size_t(m) * r * r] = 1.5;  // I - W no longer positive definite
                ++spoiled;
            }
    };
    const Sample s = draw_proposal(beta, r, M, 5);
    EXPECT_EQ(s.ndraw, M);
    EXPECT_EQ(s.violations, spoiled);
    EXPECT_GT(spoiled, 0);
    EXPECT_EQ(s.ntry, M + spoiled);
    for (int m = 0; m < M; ++m) {
        const MatrixXd w = as_matrix(s.draws.data() + std::size_t(m) * r * r, r);
        EXPECT_GT(Eigen::SelfAdjointEigenSolver<MatrixXd>(w).eigenvalues().minCoeff(), 0.0) << m;
        EXPECT_LT(Eigen::SelfAdjointEigenSolver<MatrixXd>(w).eigenvalues().maxCoeff(), 1.0) << m;
    }
    const Proposal plain = make_matrix_beta_proposal(dims, MatrixBetaParams{6.0, 5.0, {}});
    const Sample once = draw_proposal(plain, r, M, 5), again = draw_proposal(plain, r, M, 5);
    EXPECT_EQ(once.draws, again.draws);
    EXPECT_EQ(once.violations, 0);
}

// Where the earlier default's candidates fall short, the default pilots a host-weighted family
// and keeps it, with several times the ESS of the earlier design: at a boundary mode with many
// outcomes the mirrored kernel (over posterior-wishart); with few groups for many outcomes and
// no heterogeneity, where the mirrored kernel falls short too, the matrix Beta family (over
// posterior-mirrored), drawn with acceptance 1. --proposal-df still forces a W kernel.
TEST(HostWeightedProposal, DefaultChoosesItWhereTheEarlierDesignFallsShort) {
    const struct {
        int r, J;
        const char* earlier;
        const char* family;
        double gain;
    } cases[] = {{6, 20, "posterior-wishart", "mirrored-wishart", 5.0},
                 {6, 10, "posterior-mirrored", "matrix-beta", 3.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.family) + " J = " + std::to_string(c.J));
        const Dataset d = homogeneous(c.r, c.J);
        AnalysisOptions opt;
        opt.draws = 3000;
        opt.pilot_draws = 1000;
        const AnalysisResult now = run_analysis(d, opt);
        EXPECT_EQ(now.proposal.family, c.family);
        EXPECT_EQ(now.proposal.mirrored, now.proposal.family == "mirrored-wishart");
        EXPECT_EQ(now.proposal.kind, "posterior");
        EXPECT_EQ(now.sample.violations, 0);
        if (now.proposal.host_draw) {
            EXPECT_EQ(now.sample.ntry, now.sample.ndraw);
        }
        opt.proposal = c.earlier;
        const AnalysisResult before = run_analysis(d, opt);
        EXPECT_EQ(before.proposal.kind, c.earlier);
        EXPECT_NE(before.proposal.family, c.family);
        EXPECT_GT(now.posterior.ess, c.gain * before.posterior.ess) << now.posterior.ess << " " << before.posterior.ess;
        opt.proposal = "posterior";
        opt.proposal_df = c.r + 2;
        const AnalysisResult forced = run_analysis(d, opt);
        EXPECT_EQ(forced.proposal.family, "wishart");
        EXPECT_EQ(forced.proposal.df, c.r + 2);
    }
}

}  // namespace
