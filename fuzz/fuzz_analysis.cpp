// libFuzzer target over the CSV reader and the whole analysis: the input is a CSV file (any
// layout; the first byte picks the layout and the intercept), read as kavrel-fit reads it;
// datasets within small bounds are then analysed with few draws and reported as JSON. Every
// failure must be a DatasetFormatError or AnalysisError with a message free of raw control
// bytes, and the JSON report must be valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/report.hpp"

namespace {

using namespace kavrel::host;

void check_message(const char* what) {
    for (const char* p = what; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) std::abort();  // a raw control byte in a message
    }
}

void check_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) std::abort();
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) std::abort();
        i += len;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    CsvOptions options;
    options.layout = static_cast<CsvLayout>(data[0] % 4);
    options.intercept = (data[0] & 4) == 0;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    Dataset d;
    try {
        d = read_dataset_csv(in, "fuzz.csv", options);
    } catch (const DatasetFormatError& e) {
        check_message(e.what());
        return 0;
    }
    if (d.dims.nresp > 3 || d.dims.ngroup > 40 || d.dims.ncov > 3) return 0;
    AnalysisOptions analysis;
    analysis.draws = 20;
    analysis.maxit = 100;
    try {
        const AnalysisResult res = run_analysis(d, analysis);
        std::ostringstream json;
        write_json_report(json, d, res, ReportContext{});
        check_utf8(json.str());
        std::ostringstream text;
        write_text_report(text, d, res, ReportContext{});
    } catch (const AnalysisError& e) {
        check_message(e.what());
    }
    return 0;
}
