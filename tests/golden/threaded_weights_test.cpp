// Weighting the draws on several threads (AnalysisOptions::threads, weight_draws): the
// offset and per-draw log weights are bit for bit those of one thread, the weight sum and
// moments agree up to the rounding of combining the chunks, and one thread is the single
// lfb0_ call itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "tools/synthetic_datasets.hpp"

namespace {

using namespace kavrel::host;

// Relative agreement to tol, scaled by the larger magnitude of the two (or 1 below it).
void expect_close(const std::vector<double>& a, const std::vector<double>& b, double tol,
                  const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double scale = std::max({1.0, std::fabs(a[i]), std::fabs(b[i])});
        EXPECT_LE(std::fabs(a[i] - b[i]), tol * scale) << what << " element " << i;
    }
}

struct Prepared {
    StandardizedData data;
    Proposal proposal;
    Sample sample;
    double nu;
};

// The bundled dataset (r = 2, J = 5) and a three-outcome dataset with a covariate.
Prepared prepare(const Dataset& d, int draws) {
    Prepared p;
    p.nu = d.dims.nresp + 1.0;
    p.data = standardize(d, default_prior_scale(d));
    p.proposal = make_proposal(d.dims, p.nu, std::nullopt);
    p.sample = draw_proposal(p.proposal, d.dims.nresp, draws, 7);
    return p;
}

Dataset bundled() {
    return read_dataset_csv_file(std::string(KAVREL_SOURCE_DIR) + "/data/periodontal.csv");
}

Dataset with_covariate() { return kavrel_test::three_outcomes_with_covariate(12, 0.25); }

TEST(ThreadedWeights, LogWeightsAreIdenticalAndMomentsAgreeUpToRounding) {
    for (const Dataset& d : {bundled(), with_covariate()}) {
        const Prepared p = prepare(d, 3001);
        const Weights one = weight_draws(p.data, p.proposal, p.sample, p.nu);
        for (int threads : {2, 3, 8}) {
            SCOPED_TRACE(threads);
            const Weights many = weight_draws(p.data, p.proposal, p.sample, p.nu, {}, threads);
            EXPECT_EQ(many.offset, one.offset);
            EXPECT_EQ(many.logpost, one.logpost);
            EXPECT_EQ(many.logkernel, one.logkernel);
            EXPECT_EQ(many.logweight, one.logweight);
            expect_close({many.wtsum}, {one.wtsum}, 1e-13, "wtsum");
            expect_close(many.bgmean, one.bgmean, 1e-12, "bgmean");
            expect_close(many.gammean, one.gammean, 1e-12, "gammean");
            expect_close(many.thmean, one.thmean, 1e-12, "thmean");
            expect_close(many.gamvar, one.gamvar, 1e-10, "gamvar");
            expect_close(many.thvar, one.thvar, 1e-10, "thvar");
        }
    }
}

TEST(ThreadedWeights, MoreThreadsThanDrawsAndOneThreadAreHandled) {
    const Prepared p = prepare(bundled(), 3);
    const Weights one = weight_draws(p.data, p.proposal, p.sample, p.nu);
    const Weights zero = weight_draws(p.data, p.proposal, p.sample, p.nu, {}, 0);
    EXPECT_EQ(zero.wtsum, one.wtsum);
    EXPECT_EQ(zero.bgmean, one.bgmean);
    const Weights many = weight_draws(p.data, p.proposal, p.sample, p.nu, {}, 16);
    EXPECT_EQ(many.logweight, one.logweight);
    expect_close(many.bgmean, one.bgmean, 1e-12, "bgmean");
}

TEST(ThreadedWeights, AnalysisOptionReachesTheWeighting) {
    AnalysisOptions options;
    options.draws = 2000;
    const AnalysisResult one = run_analysis(bundled(), options);
    options.threads = 4;
    const AnalysisResult four = run_analysis(bundled(), options);
    EXPECT_EQ(four.weights.logweight, one.weights.logweight);
    EXPECT_EQ(four.sample.draws, one.sample.draws);
    expect_close(four.posterior.bgvar_mean, one.posterior.bgvar_mean, 1e-12, "E(A)");
    expect_close(four.posterior.gamma_mean, one.posterior.gamma_mean, 1e-12, "E(gamma)");
}

}  // namespace
