// The restricted Wishart proposal: its settings and the draws.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "kavrel/host/quantile_table.hpp"
#include "kavrel/host/summaries.hpp"
#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "matrix_beta_mixture.hpp"
#include "matrix_beta_proposal.hpp"
#include "pilot_weights.hpp"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;

namespace {

// The chi-square quantile table of a proposal's df. Each costs a thousand full-accuracy
// quantiles, and the candidates of one analysis, and the analyses of a batch, ask for the same
// few dfs again and again: the tables are kept per thread (no lock, nothing to reset after a
// fork), at most kKeptQuantileTables of them. A kept table is the one just computed, bit for bit.
constexpr std::size_t kKeptQuantileTables = 32;

std::vector<double> chi_square_quantile_table(double df) {
    thread_local std::map<double, std::vector<double>> kept;
    if (const auto hit = kept.find(df); hit != kept.end()) return hit->second;
    std::vector<double> table(KAVREL_QTAB_SIZE, 0.0);
    fill_chi_square_quantile_table(df, table.data());
    if (std::isnan(df)) return table;  // NaN is no key
    if (kept.size() >= kKeptQuantileTables) kept.clear();
    kept.emplace(df, table);
    return table;
}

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

// Warnings about the proposal's df against the tails of the posterior near W -> 0.
std::vector<std::string> df_warnings(const Dimensions& dims, double nu, int proposal_df) {
    std::vector<std::string> out;
    const int r = dims.nresp;
    const double df = proposal_df;
    const double room = static_cast<double>(dims.ngroup - dims.ncov) + nu;  // J - q + nu
    const double twice = 2.0 * static_cast<double>(dims.ngroup - dims.ncov) + 2.0 * nu - r;
    if (df > room)
        out.push_back("proposal df " + std::to_string(proposal_df) + " > J - q + nu = " +
                                str(room) + ": the importance weights are unbounded");
    if (df >= twice - 3.0)
        out.push_back("proposal df " + std::to_string(proposal_df) +
                                " >= 2(J - q) + 2 nu - r - 3 = " + str(twice - 3.0) +
                                ": the weighted estimates of A have infinite variance");
    else if (df >= twice - 7.0)
        out.push_back("proposal df " + std::to_string(proposal_df) +
                                " >= 2(J - q) + 2 nu - r - 7 = " + str(twice - 7.0) +
                                ": the weighted estimates of the posterior SDs of A have "
                                "infinite variance");
    return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Proposal make_proposal(const Dimensions& dims, double nu, std::optional<int> proposal_df,
                       const std::string& kind) {
    const int r = dims.nresp;
    if (kind != "prior" && kind != "prior-legacy")
        throw AnalysisError("unknown proposal \"" + kind + "\" (use posterior, prior or prior-legacy)");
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
    if (!(r == 0 || prop.pbound[0] > 0.0)) {
        if (proposal_df)
            throw AnalysisError("the proposal degrees of freedom (" + std::to_string(prop.df) +
                                ") are too large: the chi-square probability of [0, 1] underflows");
        // The user set nu, not the df that follows it: name the value they can change.
        throw AnalysisError("nu = " + str(nu) + " is too large: the proposal degrees of freedom that follow it (" +
                            std::to_string(prop.df) + ") make the chi-square probability of [0, 1] underflow; "
                            "use a smaller nu, or set the proposal degrees of freedom");
    }
    prop.qtab = chi_square_quantile_table(df);
    prop.propinv.assign(sz(r) * sz(r), 0.0);
    for (int i = 0; i < r; ++i) prop.propinv[sz(i + i * r)] = 1.0;

    prop.warnings = df_warnings(dims, nu, prop.df);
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

namespace {

// W = G V G' (both r x r, column-major) into w, G = proposal.transform; the lower triangle
// is formed and mirrored, so that W is exactly symmetric.
void rotate_draw(const std::vector<double>& g, const double* v, int r, double* w,
                 std::vector<double>& gv) {
    gv.assign(sz(r) * sz(r), 0.0);
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double t = 0.0;
            for (int k = 0; k < r; ++k) t += g[sz(i + k * r)] * v[k + c * r];
            gv[sz(i + c * r)] = t;
        }
    for (int c = 0; c < r; ++c)
        for (int i = c; i < r; ++i) {
            double t = 0.0;
            for (int k = 0; k < r; ++k) t += gv[sz(i + k * r)] * g[sz(c + k * r)];
            w[i + c * r] = t;
            w[c + i * r] = t;
        }
}

// U into W = I - U (r x r, column-major), elementwise.
void mirror_draw(double* u, int r) {
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) u[i + c * r] = (i == c ? 1.0 : 0.0) - u[i + c * r];
}

constexpr double kDoomedMargin = 10.0;  // draws a doomed pilot may be short of its cap's pace

// Whether a pilot that kept `kept` of `want` draws in `attempts` attempts would need more than
// `cap` attempts for all of them even at the optimistic acceptance (kept + kDoomedMargin) /
// attempts. At the cap's own pace the expected count exceeds kept by more than the margin, so a
// pilot whose acceptance is half again the cap's pace is stopped by chance almost never
// (kept 10 below two thirds of its expectation), while one far below it stops after a few
// hundredths of the cap.
bool pilot_doomed(long long kept, long long attempts, long long want, long long cap) {
    return double(want) * double(attempts) > double(cap) * (double(kept) + kDoomedMargin);
}

}  // namespace

// The draws of draw_proposal from the generator's current state. With attempt_cap > 0 the
// calls grow 1, 2, 4, ... draws (not by the clock), and once more than attempt_cap attempts
// are spent before ndraw are kept the draws stop, *capped is set and s.ndraw is what was kept:
// where the stream stops then depends on the stream alone. With foresee also once the draws
// kept so far, plus kDoomedMargin, would need more than attempt_cap attempts for ndraw at the
// rate they were kept (pilot_doomed): the same stream to that point, stopped sooner. With
// head_draws > 0 and a head test, the test is called once, with the draws so far, after the
// first call that leaves at least head_draws kept; where it returns false the draws stop there
// (s.ndraw what was kept, *capped untouched). Where it returns true the draws go on as without
// it: the calls, and so the stream, are the same.
using HeadTest = std::function<bool(const Sample&)>;
static Sample draw_continuing(const Proposal& proposal, int nresp, int ndraw, int& state,
                       const ProgressFn& progress, const SamplingBudget& budget,
                       long long attempt_cap = 0, bool* capped = nullptr, bool foresee = false,
                       int head_draws = 0, const HeadTest& head_test = {}) {
    const int r = nresp;
    const std::size_t rr = sz(r) * sz(r);
    Sample s;
    s.ndraw = std::max(ndraw, 0);
    s.draws.assign(std::max<std::size_t>(rr * sz(s.ndraw), 1), 0.0);
    s.nreject.assign(sz(r), 0);
    std::vector<double> rotated(rr), gv;
    SamplerWorkspace ws(r);
    std::vector<int> nreject(sz(r), 0);
    std::vector<double> check;
    const auto start = std::chrono::steady_clock::now();
    // Drawing in calls of any size continues the same random stream as one call would, so
    // the call size follows the acceptance (a call ends only when all its draws are
    // accepted): calls of about kCallSeconds keep the progress and the budget checks moving.
    int chunk = 1;
    int kept = 0;
    while (kept < s.ndraw) {
        const int count = std::min(chunk, s.ndraw - kept);
        std::fill(nreject.begin(), nreject.end(), 0);
        double* block = s.draws.data() + sz(kept) * rr;
        // A family with its own sampler (host_draw) accepts every draw.
        int accepted = count;
        if (proposal.host_draw) {
            proposal.host_draw(count, &state, block);
            s.ntry += count;
        } else {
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
            accepted = r == 0 ? count : static_cast<int>(std::clamp<long long>(ws.ntry - rejected, 0, count));
        }
        // Every accepted matrix is checked inside its bounds (its own sampler's: a finite log
        // density, inside 0 < W < I); one that is not is counted and dropped (the matrices
        // after it move up), and a later call replaces it.
        int good = kept;
        for (int m = kept; m < kept + accepted; ++m) {
            const double* v = s.draws.data() + sz(m) * rr;
            if (proposal.host_draw ? !std::isfinite(proposal.host_log_density(v, r))
                                   : !inside_bounds(v, proposal.cbound, r, check)) {
                ++s.violations;
                continue;
            }
            if (!proposal.transform.empty()) {
                rotate_draw(proposal.transform, v, r, rotated.data(), gv);
                if (proposal.mirrored) mirror_draw(rotated.data(), r);
                std::copy_n(rotated.data(), rr, s.draws.data() + sz(good) * rr);
            } else if (good != m) {
                std::copy_n(v, rr, s.draws.data() + sz(good) * rr);
            }
            ++good;
        }
        const bool head_now = head_test && head_draws > 0 && kept < head_draws && good >= head_draws;
        kept = good;
        const double elapsed = seconds_since(start);
        if (progress) progress("sampling", double(kept) / double(s.ndraw));
        if (head_now && kept < s.ndraw) {
            Sample so_far = s;
            so_far.ndraw = kept;
            so_far.draws.resize(rr * sz(kept));
            if (!head_test(so_far)) {
                s.ndraw = kept;
                s.draws.resize(std::max<std::size_t>(rr * sz(kept), 1));
                return s;
            }
        }
        if (kept < s.ndraw && attempt_cap > 0) {
            if (s.ntry > attempt_cap || (foresee && pilot_doomed(kept, s.ntry, s.ndraw, attempt_cap))) {
                if (capped) *capped = true;
                s.ndraw = kept;
                s.draws.resize(std::max<std::size_t>(rr * sz(kept), 1));
                return s;
            }
            chunk = std::min(2 * chunk, kSamplerChunk);
        }
        if (kept < s.ndraw) {
            const bool out_of_attempts = s.ntry >= budget.max_attempts;
            const bool out_of_time = budget.max_seconds > 0.0 && elapsed >= budget.max_seconds;
            if (out_of_attempts || out_of_time) {
                char rate[64], seconds[64], earlier[64];
                std::snprintf(rate, sizeof rate, "%.3g", s.ntry > 0 ? double(kept) / double(s.ntry) : 0.0);
                std::snprintf(seconds, sizeof seconds, "%.3g", budget.spent_seconds + elapsed);
                std::snprintf(earlier, sizeof earlier, "%.3g", budget.spent_seconds);
                // The whole step's use of the budget, with the share of the earlier stages.
                const bool staged = budget.spent_attempts > 0;
                const std::string where = budget.pilot ? " of them in earlier pilots" : " of them in the pilots";
                const std::string used =
                    out_of_attempts
                        ? std::to_string(budget.spent_attempts + s.ntry) + " attempts" +
                              (staged ? ", " + std::to_string(budget.spent_attempts) + where : "")
                        : std::string(seconds) + " seconds" + (staged ? ", " + std::string(earlier) + where : "");
                throw AnalysisLimitError(
                    "the sampling budget was reached (" + used +
                    "): " + std::to_string(kept) + " of " + std::to_string(s.ndraw) +
                    (budget.pilot ? " pilot" : "") + " draws accepted, acceptance rate " + rate +
                    ". Raise the attempt or time budget (options max-attempts, max-seconds), ask for "
                    "fewer draws, or use a proposal that fits the posterior better");
            }
            if (attempt_cap <= 0) {
                // Next call: about kCallSeconds of work at the acceptance seen so far.
                const double per_second = elapsed > 0.0 ? double(kept + s.violations) / elapsed : 1e9;
                const double want = std::max(1.0, per_second * kCallSeconds);
                chunk = want >= kSamplerChunk ? kSamplerChunk : static_cast<int>(want);
            }
        }
    }
    return s;
}

Sample draw_proposal(const Proposal& proposal, int nresp, int ndraw, int seed,
                     const ProgressFn& progress, const SamplingBudget& budget) {
    // Re-seeding leaves the saved normal deviate alone: clear it, so that the same seed gives
    // the same draws however many analyses ran before in this process.
    clear_saved_normal_deviate();
    // A negative seed re-seeds the generator; -|S| computed without overflow, 0 taken as 1.
    int state = seed == 0 ? -1 : (seed < 0 ? seed : -seed);
    return draw_continuing(proposal, nresp, ndraw, state, progress, budget);
}


namespace {

// The proposal Wishart(df, S) restricted to W <= I with S = Q diag(scale) Q', Q orthonormal
// (r x r, column-major, one eigenvector per column).
Proposal rotated_proposal(const Dimensions& dims, double nu, const std::vector<double>& evec,
                          const std::vector<double>& scale, int df) {
    const int r = dims.nresp;
    Proposal prop;
    prop.kind = "posterior";
    prop.df = df;
    prop.cbound.resize(sz(r));
    prop.transform.assign(sz(r) * sz(r), 0.0);
    prop.propinv.assign(sz(r) * sz(r), 0.0);
    for (int k = 0; k < r; ++k) {
        prop.cbound[sz(k)] = 1.0 / scale[sz(k)];
        const double root = std::sqrt(scale[sz(k)]);
        for (int i = 0; i < r; ++i) prop.transform[sz(i + k * r)] = evec[sz(i + k * r)] * root;
    }
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double t = 0.0;
            for (int k = 0; k < r; ++k)
                t += evec[sz(i + k * r)] * evec[sz(c + k * r)] / scale[sz(k)];
            prop.propinv[sz(i + c * r)] = t;
        }
    for (int c = 0; c < r; ++c)
        for (int i = c + 1; i < r; ++i) prop.propinv[sz(c + i * r)] = prop.propinv[sz(i + c * r)];
    prop.pbound = support_caps(prop.cbound, df);
    for (int k = 0; k < r; ++k)
        if (!(prop.pbound[sz(k)] > 0.0))
            throw AnalysisError("the proposal degrees of freedom (" + std::to_string(df) +
                                ") are too large: the chi-square probability of a row bound "
                                "underflows");
    prop.qtab = chi_square_quantile_table(double(df));
    prop.warnings = df_warnings(dims, nu, df);
    return prop;
}

void require_df(int df, int r) {
    if (df < r)
        throw AnalysisError("the proposal degrees of freedom (" + std::to_string(df) +
                            ") must be at least the number of outcomes (" + std::to_string(r) +
                            ")");
}

}  // namespace

Proposal make_centred_proposal(const Dimensions& dims, double nu, const std::vector<double>& centre,
                               int df) {
    const int r = dims.nresp;
    require_df(df, r);
    std::vector<double> a = centre, eval(sz(r)), evec(sz(r) * sz(r));
    int nrot = 0;
    jacobid_(a.data(), &r, &r, eval.data(), evec.data(), &nrot);
    // d_k = lambda_k / df puts the mean df S at the centre; an eigenvalue at the boundary
    // (a mode with A~ singular) would lose about half the draws in its direction.
    std::vector<double> scale(sz(r));
    for (int k = 0; k < r; ++k) {
        double lambda = eval[sz(k)];
        if (!(lambda >= 1e-6)) lambda = 1e-6;  // also a NaN eigenvalue
        scale[sz(k)] = std::min(lambda, 0.95) / df;
    }
    return rotated_proposal(dims, nu, evec, scale, df);
}

namespace {

int clamp_df(double df, int lo, int hi) {
    if (!(df >= lo)) return lo;  // also NaN
    return df >= hi ? hi : static_cast<int>(df);
}

}  // namespace

namespace {

// The pilot's normalised weights (log weights as in step 5), its Kish ESS, its weighted mean
// of W and the weighted variances of W's diagonal.
struct PilotMoments {
    double ess = 0.0;
    std::vector<double> mean, diag_var;
    std::vector<double> weight;  // per draw, proportional to its importance weight
};

// From the pilot's raw log weights lw (one per draw).
PilotMoments pilot_moments_of(int r, const Sample& pilot, const std::vector<double>& lw) {
    const std::size_t rr = sz(r) * sz(r);
    double top = -std::numeric_limits<double>::infinity();
    for (double v : lw)
        if (v > top) top = v;
    std::vector<double> w(lw.size(), 0.0);
    double sum = 0.0, sum2 = 0.0;
    for (std::size_t m = 0; m < lw.size(); ++m) {
        const double e = std::isfinite(top) ? std::exp(lw[m] - top) : 0.0;
        w[m] = std::isfinite(e) ? e : 0.0;
        sum += w[m];
        sum2 += w[m] * w[m];
    }
    PilotMoments out;
    out.ess = sum2 > 0.0 ? sum * sum / sum2 : 0.0;
    out.mean.assign(rr, 0.0);
    std::vector<double> second(sz(r), 0.0);
    if (!(sum > 0.0)) return out;
    for (int m = 0; m < pilot.ndraw; ++m) {
        const double* wm = pilot.draws.data() + sz(m) * rr;
        const double share = w[sz(m)] / sum;
        for (std::size_t i = 0; i < rr; ++i) out.mean[i] += share * wm[i];
        for (int k = 0; k < r; ++k) second[sz(k)] += share * wm[k + k * r] * wm[k + k * r];
    }
    out.weight = std::move(w);
    out.diag_var.resize(sz(r));
    for (int k = 0; k < r; ++k) {
        const double m = out.mean[sz(k + k * r)];
        out.diag_var[sz(k)] = second[sz(k)] - m * m;
    }
    return out;
}

PilotMoments pilot_moments(const StandardizedData& data, const Sample& pilot,
                           const Proposal& proposal, double nu) {
    return pilot_moments_of(data.dims.nresp, pilot, raw_log_weights(data, pilot, proposal, nu));
}

// The first n draws of a sample (its counters left at zero).
Sample first_draws(const Sample& s, int n, int r) {
    Sample head;
    head.ndraw = n;
    const auto end = s.draws.begin() + static_cast<std::ptrdiff_t>(sz(n) * sz(r) * sz(r));
    head.draws.assign(s.draws.begin(), end);
    return head;
}

void add_counters(Sample& to, const Sample& from) {
    to.ntry += from.ntry;
    to.nrowdraw += from.nrowdraw;
    to.nnormal += from.nnormal;
    to.violations += from.violations;
    for (std::size_t k = 0; k < to.nreject.size(); ++k) to.nreject[k] += from.nreject[k];
}

constexpr int kMaxRefits = 3;           // pilot stages at most
constexpr double kEnoughPilotEss = 0.5;  // a pilot with this ESS share ends the refits (and, in
                                         // the current design, needs no other candidates)
constexpr double kMinPilotEss = 10.0;    // fewer effective draws do not support a refit
constexpr double kPoorPilotEss = 0.05;   // posterior-2026: a first pilot below this tries others
constexpr int kProbeDraws = 50;          // draws of an acceptance probe
constexpr double kGoodPilotEss = 0.3;    // a candidate's pilot with this ESS share ends the search
constexpr int kMirrorCandidates = 2;     // mirrored kernels piloted at most (progress counts them)
constexpr int kBetaCandidates = 3 + kMaxRefits;  // matrix Beta members piloted at most (likewise)
// The current design's refits (posterior-beta keeps the earlier rules):
constexpr double kFitMinEss = 0.1;        // a matrix Beta fit sees at least this share of the pilot's
                                          // draws as effective: the weights tempered to it
constexpr int kMaxBetaRefits = 6;         // matrix Beta refits at most
constexpr int kBetaRefitMisses = 2;       // ... ending after this many in a row that do not improve
constexpr int kTemperedBetaCandidates = 3 + kMaxBetaRefits;
constexpr double kBetaCapPerRoom = 1e4;   // b of a fitted matrix Beta member at most 1e4 (J - q + nu)
// The current design's pilot economy: a candidate's pilot is first weighted on its first
// 1/kScreenParts of draws (at least kScreenDraws), and dropped there when that part's score is
// under kScreenShare of the best pilot's.
constexpr int kScreenParts = 4;
constexpr int kScreenDraws = 200;
constexpr double kScreenShare = 0.5;
// ... and where weighting one pilot takes at least this long in the cost model, the matrix Beta
// refits end at a good pilot (elsewhere they cost little and may still gain ESS).
constexpr double kCostlyPilotMicroseconds = 2e5;
// The current design's costly-pilot rules, where weighting one pilot takes that long: a W kernel
// with no best pilot to beat is dropped at its first part when that part has fewer than
// kHopelessHeadEss effective draws (an ESS share of 2% there, far under any target, and too few
// for a refit); the matrix Beta prior member is screened like the other candidates; and a
// matrix Beta refit after a miss, or beyond the first kMaxRefits, is tried only while the best
// is under kCostlyWantEss, four times the lowest ESS target (instead of kGoodPilotEss), and only
// while the last refit that became the best gained at least npilot / ndraw of its score.
constexpr double kHopelessHeadEss = 10.0;
constexpr double kCostlyWantEss = 0.2;

// The defensive mixture (matrix_beta_mixture.hpp) is piloted where the best is a fitted matrix
// Beta member whose pilot's ESS share is under kDefensiveMargin times the target (20% of the
// draws for r <= 4, 5% beyond; the best of many noisy pilots overstates its ESS), or whose
// k-hat is above kDefensiveParetoK, and taken where it measures better than that member on
// its own draws (defensive_gain). The centred defensive member, with this share of the draws.
constexpr double kDefensiveMargin = 1.5;
constexpr double kDefensiveParetoK = 0.7;
constexpr double kDefensiveShare = 0.4;

// Whether the best pilot calls for the defensive mixture (above).
bool pilot_is_weak(const PilotMoments& pm, int npilot, int r) {
    const double target = r <= 4 ? 0.2 : 0.05;
    if (pm.ess < kDefensiveMargin * target * npilot) return true;
    std::vector<double> lw;
    lw.reserve(pm.weight.size());
    for (double v : pm.weight)
        if (v > 0.0) lw.push_back(std::log(v));
    const double k = pareto_shape(lw);
    return std::isfinite(k) && k > kDefensiveParetoK;
}

}  // namespace

std::vector<double> tempered_weights(const std::vector<double>& w, double min_ess) {
    std::vector<double> t(w.size());
    const auto ess_at = [&](double tau) {
        double sum = 0.0, sum2 = 0.0;
        for (std::size_t m = 0; m < w.size(); ++m) {
            t[m] = w[m] > 0.0 ? std::pow(w[m], tau) : 0.0;
            sum += t[m];
            sum2 += t[m] * t[m];
        }
        return sum2 > 0.0 ? sum * sum / sum2 : 0.0;
    };
    if (ess_at(1.0) >= min_ess) return w;
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < 40; ++it) {
        const double mid = 0.5 * (lo + hi);
        (ess_at(mid) >= min_ess ? lo : hi) = mid;
    }
    ess_at(lo);
    return t;
}

// The log posterior of the weighting step at each of n matrices W (r x r each, column-major):
// the raw log weight against the flat kernel, dfprop = r + 1 and propinv = 0.
std::vector<double> log_posterior_at(const StandardizedData& data, std::vector<double> ws, int n,
                                     double nu) {
    const int r = data.dims.nresp;
    Sample points;
    points.ndraw = n;
    points.draws = std::move(ws);
    return raw_log_weights(data, points, double(r) + 1.0, std::vector<double>(sz(r) * sz(r), 0.0), nu);
}

namespace {

// S^-1 = (df - r - 1) W0^-1 - 2 G of make_matched_proposal, before any floor or shift.
std::vector<double> matched_inverse_scale(const StandardizedData& data, double nu,
                                          const std::vector<double>& centre, int df) {
    const int r = data.dims.nresp;
    const std::size_t rr = sz(r) * sz(r);
    std::vector<double> a = centre, lambda(sz(r)), q(rr);
    int nrot = 0;
    jacobid_(a.data(), &r, &r, lambda.data(), q.data(), &nrot);
    for (double& l : lambda) l = std::isnan(l) ? 1e-6 : std::clamp(l, 1e-6, 1.0);

    // W(t) = W0 - t u u' for the unit directions u = q_i and (q_i + q_j)/sqrt(2), i < j, at
    // t = h and 2h: inward, so every point stays inside 0 < W <= I.
    const int npair = r * (r + 1) / 2;
    std::vector<double> points(rr * sz(2 * npair + 1)), u(sz(r), 0.0), step(sz(npair));
    const auto put = [&](int slot, double t) {
        double* w = points.data() + sz(slot) * rr;
        for (int c = 0; c < r; ++c)
            for (int i = c; i < r; ++i) {
                double v = 0.0;
                for (int k = 0; k < r; ++k) v += q[sz(i + k * r)] * lambda[sz(k)] * q[sz(c + k * r)];
                w[i + c * r] = v - t * u[sz(i)] * u[sz(c)];
                w[c + i * r] = w[i + c * r];
            }
    };
    put(0, 0.0);
    for (int j = 0, pair = 0; j < r; ++j)
        for (int i = 0; i <= j; ++i, ++pair) {
            const double norm = i == j ? 1.0 : std::sqrt(0.5);
            for (int k = 0; k < r; ++k)
                u[sz(k)] = norm * (q[sz(k + i * r)] + (i == j ? 0.0 : q[sz(k + j * r)]));
            step[sz(pair)] = 1e-3 * std::min(lambda[sz(i)], lambda[sz(j)]);
            put(1 + 2 * pair, step[sz(pair)]);
            put(2 + 2 * pair, 2.0 * step[sz(pair)]);
        }
    const std::vector<double> lp = log_posterior_at(data, std::move(points), 2 * npair + 1, nu);

    // d/dt p(W0 - t u u') at 0 is -u'Gu (one-sided, second order); in the basis q, u'Gu is
    // G_ii for u = q_i and (G_ii + G_jj)/2 + G_ij for u = (q_i + q_j)/sqrt(2).
    std::vector<double> slope(sz(npair)), g(rr, 0.0);
    for (int m = 0; m < npair; ++m)
        slope[sz(m)] = -(-3.0 * lp[0] + 4.0 * lp[sz(1 + 2 * m)] - lp[sz(2 + 2 * m)]) / (2.0 * step[sz(m)]);
    for (int j = 0, pair = 0; j < r; ++j)
        for (int i = 0; i <= j; ++i, ++pair)
            if (i == j) g[sz(i + i * r)] = slope[sz(pair)];
    for (int j = 0, pair = 0; j < r; ++j)
        for (int i = 0; i <= j; ++i, ++pair)
            if (i != j) {
                g[sz(i + j * r)] = slope[sz(pair)] - 0.5 * (g[sz(i + i * r)] + g[sz(j + j * r)]);
                g[sz(j + i * r)] = g[sz(i + j * r)];
            }
    for (double v : g)
        if (!std::isfinite(v)) throw AnalysisError("the log posterior is not finite near the mode");

    // The kernel's gradient at W0, ((df - r - 1) W0^-1 - S^-1) / 2, equals G; back from the
    // basis q to W's coordinates.
    const double curvature = double(df) - double(r) - 1.0;
    std::vector<double> inner(rr), sinv(rr, 0.0);
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i)
            inner[sz(i + c * r)] = (i == c ? curvature / lambda[sz(i)] : 0.0) - 2.0 * g[sz(i + c * r)];
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double v = 0.0;
            for (int k = 0; k < r; ++k)
                for (int l = 0; l < r; ++l)
                    v += q[sz(i + k * r)] * inner[sz(k + l * r)] * q[sz(c + l * r)];
            sinv[sz(i + c * r)] = v;
        }
    return sinv;
}

// The proposal Wishart(df, S) restricted to W <= I for a symmetric S^-1 whose eigenvalues are
// floored at 0.02 max(df - r - 1, 1) (a direction where the posterior rises faster than any
// such kernel can follow keeps a small positive inverse scale).
// Also the mirrored kernels' construction in U.
Proposal make_scaled_proposal(const Dimensions& dims, double nu, std::vector<double> sinv, int df) {
    const int r = dims.nresp;
    const double floor = 0.02 * std::max(double(df) - double(r) - 1.0, 1.0);
    std::vector<double> mval(sz(r)), evec(sz(r) * sz(r)), scale(sz(r));
    int nrot = 0;
    jacobid_(sinv.data(), &r, &r, mval.data(), evec.data(), &nrot);
    for (int k = 0; k < r; ++k)
        scale[sz(k)] = 1.0 / (std::isnan(mval[sz(k)]) ? floor : std::max(mval[sz(k)], floor));
    return rotated_proposal(dims, nu, evec, scale, df);
}

}  // namespace

Proposal make_matched_proposal(const StandardizedData& data, double nu, const std::vector<double>& centre,
                               int df, double shift) {
    const int r = data.dims.nresp;
    require_df(df, r);
    std::vector<double> sinv = matched_inverse_scale(data, nu, centre, df);
    const double add = shift * std::sqrt(2.0 * df);
    for (int k = 0; k < r; ++k) sinv[sz(k + k * r)] += add;
    return make_scaled_proposal(data.dims, nu, std::move(sinv), df);
}

namespace {

// log|U| of a symmetric U (r x r) by Cholesky, -inf when U is not positive definite.
double log_det_positive(std::vector<double> u, int r) {
    if (!detail::cholesky_in_place(u.data(), r)) return -std::numeric_limits<double>::infinity();
    double logdet = 0.0;
    for (int j = 0; j < r; ++j) logdet += 2.0 * std::log(u[sz(j + j * r)]);
    return logdet;
}

}  // namespace

double mirrored_wishart_log_density(const double* w, int r, int df, const std::vector<double>& sinv) {
    std::vector<double> u(sz(r) * sz(r));
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) u[sz(i + c * r)] = (i == c ? 1.0 : 0.0) - w[i + c * r];
    double trace = 0.0;
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) trace += sinv[sz(i + c * r)] * u[sz(c + i * r)];
    // At df = r + 1 the determinant's power is 0: the density is that of a flat kernel times
    // the exponential, whatever log|U| is.
    const double power = (double(df) - double(r) - 1.0) * 0.5;
    const double logdet = power == 0.0 ? 0.0 : log_det_positive(std::move(u), r);
    return power * logdet - 0.5 * trace;
}

Proposal make_mirrored_proposal(const Dimensions& dims, double nu, std::vector<double> sinv, int df) {
    const int r = dims.nresp;
    require_df(df, r);
    // The W kernels' construction, in U: eigenvalues of S_U^-1 floored, so that every
    // direction keeps a finite scale.
    Proposal prop = make_scaled_proposal(dims, nu, std::move(sinv), df);
    prop.family = "mirrored-wishart";
    prop.mirrored = true;
    // Near W -> 0 the ratio of posterior to proposal vanishes like |W|^((J - q + nu - r - 1)/2)
    // whatever df; near U -> 0 (W -> I, where a boundary posterior keeps its density) it grows
    // like |U|^(-(df - r - 1)/2): bounded for df <= r + 1, infinite variance from df = r + 3.
    prop.warnings.clear();
    if (df > r + 1)
        prop.warnings.push_back("mirrored proposal df " + std::to_string(df) + " > r + 1 = " +
                                std::to_string(r + 1) + ": the importance weights are unbounded near W = I");
    const std::vector<double> inverse_scale = prop.propinv;
    prop.host_log_density = [df, inverse_scale](const double* w, int nresp) {
        return mirrored_wishart_log_density(w, nresp, df, inverse_scale);
    };
    return prop;
}

Proposal make_matrix_beta_proposal(const Dimensions& dims, const MatrixBetaParams& params) {
    const int r = dims.nresp;
    // The sampler's scratch is its own and the draws are serialized; the density, called
    // concurrently by the weighting, builds its own evaluator per call.
    auto sampler = std::make_shared<MatrixBeta>(r, params);
    Proposal prop;
    prop.kind = "posterior";
    prop.family = "matrix-beta";
    prop.df = r + 1;
    prop.cbound.assign(sz(r), 1.0);
    prop.propinv.assign(sz(r) * sz(r), 0.0);
    prop.host_draw = [sampler](int n, int* state, double* out) { sampler->draw(n, state, out); };
    prop.host_log_density = [params](const double* w, int nresp) {
        MatrixBeta q(nresp, params);
        return q.log_kernel(w);
    };
    return prop;
}

namespace {

// Draws one matrix per sampler call until `want` are accepted, or stops once the attempts
// pass want / floor: whether the proposal's acceptance rate reaches about floor. The calls
// depend on the stream alone, so the seed fixes where the stream is left. attempts is added to.
bool acceptance_reaches(const Proposal& proposal, int r, int want, double floor, int& state,
                        long long& attempts) {
    SamplerWorkspace ws(r);
    std::vector<double> one(std::max<std::size_t>(sz(r) * sz(r), 1));
    std::vector<int> nreject(sz(r), 0);
    const double limit = double(want) / floor;
    long long used = 0;
    for (int got = 0; got < want; ++got) {
        if (double(used) > limit) {
            attempts += used;
            return false;
        }
        ws.rscwish(one.data(), 1, proposal, &state, nreject.data());
        used += ws.ntry;
    }
    attempts += used;
    return double(used) <= limit;
}

// A fixed model of this machine's costs, so that the seed alone fixes every choice: about
// 0.5 r (1 + df/150) microseconds per attempt of the sampler (the quantiles cost more at
// large df) and 0.09 J r^2 (1 + (q - 1)/2) per weighted draw.
struct CostModel {
    double per_attempt, per_weight;
    CostModel(const Dimensions& dims, int df)
        : per_attempt(0.5 * dims.nresp * (1.0 + df / 150.0)),
          per_weight(0.09 * dims.ngroup * double(dims.nresp) * dims.nresp * (1.0 + 0.5 * (dims.ncov - 1))) {}
    // Effective draws per microsecond of a proposal with this ESS share and acceptance rate.
    double efficiency(double ess_share, double acceptance) const {
        return acceptance > 0.0 ? ess_share / (per_attempt / acceptance + per_weight) : 0.0;
    }
    // The lowest acceptance at which drawing ndraw matrices takes no longer than weighting
    // them, or a second where weighting is quicker.
    double acceptance_floor(int ndraw) const {
        return std::min(1.0, double(ndraw) * per_attempt / std::max(double(ndraw) * per_weight, 1e6));
    }
};

}  // namespace

namespace {

constexpr double kMirrorBelowEss = 0.3;  // the mirrored kernels are piloted below this ESS share
constexpr double kNearBoundary = 1e-2;   // ... when A~ (standardized) has an eigenvalue below it
constexpr double kMirrorPointScale = 2.0;  // kappa: where the gradient is taken, U* = kappa E U
constexpr int kMirrorGradientSteps = 4;    // averaged gradient steps towards that point

// Whether the mode A~ (r x r, standardized) has an eigenvalue below kNearBoundary: W^ has one
// within about that of 1.
bool near_boundary(const std::vector<double>& bgvar_std, int r) {
    std::vector<double> a = bgvar_std, eval(sz(r)), evec(sz(r) * sz(r));
    int nrot = 0;
    jacobid_(a.data(), &r, &r, eval.data(), evec.data(), &nrot);
    for (double e : eval)
        if (!(e >= kNearBoundary)) return true;
    return false;
}

// The mirrored kernels piloted at a boundary mode: U ~ Wishart(r + 1, S_U), whose log kernel
// -tr(S_U^-1 U)/2 is linear in U. The posterior in U falls like exp(-tr(G U)) from the
// boundary, G the log posterior's W gradient; where it is flat at the mode (directions in
// which the mode is interior or the posterior turns only slowly) the gradient at the mode says
// nothing, so S_U^-1 = 2 G is taken at the kernel's own mean point instead, U* = kappa (r + 1) S_U
// (eigenvalues clamped to at most 1/2, inside the support), averaged with the previous value
// (which converges like Newton's square root where G grows linearly with U).
std::vector<double> mirrored_inverse_scale(const StandardizedData& data, double nu,
                                           const std::vector<double>& centre, int r) {
    const int df = r + 1;
    const std::size_t rr = sz(r) * sz(r);
    const auto two_gradient = [&](const std::vector<double>& at) {
        std::vector<double> g = matched_inverse_scale(data, nu, at, r + 1);
        for (double& v : g) v = -v;
        return g;
    };
    std::vector<double> sinv = two_gradient(centre);
    for (int it = 0; it < kMirrorGradientSteps; ++it) {
        const Proposal p = make_mirrored_proposal(data.dims, nu, sinv, df);
        // U* = kappa (r + 1) S_U from the floored kernel, S_U = G G' with G = p.transform.
        std::vector<double> ustar(rr, 0.0), eval(sz(r)), evec(rr);
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i) {
                double t = 0.0;
                for (int k = 0; k < r; ++k) t += p.transform[sz(i + k * r)] * p.transform[sz(c + k * r)];
                ustar[sz(i + c * r)] = kMirrorPointScale * double(r + 1) * t;
            }
        int nrot = 0;
        jacobid_(ustar.data(), &r, &r, eval.data(), evec.data(), &nrot);
        std::vector<double> point(rr, 0.0);
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i) {
                double t = i == c ? 1.0 : 0.0;
                for (int k = 0; k < r; ++k)
                    t -= evec[sz(i + k * r)] * std::clamp(eval[sz(k)], 0.0, 0.5) * evec[sz(c + k * r)];
                point[sz(i + c * r)] = t;
            }
        const std::vector<double> next = two_gradient(point);
        for (std::size_t e = 0; e < rr; ++e) sinv[e] = 0.5 * (sinv[e] + next[e]);
    }
    return sinv;
}

}  // namespace

namespace {

// Both pilots' draws as one weighted sample for a fit: each pilot's weights scaled to sum to
// its ESS, so that each counts by its effective draws. Only the fit sees this sample; the
// final draws are weighted exactly whatever member it gives.
std::pair<Sample, PilotMoments> pooled_pilots(const Sample& a, const PilotMoments& am, const Sample& b,
                                              const PilotMoments& bm, int r) {
    const std::size_t rr = sz(r) * sz(r);
    Sample s;
    s.ndraw = a.ndraw + b.ndraw;
    s.draws.reserve(rr * sz(s.ndraw));
    PilotMoments pm;
    pm.weight.reserve(sz(s.ndraw));
    for (const auto& [pilot, m] : {std::pair{&a, &am}, std::pair{&b, &bm}}) {
        s.draws.insert(s.draws.end(), pilot->draws.begin(), pilot->draws.begin() + rr * sz(pilot->ndraw));
        double sum = 0.0;
        for (double v : m->weight) sum += v;
        for (double v : m->weight) pm.weight.push_back(sum > 0.0 ? v * m->ess / sum : 0.0);
    }
    pm.ess = am.ess + bm.ess;
    return {std::move(s), std::move(pm)};
}

// The current design's matrix Beta refits: fitted to the best pilot so far (weights tempered),
// the first kMaxRefits while each becomes the best, as before; where the best is still short
// (wanting_more()), a refit whose pilot does not become the best is followed by a fit to the
// best and that last pilot together (a fit to the best alone would give the same member
// again), and the refits go on up to kMaxBetaRefits, ending at kBetaRefitMisses misses in a
// row, or once good_enough().
template <class Fit, class Consider, class Wanting, class Enough>
void refit_matrix_beta_tempered(const Sample& best_pilot, const PilotMoments& best, const Sample& last_pilot,
                                const PilotMoments& last, int r, const Fit& fitted, const Consider& consider_beta,
                                const Wanting& wanting_more, const Enough& good_enough) {
    int misses = 0;
    for (int refit = 0; refit < kMaxBetaRefits && misses < kBetaRefitMisses; ++refit) {
        if (good_enough()) break;
        if ((misses > 0 || refit >= kMaxRefits) && !wanting_more()) break;
        std::optional<MatrixBetaParams> next;
        if (misses == 0) {
            next = fitted(best_pilot, best, true);
        } else {
            const auto [pooled, pooled_moments] = pooled_pilots(best_pilot, best, last_pilot, last, r);
            next = fitted(pooled, pooled_moments, true);
        }
        if (!next) break;
        misses = consider_beta(*next) ? 0 : misses + 1;
    }
}

}  // namespace

Sample draw_centred(const StandardizedData& data, const ModeResult& mode, double nu, int ndraw,
                    int pilot_draws, std::optional<int> proposal_df, int seed, Proposal& proposal,
                    const ProgressFn& progress, const SamplingBudget& budget, CentredDesign design) {
    const bool legacy = design == CentredDesign::posterior_2026;
    const bool latest = design == CentredDesign::current;
    const bool with_mirror = latest || design == CentredDesign::economy || design == CentredDesign::beta ||
                             design == CentredDesign::mirrored;
    const bool with_beta = latest || design == CentredDesign::economy || design == CentredDesign::beta;
    // The tempered, and where needed longer, matrix Beta refits.
    const bool tempered_refits = latest || design == CentredDesign::economy;
    // The pilot economy (doomed pilots stopped early, candidates screened on part of their
    // pilot, matrix Beta refits ended by a good pilot).
    const bool economy = latest || design == CentredDesign::economy;
    // The defensive mixture where the best matrix Beta member is weak: the current design's alone.
    const bool defensive = latest;
    const Dimensions& dims = data.dims;
    const int r = dims.nresp;
    const std::size_t rr = sz(r) * sz(r);
    const double room = static_cast<double>(dims.ngroup - dims.ncov) + nu;  // J - q + nu
    const int top = clamp_df(std::floor(room) - 1.0, r, INT_MAX);

    // Stage 1: centred on the mode, W = (I + A~)^-1, with df J - q + nu - 1: when A is large
    // next to the V_j the posterior of W is close to Wishart(J - q + nu, .), and df must stay
    // below J - q + nu for the weights to stay bounded.
    std::vector<double> ia = mode.bgvar_std, centre(rr);
    for (int i = 0; i < r; ++i) ia[sz(i + i * r)] += 1.0;
    std::vector<int> piv(sz(r));
    double logdet = 0.0;
    inverse_(ia.data(), &r, &r, centre.data(), piv.data(), &logdet);
    for (int c = 0; c < r; ++c)
        for (int i = c + 1; i < r; ++i) centre[sz(c + i * r)] = centre[sz(i + c * r)];
    proposal = make_centred_proposal(dims, nu, centre, top);

    clear_saved_normal_deviate();
    int state = seed == 0 ? -1 : (seed < 0 ? seed : -seed);
    const auto start = std::chrono::steady_clock::now();
    const int npilot = std::clamp(pilot_draws, 0, ndraw);
    // Progress: the pilots are counted as draws of the whole step.
    const int max_pilots = legacy ? kMaxRefits + 2
                                  : kMaxRefits + 3 + (with_mirror ? kMirrorCandidates : 0) +
                                        (with_beta ? (tempered_refits ? kTemperedBetaCandidates : kBetaCandidates) : 0) +
                                        (defensive ? 1 : 0);
    const double total = double(max_pilots) * npilot + ndraw;
    double done = 0.0;
    const auto stage_progress = [&](double size) -> ProgressFn {
        if (!progress) return {};
        return [&, size](const char* stage, double f) { progress(stage, (done + f * size) / total); };
    };
    SamplingBudget rest = budget;
    const auto spend = [&](const Sample& s) {
        rest.max_attempts -= s.ntry;
        if (budget.max_seconds > 0.0)
            rest.max_seconds = std::max(1e-9, budget.max_seconds - seconds_since(start));
    };
    // What is left of the budget, with what the earlier stages used, for the next stage (a
    // pilot's or the final sample's).
    const auto remaining = [&](bool pilot) {
        SamplingBudget left = rest;
        left.pilot = pilot;
        left.spent_attempts = budget.spent_attempts + (budget.max_attempts - rest.max_attempts);
        left.spent_seconds = budget.spent_seconds + seconds_since(start);
        return left;
    };

    Sample pilots;
    pilots.nreject.assign(sz(r), 0);
    int npilots = 0;
    double pilot_ess = 0.0;
    std::vector<double> current = centre;
    // One pilot of prop, counted into the step's progress, budget and counters (cap and capped
    // as in draw_continuing).
    const auto draw_pilot = [&](const Proposal& prop, long long cap, bool* capped, int head_draws = 0,
                                const HeadTest& head_test = {}) {
        Sample pilot = draw_continuing(prop, r, npilot, state, stage_progress(npilot), remaining(true), cap,
                                       capped, economy && cap > 0, head_draws, head_test);
        done += npilot;
        spend(pilot);
        add_counters(pilots, pilot);
        ++npilots;
        return pilot;
    };
    const auto run_pilot = [&](const Proposal& prop) {
        const Sample pilot = draw_pilot(prop, 0, nullptr);
        return std::make_pair(pilot, pilot_moments(data, pilot, prop, nu));
    };
    // Moment matching on the diagonal, Var W_kk = 2 m_kk^2 / df, in the widest direction,
    // widened by 0.8 (a proposal narrower than the posterior gives a few huge weights).
    const auto refit_df = [&](const PilotMoments& pm) {
        double df = std::numeric_limits<double>::infinity();
        for (int k = 0; k < r; ++k) {
            const double m = pm.mean[sz(k + k * r)], var = pm.diag_var[sz(k)];
            if (var > 0.0) df = std::min(df, 2.0 * m * m / var);
        }
        return clamp_df(std::floor(0.8 * df), r, top);
    };
    if (legacy) {
        for (int refit = 0; refit < kMaxRefits && npilot > 0; ++refit) {
            auto [pilot, pm] = run_pilot(proposal);
            if (refit == 0 && pm.ess < kPoorPilotEss * npilot) {
                // A poor first pilot (a mode on the boundary, few groups for many outcomes): try
                // a wider proposal at the mode and the prior-centred one, and go on from the best.
                // The prior-centred one only where its acceptance is not hopeless (0.04 at r = 4,
                // 1e-4 at r = 6: one call could then outlast any budget).
                std::vector<Proposal> candidates{
                    make_centred_proposal(dims, nu, centre, clamp_df(std::floor(top / 2.0), r, top))};
                if (r <= 4) candidates.push_back(make_proposal(dims, nu, std::nullopt, "prior"));
                for (const Proposal& c : candidates) {
                    auto [cp, cm] = run_pilot(c);
                    if (cm.ess > pm.ess) {
                        pm = std::move(cm);
                        proposal = c;
                    }
                }
            }
            pilot_ess = pm.ess;
            if (pm.ess < kMinPilotEss || pm.ess >= kEnoughPilotEss * npilot) break;
            current = pm.mean;
            proposal = make_centred_proposal(dims, nu, current, refit_df(pm));
        }
    } else if (npilot > 0) {
        // Every proposal that the final stage may use is piloted first, and the final stage
        // takes the one with the most effective draws per unit of modelled time (pilot ESS
        // share over the cost of an accepted, weighted draw). A pilot whose acceptance is far
        // below the floor (more than 4 npilot / floor attempts) is abandoned where it stands
        // and its proposal dropped. A first pilot short of half its draws, or abandoned, tries
        // the others until one reaches 30%: the kernel matched to the posterior's slope at the
        // mode (boundary modes, few groups), a wider one at the mode, the prior-centred one
        // where its acceptance is not hopeless (0.04 at r = 4, 1e-4 at r = 6).
        const CostModel cost(dims, top);
        const double floor = cost.acceptance_floor(ndraw);
        const long long cap = static_cast<long long>(std::min(4.0 * npilot / floor, 9e18));
        const bool costly_pilots = economy && npilot * cost.per_weight >= kCostlyPilotMicroseconds;
        // The costly-pilot rules (kHopelessHeadEss, kCostlyWantEss): the current design's alone.
        const bool costly_rules = latest && costly_pilots;
        PilotMoments best;
        double best_score = -1.0;
        bool piloted = false;
        // The matrix Beta candidates are fitted to earlier pilots: with_beta keeps the best
        // pilot's draws and the last pilot's draws and moments.
        Sample best_pilot, last_pilot;
        PilotMoments last;
        // With the economy and a best pilot to beat (screen), the pilot's first part is weighted
        // alone and the candidate dropped when that part scores under kScreenShare of the best:
        // its ESS share rarely grows with more draws. The rest is weighted only when it passes.
        // With the costly-pilot rules a W kernel (hopeless) is also weighted on its first part
        // where there is no best yet, and dropped when that part has under kHopelessHeadEss
        // effective draws; and the first part is screened as soon as it is drawn, so that a
        // dropped candidate's pilot is not drawn further (its drawing costs as much as its
        // weighting where the W kernels accept a few in a hundred).
        const int screen_draws = std::max(npilot / kScreenParts, kScreenDraws);
        const auto consider = [&](const Proposal& c, const std::vector<double>& c_centre, bool screen = true,
                                  bool hopeless = false) {
            bool capped = false;
            const bool absolute = costly_rules && hopeless;
            const bool screening = economy && screen && (best_score > 0.0 || absolute) && screen_draws < npilot;
            // The first part's log weights and moments once screened, and whether it passed.
            std::vector<double> lw;
            PilotMoments head_moments;
            bool head_done = false, head_passed = false;
            const auto screen_head = [&](const Sample& so_far) {
                const Sample head = first_draws(so_far, screen_draws, r);
                lw = raw_log_weights(data, head, c, nu);
                head_moments = pilot_moments_of(r, head, lw);
                const double head_score =
                    cost.efficiency(head_moments.ess / screen_draws, so_far.acceptance_rate());
                head_done = true;
                head_passed = head_score >= kScreenShare * best_score &&
                              !(absolute && !(head_moments.ess >= kHopelessHeadEss));
                return head_passed;
            };
            Sample pilot = draw_pilot(c, cap, &capped, screening && costly_rules ? screen_draws : 0,
                                      screening && costly_rules ? HeadTest(screen_head) : HeadTest());
            if (capped) return false;
            PilotMoments pm;
            if (screening && !head_done && screen_draws < pilot.ndraw) screen_head(pilot);
            if (head_done) {
                if (!head_passed) {
                    if (with_beta) {
                        last = std::move(head_moments);
                        last_pilot = first_draws(pilot, screen_draws, r);
                    }
                    return false;
                }
                const std::size_t head_size = rr * sz(screen_draws);
                Sample tail;
                tail.ndraw = pilot.ndraw - screen_draws;
                tail.draws.assign(pilot.draws.begin() + static_cast<std::ptrdiff_t>(head_size),
                                  pilot.draws.begin() + static_cast<std::ptrdiff_t>(rr * sz(pilot.ndraw)));
                const std::vector<double> rest_lw = raw_log_weights(data, tail, c, nu);
                lw.insert(lw.end(), rest_lw.begin(), rest_lw.end());
                pm = pilot_moments_of(r, pilot, lw);
            } else {
                pm = pilot_moments(data, pilot, c, nu);
            }
            const double score = cost.efficiency(pm.ess / npilot, pilot.acceptance_rate());
            if (with_beta) {
                last = pm;
                last_pilot = pilot;
            }
            if (!(score > best_score)) return false;
            best = std::move(pm);
            best_score = score;
            piloted = true;
            proposal = c;
            current = c_centre;
            if (with_beta) best_pilot = std::move(pilot);
            return true;
        };
        // The proposal make(z) of the smallest z of a decreasing ladder whose acceptance, probed
        // on kProbeDraws draws, reaches the floor; searched from the top down so that no probe
        // meets an acceptance far below the floor. Empty when even the first falls short.
        const auto smallest_feasible = [&](const std::vector<double>& ladder, const auto& make) {
            std::optional<Proposal> feasible;
            for (double z : ladder) {
                Proposal c = make(z);
                long long probed = 0;
                const bool reaches = acceptance_reaches(c, r, kProbeDraws, floor, state, probed);
                pilots.ntry += probed;
                rest.max_attempts -= probed;
                if (!reaches) break;
                feasible = std::move(c);
            }
            return feasible;
        };
        const Proposal first = proposal;
        consider(first, centre, true, true);
        if (!piloted || best.ess < kEnoughPilotEss * npilot) {
            std::vector<Proposal> candidates;
            // The kernel matched at the mode piles its draws against the boundary as the
            // posterior does, and its acceptance falls fast with r; shifted inward by z
            // standard deviations it accepts more. The smallest z of the ladder whose
            // acceptance reaches the floor is piloted, found from the top down so that no probe
            // meets an acceptance far below the floor.
            try {
                const std::vector<double> ladder{6.0, 4.0, 3.0, 2.5, 2.0, 1.5, 1.25, 1.0, 0.75, 0.5, 0.25, 0.0};
                std::optional<Proposal> feasible = smallest_feasible(ladder, [&](double z) {
                    return make_matched_proposal(data, nu, centre, top, z);
                });
                if (feasible) candidates.push_back(std::move(*feasible));
            } catch (const AnalysisError&) {
                // No finite slope at the mode, or a bound whose chi-square probability underflows.
            }
            candidates.push_back(
                make_centred_proposal(dims, nu, centre, clamp_df(std::floor(top / 2.0), r, top)));
            if (r <= 4) candidates.push_back(make_proposal(dims, nu, std::nullopt, "prior"));
            for (const Proposal& c : candidates) {
                if (piloted && best.ess >= kGoodPilotEss * npilot) break;
                consider(c, centre, true, true);
            }
        }
        for (int refit = 1; refit < kMaxRefits && piloted; ++refit) {
            if (best.ess < kMinPilotEss || best.ess >= kEnoughPilotEss * npilot) break;
            const std::vector<double> mean = best.mean;
            if (!consider(make_centred_proposal(dims, nu, mean, refit_df(best)), mean, true, true)) break;
        }
        // Where every W kernel falls short (the best pilot under 30%, or none finished) and the
        // mode lies on or near the boundary W = I, the mirrored kernel in U = I - W, which
        // follows the posterior's fall from the boundary in every direction at once. Cells
        // that do not qualify keep their numbers bit for bit. Where the posterior is broad
        // (few groups) the kernel is wide and U <= I rejects most of it, so z (r + 1) I is
        // added to S_U^-1 for the smallest z of a ladder whose acceptance reaches the floor;
        // a pilot with enough effective draws is then refitted by its weighted mean of U.
        if (with_mirror && (!piloted || best.ess < kMirrorBelowEss * npilot) &&
            near_boundary(mode.bgvar_std, r)) {
            try {
                const std::vector<double> sinv = mirrored_inverse_scale(data, nu, centre, r);
                const std::vector<double> ladder{16.0, 8.0, 4.0, 2.0, 1.0, 0.5, 0.25, 0.0};
                const int df = r + 1;
                std::optional<Proposal> feasible = smallest_feasible(ladder, [&](double z) {
                    std::vector<double> shifted = sinv;
                    for (int k = 0; k < r; ++k) shifted[sz(k + k * r)] += z * double(r + 1);
                    return make_mirrored_proposal(dims, nu, std::move(shifted), df);
                });
                if (feasible && consider(*feasible, centre) &&
                    best.ess >= kMinPilotEss && best.ess < kEnoughPilotEss * npilot) {
                    // Refit by the pilot's weighted mean of U: E U = (r + 1) S_U.
                    std::vector<double> mean_u(rr), inv(rr);
                    for (int c = 0; c < r; ++c)
                        for (int i = 0; i < r; ++i)
                            mean_u[sz(i + c * r)] = (i == c ? 1.0 : 0.0) - best.mean[sz(i + c * r)];
                    std::vector<int> ipiv(sz(r));
                    double ld = 0.0;
                    inverse_(mean_u.data(), &r, &r, inv.data(), ipiv.data(), &ld);
                    for (double& v : inv) v *= double(r + 1);
                    for (int c = 0; c < r; ++c)
                        for (int i = c + 1; i < r; ++i) inv[sz(c + i * r)] = inv[sz(i + c * r)];
                    // A mean of U too close to singular to invert gives no kernel.
                    if (std::all_of(inv.begin(), inv.end(), [](double v) { return std::isfinite(v); }))
                        consider(make_mirrored_proposal(dims, nu, std::move(inv), df), centre);
                }
            } catch (const AnalysisError&) {
                // No finite slope at the mode.
            }
        }
        // Where every kernel so far falls short (the best pilot under 30%, or none finished),
        // the matrix Beta family, which keeps every draw (acceptance 1) and follows a posterior
        // piled against W = I or spread over the whole support (few groups for many outcomes):
        // its prior member, the member flat at the mode, the identity-scale moment fit of the
        // prior member's pilot, then refits to the best pilot of any family while each refit's
        // pilot improves on the best. Cells that do not qualify keep their numbers bit for bit.
        if (with_beta && (!piloted || best.ess < kMirrorBelowEss * npilot)) {
            const double a_cap = room;  // J - q + nu: bounded weights near W = 0
            std::optional<MatrixBetaParams> best_beta;  // the best pilot's member, when it is one
            const auto consider_beta = [&](const MatrixBetaParams& params, bool screen = true) {
                try {
                    if (!consider(make_matrix_beta_proposal(dims, params), centre, screen)) return false;
                    best_beta = params;
                    return true;
                } catch (const std::invalid_argument&) {
                    return false;  // parameters outside the family
                }
            };
            // From the weighted draws of a pilot (none usable: no member).
            const auto fitted = [&](const Sample& pilot, const PilotMoments& pm,
                                    bool refit) -> std::optional<MatrixBetaParams> {
                if (pm.weight.size() != sz(pilot.ndraw) || !(pm.ess > 0.0)) return std::nullopt;
                try {
                    if (refit && tempered_refits) {
                        const std::vector<double> w = tempered_weights(pm.weight, kFitMinEss * pilot.ndraw);
                        return matrix_beta_candidate(dims, nu, pilot.draws.data(), w.data(), pilot.ndraw,
                                                     kBetaCapPerRoom * room);
                    }
                    if (refit) return matrix_beta_candidate(dims, nu, pilot.draws.data(), pm.weight.data(), pilot.ndraw);
                    return matrix_beta_moment_fit(r, pilot.draws.data(), pm.weight.data(), pilot.ndraw, a_cap, false);
                } catch (const std::invalid_argument&) {
                    return std::nullopt;
                }
            };
            // The prior member's pilot is fitted next: weighted whole, but with the costly-pilot
            // rules screened like the others (the fit then sees the part that was weighted).
            consider_beta(MatrixBetaParams{nu, double(r) + 1.0, {}}, costly_rules);
            const Sample prior_pilot = last_pilot;
            const PilotMoments prior_moments = last;
            try {
                consider_beta(matrix_beta_at_mode(dims, nu, mode.bgvar_std, true));
            } catch (const std::invalid_argument&) {
                // A mode that is not r x r: no member at the mode.
            }
            if (const auto iso = fitted(prior_pilot, prior_moments, false)) consider_beta(*iso);
            // With the economy, where a pilot is costly to weight, a good pilot (half its draws
            // effective) ends the refits, as it ends the W kernels' refits. With the costly-pilot
            // rules so does a refit that became the best by less than npilot / ndraw of its score:
            // the next refit's pilot costs that share of the final weighting, and the gains fall
            // from refit to refit. Called once before each refit.
            double score_before_refit = -1.0;
            const auto good_enough = [&] {
                if (costly_pilots && best.ess >= kEnoughPilotEss * npilot) return true;
                if (!costly_rules) return false;
                const double before = score_before_refit;
                score_before_refit = best_score;
                return before > 0.0 && best_score > before &&
                       best_score < before * (1.0 + double(npilot) / double(ndraw));
            };
            if (tempered_refits) {
                if (piloted)
                    refit_matrix_beta_tempered(best_pilot, best, last_pilot, last, r, fitted, consider_beta,
                                              [&] {
                                                  return best.ess < (costly_rules ? kCostlyWantEss : kGoodPilotEss) * npilot;
                                              },
                                              good_enough);
            } else {
                for (int refit = 0; refit < kMaxRefits && piloted; ++refit) {
                    if (good_enough()) break;
                    const auto next = fitted(best_pilot, best, true);
                    if (!next || !consider_beta(*next)) break;
                }
            }
            // A weak best member: the defensive mixture, piloted and compared with the member
            // on the same draws. Cells that do not qualify keep their numbers bit for bit.
            if (defensive && piloted && best_beta && proposal.family == "matrix-beta" &&
                pilot_is_weak(best, npilot, r)) {
                try {
                    const MatrixBetaMixture mixture{
                        *best_beta, defensive_member(dims, nu, *best_beta, DefensiveMember::centred), kDefensiveShare};
                    Proposal mix = make_matrix_beta_mixture_proposal(dims, mixture);
                    Sample pilot = draw_pilot(mix, 0, nullptr);
                    PilotMoments pm = pilot_moments(data, pilot, mix, nu);
                    if (pm.weight.size() == sz(pilot.ndraw) &&
                        defensive_gain(r, mixture, pilot.draws.data(), pm.weight.data(), pilot.ndraw) > 1.0) {
                        best = std::move(pm);
                        proposal = std::move(mix);
                    }
                } catch (const std::invalid_argument&) {
                    // A defensive member outside the family: the fitted member stays.
                }
            }
        }
        // No pilot finished within its cap: the final stage draws from the first proposal.
        if (!piloted) proposal = first;
        pilot_ess = best.ess;
    }
    if (proposal_df) proposal = make_centred_proposal(dims, nu, current, *proposal_df);
    Sample s = draw_continuing(proposal, r, ndraw, state, stage_progress(ndraw), remaining(false));
    s.stages = npilots + 1;
    s.pilot_draws = npilot;
    s.pilot_ess = pilot_ess;
    s.pilot_ntry = pilots.ntry;
    s.pilot_violations = pilots.violations;
    s.violations += pilots.violations;
    if (legacy) proposal.kind = "posterior-2026";
    if (design == CentredDesign::wishart) proposal.kind = "posterior-wishart";
    if (design == CentredDesign::economy) proposal.kind = "posterior-economy";
    if (design == CentredDesign::beta) proposal.kind = "posterior-beta";
    if (design == CentredDesign::mirrored) proposal.kind = "posterior-mirrored";
    return s;
}

}  // namespace kavrel::host
