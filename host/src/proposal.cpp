// The restricted Wishart proposal: its settings and the draws.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kavrel/host/quantile_table.hpp"
#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;

namespace {

constexpr int kSamplerChunk = 2048;      // most draws per sampler call
constexpr double kCallSeconds = 0.2;     // aim of one sampler call's duration when acceptance is low

// Relative margin between a row's bound and the quantile its cap stands for. The quantile is
// bisected to a relative width of 3e-7, so a squared norm can exceed the quantile of its cap
// by that much; with the cap at F(c (1 - 1e-6)) it still stays below c. See support_caps.
constexpr double kCapMargin = 1e-6;

}  // namespace

// Why these caps, and why the kernel stays the Wishart kernel: the sampler draws the rows of
// the Bartlett factor independently, row k with its squared norm V(k,k) conditioned on
// V(k,k) <= F^-1(P(k)), then rejects until V <= diag(c) on the rows 2..r it tests. Row 1 is
// never tested: only its cap keeps V(1,1) < c(1), and if the quantile's tolerance lets V(1,1)
// reach c(1), B(1,1) = 1/(c(1) - V(1,1)) turns negative and every later test passes whatever
// the row. With P(k) = F(c(k) (1 - 1e-6)) the squared norm is at most
// c(k) (1 - 1e-6)(1 + 3e-7) < c(k). The law drawn is then Wishart(df, I) restricted to
// V <= diag(c) and V(k,k) <= c(k) (1 - 1e-6) for all k: the same density up to one
// normalising constant, so dfprop = df and the proposal's propinv still describe it exactly.
// The target is restricted by the same slightly tighter bound, which removes the sliver where
// a diagonal element lies within a relative 1e-6 of its bound: a posterior probability of
// order 1e-6 (the density is bounded there), far below any Monte Carlo error.
std::vector<double> support_caps(const std::vector<double>& bound, double df) {
    std::vector<double> caps(bound.size());
    for (std::size_t k = 0; k < bound.size(); ++k) {
        const double c = bound[k] * (1.0 - kCapMargin);
        pchisq_(&c, &df, &caps[k]);
    }
    return caps;
}

namespace {

// True when diag(c) - V is positive definite (plain Cholesky test).
bool inside_bounds(const double* v, const std::vector<double>& c, int r, std::vector<double>& tmp) {
    tmp.assign(v, v + sz(r) * sz(r));
    for (int i = 0; i < r * r; ++i) tmp[sz(i)] = -tmp[sz(i)];
    for (int k = 0; k < r; ++k) tmp[sz(k + k * r)] += c[sz(k)];
    return detail::is_positive_definite(tmp.data(), r);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Proposal make_proposal(const Dimensions& dims, double nu, std::optional<int> proposal_df,
                       const std::string& kind) {
    const int r = dims.nresp;
    if (kind != "prior" && kind != "prior-legacy")
        throw AnalysisError("unknown proposal \"" + kind + "\" (use prior or prior-legacy)");
    const double room = static_cast<double>(dims.ngroup - dims.ncov) + nu;  // J - q + nu
    Proposal prop;
    prop.kind = kind;
    if (proposal_df) {
        prop.df = *proposal_df;
    } else {
        // The proposal follows the prior: with df = floor(nu) <= nu the ratio of prior to
        // proposal, |W|^((nu - df)/2) exp(tr W / 2), is bounded on 0 < W <= I, so the weights
        // are bounded by a multiple of the likelihood. floor(J - q + nu) - 1 caps it for
        // small datasets, r keeps the Bartlett construction valid.
        const double f = std::max(std::min(std::floor(nu), std::floor(room) - 1.0), double(r));
        prop.df = f >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(f);
    }
    if (prop.df < r)
        throw AnalysisError("the proposal degrees of freedom (" + std::to_string(prop.df) +
                            ") must be at least the number of outcomes (" + std::to_string(r) +
                            ")");
    const double df = prop.df, one = 1.0;
    prop.cbound.assign(sz(r), 1.0);
    if (kind == "prior-legacy") {
        double cap = 0.0;
        pchisq_(&one, &df, &cap);
        prop.pbound.assign(sz(r), cap);
    } else {
        prop.pbound = support_caps(prop.cbound, df);
    }
    if (!(r == 0 || prop.pbound[0] > 0.0))
        throw AnalysisError("the proposal degrees of freedom (" + std::to_string(prop.df) +
                            ") are too large: the chi-square probability of [0, 1] underflows");
    prop.qtab.assign(KAVREL_QTAB_SIZE, 0.0);
    fill_chi_square_quantile_table(df, prop.qtab.data());
    prop.propinv.assign(sz(r) * sz(r), 0.0);
    for (int i = 0; i < r; ++i) prop.propinv[sz(i + i * r)] = 1.0;

    const double twice = 2.0 * static_cast<double>(dims.ngroup - dims.ncov) + 2.0 * nu - r;
    if (df > room)
        prop.warnings.push_back("proposal df " + std::to_string(prop.df) + " > J - q + nu = " +
                                str(room) + ": the importance weights are unbounded");
    if (df >= twice - 3.0)
        prop.warnings.push_back("proposal df " + std::to_string(prop.df) +
                                " >= 2(J - q) + 2 nu - r - 3 = " + str(twice - 3.0) +
                                ": the weighted estimates of A have infinite variance");
    else if (df >= twice - 7.0)
        prop.warnings.push_back("proposal df " + std::to_string(prop.df) +
                                " >= 2(J - q) + 2 nu - r - 7 = " + str(twice - 7.0) +
                                ": the weighted estimates of the posterior SDs of A have "
                                "infinite variance");
    return prop;
}

void clear_saved_normal_deviate() {
    // The polar method returns a pending deviate without drawing a uniform, so its seed
    // variable is left unchanged exactly when one was pending. Otherwise it drew a pair and
    // saved one deviate, which a second call consumes.
    int probe = 12345;
    gasdev_(&probe);
    if (probe != 12345) gasdev_(&probe);
}

Sample draw_proposal(const Proposal& proposal, int nresp, int ndraw, int seed,
                     const ProgressFn& progress, const SamplingBudget& budget) {
    const int r = nresp;
    const std::size_t rr = sz(r) * sz(r);
    Sample s;
    s.ndraw = std::max(ndraw, 0);
    s.draws.assign(std::max<std::size_t>(rr * sz(s.ndraw), 1), 0.0);
    s.nreject.assign(sz(r), 0);
    // Re-seeding leaves the saved normal deviate alone: clear it, so that the same seed gives
    // the same draws however many analyses ran before in this process.
    clear_saved_normal_deviate();
    // A negative seed re-seeds the generator; -|S| computed without overflow, 0 taken as 1.
    int state = seed == 0 ? -1 : (seed < 0 ? seed : -seed);
    SamplerWorkspace ws(r);
    std::vector<int> nreject(sz(r), 0);
    std::vector<double> check;
    const auto start = std::chrono::steady_clock::now();
    // Drawing in calls of any size continues the same random stream as one call would, so
    // the call size follows the acceptance (a call ends only when all its draws are
    // accepted): calls of about kCallSeconds keep the progress and the budget checks moving.
    int chunk = std::min(16, kSamplerChunk);
    int kept = 0;
    while (kept < s.ndraw) {
        const int count = std::min(chunk, s.ndraw - kept);
        std::fill(nreject.begin(), nreject.end(), 0);
        double* block = s.draws.data() + sz(kept) * rr;
        ws.rscwish(block, count, proposal, &state, nreject.data());
        long long rejected = 0;
        for (int k = 0; k < r; ++k) {
            s.nreject[sz(k)] += nreject[sz(k)];
            rejected += nreject[sz(k)];
        }
        s.ntry += ws.ntry;
        s.nrowdraw += ws.nrowdraw;
        s.nnormal += ws.nnormal;
        // The sampler gives up after INT_MAX attempts, leaving the later matrices untouched:
        // only ntry minus the rejections were accepted.
        const int accepted =
            r == 0 ? count : static_cast<int>(std::clamp<long long>(ws.ntry - rejected, 0, count));
        // Every accepted matrix is checked inside its bounds; one that is not is counted and
        // dropped (the matrices after it move up), and a later call replaces it.
        int good = kept;
        for (int m = kept; m < kept + accepted; ++m) {
            const double* v = s.draws.data() + sz(m) * rr;
            if (!inside_bounds(v, proposal.cbound, r, check)) {
                ++s.violations;
                continue;
            }
            if (good != m) std::copy_n(v, rr, s.draws.data() + sz(good) * rr);
            ++good;
        }
        kept = good;
        const double elapsed = seconds_since(start);
        if (progress) progress("sampling", double(kept) / double(s.ndraw));
        if (kept < s.ndraw) {
            const bool out_of_attempts = s.ntry >= budget.max_attempts;
            const bool out_of_time = budget.max_seconds > 0.0 && elapsed >= budget.max_seconds;
            if (out_of_attempts || out_of_time) {
                char rate[64];
                std::snprintf(rate, sizeof rate, "%.3g", s.ntry > 0 ? double(kept) / double(s.ntry) : 0.0);
                throw AnalysisError(
                    "the sampling budget was reached (" +
                    (out_of_attempts ? std::to_string(s.ntry) + " attempts"
                                     : str(elapsed) + " seconds") +
                    "): " + std::to_string(kept) + " of " + std::to_string(s.ndraw) +
                    " draws accepted, acceptance rate " + rate +
                    ". Raise the attempt or time budget (max_attempts, max_seconds), ask for "
                    "fewer draws, or use a proposal that fits the posterior better");
            }
            // Next call: about kCallSeconds of work at the acceptance seen so far.
            const double per_second = elapsed > 0.0 ? double(kept + s.violations) / elapsed : 1e9;
            const double want = std::max(1.0, per_second * kCallSeconds);
            chunk = want >= kSamplerChunk ? kSamplerChunk : static_cast<int>(want);
        }
    }
    return s;
}

}  // namespace kavrel::host
