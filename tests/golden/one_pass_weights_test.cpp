// The one-pass weighting (weight_draws) against the two lfb0_ calls it replaces: lfb0_ with
// offset 0 for the largest raw log weight, then lfb0_ with offset = -that maximum; on several
// threads, lfb0_ once per chunk and the chunks combined. With the library arithmetic every
// per-draw value, the offset, the weight sum and every moment must come back with the same bits
// whatever the memory cap: all draws kept, a part kept and the rest recomputed, none kept. The
// structured arithmetic must agree with it up to rounding, and give its own numbers bit for bit
// whatever the cap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/options.hpp"
#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "tools/synthetic_datasets.hpp"

namespace {

using namespace kavrel::host;

std::size_t sz(long long n) { return static_cast<std::size_t>(n); }

// Same bits (NaNs included), not merely equal values.
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0)
            << what << " element " << i << ": " << a[i] << " vs " << b[i];
}

void expect_same_weights(const Weights& a, const Weights& b) {
    expect_same_bits({a.offset, a.wtsum}, {b.offset, b.wtsum}, "offset, wtsum");
    expect_same_bits(a.logpost, b.logpost, "logpost");
    expect_same_bits(a.logkernel, b.logkernel, "logkernel");
    expect_same_bits(a.logweight, b.logweight, "logweight");
    expect_same_bits(a.bgmean, b.bgmean, "bgmean");
    expect_same_bits(a.gammean, b.gammean, "gammean");
    expect_same_bits(a.gamvar, b.gamvar, "gamvar");
    expect_same_bits(a.thmean, b.thmean, "thmean");
    expect_same_bits(a.thvar, b.thvar, "thvar");
}

// The weighting as it was: two passes of lfb0_ over each chunk of the draws, the chunks'
// moments then combined as weight_draws combines them.
Weights two_pass_lfb0(const StandardizedData& data, const Proposal& proposal, const Sample& sample,
                      double nu, int threads) {
    const int M = sample.ndraw;
    const int n = std::max(1, std::min(threads, M));
    std::vector<int> start(sz(n + 1));
    for (int t = 0; t <= n; ++t) start[sz(t)] = static_cast<int>(static_cast<long long>(M) * t / n);
    Weights w;
    {
        WeightingWorkspace ws(data.dims, M);
        double sum = 0.0;
        for (int t = 0; t < n; ++t)
            ws.lfb0(data, sample.draws.data(), start[sz(t)], start[sz(t + 1)] - start[sz(t)], proposal.df,
                    proposal.propinv.data(), nu, 0.0, &sum);
        double top = -std::numeric_limits<double>::infinity();
        for (int m = 0; m < M; ++m) top = ws.lwdraw[sz(m)] > top ? ws.lwdraw[sz(m)] : top;
        w.offset = std::isfinite(-top) ? -top : 0.0;
    }
    WeightingWorkspace all(data.dims, M);
    std::vector<WeightingWorkspace> chunk;
    std::vector<double> s(sz(n), 0.0);
    for (int t = 0; t < n; ++t) {
        chunk.emplace_back(data.dims, M);
        chunk.back().lfb0(data, sample.draws.data(), start[sz(t)], start[sz(t + 1)] - start[sz(t)], proposal.df,
                          proposal.propinv.data(), nu, w.offset, &s[sz(t)]);
        for (int m = start[sz(t)]; m < start[sz(t + 1)]; ++m) {
            all.lpdraw[sz(m)] = chunk.back().lpdraw[sz(m)];
            all.lqdraw[sz(m)] = chunk.back().lqdraw[sz(m)];
            all.lwdraw[sz(m)] = chunk.back().lwdraw[sz(m)];
        }
    }
    w.logpost.assign(all.lpdraw.begin(), all.lpdraw.begin() + M);
    w.logkernel.assign(all.lqdraw.begin(), all.lqdraw.begin() + M);
    w.logweight.assign(all.lwdraw.begin(), all.lwdraw.begin() + M);
    std::vector<Weights> parts(sz(n));
    for (int t = 0; t < n; ++t) {
        const WeightingWorkspace& ws = chunk[sz(t)];
        parts[sz(t)].wtsum = s[sz(t)];
        parts[sz(t)].bgmean = ws.bgmean;
        parts[sz(t)].gammean = ws.gammean;
        parts[sz(t)].gamvar = ws.gamvar;
        parts[sz(t)].thmean = ws.thmean;
        parts[sz(t)].thvar = ws.thvar;
    }
    if (n == 1) {  // one call: its moments as they are
        const Weights moments = parts[0];
        for (auto field : {&Weights::bgmean, &Weights::gammean, &Weights::gamvar, &Weights::thmean, &Weights::thvar})
            w.*field = moments.*field;
        w.wtsum = moments.wtsum;
    } else {
        combine_chunk_moments(data.dims, parts, w);
    }
    return w;
}

// One outcome: the first outcome of the three-outcome set with its covariate.
Dataset one_outcome() {
    const Dataset d3 = kavrel_test::three_outcomes_with_covariate(9, 0.3);
    Dataset d;
    d.dims = {1, 2, d3.dims.ngroup};
    for (int j = 0; j < d.dims.ngroup; ++j) {
        d.y.push_back(d3.y[sz(3 * j)]);
        d.v.push_back(d3.v[sz(9 * j)]);
        d.x.push_back(d3.x[sz(2 * j)]);
        d.x.push_back(d3.x[sz(2 * j + 1)]);
    }
    return d;
}

Dataset file(const std::string& path) { return read_dataset_csv_file(std::string(KAVREL_SOURCE_DIR) + "/" + path); }

// r outcomes, J groups, an intercept and q - 1 covariates; V_j = D_j C D_j with correlation
// 0.6 and scales that rise by a factor 3 from outcome to outcome, starting at a different
// outcome in each group, so that Sigma_j = V_j + A takes different row interchanges from group
// to group. Outcome (j mod r) of every third group is left unreported (unless every outcome is
// asked to be reported).
Dataset scaled_outcomes(int r, int q, int J, bool all_reported = false) {
    Dataset d;
    d.dims = {r, q, J};
    for (int j = 0; j < J; ++j) {
        std::vector<double> scale(sz(r));
        for (int i = 0; i < r; ++i) scale[sz(i)] = 0.2 * std::pow(3.0, ((i + j) % r) * 0.5);
        for (int i = 0; i < r; ++i) d.y.push_back(std::sin(0.4 + 0.9 * j + 1.7 * i) * (1.0 + 0.1 * i));
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i) d.v.push_back(scale[sz(i)] * scale[sz(c)] * (i == c ? 1.0 : 0.6));
        d.x.push_back(1.0);
        for (int k = 1; k < q; ++k) d.x.push_back(std::cos(1.1 * j * k) + 0.05 * j);
        if (j % 3 == 2 && !all_reported) d.y[sz(j * r + j % r)] = std::numeric_limits<double>::quiet_NaN();
    }
    d.mark_unreported();
    d.fill_default_names();
    return d;
}

// M draws W_m = (I + A_m)^-1 with A_m = B_m B_m' / r, B_m standard normal: any positive
// definite W will do for the weighting, and at r >= 6 the restricted sampler takes long.
Sample unrestricted_draws(int r, int M, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    Sample sample;
    sample.ndraw = M;
    const std::size_t rr = sz(r) * sz(r);
    std::vector<double> b(rr), a(rr), w(rr);
    std::vector<int> piv(sz(r));
    for (int m = 0; m < M; ++m) {
        for (double& e : b) e = normal(gen);
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i) {
                double s = i == c ? 1.0 : 0.0;
                for (int k = 0; k < r; ++k) s += b[sz(i + k * r)] * b[sz(c + k * r)] / r;
                a[sz(i + c * r)] = s;
            }
        double logdet = 0.0;
        inverse_(a.data(), &r, &r, w.data(), piv.data(), &logdet);
        sample.draws.insert(sample.draws.end(), w.begin(), w.end());
    }
    return sample;
}

// The data with the weighting's arithmetic set to the library's, which lfb0_ runs.
StandardizedData library_arithmetic(StandardizedData data) {
    data.weighting_arithmetic = WeightingArithmetic::library;
    return data;
}

struct Case {
    const char* name;
    Dataset (*make)();
    int draws;
};

// The proposal's own draws up to r = 5, unrestricted ones beyond.
Sample case_draws(const Proposal& proposal, int r, int M) {
    return r <= 5 ? draw_proposal(proposal, r, M, 5) : unrestricted_draws(r, M, 5);
}

const Case kCases[] = {
    {"r = 1, covariate", one_outcome, 700},
    {"r = 2, bundled", [] { return file("data/periodontal.csv"); }, 900},
    {"r = 2, missing outcomes", [] { return file("validation/datasets/kalaian1996_all.csv"); }, 600},
    {"r = 3, covariate", [] { return kavrel_test::three_outcomes_with_covariate(12, 0.25); }, 800},
    {"r = 4, missing outcomes", [] { return file("validation/datasets/ishak2007_all.csv"); }, 500},
    {"r = 5", [] { return file("bench/mcmc/data/five_outcomes_J30.csv"); }, 400},
    {"r = 6, J = 8", [] { return file("validation/datasets/craft2003_r6.csv"); }, 301},
    {"r = 6, pivots by group, J = 7", [] { return scaled_outcomes(6, 2, 7); }, 203},
    {"r = 7, pivots by group, J = 13", [] { return scaled_outcomes(7, 3, 13); }, 150},
    {"r = 8, pivots by group, J = 10", [] { return scaled_outcomes(8, 1, 10); }, 121},
    {"r = 6, 36 coefficients", [] { return scaled_outcomes(6, 6, 10); }, 90},
    {"r = 9", [] { return scaled_outcomes(9, 1, 6); }, 50},
};

// The fixtures above are meant to give neighbouring groups different row interchanges of
// Sigma_j = V_j + A (the weighting takes neighbouring groups side by side): check that they do.
TEST(OnePassWeights, ScaledOutcomesPivotDifferentlyFromGroupToGroup) {
    for (int r : {6, 7, 8}) {
        SCOPED_TRACE(r);
        const Dataset d = scaled_outcomes(r, 1, 4);
        const StandardizedData data = standardize(d, default_prior_scale(d));
        const Proposal proposal = make_proposal(d.dims, r + 1.0, std::nullopt);
        const Sample sample = unrestricted_draws(r, 1, 5);
        const std::size_t rr = sz(r) * sz(r);
        std::vector<double> w(sample.draws.begin(), sample.draws.begin() + static_cast<std::ptrdiff_t>(rr)), a(rr);
        std::vector<int> piv(sz(r));
        double logdet = 0.0;
        inverse_(w.data(), &r, &r, a.data(), piv.data(), &logdet);
        for (int i = 0; i < r; ++i) a[sz(i) * (sz(r) + 1)] -= 1.0;
        std::vector<std::vector<int>> pivots;
        for (int j = 0; j < 4; ++j) {
            std::vector<double> sigma(rr);
            for (std::size_t e = 0; e < rr; ++e) sigma[e] = data.v[sz(j) * rr + e] + a[e];
            double parity = 0.0;
            ludcmp_(sigma.data(), &r, &r, piv.data(), &parity);
            pivots.push_back(piv);
        }
        EXPECT_TRUE(pivots[1] != pivots[0] || pivots[2] != pivots[0] || pivots[3] != pivots[0]);
    }
}

TEST(OnePassWeights, BitForBitTheTwoPassesOfLfb0WhateverTheMemoryCapAndThreads) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Dataset d = c.make();
        const double nu = d.dims.nresp + 1.0;
        const StandardizedData data = library_arithmetic(standardize(d, default_prior_scale(d)));
        const Proposal proposal = make_proposal(d.dims, nu, std::nullopt);
        const Sample sample = case_draws(proposal, d.dims.nresp, c.draws);
        const long long record = static_cast<long long>(weighting_record_bytes(d.dims));
        // Every draw kept; a third kept (on several threads, a third of each chunk); none.
        const long long caps[] = {kDefaultWeightingMemory, record * c.draws / 3 + record / 2, 0};
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Weights reference = two_pass_lfb0(data, proposal, sample, nu, threads);
            for (long long cap : caps) {
                SCOPED_TRACE("memory " + std::to_string(cap));
                expect_same_weights(weight_draws(data, proposal, sample, nu, {}, threads, cap), reference);
            }
        }
    }
}

// A draw whose weight overflows to infinity or underflows to zero must be summed as lfb0_ sums
// it: the offset from the largest raw log weight is applied before exponentiating.
TEST(OnePassWeights, ExtremeLogWeightsAsLfb0SumsThem) {
    const Dataset d = file("data/periodontal.csv");
    const double nu = d.dims.nresp + 1.0;
    const StandardizedData data = library_arithmetic(standardize(d, default_prior_scale(d)));
    Proposal proposal = make_proposal(d.dims, nu, std::nullopt);
    const Sample sample = draw_proposal(proposal, d.dims.nresp, 50, 3);
    for (int df : {proposal.df, 1000000, -1000000}) {  // kernel exponents that push every weight far out
        SCOPED_TRACE(df);
        proposal.df = df;
        const Weights reference = two_pass_lfb0(data, proposal, sample, nu, 1);
        for (long long cap : {kDefaultWeightingMemory, 0LL})
            expect_same_weights(weight_draws(data, proposal, sample, nu, {}, 1, cap), reference);
    }
}

// The summaries read A~_m, gamhat_m and Gamma_m from the weighting when it kept them: every
// summary, interval, prediction and draw must be what recomputing them gives.
TEST(OnePassWeights, SummariesFromTheWeightingsByProductsAreThoseRecomputed) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Dataset d = c.make();
        if (d.dims.nresp > 5) continue;  // the analysis's restricted sampler takes long beyond
        AnalysisOptions options;
        options.draws = c.draws;
        options.draw_gamma = true;
        options.weighting_memory = 0;  // nothing kept: the summaries compute everything
        const AnalysisResult recomputed = run_analysis(d, options);
        for (int threads : {1, 4}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            options.threads = threads;
            options.weighting_memory = kDefaultWeightingMemory;
            const AnalysisResult handed = run_analysis(d, options);
            EXPECT_TRUE(handed.weights.draw_bgvar_std.empty()) << "released once the summaries are made";
            if (threads == 1) expect_same_weights(handed.weights, recomputed.weights);
            const PosteriorSummary& a = handed.posterior;
            const PosteriorSummary& b = recomputed.posterior;
            if (threads == 1) {
                for (auto f : {&PosteriorSummary::bgvar_mean, &PosteriorSummary::bgvar_sd,
                               &PosteriorSummary::bgvar_std_sd, &PosteriorSummary::gamma_mean,
                               &PosteriorSummary::theta_mean, &PosteriorSummary::theta_var})
                    expect_same_bits(a.*f, b.*f, "posterior");
                expect_same_bits({a.ess}, {b.ess}, "ess");
            }
            // The draws' own summaries depend on the weights alone, which threads leave alone.
            for (auto f : {&PosteriorSummary::tau_mean, &PosteriorSummary::tau_sd, &PosteriorSummary::corr_mean,
                           &PosteriorSummary::bgvar_mean_mcse, &PosteriorSummary::gamma_mean_mcse,
                           &PosteriorSummary::theta_mean_mcse, &PosteriorSummary::corr_mean_mcse})
                expect_same_bits(a.*f, b.*f, "draw summaries");
            for (auto q : {&PosteriorIntervals::gamma, &PosteriorIntervals::theta, &PosteriorIntervals::bgvar,
                           &PosteriorIntervals::tau, &PosteriorIntervals::corr})
                for (auto f : {&Quantiles::median, &Quantiles::lower, &Quantiles::upper})
                    expect_same_bits(handed.intervals.*q.*f, recomputed.intervals.*q.*f, "intervals");
            expect_same_bits(handed.prediction.mean, recomputed.prediction.mean, "prediction");
            expect_same_bits(handed.prediction.posterior.lower, recomputed.prediction.posterior.lower, "prediction");
            expect_same_bits(handed.draws.bgvar, recomputed.draws.bgvar, "draws of A");
            expect_same_bits(handed.draws.gamma, recomputed.draws.gamma, "draws of gamma");
        }
    }
}

// The largest |a_i - b_i| relative to the largest |b_i| of its block of `block` consecutive
// elements (the whole array when 0): a difference on the scale of the quantity, so that an entry
// that cancels to near zero is not held to its own magnitude.
double scaled_difference(const std::vector<double>& a, const std::vector<double>& b, std::size_t block = 0) {
    EXPECT_EQ(a.size(), b.size());
    if (block == 0) block = std::max<std::size_t>(b.size(), 1);
    double worst = 0.0;
    for (std::size_t start = 0; start < b.size(); start += block) {
        double scale = 0.0;
        for (std::size_t i = start; i < std::min(b.size(), start + block); ++i) scale = std::max(scale, std::fabs(b[i]));
        for (std::size_t i = start; i < std::min(b.size(), start + block); ++i) {
            const double d = std::fabs(a[i] - b[i]);
            worst = std::max(worst, d == 0.0 ? 0.0 : d / scale);  // NaN when both are NaN is no difference
            if (std::isnan(a[i]) != std::isnan(b[i])) worst = std::numeric_limits<double>::infinity();
        }
    }
    return worst;
}

// The structured arithmetic's per-draw by-products and moments against the library's, each
// compared on its own scale: per draw, per group and per array.
void expect_agreement(const Weights& s, const Weights& l, const Dimensions& dims, double tol) {
    const std::size_t r = sz(dims.nresp), p = sz(dims.ncoef());
    expect_same_bits(s.logkernel, l.logkernel, "logkernel");
    expect_same_bits(s.draw_bgvar_std, l.draw_bgvar_std, "A~ of every draw");
    EXPECT_LE(scaled_difference(s.logpost, l.logpost, 1), tol) << "logpost";
    EXPECT_LE(scaled_difference(s.draw_gamhat, l.draw_gamhat, p), tol) << "gamhat of every draw";
    EXPECT_LE(scaled_difference(s.draw_gamcov, l.draw_gamcov, p * p), tol) << "Gamma of every draw";
    // The weights move by the absolute difference of the log posteriors, of order |lp| eps.
    double lp_scale = 0.0;
    for (double v : l.logpost) lp_scale = std::max(lp_scale, std::fabs(v));
    const double weight_tol = tol * std::max(1.0, lp_scale);
    EXPECT_LE(scaled_difference({s.wtsum}, {l.wtsum}), weight_tol) << "wtsum";
    EXPECT_LE(scaled_difference(s.bgmean, l.bgmean), weight_tol) << "E(A~)";
    EXPECT_LE(scaled_difference(s.gammean, l.gammean), weight_tol) << "E(gamma)";
    EXPECT_LE(scaled_difference(s.gamvar, l.gamvar), weight_tol) << "Var(gamma)";
    EXPECT_LE(scaled_difference(s.thmean, l.thmean, r), weight_tol) << "E(theta_j)";
    EXPECT_LE(scaled_difference(s.thvar, l.thvar, r * r), weight_tol) << "Var(theta_j)";
}

// A dataset, standardized by its default prior scale, with the prior-centred proposal at
// nu = r + 1.
struct StructuredCase {
    StructuredCase(std::string case_name, Dataset dataset)
        : name(std::move(case_name)), data(std::move(dataset)), nu(data.dims.nresp + 1.0),
          standardized(standardize(data, default_prior_scale(data))),
          proposal(make_proposal(data.dims, nu, std::nullopt)) {}
    std::string name;
    Dataset data;
    double nu;
    StandardizedData standardized;
    Proposal proposal;
};

// Every case of the one-pass comparison, the real datasets with a moderator, and r = 2..8
// outcomes with q = 2 and 3 covariates, a third of the groups leaving an outcome unreported.
std::vector<StructuredCase> structured_cases() {
    std::vector<StructuredCase> cases;
    for (const Case& c : kCases) cases.push_back({c.name, c.make()});
    cases.push_back({"berkey1998 with year", file("validation/datasets/berkey1998_year.csv")});
    cases.push_back({"kalaian1996 with log hours", file("validation/datasets/kalaian1996_complete_loghrs.csv")});
    for (int q : {2, 3})
        for (int r = 2; r <= 8; ++r)
            cases.push_back({"r = " + std::to_string(r) + ", q = " + std::to_string(q), scaled_outcomes(r, q, 12)});
    return cases;
}

// One draw (whose moments are its theta^_j, C_j, gamhat and Gamma themselves) and a few dozen.
// Where every outcome is reported the two agree to 1e-12 of each quantity's scale (measured:
// below 1e-12 at every r, q and case here). An unreported outcome's filler variance, of
// 2^26 times the outcome's scale, spread over every outcome by a non-diagonal R^-1 on the
// standardized scale, leaves each Sigma_j with a condition number near 1e8, and both
// arithmetics then round the informative part to about 1e-8 (the filler's designed balance,
// see unreported_variances): they differ by that much (measured up to 1.3e-7 of gamhat's scale
// at r = 9, 5e-8 at r = 8), not by a fault of either.
TEST(StructuredWeights, AgreeWithTheLibraryArithmeticUpToRounding) {
    for (const StructuredCase& c : structured_cases()) {
        SCOPED_TRACE(c.name);
        const Dataset& d = c.data;
        const double nu = c.nu;
        const Proposal& proposal = c.proposal;
        const StandardizedData& structured = c.standardized;
        ASSERT_EQ(structured.weighting_arithmetic, WeightingArithmetic::structured) << "the default";
        const StandardizedData library = library_arithmetic(structured);
        for (int draws : {1, 40}) {
            SCOPED_TRACE("draws " + std::to_string(draws));
            const Sample sample = unrestricted_draws(d.dims.nresp, draws, 11);
            expect_agreement(weight_draws(structured, proposal, sample, nu), weight_draws(library, proposal, sample, nu),
                             d.dims, d.unreported_count() == 0 ? 1e-12 : 1e-6);
        }
    }
}

// The structured arithmetic keeps the weighting's promises: the same bits whatever the memory
// cap, and on several threads the same log weights as on one.
TEST(StructuredWeights, SameNumbersWhateverTheMemoryCapAndThreads) {
    for (const StructuredCase& c : structured_cases()) {
        SCOPED_TRACE(c.name);
        const Dataset& d = c.data;
        const double nu = c.nu;
        const Proposal& proposal = c.proposal;
        const StandardizedData& data = c.standardized;
        const int draws = 45;
        const Sample sample = unrestricted_draws(d.dims.nresp, draws, 7);
        const long long record = static_cast<long long>(weighting_record_bytes(d.dims));
        const Weights one = weight_draws(data, proposal, sample, nu);
        for (int threads : {1, 3}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            const Weights all = weight_draws(data, proposal, sample, nu, {}, threads, kDefaultWeightingMemory);
            expect_same_bits(all.logpost, one.logpost, "logpost");
            expect_same_bits(all.logweight, one.logweight, "logweight");
            for (long long cap : {record * draws / 3 + record / 2, 0LL}) {
                SCOPED_TRACE("memory " + std::to_string(cap));
                expect_same_weights(weight_draws(data, proposal, sample, nu, {}, threads, cap), all);
            }
        }
    }
}

// Inverse of the n x n matrix a by Gauss-Jordan elimination with partial pivoting, in long
// double: a reference arithmetic apart from both of the weighting's.
std::vector<long double> inverse_long(std::vector<long double> a, int n) {
    const std::size_t m = sz(n);
    std::vector<long double> b(m * m, 0.0L);
    for (std::size_t i = 0; i < m; ++i) b[i + i * m] = 1.0L;
    for (std::size_t c = 0; c < m; ++c) {
        std::size_t p = c;
        for (std::size_t i = c + 1; i < m; ++i)
            if (std::fabs(a[i + c * m]) > std::fabs(a[p + c * m])) p = i;
        for (std::size_t k = 0; k < m; ++k) {
            std::swap(a[c + k * m], a[p + k * m]);
            std::swap(b[c + k * m], b[p + k * m]);
        }
        const long double pivot = a[c + c * m];
        for (std::size_t k = 0; k < m; ++k) {
            a[c + k * m] /= pivot;
            b[c + k * m] /= pivot;
        }
        for (std::size_t i = 0; i < m; ++i) {
            if (i == c) continue;
            const long double f = a[i + c * m];
            for (std::size_t k = 0; k < m; ++k) {
                a[i + k * m] -= f * a[c + k * m];
                b[i + k * m] -= f * b[c + k * m];
            }
        }
    }
    return b;
}

// gamhat at A~ = W^-1 - I by the dense normal equations in long double, from the standardized
// data as the weighting reads it.
std::vector<long double> reference_gamhat(const StandardizedData& s, const std::vector<double>& w) {
    const int r = s.dims.nresp, q = s.dims.ncov, p = s.dims.ncoef(), J = s.dims.ngroup;
    const std::size_t rr = sz(r) * sz(r);
    std::vector<long double> a = inverse_long(std::vector<long double>(w.begin(), w.end()), r);
    for (int i = 0; i < r; ++i) a[sz(i) * (sz(r) + 1)] -= 1.0L;
    const std::vector<long double> rinv = inverse_long(std::vector<long double>(s.root.begin(), s.root.end()), r);
    std::vector<long double> h(sz(p) * sz(p), 0.0L), rhs(sz(p), 0.0L);
    for (int j = 0; j < J; ++j) {
        std::vector<long double> sigma(rr);
        for (std::size_t e = 0; e < rr; ++e) sigma[e] = static_cast<long double>(s.v[sz(j) * rr + e]) + a[e];
        const std::vector<long double> sinv = inverse_long(sigma, r);
        std::vector<long double> x(sz(r) * sz(p)), sx(sz(r) * sz(p), 0.0L);  // X~_j, Sigma_j^-1 X~_j
        for (int i = 0; i < r; ++i)
            for (int o = 0; o < r; ++o)
                for (int k = 0; k < q; ++k)
                    x[sz(i + (o * q + k) * r)] = rinv[sz(i + o * r)] * static_cast<long double>(s.x[sz(j * q + k)]);
        for (int c = 0; c < p; ++c)
            for (int i = 0; i < r; ++i)
                for (int k = 0; k < r; ++k) sx[sz(i + c * r)] += sinv[sz(i + k * r)] * x[sz(k + c * r)];
        for (int c = 0; c < p; ++c) {
            for (int c2 = 0; c2 < p; ++c2)
                for (int i = 0; i < r; ++i) h[sz(c + c2 * p)] += x[sz(i + c * r)] * sx[sz(i + c2 * r)];
            for (int i = 0; i < r; ++i) rhs[sz(c)] += sx[sz(i + c * r)] * static_cast<long double>(s.y[sz(j * r + i)]);
        }
    }
    const std::vector<long double> hinv = inverse_long(h, p);
    std::vector<long double> gam(sz(p), 0.0L);
    for (int i = 0; i < p; ++i)
        for (int k = 0; k < p; ++k) gam[sz(i)] += hinv[sz(i + k * p)] * rhs[sz(k)];
    return gam;
}

// Both arithmetics against the long-double normal equations, one draw: within a few units of
// rounding where every outcome is reported (measured: below 7e-15 of gamhat's scale, either
// arithmetic); with unreported outcomes both keep about 8 digits (measured: structured 2.7e-9 to
// 1.6e-8, library 1.3e-9 to 7.8e-9 of the scale), the filler's own order.
TEST(StructuredWeights, BothArithmeticsMeetALongDoubleReference) {
    for (int r : {4, 6, 8}) {
        for (int q : {2, 3}) {
            for (bool unreported : {false, true}) {
                SCOPED_TRACE("r = " + std::to_string(r) + ", q = " + std::to_string(q) +
                             (unreported ? ", unreported outcomes" : ""));
                const StructuredCase c("", scaled_outcomes(r, q, 12, !unreported));
                ASSERT_EQ(c.data.unreported_count() > 0, unreported);
                const Sample sample = unrestricted_draws(r, 1, 11);
                const std::vector<long double> exact = reference_gamhat(c.standardized, sample.draws);
                long double scale = 0.0L;
                for (long double v : exact) scale = std::max(scale, std::fabs(v));
                for (WeightingArithmetic arithmetic : {WeightingArithmetic::structured, WeightingArithmetic::library}) {
                    StandardizedData data = c.standardized;
                    data.weighting_arithmetic = arithmetic;
                    const Weights w = weight_draws(data, c.proposal, sample, c.nu);
                    double error = 0.0;
                    for (std::size_t i = 0; i < exact.size(); ++i)
                        error = std::max(error, static_cast<double>(std::fabs(w.gammean[i] - exact[i]) / scale));
                    EXPECT_LE(error, unreported ? 5e-8 : 1e-13)
                        << (arithmetic == WeightingArithmetic::structured ? "structured" : "library");
                }
            }
        }
    }
}

// A whole analysis with each arithmetic, the option set by name as every host sets it: the same
// kind of proposal, its draws and every summary equal up to rounding (the weights move by about
// |lp| times the rounding of the log posterior, the quantiles and k-hat by what that moves).
TEST(StructuredWeights, AnalysisAgreesWithTheLibraryArithmeticChosenByName) {
    const StructuredCase cases[] = {
        {"berkey1998 with year", file("validation/datasets/berkey1998_year.csv")},
        {"kalaian1996 with log hours", file("validation/datasets/kalaian1996_complete_loghrs.csv")},
        {"r = 3, covariate", kavrel_test::three_outcomes_with_covariate(12, 0.25)},
        {"r = 3, q = 2, unreported outcomes", scaled_outcomes(3, 2, 12)},
        {"r = 5, q = 2, unreported outcomes", scaled_outcomes(5, 2, 16)},
    };
    for (const StructuredCase& c : cases) {
        SCOPED_TRACE(c.name);
        EngineOptions options;
        options.analysis.draws = 2000;
        const AnalysisResult structured = run_analysis(c.data, options.analysis);
        set_option(options, "weighting-arithmetic", "library");
        ASSERT_EQ(options.analysis.weighting_arithmetic, WeightingArithmetic::library);
        const AnalysisResult library = run_analysis(c.data, options.analysis);
        const std::size_t r = sz(c.data.dims.nresp);
        // Measured: 1e-10 or less where every outcome is reported, up to 4e-7 (the draws, through
        // the pilots' moments) with unreported outcomes, whose fillers leave about 1e-8 of
        // rounding in either arithmetic (see AgreeWithTheLibraryArithmeticUpToRounding).
        const double tol = c.data.unreported_count() == 0 ? 1e-9 : 1e-5;
        EXPECT_EQ(structured.proposal.family, library.proposal.family);
        EXPECT_EQ(structured.sample.stages, library.sample.stages);
        // The pilots' weighted moments centre the final proposal: its draws move by rounding.
        EXPECT_LE(scaled_difference(structured.sample.draws, library.sample.draws, r * r), tol) << "draws";
        const PosteriorSummary& a = structured.posterior;
        const PosteriorSummary& b = library.posterior;
        EXPECT_LE(scaled_difference({a.ess}, {b.ess}), tol) << "ESS";
        EXPECT_LE(scaled_difference(a.bgvar_mean, b.bgvar_mean), tol) << "E(A)";
        EXPECT_LE(scaled_difference(a.bgvar_sd, b.bgvar_sd), tol) << "SD(A)";
        EXPECT_LE(scaled_difference(a.gamma_mean, b.gamma_mean), tol) << "E(gamma)";
        EXPECT_LE(scaled_difference(a.gamma_sd, b.gamma_sd), tol) << "SD(gamma)";
        EXPECT_LE(scaled_difference(a.theta_mean, b.theta_mean, r), tol) << "E(theta)";
        EXPECT_LE(scaled_difference(a.theta_sd, b.theta_sd, r), tol) << "SD(theta)";
        for (auto q : {&PosteriorIntervals::gamma, &PosteriorIntervals::theta, &PosteriorIntervals::bgvar})
            for (auto f : {&Quantiles::median, &Quantiles::lower, &Quantiles::upper})
                EXPECT_LE(scaled_difference(structured.intervals.*q.*f, library.intervals.*q.*f), tol) << "intervals";
        EXPECT_NEAR(structured.diagnostics.pareto_k, library.diagnostics.pareto_k, 1e3 * tol);
    }
    EngineOptions options;
    EXPECT_EQ(options.analysis.weighting_arithmetic, WeightingArithmetic::structured);
    set_option(options, "weighting-arithmetic", "structured");
    EXPECT_EQ(options.analysis.weighting_arithmetic, WeightingArithmetic::structured);
    EXPECT_THROW(set_option(options, "weighting-arithmetic", "dense"), OptionError);
}

// The cap is set in MiB by name, as every host sets options.
TEST(OnePassWeights, MemoryCapIsAnOptionInMebibytes) {
    EngineOptions options;
    EXPECT_EQ(options.analysis.weighting_memory, default_weighting_memory());
    // An eighth of the memory, within its bounds, and shared among processes.
    for (int processes : {1, 2, 16, 1 << 20, 0, -3}) {
        const long long cap = default_weighting_memory(processes);
        EXPECT_GE(cap, kDefaultWeightingMemory) << processes;
        EXPECT_LE(cap, kLargestDefaultWeightingMemory) << processes;
        EXPECT_LE(cap, default_weighting_memory(1)) << processes;
    }
    EXPECT_EQ(default_weighting_memory(1 << 20), kDefaultWeightingMemory);
    EXPECT_EQ(default_weighting_memory(0), default_weighting_memory(1));
    set_option(options, "weighting-memory", "3");
    EXPECT_EQ(options.analysis.weighting_memory, 3LL << 20);
    set_option(options, "weighting-memory", "0");
    EXPECT_EQ(options.analysis.weighting_memory, 0);
}

}  // namespace
