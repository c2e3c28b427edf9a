// The check that hosts run before they report a result: every NaN or infinite number found,
// named as the report names it, with what the result shows about the cause.
#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/report.hpp"

namespace {

using namespace kavrel::host;

struct Fit {
    Dataset data;
    AnalysisResult res;
};

// The bundled trials (two outcomes, intercept only), a short run.
const Fit& bundled_fit() {
    static const Fit fit = [] {
        Fit f;
        f.data = read_dataset_csv_file(std::string(KAVREL_SOURCE_DIR) + "/data/periodontal.csv", {});
        AnalysisOptions o;
        o.draws = 200;
        f.res = run_analysis(f.data, o);
        return f;
    }();
    return fit;
}

std::string joined(const NonFiniteReport& rep) {
    std::string s;
    for (const auto& q : rep.quantities) s += q + "\n";
    for (const auto& r : rep.reasons) s += r + "\n";
    return s;
}

TEST(NonFiniteReport, AFiniteResultHasNothingToReport) {
    const NonFiniteReport rep = find_nonfinite_numbers(bundled_fit().data, bundled_fit().res);
    EXPECT_TRUE(rep.empty()) << joined(rep);
    EXPECT_TRUE(rep.reasons.empty());
}

struct Planted {
    const char* name;
    std::function<void(AnalysisResult&)> plant;
    std::string quantity;  // the line that must name it
    const char* reason;    // a reason that must be given, or ""
};

TEST(NonFiniteReport, NamesEachPlantedNumberAndItsCause) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Planted cases[] = {
        {"gamma SD", [&](AnalysisResult& r) { r.posterior.gamma_sd[1] = nan; },
         "posterior SD of gamma (AL:(intercept) = NaN)", ""},
        {"A off-diagonal", [&](AnalysisResult& r) { r.posterior.bgvar_mean[2] = inf; },
         "posterior mean of A ([PD,AL] = inf)", ""},
        {"theta of a trial", [&](AnalysisResult& r) { r.posterior.theta_sd[1 + 2 * 3] = nan; },
         "posterior SD of theta (" + bundled_fit().data.group_names[3] + "/AL = NaN)", ""},
        {"negative GLS variance",
         [&](AnalysisResult& r) { r.mode.gamma_cov[0] = -2e-3; r.mode.gamma_se[0] = nan; },
         "standard error of gamma at the mode (PD:(intercept) = NaN)",
         "GLS variance of PD:(intercept) at the mode is negative (-0.002)"},
        {"EM turned to NaN",
         [&](AnalysisResult& r) { r.mode.final_change = nan; r.mode.loglik = nan; },
         "log restricted likelihood at the mode (NaN)", "EM iterations for the mode turned to NaN"},
        {"weights vanish", [&](AnalysisResult& r) { r.weights.wtsum = 0.0; r.posterior.ess = nan; },
         "effective sample size (NaN)", "importance weights sum to 0"},
    };
    for (const auto& c : cases) {
        AnalysisResult res = bundled_fit().res;
        c.plant(res);
        const NonFiniteReport rep = find_nonfinite_numbers(bundled_fit().data, res);
        const std::string text = joined(rep);
        ASSERT_FALSE(rep.empty()) << c.name;
        EXPECT_NE(text.find(c.quantity), std::string::npos) << c.name << ":\n" << text;
        if (*c.reason) {
            EXPECT_NE(text.find(c.reason), std::string::npos) << c.name << ":\n" << text;
        }
        // Only the planted numbers are named: the rest of the result is finite.
        EXPECT_LE(rep.quantities.size(), 2u) << c.name << ":\n" << text;
        EXPECT_EQ(rep.message().rfind("the result has numbers that are not finite:", 0), 0u);
    }
}

// A vector full of NaN is summarised, not listed entry by entry.
TEST(NonFiniteReport, LongListsAreShortened) {
    AnalysisResult res = bundled_fit().res;
    for (double& t : res.posterior.theta_mean) t = std::numeric_limits<double>::quiet_NaN();
    const NonFiniteReport rep = find_nonfinite_numbers(bundled_fit().data, res);
    ASSERT_EQ(rep.quantities.size(), 1u);
    const auto& g = bundled_fit().data.group_names;
    EXPECT_NE(rep.quantities[0].find(g[0] + "/PD = NaN, " + g[0] + "/AL = NaN, " + g[1] + "/PD = NaN and 7 more"),
              std::string::npos)
        << rep.quantities[0];
}

}  // namespace
