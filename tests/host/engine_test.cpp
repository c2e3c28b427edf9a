// The engine's C interface (libkavrel_host.so, engine.h) end to end: a file read and analysed
// through it gives the C++ layer's numbers and reports bit for bit; every failure comes back
// as a status with a message (file, line and field for the data); an interrupt from the
// progress callback stops the run and leaves the next one unchanged; NULL is handled.
#include "kavrel/host/engine.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/report.hpp"

extern "C" {
// C linkage leaves parameter types out of the symbol, so the linker cannot notice a mismatch: a
// changed signature in the C drivers has to be repeated here by hand.
int kavrel_test_c_fit_file(const char* path, const char* const* names, const char* const* values,
                           int n, kavrel_fit** fit, kavrel_error* err);
// The result is a kavrel_status, or 99 if the run handed back a fit although it was told to stop.
int kavrel_test_c_interrupt(const char* path, const char* draws, const char* stage, int* calls,
                            kavrel_error* err);
// Returns how many of the NULL calls were answered wrongly; *first then points to a string
// literal, which must not be freed, and stays NULL when the count is 0.
int kavrel_test_c_null_arguments(const char** first);
}

namespace {

using namespace kavrel::host;

// The tests below count on this file having 2 outcomes, 5 groups and no covariate columns of its
// own.
const std::string kPeriodontal = std::string(KAVREL_SOURCE_DIR) + "/data/periodontal.csv";

// Returns the full path. A second call with the same name replaces the content, which the table of
// failures uses to write one file after another.
std::string write_file(const std::string& name, const std::string& content) {
    const auto dir = std::filesystem::temp_directory_path() / "kavrel_engine_test";
    std::filesystem::create_directories(dir);
    const auto p = dir / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a reader. Binary mode keeps the line ends as given.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
}

// Frees the fit also when a failing ASSERT leaves the test early. Use one handle for one run:
// passing &fit to a second run would overwrite the pointer without freeing it, and a copied handle
// would free the same fit twice.
struct FitHandle {
    kavrel_fit* fit = nullptr;
    ~FitHandle() { kavrel_fit_free(fit); }
};

// Copies the array out, so the returned vector may outlive the fit. If the lookup fails and leaves
// v null, the failure is recorded and the result is empty.
std::vector<double> c_array(const kavrel_fit* fit, const char* name, std::vector<int>* dims = nullptr) {
    const double* v = nullptr;
    int ndim = 0, d[3] = {0, 0, 0};
    kavrel_error err;
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which does not compile
    // in a function that returns one.
    EXPECT_EQ(kavrel_fit_array(fit, name, &v, &ndim, d, &err), KAVREL_OK) << name << ": " << err.message;
    std::size_t n = 1;
    // The length is the product of the dimensions: sample.draws with 1500 draws has dimensions 2,
    // 2 and 1500, hence 6000 values.
    for (int k = 0; k < ndim; ++k) n *= static_cast<std::size_t>(d[k]);
    if (dims) dims->assign(d, d + ndim);
    return v ? std::vector<double>(v, v + n) : std::vector<double>();
}

double c_scalar(const kavrel_fit* fit, const char* name) {
    double x = -1.0;
    kavrel_error err;
    EXPECT_EQ(kavrel_fit_scalar(fit, name, &x, &err), KAVREL_OK) << name << ": " << err.message;
    return x;
}

// The string is built from the returned length, not from a terminator. The engine allocated the
// buffer, so it goes back through kavrel_string_free once it has been copied; a null pointer is
// accepted there.
std::string c_report(const kavrel_fit* fit, const char* format) {
    char* text = nullptr;
    size_t length = 0;
    kavrel_error err;
    EXPECT_EQ(kavrel_fit_report(fit, format, &text, &length, &err), KAVREL_OK) << err.message;
    std::string s = text ? std::string(text, length) : std::string();
    kavrel_string_free(text);
    return s;
}

// Compares representations, not values: a NaN equals an identical NaN, while 0.0 and -0.0 differ,
// the reverse of what == says. The empty case is decided first because data() may then be null,
// which memcmp does not allow even for zero bytes.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// Options given by name to the C interface and the same settings in the C++ structs.
struct Setting {
    const char* label;
    // Parallel lists: names[i] is set to values[i]. They hold bare pointers, so the strings must
    // outlive the Setting; literals do.
    std::vector<const char*> names, values;
    AnalysisOptions cxx;
};

// A value changed in the strings must be changed in cxx too, or the comparison fails. What neither
// side sets is left to the defaults, so the first setting also checks that both layers have the
// same ones.
std::vector<Setting> settings() {
    Setting defaults{"defaults", {"draws"}, {"1500"}, {}};
    defaults.cxx.draws = 1500;
    Setting given{"given", {"draws", "seed", "nu", "proposal-df", "prior-scale", "threads"},
                  {"1200", "-3", "4.5", "5", "0.01,0.02", "3"}, {}};
    given.cxx.draws = 1200;
    given.cxx.seed = -3;
    given.cxx.nu = 4.5;
    given.cxx.proposal_df = 5;
    // The option text gives two numbers, read as the diagonal of the 2 x 2 matrix; the struct
    // takes the whole matrix by columns, so 0.01,0.02 becomes 0.01, 0, 0, 0.02.
    given.cxx.prior_scale = std::vector<double>{0.01, 0.0, 0.0, 0.02};
    given.cxx.threads = 3;
    return {defaults, given};
}

TEST(EngineCApi, FitOfAFileMatchesTheCxxLayerBitForBit) {
    for (const Setting& s : settings()) {
        SCOPED_TRACE(s.label);
        FitHandle h;
        kavrel_error err;
        // The C driver frees its dataset and options before it returns, so the lookups and reports
        // below also show that a fit can be read without them.
        ASSERT_EQ(kavrel_test_c_fit_file(kPeriodontal.c_str(), s.names.data(), s.values.data(),
                                         static_cast<int>(s.names.size()), &h.fit, &err),
                  KAVREL_OK)
            << err.message;
        const Dataset data = read_dataset_csv_file(kPeriodontal);
        const AnalysisResult want = run_analysis(data, s.cxx);

        // The want members are references into the C++ result, which has to stay alive while the
        // table is used. The last dimension runs over draws or groups: theta_mean is 2 outcomes by
        // 5 groups, theta_var a 2 x 2 matrix for each of the 5 groups.
        const struct {
            const char* name;
            const std::vector<double>& want;
            std::vector<int> dims;
        } arrays[] = {
            {"prior_scale", want.prior_scale, {2, 2}},
            {"mode.bgvar", want.mode.bgvar, {2, 2}},
            {"mode.bgvar_std", want.mode.bgvar_std, {2, 2}},
            {"mode.gamma", want.mode.gamma, {2}},
            {"mode.gamma_cov", want.mode.gamma_cov, {2, 2}},
            {"mode.gamma_se", want.mode.gamma_se, {2}},
            {"sample.draws", want.sample.draws, {2, 2, s.cxx.draws}},
            {"weights.logweight", want.weights.logweight, {s.cxx.draws}},
            {"posterior.bgvar_mean", want.posterior.bgvar_mean, {2, 2}},
            {"posterior.bgvar_sd", want.posterior.bgvar_sd, {2, 2}},
            {"posterior.gamma_mean", want.posterior.gamma_mean, {2}},
            {"posterior.gamma_var", want.posterior.gamma_var, {2, 2}},
            {"posterior.theta_mean", want.posterior.theta_mean, {2, 5}},
            {"posterior.theta_sd", want.posterior.theta_sd, {2, 5}},
            {"posterior.theta_var", want.posterior.theta_var, {2, 2, 5}},
        };
        for (const auto& a : arrays) {
            std::vector<int> dims;
            EXPECT_TRUE(same_bits(c_array(h.fit, a.name, &dims), a.want)) << a.name;
            EXPECT_EQ(dims, a.dims) << a.name;
        }
        // The C interface hands out arrays as double, so the C++ counts are converted element by
        // element before the comparison.
        EXPECT_EQ(c_array(h.fit, "sample.nreject"),
                  std::vector<double>(want.sample.nreject.begin(), want.sample.nreject.end()));
        EXPECT_EQ(c_scalar(h.fit, "mode.loglik"), want.mode.loglik);
        EXPECT_EQ(c_scalar(h.fit, "mode.iterations"), want.mode.iterations);
        EXPECT_EQ(c_scalar(h.fit, "sample.ntry"), static_cast<double>(want.sample.ntry));
        EXPECT_EQ(c_scalar(h.fit, "posterior.ess"), want.posterior.ess);
        EXPECT_EQ(c_scalar(h.fit, "proposal.df"), want.proposal.df);

        // The reports carry every number (JSON with 17 digits): they must be the C++ ones.
        ReportContext ctx;
        // The context must describe the run as the engine does, or the report texts differ: the
        // source is the path as it was passed, and the prior scale counts as default just when the
        // option was not given (true for the first setting, false for the second).
        ctx.source = kPeriodontal;
        ctx.default_prior_scale = !s.cxx.prior_scale;
        ctx.seed = s.cxx.seed;
        std::ostringstream text, json;
        write_text_report(text, data, want, ctx);
        write_json_report(json, data, want, ctx);
        EXPECT_EQ(c_report(h.fit, "text"), text.str());
        EXPECT_EQ(c_report(h.fit, "json"), json.str());

        std::vector<std::string> warnings;
        // The list has no separate count: the first index past the end answers NULL and ends the
        // loop.
        for (int i = 0; kavrel_fit_warning(h.fit, i); ++i) warnings.emplace_back(kavrel_fit_warning(h.fit, i));
        EXPECT_EQ(warnings, want.warnings);
    }
}

// Every listed name answers, and every result vector of the C++ structs is listed.
TEST(EngineCApi, NameListsAreCompleteAndAnswer) {
    FitHandle h;
    kavrel_error err;
    const char* names[] = {"draws"};
    const char* values[] = {"300"};
    ASSERT_EQ(kavrel_test_c_fit_file(kPeriodontal.c_str(), names, values, 1, &h.fit, &err), KAVREL_OK);
    std::vector<std::string> arrays, scalars;
    for (int i = 0; kavrel_fit_array_name(h.fit, i); ++i) arrays.emplace_back(kavrel_fit_array_name(h.fit, i));
    for (int i = 0; kavrel_fit_scalar_name(h.fit, i); ++i) scalars.emplace_back(kavrel_fit_scalar_name(h.fit, i));
    for (const auto& n : arrays) {
        const double* v = nullptr;
        // Starting at -1 makes a lookup that succeeds without setting ndim fail the check below.
        int ndim = -1, dims[3];
        EXPECT_EQ(kavrel_fit_array(h.fit, n.c_str(), &v, &ndim, dims, &err), KAVREL_OK) << n;
        EXPECT_TRUE(v != nullptr && ndim >= 1) << n;
    }
    // A null result pointer asks only whether the name exists.
    for (const auto& n : scalars) EXPECT_EQ(kavrel_fit_scalar(h.fit, n.c_str(), nullptr, &err), KAVREL_OK) << n;
    // These names, and the scalars after them, are ones the bit-for-bit comparison above does not
    // look up.
    for (const char* n : {"posterior.bgvar_std_sd", "weights.thvar", "data.root", "proposal.qtab",
                          "weights.logpost", "weights.logkernel"})
        EXPECT_NE(std::find(arrays.begin(), arrays.end(), n), arrays.end()) << n;
    for (const char* n : {"mode.converged", "mode.final_change", "sample.acceptance_rate", "weights.offset",
                          "weights.wtsum", "sample.nnormal", "dims.J"})
        EXPECT_NE(std::find(scalars.begin(), scalars.end(), n), scalars.end()) << n;
    // The index just past the end and a negative one must both answer NULL; the loops above depend
    // on the first.
    EXPECT_EQ(kavrel_fit_array_name(h.fit, static_cast<int>(arrays.size())), nullptr);
    EXPECT_EQ(kavrel_fit_array_name(h.fit, -1), nullptr);
}

struct ErrorCase {
    const char* label;
    std::string content;                        // the file
    std::vector<const char*> names, values;     // options
    kavrel_status status;
    // Both count from 1; 0 means that the error does not belong to a place in the data.
    int line, field;
    std::string message;                        // expected fragment
};

TEST(EngineCApi, FailuresComeBackAsStatusAndMessage) {
    const std::string header = "group,outcome,estimate,cov:PD,cov:AL\n";
    const std::string g1 = "A,PD,0.47,0.0075,0.0030\nA,AL,-0.32,0.0030,0.0077\n";
    // Together with the header and g1 this makes a valid file of three groups, so in the option
    // and analysis cases the setting is what fails.
    const std::string rest = "B,PD,0.20,0.0057,0.0009\nB,AL,-0.60,0.0009,0.0008\n"
                             "C,PD,0.40,0.0021,0.0007\nC,AL,-0.12,0.0007,0.0014\n";
    // The driver sets the options before it reads the file, so most option errors come up without
    // any data. The length of prior-scale is different: it can be judged only once the number of
    // outcomes is known. With 2 outcomes, 4 or 2 values fit and 3 do not, and the status is still
    // that of an option error.
    const ErrorCase cases[] = {
        {"bad number", header + g1 + "B,PD,0.2o,0.0057,0.0009\n", {}, {}, KAVREL_ERROR_INPUT, 4, 3,
         ":4: field 3 (estimate): not a number: \"0.2o\""},
        {"header", "group,outcome,estimate,cov:PD,weight\n", {}, {}, KAVREL_ERROR_INPUT, 1, 5,
         ":1: header field 5 (\"weight\"): unknown column"},
        {"option name", header + g1 + rest, {"frobnicate"}, {"1"}, KAVREL_ERROR_OPTION, 0, 0,
         "frobnicate: unknown option"},
        {"option value", header + g1 + rest, {"draws"}, {"12x"}, KAVREL_ERROR_OPTION, 0, 0,
         "draws: expects an integer, got \"12x\""},
        {"option range", header + g1 + rest, {"threads"}, {"0"}, KAVREL_ERROR_OPTION, 0, 0,
         "threads: must be between 1 and 256"},
        {"weighting memory", header + g1 + rest, {"weighting-memory"}, {"-1"}, KAVREL_ERROR_OPTION, 0, 0,
         "weighting-memory: must be between 0 and 2^40"},
        {"prior scale size", header + g1 + rest, {"prior-scale"}, {"1,2,3"}, KAVREL_ERROR_OPTION, 0, 0,
         "prior-scale: needs 4 values (an 2 x 2 matrix, column-major) or 2 (its diagonal), got 3"},
        {"improper", header + g1 + rest, {"nu"}, {"-30"}, KAVREL_ERROR_ANALYSIS, 0, 0,
         "the posterior is improper"},
        {"proposal df", header + g1 + rest, {"proposal-df"}, {"1"}, KAVREL_ERROR_ANALYSIS, 0, 0,
         "must be at least the number of outcomes (2)"},
        {"sampling budget", header + g1 + rest, {"draws", "max-attempts"}, {"5000", "10"}, KAVREL_ERROR_LIMIT,
         0, 0, "the sampling budget was reached"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = write_file("error.csv", c.content);
        FitHandle h;
        kavrel_error err;
        const int status = kavrel_test_c_fit_file(path.c_str(), c.names.data(), c.values.data(),
                                                  static_cast<int>(c.names.size()), &h.fit, &err);
        EXPECT_EQ(status, c.status);
        // The record repeats the returned status, so a host may look at either.
        EXPECT_EQ(err.code, c.status);
        EXPECT_EQ(err.line, c.line);
        EXPECT_EQ(err.field, c.field);
        EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << err.message;
        // A failed run leaves no fit behind, so the handle has nothing to free.
        EXPECT_EQ(h.fit, nullptr);
    }

    // A missing file, an unknown result and an unknown report format.
    kavrel_dataset* data = nullptr;
    kavrel_error err;
    EXPECT_EQ(kavrel_dataset_read_file("/nonexistent/data.csv", nullptr, &data, &err), KAVREL_ERROR_INPUT);
    EXPECT_NE(std::string(err.message).find("/nonexistent/data.csv"), std::string::npos) << err.message;
    FitHandle h;
    const char* names[] = {"draws"};
    const char* values[] = {"200"};
    ASSERT_EQ(kavrel_test_c_fit_file(kPeriodontal.c_str(), names, values, 1, &h.fit, &err), KAVREL_OK);
    const double* v = reinterpret_cast<const double*>(&err);
    EXPECT_EQ(kavrel_fit_array(h.fit, "mode.nonesuch", &v, nullptr, nullptr, &err), KAVREL_ERROR_NOT_FOUND);
    EXPECT_STREQ(err.message, "no array named \"mode.nonesuch\"");
    // mode.bgvar exists, but as an array: the scalar lookup must not find names of the other kind.
    EXPECT_EQ(kavrel_fit_scalar(h.fit, "mode.bgvar", nullptr, &err), KAVREL_ERROR_NOT_FOUND);
    char* text = nullptr;
    EXPECT_EQ(kavrel_fit_report(h.fit, "xml", &text, nullptr, &err), KAVREL_ERROR_OPTION);
    EXPECT_EQ(text, nullptr);
    // Success clears the record.
    EXPECT_EQ(kavrel_fit_scalar(h.fit, "nu", nullptr, &err), KAVREL_OK);
    // Until the successful call above, the record held the error of the refused report format, so
    // an empty message shows that it was reset and not merely left alone.
    EXPECT_EQ(err.code, KAVREL_OK);
    EXPECT_STREQ(err.message, "");
}

// A rejected value leaves the options as they were; flags and booleans parse as documented.
TEST(EngineCApi, OptionsKeepTheirValueWhenASettingIsRejected) {
    kavrel_options* o = kavrel_options_new();
    kavrel_error err;
    ASSERT_EQ(kavrel_options_set(o, "draws", "250", &err), KAVREL_OK);
    // The refused 0 must not replace 250. This shows further down, where the fit made with these
    // options reports its number of draws.
    EXPECT_EQ(kavrel_options_set(o, "draws", "0", &err), KAVREL_ERROR_OPTION);
    EXPECT_STREQ(err.message, "draws: must be at least 1");
    kavrel_dataset* data = nullptr;
    ASSERT_EQ(kavrel_dataset_read_file(kPeriodontal.c_str(), o, &data, &err), KAVREL_OK);
    FitHandle h;
    ASSERT_EQ(kavrel_fit_run(data, o, nullptr, nullptr, &h.fit, &err), KAVREL_OK) << err.message;
    EXPECT_EQ(c_scalar(h.fit, "sample.ndraw"), 250.0);

    std::vector<std::string> names;
    for (int i = 0; kavrel_options_names(i); ++i) names.emplace_back(kavrel_options_names(i));
    for (const char* n : {"draws", "seed", "nu", "proposal-df", "prior-scale", "tol", "maxit", "threads", "intercept"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;

    // Reading options: without the intercept the bundled file has no covariate at all.
    ASSERT_EQ(kavrel_options_set(o, "intercept", "false", &err), KAVREL_OK);
    kavrel_dataset* plain = nullptr;
    ASSERT_EQ(kavrel_dataset_read_file(kPeriodontal.c_str(), o, &plain, &err), KAVREL_OK);
    int q = -1;
    // Outputs that are not wanted may be NULL. q starts at -1, so the 0 expected next must have
    // been written by the call.
    kavrel_dataset_dims(plain, nullptr, &q, nullptr);
    EXPECT_EQ(q, 0);
    EXPECT_EQ(kavrel_options_set(o, "intercept", "maybe", &err), KAVREL_ERROR_OPTION);
    kavrel_dataset_free(plain);
    kavrel_dataset_free(data);
    kavrel_options_free(o);
}

// Arrays given by the caller are copied, checked like a file's values and analysed as the
// C++ layer analyses them.
TEST(EngineCApi, DatasetFromArraysIsCheckedAndAnalysed) {
    const Dataset file = read_dataset_csv_file(kPeriodontal);
    const char* groups[] = {"1", "2", "3", "4", "5"};
    const char* outcomes[] = {"PD", "AL"};
    kavrel_dataset* data = nullptr;
    kavrel_error err;
    // The sizes are 2 outcomes, 1 covariate and 5 groups: 10 estimates, 20 covariance entries (a 2
    // x 2 block per group) and 5 covariate values. Covariate names are left out, and the engine is
    // expected to supply the intercept's name itself.
    ASSERT_EQ(kavrel_dataset_from_arrays(2, 1, 5, file.y.data(), file.v.data(), file.x.data(), outcomes,
                                         nullptr, groups, &data, &err),
              KAVREL_OK)
        << err.message;
    EXPECT_STREQ(kavrel_dataset_name(data, "covariate", 0), "(intercept)");
    EXPECT_STREQ(kavrel_dataset_name(data, "group", 4), "5");
    EXPECT_EQ(kavrel_dataset_name(data, "group", 5), nullptr);
    const double* v = nullptr;
    int ndim = 0, dims[3];
    ASSERT_EQ(kavrel_dataset_array(data, "v", &v, &ndim, dims, &err), KAVREL_OK);
    EXPECT_EQ(ndim, 3);
    EXPECT_TRUE(same_bits(std::vector<double>(v, v + 20), file.v));
    EXPECT_EQ(kavrel_dataset_array(data, "w", &v, &ndim, dims, &err), KAVREL_ERROR_NOT_FOUND);

    kavrel_options* o = kavrel_options_new();
    ASSERT_EQ(kavrel_options_set(o, "draws", "700", &err), KAVREL_OK);
    FitHandle h;
    ASSERT_EQ(kavrel_fit_run(data, o, nullptr, nullptr, &h.fit, &err), KAVREL_OK) << err.message;
    AnalysisOptions cxx;
    cxx.draws = 700;
    const AnalysisResult want = run_analysis(file, cxx);
    EXPECT_TRUE(same_bits(c_array(h.fit, "posterior.theta_mean"), want.posterior.theta_mean));
    kavrel_options_free(o);
    kavrel_dataset_free(data);

    std::vector<double> asym = file.v;
    asym[1] = 0.004;  // V_1(2,1) != V_1(1,2)
    // Read as 2 covariates for 5 groups, ten ones give two identical columns, so the covariates
    // have rank 1 instead of 2.
    const std::vector<double> twice_the_intercept(10, 1.0);
    // The size cases announce other dimensions than the arrays have. 501 outcomes would need
    // 251001 entries of V where 20 exist, so the limits have to be checked before any element is
    // read.
    const struct {
        const char* label;
        int r, q, J;
        const double* v;
        const double* x;
        std::string message;
    } bad[] = {
        {"asymmetric", 2, 1, 5, asym.data(), file.x.data(), "V of group 1 is not symmetric"},
        {"collinear", 2, 2, 5, file.v.data(), twice_the_intercept.data(), "linearly dependent"},
        {"no outcomes", 0, 1, 5, file.v.data(), file.x.data(), "the number of outcomes must be at least 1"},
        {"too many outcomes", 501, 0, 1, file.v.data(), nullptr, "at most 500 outcomes"},
    };
    for (const auto& c : bad) {
        // data still holds the pointer freed above. Each refused call must overwrite it with NULL,
        // which the check after it confirms, and so it is not freed again after the loop.
        EXPECT_EQ(kavrel_dataset_from_arrays(c.r, c.q, c.J, file.y.data(), c.v, c.x, nullptr,
                                             nullptr, nullptr, &data, &err),
                  KAVREL_ERROR_INPUT)
            << c.label;
        EXPECT_EQ(data, nullptr);
        EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << c.label << ": " << err.message;
    }
}

// A non-zero return of the callback stops the run at that report, in sampling, weighting or
// the summaries; the next run gives exactly what an uninterrupted process gives.
TEST(EngineCApi, InterruptFromTheCallbackStopsTheRun) {
    for (const char* stage : {"sampling", "weighting", "summaries"}) {
        int calls = 0;
        kavrel_error err;
        // The driver's callback counts every report and asks to stop at the first one that names
        // this stage.
        EXPECT_EQ(kavrel_test_c_interrupt(kPeriodontal.c_str(), "20000", stage, &calls, &err),
                  KAVREL_ERROR_INTERRUPTED)
            << stage;
        EXPECT_EQ(err.code, KAVREL_ERROR_INTERRUPTED);
        EXPECT_NE(std::string(err.message).find("interrupted"), std::string::npos);
        // For the later stages the count includes the reports of the stages before them, so only a
        // lower bound is checked.
        EXPECT_GE(calls, 1);
        // Sampling reports once per chunk of 2048 draws: stopped at the first, not the last.
        if (std::string(stage) == "sampling") {
            // 20000 draws make 10 chunks, so a run that ignored the request and went on would have
            // reported more than once.
            EXPECT_EQ(calls, 1);
        }
    }
    FitHandle h;
    kavrel_error err;
    const char* names[] = {"draws"};
    const char* values[] = {"3000"};
    // This run follows three interrupted ones in the same process, so any state they left behind,
    // such as a half-used generator, would change its draws.
    ASSERT_EQ(kavrel_test_c_fit_file(kPeriodontal.c_str(), names, values, 1, &h.fit, &err), KAVREL_OK);
    AnalysisOptions cxx;
    cxx.draws = 3000;
    const AnalysisResult want = run_analysis(read_dataset_csv_file(kPeriodontal), cxx);
    EXPECT_TRUE(same_bits(c_array(h.fit, "sample.draws"), want.sample.draws));
    EXPECT_TRUE(same_bits(c_array(h.fit, "posterior.bgvar_mean"), want.posterior.bgvar_mean));
}

// Runs on several threads take turns with the process-wide generator: each gives the numbers
// of the same run alone.
TEST(EngineCApi, ConcurrentRunsGiveTheNumbersOfRunsAlone) {
    const char* seeds[] = {"1", "2", "3", "4"};
    std::vector<std::vector<double>> alone(4), together(4);
    // Runs one seed and stores its draws in out. If the run fails, out stays empty, which the
    // check after the joins turns into a test failure. The lambda refers to locals of the test, so
    // the threads must be joined before the test returns.
    const auto run_seed = [&](int k, std::vector<double>& out) {
        const char* names[] = {"draws", "seed"};
        const char* values[] = {"4000", seeds[k]};
        FitHandle h;
        kavrel_error err;
        if (kavrel_test_c_fit_file(kPeriodontal.c_str(), names, values, 2, &h.fit, &err) == KAVREL_OK)
            out = c_array(h.fit, "sample.draws");
    };
    for (int k = 0; k < 4; ++k) run_seed(k, alone[k]);
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so std::ref is needed for the draws to reach the caller's
    // vector. The outer vector has its full size beforehand; each thread writes its own element,
    // and none of them moves.
    for (int k = 0; k < 4; ++k) threads.emplace_back(run_seed, k, std::ref(together[k]));
    for (auto& t : threads) t.join();
    for (int k = 0; k < 4; ++k) {
        // Two failed runs would give two empty vectors, which compare as equal, so emptiness is
        // checked first.
        EXPECT_FALSE(alone[k].empty());
        EXPECT_TRUE(same_bits(together[k], alone[k])) << "seed " << seeds[k];
    }
}

TEST(EngineCApi, NullArgumentsAreAnsweredNotFollowed) {
    // Stays null when no call fails, and streaming a null char pointer is not allowed, hence the
    // fallback to an empty string.
    const char* first = nullptr;
    EXPECT_EQ(kavrel_test_c_null_arguments(&first), 0) << (first ? first : "");
}

// A message longer than the record is cut at a character boundary: the text stays UTF-8.
TEST(EngineCApi, LongMessagesAreCutAtACharacterBoundary) {
    std::string source;
    for (int i = 0; i < 1500; ++i) source += "\xC3\xA9";  // 3000 bytes of U+00E9
    kavrel_dataset* data = nullptr;
    kavrel_error err;
    const std::string text = "group,outcome,estimate,cov:PD,weight\n";
    // The source name opens the message, so 3000 bytes of two-byte characters fill the record and
    // the cut falls among them. The unknown column weight is there only to cause an error.
    ASSERT_EQ(kavrel_dataset_read_text(text.data(), text.size(), source.c_str(), nullptr, &data, &err),
              KAVREL_ERROR_INPUT);
    const std::string m = err.message;
    EXPECT_LT(m.size(), sizeof err.message);
    // The terminator takes one byte and half a character at most one more, so the text is one or
    // two bytes shorter than the record. For a record of even size N, N - 1 bytes remain, an odd
    // number, and N - 2 are used.
    EXPECT_GT(m.size(), sizeof err.message - 3);
    EXPECT_EQ(m.size() % 2, 0u);  // whole two-byte characters only
    EXPECT_EQ(m.substr(0, 2), "\xC3\xA9");
}

// The function answers for the library loaded at run time, the macro for the header this test was
// compiled with; they differ when the two are out of step.
TEST(EngineCApi, VersionIsTheHeaders) { EXPECT_EQ(kavrel_engine_api_version(), KAVREL_ENGINE_API_VERSION); }

}  // namespace
