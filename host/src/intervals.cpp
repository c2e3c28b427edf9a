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
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::sandwich;
using detail::cholesky_in_place;

namespace {

constexpr double kNegligibleWeight = 1e-16;  // relative to the largest: left out of mixtures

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

double weighted_quantile(const std::vector<double>& x, const std::vector<double>& w, double u) {
    std::vector<std::size_t> order;
    order.reserve(x.size());
    double total = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(w[i] > 0.0)) continue;
        if (std::isnan(x[i])) return std::numeric_limits<double>::quiet_NaN();
        order.push_back(i);
        total += w[i];
    }
    if (order.empty() || !(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return x[a] < x[b]; });
    double before = 0.0;
    double prev_pos = 0.0, prev_x = 0.0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const double wk = w[order[k]] / total, xk = x[order[k]];
        const double pos = before + 0.5 * wk;
        if (u <= pos) {
            if (k == 0 || pos == prev_pos) return xk;
            return prev_x + (xk - prev_x) * ((u - prev_pos) / (pos - prev_pos));
        }
        before += wk;
        prev_pos = pos;
        prev_x = xk;
    }
    return prev_x;
}

double mixture_normal_quantile(const std::vector<double>& w, const std::vector<double>& mean,
                               const std::vector<double>& var, double u) {
    const std::size_t n = w.size();
    double total = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    double m1 = 0.0, m2 = 0.0;
    std::vector<double> sd(n);
    for (std::size_t i = 0; i < n; ++i) {
        sd[i] = std::sqrt(var[i]);
        if (!std::isfinite(mean[i]) || !std::isfinite(sd[i])) return std::numeric_limits<double>::quiet_NaN();
        total += w[i];
        m1 += w[i] * mean[i];
        m2 += w[i] * (var[i] + mean[i] * mean[i]);
        lo = std::min(lo, mean[i] - 10.0 * sd[i]);
        hi = std::max(hi, mean[i] + 10.0 * sd[i]);
    }
    if (!(total > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    m1 /= total;
    const double msd = std::sqrt(std::max(0.0, m2 / total - m1 * m1));
    const auto cdf = [&](double x, double* density) {
        double f = 0.0, dens = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            if (sd[i] > 0.0) {
                const double z = (x - mean[i]) / sd[i];
                f += w[i] * normal_cdf(z);
                dens += w[i] * std::exp(-0.5 * z * z) / (sd[i] * std::sqrt(2.0 * M_PI));
            } else if (x >= mean[i]) {
                f += w[i];
            }
        }
        *density = dens / total;
        return f / total;
    };
    double dens = 0.0;
    // Widen the bracket until it holds the quantile (the 10-SD ends nearly always do).
    for (int i = 0; i < 60 && cdf(lo, &dens) > u; ++i) lo -= (hi - lo) + 1.0;
    for (int i = 0; i < 60 && cdf(hi, &dens) < u; ++i) hi += (hi - lo) + 1.0;
    double x = std::clamp(m1 + normal_quantile(u) * msd, lo, hi);
    for (int it = 0; it < 200; ++it) {
        const double f = cdf(x, &dens);
        if (f < u) lo = x;
        else hi = x;
        if (std::fabs(f - u) <= 1e-12) break;
        if (hi - lo <= 1e-13 * std::max(std::fabs(lo), std::fabs(hi))) break;
        double next = dens > 0.0 ? x - (f - u) / dens : std::numeric_limits<double>::quiet_NaN();
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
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
    double wmax = 0.0, wsum = 0.0;
    for (int m = 0; m < M; ++m) {
        w[sz(m)] = std::exp(weights.logweight[sz(m)]);
        wmax = std::max(wmax, w[sz(m)]);
        wsum += w[sz(m)];
    }
    std::vector<int> kept;
    for (int m = 0; m < M; ++m)
        if (w[sz(m)] > kNegligibleWeight * wmax) kept.push_back(m);
    const std::size_t K = kept.size();

    draws.ndraw = M;
    draws.bgvar.assign(rr * sz(M), 0.0);
    draws.weight.resize(sz(M));
    for (int m = 0; m < M; ++m) draws.weight[sz(m)] = w[sz(m)] / wsum;
    if (options.draw_gamma) draws.gamma.assign(sz(p) * sz(M), 0.0);
    else draws.gamma.clear();

    // Conditional moments per kept draw, component-major: [component * K + k].
    std::vector<double> gmean(sz(p) * K), gvar(sz(p) * K), tmean(rJ * K), tvar(rJ * K);
    std::vector<double> pmean(sz(r) * K), pvar(sz(r) * K), kw(K);

    ModelWorkspace ws(sdata.dims);
    std::vector<double> wcopy(rr), astd(rr), aorig(rr), tmp(rr), sig(rr), g(rr), bmat(rr), hmat(rr);
    std::vector<double> gchol(std::max<std::size_t>(sz(p * p), 1)), z(std::max<std::size_t>(sz(p), 1));
    std::vector<int> piv(sz(r));
    std::mt19937_64 gen(static_cast<std::uint64_t>(options.seed));
    std::size_t k = 0;
    for (int m = 0; m < M; ++m) {
        std::copy_n(sample.draws.data() + sz(m) * rr, rr, wcopy.data());
        double logdet = 0.0;
        inverse_(wcopy.data(), &r, &r, astd.data(), piv.data(), &logdet);
        for (int i = 0; i < r; ++i) astd[sz(i + i * r)] -= 1.0;
        sandwich(sdata.root.data(), astd.data(), r, aorig.data(), tmp.data());
        std::copy(aorig.begin(), aorig.end(), draws.bgvar.begin() + static_cast<std::ptrdiff_t>(sz(m) * rr));
        const bool keep = k < K && kept[k] == m;
        if (!keep && !options.draw_gamma) continue;

        ws.calclik(sdata, astd.data());
        const double* gam = ws.gamhat.data();
        const double* gcov = ws.gamcov.data();
        if (options.draw_gamma && p > 0) {
            std::copy_n(gcov, sz(p * p), gchol.data());
            const bool ok = cholesky_in_place(gchol.data(), p);
            for (int i = 0; i < p; ++i) z[sz(i)] = standard_normal(gen);
            for (int i = 0; i < p; ++i) {
                double s = gam[i];
                for (int c = 0; c <= i; ++c) s += gchol[sz(i + c * p)] * z[sz(c)];
                draws.gamma[sz(i) + sz(m) * sz(p)] = ok ? s : std::numeric_limits<double>::quiet_NaN();
            }
        }
        if (!keep) continue;
        kw[k] = w[sz(m)];
        for (int c = 0; c < p; ++c) {
            gmean[sz(c) * K + k] = gam[c];
            gvar[sz(c) * K + k] = gcov[sz(c + c * p)];
        }
        for (int i = 0; i < r; ++i) {
            pmean[sz(i) * K + k] = design_mean(gam, q, i, pred.covariates.data());
            pvar[sz(i) * K + k] = design_form(gcov, p, q, i, i, pred.covariates.data()) + aorig[sz(i + i * r)];
        }
        for (int j = 0; j < J; ++j) {
            const double* yj = data.y.data() + sz(j) * sz(r);
            const double* vj = data.v.data() + sz(j) * rr;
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
        ++k;
    }

    // Mixture quantiles and MCSEs of the conditional means.
    std::vector<double> cw(K), cm(K), cv(K);
    const auto mixture = [&](const std::vector<double>& means, const std::vector<double>& vars,
                             std::size_t comp, Quantiles& out, double* mcse, double* mean) {
        std::copy_n(means.begin() + static_cast<std::ptrdiff_t>(comp * K), K, cm.begin());
        std::copy_n(vars.begin() + static_cast<std::ptrdiff_t>(comp * K), K, cv.begin());
        out.median[comp] = mixture_normal_quantile(kw, cm, cv, 0.5);
        out.lower[comp] = mixture_normal_quantile(kw, cm, cv, ulow);
        out.upper[comp] = mixture_normal_quantile(kw, cm, cv, uhigh);
        *mcse = is_mean_mcse(kw, cm);
        if (mean) {
            double sd = 0.0;
            weighted_moments(kw, cm, mean, &sd);
        }
    };
    iv.level = level;
    resize_quantiles(iv.gamma, sz(p));
    post.gamma_mean_mcse.assign(sz(p), 0.0);
    for (int c = 0; c < p; ++c) mixture(gmean, gvar, sz(c), iv.gamma, &post.gamma_mean_mcse[sz(c)], nullptr);
    resize_quantiles(iv.theta, rJ);
    post.theta_mean_mcse.assign(rJ, 0.0);
    for (std::size_t c = 0; c < rJ; ++c) mixture(tmean, tvar, c, iv.theta, &post.theta_mean_mcse[c], nullptr);
    resize_quantiles(pred.posterior, sz(r));
    pred.mean.assign(sz(r), 0.0);
    pred.mean_mcse.assign(sz(r), 0.0);
    for (int i = 0; i < r; ++i) mixture(pmean, pvar, sz(i), pred.posterior, &pred.mean_mcse[sz(i)], &pred.mean[sz(i)]);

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
        out.median[e] = weighted_quantile(f, w, 0.5);
        out.lower[e] = weighted_quantile(f, w, ulow);
        out.upper[e] = weighted_quantile(f, w, uhigh);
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
    mi.q_stat = qform;
    mi.q_df = static_cast<double>(J) * r - p;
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
