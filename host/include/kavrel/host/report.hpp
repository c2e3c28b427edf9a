// The human-readable and the JSON report of an analysis.
#ifndef KAVREL_HOST_REPORT_HPP
#define KAVREL_HOST_REPORT_HPP

#include <ostream>
#include <string>
#include <vector>

#include "kavrel/host/analysis.hpp"

namespace kavrel::host {

struct ReportContext {
    std::string source;       // file name or "bundled periodontal trials"
    bool default_prior_scale = true;
    int seed = 1;
    double tol = 1e-10;       // the mode's convergence tolerance
    bool include_draws = false;  // the JSON report carries the draws (write_json_draws) as "draws"
};

void write_text_report(std::ostream& out, const Dataset& data,
                       const AnalysisResult& res, const ReportContext& ctx);

// s as a JSON string literal, quotes included, with the report's escaping.
void write_json_string(std::ostream& out, const std::string& s);

void write_json_report(std::ostream& out, const Dataset& data,
                       const AnalysisResult& res, const ReportContext& ctx);

// The numbers of a report that are NaN or infinite, so that a host can refuse the result
// instead of printing it as if it were one. `quantities` names each quantity with its bad
// entries as the report labels them (e.g. "standard error of gamma at the mode (PD:(intercept))");
// `reasons` states what the result and the data show about why (a negative GLS variance, EM
// iterations that turned to NaN, the range of the data). Both are empty when every number is
// finite. `data` must be the dataset the result was computed from, with its names filled.
struct NonFiniteReport {
    std::vector<std::string> quantities;
    std::vector<std::string> reasons;
    bool empty() const { return quantities.empty(); }
    std::string message() const;  // a heading, one indented line per quantity, then the reasons
};
NonFiniteReport find_nonfinite_numbers(const Dataset& data, const AnalysisResult& res);

// The accepted draws of A on the original scale with their normalised weights (and the gamma
// draws when the analysis made them), as one JSON object: {"ndraw", "outcomes", "weight": [M],
// "A": [M arrays of rows], "coefficients", "gamma": [M vectors]}, every number with 17
// significant digits. indent prefixes every line after the first.
void write_json_draws(std::ostream& out, const Dataset& data, const AnalysisResult& res,
                      const std::string& indent = "");

// The forest plot as a standalone SVG document: per outcome a panel with every group's
// observed estimate (interval from V_j) and posterior median of theta_j with its interval, the
// pooled diamond (an intercept-only model: the posterior interval of the intercept; otherwise
// the mode-based mean at the prediction covariates), the posterior prediction interval, a line
// at zero and an estimate column; tau over each panel and the diagnostics' verdict on top.
// Elements carry classes (group-label, observed, posterior, pooled, prediction, zero,
// estimate-text, tau, verdict) for tools that read the file.
void write_forest_svg(std::ostream& out, const Dataset& data, const AnalysisResult& res);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_REPORT_HPP
