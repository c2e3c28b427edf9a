// Posterior medians and intervals from the weighted draws, the prediction for a new group,
// the mode-based Wald inference and Q test, and the draws for the user's own summaries.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "kavrel/host/quantile_table.hpp"
#include "kavrel/host/summaries.hpp"
#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "kept_draws.hpp"
#include "matrix_support.hpp"
#include "parallel.hpp"

namespace kavrel::host {

using detail::sz;
using detail::sandwich;
using detail::cholesky_in_place;
using detail::parallel_ranges;

namespace {

constexpr double kNegligibleMass = 1e-12;  // share of the weight left out of the mixtures

// Solves L L' x = b in place for one column.
void cholesky_solve(const double* l, int n, double* b) {
    for (int i = 0; i < n; ++i) {
        double s = b[i];
        for (int k = 0; k < i; ++k) s -= l[i + k * n] * b[k];
        b[i] = s / l[i + i * n];
    }
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int k = i + 1; k < n; ++k) s -= l[k + i * n] * b[k];
        b[i] = s / l[i + i * n];
    }
}

// x' block(i, l) x for the coefficient covariance: sum_k sum_k' x_k x_k' G[(i q + k), (l q + k')].
double design_form(const double* gcov, int p, int q, int i, int l, const double* x) {
    double s = 0.0;
    for (int k = 0; k < q; ++k)
        for (int kk = 0; kk < q; ++kk) s += x[k] * x[kk] * gcov[sz(i * q + k) + sz(l * q + kk) * sz(p)];
    return s;
}

// Outcome i of X gamma for a group with covariates x (q).
double design_mean(const double* gamma, int q, int i, const double* x) {
    double s = 0.0;
    for (int k = 0; k < q; ++k) s += x[k] * gamma[i * q + k];
    return s;
}

// Weighted mean and SD of f.
void weighted_moments(const std::vector<double>& w, const std::vector<double>& f, double* mean, double* sd) {
    double sw = 0.0, swf = 0.0;
    for (std::size_t m = 0; m < w.size(); ++m) {
        sw += w[m];
        swf += w[m] * f[m];
    }
    *mean = swf / sw;
    double acc = 0.0;
    for (std::size_t m = 0; m < w.size(); ++m) acc += w[m] * (f[m] - *mean) * (f[m] - *mean);
    *sd = std::sqrt(acc / sw);
}

// Uniform in [0, 1) with 53 random bits.
double uniform01(std::mt19937_64& gen) { return static_cast<double>(gen() >> 11) * 0x1.0p-53; }

// One standard normal deviate by the Box-Muller transform (both uniforms drawn per deviate,
// so the stream does not depend on an implementation's distribution classes).
double standard_normal(std::mt19937_64& gen) {
    const double u1 = 1.0 - uniform01(gen), u2 = uniform01(gen);
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
}

void resize_quantiles(Quantiles& q, std::size_t n) {
    q.median.assign(n, 0.0);
    q.lower.assign(n, 0.0);
    q.upper.assign(n, 0.0);
}

}  // namespace

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double normal_quantile(double u) {
    if (std::isnan(u) || u < 0.0 || u > 1.0) return std::numeric_limits<double>::quiet_NaN();
    if (u > 0.5) return -normal_quantile(1.0 - u);  // 1 - u is exact here
    if (u == 0.0) return -std::numeric_limits<double>::infinity();
    // |2u - 1| loses the digits of a small u: one Newton step on the lower tail restores them.
    double x = -std::sqrt(chi_square_quantile(1.0 - 2.0 * u, 1.0));
    if (std::isfinite(x)) x -= (normal_cdf(x) - u) * std::sqrt(2.0 * M_PI) * std::exp(0.5 * x * x);
    return x;
}

std::vector<double> weighted_quantiles(const std::vector<double>& x, const std::vector<double>& w,
                                       const std::vector<double>& u) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(u.size(), nan);
    std::vector<std::size_t> order;
    order.reserve(x.size());
    double total = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(w[i] > 0.0)) continue;
        if (std::isnan(x[i])) return out;
        order.push_back(i);
        total += w[i];
    }
    if (order.empty() || !(total > 0.0)) return out;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    // One walk up the positions answers every probability: each is answered at the first
    // position at or above it, from the same running sums a walk for it alone would form.
    // A NaN probability is never at or below a position: like the one above the last, it gets
    // the largest value. It is kept out of the sort, which NaN would leave without an order.
    std::vector<std::size_t> by_u;
    for (std::size_t i = 0; i < u.size(); ++i)
        if (!std::isnan(u[i])) by_u.push_back(i);
    std::sort(by_u.begin(), by_u.end(), [&](std::size_t a, std::size_t b) { return u[a] < u[b]; });
    std::size_t next = 0;
    double before = 0.0;
    double prev_pos = 0.0, prev_x = 0.0;
    for (std::size_t k = 0; k < order.size() && next < by_u.size(); ++k) {
        const double wk = w[order[k]] / total, xk = x[order[k]];
        const double pos = before + 0.5 * wk;
        for (; next < by_u.size() && u[by_u[next]] <= pos; ++next) {
            const double uk = u[by_u[next]];
            out[by_u[next]] = (k == 0 || pos == prev_pos)
                                  ? xk
                                  : prev_x + (xk - prev_x) * ((uk - prev_pos) / (pos - prev_pos));
        }
        before += wk;
        prev_pos = pos;
        prev_x = xk;
    }
    for (; next < by_u.size(); ++next) out[by_u[next]] = prev_x;
    for (std::size_t i = 0; i < u.size(); ++i)
        if (std::isnan(u[i])) out[i] = prev_x;
    return out;
}

double weighted_quantile(const std::vector<double>& x, const std::vector<double>& w, double u) {
    return weighted_quantiles(x, w, {u})[0];
}

double mixture_normal_quantile(const std::vector<double>& w, const std::vector<double>& mean,
                               const std::vector<double>& var, double u) {
    const std::size_t n = w.size();
    double total = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    double m1 = 0.0, m2 = 0.0;
    std::vector<double> inv_sd(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double sd = std::sqrt(var[i]);
        if (!std::isfinite(mean[i]) || !std::isfinite(sd)) return std::numeric_limits<double>::quiet_NaN();
        inv_sd[i] = sd > 0.0 ? 1.0 / sd : std::numeric_limits<double>::infinity();
        total += w[i];
        m1 += w[i] * mean[i];
        m2 += w[i] * (var[i] + mean[i] * mean[i]);
        lo = std::min(lo, mean[i] - 10.0 * sd);
        hi = std::max(hi, mean[i] + 10.0 * sd);
    }
    if (!(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    m1 /= total;
    const double msd = std::sqrt(std::max(0.0, m2 / total - m1 * m1));
    // The mixture CDF F(x), its density f and the density's slope f'.
    const double inv_root_2pi = 1.0 / std::sqrt(2.0 * M_PI);
    const auto cdf = [&](double x, double* density, double* slope) {
        double f = 0.0, dens = 0.0, dd = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (std::isfinite(inv_sd[i])) {
                const double z = (x - mean[i]) * inv_sd[i];
                f += w[i] * (0.5 * std::erfc(-z * M_SQRT1_2));
                const double phi = w[i] * inv_sd[i] * std::exp(-0.5 * z * z);
                dens += phi;
                dd -= phi * z * inv_sd[i];
            } else if (x >= mean[i]) {
                f += w[i];
            }
        }
        *density = dens * inv_root_2pi / total;
        *slope = dd * inv_root_2pi / total;
        return f / total;
    };
    double dens = 0.0, slope = 0.0;
    // Every component puts at most Phi(-10) = 7.6e-24 of its mass outside [lo, hi], so the
    // bracket holds every quantile with 1e-23 < u < 1 - 1e-16 without evaluating its ends.
    if (!(u > 1e-23 && u < 1.0 - 1e-16)) {
        for (int i = 0; i < 60 && cdf(lo, &dens, &slope) > u; ++i) lo -= (hi - lo) + 1.0;
        for (int i = 0; i < 60 && cdf(hi, &dens, &slope) < u; ++i) hi += (hi - lo) + 1.0;
    }
    // Halley steps from the normal approximation, kept inside the shrinking bracket: a step
    // that leaves it, or two steps that together did not halve it (slow progress in a tail or
    // on a plateau between components), are replaced by bisection.
    double x = std::clamp(m1 + normal_quantile(u) * msd, lo, hi);
    double width1 = std::numeric_limits<double>::infinity(), width2 = width1;  // one and two steps back
    for (int it = 0; it < 400; ++it) {
        const double e = cdf(x, &dens, &slope) - u;
        if (e < 0.0) lo = x;
        else hi = x;
        if (std::fabs(e) <= 1e-12) break;
        if (hi - lo <= 1e-13 * std::max(std::fabs(lo), std::fabs(hi))) break;
        double next = std::numeric_limits<double>::quiet_NaN();
        if (dens > 0.0 && hi - lo <= 0.5 * width2) {
            const double newton = e / dens;
            const double denom = 1.0 - 0.5 * newton * slope / dens;
            next = x - (denom > 0.5 ? newton / denom : newton);
        }
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        width2 = width1;
        width1 = hi - lo;
        x = next;
    }
    return x;
}

std::vector<double> mean_covariates(const Dataset& data) {
    const int q = data.dims.ncov, J = data.dims.ngroup;
    std::vector<double> out(sz(q), 0.0);
    for (int j = 0; j < J; ++j)
        for (int k = 0; k < q; ++k) out[sz(k)] += data.x[sz(k + j * q)];
    for (double& v : out) v /= J;
    return out;
}

void summarize_draws(const Dataset& data, const StandardizedData& sdata, const Sample& sample,
                     const Weights& weights, const AnalysisOptions& options,
                     PosteriorSummary& post, PosteriorIntervals& iv, Prediction& pred,
                     PosteriorDraws& draws) {
    const int r = data.dims.nresp, q = data.dims.ncov, p = data.dims.ncoef(), J = data.dims.ngroup;
    const int M = sample.ndraw;
    const std::size_t rr = sz(r * r), rJ = sz(static_cast<long long>(r) * J);
    const double level = options.level;
    const double ulow = 0.5 * (1.0 - level), uhigh = 0.5 * (1.0 + level);

    pred.covariates = options.predict_covariates ? *options.predict_covariates : mean_covariates(data);
    if (pred.covariates.size() != sz(q))
        throw AnalysisError("the prediction covariates have " + std::to_string(pred.covariates.size()) +
                            " values; the model has " + std::to_string(q) + " covariates");

    // Weights with the offset (largest 1), their sum, and the draws kept for the mixtures.
    std::vector<double> w(sz(M));
    double wsum = 0.0;
    for (int m = 0; m < M; ++m) {
        w[sz(m)] = std::exp(weights.logweight[sz(m)]);
        wsum += w[sz(m)];
    }
    // The smallest weights that together hold at most kNegligibleMass of the total are left out
    // of the mixtures: no distribution function moves by more than that.
    std::vector<int> by_weight(sz(M));
    std::iota(by_weight.begin(), by_weight.end(), 0);
    std::sort(by_weight.begin(), by_weight.end(), [&](int a, int b) { return w[sz(a)] < w[sz(b)]; });
    std::vector<char> negligible(sz(M), 0);
    double dropped = 0.0;
    for (int m : by_weight) {
        if (dropped + w[sz(m)] > kNegligibleMass * wsum) break;
        dropped += w[sz(m)];
        negligible[sz(m)] = 1;
    }
    std::vector<int> kept;
    for (int m = 0; m < M; ++m)
        if (!negligible[sz(m)]) kept.push_back(m);
    const std::size_t K = kept.size();

    draws.ndraw = M;
    draws.bgvar.assign(rr * sz(M), 0.0);
    draws.weight.resize(sz(M));
    for (int m = 0; m < M; ++m) draws.weight[sz(m)] = w[sz(m)] / wsum;
    if (options.draw_gamma) draws.gamma.assign(sz(p) * sz(M), 0.0);
    else draws.gamma.clear();

    // A~_m = W_m^-1 - I and calclik_'s gamhat and Gamma at it, as the weighting computed them
    // when it kept them, else computed here the same way.
    const bool handed = weights.draw_bgvar_std.size() == sz(M) * rr &&
                      weights.draw_gamhat.size() == sz(M) * sz(p) && weights.draw_gamcov.size() == sz(M) * sz(p * p);
    const auto standardized_draw = [&](int m, double* astd, std::vector<double>& wcopy, std::vector<int>& piv) {
        detail::standardized_draw(weights, sample, handed, r, m, astd, wcopy.data(), piv.data());
    };
    // A_m on the original scale for every draw, and the slot of each kept draw.
    {
        std::vector<double> wcopy(rr), astd(rr), tmp(rr);
        std::vector<int> piv(sz(r));
        for (int m = 0; m < M; ++m) {
            standardized_draw(m, astd.data(), wcopy, piv);
            sandwich(sdata.root.data(), astd.data(), r, draws.bgvar.data() + sz(m) * rr, tmp.data());
        }
    }
    std::vector<long long> slot(sz(M), -1);
    for (std::size_t k = 0; k < K; ++k) slot[sz(kept[k])] = static_cast<long long>(k);
    // The gamma draws' normal deviates, in draw order from one stream, so that the draws do not
    // depend on the number of threads.
    std::vector<double> normals;
    if (options.draw_gamma) {
        std::mt19937_64 gen(static_cast<std::uint64_t>(options.seed));
        normals.resize(sz(p) * sz(M));
        for (double& v : normals) v = standard_normal(gen);
    }

    // Conditional moments per kept draw, component-major: [component * K + k]. Every draw is
    // independent of the others, so the draws are split among the threads without changing a bit.
    std::vector<double> gmean(sz(p) * K), gvar(sz(p) * K), tmean(rJ * K), tvar(rJ * K);
    std::vector<double> pmean(sz(r) * K), pvar(sz(r) * K), kw(K);
    for (std::size_t k = 0; k < K; ++k) kw[k] = w[sz(kept[k])];
    const int nthreads = std::max(1, std::min(options.threads, M));
    // A group's unreported outcomes enter as the library saw them (filled), so that their true
    // effects are predicted from the group's other outcomes and the model.
    std::vector<double> yfilled, vfilled;
    if (data.unreported_count() > 0) {
        yfilled = data.y;
        vfilled = data.v;
        fill_unreported(data, yfilled, vfilled);
    }
    const double* ydata = yfilled.empty() ? data.y.data() : yfilled.data();
    const double* vdata = vfilled.empty() ? data.v.data() : vfilled.data();
    const auto conditional_pass = [&](int first, int last) {
        ModelWorkspace ws(sdata.dims);
        std::vector<double> astd(rr), sig(rr), g(rr), bmat(rr), hmat(rr);
        std::vector<double> gchol(std::max<std::size_t>(sz(p * p), 1));
        std::vector<double> tmp(rr);
        std::vector<int> piv(sz(r));
        for (int m = first; m < last; ++m) {
            const long long kk = slot[sz(m)];
            if (kk < 0 && !options.draw_gamma) continue;
            const double* aorig = draws.bgvar.data() + sz(m) * rr;
            // gamhat and Gamma at A~_m = W_m^-1 - I, as the weights saw it.
            const double* gam = handed ? weights.draw_gamhat.data() + sz(m) * sz(p) : ws.gamhat.data();
            const double* gcov = handed ? weights.draw_gamcov.data() + sz(m) * sz(p * p) : ws.gamcov.data();
            if (!handed) {
                standardized_draw(m, astd.data(), tmp, piv);
                ws.calclik(sdata, astd.data());
            }
            if (options.draw_gamma && p > 0) {
                std::copy_n(gcov, sz(p * p), gchol.data());
                const bool ok = cholesky_in_place(gchol.data(), p);
                const double* z = normals.data() + sz(m) * sz(p);
                for (int i = 0; i < p; ++i) {
                    double s = gam[i];
                    for (int c = 0; c <= i; ++c) s += gchol[sz(i + c * p)] * z[c];
                    draws.gamma[sz(i) + sz(m) * sz(p)] = ok ? s : std::numeric_limits<double>::quiet_NaN();
                }
            }
            if (kk < 0) continue;
            const std::size_t k = sz(kk);
            for (int c = 0; c < p; ++c) {
                gmean[sz(c) * K + k] = gam[c];
                gvar[sz(c) * K + k] = gcov[sz(c + c * p)];
            }
            for (int i = 0; i < r; ++i) {
                pmean[sz(i) * K + k] = design_mean(gam, q, i, pred.covariates.data());
                pvar[sz(i) * K + k] = design_form(gcov, p, q, i, i, pred.covariates.data()) + aorig[sz(i + i * r)];
            }
            for (int j = 0; j < J; ++j) {
                const double* yj = ydata + sz(j) * sz(r);
                const double* vj = vdata + sz(j) * rr;
                const double* xj = data.x.data() + sz(j) * sz(q);
                for (std::size_t e = 0; e < rr; ++e) sig[e] = vj[e] + aorig[e];
                const bool ok = cholesky_in_place(sig.data(), r);
                // G = Sigma^-1 V, B = G'; H = X Gamma X'.
                std::copy_n(vj, rr, g.data());
                for (int c = 0; c < r; ++c) cholesky_solve(sig.data(), r, g.data() + sz(c * r));
                for (int i = 0; i < r; ++i)
                    for (int l = 0; l < r; ++l) {
                        bmat[sz(i + l * r)] = g[sz(l + i * r)];
                        hmat[sz(i + l * r)] = design_form(gcov, p, q, i, l, xj);
                    }
                for (int i = 0; i < r; ++i) {
                    double shift = 0.0, bv = 0.0, bhb = 0.0;
                    for (int l = 0; l < r; ++l) {
                        const double bil = bmat[sz(i + l * r)];
                        shift += bil * (design_mean(gam, q, l, xj) - yj[l]);
                        bv += bil * vj[sz(l + i * r)];
                        for (int ll = 0; ll < r; ++ll) bhb += bil * hmat[sz(l + ll * r)] * bmat[sz(i + ll * r)];
                    }
                    const std::size_t e = sz(i + j * r) * K + k;
                    tmean[e] = ok ? yj[i] + shift : std::numeric_limits<double>::quiet_NaN();
                    tvar[e] = ok ? (vj[sz(i + i * r)] - bv) + bhb : std::numeric_limits<double>::quiet_NaN();
                }
            }
        }
    };
    parallel_ranges(M, nthreads, conditional_pass);

    // Mixture quantiles and MCSEs of the conditional means, one component per task.
    iv.level = level;
    resize_quantiles(iv.gamma, sz(p));
    post.gamma_mean_mcse.assign(sz(p), 0.0);
    resize_quantiles(iv.theta, rJ);
    post.theta_mean_mcse.assign(rJ, 0.0);
    resize_quantiles(pred.posterior, sz(r));
    pred.mean.assign(sz(r), 0.0);
    pred.mean_mcse.assign(sz(r), 0.0);
    struct Component {
        const std::vector<double>* means;
        const std::vector<double>* vars;
        std::size_t index;
        Quantiles* out;
        double* mcse;
        double* mean;  // also the weighted mean of the conditional means, when wanted
    };
    std::vector<Component> comps;
    for (int c = 0; c < p; ++c)
        comps.push_back({&gmean, &gvar, sz(c), &iv.gamma, &post.gamma_mean_mcse[sz(c)], nullptr});
    for (std::size_t c = 0; c < rJ; ++c)
        comps.push_back({&tmean, &tvar, c, &iv.theta, &post.theta_mean_mcse[c], nullptr});
    for (int i = 0; i < r; ++i)
        comps.push_back({&pmean, &pvar, sz(i), &pred.posterior, &pred.mean_mcse[sz(i)], &pred.mean[sz(i)]});
    const auto mixture_pass = [&](int first, int last) {
        std::vector<double> cm(K), cv(K);
        for (int t = first; t < last; ++t) {
            const Component& c = comps[sz(t)];
            const auto from = static_cast<std::ptrdiff_t>(c.index * K);
            std::copy_n(c.means->begin() + from, K, cm.begin());
            std::copy_n(c.vars->begin() + from, K, cv.begin());
            c.out->median[c.index] = mixture_normal_quantile(kw, cm, cv, 0.5);
            c.out->lower[c.index] = mixture_normal_quantile(kw, cm, cv, ulow);
            c.out->upper[c.index] = mixture_normal_quantile(kw, cm, cv, uhigh);
            *c.mcse = is_mean_mcse(kw, cm);
            if (c.mean) {
                double sd = 0.0;
                weighted_moments(kw, cm, c.mean, &sd);
            }
        }
    };
    parallel_ranges(static_cast<int>(comps.size()), nthreads, mixture_pass);

    // A, tau and rho: weighted quantiles, means, SDs and MCSEs of the draws.
    resize_quantiles(iv.bgvar, rr);
    resize_quantiles(iv.tau, sz(r));
    resize_quantiles(iv.corr, rr);
    post.bgvar_mean_mcse.assign(rr, 0.0);
    post.tau_mean.assign(sz(r), 0.0);
    post.tau_sd.assign(sz(r), 0.0);
    post.tau_mean_mcse.assign(sz(r), 0.0);
    post.corr_mean.assign(rr, 0.0);
    post.corr_sd.assign(rr, 0.0);
    post.corr_mean_mcse.assign(rr, 0.0);
    std::vector<double> f(sz(M));
    const auto quantiles_of = [&](Quantiles& out, std::size_t e) {
        const std::vector<double> at = weighted_quantiles(f, w, {0.5, ulow, uhigh});
        out.median[e] = at[0];
        out.lower[e] = at[1];
        out.upper[e] = at[2];
    };
    const auto entry = [&](int m, int i, int l) { return draws.bgvar[sz(m) * rr + sz(i + l * r)]; };
    for (int l = 0; l < r; ++l)
        for (int i = 0; i < r; ++i) {
            const std::size_t e = sz(i + l * r);
            for (int m = 0; m < M; ++m) f[sz(m)] = entry(m, i, l);
            quantiles_of(iv.bgvar, e);
            post.bgvar_mean_mcse[e] = is_mean_mcse(w, f);
            if (i == l) {
                for (int m = 0; m < M; ++m) f[sz(m)] = std::sqrt(entry(m, i, i));
                quantiles_of(iv.tau, sz(i));
                weighted_moments(w, f, &post.tau_mean[sz(i)], &post.tau_sd[sz(i)]);
                post.tau_mean_mcse[sz(i)] = is_mean_mcse(w, f);
            }
            for (int m = 0; m < M; ++m)
                f[sz(m)] = i == l ? 1.0 : entry(m, i, l) / std::sqrt(entry(m, i, i) * entry(m, l, l));
            quantiles_of(iv.corr, e);
            weighted_moments(w, f, &post.corr_mean[e], &post.corr_sd[e]);
            post.corr_mean_mcse[e] = is_mean_mcse(w, f);
        }
}

ModeInference infer_at_mode(const StandardizedData& sdata, const ModeResult& mode, double level,
                            long long unreported,
                            Prediction& pred) {
    const int r = sdata.dims.nresp, q = sdata.dims.ncov, p = sdata.dims.ncoef(), J = sdata.dims.ngroup;
    ModeInference mi;
    mi.level = level;
    mi.z = normal_quantile(0.5 * (1.0 + level));
    mi.gamma_lower.resize(sz(p));
    mi.gamma_upper.resize(sz(p));
    mi.gamma_zstat.resize(sz(p));
    mi.gamma_pvalue.resize(sz(p));
    for (int c = 0; c < p; ++c) {
        const double g = mode.gamma[sz(c)], se = mode.gamma_se[sz(c)];
        mi.gamma_lower[sz(c)] = g - mi.z * se;
        mi.gamma_upper[sz(c)] = g + mi.z * se;
        mi.gamma_zstat[sz(c)] = g / se;
        mi.gamma_pvalue[sz(c)] = 2.0 * normal_cdf(-std::fabs(g / se));
    }
    mi.tau.resize(sz(r));
    mi.corr.resize(sz(r * r));
    for (int i = 0; i < r; ++i) mi.tau[sz(i)] = std::sqrt(mode.bgvar[sz(i + i * r)]);
    for (int l = 0; l < r; ++l)
        for (int i = 0; i < r; ++i)
            mi.corr[sz(i + l * r)] = i == l ? 1.0 : mode.bgvar[sz(i + l * r)] / (mi.tau[sz(i)] * mi.tau[sz(l)]);

    // Fixed-effects fit: at A = 0 calclik_'s quadratic form sum_j (Sigma_j^-1 y_j)' e_j equals
    // sum_j e_j' V_j^-1 e_j, since the GLS residuals are orthogonal to the design; it is the
    // same on either scale.
    ModelWorkspace ws(sdata.dims);
    std::vector<double> zero(sz(r * r), 0.0);
    double loglik = 0.0, ldxsx = 0.0, ldsig = 0.0, qform = 0.0;
    calclik_(zero.data(), sdata.y.data(), sdata.x.data(), sdata.v.data(), sdata.root_lu.data(), &r, &q,
             &p, &J, &loglik, ws.gamhat.data(), ws.resid.data(), ws.gamcov.data(), ws.xsxlu.data(),
             ws.siglu.data(), &ldxsx, &ldsig, &qform, ws.wvec.data(), ws.wdes.data(), ws.wdest.data(),
             ws.wsig.data(), sdata.root_piv.data(), ws.wpiv.data(), ws.sigpiv.data(), ws.xsxpiv.data());
    // An unreported outcome's filler variance makes its term negligible, so the degrees of
    // freedom count the reported values only.
    mi.q_stat = qform;
    mi.q_df = (static_cast<double>(J) * r - static_cast<double>(unreported)) - p;
    mi.q_pvalue = mi.q_df > 0.0 ? chi_square_upper_tail(mi.q_stat, mi.q_df)
                                : std::numeric_limits<double>::quiet_NaN();

    const double* x = pred.covariates.data();
    pred.mode_mean.resize(sz(r));
    pred.mode_se.resize(sz(r));
    pred.mode_ci_lower.resize(sz(r));
    pred.mode_ci_upper.resize(sz(r));
    pred.mode_pi_sd.resize(sz(r));
    pred.mode_pi_lower.resize(sz(r));
    pred.mode_pi_upper.resize(sz(r));
    for (int i = 0; i < r; ++i) {
        const double mu = design_mean(mode.gamma.data(), q, i, x);
        const double var = design_form(mode.gamma_cov.data(), p, q, i, i, x);
        const double se = std::sqrt(var), sd = std::sqrt(var + mode.bgvar[sz(i + i * r)]);
        pred.mode_mean[sz(i)] = mu;
        pred.mode_se[sz(i)] = se;
        pred.mode_ci_lower[sz(i)] = mu - mi.z * se;
        pred.mode_ci_upper[sz(i)] = mu + mi.z * se;
        pred.mode_pi_sd[sz(i)] = sd;
        pred.mode_pi_lower[sz(i)] = mu - mi.z * sd;
        pred.mode_pi_upper[sz(i)] = mu + mi.z * sd;
    }
    return mi;
}

std::vector<int> resample_draws(const std::vector<double>& w, int count, std::uint64_t seed,
                                bool systematic) {
    double total = 0.0;
    for (double v : w) {
        if (!(v >= 0.0) || !std::isfinite(v)) throw AnalysisError("resampling needs finite, non-negative weights");
        total += v;
    }
    if (!(total > 0.0) || !std::isfinite(total)) throw AnalysisError("resampling needs a positive total weight");
    if (count < 0) throw AnalysisError("the number of resampled draws must not be negative");
    // Cumulative shares, exactly 1 from the last positive weight on, so that no point falls
    // past it by rounding.
    std::vector<double> cum(w.size());
    double run = 0.0;
    std::size_t last = 0;
    for (std::size_t i = 0; i < w.size(); ++i) {
        cum[i] = (run += w[i]) / total;
        if (w[i] > 0.0) last = i;
    }
    for (std::size_t i = last; i < w.size(); ++i) cum[i] = 1.0;
    std::mt19937_64 gen(seed);
    std::vector<double> points(sz(count));
    if (systematic) {
        const double u = uniform01(gen);
        for (int k = 0; k < count; ++k) points[sz(k)] = (k + u) / count;
    } else {
        for (double& v : points) v = uniform01(gen);
        std::sort(points.begin(), points.end());
    }
    std::vector<int> out(sz(count));
    std::size_t i = 0;
    for (int k = 0; k < count; ++k) {
        while (!(points[sz(k)] < cum[i])) ++i;  // stops at the first draw whose share holds it
        out[sz(k)] = static_cast<int>(i);
    }
    return out;
}

}  // namespace kavrel::host
