// EM driver: bit-for-bit agreement with the plain iteration built from the exported steps,
// the stopping rules, a failed update never reported as convergence, and stationarity of the
// restricted likelihood (flat prior) and of the log posterior at the returned mode.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <vector>

#include "kavrel/kavrel.h"
#include "model/fixtures.hpp"
#include "model/reference.hpp"

namespace kavrel_test::model {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Plain form of the EM driver from the exported routines: prior term from the LU factors of
// I + A, calclik_, estep_, mstep_, then the largest absolute change (a NaN change counting
// as infinite), tested before the iteration count.
struct PlainRun {
    ModelWork w;
    std::vector<double> a;
    double logpost = 0.0;
    int niter = 0;

    PlainRun(const ModelCase& c, std::vector<double> start, double nu, double tol, int maxit)
        : w(c), a(std::move(start)) {
        const int r = c.r;
        double change = 1.0;
        while (change > tol && niter < maxit) {
            ++niter;
            std::vector<double> shifted(a);
            for (int i = 0; i < r; ++i) shifted[i + i * r] = a[i + i * r] + 1.0;
            std::vector<int> piv(r);
            double parity, log_det = 0.0;
            ludcmp_(shifted.data(), &r, &r, piv.data(), &parity);
            for (int i = 0; i < r; ++i) log_det += std::log(std::fabs(shifted[i + i * r]));
            w.calclik(c, a.data());
            logpost = w.loglik - (((nu - r) - 1.0) * log_det) * 0.5;
            w.estep(c, a.data());
            w.mstep(nu);
            double largest = 0.0;
            bool nan_seen = false;
            for (int e = 0; e < r * r; ++e) {
                const double diff = std::fabs(w.bgnew[e] - a[e]);
                if (diff > largest) largest = diff;
                if (std::isnan(diff)) nan_seen = true;
                a[e] = w.bgnew[e];
            }
            change = nan_seen ? std::numeric_limits<double>::infinity() : largest;
        }
    }
};

template <class T>
void expect_prefix_eq(const std::vector<T>& got, const std::vector<T>& want, std::size_t n,
                      const char* what) {
    for (std::size_t e = 0; e < n; ++e) ASSERT_EQ(got[e], want[e]) << what << " element " << e;
}

TEST(Postmode, MatchesPlainIterationOfTheExportedStepsBitForBit) {
    struct Run {
        double nu_offset;  // nu = r + offset
        double tol;
        int maxit;
    };
    const Run runs[] = {{1.0, 0.0, 1}, {3.0, 0.0, 6}, {1.5, 0.0, 6}, {0.5, 1e-6, 400}, {1.0, 1e-6, 200}};
    for (const ModelCase& c : model_cases()) {
        for (const Run& run : runs) {
            const double nu = c.r + run.nu_offset;
            SCOPED_TRACE(c.name + " nu=" + std::to_string(nu) + " maxit=" + std::to_string(run.maxit));
            std::vector<double> a = c.bgvar;
            ModelWork w(c);
            w.postmode(c, a, nu, run.tol, run.maxit);
            const PlainRun want(c, c.bgvar, nu, run.tol, run.maxit);
            const std::size_t rr = c.r * c.r, p = c.p();
            EXPECT_EQ(w.niter, want.niter);
            EXPECT_EQ(w.loglik, want.w.loglik);
            EXPECT_EQ(w.logpost, want.logpost);
            expect_prefix_eq(a, want.a, rr, "bgvar");
            expect_prefix_eq(w.bgnew, want.a, rr, "bgnew");
            expect_prefix_eq(w.esum, want.w.esum, rr, "esum");
            expect_prefix_eq(w.gamhat, want.w.gamhat, p, "gamhat");
            expect_prefix_eq(w.gamcov, want.w.gamcov, p * p, "gamcov");
            expect_prefix_eq(w.xsxlu, want.w.xsxlu, p * p, "xsxlu");
            expect_prefix_eq(w.xsxpiv, want.w.xsxpiv, p, "xsxpiv");
            expect_prefix_eq(w.resid, want.w.resid, c.r * c.J, "resid");
            expect_prefix_eq(w.siglu, want.w.siglu, rr * c.J, "siglu");
            expect_prefix_eq(w.sigpiv, want.w.sigpiv, c.r * c.J, "sigpiv");
            expect_prefix_eq(w.root_after, want.w.rootlu, rr, "stdroot");
            expect_prefix_eq(w.rootpiv, want.w.rootpiv, c.r, "stdpiv");
            if (run.nu_offset == 1.0) {
                EXPECT_EQ(w.logpost, w.loglik);
            }
            if (run.tol > 0.0) {
                EXPECT_LT(w.niter, run.maxit);  // these runs converge
            }
        }
    }
}

// Iteration counts of the stopping rules. No iteration: bgvar unchanged, R factored, every
// other output as the caller left it.
TEST(Postmode, StoppingRulesGiveTheDocumentedIterationCount) {
    struct Rule {
        const char* what;
        double tol;
        int maxit;
        bool zero_start;
        int niter;
    };
    const Rule rules[] = {
        {"maxit 0", 1e-8, 0, false, 0},
        {"negative maxit", 1e-8, -3, false, 0},
        {"tol 1 is not exceeded by the initial change", 1.0, 5, false, 0},
        {"NaN tol", kNaN, 5, false, 0},
        {"tol just below 1", 0.999, 1, false, 1},
        {"negative tol runs maxit", -1.0, 4, false, 4},
        {"A = 0 is a fixed point", 0.0, 10, true, 1},
    };
    const ModelCase& c = model_case("bivariate_identity_root");
    for (const Rule& rule : rules) {
        SCOPED_TRACE(rule.what);
        std::vector<double> start = rule.zero_start ? std::vector<double>(4, 0.0) : c.bgvar;
        std::vector<double> a = start;
        ModelWork w(c);
        w.loglik = w.logpost = 123.0;
        for (double& e : w.bgnew) e = 123.0;
        for (double& e : w.esum) e = 123.0;
        w.postmode(c, a, 3.0, rule.tol, rule.maxit);
        EXPECT_EQ(w.niter, rule.niter);
        expect_prefix_eq(w.root_after, ModelWork(c).rootlu, 4, "stdroot");
        if (rule.niter == 0) {
            expect_prefix_eq(a, start, 4, "bgvar");
            EXPECT_EQ(w.loglik, 123.0);
            EXPECT_EQ(w.logpost, 123.0);
            for (int e = 0; e < 4; ++e) EXPECT_EQ(w.bgnew[e], 123.0);
            for (int e = 0; e < 4; ++e) EXPECT_EQ(w.esum[e], 123.0);
        }
        if (rule.zero_start) {
            for (int e = 0; e < 4; ++e) EXPECT_EQ(a[e], 0.0);
        }
    }
}

// An update made of NaNs gives no finite change. It must not pass for convergence: the run
// goes on to the iteration limit and returns the NaNs.
TEST(Postmode, NaNUpdateIsNotReportedAsConvergence) {
    const ModelCase& base = model_case("scalar");
    // J + d = 0 (nu = r + 1 - J) divides 0 by 0 in the quadratic branch when S < J.
    const double division_by_zero_nu = base.r + 1.0 - base.J;
    ModelCase nan_data = base;
    nan_data.yobs[2] = kNaN;
    ModelCase no_groups = base;  // loglik is NaN and the flat update S / J is 0 / 0
    no_groups.J = 0;
    struct Failure {
        const char* what;
        const ModelCase* c;
        double nu;
    };
    const Failure failures[] = {{"0/0 in the M-step", &base, division_by_zero_nu},
                                {"NaN observation", &nan_data, 2.0},
                                {"no groups", &no_groups, 2.0}};
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        std::vector<double> a = {0.01};
        ModelWork w(*f.c);
        w.postmode(*f.c, a, f.nu, 1e-6, 5);
        EXPECT_EQ(w.niter, 5);
        EXPECT_TRUE(std::isnan(a[0]));
        EXPECT_TRUE(std::isnan(w.bgnew[0]));
    }
}

// Central-difference derivatives of an independently evaluated objective along every free
// entry (i <= k, symmetric perturbation) of A.
std::vector<double> gradient(const ModelCase& c, const MatrixXd& a, double nu, bool flat) {
    const double h = 1e-5;
    std::vector<double> g;
    for (int k = 0; k < c.r; ++k) {
        for (int i = 0; i <= k; ++i) {
            MatrixXd e = MatrixXd::Zero(c.r, c.r);
            e(i, k) = e(k, i) = h;
            auto f = [&](const MatrixXd& m) {
                return flat ? gls_reference(c, m).loglik : log_posterior_reference(c, m, nu);
            };
            g.push_back((f(a + e) - f(a - e)) / (2.0 * h));
        }
    }
    return g;
}

TEST(Postmode, ConvergesToStationaryPointOfTheObjective) {
    for (const char* name : {"bivariate_identity_root", "trivariate", "five_responses"}) {
        const ModelCase& c = model_case(name);
        for (const double offset : {1.0, 3.0}) {
            SCOPED_TRACE(std::string(name) + " nu=r+" + std::to_string(offset));
            std::vector<double> a = c.bgvar;
            ModelWork w(c);
            w.postmode(c, a, c.r + offset, 1e-13, 20000);
            ASSERT_LT(w.niter, 20000);
            const MatrixXd mode = as_matrix(a.data(), c.r, c.r);
            // The mode is interior: A is positive definite there.
            ASSERT_GT(Eigen::SelfAdjointEigenSolver<MatrixXd>(mode).eigenvalues().minCoeff(), 1e-2);
            for (const double g : gradient(c, mode, c.r + offset, offset == 1.0)) {
                EXPECT_LT(std::fabs(g), 1e-6);
            }
        }
    }
}

}  // namespace
}  // namespace kavrel_test::model
