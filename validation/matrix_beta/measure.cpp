// Importance weights of matrix Beta proposals (host/src/matrix_beta.hpp) for one dataset, one
// line of CSV per rule for (a, b, S):
//
//   matrix_beta_measure DATASET.csv [--draws 10000] [--pilot 2000] [--seed 1] [--cell NAME]
//                                   [--header]
//
// The target is the weighting step's log posterior of W (raw_log_weights with a flat kernel:
// dfprop = r + 1, propinv = 0, nu = r + 1), a density in W on 0 < W <= I; the log weight of a
// draw is that minus the proposal's normalised log density. Printed per rule: a, b, the
// smallest and largest eigenvalue of S, Kish's ESS as a share of the draws, the largest
// weight's share, the Pareto shape k-hat (pareto_shape), the draws whose weight is not finite,
// the seconds spent drawing and weighting, and a note (the pilots' path). Rules:
//   prior        a = nu, b = r + 1, S = I: the prior itself;
//   mode-flat, mode-tight   matrix_beta_at_mode (b = r + 1, or 10 (J - q + nu));
//   pilot-iso    S = I, (a, b) matched to a prior pilot's weighted tr W, tr W^2;
//   adaptive     pilots of the four above, then up to three scaled moment refits
//                (matrix_beta_moment_fit) from the best pilot while each improves on it;
//   adaptive-mle the same with weighted maximum-likelihood refits (matrix_beta_candidate);
//   from-default matrix_beta_candidate from the default posterior proposal's own pilot
//                (draw_centred), refitted the same way;
//   mix-prior-*  the defensive mixture 0.2 prior + 0.8 that rule's choice.
// Every pilot has --pilot draws and is weighted like the final draws. All rules continue one
// generator stream seeded once (from-default re-seeds after the default's pilot), so the seed
// fixes every number but the seconds. With MB_EXPLORE set in the environment, it prints only
// mode-flat with b swept over r + 1 .. 10^4 (J - q + nu) (S scaled to keep E A~). The grid's
// cells: validation/matrix_beta/run.py.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/summaries.hpp"
#include "kavrel/kavrel.h"
#include "matrix_beta.hpp"

namespace kh = kavrel::host;

namespace {

using Clock = std::chrono::steady_clock;

struct Weighted {
    std::vector<double> draws;     // r x r x n
    std::vector<double> logw;      // lp - log q
    int nonfinite = 0;
    double draw_seconds = 0.0, weight_seconds = 0.0;
};

struct Context {
    kh::StandardizedData data;
    kh::ModeResult mode;
    double nu = 0.0;
    int r = 0;
    int seed_state = 0;
};

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// n draws of a mixture (one component: plain) weighted against the posterior.
Weighted draw_and_weight(Context& ctx, std::vector<kh::MatrixBeta>& comps,
                         const std::vector<double>& mix, int n) {
    const int r = ctx.r;
    Weighted out;
    out.draws.resize(std::size_t(r) * r * n);
    auto t0 = Clock::now();
    if (comps.size() == 1)
        comps[0].draw(n, &ctx.seed_state, out.draws.data());
    else
        kh::draw_mixture(comps, mix, n, &ctx.seed_state, out.draws.data());
    out.draw_seconds = seconds_since(t0);
    t0 = Clock::now();
    kh::Sample sample;
    sample.ndraw = n;
    sample.draws = out.draws;
    const std::vector<double> flat(std::size_t(r) * r, 0.0);
    const std::vector<double> lp = kh::raw_log_weights(ctx.data, sample, r + 1.0, flat, ctx.nu);
    out.logw.resize(n);
    for (int m = 0; m < n; ++m) {
        const double* w = out.draws.data() + std::size_t(m) * r * r;
        const double lq = comps.size() == 1 ? comps[0].log_density(w)
                                            : kh::log_mixture_density(comps, mix, w);
        double x = lp[m] - lq;
        if (!std::isfinite(x)) {
            ++out.nonfinite;
            x = -std::numeric_limits<double>::infinity();
        }
        out.logw[m] = x;
    }
    out.weight_seconds = seconds_since(t0);
    return out;
}

struct Summary {
    double ess_share, max_share, khat;
};

std::vector<double> normalised_weights(const std::vector<double>& logw) {
    double top = -std::numeric_limits<double>::infinity();
    for (double x : logw) top = std::max(top, x);
    std::vector<double> w(logw.size());
    for (std::size_t m = 0; m < w.size(); ++m) w[m] = std::exp(logw[m] - top);
    return w;
}

Summary summarize(const std::vector<double>& logw) {
    const std::vector<double> w = normalised_weights(logw);
    double s1 = 0, s2 = 0, mx = 0;
    for (double x : w) {
        s1 += x;
        s2 += x * x;
        mx = std::max(mx, x);
    }
    std::vector<double> finite;
    for (double x : logw)
        if (std::isfinite(x)) finite.push_back(x);
    return {s1 * s1 / s2 / double(w.size()), mx / s1, kh::pareto_shape(finite)};
}

// Smallest and largest eigenvalue of a symmetric r x r matrix (jacobid_).
std::pair<double, double> eigen_range(const std::vector<double>& a, int r) {
    std::vector<double> work = a, val(r), vec(std::size_t(r) * r);
    int nrot = 0;
    jacobid_(work.data(), &r, &r, val.data(), vec.data(), &nrot);
    return {*std::min_element(val.begin(), val.end()), *std::max_element(val.begin(), val.end())};
}

void print_row(const std::string& cell, const std::string& rule, const kh::MatrixBetaParams& p,
               int r, const Weighted& w, const char* extra = "") {
    const Summary s = summarize(w.logw);
    double smin = 1, smax = 1;
    if (!p.scale.empty()) std::tie(smin, smax) = eigen_range(p.scale, r);
    std::printf("%s,%s,%.6g,%.6g,%.6g,%.6g,%.6g,%.6g,%.4f,%d,%.4f,%.4f,%s\n", cell.c_str(),
                rule.c_str(), p.a, p.b, smin, smax, s.ess_share, s.max_share, s.khat, w.nonfinite,
                w.draw_seconds, w.weight_seconds, extra);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::string path, cell;
    int draws = 10000, pilot = 2000, seed = 1;
    bool header = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", a.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--draws") draws = std::atoi(next().c_str());
        else if (a == "--pilot") pilot = std::atoi(next().c_str());
        else if (a == "--seed") seed = std::atoi(next().c_str());
        else if (a == "--cell") cell = next();
        else if (a == "--header") header = true;
        else path = a;
    }
    if (header)
        std::printf("cell,rule,a,b,scale_min,scale_max,ess_share,max_share,khat,nonfinite,"
                    "draw_s,weight_s,note\n");
    if (path.empty()) return header ? 0 : 2;
    if (cell.empty()) cell = path;

    const kh::Dataset data = kh::read_dataset_csv_file(path);
    Context ctx;
    ctx.r = data.dims.nresp;
    const int r = ctx.r, J = data.dims.ngroup, q = data.dims.ncov;
    ctx.nu = r + 1.0;
    ctx.data = kh::standardize(data, kh::default_prior_scale(data));
    ctx.mode = kh::find_mode(ctx.data, ctx.nu, 1e-10, 5000);
    kh::clear_saved_normal_deviate();
    ctx.seed_state = -std::abs(seed == 0 ? 1 : seed);
    const double a_cap = J - q + ctx.nu;  // weights bounded near W = 0 for a <= J - q + nu

    // 1. The prior itself: a = nu, b = r + 1, S = I.
    const kh::MatrixBetaParams prior{ctx.nu, r + 1.0, {}};
    std::vector<kh::MatrixBeta> prior_c{kh::MatrixBeta(r, prior)};
    print_row(cell, "prior", prior, r, draw_and_weight(ctx, prior_c, {1.0}, draws));

    auto moment_fit = [&](const Weighted& p, bool with_scale) {
        const std::vector<double> w = normalised_weights(p.logw);
        return kh::matrix_beta_moment_fit(r, p.draws.data(), w.data(), int(w.size()), a_cap, with_scale);
    };

    // 2. Centred on the mode: a just inside the bound, S so that E A~ = b S / (a - r - 1) is
    // the mode (floored). b = r + 1 keeps q flat at A~ = 0, where a boundary posterior is
    // ("mode-flat"); b = 10 (J - q + nu) makes Y nearly fixed, as the posterior of A~ is when A
    // is large next to the V_j ("mode-tight").
    struct Candidate {
        std::string name;
        kh::MatrixBetaParams params;
        Weighted pilot;
        double pilot_ess = 0.0;
    };
    std::vector<Candidate> tried;
    auto try_candidate = [&](const std::string& name, const kh::MatrixBetaParams& p) {
        std::vector<kh::MatrixBeta> c{kh::MatrixBeta(r, p)};
        Candidate cand{name, p, draw_and_weight(ctx, c, {1.0}, pilot), 0.0};
        cand.pilot_ess = summarize(cand.pilot.logw).ess_share;
        tried.push_back(std::move(cand));
        return tried.size() - 1;
    };
    const kh::MatrixBetaParams mode_flat = kh::matrix_beta_at_mode(data.dims, ctx.nu, ctx.mode.bgvar_std, true),
                               mode_tight = kh::matrix_beta_at_mode(data.dims, ctx.nu, ctx.mode.bgvar_std, false);
    if (std::getenv("MB_EXPLORE")) {
        for (double b : {r + 1.0, 3.0 * a_cap, 10.0 * a_cap, 100.0 * a_cap, 1e4 * a_cap}) {
            kh::MatrixBetaParams p = mode_flat;
            for (double& x : p.scale) x *= p.b / b;
            p.b = b;
            std::vector<kh::MatrixBeta> c{kh::MatrixBeta(r, p)};
            print_row(cell, "explore", p, r, draw_and_weight(ctx, c, {1.0}, draws));
        }
        return 0;
    }
    for (const auto& [name, p] : {std::pair{"mode-flat", mode_flat}, std::pair{"mode-tight", mode_tight}}) {
        std::vector<kh::MatrixBeta> c{kh::MatrixBeta(r, p)};
        print_row(cell, name, p, r, draw_and_weight(ctx, c, {1.0}, draws));
    }

    // 3. Identity scale, (a, b) matched to a prior pilot's weighted tr W, tr W^2.
    const std::size_t prior_pilot = try_candidate("prior", prior);
    const kh::MatrixBetaParams iso = moment_fit(tried[prior_pilot].pilot, false);
    {
        std::vector<kh::MatrixBeta> c{kh::MatrixBeta(r, iso)};
        print_row(cell, "pilot-iso", iso, r, draw_and_weight(ctx, c, {1.0}, draws));
    }

    // 4. Scaled: S from a pilot's weighted mean of W (S0 = (E W)^-1 - I, floored), (a, b)
    // matched on the whitened W0 = (I + S0^-1/2 A~ S0^-1/2)^-1. Pilots of the prior, the two
    // mode rules and the iso rule; then up to three refits from the best pilot so far, each
    // piloted; the final draws come from the candidate with the best pilot ESS.
    auto scaled_from = [&](const Weighted& p) { return moment_fit(p, true); };
    auto best = [&] {
        std::size_t b = 0;
        for (std::size_t i = 1; i < tried.size(); ++i)
            if (tried[i].pilot_ess > tried[b].pilot_ess) b = i;
        return b;
    };
    // The weighted maximum-likelihood member (fit_matrix_beta) from a pilot, started at the
    // scaled moment fit.
    auto mle_from = [&](const Weighted& p) {
        const std::vector<double> w = normalised_weights(p.logw);
        return kh::matrix_beta_candidate(data.dims, ctx.nu, p.draws.data(), w.data(), int(w.size()));
    };
    // Refits by `refit` from the best candidate so far while each one's pilot improves on it;
    // the path taken into *steps.
    auto refine = [&](auto refit_rule, std::string* steps) {
        for (int k = 0; k < 3; ++k) {
            const std::size_t b = best();
            const std::size_t added = try_candidate("refit", refit_rule(tried[b].pilot));
            *steps += best() == added ? ">refit" : ">(refit worse)";
            if (best() != added) break;
        }
    };
    try_candidate("mode-flat", mode_flat);
    try_candidate("mode-tight", mode_tight);
    try_candidate("pilot-iso", iso);
    std::string path_taken = tried[best()].name;
    const std::vector<Candidate> starts = tried;  // prior, mode-flat, mode-tight, pilot-iso
    refine(scaled_from, &path_taken);
    // The final draws of a chosen candidate, then the defensive mixture 0.2 prior + 0.8 it
    // (normalised densities), whose weights are bounded by 5 times the likelihood's largest
    // value over the prior's.
    auto report_choice = [&](const std::string& rule, const Candidate& c, const std::string& steps) {
        std::vector<kh::MatrixBeta> cc{kh::MatrixBeta(r, c.params)};
        char note[200];
        std::snprintf(note, sizeof note, "%s pilot ESS %.4f", steps.c_str(), c.pilot_ess);
        print_row(cell, rule, c.params, r, draw_and_weight(ctx, cc, {1.0}, draws), note);
        std::vector<kh::MatrixBeta> mc{kh::MatrixBeta(r, prior), kh::MatrixBeta(r, c.params)};
        print_row(cell, "mix-prior-" + rule, c.params, r, draw_and_weight(ctx, mc, {0.2, 0.8}, draws),
                  "0.2 prior");
    };
    report_choice("adaptive", tried[best()], path_taken);

    // 5. The same from the same starting pilots with weighted maximum-likelihood refits.
    {
        tried = starts;
        std::string steps = tried[best()].name;
        refine(mle_from, &steps);
        report_choice("adaptive-mle", tried[best()], steps);
    }

    // 6. As the host would use the family: fitted (scaled rule) to the weighted draws of the
    // default posterior proposal's own pilot stage (draw_centred with `pilot` draws), then
    // refitted while its pilot improves. The default's pilot runs on its own seed (it re-seeds
    // the generator), after which the stream is re-seeded for this rule.
    {
        kh::Proposal proposal;
        const auto t0 = Clock::now();
        kh::Sample sample = kh::draw_centred(ctx.data, ctx.mode, ctx.nu, pilot, pilot, std::nullopt,
                                             seed, proposal);
        Weighted dp;
        dp.draws = sample.draws;
        dp.logw = kh::raw_log_weights(ctx.data, sample, proposal.df, proposal.propinv, ctx.nu);
        const double default_seconds = seconds_since(t0);
        kh::clear_saved_normal_deviate();
        ctx.seed_state = -std::abs(seed == 0 ? 1 : seed) - 1;
        const double default_ess = summarize(dp.logw).ess_share;
        tried.clear();
        tried.push_back(Candidate{"default-pilot", {}, dp, default_ess});
        std::string steps = "default-pilot";
        refine(mle_from, &steps);
        std::size_t pick = best();
        if (pick == 0) pick = tried.size() - 1;  // the default's own pilot is no matrix Beta
        char note[160];
        std::snprintf(note, sizeof note, "%s; default pilot ESS %.4f in %.2f s; chosen", steps.c_str(),
                      default_ess, default_seconds);
        report_choice("from-default", tried[pick], note);
    }

    return 0;
}
