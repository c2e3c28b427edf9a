// The human-readable and the JSON report of an analysis.
#ifndef KAVREL_HOST_REPORT_HPP
#define KAVREL_HOST_REPORT_HPP

#include <ostream>
#include <string>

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
