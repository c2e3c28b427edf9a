// The sampler's support guard and budget: caps that keep every accepted row inside its bound
// despite the quantile's bisection tolerance, a Cholesky check of every accepted draw, and a
// clear error when the attempt or time budget runs out.
//
// The sweep over r = 2..8 and df 2..30 (more than a million draws) runs only when
// KAVREL_SLOW_TESTS is set; validation/README.md records its last result.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/quantile_table.hpp"
#include "kavrel/kavrel.h"

namespace {

using namespace kavrel::host;

bool slow_tests_enabled() { return std::getenv("KAVREL_SLOW_TESTS") != nullptr; }

double largest_eigenvalue(const double* w, int r) {
    Eigen::Map<const Eigen::MatrixXd> m(w, r, r);
    return Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd>(m).eigenvalues()(r - 1);
}

// A prior-type proposal with other row bounds (the rotated, posterior-centred proposal uses
// bounds 1/d_k), its caps from support_caps.
Proposal with_bounds(int r, int df, std::vector<double> bounds) {
    Proposal p = make_proposal({r, 1, 100}, r + 1.0, df);
    p.cbound = std::move(bounds);
    p.pbound = support_caps(p.cbound, df);
    return p;
}

// The quantile behind a cap, at the largest probabilities the sampler can ask for (u P with
// u up to 1), stays below the bound for every df and bound scale; with the old caps F(1) it
// overshoots 1 for several df, which is how row 1 left the support.
TEST(SupportGuard, CapsKeepTheQuantileBelowItsBound) {
    std::vector<int> overshooting_legacy_df;
    for (int df = 2; df <= 30; ++df) {
        const double d = df;
        std::vector<double> table(KAVREL_QTAB_SIZE);
        fill_chi_square_quantile_table(d, table.data());
        for (double bound : {1.0, 0.05, 0.7, 3.7, 40.0, 250.0}) {
            const double cap = support_caps({bound}, d)[0];
            for (int i = 0; i <= 2000; ++i) {
                const double prob = cap * (1.0 - 1e-9 * i);
                double quant = 0.0;
                qchisq_(&prob, &d, table.data(), &quant);
                ASSERT_LT(quant, bound) << "df " << df << " bound " << bound << " u " << prob / cap;
            }
        }
        const double one = 1.0;
        double legacy = 0.0, quant = 0.0;
        pchisq_(&one, &d, &legacy);
        qchisq_(&legacy, &d, table.data(), &quant);
        if (quant > 1.0) overshooting_legacy_df.push_back(df);
    }
    // The old caps: 2, 6, 7, 9, 10, 13, 18, 19, 20, ... overshoot.
    EXPECT_NE(std::find(overshooting_legacy_df.begin(), overshooting_legacy_df.end(), 6),
              overshooting_legacy_df.end());
    EXPECT_GE(overshooting_legacy_df.size(), 9u);
}

// With the old caps a draw outside W <= I is accepted (row 1 a hair above 1 makes every
// later Schur test pass); draw_proposal now counts and replaces it, and the new caps draw
// none. r = 2 at df 27 is the quickest reproduction of the r = 6 failure (same row 1).
TEST(SupportGuard, OldCapsAcceptDrawsOutsideTheSupportAndTheGuardDropsThem) {
    const int r = 2, df = 27, ndraw = 50000, seed = 1;
    const Dimensions dims{r, 1, 60};
    const Proposal legacy = make_proposal(dims, r + 1.0, df, "prior-legacy");

    // The library's sampler alone, as the analysis called it before.
    std::vector<double> raw(static_cast<std::size_t>(r * r * ndraw)), wfac(4, 0.0), wbinv(4, 0.0),
        wbtmp(4, 0.0), wbv(2), wrow(2), wz(2), wcol(2);
    const double d = df;
    int state = -seed, ntry = 0, nrowdraw = 0, nnormal = 0, n = ndraw;
    std::vector<int> nreject(2, 0);
    clear_saved_normal_deviate();
    rscwish_(raw.data(), &n, &r, &d, legacy.cbound.data(), legacy.pbound.data(), legacy.qtab.data(),
             &state, wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(), wrow.data(), wz.data(),
             wcol.data(), &ntry, &nrowdraw, &nnormal, nreject.data());
    int outside = 0;
    for (int m = 0; m < ndraw; ++m) outside += largest_eigenvalue(raw.data() + 4 * m, r) > 1.0;
    ASSERT_GE(outside, 1) << "the old caps accept draws outside W <= I";

    const Sample guarded_legacy = draw_proposal(legacy, r, ndraw, seed);
    EXPECT_EQ(guarded_legacy.violations, outside);
    const Sample fixed = draw_proposal(make_proposal(dims, r + 1.0, df), r, ndraw, seed);
    EXPECT_EQ(fixed.violations, 0);
    for (const Sample* s : {&guarded_legacy, &fixed}) {
        ASSERT_EQ(s->ndraw, ndraw);
        for (int m = 0; m < ndraw; ++m)
            ASSERT_LE(largest_eigenvalue(s->draws.data() + 4 * m, r), 1.0) << "draw " << m;
    }
    // Where nothing was dropped, the legacy proposal reproduces the sampler's stream exactly.
    for (int m = 0; m < ndraw; ++m) {
        const double* w = raw.data() + 4 * m;
        if (largest_eigenvalue(w, r) > 1.0) break;
        ASSERT_TRUE(std::equal(w, w + 4, guarded_legacy.draws.data() + 4 * m)) << "draw " << m;
    }
}

// The check reports a violation as a warning of the analysis and in the sample; the draws
// weighted are the ones inside the support.
TEST(SupportGuard, ViolationsAreReportedByTheAnalysis) {
    const int r = 2, J = 40;
    std::vector<double> y, v;
    for (int j = 0; j < J; ++j) {
        y.push_back(0.1 * (j % 7) - 0.3);
        y.push_back(0.05 * (j % 5));
        v.insert(v.end(), {0.04, 0.01, 0.01, 0.05});
    }
    const Dataset d = Dataset::intercept_only(r, J, y, v);
    AnalysisOptions opt;
    opt.proposal = "prior-legacy";
    opt.proposal_df = 27;
    opt.draws = 50000;
    opt.seed = 1;
    const AnalysisResult res = run_analysis(d, opt);
    ASSERT_GE(res.sample.violations, 1);
    bool warned = false;
    for (const auto& w : res.warnings) warned |= w.find("outside W <= I") != std::string::npos;
    EXPECT_TRUE(warned);
    EXPECT_TRUE(std::isfinite(res.posterior.ess));
}

// prior-legacy reproduces the numbers of the release before the guard, bit for bit: the
// bundled dataset, 3000 draws, seed 5, values from that release's kavrel-fit --json, whose
// weighting arithmetic is the library's.
TEST(SupportGuard, PriorLegacyReproducesTheEarlierReleaseBitForBit) {
    const Dataset d = read_dataset_csv_file(std::string(KAVREL_SOURCE_DIR) + "/data/periodontal.csv");
    AnalysisOptions opt;
    opt.weighting_arithmetic = WeightingArithmetic::library;
    opt.proposal = "prior-legacy";
    opt.draws = 3000;
    opt.seed = 5;
    const AnalysisResult res = run_analysis(d, opt);
    EXPECT_EQ(res.sample.ntry, 4678);
    EXPECT_EQ(res.sample.nreject, (std::vector<long long>{0, 1678}));
    EXPECT_EQ(res.weights.wtsum, 440.65514494075796);
    EXPECT_EQ(res.posterior.ess, 887.5871998422488);
    EXPECT_EQ(res.posterior.bgvar_mean, (std::vector<double>{0.015379620759768772, 0.014643185505538787,
                                                             0.014643185505538779, 0.04086408997493507}));
    EXPECT_EQ(res.posterior.bgvar_sd, (std::vector<double>{0.020775244362334744, 0.023257977505751454,
                                                           0.02325797750575145, 0.0432877660859975}));
    EXPECT_EQ(res.posterior.gamma_mean, (std::vector<double>{0.34851019302146596, -0.3394595290892099}));
}

struct SweepCell {
    int r;
    std::vector<double> bound_scale;  // bounds c(k) = df * scale(k)
};

// Zero violations with the new caps over a table of orders, dfs and row bounds (the bounds of
// a rotated proposal are 1/d_k, spread over orders of magnitude).
void expect_no_violations(const std::vector<SweepCell>& cells, const std::vector<int>& dfs,
                          int ndraw, long long* total) {
    for (const SweepCell& cell : cells)
        for (int df : dfs) {
            if (df < cell.r) continue;
            std::vector<double> bounds;
            for (double s : cell.bound_scale) bounds.push_back(s * df);
            const Sample s = draw_proposal(with_bounds(cell.r, df, bounds), cell.r, ndraw, 100 + df);
            EXPECT_EQ(s.violations, 0) << "r " << cell.r << " df " << df;
            if (total) *total += s.ndraw;
        }
}

TEST(SupportGuard, NoViolationsAcrossOrdersAndDfs) {
    expect_no_violations({{2, {1.0 / 27, 1.0 / 27}}, {3, {0.9, 1.1, 1.3}},
                          {6, {1.2, 1.4, 1.3, 1.5, 1.6, 2.0}},
                          {8, {1.5, 1.5, 1.6, 1.7, 1.8, 1.8, 1.9, 2.5}}},
                         {8, 19, 27}, 2000, nullptr);
}

TEST(SupportGuard, SlowSweepOverAMillionDraws) {
    if (!slow_tests_enabled()) GTEST_SKIP() << "set KAVREL_SLOW_TESTS=1";
    std::vector<SweepCell> cells;
    for (int r = 2; r <= 8; ++r) {
        SweepCell wide{r, {}};
        for (int k = 0; k < r; ++k) wide.bound_scale.push_back(1.2 + 0.15 * k);
        cells.push_back(wide);
    }
    std::vector<int> dfs;
    for (int df = 2; df <= 30; ++df) dfs.push_back(df);
    long long total = 0;
    expect_no_violations(cells, dfs, 6000, &total);
    // The prior-centred proposal itself (every bound 1) where its acceptance allows.
    for (int r = 2; r <= 4; ++r)
        for (int df : dfs) {
            if (df < r) continue;
            const Sample s = draw_proposal(make_proposal({r, 1, 100}, r + 1.0, df), r, 4000, df);
            EXPECT_EQ(s.violations, 0) << "bounds 1, r " << r << " df " << df;
            total += s.ndraw;
        }
    EXPECT_GE(total, 1000000);
    // The r = 6 failure with the old caps, as first seen (the default df 7, 10,000 draws:
    // 3 draws outside the support in 8.3e7 attempts with seed 1).
    const Sample old = draw_proposal(make_proposal({6, 1, 30}, 7.0, 7, "prior-legacy"), 6, 10000, 1);
    EXPECT_GE(old.violations, 1);
    const Sample now = draw_proposal(make_proposal({6, 1, 30}, 7.0, 7), 6, 10000, 1);
    EXPECT_EQ(now.violations, 0);
    total += now.ndraw;
    std::printf("[ sweep    ] %lld draws without a violation; r = 6 old caps: %lld violations in %d "
                "draws (%lld attempts)\n", total, old.violations, old.ndraw, old.ntry);
}

// The budget: an unreachable bound stops with an error that says how many draws were
// accepted at what rate, instead of weighting matrices that were never drawn. At r = 6
// (acceptance about 1e-4) 10,000 draws take about a minute, far beyond 0.3 s however fast
// the sampler's rejections become (1000 draws at r = 5 came within it).
TEST(SamplingBudget, StopsWithACountedError) {
    const int r = 6;
    const Proposal tight = with_bounds(r, 6, std::vector<double>(r, 0.02));
    const struct {
        SamplingBudget budget;
        const char* says;
    } cases[] = {{{20000, 0.0}, "attempts"}, {{1000000000LL, 0.3}, "seconds"}};
    for (const auto& c : cases) {
        try {
            draw_proposal(tight, r, 10000, 3, {}, c.budget);
            ADD_FAILURE() << "no error for " << c.says;
        } catch (const AnalysisError& e) {
            const std::string msg = e.what();
            EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
            EXPECT_NE(msg.find("of 10000 draws accepted, acceptance rate"), std::string::npos) << msg;
        }
    }
}

// A budget that the pilots mostly spend is reported whole: the message counts the attempts of
// every stage and how many the pilots took, not only the last stage's (which once read as a
// budget far below the one given), and says whether the draws that ran out were a pilot's.
TEST(SamplingBudget, TheMessageCountsEveryStage) {
    const Dataset d = read_dataset_csv_file(std::string(KAVREL_SOURCE_DIR) + "/data/periodontal.csv");
    const struct {
        long long attempts;
        const char* stage;
    } cases[] = {{1500, "of 2000 pilot draws accepted"}, {6000, "of 10000 draws accepted"}};
    for (const auto& c : cases) {
        AnalysisOptions opt;
        opt.max_attempts = c.attempts;
        try {
            run_analysis(d, opt);
            ADD_FAILURE() << "no error with " << c.attempts << " attempts";
        } catch (const AnalysisLimitError& e) {
            const std::string msg = e.what();
            const std::size_t open = msg.find('(');
            ASSERT_NE(open, std::string::npos) << msg;
            EXPECT_GE(std::stoll(msg.substr(open + 1)), c.attempts) << msg;
            EXPECT_NE(msg.find(" of them in "), std::string::npos) << msg;
            EXPECT_NE(msg.find(c.stage), std::string::npos) << msg;
        }
    }
}

// Progress is reported after every sampler call, the first one small (later ones sized to
// about 0.2 s at the acceptance seen), and an exception thrown by the progress callback
// (a host interrupting) leaves the next analysis exactly as a fresh one.
TEST(SamplingBudget, ProgressIsFrequentAndAnInterruptLeavesNothingBehind) {
    const int r = 4;
    const Proposal slow = with_bounds(r, 4, std::vector<double>(r, 0.6));
    std::vector<double> seen_fractions;
    draw_proposal(slow, r, 300, 5, [&](const char* stage, double f) {
        EXPECT_STREQ(stage, "sampling");
        seen_fractions.push_back(f);
    });
    ASSERT_GE(seen_fractions.size(), 2u);
    EXPECT_LE(seen_fractions.front(), 1.0 / 300.0) << "the first call asks for one draw";
    EXPECT_TRUE(std::is_sorted(seen_fractions.begin(), seen_fractions.end()));
    EXPECT_EQ(seen_fractions.back(), 1.0);

    const Proposal prop = make_proposal({2, 1, 5}, 3.0, std::nullopt);
    const Sample fresh = draw_proposal(prop, 2, 5000, 9);
    int seen = 0;
    EXPECT_THROW(draw_proposal(prop, 2, 5000, 9,
                               [&](const char*, double) {
                                   if (++seen == 2) throw std::runtime_error("interrupted");
                               }),
                 std::runtime_error);
    const Sample again = draw_proposal(prop, 2, 5000, 9);
    EXPECT_EQ(again.draws, fresh.draws);
    EXPECT_EQ(again.ntry, fresh.ntry);
}

}  // namespace
