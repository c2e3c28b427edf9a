// The complete analysis of the two-level multivariate normal model: standardization, the
// posterior mode by EM, importance sampling of W = (I + A)^-1 from a restricted Wishart
// proposal, and posterior summaries on the original scale. Only the library's exported entry
// points do numerical work on the model; this file sizes their arrays, checks the inputs and
// assembles the results. docs/analysis.md gives the steps and the arithmetic of the summaries.
#include "kavrel/host/analysis.hpp"

#include <cmath>
#include <string>

#include "kavrel/host/summaries.hpp"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;

AnalysisResult run_analysis(const Dataset& data, const AnalysisOptions& options,
                            const ProgressFn& progress) {
    data.validate();
    AnalysisResult res;
    res.dims = data.dims;
    const Dimensions& d = data.dims;
    const int r = d.nresp;

    res.nu = options.nu.value_or(r + 1.0);
    if (!std::isfinite(res.nu)) throw AnalysisError("nu must be a finite number");
    // Near W -> 0 the posterior behaves like |W|^((J - q + nu - r - 1)/2) in each eigenvalue
    // of W: proper only above exponent -1, with a finite mean of A above 0 and a finite
    // variance above 1.
    const double tail = static_cast<double>(d.ngroup - d.ncov) + res.nu - r - 1.0;
    if (!(tail > -2.0))
        throw AnalysisError("the posterior is improper: J - q + nu - r + 1 = " + str(tail + 2.0) +
                            " must be positive (raise nu)");
    if (!(tail > 0.0))
        res.warnings.push_back("J - q + nu - r - 1 = " + str(tail) +
                               " <= 0: the posterior mean of A is infinite");
    else if (!(tail > 2.0))
        res.warnings.push_back("J - q + nu - r - 1 = " + str(tail) +
                               " <= 2: the posterior variance of A is infinite");
    if (std::isnan(options.tol) || options.tol < 0.0)
        throw AnalysisError("the tolerance must be a non-negative number");
    if (options.maxit < 0) throw AnalysisError("the iteration limit must not be negative");
    if (options.draws < 1) throw AnalysisError("the number of draws must be at least 1");
    if (!(options.level > 0.0 && options.level < 1.0))
        throw AnalysisError("the interval level must lie strictly between 0 and 1, got " + str(options.level));
    if (options.predict_covariates) {
        const auto& xnew = *options.predict_covariates;
        if (xnew.size() != sz(d.ncov))
            throw AnalysisError("the new group's covariates have " + std::to_string(xnew.size()) +
                                " values; the model has " + std::to_string(d.ncov));
        for (double v : xnew)
            if (!std::isfinite(v)) throw AnalysisError("the new group's covariates must be finite numbers");
    }

    if (options.prior_scale) {
        res.prior_scale = *options.prior_scale;
        res.prior_scale_source = "given";
    } else if (options.prior_scale_rule == PriorScaleRule::reml) {
        res.prior_scale = reml_prior_scale(data, options.tol, options.maxit);
        res.prior_scale_source = "REML estimate of A plus the mean of the V_j";
    } else {
        res.prior_scale = default_prior_scale(data);
        res.prior_scale_source = "mean of the V_j";
    }
    res.data = standardize(data, res.prior_scale);
    res.data.weighting_arithmetic = options.weighting_arithmetic;
    res.mode = find_mode(res.data, res.nu, options.tol, options.maxit, options.mode_method, progress);
    if (const double offset = unreported_loglik_offset(data); offset != 0.0) {
        res.mode.loglik += offset;  // the likelihood of the reported values
        res.mode.logpost += offset;
    }
    const SamplingBudget budget{options.max_attempts, options.max_seconds};
    if (options.proposal == "posterior" || options.proposal == "posterior-economy" ||
        options.proposal == "posterior-beta" ||
        options.proposal == "posterior-mirrored" ||
        options.proposal == "posterior-wishart" || options.proposal == "posterior-2026") {
        const CentredDesign design = options.proposal == "posterior"            ? CentredDesign::current
                                     : options.proposal == "posterior-economy"  ? CentredDesign::economy
                                     : options.proposal == "posterior-beta"     ? CentredDesign::beta
                                     : options.proposal == "posterior-mirrored" ? CentredDesign::mirrored
                                     : options.proposal == "posterior-wishart"  ? CentredDesign::wishart
                                                                                : CentredDesign::posterior_2026;
        res.sample = draw_centred(res.data, res.mode, res.nu, options.draws, options.pilot_draws,
                                  options.proposal_df, options.seed, res.proposal, progress, budget,
                                  design);
    } else {
        res.proposal = make_proposal(d, res.nu, options.proposal_df, options.proposal);
        res.sample = draw_proposal(res.proposal, r, options.draws, options.seed, progress, budget);
    }
    res.warnings.insert(res.warnings.end(), res.proposal.warnings.begin(),
                        res.proposal.warnings.end());
    // Counted over the pilots and the final draws; such draws are never weighted. With a
    // family drawn by the host (acceptance 1) they are draws whose W or I - W is singular to
    // rounding, not a fault of the sampler's bounds.
    if (res.sample.violations > 0)
        res.warnings.push_back(std::to_string(res.sample.violations) +
                               " draws lay outside W <= I (or 0 < W, to rounding) and were replaced; "
                               "none was weighted");
    res.weights = weight_draws(res.data, res.proposal, res.sample, res.nu, progress, options.threads,
                               options.weighting_memory);
    res.posterior = summarize(res.data, res.sample, res.weights);
    for (auto& w : ess_warnings(res.posterior.ess, options.draws)) res.warnings.push_back(w);
    summarize_draws(data, res.data, res.sample, res.weights, options, res.posterior, res.intervals,
                    res.prediction, res.draws, progress);
    for (auto field : {&Weights::draw_bgvar_std, &Weights::draw_gamhat, &Weights::draw_gamcov})
        std::vector<double>().swap(res.weights.*field);  // the summaries' by-products, done with
    res.mode_inference = infer_at_mode(res.data, res.mode, options.level, data.unreported_count(), res.prediction);
    res.diagnostics = diagnose_weights(res.weights.logweight, res.posterior.bgvar_mean, r);
    res.warnings.insert(res.warnings.end(), res.diagnostics.warnings.begin(), res.diagnostics.warnings.end());
    for (auto& w : mode_warnings(res.mode, options.tol)) res.warnings.push_back(w);
    return res;
}


}  // namespace kavrel::host
