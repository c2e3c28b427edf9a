// The posterior-centred proposal: W = G V G' drawn inside W <= I, weighted with the kernel of
// Wishart(df, S), chosen by pilots, seeded like the rest of the analysis, and far more
// efficient than the prior-centred proposal where the heterogeneity is large.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"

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

Dataset grid_cell(const std::string& name) {
    return read_dataset_csv_file(std::string(KAVREL_TEST_DATA_DIR) + "/" + name);
}

// W = (I + A~)^-1 at the mode of an analysis.
MatrixXd mode_shrinkage(const AnalysisResult& res) {
    const int r = res.data.dims.nresp;
    const MatrixXd a = as_matrix(res.mode.bgvar_std.data(), r);
    return (MatrixXd::Identity(r, r) + a).inverse();
}

// The log weights (dfprop, propinv) at the matrices ws, each r x r.
std::vector<double> log_weights_at(const AnalysisResult& res, const std::vector<MatrixXd>& ws,
                                   double dfprop, const std::vector<double>& propinv) {
    const int r = res.data.dims.nresp;
    Sample s;
    s.ndraw = static_cast<int>(ws.size());
    for (const MatrixXd& w : ws) s.draws.insert(s.draws.end(), w.data(), w.data() + r * r);
    return raw_log_weights(res.data, s, dfprop, propinv, res.nu);
}

// A seed fixes the draws of every stage (pilots, acceptance probes and refits, chosen without
// the clock); the final stage continues the stream of the pilots; an interrupt from the
// progress callback leaves the next run as a fresh one. The second dataset, with its mode on
// the boundary, goes through the candidates and their probes.
TEST(CentredProposal, SeedsStagesAndInterrupts) {
    const struct {
        const char* what;
        Dataset data;
    } cases[] = {{"interior", heterogeneous(3, 20, 10.0)},
                 {"boundary", grid_cell("grid-r3-J30-q1-h0.csv")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Dataset& d = c.data;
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
}

// Eight outcomes, no heterogeneity: the proposal centred on the mode accepts about 2e-4 of
// its attempts, so its pilot alone would take most of a minute. That pilot is abandoned once
// its attempts pass the cap, the other candidates are piloted, and where the abandoned pilot
// left the stream depends on the stream alone: a second run gives the same bits.
TEST(CentredProposal, HopelessFirstPilotIsAbandonedAtTheSamePlace) {
    const Dataset d = grid_cell("grid-r8-J30-q1-h0.csv");
    AnalysisOptions opt;
    opt.draws = 400;
    opt.pilot_draws = 100;
    const AnalysisResult one = run_analysis(d, opt);
    EXPECT_GE(one.sample.stages, 3);
    EXPECT_GT(one.sample.acceptance_rate(), 2e-3);
    EXPECT_EQ(one.sample.violations, 0);
    const AnalysisResult two = run_analysis(d, opt);
    EXPECT_EQ(two.sample.pilot_ntry, one.sample.pilot_ntry);
    EXPECT_EQ(two.posterior.bgvar_mean, one.posterior.bgvar_mean);
}

// The matched kernel has the log posterior's gradient at the mode: the log weight is flat
// there along every inward direction, not only along the eigen-directions the construction
// differentiates on (a slip in the rotation or the off-diagonal terms shows here); a shift z
// adds z sqrt(2 df) I to S^-1, so the log weight then falls at z sqrt(2 df) / 2 along W -> W - t uu'.
TEST(MatchedProposal, LogWeightIsFlatAtTheModeAlongInwardDirections) {
    const struct {
        const char* what;
        Dataset data;
        bool on_boundary;
    } cases[] = {{"no heterogeneity, mode at A = 0", grid_cell("grid-r3-J30-q1-h0.csv"), true},
                 {"interior mode", grid_cell("grid-r4-J30-q1-h30.csv"), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AnalysisOptions opt;
        opt.draws = 10;
        opt.pilot_draws = 0;
        const AnalysisResult res = run_analysis(c.data, opt);
        const int r = res.data.dims.nresp;
        const MatrixXd w0 = mode_shrinkage(res);
        Eigen::SelfAdjointEigenSolver<MatrixXd> es(w0);
        EXPECT_EQ(es.eigenvalues().maxCoeff() > 1.0 - 1e-6, c.on_boundary);
        const std::vector<double> centre(w0.data(), w0.data() + r * r);
        const int df = 20;
        for (double shift : {0.0, 1.0}) {
            SCOPED_TRACE("shift " + std::to_string(shift));
            const Proposal p = make_matched_proposal(res.data, res.nu, centre, df, shift);
            const std::vector<double> flat(r * r, 0.0);
            for (int d = 0; d < 4; ++d) {
                Eigen::VectorXd u(r);
                for (int i = 0; i < r; ++i) u(i) = std::sin(3.1 * d + 1.3 * i + 0.4);
                u.normalize();
                const double t = 1e-4 * es.eigenvalues().minCoeff();
                const std::vector<MatrixXd> ws{w0, w0 - t * u * u.transpose(), w0 - 2 * t * u * u.transpose()};
                const auto slope = [&](const std::vector<double>& f) {
                    return (-3.0 * f[0] + 4.0 * f[1] - f[2]) / (2.0 * t);
                };
                const double posterior = slope(log_weights_at(res, ws, r + 1.0, flat));
                const double weight = slope(log_weights_at(res, ws, p.df, p.propinv));
                EXPECT_NEAR(weight, -shift * std::sqrt(2.0 * df) / 2.0,
                            1e-3 * std::max(1.0, std::abs(posterior)))
                    << "direction " << d << ", slope of the log posterior " << posterior;
            }
        }
    }
}

// Where the default of the 2026 releases fits poorly (a mode on the boundary A = 0; five
// groups for five outcomes at high heterogeneity), the slope-matched candidate wins and the
// ESS rises from a few percent, or a few draws, to a large share.
TEST(CentredProposal, BoundaryAndFewGroupCellsAreEfficient) {
    const struct {
        const char* file;
        double min_share, legacy_max_share;
    } cases[] = {{"grid-r3-J30-q1-h0.csv", 0.5, 0.2}, {"grid-r5-J5-q1-h1000.csv", 0.2, 0.01}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Dataset d = grid_cell(c.file);
        AnalysisOptions opt;
        opt.draws = 10000;
        const AnalysisResult now = run_analysis(d, opt);
        EXPECT_EQ(now.sample.violations, 0);
        EXPECT_GE(now.posterior.ess, c.min_share * opt.draws);
        opt.proposal = "posterior-2026";
        const AnalysisResult before = run_analysis(d, opt);
        EXPECT_LE(before.posterior.ess, c.legacy_max_share * opt.draws);
    }
}

// Eight outcomes, eight residual degrees of freedom, little heterogeneity: every pilot of the
// kernels and of the first matrix Beta members has a k-hat above 1 and an ESS of a few draws.
// The earlier refits fitted those few draws and stopped at the first that did not improve
// (10,000 draws: ESS 15, k-hat 1.35, E(A11) far off); fitted to the weights tempered to an ESS
// of a tenth of the pilot, and refitted to two pilots together after a miss, the matrix Beta
// member follows the posterior. The numbers of both are this release's at 10,000 draws, seed
// 1 with the library arithmetic of the weighting (the default, structured one, agrees to
// rounding); E(A11) is checked against the stored value of a 1,200,000-iteration chain of the
// MCMC reference (validation/compare_mcmc.py), within 4 combined SEs.
TEST(CentredProposal, FewEffectiveDrawsAreFittedTempered) {
    const Dataset d = grid_cell("grid-r8-J10-q2-h1.csv");
    AnalysisOptions opt;
    opt.draws = 10000;
    const AnalysisResult structured = run_analysis(d, opt);
    opt.weighting_arithmetic = WeightingArithmetic::library;
    const AnalysisResult now = run_analysis(d, opt);
    EXPECT_EQ(structured.proposal.family, now.proposal.family);
    EXPECT_EQ(structured.sample.stages, now.sample.stages);
    EXPECT_NEAR(structured.posterior.ess, now.posterior.ess, 1e-9 * now.posterior.ess);
    EXPECT_NEAR(structured.posterior.bgvar_mean[0], now.posterior.bgvar_mean[0], 1e-9 * now.posterior.bgvar_mean[0]);
    EXPECT_EQ(now.proposal.family, "matrix-beta");
    EXPECT_EQ(now.sample.violations, 0);
    EXPECT_GE(now.posterior.ess, 0.3 * opt.draws);
    EXPECT_LE(now.diagnostics.pareto_k, 0.5);
    EXPECT_EQ(now.posterior.ess, 4812.324635699956);
    const double mcmc_a11 = 4.147207067623209, mcmc_se = 0.04696444431356833;
    EXPECT_LE(std::abs(now.posterior.bgvar_mean[0] - mcmc_a11),
              4.0 * std::hypot(now.posterior.bgvar_mean_mcse[0], mcmc_se));
    opt.proposal = "posterior-beta";
    const AnalysisResult before = run_analysis(d, opt);
    EXPECT_LE(before.posterior.ess, 0.01 * opt.draws);
    EXPECT_GT(before.diagnostics.pareto_k, 0.7);
    EXPECT_EQ(before.posterior.ess, 15.154523121297897);
}

// The earlier designs stay available with their numbers bit for bit: values of each
// release's kavrel-fit (4000 draws, seed 1), with the library arithmetic of the weighting. posterior-2026 on three grid cells, one of which
// (no heterogeneity) goes through its other candidates and refits; posterior-wishart (the
// default of 2026-12, before the mirrored kernel) on a cell it handled and on one (r = 8, no
// heterogeneity) where the default moved on to the mirrored kernel; posterior-mirrored (the
// default before the matrix Beta family) on that cell, where the default now moves on to the
// matrix Beta family; posterior-beta (the default that added it) on that cell, on one with
// few groups and high heterogeneity, and on one (r = 8, J = 10, q = 2) where the default's
// guarded and tempered refits now change the numbers; posterior-economy (the default before the
// costly-pilot rules) on a cell (r = 8, J = 30, no heterogeneity) where those rules act.
TEST(CentredProposal, EarlierDesignsReproduceTheirNumbers) {
    const struct {
        const char* proposal;
        const char* file;
        double ess, a11;
        int stages;
        const char* family;
    } cases[] = {{"posterior-2026", "grid-r2-J30-q1-h30.csv", 2835.3778412066954, 23.77013847686602, 2, "wishart"},
                 {"posterior-2026", "grid-r3-J30-q1-h0.csv", 328.7391446041716, 0.2723051698263996, 4, "wishart"},
                 {"posterior-2026", "grid-r4-J30-q1-h30.csv", 3292.3200845218776, 15.01226587730714, 3, "wishart"},
                 {"posterior-wishart", "grid-r3-J30-q1-h0.csv", 2983.1533960867573, 0.28113391694061085, 3, "wishart"},
                 {"posterior-wishart", "grid-r8-J30-q1-h0.csv", 1.6695748860776745, 0.857166157600706, 4, "wishart"},
                 {"posterior-mirrored", "grid-r8-J30-q1-h0.csv", 106.34190837650401, 0.48419715291236282, 6,
                  "mirrored-wishart"},
                 {"posterior-beta", "grid-r8-J30-q1-h0.csv", 2885.4165123184994, 0.47489524041704323, 12,
                  "matrix-beta"},
                 {"posterior-beta", "grid-r5-J5-q1-h1000.csv", 1860.2193587881943, 486.3990601963688, 4,
                  "wishart"},
                 {"posterior-beta", "grid-r8-J10-q2-h1.csv", 1968.4505945602816, 4.143788899888926, 12,
                  "matrix-beta"},
                 {"posterior-economy", "grid-r8-J30-q1-h0.csv", 2086.866740136267, 0.48028855777302054, 10,
                  "matrix-beta"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proposal) + " " + c.file);
        AnalysisOptions opt;
        opt.draws = 4000;
        opt.proposal = c.proposal;
        opt.weighting_arithmetic = WeightingArithmetic::library;  // the arithmetic of those releases
        const AnalysisResult res = run_analysis(grid_cell(c.file), opt);
        EXPECT_EQ(res.proposal.kind, c.proposal);
        EXPECT_EQ(res.proposal.family, c.family);
        EXPECT_EQ(res.sample.stages, c.stages);
        EXPECT_EQ(res.posterior.ess, c.ess);
        EXPECT_EQ(res.posterior.bgvar_mean[0], c.a11);
    }
}

// A grid cell's analysis with a design of the posterior proposal (4000 draws, seed 1), weighted
// with the library arithmetic, whose numbers the tests below pin.
AnalysisResult analyse_cell(const Dataset& d, const char* proposal) {
    AnalysisOptions opt;
    opt.weighting_arithmetic = WeightingArithmetic::library;
    opt.draws = 4000;
    opt.proposal = proposal;
    return run_analysis(d, opt);
}

// Where a design's rules do not act: its stages, attempts and numbers are the earlier one's.
void expect_same_numbers(const AnalysisResult& now, const AnalysisResult& earlier) {
    EXPECT_EQ(now.sample.stages, earlier.sample.stages);
    EXPECT_EQ(now.sample.pilot_ntry, earlier.sample.pilot_ntry);
    EXPECT_EQ(now.posterior.ess, earlier.posterior.ess);
    EXPECT_EQ(now.posterior.bgvar_mean, earlier.posterior.bgvar_mean);
}

// The pilot economy (posterior-economy) against posterior-beta, the same candidates without it (4000
// draws, pilots of 2000, seed 1). Eight outcomes in 30 groups without heterogeneity: the pilots
// centred on the mode accept far below their cap's pace and stop after a few hundredths of it;
// a pilot costs 0.35 s of weighting in the cost model, so a good matrix Beta pilot ends the
// refits; and the proposal chosen is still efficient (the new numbers pinned, with the
// tempered matrix Beta refits, which meet a pilot under 10% ESS there). Five outcomes
// in five groups: pilots are cheap; of its four stages the later ones are screened on part of
// their pilot (the rest weighted where they pass), and the choice and every number are those
// of posterior-beta bit for bit.
TEST(PilotEconomy, StopsDoomedPilotsEndsCostlyRefitsAndKeepsTheNumbersElsewhere) {
    const struct {
        const char* file;
        bool acts;
        double ess, a11;  // the default's
    } cases[] = {{"grid-r8-J30-q1-h0.csv", true, 2086.866740136267, 0.48028855777302054},
                 {"grid-r5-J5-q1-h0.csv", false, 1540.1431309108948, 1.8292081874699353}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Dataset d = grid_cell(c.file);
        const AnalysisResult now = analyse_cell(d, "posterior-economy");
        const AnalysisResult beta = analyse_cell(d, "posterior-beta");
        EXPECT_EQ(now.sample.violations, 0);
        EXPECT_EQ(now.sample.pilot_draws, 2000);
        EXPECT_EQ(now.posterior.ess, c.ess);
        EXPECT_EQ(now.posterior.bgvar_mean[0], c.a11);
        if (c.acts) {
            // Fewer attempts than one doomed pilot of posterior-beta alone would take.
            EXPECT_LT(now.sample.pilot_ntry, beta.sample.pilot_ntry / 10);
            EXPECT_LE(now.sample.stages, beta.sample.stages);
            EXPECT_EQ(now.proposal.family, beta.proposal.family);
            EXPECT_GE(now.posterior.ess, 0.5 * now.sample.ndraw);
        } else {
            expect_same_numbers(now, beta);
        }
    }
}

// The default's costly-pilot rules against posterior-economy, the same design without them
// (4000 draws, pilots of 2000, seed 1). Eight outcomes in 30 groups without heterogeneity: a
// pilot costs 0.35 s of weighting in the cost model; the W kernels that finish have a few
// effective draws and stop at their first quarter, and the matrix Beta prior member is
// screened, so the pilots draw fewer matrices, and the proposal chosen is of the same family and
// as efficient, with E(A11) within 4 SEs of the other's (the new numbers pinned). Five
// outcomes in five groups: pilots are cheap, the rules do not act, and every number is
// posterior-economy's bit for bit.
TEST(CostlyPilots, HopelessKernelsStopEarlyAndCheapPilotsKeepTheNumbers) {
    const struct {
        const char* file;
        bool acts;
        double ess, a11;  // the default's
    } cases[] = {{"grid-r8-J30-q1-h0.csv", true, 2139.839806778905, 0.4752127987514887},
                 {"grid-r5-J5-q1-h0.csv", false, 1540.1431309108948, 1.8292081874699353}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Dataset d = grid_cell(c.file);
        const AnalysisResult now = analyse_cell(d, "posterior");
        const AnalysisResult economy = analyse_cell(d, "posterior-economy");
        EXPECT_EQ(now.sample.violations, 0);
        EXPECT_EQ(now.posterior.ess, c.ess);
        EXPECT_EQ(now.posterior.bgvar_mean[0], c.a11);
        if (c.acts) {
            EXPECT_LT(now.sample.pilot_ntry, economy.sample.pilot_ntry);
            EXPECT_EQ(now.proposal.family, economy.proposal.family);
            EXPECT_GE(now.posterior.ess, 0.9 * economy.posterior.ess);
            EXPECT_LE(std::abs(now.posterior.bgvar_mean[0] - economy.posterior.bgvar_mean[0]),
                      4.0 * std::hypot(now.posterior.bgvar_mean_mcse[0], economy.posterior.bgvar_mean_mcse[0]));
        } else {
            expect_same_numbers(now, economy);
        }
    }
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
