// E-step sum S: exact scalar values, an independent Eigen evaluation of
// sum_j sym(A Sigma_j^-1 E_j Sigma_j^-1 A + V_j Sigma_j^-1 A), and the degenerate cases.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kavrel/kavrel.h"
#include "model/fixtures.hpp"
#include "model/reference.hpp"

namespace kavrel_test::model {
namespace {

// r = 1, q = 1, R = 1: S = sum_j [A^2 (e_j^2 + x_j^2/H)/(V_j + A)^2 + V_j A/(V_j + A)], in the
// operation order of the matrix form, so every bit is fixed.
TEST(Estep, ScalarModelMatchesClosedFormExactly) {
    const ModelCase& c = model_case("scalar");
    for (const double a : {c.bgvar[0], 0.0, 2.5}) {
        SCOPED_TRACE(a);
        ModelWork w(c);
        w.calclik(c, &a);
        w.estep(c, &a);
        const double h = w.xsxlu[0];
        double s = 0.0;
        for (int j = 0; j < c.J; ++j) {
            const double sig = c.vsamp[j] + a;
            const double e = w.resid[j];
            const double outer = e * e + c.xcov[j] * (c.xcov[j] / h);
            const double g = a / sig;
            const double b = 0.0 + (0.0 + outer * g) * g;
            const double cv = 0.0 + c.vsamp[j] * g;
            s = s + 0.5 * (((b + cv) + b) + cv);
        }
        EXPECT_EQ(w.esum[0], s);
        const double closed = [&] {
            double t = 0.0;
            for (int j = 0; j < c.J; ++j) {
                const double sig = c.vsamp[j] + a;
                const double e = w.resid[j];
                t += a * a * (e * e + c.xcov[j] * c.xcov[j] / h) / (sig * sig) +
                     c.vsamp[j] * a / sig;
            }
            return t;
        }();
        EXPECT_NEAR(w.esum[0], closed, 1e-14 * std::fabs(closed) + 1e-300);
    }
}

TEST(Estep, AgreesWithDirectEvaluation) {
    for (const ModelCase& c : model_cases()) {
        const MatrixXd a0 = as_matrix(c.bgvar.data(), c.r, c.r);
        for (const double factor : {1.0, 0.25, 4.0}) {
            SCOPED_TRACE(c.name + " A scaled by " + std::to_string(factor));
            const MatrixXd a = factor * a0;
            ModelWork w(c);
            w.calclik(c, a.data());
            w.estep(c, a.data());
            EXPECT_LT(relative_error(as_matrix(w.esum.data(), c.r, c.r), esum_reference(c, a)),
                      1e-10);
        }
    }
}

// A = 0 gives G_j = 0 and S = 0; no groups give S = 0 without reading any group array.
TEST(Estep, ZeroVarianceOrNoGroupsGiveZeroSum) {
    for (const ModelCase& c : model_cases()) {
        SCOPED_TRACE(c.name);
        const std::vector<double> zero(c.r * c.r, 0.0);
        ModelWork w(c);
        w.calclik(c, zero.data());
        w.estep(c, zero.data());
        for (int e = 0; e < c.r * c.r; ++e) EXPECT_EQ(w.esum[e], 0.0);

        ModelCase none = c;
        none.J = 0;
        ModelWork wn(none);
        for (double& e : wn.esum) e = 7.0;
        wn.estep(none, c.bgvar.data());
        for (int e = 0; e < c.r * c.r; ++e) EXPECT_EQ(wn.esum[e], 0.0);
    }
}

}  // namespace
}  // namespace kavrel_test::model
