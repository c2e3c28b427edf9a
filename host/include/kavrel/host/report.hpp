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

}  // namespace kavrel::host

#endif  // KAVREL_HOST_REPORT_HPP
