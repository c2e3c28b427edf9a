// The posterior mode (find_mode): the accelerated EM on real datasets whose REML estimate
// lies on the boundary, against stored metafor::rma.mv REML fits; simulated boundary cases
// against a long run of the classic driver; the classic method bit for bit; the criterion
// and the messages; the checks on the returned matrix.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"

namespace {

using namespace kavrel::host;

Dataset dataset(const std::string& name) {
    return read_dataset_csv_file(std::string(KAVREL_SOURCE_DIR) + "/validation/datasets/" + name + ".csv");
}

double min_eigenvalue(std::vector<double> a, int r) {
    std::vector<double> eval(static_cast<std::size_t>(r)), evec(a.size());
    int nrot = 0;
    jacobid_(a.data(), &r, &r, eval.data(), evec.data(), &nrot);
    return *std::min_element(eval.begin(), eval.end());
}

// metafor::rma.mv (REML, struct "UN") on the same files (validation/mode/metafor_reference.R):
// its REML log likelihood, the constant C with logLik = kavrel's loglik + C, tau^2 and the
// correlations (lower triangle by column).
struct RemlCase {
    const char* name;
    double loglik;
    double constant;
    std::vector<double> tau2;
    std::vector<double> rho;
    double tau2_rel;  // agreement expected on tau^2 (relative) and rho (absolute)
};

void PrintTo(const RemlCase& c, std::ostream* os) { *os << c.name; }

class RemlAgreement : public ::testing::TestWithParam<RemlCase> {};

// At nu = r + 1 the mode is the REML estimate: its objective is at least metafor's (which
// stops short on the boundary), within 2,000 EM-map evaluations, converged by the stated
// criterion, and the estimate agrees with metafor's.
TEST_P(RemlAgreement, ModeReachesMetaforsOptimum) {
    const RemlCase& c = GetParam();
    const Dataset d = dataset(c.name);
    const int r = d.dims.nresp;
    const StandardizedData s = standardize(d, default_prior_scale(d));
    const ModeResult mode = find_mode(s, r + 1.0, 1e-10, 5000);
    EXPECT_TRUE(mode.converged) << "stationarity " << mode.stationarity;
    EXPECT_LE(mode.iterations, 2000);
    // where EM keeps the null space exactly, the rest is below the rounding of the objective
    EXPECT_LE(mode.stationarity, mode.at_precision_limit ? 1e-5 : 1e-10);
    EXPECT_GE(mode.loglik + c.constant, c.loglik - 1e-8);
    for (int i = 0; i < r; ++i)
        EXPECT_NEAR(mode.bgvar[static_cast<std::size_t>(i + i * r)], c.tau2[static_cast<std::size_t>(i)],
                    c.tau2_rel * c.tau2[static_cast<std::size_t>(i)]) << "tau2 " << i;
    std::size_t k = 0;
    for (int col = 0; col < r; ++col)
        for (int row = col + 1; row < r; ++row, ++k) {
            const auto at = [&](int u, int w) { return mode.bgvar[static_cast<std::size_t>(u + w * r)]; };
            EXPECT_NEAR(at(row, col) / std::sqrt(at(row, row) * at(col, col)), c.rho[k], c.tau2_rel)
                << "rho " << row << "," << col;
            EXPECT_EQ(at(row, col), at(col, row));
        }
    EXPECT_GE(min_eigenvalue(mode.bgvar_std, r), -1e-12);
    // The classic driver stops far short at its default limit on these boundary cases.
    const ModeResult classic = find_mode(s, r + 1.0, 1e-10, 5000, ModeMethod::em);
    EXPECT_GE(mode.logpost, classic.logpost);
}

INSTANTIATE_TEST_SUITE_P(
    Datasets, RemlAgreement,
    ::testing::Values(
        RemlCase{"berkey1998", 3.69176769436975, 19.0812562134308,
                 {0.011733029721378612, 0.032651328753909137}, {0.60879822528863148}, 1e-5},
        // correlation -1 at the optimum
        RemlCase{"dagostino1998_r2", 2.34333433987025, 12.2457813227134,
                 {0.0010683129696509054, 0.002035269456497344}, {-0.9999999999999919}, 1e-5},
        // correlation -1 with a covariate: EM alone keeps a wrong null space here
        RemlCase{"kalaian1996_complete_loghrs", 7.44390402659159, 28.3113777560383,
                 {0.0026452728216002767, 0.015525584299071893}, {-0.99999999999999989}, 1e-5},
        // r = 3, rank-deficient optimum (a correlation of +1)
        RemlCase{"craft2003_r3", 1.91479804238249, 32.4706097389593,
                 {0.14928334150889105, 0.048271265187064455, 0.048016643339713817},
                 {0.99983934401059915, -0.44457587812893506, -0.46056012912854516}, 1e-5}),
    [](const auto& info) { return std::string(info.param.name); });

// A small simulated dataset: J groups, r = 2, the given true A, sampling variances 0.02..0.06
// with correlation 0.3, from a fixed linear congruential stream.
Dataset simulated(int J, double a11, double a22, double rho, unsigned seed) {
    unsigned long long state = seed;
    const auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    const auto normal = [&] { return std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); };
    std::vector<double> y, v;
    const double a12 = rho * std::sqrt(a11 * a22);
    for (int j = 0; j < J; ++j) {
        const double s1 = 0.02 + 0.04 * uniform(), s2 = 0.02 + 0.04 * uniform();
        const double c = 0.3 * std::sqrt(s1 * s2);
        const double m11 = s1 + a11, m12 = c + a12, m22 = s2 + a22;  // marginal covariance
        const double l11 = std::sqrt(m11), l21 = m12 / l11, l22 = std::sqrt(std::max(m22 - l21 * l21, 0.0));
        const double z1 = normal(), z2 = normal();
        y.push_back(0.3 + l11 * z1);
        y.push_back(-0.2 + l21 * z1 + l22 * z2);
        v.insert(v.end(), {s1, c, c, s2});
    }
    return Dataset::intercept_only(2, J, y, v);
}

struct BoundaryCase {
    const char* name;
    int J;
    double a11, a22, rho;
};

void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class SimulatedBoundary : public ::testing::TestWithParam<BoundaryCase> {};

// True correlation +-1 or a zero variance, J = 5..20: within 2,000 evaluations, converged,
// positive semidefinite, and at least as high as 50,000 iterations of the classic driver.
TEST_P(SimulatedBoundary, ConvergesWithinTwoThousandEvaluations) {
    const BoundaryCase& c = GetParam();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Dataset d = simulated(c.J, c.a11, c.a22, c.rho, seed);
        const StandardizedData s = standardize(d, default_prior_scale(d));
        const ModeResult mode = find_mode(s, 3.0, 1e-10, 5000);
        EXPECT_TRUE(mode.converged) << "stationarity " << mode.stationarity;
        EXPECT_LE(mode.iterations, 2000);
        EXPECT_GE(min_eigenvalue(mode.bgvar_std, 2), -1e-12);
        const ModeResult longrun = find_mode(s, 3.0, 0.0, 50000, ModeMethod::em);
        EXPECT_GE(mode.logpost, longrun.logpost - 1e-10);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimulatedBoundary,
    ::testing::Values(BoundaryCase{"J5_rho_plus_1", 5, 0.05, 0.03, 1.0},
                      BoundaryCase{"J10_rho_minus_1", 10, 0.04, 0.02, -1.0},
                      BoundaryCase{"J20_rho_minus_1", 20, 0.03, 0.05, -1.0},
                      BoundaryCase{"J10_zero_variance", 10, 0.0, 0.04, 0.0},
                      BoundaryCase{"J20_no_heterogeneity", 20, 0.0, 0.0, 0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// --mode-method em is the driver of earlier versions: postmode_ from A~ = I with tol and maxit,
// then one more update for the change, bit for bit.
TEST(ModeClassic, ReproducesTheDriverBitForBit) {
    for (const char* name : {"berkey1998", "dagostino1998_r2"}) {
        SCOPED_TRACE(name);
        const Dataset d = dataset(name);
        const StandardizedData s = standardize(d, default_prior_scale(d));
        for (const auto& [tol, maxit] : {std::pair{1e-10, 5000}, std::pair{1e-6, 37}}) {
            const ModeResult mode = find_mode(s, 3.0, tol, maxit, ModeMethod::em);
            ModelWorkspace ws(s.dims);
            std::vector<double> a = {1.0, 0.0, 0.0, 1.0};
            ws.postmode(s, a.data(), 3.0, tol, maxit);
            const int niter = ws.niter;
            std::vector<double> next = a;
            ws.postmode(s, next.data(), 3.0, tol, 1);
            double change = 0.0;
            for (int i = 0; i < 4; ++i) change = std::max(change, std::fabs(next[static_cast<std::size_t>(i)] - a[static_cast<std::size_t>(i)]));
            EXPECT_EQ(mode.bgvar_std, a);
            EXPECT_EQ(mode.iterations, niter);
            EXPECT_EQ(mode.final_change, change);
            EXPECT_EQ(mode.converged, change <= tol);
            ws.calclik(s, a.data());
            EXPECT_EQ(mode.loglik, ws.loglik);
        }
    }
}

// The REML estimate does not depend on the prior scale: a scale of 1e-16 (A~ huge) and of 1e8
// must give the same A as the default scale, not stop at the start value.
TEST(ModeCriterion, RelativeToTheScaleOfA) {
    const Dataset d = dataset("berkey1998");
    const ModeResult ref = find_mode(standardize(d, default_prior_scale(d)), 3.0, 1e-10, 5000);
    for (double scale : {1e-16, 1e8}) {
        SCOPED_TRACE(scale);
        const ModeResult m = find_mode(standardize(d, {scale, 0.0, 0.0, scale}), 3.0, 1e-10, 5000);
        EXPECT_TRUE(m.converged);
        EXPECT_GT(m.iterations, 3);
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(m.bgvar[static_cast<std::size_t>(i)], ref.bgvar[static_cast<std::size_t>(i)],
                        1e-6 * std::fabs(ref.bgvar[static_cast<std::size_t>(i)]));
    }
}

// A run that hits the limit says so, with the distance it can estimate; a converged one names
// its criterion; no message contradicts the numbers.
TEST(ModeCriterion, MessagesMatchTheNumbers) {
    const Dataset d = dataset("dagostino1998_r2");
    const StandardizedData s = standardize(d, default_prior_scale(d));
    const ModeResult cut = find_mode(s, 3.0, 1e-10, 20);
    EXPECT_FALSE(cut.converged);
    EXPECT_LE(cut.iterations, 20);
    EXPECT_GT(cut.stationarity, 1e-10);
    const std::string w = mode_warning(cut, 1e-10);
    EXPECT_NE(w.find("did not converge"), std::string::npos) << w;
    EXPECT_NE(w.find("stationarity"), std::string::npos) << w;
    EXPECT_NE(w.find("below it"), std::string::npos) << w;
    const ModeResult full = find_mode(s, 3.0, 1e-10, 5000);
    EXPECT_TRUE(full.converged);
    EXPECT_LE(full.stationarity, full.at_precision_limit ? 1e-5 : 1e-10);
    EXPECT_LE(std::fabs(full.logpost_change), 1e-10);
    EXPECT_NE(mode_criterion(full, 1e-10).find("stationarity"), std::string::npos);
    // the classic driver's check and its verdict agree
    const ModeResult classic = find_mode(s, 3.0, 1e-10, 5000, ModeMethod::em);
    EXPECT_EQ(classic.converged, classic.final_change <= 1e-10);
    EXPECT_GT(classic.stationarity, 1e-6) << "the classic run stops far from the boundary optimum";
}

// Larger nu shrinks A; the accelerated and the classic method find the same mode there.
TEST(ModeMethods, AgreeWithAnInformativePrior) {
    const Dataset d = dataset("berkey1998");
    const StandardizedData s = standardize(d, default_prior_scale(d));
    for (double nu : {5.0, 6.5}) {
        const ModeResult fast = find_mode(s, nu, 1e-12, 5000);
        const ModeResult slow = find_mode(s, nu, 1e-14, 200000, ModeMethod::em);
        EXPECT_TRUE(fast.converged) << nu;
        EXPECT_TRUE(slow.converged) << nu;
        EXPECT_GE(fast.logpost, slow.logpost - 1e-12) << nu;
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR(fast.bgvar_std[static_cast<std::size_t>(i)], slow.bgvar_std[static_cast<std::size_t>(i)], 1e-8) << nu;
    }
}

}  // namespace

namespace {

// The classic method's rule can be met at the start value when the prior scale is far from
// the data (an absolute tolerance on A~): the numbers stay the old ones, but a warning says
// that the stationarity shows A far from the mode. The accelerated method finds the REML A.
TEST(ModeCriterion, ClassicRuleMetFarFromTheModeIsFlagged) {
    const Dataset d = dataset("berkey1998");
    AnalysisOptions o;
    o.draws = 50;
    o.prior_scale = std::vector<double>{1e-16, 0.0, 0.0, 1e-16};
    o.mode_method = ModeMethod::em;
    const AnalysisResult classic = run_analysis(d, o);
    EXPECT_TRUE(classic.mode.converged);
    EXPECT_EQ(classic.mode.iterations, 1);
    bool flagged = false;
    for (const auto& w : classic.warnings) flagged |= w.find("far from the mode") != std::string::npos;
    EXPECT_TRUE(flagged);
    o.mode_method = ModeMethod::squarem;
    const AnalysisResult fast = run_analysis(d, o);
    EXPECT_TRUE(fast.mode.converged);
    // No warning about the mode (the sampler's may mention "the mode-based estimates").
    for (const auto& w : fast.warnings) {
        EXPECT_EQ(w.find("far from the mode"), std::string::npos) << w;
        EXPECT_EQ(w.find("did not converge"), std::string::npos) << w;
    }
    EXPECT_NEAR(fast.mode.bgvar[0], 0.011733029721378612, 1e-5 * 0.0117);
}

// prior_scale_rule reml: M = A^_REML + mean V_j, reported as such; the mode at nu = r + 1 is
// the same REML estimate, the posterior mean of A larger (a more diffuse prior).
TEST(PriorScale, RemlRuleAddsTheRemlEstimate) {
    const Dataset d = dataset("berkey1998");
    AnalysisOptions o;
    o.draws = 4000;
    const AnalysisResult base = run_analysis(d, o);
    o.prior_scale_rule = PriorScaleRule::reml;
    const AnalysisResult reml = run_analysis(d, o);
    const std::vector<double> mean_v = default_prior_scale(d);
    for (int i = 0; i < 4; ++i) {
        const auto k = static_cast<std::size_t>(i);
        EXPECT_NEAR(reml.prior_scale[k], mean_v[k] + base.mode.bgvar[k], 1e-9 * std::fabs(reml.prior_scale[k]));
        EXPECT_NEAR(reml.mode.bgvar[k], base.mode.bgvar[k], 1e-6 * std::fabs(base.mode.bgvar[k]));
    }
    EXPECT_EQ(base.prior_scale_source, "mean of the V_j");
    EXPECT_NE(reml.prior_scale_source.find("REML"), std::string::npos);
    EXPECT_GT(reml.posterior.bgvar_mean[0], base.posterior.bgvar_mean[0]);
}

}  // namespace

namespace {

// Sampling covariances on very different scales (kalaian1996 with alternate studies' V_j
// multiplied by 1e-8 and 1e8): the mode agrees with metafor's REML fit of the same data
// (tau^2 0.017134443467598705, 0.078471105802513208, rho 0.11884340273951791), and the
// classic rule, met 2% away, is flagged by the stationarity.
TEST(ModeCriterion, MixedScalesOfTheSamplingCovariances) {
    Dataset d = dataset("kalaian1996_complete");
    for (int j = 0; j < d.dims.ngroup; ++j)
        for (int i = 0; i < 4; ++i) d.v[static_cast<std::size_t>(i + 4 * j)] *= (j % 2 == 0) ? 1e-8 : 1e8;
    const StandardizedData s = standardize(d, default_prior_scale(d));
    const ModeResult mode = find_mode(s, 3.0, 1e-10, 5000);
    EXPECT_TRUE(mode.converged);
    EXPECT_NEAR(mode.bgvar[0], 0.017134443467598705, 1e-6 * 0.0171);
    EXPECT_NEAR(mode.bgvar[3], 0.078471105802513208, 1e-6 * 0.0785);
    EXPECT_NEAR(mode.bgvar[1] / std::sqrt(mode.bgvar[0] * mode.bgvar[3]), 0.11884340273951791, 1e-6);
    const ModeResult classic = find_mode(s, 3.0, 1e-10, 5000, ModeMethod::em);
    EXPECT_TRUE(classic.converged);
    EXPECT_GT(std::fabs(classic.bgvar[0] / 0.017134443467598705 - 1.0), 1e-3);
    EXPECT_FALSE(mode_warnings(classic, 1e-10).empty());
    EXPECT_TRUE(mode_warnings(mode, 1e-10).empty());
}

}  // namespace
