// The CSV reader: a table of bad inputs whose messages must name the line and field (and
// never echo control bytes or invalid UTF-8 raw), the file errors with the system's reason,
// the limits checked at the header, the three layouts, and the JSON report's escaping.
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/report.hpp"

namespace {

using namespace kavrel::host;

std::string read_error(const std::string& text, CsvLayout layout = CsvLayout::automatic) {
    std::istringstream in(text);
    CsvOptions options;
    options.layout = layout;
    try {
        read_dataset_csv(in, "t.csv", options);
    } catch (const DatasetFormatError& e) {
        return e.what();
    }
    return "(read without error)";
}

Dataset read(const std::string& text, CsvLayout layout = CsvLayout::automatic) {
    std::istringstream in(text);
    CsvOptions options;
    options.layout = layout;
    return read_dataset_csv(in, "t.csv", options);
}

bool has_raw_control_byte(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c >= 0x80) return true;
    return false;
}

const std::string kHeader = "group,outcome,estimate,cov:PD,cov:AL\n";
const std::string kGroupA = "A,PD,0.47,0.0075,0.0030\nA,AL,-0.32,0.0030,0.0077\n";

std::string many_outcomes(int r, const std::string& more = "") {
    std::string h = "group,outcome,estimate";
    for (int i = 1; i <= r; ++i) h += ",cov:o" + std::to_string(i);
    return h + more + "\n";
}

struct BadInput {
    const char* name;
    std::string text;
    const char* message;  // expected in what()
    CsvLayout layout = CsvLayout::automatic;
};

TEST(DatasetReader, BadInputsNameLineAndField) {
    const BadInput cases[] = {
        {"header_only", kHeader, "t.csv: no data rows after the header"},
        {"unterminated_quote", kHeader + kGroupA + "\"B,PD,0.2,0.0057,0.0009\n", "t.csv:4: unterminated quoted field"},
        {"latin1", kHeader + "M\xFCller,PD,0.47,0.0075,0.0030\n", "t.csv:2: not valid UTF-8 (byte 0xFC in field 1)"},
        {"utf16", "\xFF\xFEg\0r\0", "t.csv:1: the file is in UTF-16; save it as UTF-8"},
        {"control_bytes", "group,outcome,estimate,cov:PD,we\x01ird\n", "header field 5 (\"we\\x01ird\"): unknown column"},
        {"control_in_value", kHeader + "A,PD,0.4\x1b[2J,0.0075,0.0030\n", "field 3 (estimate): not a number: \"0.4\\x1B[2J\""},
        {"too_many_outcomes", many_outcomes(501), "t.csv:1: header field 504 (\"cov:o501\"): more than 500 outcomes"},
        {"outcomes_times_covariates", many_outcomes(251, ",x:a"), "outcomes x covariates must not exceed 500"},
        {"nearly_singular", kHeader + "A,PD,0.47,1,0.999999999999999\nA,AL,-0.32,0.999999999999999,1\n",
         "t.csv:2: covariance matrix of group \"A\" is nearly singular: PD is almost a linear combination"},
        {"huge_estimate", kHeader + "A,PD,1e160,0.0075,0.0030\n", "t.csv:2: field 3 (estimate): the estimate 1e+160 exceeds the limit 1e100"},
        {"subnormal_variance", kHeader + "A,PD,0.47,1e-310,0\n", "t.csv:2: field 4 (cov:PD): variance 9.99999999999997e-311 is below the limit 1e-100"},
        {"huge_variance", kHeader + "A,PD,0.47,1e308,0\n", "t.csv:2: field 4 (cov:PD): 1e+308 exceeds the limit 1e100"},
        {"huge_covariate", "group,outcome,estimate,cov:PD,x:s\nA,PD,0.47,0.0075,1e101\n", "t.csv:2: field 5 (x:s): the covariate 1e+101 exceeds"},
        {"no_layout_columns", "study,yi\nA,0.1\n", "t.csv:1: the header has neither a vi column nor V.1..V.n columns"},
        {"metafor_not_block_diagonal", "study,outcome,yi,V.1,V.2\nA,PD,0.47,0.0075,0.001\nB,PD,0.20,0.001,0.0057\n",
         "t.csv:2: field 5 (V.2): the covariance of rows of different studies must be 0"},
        {"metafor_vi_differs", "study,outcome,yi,vi,V.1\nA,PD,0.47,0.0076,0.0075\n", "t.csv:2: field 4 (vi): vi differs from the diagonal of V"},
        {"metafor_missing_v_column", "study,outcome,yi,V.1\nA,PD,0.47,0.0075\nA,AL,0.47,0.0075\n", "the header has no column V.2 for data row 2"},
        {"metafor_na_estimate", "study,outcome,yi,vi\nA,PD,NA,0.0075\n", "t.csv:2: field 3 (yi): missing value"},
        {"wide_correlation", "group,y:PD,y:AL,v:PD,v:AL,cor:PD:AL\nA,0.47,-0.32,0.0075,0.0077,1.2\n", "t.csv:2: field 6 (cor:PD:AL): a correlation must lie in [-1, 1]"},
        {"wide_missing_correlation", "group,y:PD,y:AL,v:PD,v:AL,cor:PD:AL\nA,0.47,-0.32,0.0075,0.0077,\n", "t.csv:2: field 6 (cor:PD:AL): missing value"},
        {"wide_missing_variance", "group,y:PD,v:PD\nA,0.47,NA\n", "t.csv:2: field 3 (v:PD): missing value"},
        {"wide_unknown_pair", "group,y:PD,v:PD,cor:PD:XX\n", "header field 4 (\"cor:PD:XX\"): expected cor:<outcome>:<other outcome>"},
        {"wide_duplicate_row", "group,y:PD,v:PD\nA,0.47,0.0075\nA,0.40,0.0075\n", "t.csv:3: field 1 (group): duplicate row for group \"A\" (first on line 2"},
        {"wide_no_variance_column", "group,y:PD\n", "t.csv:1: the header has y:PD but no v:PD"},
        {"every_estimate_missing_for_an_outcome", kHeader + "A,PD,0.47,0.0075,0.0030\n", "t.csv:1: no group reports outcome \"AL\""},
    };
    for (const auto& c : cases) {
        const std::string what = read_error(c.text, c.layout);
        EXPECT_NE(what.find(c.message), std::string::npos) << c.name << ": " << what;
        EXPECT_FALSE(has_raw_control_byte(what)) << c.name << ": " << what;
    }
}

// The header's checks are linear in the number of columns: 10^5 cov: columns end with the
// limit's message (not "not enough memory", not a quadratic duplicate search).
TEST(DatasetReader, OutcomeLimitComesBeforeAnyWorkOnAWideHeader) {
    const std::string what = read_error(many_outcomes(100000));
    EXPECT_NE(what.find("more than 500 outcomes"), std::string::npos) << what.substr(0, 200);
    std::string dup = "group,outcome,estimate";
    for (int i = 0; i < 400; ++i) dup += ",x:c" + std::to_string(i);
    dup += ",x:c5,cov:PD\n";
    EXPECT_NE(read_error(dup).find("header field 404 (\"x:c5\"): duplicate covariate"), std::string::npos);
    std::string covariates = "group,outcome,estimate,cov:PD";
    for (int i = 0; i < 100000; ++i) covariates += ",x:c" + std::to_string(i);
    EXPECT_NE(read_error(covariates + "\n").find("header field 504 (\"x:c499\"): more than 500 covariates"),
              std::string::npos);
}

TEST(DatasetReader, FileErrorsGiveTheSystemsReason) {
    const auto dir = std::filesystem::temp_directory_path() / "kavrel_reader_test";
    std::filesystem::create_directories(dir);
    const auto expect = [](const std::string& path, const std::string& message) {
        try {
            read_dataset_csv_file(path);
            ADD_FAILURE() << path << " read without error";
        } catch (const DatasetFormatError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    expect(dir.string(), dir.string() + ": is a directory, not a data file");
    expect((dir / "absent.csv").string(), (dir / "absent.csv").string() + ": cannot open the file: No such file or directory");
    if (geteuid() != 0) {  // root reads any file
        const auto locked = dir / "locked.csv";
        std::ofstream(locked) << kHeader << kGroupA;
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        expect(locked.string(), locked.string() + ": cannot open the file: Permission denied");
    }
}

// Unreported outcomes: no row, or an empty cell in the wide layout. y is NaN there, the mask is
// set, and the covariance given with an unreported outcome is not read.
TEST(DatasetReader, GroupsMayReportOnlySomeOutcomes) {
    const Dataset d = read(kHeader + kGroupA + "B,AL,-0.60,123,0.0008\nC,PD,0.40,0.0021,NA\n");
    ASSERT_EQ(d.dims.ngroup, 3);
    EXPECT_EQ(d.unreported_count(), 2);
    EXPECT_TRUE(d.is_unreported(0, 1));
    EXPECT_TRUE(d.is_unreported(1, 2));
    EXPECT_TRUE(std::isnan(d.y[2]));
    EXPECT_EQ(d.y[3], -0.60);
    EXPECT_EQ(d.v[4 + 0], 0.0);  // V_B(PD, PD): not read
    EXPECT_EQ(d.v[4 + 1], 0.0);  // cov(AL, PD) given as 123 with the unreported PD
    EXPECT_EQ(d.v[4 + 3], 0.0008);
    const Dataset w = read("group,y:PD,y:AL,v:PD,v:AL,cor:PD:AL\nA,0.47,-0.32,0.0075,0.0077,0.5\nB,,-0.60,,0.0008,\n"
                           "C,0.40,,0.0021,,\n");
    EXPECT_EQ(w.unreported_count(), 2);
    EXPECT_DOUBLE_EQ(w.v[2], 0.5 * std::sqrt(0.0075) * std::sqrt(0.0077));
}

// metafor's long layout with vi alone: independent estimates within a study; a row-name
// column as write.csv writes it is skipped; a univariate file has the one outcome "yi".
TEST(DatasetReader, MetaforLayoutWithVariancesOnly) {
    const Dataset d = read("\"\",study,outcome,yi,vi,x:year\n\"1\",A,PD,0.47,0.0075,1983\n\"2\",A,AL,-0.32,0.0077,1983\n"
                           "\"3\",B,AL,-0.60,0.0008,1982\n");
    EXPECT_EQ(d.outcome_names, (std::vector<std::string>{"PD", "AL"}));
    EXPECT_EQ(d.covariate_names, (std::vector<std::string>{"(intercept)", "year"}));
    EXPECT_EQ(d.v, (std::vector<double>{0.0075, 0.0, 0.0, 0.0077, 0.0, 0.0, 0.0, 0.0008}));
    EXPECT_EQ(d.unreported_count(), 1);
    const Dataset u = read("study,yi,vi\nA,0.1,0.01\nB,0.2,0.02\n");
    EXPECT_EQ(u.outcome_names, (std::vector<std::string>{"yi"}));
    EXPECT_EQ(u.dims.ngroup, 2);
}

// The JSON report is valid UTF-8 whatever bytes a name holds: invalid bytes become the
// Latin-1 character of the same code, control bytes \u escapes.
TEST(DatasetReader, JsonReportEscapesNamesToValidUtf8) {
    Dataset d = Dataset::intercept_only(1, 3, {0.1, 0.3, 0.2}, {0.01, 0.02, 0.015});
    d.group_names = {"M\xFCller", "ok \xC3\xA9", "bell\x07"};
    AnalysisOptions options;
    options.draws = 50;
    const AnalysisResult res = run_analysis(d, options);
    std::ostringstream out;
    write_json_report(out, d, res, ReportContext{});
    const std::string json = out.str();
    EXPECT_NE(json.find("\"groups\": [\"M\\u00fcller\", \"ok \xC3\xA9\", \"bell\\u0007\"]"), std::string::npos)
        << json.substr(0, 400);
    std::size_t i = 0;
    while (i < json.size()) {  // every byte above 0x7f is part of a valid sequence
        const unsigned char c = static_cast<unsigned char>(json[i]);
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        ASSERT_GT(len, 0u) << "at " << i;
        for (std::size_t k = 1; k < len; ++k) ASSERT_EQ(static_cast<unsigned char>(json[i + k]) >> 6, 2) << i;
        i += len;
    }
}

// Limits that hold for the analysis too: the Dataset checks refuse the same values with the
// group and outcome named, and a covariate of 1e77 (whose Gram matrix overflowed) is accepted.
TEST(DatasetReader, AnalysisChecksNameTheValueAndTheLimit) {
    struct Case {
        const char* name;
        std::vector<double> y, v;
        const char* message;
    } cases[] = {
        {"estimate", {1e160, 0.2, 0.3}, {1, 1, 1}, "the estimate of group 1, outcome 1 (\"y1\"): 1e+160 exceeds the limit 1e100"},
        {"variance", {0.1, 0.2, 0.3}, {1, 1e308, 1}, "V of group 2 has a variance out of range (outcome 1 (\"y1\")): 1e+308 exceeds the limit 1e100"},
        {"subnormal", {0.1, 0.2, 0.3}, {1, 1, 4e-320}, "V of group 3 has a variance out of range (outcome 1 (\"y1\")): variance 3.99995546873073e-320 is below the limit 1e-100"},
    };
    for (const auto& c : cases) {
        const Dataset d = Dataset::intercept_only(1, 3, c.y, c.v);
        try {
            run_analysis(d);
            ADD_FAILURE() << c.name;
        } catch (const AnalysisError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
    Dataset big = Dataset::intercept_only(1, 4, {0.1, 0.3, 0.2, 0.25}, {0.01, 0.02, 0.015, 0.01});
    big.dims.ncov = 2;
    big.x = {1, 1e77, 1, 3e77, 1, 2e77, 1, 4e77};
    big.covariate_names = {"(intercept)", "s"};
    AnalysisOptions options;
    options.draws = 100;
    const AnalysisResult res = run_analysis(big, options);
    EXPECT_TRUE(std::isfinite(res.mode.gamma[1]));
    EXPECT_TRUE(std::isfinite(res.mode.gamma_se[1]));
}

}  // namespace
