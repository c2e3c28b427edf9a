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
#include "linalg/lane_width.hpp"
#include "matrix_support.hpp"
#include "parallel.hpp"
#include "structured_draw.hpp"

namespace kavrel::host {

using detail::sz;
using detail::sandwich;
using detail::cholesky_in_place;
using detail::parallel_ranges;

namespace {

constexpr double kNegligibleMass = 1e-12;  // share of the weight left out of the mixtures

// Solves L L' x = b in place for one column; N > 0 fixes the order n = N at compile time.
template <int N = 0>
void cholesky_solve(const double* l, int order, double* b) {
    const int n = N > 0 ? N : order;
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

// Where the kept draws' A_m (original scale), gamhat and Gamma are: draw k of the K kept is
// draw kept[k]; its gamhat and Gamma are at index kept[k] of the weighting's arrays when
// by_draw, else at index k (the summaries' own).
struct KeptMoments {
    const double* bgvar;   // r x r per draw, all draws
    const double* gamhat;  // p per slot
    const double* gamcov;  // p x p per slot
    const int* kept;       // K draw indices
    bool by_draw;
};

// The moments of theta_j given A_m below for L draws side by side (R > 0; Q > 0 fixes q as
// R fixes r, so that the design's loops unroll): lane t does exactly the scalar loop's operations
// in its order, so the lanes' loops vectorise without changing a bit; a lane whose Sigma is not
// positive definite runs on with NaNs and writes NaN. kThetaLanes at the baseline and with AVX2,
// kWideThetaLanes with AVX-512F (linalg/lane_width.hpp): the same bits from each.
constexpr int kThetaLanes = 4;
[[maybe_unused]] constexpr int kWideThetaLanes = 8;

template <int R, int Q, int L = kThetaLanes>
void theta_moments_lanes(int p, int q_given, const double* yj, const double* vj, const double* xx, const double* xj,
                         const KeptMoments& draws, std::size_t k0, std::size_t K, double* tmean, double* tvar) {
    constexpr int r = R, rr = R * R;
    const int q = Q > 0 ? Q : q_given;
    const std::size_t pp = sz(p) * sz(p);
    const double* aorig[L];
    const double* gam[L];
    const double* gcov[L];
    for (int t = 0; t < L; ++t) {
        const std::size_t m = sz(draws.kept[k0 + sz(t)]);
        const std::size_t slot = draws.by_draw ? m : k0 + sz(t);
        aorig[t] = draws.bgvar + m * sz(rr);
        gam[t] = draws.gamhat + slot * sz(p);
        gcov[t] = draws.gamcov + slot * pp;
    }
    double sig[rr][L], g[rr][L], hmat[rr][L], mu[r][L];
    bool ok[L];
    for (int e = 0; e < rr; ++e)
        for (int t = 0; t < L; ++t) sig[e][t] = vj[e] + aorig[t][e];
    // cholesky_in_place, lane by lane
    for (int t = 0; t < L; ++t) ok[t] = true;
    for (int j = 0; j < r; ++j) {
        double d[L], ljj[L];
        for (int t = 0; t < L; ++t) d[t] = sig[j + j * r][t];
        for (int k = 0; k < j; ++k)
            for (int t = 0; t < L; ++t) d[t] -= sig[j + k * r][t] * sig[j + k * r][t];
        for (int t = 0; t < L; ++t) {
            ok[t] = ok[t] && d[t] > 0.0 && std::isfinite(d[t]);
            ljj[t] = std::sqrt(ok[t] ? d[t] : 1.0);
            sig[j + j * r][t] = ljj[t];
        }
        for (int i = j + 1; i < r; ++i) {
            double s[L];
            for (int t = 0; t < L; ++t) s[t] = sig[i + j * r][t];
            for (int k = 0; k < j; ++k)
                for (int t = 0; t < L; ++t) s[t] -= sig[i + k * r][t] * sig[j + k * r][t];
            for (int t = 0; t < L; ++t) sig[i + j * r][t] = s[t] / ljj[t];
        }
    }
    // G = Sigma^-1 V_j column by column, cholesky_solve lane by lane
    for (int c = 0; c < r; ++c) {
        double (*b)[L] = g + c * r;
        for (int i = 0; i < r; ++i)
            for (int t = 0; t < L; ++t) b[i][t] = vj[i + c * r];
        for (int i = 0; i < r; ++i) {
            double s[L];
            for (int t = 0; t < L; ++t) s[t] = b[i][t];
            for (int k = 0; k < i; ++k)
                for (int t = 0; t < L; ++t) s[t] -= sig[i + k * r][t] * b[k][t];
            for (int t = 0; t < L; ++t) b[i][t] = s[t] / sig[i + i * r][t];
        }
        for (int i = r - 1; i >= 0; --i) {
            double s[L];
            for (int t = 0; t < L; ++t) s[t] = b[i][t];
            for (int k = i + 1; k < r; ++k)
                for (int t = 0; t < L; ++t) s[t] -= sig[k + i * r][t] * b[k][t];
            for (int t = 0; t < L; ++t) b[i][t] = s[t] / sig[i + i * r][t];
        }
    }
    for (int i = 0; i < r; ++i)
        for (int l = 0; l < r; ++l)
            for (int t = 0; t < L; ++t) {
                double h = 0.0;
                for (int c = 0; c < q; ++c)
                    for (int cc = 0; cc < q; ++cc)
                        h += xx[c + cc * q] * gcov[t][sz(i * q + c) + sz(l * q + cc) * sz(p)];
                hmat[i + l * r][t] = h;
            }
    for (int l = 0; l < r; ++l)
        for (int t = 0; t < L; ++t) mu[l][t] = design_mean(gam[t], q, l, xj) - yj[l];
    // B = G', so B(i, l) = G(l, i)
    for (int i = 0; i < r; ++i) {
        double shift[L] = {}, bv[L] = {}, bhb[L] = {};
        for (int l = 0; l < r; ++l)
            for (int t = 0; t < L; ++t) {
                const double bil = g[l + i * r][t];
                shift[t] += bil * mu[l][t];
                bv[t] += bil * vj[l + i * r];
                for (int ll = 0; ll < r; ++ll) bhb[t] += bil * hmat[l + ll * r][t] * g[ll + i * r][t];
            }
        for (int t = 0; t < L; ++t) {
            tmean[sz(i) * K + k0 + sz(t)] = ok[t] ? yj[i] + shift[t] : std::numeric_limits<double>::quiet_NaN();
            tvar[sz(i) * K + k0 + sz(t)] =
                ok[t] ? (vj[i + i * r] - bv[t]) + bhb[t] : std::numeric_limits<double>::quiet_NaN();
        }
    }
}

#if KAVREL_LANES_X86
template <int R, int Q, class... Args>
KAVREL_LANES_AVX2 void theta_moments_lanes_avx2(Args... args) {
    theta_moments_lanes<R, Q, kThetaLanes>(args...);
}
template <int R, int Q, class... Args>
KAVREL_LANES_AVX512 void theta_moments_lanes_avx512(Args... args) {
    theta_moments_lanes<R, Q, kWideThetaLanes>(args...);
}
#endif

// The conditional moments of theta_j given A_m for one group (original scale), for each kept
// draw k < K: theta^_j = y_j + B (mu_j - y_j), C_j = (V_j - B V_j) + B H B', B = (Sigma^-1 V_j)',
// Sigma = V_j + A_m, mu_j = X_j gamhat, H = X_j Gamma X_j'. Writes outcome i's mean and variance
// to tmean[i * K + k] and tvar[i * K + k] (NaN when Sigma is not positive definite).
// xx holds x_k x_k' (q x q) of the group. R > 0 fixes r = R at compile time, so that the small
// loops unroll; every sum takes its terms in the same order for every R. The draws are taken in
// one loop here rather than one call each: the group's data stay in registers and cache.
template <int R>
void theta_moments(int order, int p, int q, const double* yj, const double* vj, const double* xx,
                   const double* xj, const KeptMoments& draws, std::size_t K, double* tmean, double* tvar) {
    const int r = R > 0 ? R : order;
    const int rr = r * r;
    constexpr int kStack = R > 0 ? R * R : 1;
    std::vector<double> heap(R > 0 ? 0 : sz(4 * rr + r));
    double stack[R > 0 ? 4 * kStack + R : 1];
    double* const sig = R > 0 ? stack : heap.data();
    double* const g = sig + rr;
    double* const bmat = g + rr;
    double* const hmat = bmat + rr;
    double* const mu = hmat + rr;
    const std::size_t pp = sz(p) * sz(p);
    std::size_t k = 0;
    if constexpr (R > 0) {
        const auto all_lanes = [&]<int Q>() {
#if KAVREL_LANES_X86
            const bool wide = linalg::lane_isa() != linalg::LaneIsa::baseline;
            if (wide && linalg::lane_isa() == linalg::LaneIsa::avx512) {
                for (; k + kWideThetaLanes <= K; k += kWideThetaLanes)
                    theta_moments_lanes_avx512<R, Q>(p, q, yj, vj, xx, xj, draws, k, K, tmean, tvar);
            }
            for (; wide && k + kThetaLanes <= K; k += kThetaLanes)
                theta_moments_lanes_avx2<R, Q>(p, q, yj, vj, xx, xj, draws, k, K, tmean, tvar);
#endif
            for (; k + kThetaLanes <= K; k += kThetaLanes)
                theta_moments_lanes<R, Q>(p, q, yj, vj, xx, xj, draws, k, K, tmean, tvar);
        };
        if (q == 1) all_lanes.template operator()<1>();
        else if (q == 2) all_lanes.template operator()<2>();
        else all_lanes.template operator()<0>();
    }
    for (; k < K; ++k) {
        const std::size_t m = sz(draws.kept[k]);
        const std::size_t slot = draws.by_draw ? m : k;
        const double* aorig = draws.bgvar + m * sz(rr);
        const double* gam = draws.gamhat + slot * sz(p);
        const double* gcov = draws.gamcov + slot * pp;
        for (int e = 0; e < rr; ++e) sig[e] = vj[e] + aorig[e];
        const bool ok = cholesky_in_place<R>(sig, r);
        std::copy_n(vj, rr, g);
        for (int c = 0; c < r; ++c) cholesky_solve<R>(sig, r, g + c * r);
        for (int i = 0; i < r; ++i)
            for (int l = 0; l < r; ++l) {
                bmat[i + l * r] = g[l + i * r];
                // x' block(i, l) of Gamma x, the terms in design_form's order
                double h = 0.0;
                for (int c = 0; c < q; ++c)
                    for (int cc = 0; cc < q; ++cc) h += xx[c + cc * q] * gcov[sz(i * q + c) + sz(l * q + cc) * sz(p)];
                hmat[i + l * r] = h;
            }
        for (int l = 0; l < r; ++l) mu[l] = design_mean(gam, q, l, xj) - yj[l];
        for (int i = 0; i < r; ++i) {
            double shift = 0.0, bv = 0.0, bhb = 0.0;
            for (int l = 0; l < r; ++l) {
                const double bil = bmat[i + l * r];
                shift += bil * mu[l];
                bv += bil * vj[l + i * r];
                for (int ll = 0; ll < r; ++ll) bhb += bil * hmat[l + ll * r] * bmat[i + ll * r];
            }
            tmean[sz(i) * K + k] = ok ? yj[i] + shift : std::numeric_limits<double>::quiet_NaN();
            tvar[sz(i) * K + k] = ok ? (vj[i + i * r] - bv) + bhb : std::numeric_limits<double>::quiet_NaN();
        }
    }
}

// theta_moments at the draw's r: compiled for r = 1..8, read at run time beyond.
using ThetaMoments = void (*)(int, int, int, const double*, const double*, const double*, const double*,
                              const KeptMoments&, std::size_t, double*, double*);
ThetaMoments theta_moments_for(int r) {
    switch (r) {
        case 1: return theta_moments<1>;
        case 2: return theta_moments<2>;
        case 3: return theta_moments<3>;
        case 4: return theta_moments<4>;
        case 5: return theta_moments<5>;
        case 6: return theta_moments<6>;
        case 7: return theta_moments<7>;
        case 8: return theta_moments<8>;
        default: return theta_moments<0>;
    }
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
                     PosteriorDraws& draws, const ProgressFn& progress) {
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

    // Conditional moments of gamma and of the new group's effects per kept draw,
    // component-major: [component * K + k]. Every draw is independent of the others, so the
    // draws are split among the threads without changing a bit.
    std::vector<double> gmean(sz(p) * K), gvar(sz(p) * K);
    std::vector<double> pmean(sz(r) * K), pvar(sz(r) * K), kw(K);
    for (std::size_t k = 0; k < K; ++k) kw[k] = w[sz(kept[k])];
    const int nthreads = std::max(1, std::min(options.threads, M));
    // gamhat and Gamma at A~_m = W_m^-1 - I of each kept draw, as the weights saw them: the
    // weighting's own, else computed here with its arithmetic and kept for the groups' pass.
    std::vector<double> kept_gamhat, kept_gamcov;
    if (!handed) {
        kept_gamhat.resize(K * sz(p));
        kept_gamcov.resize(K * sz(p * p));
    }
    const auto draw_pass = [&](int first, int last) {
        detail::DrawCoefficients ws(sdata);
        std::vector<double> astd(rr), tmp(rr);
        std::vector<double> gchol(std::max<std::size_t>(sz(p * p), 1));
        std::vector<int> piv(sz(r));
        for (int m = first; m < last; ++m) {
            const long long kk = slot[sz(m)];
            if (kk < 0 && !options.draw_gamma) continue;
            const double* aorig = draws.bgvar.data() + sz(m) * rr;
            const double* gam = handed ? weights.draw_gamhat.data() + sz(m) * sz(p) : ws.gamhat();
            const double* gcov = handed ? weights.draw_gamcov.data() + sz(m) * sz(p * p) : ws.gamcov();
            if (!handed) {
                standardized_draw(m, astd.data(), tmp, piv);
                ws.at(astd.data());
                if (kk >= 0) {
                    std::copy_n(gam, sz(p), kept_gamhat.data() + sz(kk) * sz(p));
                    std::copy_n(gcov, sz(p * p), kept_gamcov.data() + sz(kk) * sz(p * p));
                }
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
        }
    };
    parallel_ranges(M, nthreads, draw_pass);

    iv.level = level;
    resize_quantiles(iv.gamma, sz(p));
    post.gamma_mean_mcse.assign(sz(p), 0.0);
    resize_quantiles(iv.theta, rJ);
    post.theta_mean_mcse.assign(rJ, 0.0);
    resize_quantiles(pred.posterior, sz(r));
    pred.mean.assign(sz(r), 0.0);
    pred.mean_mcse.assign(sz(r), 0.0);
    const std::vector<double> levels = {0.5, ulow, uhigh};
    const auto mixture_summary = [&](const std::vector<double>& cm, const std::vector<double>& cv, Quantiles& out,
                                     std::size_t index, double* mcse) {
        const std::vector<double> at = mixture_normal_quantiles(kw, cm, cv, levels);
        out.median[index] = at[0];
        out.lower[index] = at[1];
        out.upper[index] = at[2];
        *mcse = is_mean_mcse(kw, cm);
    };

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
    // The groups' true effects, group by group: the conditional moments of theta_j over the
    // kept draws, then their mixture quantiles and MCSEs, so that only one group's moments are
    // held at a time. The groups are split among the threads without changing a bit.
    // Progress is reported from the calling thread only (a callback may throw to interrupt):
    // group by group on one thread, before and after the pass on several.
    const int groups_per_report = std::max(1, J / 100);
    if (progress) progress("summaries", 0.0);
    const auto group_pass = [&](int first, int last) {
        std::vector<double> xx(std::max<std::size_t>(sz(q * q), 1));
        std::vector<double> tmean(sz(r) * K), tvar(sz(r) * K), cm(K), cv(K);
        const ThetaMoments moments = theta_moments_for(r);
        const KeptMoments source{draws.bgvar.data(), handed ? weights.draw_gamhat.data() : kept_gamhat.data(),
                                 handed ? weights.draw_gamcov.data() : kept_gamcov.data(), kept.data(), handed};
        for (int j = first; j < last; ++j) {
            const double* xj = data.x.data() + sz(j) * sz(q);
            for (int c = 0; c < q; ++c)
                for (int cc = 0; cc < q; ++cc) xx[sz(c + cc * q)] = xj[c] * xj[cc];
            moments(r, p, q, ydata + sz(j) * sz(r), vdata + sz(j) * rr, xx.data(), xj, source, K, tmean.data(),
                    tvar.data());
            for (int i = 0; i < r; ++i) {
                const std::size_t e = sz(i + j * r);
                std::copy_n(tmean.begin() + static_cast<std::ptrdiff_t>(sz(i) * K), K, cm.begin());
                std::copy_n(tvar.begin() + static_cast<std::ptrdiff_t>(sz(i) * K), K, cv.begin());
                mixture_summary(cm, cv, iv.theta, e, &post.theta_mean_mcse[e]);
            }
            if (progress && nthreads == 1 && (j + 1) % groups_per_report == 0)
                progress("summaries", static_cast<double>(j + 1) / J);
        }
    };
    parallel_ranges(J, nthreads, group_pass);
    if (progress) progress("summaries", 1.0);

    // gamma and the new group's effects, one component per task.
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
    for (int i = 0; i < r; ++i)
        comps.push_back({&pmean, &pvar, sz(i), &pred.posterior, &pred.mean_mcse[sz(i)], &pred.mean[sz(i)]});
    const auto mixture_pass = [&](int first, int last) {
        std::vector<double> cm(K), cv(K);
        for (int t = first; t < last; ++t) {
            const Component& c = comps[sz(t)];
            const auto from = static_cast<std::ptrdiff_t>(c.index * K);
            std::copy_n(c.means->begin() + from, K, cm.begin());
            std::copy_n(c.vars->begin() + from, K, cv.begin());
            mixture_summary(cm, cv, *c.out, c.index, c.mcse);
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
            if (i == l && wsum > 0.0 && std::isfinite(wsum)) {
                // A correlation of 1 in every draw: its quantiles, mean, SD and MCSE, as the
                // general path computes them (the weighted sums of 1 are the sums of the weights).
                iv.corr.median[e] = iv.corr.lower[e] = iv.corr.upper[e] = 1.0;
                post.corr_mean[e] = 1.0;
                post.corr_sd[e] = 0.0;
                post.corr_mean_mcse[e] = 0.0;
                continue;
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
