// The complete Bayesian analysis of the two-level multivariate normal model, from raw data to
// posterior summaries, as a C++ layer over the library's entry points.
//
//   y_j ~ N(X~_j gamma, V_j + A),   j = 1..J,   prior |W|^((nu - r - 1)/2) on W = (I + A)^-1.
//
// Steps: standardize by the prior scale M, find the posterior mode by EM, draw W from a
// Wishart(nu_s, S) proposal restricted to 0 < W <= I (centred on the posterior by default, or
// on the prior with S = I), weight the draws by importance sampling
// (self-normalised, with a log-weight offset from a first pass) and summarise on the original
// scale. Every array is column-major (1-based in the comments), as in kavrel.h; every scratch
// array the library needs is sized here from the dimensions, so a caller never sizes one.
// docs/analysis.md describes the algorithm step by step.
#ifndef KAVREL_HOST_ANALYSIS_HPP
#define KAVREL_HOST_ANALYSIS_HPP

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavrel::host {

// Thrown for inputs the analysis cannot use (wrong sizes, non-finite values, a V_j that is not
// symmetric positive definite, an improper posterior, ...). The message says what and where.
class AnalysisError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Thrown when an attempt, time or memory budget of the analysis is reached; the message says
// how far the analysis got and what to change.
class AnalysisLimitError : public AnalysisError {
public:
    using AnalysisError::AnalysisError;
};

// Dimensions of a dataset: r outcomes, q covariates, J groups; p = r*q coefficients.
struct Dimensions {
    int nresp = 0;   // r
    int ncov = 0;    // q
    int ngroup = 0;  // J
    int ncoef() const { return nresp * ncov; }
};

// J groups with r outcomes and q covariates, column-major:
//   y r x J (column j = y_j), v r x r x J (block j = V_j), x q x J (column j = x_j).
// The names are optional labels for reports (empty, or one per outcome/covariate/group).
//
// A group may leave outcomes unreported: y holds NaN there (or the mask `unreported` says so),
// and that outcome's row and column of V_j are not read. standardize() gives such an outcome
// a filler estimate and a sampling variance so large, with zero covariances, that the group
// carries no information about it (docs/analysis.md, "Outcomes that a group does not report").
struct Dataset {
    Dimensions dims;
    std::vector<double> y;
    std::vector<double> v;
    std::vector<double> x;
    std::vector<std::string> outcome_names;
    std::vector<std::string> covariate_names;
    std::vector<std::string> group_names;
    // r x J, 1 where group j does not report outcome i; empty when every NaN-free y is reported.
    std::vector<unsigned char> unreported;

    // An intercept-only dataset (q = 1, x_j = 1) with default names.
    static Dataset intercept_only(int nresp, int ngroup, std::vector<double> y,
                                  std::vector<double> v);
    // True when group j (0-based) does not report outcome i: the mask says so or y is NaN.
    bool is_unreported(int i, int j) const;
    // The number of unreported (outcome, group) entries.
    long long unreported_count() const;
    // Sets the mask from the NaN entries of y, y to NaN where the mask is set, and the rows and
    // columns of V_j of unreported outcomes to 0.
    void mark_unreported();
    // Throws AnalysisError unless the sizes match the dimensions; every reported estimate,
    // every covariate and every read entry of V_j is finite and within 1e100 in magnitude
    // (variances at least 1e-100); every group reports an outcome and every outcome is
    // reported; V_j restricted to the reported outcomes is symmetric (to a relative 1e-10),
    // positive definite and not nearly singular (no outcome with a squared multiple
    // correlation above 1 - 1e-12 with the others); and the covariates are linearly
    // independent across the groups (J > q).
    void validate() const;
    // Fills empty name lists with "y1".., "x1".. (or "(intercept)" for a single covariate
    // that is identically 1) and "1", "2", ...
    void fill_default_names();
};

// How the posterior mode is found: the accelerated EM (SQUAREM over the library's EM map,
// default) or the classic EM driver postmode_ from A~ = I, whose numbers stay those of
// earlier versions bit for bit.
enum class ModeMethod { squarem, em };
const char* mode_method_name(ModeMethod method);  // "squarem" or "em"

// The prior scale M when none is given: the mean of the V_j (default), or the REML estimate
// of A (the mode at nu = r + 1 on the mean-V scale) plus the mean of the V_j, i.e. the
// estimated marginal covariance of a group.
enum class PriorScaleRule { mean_v, reml };
const char* prior_scale_rule_name(PriorScaleRule rule);  // "mean-v" or "reml"

// How the weighting forms each draw's likelihood and group moments: on the Kronecker
// structure of the standardized design, X~_j = R^-1 (I_r (x) x_j') (structured, the default:
// r solves per group instead of p and r^2 q^2 products instead of r^3 q^2), or with lfb0_'s
// dense arithmetic (library), whose numbers are those of earlier versions bit for bit. The two
// differ by rounding only (relative 1e-12 or less in the log weights and the moments).
enum class WeightingArithmetic { structured, library };

// The least and the most that the default cap on weight_draws' kept per-draw results may be.
inline constexpr long long kDefaultWeightingMemory = 512LL << 20;  // 512 MiB, the least
inline constexpr long long kLargestDefaultWeightingMemory = 2048LL << 20;  // 2 GiB

// The default cap on the memory that weight_draws keeps per-draw results in, for an analysis
// that runs beside `processes` - 1 others: an eighth of the machine's physical memory shared
// among them, within [kDefaultWeightingMemory, kLargestDefaultWeightingMemory]
// (kDefaultWeightingMemory when the size of the memory cannot be read). Only the weighting's
// speed depends on it: the numbers are the same for every cap. processes < 1 counts as 1.
long long default_weighting_memory(int processes = 1);

// User settings of the analysis; the defaults are the canonical ones.
struct AnalysisOptions {
    std::optional<std::vector<double>> prior_scale;  // M (r x r); default from prior_scale_rule
    PriorScaleRule prior_scale_rule = PriorScaleRule::mean_v;  // when prior_scale is not given
    std::optional<double> nu;                        // prior parameter; default r + 1
    ModeMethod mode_method = ModeMethod::squarem;    // how the mode is found
    // Convergence tolerance. squarem: on the stationarity measure (relative to V + A) and on
    // the change of the log posterior over the last cycle; em: on the largest change of an
    // entry of A~ in one update.
    double tol = 1e-10;
    int maxit = 5000;  // limit on EM-map evaluations (em: iterations of the driver)
    int draws = 10000;                               // importance-sampling draws M
    int seed = 1;                                    // generator seed S (0 is taken as 1)
    std::optional<int> proposal_df;                  // nu_s; default max(r, min(floor(nu), floor(J - q + nu) - 1))
    // "posterior": Wishart(nu_s, S) restricted to W <= I, the best of proposals centred on
    // the posterior mode or matched to its slope, refitted to pilots' weighted moments (see
    // draw_centred). "posterior-2026": the posterior design of the 2026 releases, their
    // numbers bit for bit (CentredDesign::posterior_2026). "prior":
    // Wishart(nu_s, I) restricted to W <= I, with caps that keep every row inside its bound.
    // "prior-legacy": the same with the caps F(1) of earlier versions (their numbers bit for
    // bit wherever no draw left the support). proposal_df sets nu_s of the prior kinds and of
    // the posterior kind's second stage.
    std::string proposal = "posterior";
    int pilot_draws = 2000;  // draws of the posterior kind's first stage (at most draws)
    // Sampling budget: the analysis stops with an error once the sampler has made this many
    // attempts, or has run this many seconds (0: no time limit).
    long long max_attempts = 1000000000LL;
    double max_seconds = 0.0;
    int threads = 1;  // threads that weight the draws (see weight_draws); 1 for identical bits
    // Memory the weighting may keep per-draw results in, bytes (see weight_draws); the draws
    // beyond it are recomputed, with the same bits.
    long long weighting_memory = default_weighting_memory();
    WeightingArithmetic weighting_arithmetic = WeightingArithmetic::structured;  // see the enum
    double level = 0.95;  // central interval level of every posterior and mode-based interval, in (0, 1)
    // Covariates x_new (q) of the new group whose true effects are predicted; default the
    // mean of the groups' x_j (the intercept for an intercept-only model).
    std::optional<std::vector<double>> predict_covariates;
    bool draw_gamma = false;  // also draw gamma_m ~ N(gamhat_m, Gamma_m) once per draw (PosteriorDraws)
};

// Data on the scale of R = M^(1/2): y~_j = R^-1 y_j, V~_j = R^-1 V_j R^-1.
struct StandardizedData {
    Dimensions dims;
    std::vector<double> y;        // r x J
    std::vector<double> v;        // r x r x J
    std::vector<double> x;        // q x J (unchanged)
    std::vector<double> root;     // R, r x r
    std::vector<double> root_lu;  // LU factors of R (ludcmp_ form)
    std::vector<int> root_piv;    // their pivots
    // What every weighting of draws on this data (pilots, final weights, summaries) computes
    // with; run_analysis sets it from AnalysisOptions::weighting_arithmetic.
    WeightingArithmetic weighting_arithmetic = WeightingArithmetic::structured;
};

// The posterior mode, on the standardized scale (suffix _std) and the original scale.
struct ModeResult {
    std::vector<double> bgvar_std;   // A~ at the mode, r x r
    std::vector<double> bgvar;       // A = R A~ R
    std::vector<double> gamma;       // GLS coefficients at the mode, p
    std::vector<double> gamma_cov;   // their covariance H^-1, p x p
    std::vector<double> gamma_se;    // sqrt(diag(gamma_cov))
    double loglik = 0.0;             // restricted log likelihood at the returned mode
    double logpost = 0.0;            // loglik - ((nu - r) - 1) log|I + A~| / 2
    ModeMethod method = ModeMethod::squarem;
    int iterations = 0;              // EM-map evaluations of the main run (em: iterations)
    int cycles = 0;                  // squarem cycles (em: iterations)
    int rejected_steps = 0;          // extrapolations refused by the monotonicity safeguard
    int projected_steps = 0;         // extrapolations projected onto A~ >= 0
    int gradient_steps = 0;          // projected gradient steps taken where EM stalled
    int likelihood_evaluations = 0;  // calclik_ alone, for the trials of those steps
    double final_change = 0.0;       // largest change of one more EM update from the mode
    // Largest entry of a projected gradient step of EM's length at the mode, on the scale of
    // mean V~ + A~: zero exactly at a maximum over A~ >= 0 (also on the boundary); it
    // estimates the relative distance to the maximum.
    double stationarity = 0.0;
    double gain_estimate = 0.0;      // log posterior still to gain, estimated from that step
    double logpost_change = 0.0;     // squarem: change of the objective over the last cycle
    // squarem: |logpost_change| <= tol and stationarity <= tol, or stationarity <= sqrt(tol)
    // where EM no longer moves A~ and the promised gain is below the rounding of the log
    // posterior (at_precision_limit);
    // em: final_change finite and <= tol.
    bool converged = false;
    bool at_precision_limit = false;
};

// The restricted Wishart proposal. The sampler draws V ~ Wishart(df, I) conditioned on
// V <= diag(cbound) (row caps pbound); the draw is W = G V G' with G = Q D^(1/2) (transform),
// or W = V for the prior-centred kinds (transform empty). Then W ~ Wishart(df, S),
// S = Q D Q', restricted to W <= I, and propinv = S^-1 = Q D^-1 Q'.
//
// A host-weighted proposal (host_log_density set) is one whose log density in W the host
// evaluates: the weighting then runs the library's per-draw arithmetic with the flat kernel
// (dfprop = r + 1, propinv = 0, whose log kernel is exactly 0 wherever log|W| is finite) for
// the log posterior, and takes lq = 0 + host_log_density(W) as the draw's log kernel. df,
// cbound, pbound, qtab and transform then describe only what the sampler draws, and propinv
// the drawn matrix's inverse scale. A family is added by a constructor that fills these and
// the density; the weighting, the offset, the pilots and the diagnostics need nothing more.
struct Proposal {
    // "posterior", "posterior-economy", "posterior-beta", "posterior-mirrored", "posterior-wishart",
    // "posterior-2026", "prior" or "prior-legacy"
    std::string kind = "prior";
    // "wishart" (W ~ Wishart(df, S) restricted to W <= I), "mirrored-wishart"
    // (U = I - W ~ Wishart(df, S) restricted to U <= I), "matrix-beta" (the matrix Beta
    // family of W, drawn by host_draw) or "matrix-beta-mixture" (a fitted member mixed with a
    // defensive one, likewise): the family of the draws.
    std::string family = "wishart";
    int df = 0;                    // nu_s
    std::vector<double> cbound;    // c, r bounds (ones)
    std::vector<double> pbound;    // caps: F_df(c(k) (1 - 1e-6)), or F_df(1) for prior-legacy
    std::vector<double> qtab;      // chi-square(df) quantile table, 1000 entries
    std::vector<double> propinv;   // inverse scale of the proposal, S^-1 (r x r), for lfb0_
    std::vector<double> transform; // G = Q D^(1/2) (r x r), or empty
    bool mirrored = false;         // the draw is W = I - G V G' rather than G V G'
    // Log density of the proposal at W (r x r, column-major), up to a constant common to every
    // draw; empty for the library-weighted Wishart kinds. Called concurrently: no state.
    std::function<double(const double* w, int r)> host_log_density;
    // A family with its own sampler (acceptance 1): n draws of W (r x r x n, column-major) into
    // out from the library's generator continued with *state, as the restricted sampler
    // continues it. Empty for the restricted-sampler families. Never called concurrently.
    std::function<void(int n, int* state, double* out)> host_draw;
    std::vector<std::string> warnings;
};

// The accepted matrices and the sampler's counters.
struct Sample {
    int ndraw = 0;
    std::vector<double> draws;     // r x r x M, W_m
    long long ntry = 0;            // attempts
    long long nrowdraw = 0;        // rows drawn
    long long nnormal = 0;         // normal deviates used
    std::vector<long long> nreject;  // attempts abandoned at row k, k = 1..r
    // Matrices the sampler accepted that fail a Cholesky test of diag(c) - V: counted,
    // replaced by further draws, never weighted. ntry and nreject include their attempts.
    long long violations = 0;
    // The posterior kind: proposals tried (1 + refits), each pilot's size, the last pilot's
    // Kish ESS, and the pilots' attempts and violations (ntry, nreject and the acceptance rate
    // are the final stage's; violations counts every stage).
    int stages = 1;
    int pilot_draws = 0;
    double pilot_ess = 0.0;
    long long pilot_ntry = 0;
    long long pilot_violations = 0;
    double acceptance_rate() const { return ntry > 0 ? double(ndraw) / double(ntry) : 0.0; }
};

// Output of the weighting routine's second pass (standardized scale).
struct Weights {
    double offset = 0.0;            // log-weight offset: -max of the first pass's log weights
    std::vector<double> logpost;    // lpdraw, M
    std::vector<double> logkernel;  // lqdraw, M
    std::vector<double> logweight;  // lwdraw, M (offset included)
    double wtsum = 0.0;
    std::vector<double> bgmean;     // r x r
    std::vector<double> gammean;    // p
    std::vector<double> gamvar;     // p x p
    std::vector<double> thmean;     // r x J
    std::vector<double> thvar;      // r x r x J
    // By-products of every draw's likelihood, handed to the summaries so that they need not
    // recompute them: A~_m = W_m^-1 - I (r x r x M, inverse_ on a copy of W_m, then 1 taken
    // from the diagonal), gamhat_m (p x M) and its covariance (p x p x M) from calclik_ at A~_m.
    // Empty when they did not fit in the weighting's memory cap; run_analysis releases them
    // once the summaries are made.
    std::vector<double> draw_bgvar_std, draw_gamhat, draw_gamcov;
};

// Posterior summaries on the original scale.
struct PosteriorSummary {
    std::vector<double> bgvar_mean;      // E(A), r x r
    std::vector<double> bgvar_sd;        // SD of every entry of A, r x r
    std::vector<double> bgvar_std_mean;  // E(A~) on the standardized scale
    std::vector<double> bgvar_std_sd;
    std::vector<double> gamma_mean;      // p
    std::vector<double> gamma_sd;        // p
    std::vector<double> gamma_var;       // p x p
    std::vector<double> theta_mean;      // r x J
    std::vector<double> theta_sd;        // r x J
    std::vector<double> theta_var;       // r x r x J
    double ess = 0.0;                    // Kish's effective sample size (sum w)^2 / sum w^2
    // Filled by summarize_draws (kavrel/host/summaries.hpp): posterior means of the
    // between-group SDs tau_k = sqrt(A_kk) (r) and correlations rho_kl (r x r, diagonal 1),
    // and the Monte Carlo standard error of every reported mean (same shapes as the means;
    // gamma and theta from the per-draw conditional means, as the means themselves).
    std::vector<double> tau_mean, tau_sd;    // r
    std::vector<double> corr_mean, corr_sd;  // r x r
    std::vector<double> bgvar_mean_mcse;     // r x r
    std::vector<double> gamma_mean_mcse;     // p
    std::vector<double> theta_mean_mcse;     // r x J
    std::vector<double> tau_mean_mcse;       // r
    std::vector<double> corr_mean_mcse;      // r x r
};

// How far the weighted draws can be trusted (kavrel/host/summaries.hpp: diagnose_weights).
struct WeightDiagnostics {
    int ndraw = 0;
    double ess = 0.0;               // Kish's (sum w)^2 / sum w^2
    double ess_fraction = 0.0;      // ess / ndraw
    double max_weight_share = 0.0;  // max w / sum w
    double pareto_k = 0.0;          // Pareto shape k-hat of the largest weights (NaN: too few draws
                                    // or a flat tail, see pareto_shape)
    int pareto_tail = 0;            // draws in the fitted tail, ceil(min(M/5, 3 sqrt(M)))
    double bgvar_mean_min_eigenvalue = 0.0;  // smallest eigenvalue of the posterior mean of A
    bool bgvar_mean_psd = true;     // that eigenvalue >= -1e-10 * largest |eigenvalue|
    bool reliable = true;           // k-hat <= 0.7 (or NaN), ess >= 1% of the draws, mean A PSD
    std::vector<std::string> warnings;  // what is wrong and what to do, empty when reliable
};

// Median and central interval of every entry of a quantity, each array shaped as it.
struct Quantiles {
    std::vector<double> median, lower, upper;
};

// Posterior medians and central intervals at `level` (summarize_draws). gamma, theta:
// quantiles of the mixture of the conditional normals over the weighted draws; A, tau, rho:
// weighted quantiles of the draws (the rule of weighted_quantile).
struct PosteriorIntervals {
    double level = 0.95;
    Quantiles gamma;  // p
    Quantiles theta;  // r x J
    Quantiles bgvar;  // r x r
    Quantiles tau;    // r
    Quantiles corr;   // r x r (diagonal 1)
};

// The true effects of a new group with covariates x_new: theta_new ~ N(X_new gamma, A).
struct Prediction {
    std::vector<double> covariates;     // x_new, q
    // Posterior: the mixture over the draws of N(X_new gamhat_m, X_new Gamma_m X_new' + A_m).
    std::vector<double> mean;           // r
    std::vector<double> mean_mcse;      // r
    Quantiles posterior;                // r
    // At the mode (REML-style): X_new gammahat +- z sqrt(diag(X_new Gamma X_new' + A^)), and
    // the interval of the mean X_new gammahat +- z sqrt(diag(X_new Gamma X_new')).
    std::vector<double> mode_mean, mode_se, mode_ci_lower, mode_ci_upper;  // r
    std::vector<double> mode_pi_sd, mode_pi_lower, mode_pi_upper;          // r
};

// Mode-based inference, in the form of a frequentist multivariate meta-analysis.
struct ModeInference {
    double level = 0.95;
    double z = 0.0;                       // standard normal quantile at (1 + level) / 2
    std::vector<double> gamma_lower, gamma_upper;   // Wald: gammahat -+ z se, p
    std::vector<double> gamma_zstat, gamma_pvalue;  // gammahat / se and 2 Phi(-|z|), p
    std::vector<double> tau;              // sqrt(A^_kk), r
    std::vector<double> corr;             // A^_kl / (tau_k tau_l), r x r
    double q_stat = 0.0;                  // Q_E = sum_j e_j' V_j^-1 e_j, fixed-effects GLS fit
    double q_df = 0.0;                    // J r - p
    double q_pvalue = 0.0;                // P(chi-square(q_df) > Q_E)
};

// The accepted draws on the original scale, for the user's own summaries.
struct PosteriorDraws {
    int ndraw = 0;
    std::vector<double> bgvar;   // A_m = R (W_m^-1 - I) R, r x r x M
    std::vector<double> weight;  // normalised weights, M, summing to 1
    std::vector<double> gamma;   // p x M, gamma_m ~ N(gamhat_m, Gamma_m) (empty unless asked)
};

struct AnalysisResult {
    Dimensions dims;
    double nu = 0.0;
    std::vector<double> prior_scale;  // M actually used
    std::string prior_scale_source;   // how M was chosen: "mean of the V_j", "REML ...", "given"
    StandardizedData data;
    ModeResult mode;
    Proposal proposal;
    Sample sample;
    Weights weights;
    PosteriorSummary posterior;
    WeightDiagnostics diagnostics;
    PosteriorIntervals intervals;
    Prediction prediction;
    ModeInference mode_inference;
    PosteriorDraws draws;
    std::vector<std::string> warnings;  // proposal, effective-sample-size and reliability warnings
};

// Progress callback: stage name ("mode", "sampling", "weighting", "summaries") and fraction
// done in [0, 1]. It may stop the analysis by throwing (AnalysisInterrupted, by convention): the
// exception leaves run_analysis unchanged, and the next analysis re-seeds the library's
// generator as usual.
using ProgressFn = std::function<void(const char* stage, double fraction)>;

// Thrown by a ProgressFn to stop the analysis between two chunks of work (a host's interrupt).
class AnalysisInterrupted : public std::runtime_error {
public:
    AnalysisInterrupted() : std::runtime_error("the analysis was interrupted") {}
};

// Step 1: M = (1/J) sum_j V_j, summed in group order. With unreported outcomes, entry (i, k)
// is the mean over the groups that report both i and k (0 off the diagonal when none does);
// when that matrix is not positive definite, its diagonal.
std::vector<double> default_prior_scale(const Dataset& data);

// The filler sampling variance of an unreported outcome i: 2^26 (about 1 / sqrt(machine
// epsilon)) times the largest reported variance of outcome i plus the variance of its reported
// estimates, rounded up to a power of two. The likelihood then changes by a relative amount of
// order A_ii / filler, while the rounding of the standardization grows with the filler: this
// size balances the two (both near 1e-8). r values.
std::vector<double> unreported_variances(const Dataset& data);

// Fills the unreported entries of y (r x J) and v (r x r x J), copies of data.y and data.v,
// as the library needs them: the mean of the outcome's reported estimates, the variance of
// unreported_variances, covariances 0. Reported entries are left as they are.
void fill_unreported(const Dataset& data, std::vector<double>& y, std::vector<double>& v);

// The log likelihood of the reported values differs from that of the filled data by
// (1/2) sum over unreported entries of log(filler variance); this returns that sum (0 when all
// outcomes are reported). run_analysis adds it to the mode's log likelihood and log posterior.
double unreported_loglik_offset(const Dataset& data);

// Step 2: standardize copies of y and V by R = M^(1/2) (standardize_). M must be symmetric
// positive definite (AnalysisError otherwise). Unreported entries are filled first: the mean
// of the outcome's reported estimates, the variance of unreported_variances, covariances 0.
StandardizedData standardize(const Dataset& data, const std::vector<double>& prior_scale);

// Step 3: the posterior mode of A~ and the likelihood by-products there (calclik_).
//   squarem: SQUAREM over the EM map (one postmode_ iteration), from A~ = mean V~_j, at most
//     maxit map evaluations; converged when the stationarity measure and the change of the
//     log posterior over the last cycle are both <= tol.
//   em: postmode_ from A~ = I with tol and maxit, converged when one more update changes no
//     entry of A~ by more than tol (the numbers of earlier versions, bit for bit).
// Both report the stationarity measure at the mode. Throws AnalysisError when the result is
// not finite, symmetric and positive semidefinite (inputs EM cannot handle).
ModeResult find_mode(const StandardizedData& data, double nu, double tol, int maxit,
                     ModeMethod method = ModeMethod::squarem, const ProgressFn& progress = {});

// The convergence rule of the result's method in words, and the warning for a run that did
// not converge (with the distance to the maximum it can estimate).
std::string mode_criterion(const ModeResult& mode, double tol);
std::string mode_warning(const ModeResult& mode, double tol);
// Every warning about the mode: mode_warning when it did not converge; for the classic method
// also when its rule was met while the stationarity shows A still far from the maximum.
std::vector<std::string> mode_warnings(const ModeResult& mode, double tol);

// M = A^_REML + mean V_j: the mode at nu = r + 1 on the mean-V scale (squarem, tol, maxit),
// back on the original scale, plus the mean of the V_j.
std::vector<double> reml_prior_scale(const Dataset& data, double tol, int maxit);

// Step 4a: the prior-centred proposal settings, kind "prior" or "prior-legacy" (AnalysisError
// otherwise); proposal_df defaults to max(r, min(floor(nu), floor(J - q + nu) - 1)). The bounds
// c are ones and propinv the identity; the caps are F(1 - 1e-6) ("prior", which keeps every
// accepted draw inside W <= I) or F(1) ("prior-legacy").
Proposal make_proposal(const Dimensions& dims, double nu, std::optional<int> proposal_df,
                       const std::string& kind = "prior");

// Empties the process-wide saved normal deviate of the polar method (re-seeding the generator
// does not), advancing the generator. draw_proposal calls it before re-seeding.
void clear_saved_normal_deviate();

// The proposal Wishart(df, S) restricted to W <= I with S = Q D Q', Q the eigenvectors of the
// centre C (r x r, symmetric, 0 < C <= I; jacobid_) and d_k = min(lambda_k, 0.95) / df, so
// that its mean is C with every eigenvalue pulled 5% inside the boundary (a floor of 1e-6
// keeps S regular). Bounds c(k) = 1/d_k, caps support_caps. df >= r (AnalysisError
// otherwise); the warnings of make_proposal for df above J - q + nu and the variance limits.
Proposal make_centred_proposal(const Dimensions& dims, double nu, const std::vector<double>& centre,
                               int df);

// The sampler's caps for row bounds c (r values > 0) at integer df: P(k) = F_df(c(k) (1 - 1e-6)),
// so that no accepted squared norm reaches its bound despite the quantile's bisection
// tolerance (proposal.cpp gives the argument that the weights stay exact).
std::vector<double> support_caps(const std::vector<double>& bound, double df);

// Limits of the sampling step (AnalysisOptions::max_attempts, max_seconds; 0 seconds: none).
struct SamplingBudget {
    long long max_attempts = 1000000000LL;
    double max_seconds = 0.0;
    // What earlier stages of the same step (pilots, probes) already used of the caller's
    // budget; max_attempts and max_seconds are then what is left. Only the error message reads
    // them, so that it names the whole budget and how the step spent it.
    long long spent_attempts = 0;
    double spent_seconds = 0.0;
    bool pilot = false;  // the draws are a pilot's, not the final sample
};

// Step 4b: M draws from the proposal (rscwish_), seeded with -|seed| (seed 0 taken as 1) after
// clearing the saved normal deviate, so that a seed fixes the draws within a process too.
// Every accepted matrix is checked by a Cholesky test of diag(c) - V; one that fails is
// counted in Sample::violations and replaced by the next accepted one. Progress ("sampling",
// draws kept / M) is reported after every sampler call, whose size follows the acceptance so
// that calls take about 0.2 s. Throws AnalysisError, saying how many draws were accepted at
// what rate, once the budget is spent before M draws are kept; an exception thrown by
// progress propagates and leaves nothing behind but the advanced generator, which the next
// call re-seeds.
Sample draw_proposal(const Proposal& proposal, int nresp, int ndraw, int seed,
                     const ProgressFn& progress = {}, const SamplingBudget& budget = {});

// The log weights of lfb0_ with a zero offset (the first pass of step 5), computed from
// inverse_ and calclik_ alone in lfb0_'s operation order, without its weighted moments.
// Throws AnalysisError when propinv is not r x r or sample.draws holds fewer than M matrices.
std::vector<double> raw_log_weights(const StandardizedData& data, const Sample& sample,
                                    double dfprop, const std::vector<double>& propinv,
                                    double nu, const ProgressFn& progress = {});

// The raw log weights of the draws from proposal, as weight_draws forms them: those above with
// the proposal's df and propinv, or for a host-weighted proposal the log posterior (flat
// kernel) minus 0 + host_log_density(W).
std::vector<double> raw_log_weights(const StandardizedData& data, const Sample& sample,
                                    const Proposal& proposal, double nu,
                                    const ProgressFn& progress = {});

// Bytes of one draw's kept results in weight_draws: (r^2 + p + p^2 + J (r + r^2)) doubles.
std::size_t weighting_record_bytes(const Dimensions& dims);

// Step 5: importance weights and weighted moments, bit for bit those of lfb0_ called twice
// (once with offset 0 for the largest raw log weight, once with offset = -that maximum over
// all draws), in one pass where memory allows: the first pass computes every draw's log
// weight and keeps, within memory_bytes, the likelihood's by-products of every draw
// (Weights::draw_*; r^2 + p + p^2 doubles a draw, or none if they do not all fit) and the
// group terms of as many draws as fit in the rest; the second only adds the kept ones with
// their final weights and recomputes the others. memory_bytes <= 0 keeps nothing (two passes,
// memory independent of M). Writes offset, logpost, logkernel, logweight (M each), wtsum, the
// moments and draw_*.
//
// threads > 1 splits the draws into that many contiguous chunks (at most one per draw), each
// weighted on its own thread with its own arrays and the common offset, the cap shared among
// the chunks in proportion to their draws. The offset and the per-draw log weights are then
// bit for bit those of one thread; the chunks' weight sums S_c and normalised moments are
// combined in chunk order, S = sum S_c, means sum (S_c / S) mean_c, variances from the
// combined second moments, so wtsum and the moments differ from one thread's only by rounding
// (relative 1e-10 or less where a variance cancels). Progress is reported every 2048 draws on
// one thread, only between the passes on several. Throws AnalysisError when proposal.propinv
// is not r x r or sample.draws holds fewer than M matrices.
Weights weight_draws(const StandardizedData& data, const Proposal& proposal,
                     const Sample& sample, double nu, const ProgressFn& progress = {},
                     int threads = 1, long long memory_bytes = default_weighting_memory());

// The moments of contiguous chunks of the draws, each chunk's normalised by its own weight
// sum (chunks[t].wtsum, bgmean, gammean, gamvar, thmean, thvar, as one call of lfb0_ over the
// chunk writes them), combined in chunk order into w's wtsum and moments: S = sum S_c, means
// sum (S_c / S) mean_c, variances from the combined second moments. A chunk with S_c = 0 adds
// nothing; with S = 0 every moment is NaN. What weight_draws does on several threads.
void combine_chunk_moments(const Dimensions& dims, const std::vector<Weights>& chunks, Weights& w);

// Step 6: posterior summaries on the original scale, and the effective sample size.
PosteriorSummary summarize(const StandardizedData& data, const Sample& sample,
                           const Weights& weights);

// Warnings about the effective sample size (empty when it is adequate).
std::vector<std::string> ess_warnings(double ess, int ndraw);

// Which design draw_centred follows: the current one; the default before the costly-pilot rules
// (option --proposal posterior-economy, kept for its numbers bit for bit: current without
// them); the default of the release that added
// the matrix Beta family (option --proposal posterior-beta, kept for its numbers bit for bit:
// current without the pilot economy and the tempered refits); the same without the matrix Beta
// candidates (option --proposal posterior-mirrored, the default before them, kept for its
// numbers bit for bit); the same without the mirrored kernels either (option --proposal
// posterior-wishart, the default of 2026-12), likewise; or the one of the 2026 releases
// (option --proposal posterior-2026), likewise.
enum class CentredDesign { current, economy, beta, mirrored, wishart, posterior_2026 };

// The mirrored Wishart proposal, host-weighted: U = I - W ~ Wishart(df, S_U) restricted to
// U <= I (so 0 < W <= I), drawn by the restricted sampler through the eigen-rotation of S_U
// (its eigenvalues of S_U^-1 floored at 0.02 max(df - r - 1, 1)) and W = I - U. inverse_scale
// is S_U^-1 (r x r, symmetric); df >= r (AnalysisError otherwise). propinv is the floored
// S_U^-1, family "mirrored-wishart", mirrored set, kind "posterior"; host_log_density is
// mirrored_wishart_log_density. A warning when df > r + 1 (weights unbounded near W = I).
Proposal make_mirrored_proposal(const Dimensions& dims, double nu, std::vector<double> inverse_scale,
                                int df);

// log q(W) = ((df - r - 1)/2) log|I - W| - tr(S_U^-1 (I - W))/2 at W (r x r, column-major),
// sinv = S_U^-1 (r x r); log|I - W| is -inf where I - W is not positive definite (unused at
// df = r + 1). The normalising constant, the same for every draw, is left out.
double mirrored_wishart_log_density(const double* w, int r, int df, const std::vector<double>& sinv);

// The proposal Wishart(df, S) restricted to W <= I whose log kernel has the log posterior's
// gradient at the centre W0 (r x r, 0 < W0 <= I; its eigenvalues are clamped into [1e-6, 1]),
// which suits a mode on the boundary W = I, where the posterior rises towards I:
// S^-1 = (df - r - 1) W0^-1 - 2 G, G the gradient of the log posterior of the weighting step
// in W at W0 by one-sided second-order differences along inward directions (so no point
// leaves the support). shift z > 0 adds z sqrt(2 df) I to S^-1, which moves the kernel's mode
// inward by about z of its standard deviations (more draws accepted, at some cost in ESS);
// then the eigenvalues of S^-1 are floored at 0.02 max(df - r - 1, 1). df >= r.
// Throws AnalysisError when the differences are not finite or a row bound's chi-square
// probability underflows.
Proposal make_matched_proposal(const StandardizedData& data, double nu, const std::vector<double>& centre,
                               int df, double shift = 0.0);

// Steps 4a and 4b for the posterior kind, one generator stream from -|seed| for every stage.
// The first pilot (pilot_draws) is from the proposal centred on the mode (W = (I + A~)^-1)
// with df top = max(r, floor(J - q + nu) - 1), weighted as in step 5. Every pilot is
// abandoned (its proposal dropped) once it spends 4 pilot_draws / floor attempts, floor as
// below; a first pilot abandoned or with a Kish ESS under half its draws tries others, each
// piloted, until one reaches 30%:
// make_matched_proposal at the mode with df top and the smallest shift of a ladder
// (6 down to 0) whose acceptance, probed on 50 draws, reaches the floor at which drawing
// takes no longer than weighting (or one second); the centred one with half the df; the
// prior-centred one for r <= 4. Then up to two refits centred on the best pilot's weighted
// mean of W with df from moment matching, Var W_kk = 2 W_kk^2 / df, times 0.8, within
// [r, top], while the best pilot's ESS is between 10 and half the draws. "Best" is the most
// effective draws per unit of time in a fixed cost model (attempts and weighting by r, J, q,
// df; no clock, so the seed fixes every choice). The final ndraw draws come from the best
// proposal, or the first when every pilot was abandoned (proposal_df overrides its df,
// keeping its centre; a mirrored kernel is then replaced by the W kernel centred on the mode).
// current only: where the best pilot so far is under 30% of its draws (or none finished) and
// A~ has an eigenvalue below 0.01, the mirrored Wishart (make_mirrored_proposal, df r + 1,
// S_U^-1 from the log posterior's gradient taken at the kernel's own mean point, shifted by
// the smallest z (r + 1) I of a ladder whose acceptance reaches the floor) is piloted, and
// once refitted to its pilot's weighted mean of U; both compete in the same cost model. Cells
// that do not qualify draw exactly what CentredDesign::wishart draws.
// current only: where the best pilot so far (after the mirrored kernels) is still under 30% of
// its draws, or none finished, matrix Beta members are piloted: the prior member (a = nu,
// b = r + 1, S = I), the flat one at the mode (matrix_beta_at_mode), the identity-scale moment
// fit of the prior member's pilot; then up to three refits by matrix_beta_candidate from the
// best pilot of any family, while each refit's pilot improves on the best. Cells that do not
// qualify draw exactly what CentredDesign::mirrored draws.
// current and economy, the pilot economy: where weighting pilot_draws takes at least 0.2 s in the
// cost model, the matrix Beta refits end once the best pilot's ESS is half its draws; a
// capped pilot also stops once its pace shows it cannot finish within the cap; with a best
// pilot to beat, a candidate is weighted on its first quarter (at least 200 draws) and
// dropped when that part scores under half the best.
// current and economy, the tempered refits: they fit weights tempered to an ESS of 10% of the pilot
// (tempered_weights) with b at most 1e4 (J - q + nu), and where the best is still under 30%,
// follow a refit that misses with one from the best and the missed pilot together and refit
// up to six times, two misses in a row ending them. Where none of these acts, economy (and
// current) draws exactly what CentredDesign::beta draws.
// current only, the costly-pilot rules, where weighting pilot_draws takes at least 0.2 s in
// the cost model: a W kernel with no best pilot to beat is weighted on its first quarter and
// dropped when that part has under 10 effective draws; the matrix Beta prior member is
// screened like the later candidates; matrix Beta refits after a miss or beyond the third
// are tried only while the best is under 20% (not 30%); the matrix Beta refits end at one that
// became the best by less than pilot_draws / ndraw of its score; a screened pilot is screened as soon as
// its first quarter is drawn, and one that fails is drawn no further.
// current only, the defensive mixture: where the best pilot is then a matrix Beta member's
// with an ESS share under 1.5 times the target (20% for r <= 4, 5% beyond) or a k-hat above
// 0.7, the mixture 0.6 member + 0.4 its centred defensive member (matrix_beta_mixture.hpp) is
// piloted and taken where defensive_gain, on its pilot, shows it beating the member alone.
// Where neither acts, current draws exactly what CentredDesign::economy draws. posterior_2026: the
// earlier design (other proposals only below 5% ESS, chosen by ESS; the last refit used
// unpiloted). Writes the final proposal; budget covers every stage.
Sample draw_centred(const StandardizedData& data, const ModeResult& mode, double nu, int ndraw,
                    int pilot_draws, std::optional<int> proposal_df, int seed, Proposal& proposal,
                    const ProgressFn& progress = {}, const SamplingBudget& budget = {},
                    CentredDesign design = CentredDesign::current);

// All steps in order.
AnalysisResult run_analysis(const Dataset& data, const AnalysisOptions& options = {},
                            const ProgressFn& progress = {});

}  // namespace kavrel::host

#endif  // KAVREL_HOST_ANALYSIS_HPP
