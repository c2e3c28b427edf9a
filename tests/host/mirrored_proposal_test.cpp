// The host-weighted mirrored Wishart proposal: U = I - W ~ Wishart(df, S_U) restricted to
// U <= I, whose log density the host evaluates while the library's per-draw arithmetic gives
// the log posterior.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"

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

// The same posterior expectation from a W kernel (library-weighted) and from the mirrored
// kernel (host-weighted) on a small boundary case: every entry of E(A~) and E(W), each with
// its self-normalised Monte Carlo SE, agree within 4 combined SEs. A wrong sign or a missing
// term in the host's log density, or draws other than those the density describes, move them.
TEST(MirroredProposal, SamePosteriorAsTheWishartKernel) {
    const int r = 2, M = 20000;
    const AnalysisResult base = prepared(homogeneous(r, 10));
    const std::vector<double> centre = {0.97, 0.0, 0.0, 0.97};
    const Proposal wishart = make_centred_proposal(base.data.dims, base.nu, centre, 6);
    const Proposal mirrored = make_mirrored_proposal(base.data.dims, base.nu, {6.0, 1.0, 1.0, 5.0}, r + 1);
    const Proposal* props[2] = {&wishart, &mirrored};
    // Per proposal: the estimates of A~ (r x r) then W (r x r), and their SEs.
    std::vector<double> est[2], se[2];
    for (int k = 0; k < 2; ++k) {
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
    for (int e = 0; e < 2 * r * r; ++e) {
        const double combined = std::hypot(se[0][e], se[1][e]);
        EXPECT_GT(combined, 0.0);
        EXPECT_NEAR(est[0][e], est[1][e], 4.0 * combined) << e;
    }
}

// At a boundary mode with many outcomes, where every W kernel of the earlier default falls
// short, the default pilots the mirrored kernel and keeps it, with several times the ESS.
TEST(MirroredProposal, DefaultChoosesItAtAManyOutcomeBoundaryMode) {
    const int r = 6, J = 20;
    AnalysisOptions opt;
    opt.draws = 3000;
    opt.pilot_draws = 1000;
    const AnalysisResult now = run_analysis(homogeneous(r, J), opt);
    EXPECT_EQ(now.proposal.family, "mirrored-wishart");
    EXPECT_TRUE(now.proposal.mirrored);
    EXPECT_EQ(now.proposal.kind, "posterior");
    EXPECT_EQ(now.sample.violations, 0);
    opt.proposal = "posterior-wishart";
    const AnalysisResult before = run_analysis(homogeneous(r, J), opt);
    EXPECT_EQ(before.proposal.family, "wishart");
    EXPECT_GT(now.posterior.ess, 5.0 * before.posterior.ess) << now.posterior.ess << " " << before.posterior.ess;
}

}  // namespace
