// Tests of the kavrel-fit program as a user runs it: exit status, standard output and standard
// error for the bundled dataset, for flags, and for a table of malformed input files whose
// messages must name the line and the field.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

std::filesystem::path scratch_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto dir = std::filesystem::temp_directory_path() /
               ("kavrel_fit_cli_" + std::string(info->test_suite_name()) + "_" + info->name());
    std::filesystem::create_directories(dir);
    return dir;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// kavrel-fit with args; lanes, if given, is the KAVREL_LANES cap of the lane kernels' width.
Outcome run(const std::string& args, const char* lanes = nullptr) {
    const auto dir = scratch_dir();
    const auto out = dir / "stdout.txt", err = dir / "stderr.txt";
    const std::string env = lanes != nullptr ? std::string("KAVREL_LANES=") + lanes + " " : "";
    const std::string cmd = env + "'" + KAVREL_FIT_PATH + "' " + args + " >'" + out.string() +
                            "' 2>'" + err.string() + "' </dev/null";
    const int rc = std::system(cmd.c_str());
    Outcome r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// The first number after `key` in a JSON report (NaN when the key is absent).
double json_number_after(const std::string& json, const std::string& key) {
    const auto at = json.find(key);
    if (at == std::string::npos) return std::nan("");
    return std::strtod(json.c_str() + at + key.size(), nullptr);
}

std::string write_file(const std::string& name, const std::string& content) {
    const auto p = scratch_dir() / name;
    std::ofstream(p) << content;
    return p.string();
}

const char* const kHeader = "group,outcome,estimate,cov:PD,cov:AL\n";

TEST(KavrelFitCli, BundledDatasetReportsModeAndPosterior) {
    const Outcome r = run("--quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* text : {"5 groups, 2 outcomes (PD, AL)", "converged", "effective sample size",
                             "Posterior mean (SD) of A", "PD:(intercept)", "acceptance rate"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// The bundled trials are the published periodontal data: their REML fit (nu = r + 1) gives
// the coefficients 0.353 (probing depth) and -0.339 (attachment level), between-trial
// variances 0.0117 and 0.0327 and a between-trial correlation of 0.61.
TEST(KavrelFitCli, BundledDatasetGivesThePublishedRemlFit) {
    const Outcome r = run("--json --draws 100");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto mode = r.out.find("\"mode\"");
    ASSERT_NE(mode, std::string::npos);
    double a11 = 0, a12 = 0, a21 = 0, a22 = 0, g1 = 0, g2 = 0;
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("\"A\": ", mode), "\"A\": [[%lf, %lf], [%lf, %lf]]",
                          &a11, &a12, &a21, &a22), 4);
    ASSERT_EQ(std::sscanf(r.out.c_str() + r.out.find("\"gamma\": ", mode), "\"gamma\": [%lf, %lf]", &g1, &g2), 2);
    EXPECT_NEAR(g1, 0.353, 5e-4);
    EXPECT_NEAR(g2, -0.339, 5e-4);
    EXPECT_NEAR(a11, 0.0117, 5e-5);
    EXPECT_NEAR(a22, 0.0327, 5e-5);
    EXPECT_NEAR(a12 / std::sqrt(a11 * a22), 0.61, 5e-3);
}

TEST(KavrelFitCli, JsonIsReproducibleForASeedAndChangesWithIt) {
    const Outcome a = run("--json --draws 2000 --seed 11");
    const Outcome b = run("--json --draws=2000 --seed=11");
    const Outcome c = run("--json --draws 2000 --seed 12");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out, c.out);
    for (const char* text : {"\"converged\": true", "\"ess\": ", "\"A_mean\": [[", "\"theta_sd\": [[",
                             "\"proposal_df\": 6", "\"proposal\": \"posterior\"", "\"draws\": 2000"})
        EXPECT_NE(a.out.find(text), std::string::npos) << text;
    EXPECT_EQ(a.out.front(), '{');
}

TEST(KavrelFitCli, FlagsChangeTheAnalysis) {
    const Outcome base = run("--json --draws 500");
    ASSERT_EQ(base.status, 0) << base.err;
    const Outcome nu = run("--json --draws 500 --nu 5");
    EXPECT_NE(nu.out.find("\"nu\": 5"), std::string::npos);
    const Outcome df = run("--json --draws 500 --proposal-df 4");
    EXPECT_NE(df.out.find("\"proposal_df\": 4"), std::string::npos);
    const Outcome scale = run("--json --draws 500 --prior-scale 0.01,0.02");
    ASSERT_EQ(scale.status, 0) << scale.err;
    EXPECT_NE(scale.out.find("\"prior_scale\": [[0.01, 0], [0, 0.02]]"), std::string::npos) << scale.out;
    const Outcome maxit = run("--json --draws 500 --maxit 1");
    EXPECT_NE(maxit.out.find("\"converged\": false"), std::string::npos);
    EXPECT_NE(maxit.err.find("did not converge"), std::string::npos);
    // the classic method is the driver of earlier versions; squarem names its criterion
    const Outcome classic = run("--json --draws 500 --mode-method em");
    ASSERT_EQ(classic.status, 0) << classic.err;
    EXPECT_NE(classic.out.find("\"method\": \"em\", \"iterations\": 90,"), std::string::npos) << classic.out;
    EXPECT_NE(base.out.find("\"method\": \"squarem\""), std::string::npos);
    EXPECT_NE(base.out.find("\"criterion\": \"stationarity"), std::string::npos);
    const Outcome reml = run("--json --draws 500 --prior-scale reml");
    ASSERT_EQ(reml.status, 0) << reml.err;
    EXPECT_NE(reml.out.find("\"prior_scale_source\": \"REML"), std::string::npos);
    const Outcome threads = run("--json --draws 500 --threads 3");
    ASSERT_EQ(threads.status, 0) << threads.err;
    for (const char* text : {"\"ess\": ", "\"A_mean\": [["}) {  // same draws, weighted in chunks
        const double single = json_number_after(base.out, text);
        EXPECT_NEAR(json_number_after(threads.out, text), single, 1e-9 * std::fabs(single)) << text;
    }
    const Outcome help = run("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--proposal-df"), std::string::npos);
}

TEST(KavrelFitCli, LevelPredictionAndDrawsOut) {
    const std::string draws = (scratch_dir() / "draws.json").string();
    const Outcome r = run("--draws 300 --level 0.9 --predict-at 1 --draws-out '" + draws + "' --draw-gamma");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* text : {"central 90% interval", "Pareto k-hat", "Q_E = 128.2267, df = 8",
                             "Prediction for the true effects of a new group (x = (intercept) 1)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    const std::string file = slurp(draws);
    EXPECT_EQ(json_number_after(file, "\"ndraw\": "), 300);
    EXPECT_NE(file.find("\"A\": ["), std::string::npos);
    EXPECT_NE(file.find("\"gamma\": ["), std::string::npos);
    const Outcome bad = run("--draws 50 --draws-out /nonexistent-dir/draws.json");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("cannot write the draws to /nonexistent-dir/draws.json"), std::string::npos) << bad.err;
    const Outcome wrong = run("--draws 50 --predict-at 1,2");
    EXPECT_EQ(wrong.status, 1);
    EXPECT_NE(wrong.err.find("covariates have 2 values"), std::string::npos) << wrong.err;
}

struct BadFlag {
    const char* args;
    const char* message;
};

TEST(KavrelFitCli, BadFlagsExitWithStatusTwo) {
    const BadFlag cases[] = {
        {"--draws 0", "--draws must be at least 1"},
        {"--draws 12x", "--draws expects an integer"},
        {"--draws 99999999999", "out of range"},
        {"--nu abc", "--nu expects a finite number"},
        {"--nu nan", "--nu expects a finite number"},
        {"--tol -1", "--tol must not be negative"},
        {"--seed", "--seed needs a value"},
        {"--frobnicate", "unknown option --frobnicate"},
        {"--mode-method fast", "--mode-method expects squarem or em"},
        {"--prior-scale 1,2,3", "--prior-scale needs 4 values"},
        {"a.csv b.csv", "only one input file"},
        {"--threads 0", "--threads must be between 1 and 256"},
        {"--level 1", "--level must lie strictly between 0 and 1"},
        {"--level 95%", "--level expects a finite number"},
        {"--predict-at 1,x", "--predict-at expects a finite number"},
        {"--draws-out", "--draws-out needs a value"},
        {"--draw-gamma", "--draw-gamma needs --draws-out FILE"},
        {"--batch dir --draws-out f.json", "cannot be used with --batch"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
    }
}

struct BadFile {
    const char* name;
    std::string content;
    const char* message;  // expected after "<file>"
};

// Each malformed file must be rejected with status 1 and a message naming the line and field.
TEST(KavrelFitCli, MalformedFilesNameLineAndField) {
    const std::string h = kHeader;
    const std::string g1 = "A,PD,0.47,0.0075,0.0030\nA,AL,-0.32,0.0030,0.0077\n";
    const std::string g2 = "B,PD,0.20,0.0057,0.0009\nB,AL,-0.60,0.0009,0.0008\n";
    const std::string g3 = "C,PD,0.40,0.0021,0.0007\nC,AL,-0.12,0.0007,0.0014\n";
    const BadFile cases[] = {
        {"field_count", h + g1 + "B,PD,0.20,0.0057\n", ":4: expected 5 fields as in the header (line 1), found 4"},
        {"not_a_number", h + g1 + "B,PD,0.2o,0.0057,0.0009\n", ":4: field 3 (estimate): not a number: \"0.2o\""},
        {"empty_value", h + g1 + "B,PD,0.20,,0.0009\n", ":4: field 4 (cov:PD): missing value"},
        {"na_value", "# comment\n" + h + g1 + "B,AL,NA,0.0009,0.0008\n", ":5: field 3 (estimate): missing value"},
        {"infinite", h + g1 + "B,PD,inf,0.0057,0.0009\n", ":4: field 3 (estimate): not a finite number"},
        {"unknown_outcome", h + g1 + "B,CAL,0.1,0.0057,0.0009\n", ":4: field 2 (outcome): unknown outcome \"CAL\""},
        {"missing_group", h + ",PD,0.1,0.0057,0.0009\n", ":2: field 1 (group): missing group name"},
        {"duplicate_row", h + g1 + "A,PD,0.5,0.0075,0.0030\n", ":4: field 2 (outcome): duplicate row for group \"A\" and outcome \"PD\" (first on line 2)"},
        {"outcome_never_reported", h + "A,PD,0.47,0.0075,0.0030\nB,PD,0.20,0.0057,0.0009\n", ":1: no group reports outcome \"AL\""},
        {"missing_needed_covariance", h + g1 + "B,PD,0.20,0.0057,\nB,AL,-0.60,0.0009,0.0008\n" + g3, ":4: field 5 (cov:AL): missing value"},
        {"asymmetric", h + g1 + "B,PD,0.20,0.0057,0.0009\nB,AL,-0.60,0.0019,0.0008\n" + g3,
         ":5: field 4 (cov:PD): covariance matrix of group \"B\" is not symmetric"},
        {"not_positive_definite", h + g1 + "B,PD,0.20,0.0057,0.0090\nB,AL,-0.60,0.0090,0.0008\n" + g3,
         ":4: covariance matrix of group \"B\" is not positive definite"},
        {"negative_variance", h + g1 + "B,PD,0.20,-0.0057,0.0009\nB,AL,-0.60,0.0009,0.0008\n" + g3,
         ":4: field 4 (cov:PD): variance must be positive"},
        {"unknown_column", "group,outcome,estimate,cov:PD,weight\n", ":1: header field 5 (\"weight\"): unknown column"},
        {"no_estimate", "group,outcome,cov:PD\n", ":1: the header has no estimate column"},
        {"no_cov", "group,outcome,estimate\n", ":1: the header has no cov:<outcome> columns"},
        {"duplicate_cov", "group,outcome,estimate,cov:PD,cov:PD\n", ":1: header field 5 (\"cov:PD\"): duplicate column"},
        {"covariate_varies", "group,outcome,estimate,cov:PD,cov:AL,x:year\nA,PD,0.47,0.0075,0.0030,1983\nA,AL,-0.32,0.0030,0.0077,1984\n",
         ":3: field 6 (x:year): covariate differs from line 2"},
        {"unterminated_quote", h + "\"A,PD,0.47,0.0075,0.0030\n", ":2: unterminated quoted field"},
        {"no_rows", "# nothing\n" + h, ": no data rows after the header"},
        {"empty", "", ": no header line"},
        {"collinear", "group,outcome,estimate,cov:PD,cov:AL,x:year\nA,PD,0.47,0.0075,0.0030,1983\nA,AL,-0.32,0.0030,0.0077,1983\n"
                      "B,PD,0.20,0.0057,0.0009,1983\nB,AL,-0.60,0.0009,0.0008,1983\n",
         ": the covariates are linearly dependent"},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(std::string(c.name) + ".csv", c.content);
        const Outcome r = run("--quiet '" + path + "'");
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find("kavrel-fit: " + path + c.message), std::string::npos)
            << c.name << ": " << r.err;
    }
    const Outcome missing = run("/nonexistent/data.csv");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("/nonexistent/data.csv: cannot open the file"), std::string::npos);
}

// A path that is not a readable file is told apart: a directory, a missing file, a file the
// user may not read (the system's reason), each with status 1.
TEST(KavrelFitCli, UnopenableInputsSayWhy) {
    const auto dir = scratch_dir();
    const std::string unreadable = write_file("unreadable.csv", kHeader);
    std::filesystem::permissions(unreadable, std::filesystem::perms::none);
    struct Case {
        std::string path;
        std::string message;
        bool needs_permissions;  // root reads every file
    };
    const Case cases[] = {
        {dir.string(), dir.string() + ": is a directory, not a data file", false},
        {(dir / "absent.csv").string(), (dir / "absent.csv").string() + ": cannot open the file: No such file or directory", false},
        {unreadable, unreadable + ": cannot open the file: Permission denied", true},
    };
    for (const auto& c : cases) {
        if (c.needs_permissions && geteuid() == 0) continue;
        const Outcome r = run("--quiet '" + c.path + "'");
        EXPECT_EQ(r.status, 1) << c.path;
        EXPECT_NE(r.err.find("kavrel-fit: " + c.message), std::string::npos) << r.err;
    }
}

// Warnings reach standard error in both report formats, and stay in the report.
TEST(KavrelFitCli, WarningsGoToStandardErrorInEveryFormat) {
    for (const char* format : {"", "--json "}) {
        const Outcome r = run(std::string(format) + "--quiet --draws 100 --maxit 1");
        ASSERT_EQ(r.status, 0) << format << r.err;
        EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)kavrel-fit: warning: the EM iteration[^\n]* did not converge")))
            << format << r.err;
        EXPECT_NE(r.out.find("did not converge"), std::string::npos) << format;
    }
}

// Progress names every stage the analysis reports and when it ended; a short run shows none
// unless asked, and --quiet silences it.
TEST(KavrelFitCli, ProgressReportsEachStageOnStandardError) {
    const Outcome asked = run("--progress --draws 200");
    ASSERT_EQ(asked.status, 0) << asked.err;
    for (const char* stage : {"sampling", "weighting"})
        EXPECT_NE(asked.err.find(std::string("kavrel-fit: ") + stage + " done, "), std::string::npos)
            << stage << "\n" << asked.err;
    EXPECT_EQ(asked.out, run("--quiet --draws 200").out);  // the report is unchanged
    for (const char* args : {"--draws 200", "--progress --quiet --draws 200"}) {
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << args;
        EXPECT_EQ(r.err.find(" done, "), std::string::npos) << args << ": " << r.err;
    }
}

// nu alone makes the proposal df too large: the message names nu, which the user set, and
// blames the df only when the user gave it (for the prior proposal, which has no pilot that
// follows nu).
TEST(KavrelFitCli, AHugeNuIsBlamedOnNu) {
    const Outcome nu = run("--quiet --nu 1e300");
    EXPECT_EQ(nu.status, 1);
    EXPECT_NE(nu.err.find("kavrel-fit: nu = 1"), std::string::npos) << nu.err;
    EXPECT_NE(nu.err.find("is too large"), std::string::npos) << nu.err;
    const Outcome df = run("--quiet --nu 1e300 --proposal prior --proposal-df 2000000000");
    EXPECT_EQ(df.status, 1);
    EXPECT_NE(df.err.find("the proposal degrees of freedom (2000000000) are too large"), std::string::npos)
        << df.err;
}

// A number the report could not give: nan or inf as printf writes them, null in JSON.
const std::regex kMissingNumber("(^|[^A-Za-z])-?(nan|inf|null)([^A-Za-z]|$)", std::regex::icase);

// The report without its Pareto k-hat: the diagnostic is NaN or infinite by design when the
// tail of the weights cannot be fitted, and the report then warns that the summaries are
// unreliable.
std::string without_pareto_k(const std::string& report) {
    static const std::regex k("Pareto k-hat( of the largest weights:)? -?(nan|inf)|\"pareto_k\": null",
                              std::regex::icase);
    return std::regex_replace(report, k, "");
}

// Extreme but finite inputs: whatever the analysis makes of them, kavrel-fit never reports
// success with a NaN or infinite number in the report. Either every number is finite and the
// status is 0, or the status is non-zero and standard error says why (status 3: the report is
// written and the message names the numbers).
TEST(KavrelFitCli, NeverSucceedsWithANumberMissing) {
    const std::string h = kHeader;
    // Five trials, two outcomes: estimates e_j, V_j = s * [[a, c], [c, b]].
    const auto trials = [&](const std::function<std::string(int)>& row) {
        std::string t = h;
        for (int j = 1; j <= 5; ++j) t += row(j);
        return t;
    };
    const auto plain = [](int j, double pd, double al, double s, double c) {
        char buf[256];
        std::snprintf(buf, sizeof buf, "%d,PD,%.17g,%.17g,%.17g\n%d,AL,%.17g,%.17g,%.17g\n", j, pd,
                      s * 0.0075, s * c, j, al, s * c, s * 0.0077);
        return std::string(buf);
    };
    const double nearly_one = 1.0 - 1e-15;
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"estimates_1e160", trials([&](int j) { return plain(j, 1e160 * j, -1e160 * j, 1.0, 0.003); })},
        {"subnormal_variances", trials([&](int j) { return plain(j, 0.1 * j, -0.2 * j, 1e-320, 0.003); })},
        {"outlier_1e10", trials([&](int j) { return plain(j, j == 5 ? 1e10 : -0.2, -0.2, 1.0, 0.003); })},
        {"correlation_nearly_one",
         trials([&](int j) { return plain(j, 0.1 * j, -0.1 * j, 1.0, nearly_one * std::sqrt(0.0075 * 0.0077)); })},
        {"variances_1e305", trials([&](int j) { return plain(j, 0.1 * j, -0.2 * j, 1e305, 0.003); })},
    };
    for (const auto& c : cases) {
        const std::string path = write_file(std::string(c.name) + ".csv", c.content);
        for (const char* format : {"", "--json "}) {
            const Outcome r = run(std::string(format) + "--quiet --draws 300 '" + path + "'");
            SCOPED_TRACE(std::string(c.name) + " " + format + "status " + std::to_string(r.status) + "\n" + r.err);
            if (r.status == 0) {
                std::smatch m;
                const std::string report = without_pareto_k(r.out);
                EXPECT_FALSE(std::regex_search(report, m, kMissingNumber)) << m.str() << "\n" << r.out;
            } else {
                EXPECT_TRUE(r.status == 1 || r.status == 3);
                // A message of its own, not only warnings.
                EXPECT_TRUE(std::regex_search(r.err, std::regex("(^|\n)kavrel-fit: (?!warning:)")));
            }
            if (r.status == 3) {
                EXPECT_NE(r.err.find("kavrel-fit: error: the result has numbers that are not finite:"),
                          std::string::npos);
                EXPECT_NE(r.out.find("osterior"), std::string::npos) << "the report is still written";
            }
        }
    }
    // The same files as one batch: a line is either a finite result or an error, and the
    // status is 0 only when every line is a result.
    const Outcome batch = run("--quiet --draws 300 --batch '" + scratch_dir().string() + "'");
    std::size_t lines = 0, errors = 0;
    for (std::size_t at = 0, end; (end = batch.out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = batch.out.substr(at, end - at);
        ++lines;
        if (line.find("\"status\": \"error\"") != std::string::npos) {
            ++errors;
            continue;
        }
        std::smatch m;
        const std::string result = without_pareto_k(line);
        EXPECT_FALSE(std::regex_search(result, m, kMissingNumber)) << m.str() << "\n" << line;
    }
    EXPECT_EQ(lines, std::size(cases)) << batch.out << batch.err;
    EXPECT_EQ(batch.status, errors == 0 ? 0 : 3) << batch.err;
}

// A group that reports only some outcomes: its missing row is no error, the covariance with the
// unreported outcome is not read, and the report counts the entry and shows it as null.
TEST(KavrelFitCli, ReadsGroupsThatReportOnlySomeOutcomes) {
    const std::string content = std::string(kHeader) +
                                "A,PD,0.47,0.0075,0.0030\nA,AL,-0.32,0.0030,0.0077\n"
                                "B,PD,0.20,0.0057,NA\n"
                                "C,PD,0.40,0.0021,0.0007\nC,AL,-0.12,0.0007,0.0014\n"
                                "D,AL,-0.31,0.0009,0.0015\n"
                                "E,PD,0.56,0.0148,0.0072\nE,AL,-0.39,0.0072,0.0304\n";
    const std::string path = write_file("partial.csv", content);
    const Outcome json = run("--json --draws 500 '" + path + "'");
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"unreported\": 2"), std::string::npos);
    EXPECT_NE(json.out.find("\"estimates\": [[0.46999999999999997, 0.20000000000000001, 0.40000000000000002, null, "),
              std::string::npos) << json.out;
    const Outcome text = run("--draws 500 '" + path + "'");
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("2 of 10 estimates not reported"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(")*"), std::string::npos) << text.out;  // the predicted true effects
    EXPECT_NE(text.out.find("* not reported by the group"), std::string::npos);
}

// The same data in the three layouts give the same report.
TEST(KavrelFitCli, LayoutsGiveTheSameFit) {
    const std::string long_form = std::string(kHeader) +
                                  "A,PD,0.47,0.0075,0.0030\nA,AL,-0.32,0.0030,0.0077\n"
                                  "B,PD,0.20,0.0057,0.0009\nB,AL,-0.60,0.0009,0.0008\n"
                                  "C,PD,0.40,0.0021,0.0007\n";
    const std::string metafor = "study,outcome,yi,vi,V.1,V.2,V.3,V.4,V.5\n"
                                "A,PD,0.47,0.0075,0.0075,0.0030,0,0,0\nA,AL,-0.32,0.0077,0.0030,0.0077,0,0,0\n"
                                "B,PD,0.20,0.0057,0,0,0.0057,0.0009,0\nB,AL,-0.60,0.0008,0,0,0.0009,0.0008,0\n"
                                "C,PD,0.40,0.0021,0,0,0,0,0.0021\n";
    const std::string wide = "group,y:PD,y:AL,v:PD,v:AL,cov:PD:AL\n"
                             "A,0.47,-0.32,0.0075,0.0077,0.0030\nB,0.20,-0.60,0.0057,0.0008,0.0009\n"
                             "C,0.40,,0.0021,,\n";
    const Outcome a = run("--json --draws 300 '" + write_file("long.csv", long_form) + "'");
    const Outcome b = run("--json --draws 300 '" + write_file("metafor.csv", metafor) + "'");
    const Outcome c = run("--json --draws 300 --layout wide '" + write_file("wide.csv", wide) + "'");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    ASSERT_EQ(c.status, 0) << c.err;
    const auto body = [](const std::string& json) { return json.substr(json.find("\"dims\"")); };
    EXPECT_EQ(body(a.out), body(b.out));
    EXPECT_EQ(body(a.out), body(c.out));
    const Outcome bad = run("--layout tall x.csv");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--layout unknown layout \"tall\""), std::string::npos) << bad.err;
}

// A well-formed file with quoting, comments, blank lines, rows in any order and a covariate.
TEST(KavrelFitCli, ReadsAFileWithCovariatesAndQuotedNames) {
    const std::string content =
        "# two outcomes, one covariate\n\n"
        "group,outcome,estimate,cov:PD,cov:AL,x:year\n"
        "\"Trial, one\",AL,-0.32,0.0030,0.0077,1983\n"
        "\"Trial, one\",PD,0.47,0.0075,0.0030,1983\n"
        "2,PD,0.20,0.0057,0.0009,1982\n2,AL,-0.60,0.0009,0.0008,1982\n"
        "3,PD,0.40,0.0021,0.0007,1979\n3,AL,-0.12,0.0007,0.0014,1979\n"
        "4,PD,0.26,0.0029,0.0009,1987\n4,AL,-0.31,0.0009,0.0015,1987\n"
        "5,PD,0.56,0.0148,0.0072,1988\n5,AL,-0.39,0.0072,0.0304,1988\n"
        "6,PD,0.31,0.0040,0.0010,1990\n6,AL,-0.25,0.0010,0.0030,1990\n";
    const std::string path = write_file("good.csv", content);
    const Outcome r = run("--json --draws 500 '" + path + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"groups\": [\"Trial, one\", \"2\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"coefficients\": [\"PD:(intercept)\", \"PD:year\", \"AL:(intercept)\", \"AL:year\"]"),
              std::string::npos);
    const Outcome no_intercept = run("--json --draws 500 --no-intercept '" + path + "'");
    EXPECT_NE(no_intercept.out.find("\"coefficients\": [\"PD:year\", \"AL:year\"]"), std::string::npos);
}

// The lane kernels give the same bits at every register width: the whole report is the same
// byte for byte with the lanes capped at the baseline, at AVX2 and uncapped (a width the CPU
// lacks falls back to the widest it has). 19 groups of three outcomes, one unreported, and a
// covariate: blocks of 8, 4 and 2 groups with remainders in the weighting and the summaries.
TEST(KavrelFitCli, ReportIsTheSameAtEveryLaneWidth) {
    std::string content = "group,outcome,estimate,cov:a,cov:b,cov:c,x:dose\n";
    const char* const names[] = {"a", "b", "c"};
    for (int j = 1; j <= 19; ++j) {
        for (int i = 0; i < 3; ++i) {
            if (j == 7 && i == 2) continue;
            std::ostringstream row;
            row << 'g' << j << ',' << names[i] << ',' << 0.3 * std::sin(1.3 * j + i);
            for (int k = 0; k < 3; ++k) row << ',' << (i == k ? 0.02 + 0.01 * ((j + i) % 3) : 0.004 + 0.001 * ((i + k + j) % 2));
            row << ',' << j % 5 << '\n';
            content += row.str();
        }
    }
    const std::string path = write_file("lanes.csv", content);
    const Outcome widest = run("--json --draws 3000 '" + path + "'");
    ASSERT_EQ(widest.status, 0) << widest.err;
    for (const char* cap : {"baseline", "avx2"}) {
        const Outcome capped = run(std::string("--json --draws 3000 '") + path + "'", cap);
        ASSERT_EQ(capped.status, 0) << capped.err;
        EXPECT_TRUE(capped.out == widest.out) << cap;
    }
}

}  // namespace
