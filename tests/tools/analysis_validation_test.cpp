// Validation of the complete analysis against independent computations of the same posterior:
// the density of W = (I + A~)^-1 on 0 < W <= I (Lebesgue on symmetric W) is proportional to
// L(A) |W|^((nu - r - 1)/2), L the restricted likelihood, evaluated here with Eigen on the
// original scale (A = R (W^-1 - I) R). Its moments come from adaptive quadrature (GSL QAGS)
// for r = 1 and from a tensor Gauss-Legendre rule (Boost.Math) over W's three free entries
// for r = 2. The importance-sampling estimates must agree within 4 Monte Carlo standard
// errors, estimated from 16 independent batches with separate seeds.
#include <gsl/gsl_integration.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavrel/host/analysis.hpp"
#include "tools/reference_model.hpp"
#include "tools/w2_quadrature.hpp"

namespace {

using kavrel::host::AnalysisOptions;
using kavrel::host::AnalysisResult;
using kavrel::host::Dataset;
using kavrel::host::run_analysis;
using kavrel_test::as_matrix;
using kavrel_test::given_a;
using kavrel_test::MatrixXd;
using kavrel_test::VectorXd;

constexpr int kBatches = 16;
constexpr int kDrawsPerBatch = 4000;

// Named posterior quantities: the exact value (quadrature) and the batch estimates.
struct Quantity {
    std::string name;
    double exact = 0.0;
    double scale = 0.0;  // the posterior SD of the quantity, against which errors are judged
    std::function<double(const AnalysisResult&)> estimate;
};

void expect_within_mc_error(const Dataset& data, double nu, std::vector<Quantity>& quantities) {
    std::vector<std::vector<double>> values(quantities.size());
    for (int b = 1; b <= kBatches; ++b) {
        AnalysisOptions opt;
        opt.nu = nu;
        opt.draws = kDrawsPerBatch;
        opt.seed = 1000 + b;
        const AnalysisResult res = run_analysis(data, opt);
        ASSERT_TRUE(res.mode.converged);
        ASSERT_GT(res.posterior.ess, 0.1 * kDrawsPerBatch) << "the proposal suits this dataset";
        for (std::size_t k = 0; k < quantities.size(); ++k)
            values[k].push_back(quantities[k].estimate(res));
    }
    for (std::size_t k = 0; k < quantities.size(); ++k) {
        double mean = 0.0;
        for (double v : values[k]) mean += v;
        mean /= kBatches;
        double ss = 0.0;
        for (double v : values[k]) ss += (v - mean) * (v - mean);
        const double se = std::sqrt(ss / (kBatches - 1) / kBatches);
        const double exact = quantities[k].exact;
        std::printf("  %-16s quadrature %12.6g  estimate %12.6g +- %.3g\n", quantities[k].name.c_str(),
                    exact, mean, se);
        EXPECT_LE(std::fabs(mean - exact), 4.0 * se)
            << quantities[k].name << ": estimate " << mean << " +- " << se << ", quadrature "
            << exact;
        // The comparison must be informative: the Monte Carlo error is small against the
        // posterior spread of the quantity.
        EXPECT_LT(se, 0.05 * quantities[k].scale) << quantities[k].name;
    }
}

// Adaptive quadrature of f on (0, 1) (GSL QAGS copes with integrable endpoint singularities).
double qags(const std::function<double(double)>& f) {
    gsl_integration_workspace* ws = gsl_integration_workspace_alloc(2000);
    gsl_function g;
    g.function = [](double x, void* p) { return (*static_cast<const std::function<double(double)>*>(p))(x); };
    g.params = const_cast<std::function<double(double)>*>(&f);
    double result = 0.0, error = 0.0;
    const int status = gsl_integration_qags(&g, 0.0, 1.0, 0.0, 1e-10, 2000, ws, &result, &error);
    gsl_integration_workspace_free(ws);
    EXPECT_EQ(status, 0) << "quadrature did not reach its tolerance";
    return result;
}

void check_scalar_regression(double nu) {
    const Dataset data = kavrel_test::scalar_regression_dataset();
    const double m = kavrel::host::default_prior_scale(data)[0];

    struct Point {
        double dens;
        kavrel_test::GivenA g;
        double a;
    };
    // Log density relative to its value at W = 1/2, to keep exponentials in range.
    const auto logdens = [&](double w, kavrel_test::GivenA& g, double& a) {
        a = m * (1.0 / w - 1.0);
        g = given_a(data, MatrixXd::Constant(1, 1, a));
        return g.loglik + (nu - 2.0) / 2.0 * std::log(w);
    };
    kavrel_test::GivenA g0;
    double a0 = 0.0;
    const double ref = logdens(0.5, g0, a0);
    const auto point = [&](double w) {
        Point p;
        p.dens = std::exp(logdens(w, p.g, p.a) - ref);
        return p;
    };
    const double z = qags([&](double w) { return point(w).dens; });
    const auto moment = [&](const std::function<double(const Point&)>& f) {
        return qags([&](double w) {
                   const Point p = point(w);
                   return p.dens * f(p);
               }) / z;
    };
    const double ea = moment([](const Point& p) { return p.a; });
    const double ea2 = moment([](const Point& p) { return p.a * p.a; });
    std::vector<Quantity> qs;
    const double sda = std::sqrt(ea2 - ea * ea);
    qs.push_back({"E(A)", ea, sda, [](const AnalysisResult& r) { return r.posterior.bgvar_mean[0]; }});
    qs.push_back({"SD(A)", sda, sda,
                  [](const AnalysisResult& r) { return r.posterior.bgvar_sd[0]; }});
    for (int k = 0; k < 2; ++k) {
        const double eg = moment([k](const Point& p) { return p.g.gamma(k); });
        const double eg2 = moment([k](const Point& p) {
            return p.g.gamma_cov(k, k) + p.g.gamma(k) * p.g.gamma(k);
        });
        const double sdg = std::sqrt(eg2 - eg * eg);
        qs.push_back({"E(gamma_" + std::to_string(k + 1) + ")", eg, sdg,
                      [k](const AnalysisResult& r) { return r.posterior.gamma_mean[static_cast<std::size_t>(k)]; }});
        qs.push_back({"SD(gamma_" + std::to_string(k + 1) + ")", sdg, sdg,
                      [k](const AnalysisResult& r) { return r.posterior.gamma_sd[static_cast<std::size_t>(k)]; }});
    }
    for (int j : {0, 7}) {
        const double et = moment([j](const Point& p) { return p.g.theta[static_cast<std::size_t>(j)](0); });
        const double et2 = moment([j](const Point& p) {
            const double t = p.g.theta[static_cast<std::size_t>(j)](0);
            return p.g.theta_cov[static_cast<std::size_t>(j)](0, 0) + t * t;
        });
        const double sdt = std::sqrt(et2 - et * et);
        qs.push_back({"E(theta_" + std::to_string(j + 1) + ")", et, sdt,
                      [j](const AnalysisResult& r) { return r.posterior.theta_mean[static_cast<std::size_t>(j)]; }});
        qs.push_back({"SD(theta_" + std::to_string(j + 1) + ")", sdt, sdt,
                      [j](const AnalysisResult& r) { return r.posterior.theta_sd[static_cast<std::size_t>(j)]; }});
    }
    expect_within_mc_error(data, nu, qs);
}

TEST(AnalysisValidation, ScalarRegressionMatchesAdaptiveQuadrature) {
    check_scalar_regression(2.0);  // r + 1: the uniform prior on W
}

TEST(AnalysisValidation, ScalarRegressionWithInformativePriorMatchesAdaptiveQuadrature) {
    check_scalar_regression(5.0);  // |W|^((nu - 2)/2) = |W|^1.5 pulls A towards 0
}

TEST(AnalysisValidation, BivariateMatchesGaussLegendreQuadratureOverW) {
    const Dataset data = kavrel_test::bivariate_dataset();
    const double nu = 3.0;
    const MatrixXd root = kavrel_test::sqrtm(as_matrix(kavrel::host::default_prior_scale(data), 2, 2));
    const MatrixXd id = MatrixXd::Identity(2, 2);
    const double ref = given_a(data, root * root, false).loglik;  // A~ = I, W = I/2

    // Sums of density x (1, A(3 entries), A^2(3), gamma(2), gamma second moments(2),
    // theta_1(2), theta_1 second moments(2)).
    std::vector<double> s(15, 0.0);
    kavrel_test::integrate_w2([&](const MatrixXd& w, double weight) {
        const MatrixXd a = root * (w.inverse() - id) * root;
        const auto g = given_a(data, a);
        const double dens = weight * std::exp(g.loglik - ref + (nu - 3.0) / 2.0 * std::log(w.determinant()));
        const double av[3] = {a(0, 0), a(0, 1), a(1, 1)};
        s[0] += dens;
        for (int k = 0; k < 3; ++k) {
            s[1 + k] += dens * av[k];
            s[4 + k] += dens * av[k] * av[k];
        }
        for (int k = 0; k < 2; ++k) {
            s[7 + k] += dens * g.gamma(k);
            s[9 + k] += dens * (g.gamma_cov(k, k) + g.gamma(k) * g.gamma(k));
            s[11 + k] += dens * g.theta[0](k);
            s[13 + k] += dens * (g.theta_cov[0](k, k) + g.theta[0](k) * g.theta[0](k));
        }
    });
    const auto e = [&](int k) { return s[static_cast<std::size_t>(k)] / s[0]; };
    const auto sd = [&](int first, int second) { return std::sqrt(e(second) - e(first) * e(first)); };
    const char* entry[3] = {"A11", "A12", "A22"};
    const int pos[3] = {0, 2, 3};  // column-major positions of (1,1), (1,2), (2,2)
    std::vector<Quantity> qs;
    for (int k = 0; k < 3; ++k) {
        const std::size_t at = static_cast<std::size_t>(pos[k]);
        const double sdk = sd(1 + k, 4 + k);
        qs.push_back({std::string("E(") + entry[k] + ")", e(1 + k), sdk,
                      [at](const AnalysisResult& r) { return r.posterior.bgvar_mean[at]; }});
        qs.push_back({std::string("SD(") + entry[k] + ")", sdk, sdk,
                      [at](const AnalysisResult& r) { return r.posterior.bgvar_sd[at]; }});
    }
    for (int k = 0; k < 2; ++k) {
        const std::size_t at = static_cast<std::size_t>(k);
        const double sdg = sd(7 + k, 9 + k), sdt = sd(11 + k, 13 + k);
        qs.push_back({"E(gamma_" + std::to_string(k + 1) + ")", e(7 + k), sdg,
                      [at](const AnalysisResult& r) { return r.posterior.gamma_mean[at]; }});
        qs.push_back({"SD(gamma_" + std::to_string(k + 1) + ")", sdg, sdg,
                      [at](const AnalysisResult& r) { return r.posterior.gamma_sd[at]; }});
        qs.push_back({"E(theta_1," + std::to_string(k + 1) + ")", e(11 + k), sdt,
                      [at](const AnalysisResult& r) { return r.posterior.theta_mean[at]; }});
        qs.push_back({"SD(theta_1," + std::to_string(k + 1) + ")", sdt, sdt,
                      [at](const AnalysisResult& r) { return r.posterior.theta_sd[at]; }});
    }
    expect_within_mc_error(data, nu, qs);
}

}  // namespace
