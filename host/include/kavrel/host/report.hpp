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
};

void write_text_report(std::ostream& out, const Dataset& data,
                       const AnalysisResult& res, const ReportContext& ctx);

// s as a JSON string literal, quotes included, with the report's escaping.
void write_json_string(std::ostream& out, const std::string& s);

void write_json_report(std::ostream& out, const Dataset& data,
                       const AnalysisResult& res, const ReportContext& ctx);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_REPORT_HPP
