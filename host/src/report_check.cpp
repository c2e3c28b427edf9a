// The check that a report carries a number wherever it shows one.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "kavrel/host/report.hpp"

namespace kavrel::host {
namespace {

// Changes signed dimensions and index arithmetic to the unsigned type that vectors use. The
// argument must not be negative, since it would wrap to a huge index.
std::size_t sz(long long i) { return static_cast<std::size_t>(i); }

// NaN is spelled out by hand because printf may print it in different ways, a sign included.
// Everything else, infinities included, goes through %.3g, so 1234.5 becomes 1.23e+03.
std::string fmt(double x) {
    if (std::isnan(x)) return "NaN";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

// The bad entries of one quantity, each labelled by `label(i)`, as "what (a, b, c and 4 more)".
class Collector {
public:
    // Keeps a reference, so the vector must outlive the collector.
    explicit Collector(std::vector<std::string>& out) : out_(out) {}

    // Looks at no more than `n` entries and no further than the vector's end, so an empty or short
    // vector adds no complaint of its own. One line at most is appended per call.
    template <class Label>
    void check(const std::string& what, const std::vector<double>& values, std::size_t n, Label label) {
        std::vector<std::string> bad;
        std::size_t nbad = 0;
        for (std::size_t i = 0; i < std::min(n, values.size()); ++i) {
            if (std::isfinite(values[i])) continue;
            // The count goes up for every bad entry, but only the first kShown are labelled and
            // kept. With 7 bad entries, `nbad` ends at 7 and `bad` holds 3, which gives the "4
            // more" below.
            if (++nbad <= kShown) bad.push_back(label(i) + " = " + fmt(values[i]));
        }
        if (nbad == 0) return;
        std::string line = what + " (";
        for (std::size_t k = 0; k < bad.size(); ++k) line.append(k ? ", " : "").append(bad[k]);
        if (nbad > bad.size()) line += " and " + std::to_string(nbad - bad.size()) + " more";
        out_.push_back(line + ")");
    }
    void check(const std::string& what, double value) {
        if (!std::isfinite(value)) out_.push_back(what + " (" + fmt(value) + ")");
    }

private:
    static constexpr std::size_t kShown = 3;
    std::vector<std::string>& out_;
};

}  // namespace

// Each reason gets its full stop here, so the strings in `reasons` must be stored without one.
std::string NonFiniteReport::message() const {
    std::string m = "the result has numbers that are not finite:";
    for (const auto& q : quantities) m += "\n  " + q;
    for (const auto& r : reasons) m += "\n" + r + ".";
    return m;
}

// Works in two stages: first every quantity is checked and the bad ones are listed, then, only if
// something was listed, the numbers are searched for likely causes. The order of the checks is the
// order of the lines in the message.
NonFiniteReport find_nonfinite_numbers(const Dataset& d, const AnalysisResult& res) {
    const int r = d.dims.nresp, q = d.dims.ncov, J = d.dims.ngroup, p = d.dims.ncoef();
    // An entry without a name is shown by its one-based position, so index 0 becomes "1".
    const auto name = [](const std::vector<std::string>& names, std::size_t i) {
        return i < names.size() ? names[i] : std::to_string(i + 1);
    };
    const auto outcome = [&](std::size_t i) { return name(d.outcome_names, i); };
    // Matrices are stored by column, so the remainder is the row and the quotient the column. With
    // r = 2, i = 2 is labelled with the first outcome, then the second.
    const auto cell = [&](std::size_t i) {
        return std::string("[").append(outcome(i % sz(r))).append(",").append(outcome(i / sz(r))).append("]");
    };
    // Covariates run fastest within an outcome. With q = 2, c = 3 is the second outcome with the
    // second covariate.
    const auto coef = [&](std::size_t c) {
        return outcome(c / sz(q)) + ":" + name(d.covariate_names, c % sz(q));
    };
    const auto coef_pair = [&](std::size_t i) {
        return std::string("[").append(coef(i % sz(p))).append(",").append(coef(i / sz(p))).append("]");
    };
    // The outcomes of one group lie side by side. With r = 2, i = 5 is the third group's second
    // outcome.
    const auto group_outcome = [&](std::size_t i) {
        return name(d.group_names, i / sz(r)) + "/" + outcome(i % sz(r));
    };
    // Each factor is converted before multiplying, so the products are formed in std::size_t and
    // not in int.
    const std::size_t rr = sz(r) * sz(r), pp = sz(p) * sz(p), rj = sz(r) * sz(J);

    NonFiniteReport rep;
    // Writes straight into `rep.quantities`, so the report fills up as the checks run.
    Collector c(rep.quantities);
    const auto& m = res.mode;
    const auto& post = res.posterior;
    c.check("prior scale M", res.prior_scale, rr, cell);
    c.check("log restricted likelihood at the mode", m.loglik);
    c.check("log posterior at the mode", m.logpost);
    c.check("change of A~ from one more EM update", m.final_change);
    c.check("A at the mode", m.bgvar, rr, cell);
    c.check("gamma at the mode", m.gamma, sz(p), coef);
    c.check("standard error of gamma at the mode", m.gamma_se, sz(p), coef);
    c.check("covariance of gamma at the mode", m.gamma_cov, pp, coef_pair);
    c.check("log-weight offset", res.weights.offset);
    c.check("sum of the importance weights", res.weights.wtsum);
    c.check("effective sample size", post.ess);
    c.check("posterior mean of A", post.bgvar_mean, rr, cell);
    c.check("posterior SD of A", post.bgvar_sd, rr, cell);
    c.check("posterior mean of gamma", post.gamma_mean, sz(p), coef);
    c.check("posterior SD of gamma", post.gamma_sd, sz(p), coef);
    c.check("posterior mean of theta", post.theta_mean, rj, group_outcome);
    c.check("posterior SD of theta", post.theta_sd, rj, group_outcome);
    // The summaries of the draws. The correlations are left out: a between-group SD of zero
    // (a mode on the boundary) leaves them undefined by design, and so is the Pareto k-hat
    // when the tail of the weights cannot be fitted.
    const auto index = [&](std::size_t i) { return outcome(i); };
    c.check("posterior mean of tau", post.tau_mean, sz(r), index);
    c.check("posterior SD of tau", post.tau_sd, sz(r), index);
    c.check("Monte Carlo error of the mean of A", post.bgvar_mean_mcse, rr, cell);
    c.check("Monte Carlo error of the mean of gamma", post.gamma_mean_mcse, sz(p), coef);
    c.check("Monte Carlo error of the mean of theta", post.theta_mean_mcse, rj, group_outcome);
    c.check("Monte Carlo error of the mean of tau", post.tau_mean_mcse, sz(r), index);
    const auto& iv = res.intervals;
    // The three vectors of one Quantiles share a length and a labelling, so each call can add up
    // to three lines.
    const auto quantiles = [&](const std::string& what, const Quantiles& qs, std::size_t n, auto label) {
        c.check("posterior median of " + what, qs.median, n, label);
        c.check("lower interval bound of " + what, qs.lower, n, label);
        c.check("upper interval bound of " + what, qs.upper, n, label);
    };
    quantiles("gamma", iv.gamma, sz(p), coef);
    quantiles("theta", iv.theta, rj, group_outcome);
    quantiles("A", iv.bgvar, rr, cell);
    quantiles("tau", iv.tau, sz(r), index);
    const auto& pr = res.prediction;
    c.check("predicted mean of a new group", pr.mean, sz(r), index);
    c.check("Monte Carlo error of the predicted mean", pr.mean_mcse, sz(r), index);
    quantiles("the prediction for a new group", pr.posterior, sz(r), index);
    c.check("standard error of the prediction at the mode", pr.mode_se, sz(r), index);
    c.check("prediction SD at the mode", pr.mode_pi_sd, sz(r), index);
    const auto& mi = res.mode_inference;
    c.check("Wald interval of gamma at the mode (lower)", mi.gamma_lower, sz(p), coef);
    c.check("Wald interval of gamma at the mode (upper)", mi.gamma_upper, sz(p), coef);
    c.check("z statistic of gamma at the mode", mi.gamma_zstat, sz(p), coef);
    c.check("p-value of gamma at the mode", mi.gamma_pvalue, sz(p), coef);
    c.check("between-group SD at the mode", mi.tau, sz(r), index);
    // A clean result leaves here, before the data are scanned and before the closing reason, which
    // is otherwise added unconditionally.
    if (rep.empty()) return rep;

    // What the numbers themselves show about the cause.
    if (!std::isfinite(m.final_change) && m.iterations > 0)
        rep.reasons.push_back("The EM iterations for the mode turned to NaN");
    for (int k = 0; k < p; ++k) {
        const double var = k < static_cast<int>(m.gamma_cov.size()) ? m.gamma_cov[sz(k + k * p)] : 0.0;
        // A NaN variance compares false and is passed over here; the covariance check above has
        // already listed it.
        if (var < 0.0) {
            rep.reasons.push_back("The GLS variance of " + coef(sz(k)) + " at the mode is negative (" +
                                  fmt(var) + "): rounding has overwhelmed it");
            // One negative variance is enough to show the cause, so only the first is named.
            break;
        }
    }
    // The weights are named only when the likelihood at the mode is itself finite. Negating the
    // whole test also catches a NaN sum, for which `> 0.0` is false.
    if (std::isfinite(m.loglik) && !(res.weights.wtsum > 0.0 && std::isfinite(res.weights.wtsum)))
        rep.reasons.push_back("The importance weights sum to " + fmt(res.weights.wtsum) +
                              ", so no posterior moment is defined");
    // The running value is the first argument of std::max and std::min below, so a NaN in the data
    // is ignored instead of replacing it.
    double ymax = 0.0, vmin = INFINITY, vmax = 0.0;
    for (double y : d.y) ymax = std::max(ymax, std::fabs(y));
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < r; ++i) {
            // Picks diagonal element (i, i) of group j's r x r block. With r = 2, i = 1 and j = 1
            // this is 1 + 2 + 4 = 7, the last entry of the second block.
            const std::size_t at = sz(i) + sz(i) * sz(r) + sz(j) * rr;
            if (at >= d.v.size()) continue;
            vmin = std::min(vmin, d.v[at]);
            vmax = std::max(vmax, d.v[at]);
        }
    rep.reasons.push_back("The estimates reach " + fmt(ymax) + " in magnitude and the sampling variances range from " +
                          fmt(vmin) + " to " + fmt(vmax) +
                          "; data far from 1 in scale, outliers or nearly singular V_j exceed what double precision "
                          "carries through the model: rescale the data (other units) or check these values");
    return rep;
}

}  // namespace kavrel::host
