// Posterior summaries on the original scale and the effective-sample-size warnings.
#include "kavrel/host/analysis.hpp"

#include <cmath>
#include <sstream>
#include <vector>

#include "kavrel/kavrel.h"
#include "kept_draws.hpp"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;
using detail::sandwich;

// Turns the normalised moments and log weights of the weighting into means, SDs and variances on
// the original scale. Means and covariances are carried over by multiplying with R, while the SDs
// of A need another pass over the draws. The effective sample size computed here is what
// ess_warnings judges.
PosteriorSummary summarize(const StandardizedData& data, const Sample& sample,
                           const Weights& weights) {
    const int r = data.dims.nresp, p = data.dims.ncoef(), J = data.dims.ngroup;
    const int M = sample.ndraw;
    const std::size_t rr = sz(r * r);
    PosteriorSummary s;

    double sumw = 0.0, sumw2 = 0.0;
    for (int m = 0; m < M; ++m) {
        const double w = std::exp(weights.logweight[sz(m)]);
        sumw += w;
        sumw2 += w * w;
    }
    // Kish's ratio: equal weights give M, one dominant weight gives about 1, and weights 1, 1, 0.5
    // give 6.25 / 2.25 = 2.78. A common factor cancels, so the offset in logweight has no effect.
    // If every weight underflows to zero this is 0/0, NaN.
    s.ess = (sumw * sumw) / sumw2;

    // A on both scales: means from the weighting routine, SDs from the draws A~_m = W_m^-1 - I.
    s.bgvar_std_mean = weights.bgmean;
    s.bgvar_mean.assign(rr, 0.0);
    std::vector<double> tmp(rr), wcopy(rr), amat(rr), aorig(rr);
    // The map is linear in A, so transforming the mean equals averaging the transformed draws.
    sandwich(data.root.data(), s.bgvar_std_mean.data(), r, s.bgvar_mean.data(), tmp.data());
    std::vector<double> acc_std(rr, 0.0), acc(rr, 0.0);
    std::vector<int> piv(sz(r));
    // A~_m as the weighting computed it, when it kept it.
    const bool kept = weights.draw_bgvar_std.size() == sz(M) * rr;
    for (int m = 0; m < M; ++m) {
        const double w = std::exp(weights.logweight[sz(m)]);
        detail::standardized_draw(weights, sample, kept, r, m, amat.data(), wcopy.data(), piv.data());
        // Each draw is transformed before its deviation is squared, because an element on the
        // original scale mixes several standardized ones and its SD cannot be derived from theirs.
        sandwich(data.root.data(), amat.data(), r, aorig.data(), tmp.data());
        for (std::size_t i = 0; i < rr; ++i) {
            const double d = amat[i] - s.bgvar_std_mean[i];
            acc_std[i] += w * (d * d);
            const double e = aorig[i] - s.bgvar_mean[i];
            acc[i] += w * (e * e);
        }
    }
    s.bgvar_std_sd.resize(rr);
    s.bgvar_sd.resize(rr);
    for (std::size_t i = 0; i < rr; ++i) {
        // Divides by the sum of weights, with no small-sample correction.
        s.bgvar_std_sd[i] = std::sqrt(acc_std[i] / sumw);
        s.bgvar_sd[i] = std::sqrt(acc[i] / sumw);
    }

    // gamma: the design is standardized inside the library, so it is on the original scale.
    s.gamma_mean = weights.gammean;
    s.gamma_var = weights.gamvar;
    s.gamma_sd.resize(sz(p));
    for (int i = 0; i < p; ++i) s.gamma_sd[sz(i)] = std::sqrt(s.gamma_var[sz(i + i * p)]);

    // theta_j = R theta~_j, Var theta_j = R C_j R.
    s.theta_mean.assign(sz(static_cast<long long>(r) * J), 0.0);
    s.theta_sd.assign(s.theta_mean.size(), 0.0);
    s.theta_var.assign(sz(static_cast<long long>(r) * r * J), 0.0);
    for (int j = 0; j < J; ++j) {
        const double* t = weights.thmean.data() + sz(j) * sz(r);
        for (int i = 0; i < r; ++i) {
            double sum = 0.0;
            for (int k = 0; k < r; ++k) sum += data.root[sz(i + k * r)] * t[k];
            s.theta_mean[sz(i + j * r)] = sum;
        }
        double* var = s.theta_var.data() + sz(j) * rr;
        sandwich(data.root.data(), weights.thvar.data() + sz(j) * rr, r, var, tmp.data());
        for (int i = 0; i < r; ++i) s.theta_sd[sz(i + j * r)] = std::sqrt(var[i + i * r]);
    }
    return s;
}

std::vector<std::string> ess_warnings(double ess, int ndraw) {
    std::vector<std::string> out;
    // The negated comparisons make a NaN size warn too. Both limits must be met: 60 of 500 passes
    // the tenth (50) but fails 100, and 300 of 5000 fails the tenth (500).
    if (!(ess >= 0.1 * ndraw) || !(ess >= 100.0)) {
        std::ostringstream msg;
        msg.precision(4);
        msg << "effective sample size " << ess << " of " << ndraw
            << " draws is small: the posterior summaries are unreliable (try more draws or "
               "another --proposal-df)";
        out.push_back(msg.str());
    }
    return out;
}

}  // namespace kavrel::host
