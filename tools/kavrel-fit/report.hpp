// The human-readable and the JSON report of an analysis.
#ifndef KAVREL_FIT_REPORT_HPP
#define KAVREL_FIT_REPORT_HPP

#include <ostream>
#include <string>

#include "kavrel/host/analysis.hpp"

namespace kavrel_fit {

struct ReportContext {
    std::string source;       // file name or "bundled periodontal trials"
    bool default_prior_scale = true;
    int seed = 1;
};

void write_text_report(std::ostream& out, const kavrel::host::Dataset& data,
                       const kavrel::host::AnalysisResult& res, const ReportContext& ctx);

void write_json_report(std::ostream& out, const kavrel::host::Dataset& data,
                       const kavrel::host::AnalysisResult& res, const ReportContext& ctx);

}  // namespace kavrel_fit

#endif  // KAVREL_FIT_REPORT_HPP
