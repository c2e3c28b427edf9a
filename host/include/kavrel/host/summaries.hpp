// What a meta-analyst reads from an analysis: how far the weighted draws can be trusted
// (effective sample size, the largest weight's share, the Pareto shape of the largest weights,
// Monte Carlo standard errors), posterior medians and intervals, the prediction for a new
// group, mode-based Wald inference with the Q test, and the draws themselves. The result
// structs are in kavrel/host/analysis.hpp; docs/analysis.md ("Summaries") gives the rules.
#ifndef KAVREL_HOST_SUMMARIES_HPP
#define KAVREL_HOST_SUMMARIES_HPP

#include <cstdint>
#include <vector>

#include "kavrel/host/analysis.hpp"

namespace kavrel::host {

// ---- Diagnostics --------------------------------------------------------------------------

// Generalized Pareto fit of Zhang and Stephens (2009) to exceedances x (ascending, x >= 0),
// with the weakly informative prior on the shape used by Pareto-smoothed importance sampling
// (k shrunk towards 0.5 as if from 10 more observations). Returns {k, sigma}; k is +inf when
// the fit is not a number. At least one value is required.
struct ParetoFit {
    double k = 0.0;
    double sigma = 0.0;
};
ParetoFit fit_generalized_pareto(const std::vector<double>& x);

// The Pareto shape k-hat of the largest importance weights, as Pareto-smoothed importance
// sampling estimates it (Vehtari, Simpson, Gelman, Yao and Gabry): of M log weights, the
// largest L = ceil(min(M/5, 3 sqrt(M))) are shifted by the largest, exponentiated, and their
// exceedances over the (M - L)-th value are fitted by fit_generalized_pareto. NaN when L < 5
// (20 draws or fewer) or when the tail is flat (all L values equal to 1e-18 in the log),
// where no shape is estimated. tail_length (optional) receives L.
double pareto_shape(const std::vector<double>& logweight, int* tail_length = nullptr);

// ESS, the largest weight's share, k-hat, and whether the posterior mean of A (r x r, original
// scale) is positive semidefinite; `reliable` and `warnings` say plainly when the summaries
// cannot be trusted (k-hat > 0.7, ESS < 1% of the draws, or a mean of A that is not PSD).
WeightDiagnostics diagnose_weights(const std::vector<double>& logweight,
                                   const std::vector<double>& bgvar_mean, int nresp);

// Monte Carlo standard error of a self-normalised importance-sampling mean (delta method):
// sqrt(sum_m w_m^2 (f_m - mu)^2) / sum_m w_m, mu = sum w_m f_m / sum w_m. w and f have the
// same length; the weights need not be normalised.
double is_mean_mcse(const std::vector<double>& w, const std::vector<double>& f);

// ---- Intervals ---------------------------------------------------------------------------

// Weighted quantile at probability u in [0, 1] of the values x with weights w >= 0 (not all
// zero). Rule: sort x; the i-th smallest stands at the cumulative position
// P_i = (w_(1) + ... + w_(i-1) + w_(i)/2) / sum w; the quantile interpolates x linearly in
// P between neighbouring positions and is x_(1) below P_1 and x_(n) above P_n. With equal
// weights this is Hazen's rule (R's quantile type 5). Draws of weight 0 take no part.
double weighted_quantile(const std::vector<double>& x, const std::vector<double>& w, double u);

// The weighted quantiles at several probabilities u (any order), by the rule above from one
// sort of x: element i is weighted_quantile(x, w, u[i]) bit for bit.
std::vector<double> weighted_quantiles(const std::vector<double>& x, const std::vector<double>& w,
                                       const std::vector<double>& u);

// The u-quantile (0 < u < 1) of the mixture sum_m w_m N(mean_m, var_m) / sum w_m (w_m >= 0,
// not all zero; w, mean, var of one length), to 1e-12 in probability (|F(x) - u| <= 1e-12,
// F the mixture's distribution function) or, where F is that steep, to 1e-13 relative in x.
// Components with var_m = 0 are point masses. NaN when a mean or variance is not finite, no
// weight is positive, or u is outside (0, 1).
double mixture_normal_quantile(const std::vector<double>& w, const std::vector<double>& mean,
                               const std::vector<double>& var, double u);

// The same quantile at each probability of u (any order), element k for u[k]: one setup for
// all of them (e.g. a median and the two ends of an interval).
std::vector<double> mixture_normal_quantiles(const std::vector<double>& w, const std::vector<double>& mean,
                                             const std::vector<double>& var, const std::vector<double>& u);

// The posterior summaries that need one pass over the draws: for each draw A_m the library's
// calclik_ gives gamhat_m and Gamma_m, from which the conditional moments of every theta_j
// (original scale: theta^_j = y_j + B_j (mu_j - y_j), C_j = (I - B_j) V_j + B_j X_j Gamma X_j' B_j',
// B_j = V_j (V_j + A_m)^-1, mu_j = X_j gamhat_m) and of the new group's effects follow.
// Writes `intervals` and `prediction` (its posterior part), fills the tau/corr means and the
// MCSE fields of `posterior`, and the draws of A with their normalised weights (and gamma
// draws when options.draw_gamma, from a host generator seeded with options.seed) into `draws`.
// The smallest weights that together hold at most 1e-12 of the total are left out of the
// mixtures only (no mixture distribution function moves by more than 1e-12). options.threads
// splits the draws, then the groups, then the other mixtures among threads; every value is
// independent of it. progress, when set, is called with stage "summaries" and the share of the
// groups done (on one thread after every hundredth of them, on several only at 0 and 1); an
// exception it throws leaves the outputs partly written.
void summarize_draws(const Dataset& data, const StandardizedData& sdata, const Sample& sample,
                     const Weights& weights, const AnalysisOptions& options,
                     PosteriorSummary& posterior, PosteriorIntervals& intervals,
                     Prediction& prediction, PosteriorDraws& draws, const ProgressFn& progress = {});

// The mode-based estimates: Wald intervals and tests of gamma, tau and rho at the mode, and the
// Q test for residual heterogeneity (calclik_ at A = 0 gives the fixed-effects GLS fit; its
// quadratic form is Q_E; its degrees of freedom are the J r values less the `unreported`
// ones, less p). Also fills the mode part of `prediction` at prediction.covariates.
ModeInference infer_at_mode(const StandardizedData& sdata, const ModeResult& mode, double level,
                            long long unreported,
                            Prediction& prediction);

// The default covariates of the predicted group: the mean of the x_j (q).
std::vector<double> mean_covariates(const Dataset& data);

// ---- Draws -------------------------------------------------------------------------------

// Indices (0-based) of `count` equally weighted draws resampled from normalised or
// unnormalised weights w: systematic resampling (one uniform u from a 64-bit Mersenne twister
// seeded with `seed`; draw i is taken as many times as the points (k + u)/count, k = 0..count-1,
// fall in its share of the cumulative weights), or multinomial (count independent uniforms,
// returned in ascending order of index) when `systematic` is false. Throws AnalysisError when
// no weight is positive and finite or a weight is negative or not a number.
std::vector<int> resample_draws(const std::vector<double>& w, int count, std::uint64_t seed,
                                bool systematic = true);

// ---- Distributions used by the summaries --------------------------------------------------

// Standard normal quantile (0 <= u <= 1, infinite at the ends): -sqrt(F^-1_chi2(1)(1 - 2u))
// for u <= 1/2, from the full-accuracy chi-square quantile of kavrel/host/quantile_table.hpp
// (whose chi_square_upper_tail gives the Q test's p-value), refined by one Newton step on the
// normal distribution function; symmetric above 1/2.
double normal_quantile(double u);
// Standard normal distribution function.
double normal_cdf(double x);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_SUMMARIES_HPP
