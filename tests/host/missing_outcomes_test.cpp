// Groups that report only some outcomes, against metafor's rma.mv (which drops the missing
// rows exactly) on dat.kalaian1996, dat.ishak2007 and dat.berkey1998 less one estimate (validation/export_missing_datasets.R
// writes the datasets and the reference values): the restricted likelihood of the filled data
// must change between two matrices A as metafor's does, and the GLS coefficients at metafor's
// REML estimate must be metafor's.
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/workspace.hpp"

namespace {

using namespace kavrel::host;
using Eigen::MatrixXd;

const std::string kDatasets = std::string(KAVREL_SOURCE_DIR) + "/validation/datasets/";
const std::string kResults = std::string(KAVREL_SOURCE_DIR) + "/validation/results/";

struct Reference {
    MatrixXd a, a2;
    std::vector<double> gamma, gamma_se;
    double loglik = 0.0, loglik_a2 = 0.0;
};

Reference load_reference(const std::string& dataset, int r) {
    std::ifstream in(kResults + "missing_outcomes_metafor.csv");
    Reference ref;
    ref.a = ref.a2 = MatrixXd::Zero(r, r);
    ref.gamma.assign(static_cast<std::size_t>(r), 0.0);
    ref.gamma_se = ref.gamma;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::stringstream s(line);
        std::string name, quantity, i, k, value;
        std::getline(s, name, ',');
        std::getline(s, quantity, ',');
        std::getline(s, i, ',');
        std::getline(s, k, ',');
        std::getline(s, value, ',');
        if (name != dataset) continue;
        const int a = std::stoi(i) - 1, b = std::stoi(k) - 1;
        const double v = std::stod(value);
        if (quantity == "A") ref.a(a, b) = v;
        else if (quantity == "A2") ref.a2(a, b) = v;
        else if (quantity == "gamma") ref.gamma[static_cast<std::size_t>(a)] = v;
        else if (quantity == "gamma_se") ref.gamma_se[static_cast<std::size_t>(a)] = v;
        else if (quantity == "reml_loglik") ref.loglik = v;
        else if (quantity == "reml_loglik_A2") ref.loglik_a2 = v;
    }
    return ref;
}

MatrixXd as_matrix(const std::vector<double>& v, int r) {
    return Eigen::Map<const MatrixXd>(v.data(), r, r);
}

struct Case {
    const char* name;
    int groups, outcomes;
    long long unreported;
};

class MissingOutcomes : public ::testing::TestWithParam<Case> {};

TEST_P(MissingOutcomes, MatchesMetaforsRemlFit) {
    const Case c = GetParam();
    const Dataset data = read_dataset_csv_file(kDatasets + c.name + ".csv");
    ASSERT_EQ(data.dims.ngroup, c.groups);
    ASSERT_EQ(data.dims.nresp, c.outcomes);
    EXPECT_EQ(data.unreported_count(), c.unreported);
    const int r = data.dims.nresp;
    const Reference ref = load_reference(c.name, r);

    const StandardizedData s = standardize(data, default_prior_scale(data));
    const MatrixXd root = as_matrix(s.root, r), root_inv = root.inverse();
    ModelWorkspace ws(s.dims);
    const auto loglik_at = [&](const MatrixXd& a) {
        const MatrixXd a_std = root_inv * a * root_inv;
        ws.calclik(s, a_std.data());
        return ws.loglik;
    };

    // Differences of the restricted likelihood: the constants (2 pi, the filler variances,
    // the prior scale) cancel.
    const double at_a2 = loglik_at(ref.a2);
    const double at_reml = loglik_at(ref.a);
    EXPECT_NEAR(at_reml - at_a2, ref.loglik - ref.loglik_a2, 1e-6 * std::fabs(ref.loglik - ref.loglik_a2));

    // GLS coefficients and standard errors at metafor's estimate (calclik_ left them for A,
    // on the original scale).
    const Eigen::VectorXd gamma = Eigen::Map<const Eigen::VectorXd>(ws.gamhat.data(), r);
    const MatrixXd cov = Eigen::Map<const MatrixXd>(ws.gamcov.data(), r, r);
    for (int i = 0; i < r; ++i) {
        EXPECT_NEAR(gamma(i), ref.gamma[static_cast<std::size_t>(i)], 1e-5 * std::fabs(ref.gamma[static_cast<std::size_t>(i)])) << i;
        EXPECT_NEAR(std::sqrt(cov(i, i)), ref.gamma_se[static_cast<std::size_t>(i)], 1e-5 * ref.gamma_se[static_cast<std::size_t>(i)]) << i;
    }

    // The posterior mode at nu = r + 1 is the REML estimate: where EM has converged it must
    // agree with metafor's; otherwise its objective must not exceed metafor's optimum.
    const ModeResult mode = find_mode(s, r + 1.0, 1e-10, 5000);
    const double at_mode = loglik_at(as_matrix(mode.bgvar, r));
    // On the boundary optima of kalaian1996 (a correlation of -1) and ishak2007 (a singular
    // A) metafor's optimizer itself stops short (by 4e-8 on kalaian1996), and the classic EM
    // stops short by less than 0.01 in the objective; berkey1998_partial's optimum is
    // interior, and there EM converges.
    EXPECT_LE(at_mode, at_reml + 1e-6);
    EXPECT_GE(at_mode, at_reml - 1e-2);
    std::ostringstream gap, error;
    gap << at_reml - at_mode;
    error << (at_reml - at_a2) - (ref.loglik - ref.loglik_a2);
    RecordProperty("objective_gap_to_metafor", gap.str());
    RecordProperty("loglik_difference_error", error.str());
    if (std::string(c.name) == "berkey1998_partial") {
        EXPECT_TRUE(mode.converged);
    }
    if (mode.converged) {
        const MatrixXd diff = as_matrix(mode.bgvar, r) - ref.a;
        EXPECT_LE(diff.cwiseAbs().maxCoeff(), 1e-5 * ref.a.cwiseAbs().maxCoeff());
        for (int i = 0; i < r; ++i)
            EXPECT_NEAR(mode.gamma[static_cast<std::size_t>(i)], ref.gamma[static_cast<std::size_t>(i)],
                        1e-5 * std::fabs(ref.gamma[static_cast<std::size_t>(i)]));
    }
}

INSTANTIATE_TEST_SUITE_P(Metafor, MissingOutcomes,
                         ::testing::Values(Case{"kalaian1996_all", 47, 2, 27},
                                           Case{"ishak2007_all", 46, 4, 102},
                                           Case{"berkey1998_partial", 5, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The analysis reports the likelihood of the reported values: a group that reports one of two
// outcomes gives the same mode and log likelihood (up to the filler's relative 1e-8) as the
// same data in which that outcome is reported with a variance a million times its others.
TEST(MissingOutcomes, UnreportedEntryActsAsAnUninformativeOne) {
    Dataset d = Dataset::intercept_only(
        2, 6, {0.47, -0.32, 0.20, -0.60, 0.40, -0.12, 0.26, -0.31, 0.56, std::nan(""), 0.31, -0.25},
        {0.0075, 0.0030, 0.0030, 0.0077, 0.0057, 0.0009, 0.0009, 0.0008, 0.0021, 0.0007, 0.0007,
         0.0014, 0.0029, 0.0009, 0.0009, 0.0015, 0.0148, 0.0, 0.0, 1.0, 0.0040, 0.0010, 0.0010, 0.0030});
    d.mark_unreported();
    EXPECT_EQ(d.unreported_count(), 1);
    AnalysisOptions options;
    options.draws = 200;
    const AnalysisResult with_missing = run_analysis(d, options);
    Dataset full = d;
    full.y[9] = 0.0;  // any value: its variance makes it uninformative
    full.v[4 * 4 + 3] = 1e6 * 0.0148;  // V(AL, AL) of group 5
    full.unreported.clear();
    options.prior_scale = with_missing.prior_scale;
    const AnalysisResult reference = run_analysis(full, options);
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(with_missing.mode.bgvar[static_cast<std::size_t>(i)],
                    reference.mode.bgvar[static_cast<std::size_t>(i)], 1e-4 * 0.03)
            << i;
    EXPECT_NEAR(with_missing.mode.loglik, reference.mode.loglik + 0.5 * std::log(1e6 * 0.0148), 1e-4);
    // The default prior scale comes from the reported entries only.
    EXPECT_EQ(with_missing.prior_scale[3], (0.0077 + 0.0008 + 0.0014 + 0.0015 + 0.0030) / 5);

    // The unreported true effect is predicted: its mixture summaries are finite, centred where
    // the weighting's posterior mean is, and its interval is wider than a reported one's.
    const std::size_t e = 9;  // AL of group 5
    const double median = with_missing.intervals.theta.median[e];
    const double lower = with_missing.intervals.theta.lower[e];
    const double upper = with_missing.intervals.theta.upper[e];
    ASSERT_TRUE(std::isfinite(median) && std::isfinite(lower) && std::isfinite(upper));
    EXPECT_LT(lower, median);
    EXPECT_LT(median, upper);
    EXPECT_NEAR(with_missing.posterior.theta_mean[e], median, 0.25 * (upper - lower));
    EXPECT_GT(upper - lower, with_missing.intervals.theta.upper[e - 2] - with_missing.intervals.theta.lower[e - 2]);
    EXPECT_TRUE(std::isfinite(with_missing.posterior.theta_mean_mcse[e]));
}

}  // namespace
