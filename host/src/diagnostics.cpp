// How far the importance weights can be trusted: Kish's effective sample size, the largest
// weight's share, the Pareto shape of the largest weights (Pareto-smoothed importance
// sampling), the definiteness of the mean of A, and Monte Carlo standard errors.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

#include "kavrel/host/summaries.hpp"
#include "kavrel/kavrel.h"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;

namespace {

// A k above this limit, infinity included, sets off the first warning in diagnose_weights; a NaN k
// compares false and sets off none.
constexpr double kParetoLimit = 0.7;       // above it the weighted estimates are unreliable
constexpr double kMinEssFraction = 0.01;   // below 1% of the draws likewise

// Profile log likelihood per observation of the generalized Pareto at theta = -k/sigma.
double profile_loglik(double theta, const std::vector<double>& x) {
    // For a fixed theta the best k is the mean of log(1 + a x), so the search runs over theta
    // alone. Each theta x must stay below 1, which the grid in fit_generalized_pareto ensures.
    const double a = -theta;
    double sum = 0.0;
    for (double xi : x) sum += std::log1p(a * xi);
    const double k = sum / static_cast<double>(x.size());
    return std::log(a / k) - k - 1.0;
}

// Smallest eigenvalue and largest |eigenvalue| of a symmetric r x r matrix (jacobid_).
void eigen_extremes(const std::vector<double>& a, int r, double* smallest, double* largest_abs) {
    std::vector<double> work = a, eval(sz(r)), evec(sz(r * r));
    int nrot = 0;
    jacobid_(work.data(), &r, &r, eval.data(), evec.data(), &nrot);
    *smallest = std::numeric_limits<double>::infinity();
    *largest_abs = 0.0;
    for (double e : eval) {
        // Comparisons with NaN are false, so std::min would pass over it. Handing it back as the
        // smallest eigenvalue makes the test in diagnose_weights come out as not semidefinite.
        if (std::isnan(e)) {
            *smallest = e;
            return;
        }
        *smallest = std::min(*smallest, e);
        *largest_abs = std::max(*largest_abs, std::fabs(e));
    }
}

std::string num(double x, int digits = 3) {
    std::ostringstream s;
    s.precision(digits);
    s << x;
    return s.str();
}

}  // namespace

// x must be sorted ascending, because the last element is taken as the maximum and xstar as the
// lower quartile: for n = 95 that is index floor(24.25) - 1 = 23. pareto_shape passes at least 5
// values.
ParetoFit fit_generalized_pareto(const std::vector<double>& x) {
    const int n = static_cast<int>(x.size());
    constexpr double prior = 3.0;
    const int grid = 30 + static_cast<int>(std::floor(std::sqrt(static_cast<double>(n))));
    const double xstar = x[sz(static_cast<long long>(std::floor(n / 4.0 + 0.5)) - 1)];
    std::vector<double> theta(sz(grid)), ltheta(sz(grid));
    double lmax = -std::numeric_limits<double>::infinity();
    for (int j = 1; j <= grid; ++j) {
        // Since j - 0.5 is below grid, the second term is negative and theta stays below 1/max(x),
        // which keeps every log1p argument above -1.
        theta[sz(j - 1)] = 1.0 / x[sz(n - 1)] + (1.0 - std::sqrt(grid / (j - 0.5))) / prior / xstar;
        ltheta[sz(j - 1)] = n * profile_loglik(theta[sz(j - 1)], x);
        lmax = std::max(lmax, ltheta[sz(j - 1)]);
    }
    // Posterior mean of theta over the grid: weights exp(l - logsumexp(l)).
    double denom = 0.0;
    // Subtracting lmax keeps the largest term at 1: log likelihoods of -1000 and -1001 give 1 and
    // 0.368, where plain exponentials would both underflow to 0.
    for (double l : ltheta) denom += std::exp(l - lmax);
    double theta_hat = 0.0;
    for (int j = 0; j < grid; ++j) theta_hat += theta[sz(j)] * (std::exp(ltheta[sz(j)] - lmax) / denom);
    double sum = 0.0;
    for (double xi : x) sum += std::log1p(-theta_hat * xi);
    ParetoFit fit;
    fit.k = sum / n;
    // Sigma comes from the k before shrinkage, so this line has to precede the next adjustment of
    // k.
    fit.sigma = -fit.k / theta_hat;
    constexpr double a = 10.0;  // prior weight: k shrunk to 0.5 as if by a more observations
    // With n = 95 and a raw k of 0.8 this gives (76 + 5) / 105 = 0.771.
    fit.k = fit.k * n / (n + a) + a * 0.5 / (n + a);
    // An undefined fit becomes infinity, so that it counts as unreliable and does not slip past
    // the limit as a NaN would.
    if (std::isnan(fit.k)) fit.k = std::numeric_limits<double>::infinity();
    return fit;
}

double pareto_shape(const std::vector<double>& logweight, int* tail_length) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const int M = static_cast<int>(logweight.size());
    // 1000 draws give min(200, 94.9), so L = 95; 100 draws give min(20, 30), so L = 20. Up to 20
    // draws L is below 5 and the shape is NaN, which also returns before max_element could meet an
    // empty vector.
    const int L = static_cast<int>(std::ceil(std::min(0.2 * M, 3.0 * std::sqrt(static_cast<double>(M)))));
    if (tail_length) *tail_length = L;
    if (L < 5) return nan;
    std::vector<double> lw = logweight;
    const double top = *std::max_element(lw.begin(), lw.end());
    if (!std::isfinite(top)) return nan;
    for (double& v : lw) v -= top;
    std::sort(lw.begin(), lw.end());
    const double tail_min = lw[sz(M - L)], tail_max = lw[sz(M - 1)];
    if (std::fabs(tail_max - tail_min) < std::numeric_limits<double>::epsilon() / 100.0) return nan;
    // The cutoff is the largest weight just outside the tail, so x holds exceedances over it,
    // still in ascending order.
    const double cutoff = std::exp(lw[sz(M - L - 1)]);
    std::vector<double> x(sz(L));
    for (int i = 0; i < L; ++i) x[sz(i)] = std::exp(lw[sz(M - L + i)]) - cutoff;
    return fit_generalized_pareto(x).k;
}

// Standard error of a self-normalized weighted mean. Equal weights with f = 1 and 3 give mu = 2,
// acc = 2 and sqrt(2) / 2 = 0.707.
double is_mean_mcse(const std::vector<double>& w, const std::vector<double>& f) {
    // Weights scaled by the largest, so that their squares cannot underflow.
    double top = 0.0;
    for (double v : w) top = std::max(top, v);
    double sw = 0.0, swf = 0.0;
    for (std::size_t m = 0; m < w.size(); ++m) {
        sw += w[m] / top;
        swf += (w[m] / top) * f[m];
    }
    const double mu = swf / sw;
    double acc = 0.0;
    for (std::size_t m = 0; m < w.size(); ++m) {
        const double d = (w[m] / top) * (f[m] - mu);
        acc += d * d;
    }
    return std::sqrt(acc) / sw;
}

WeightDiagnostics diagnose_weights(const std::vector<double>& logweight,
                                   const std::vector<double>& bgvar_mean, int nresp) {
    WeightDiagnostics d;
    d.ndraw = static_cast<int>(logweight.size());
    const double top = logweight.empty() ? 0.0 : *std::max_element(logweight.begin(), logweight.end());
    double sumw = 0.0, sumw2 = 0.0, maxw = 0.0;
    for (double lw : logweight) {
        // Scaling by the largest weight cancels in every ratio below. Weights 1, 1, 2 become 0.5,
        // 0.5, 1, so ess = 4 / 1.5 = 2.67 and the largest share is 0.5.
        const double w = std::exp(lw - top);
        sumw += w;
        sumw2 += w * w;
        maxw = std::max(maxw, w);
    }
    d.ess = (sumw * sumw) / sumw2;
    d.ess_fraction = d.ess / d.ndraw;
    d.max_weight_share = maxw / sumw;
    d.pareto_k = pareto_shape(logweight, &d.pareto_tail);
    double largest = 0.0;
    eigen_extremes(bgvar_mean, nresp, &d.bgvar_mean_min_eigenvalue, &largest);
    // The tolerance scales with the matrix, so rounding does not count as indefiniteness: with a
    // largest absolute eigenvalue of 4, values down to -4e-10 pass.
    d.bgvar_mean_psd = d.bgvar_mean_min_eigenvalue >= -1e-10 * largest;

    const std::string advice =
        "; the posterior summaries are unreliable: do not use them as they are. Try more draws "
        "or a proposal closer to the posterior (another --proposal-df), and compare with the "
        "mode-based estimates";
    if (d.pareto_k > kParetoLimit)
        d.warnings.push_back("Pareto k-hat " + num(d.pareto_k) + " > 0.7 (the largest weights have a "
                             "heavy tail)" + advice);
    // Written as a negation so that a NaN fraction, as from an empty vector of weights, also
    // warns.
    if (!(d.ess_fraction >= kMinEssFraction))
        d.warnings.push_back("effective sample size " + num(d.ess, 4) + " is below 1% of the " +
                             std::to_string(d.ndraw) + " draws (largest weight " +
                             num(100.0 * d.max_weight_share) + "% of the total)" + advice);
    if (!d.bgvar_mean_psd)
        d.warnings.push_back("the posterior mean of A is not positive semidefinite (smallest "
                             "eigenvalue " + num(d.bgvar_mean_min_eigenvalue, 4) +
                             "): the weighted draws are not a valid sample of covariance "
                             "matrices" + advice);
    d.reliable = d.warnings.empty();
    return d;
}

}  // namespace kavrel::host
