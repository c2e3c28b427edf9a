// E-step sum S: exact scalar values, an independent Eigen evaluation of
// sum_j sym(A Sigma_j^-1 E_j Sigma_j^-1 A + V_j Sigma_j^-1 A), and the degenerate cases.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>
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
        // estep takes resid, siglu, xsxlu and their pivots from the same ModelWork, so calclik
        // must run first and with the same a.
        ModelWork w(c);
        w.calclik(c, &a);
        w.estep(c, &a);
        // With p = 1 the LU factor of H is H itself, so it can be read straight from xsxlu. The
        // root is the identity here, so x_j needs no division by R.
        const double h = w.xsxlu[0];
        double s = 0.0;
        for (int j = 0; j < c.J; ++j) {
            const double sig = c.vsamp[j] + a;
            const double e = w.resid[j];
            // Dividing by h before multiplying follows the matrix form, where H is solved against
            // X~_j' first. Writing x * x / h instead could round differently and break the exact
            // comparison.
            const double outer = e * e + c.xcov[j] * (c.xcov[j] / h);
            const double g = a / sig;
            const double b = 0.0 + (0.0 + outer * g) * g;
            const double cv = 0.0 + c.vsamp[j] * g;
            // b and cv appear twice because a scalar is its own transpose. With A = 1, V_j = 1 and
            // outer = 2, g is 0.5, b and cv are both 0.5, and the group adds 0.5 * 2 = 1.
            s = s + 0.5 * (((b + cv) + b) + cv);
        }
        EXPECT_EQ(w.esum[0], s);
        // The textbook formula rounds in another order, so it gets a tolerance. The 1e-300 keeps
        // the bound above zero when a = 0 makes the closed value zero.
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

// Plain form of the E-step from the exported single-column solve, step by step. The library
// solves all columns of a matrix together; S and the final scratch contents must still agree
// to the bit.
TEST(Estep, MatchesPlainFormBitForBit) {
    for (const ModelCase& c : model_cases()) {
        SCOPED_TRACE(c.name);
        const int r = c.r, q = c.q, p = c.p();
        ModelWork w(c);
        const double* a = c.bgvar.data();
        w.calclik(c, a);
        w.estep(c, a);

        std::vector<double> s(r * r, 0.0), gain(r * r), prod(r * r), outer(r * r), des(r * p + 1),
            dest(p * r + 1);  // + 1: never empty, so &dest[0] is valid when p = 0
        std::vector<int> piv(r);
        // Column-major r x r product out = x y, with each sum started at zero and added in order
        // of m. out must not share storage with x or y, since it is written while they are still
        // being read.
        auto product = [&](std::vector<double>& out, const double* x, const std::vector<double>& y) {
            for (int i = 0; i < r; ++i) {
                for (int k = 0; k < r; ++k) {
                    double sum = 0.0;
                    for (int m = 0; m < r; ++m) sum += x[i + m * r] * y[m + k * r];
                    out[i + k * r] = sum;
                }
            }
        };
        // The scratch arrays change roles within a group: prod first holds the LU factors of
        // Sigma_j, and gain starts as A so that the solves can turn it into Sigma_j^-1 A in place.
        for (int j = 0; j < c.J; ++j) {
            for (int e = 0; e < r * r; ++e) {
                outer[e] = 0.0;
                prod[e] = w.siglu[e + r * r * j];
                gain[e] = a[e];
            }
            for (int i = 0; i < r; ++i) piv[i] = w.sigpiv[i + r * j];
            // Builds I_r (x) x_j', where row i carries x_j in columns i*q to i*q + q - 1. With r =
            // 2 and q = 2, row 1 fills elements 5 and 7.
            for (double& e : des) e = 0.0;
            for (int i = 0; i < r; ++i) {
                for (int k = 0; k < q; ++k) des[i + (i * q + k) * r] = c.xcov[k + j * q];
            }
            // Solving with the factors of R turns the design into X~_j = R^-1 X_j.
            for (int col = 0; col < p; ++col) {
                lubksb_(w.rootlu.data(), &r, &r, w.rootpiv.data(), &des[col * r]);
            }
            for (int i = 0; i < r; ++i) {
                for (int col = 0; col < p; ++col) dest[col + i * p] = des[i + col * r];
            }
            // dest becomes H^-1 X~_j'. The transpose is taken first so that each right-hand side
            // is a contiguous column of length p.
            for (int i = 0; i < r; ++i) {
                lubksb_(w.xsxlu.data(), &p, &p, w.xsxpiv.data(), &dest[i * p]);
            }
            const double* e = &w.resid[r * j];
            // E_j = e_j e_j' + X~_j H^-1 X~_j'. The residual product seeds the sum and the p terms
            // follow, an order that fixes the rounding.
            for (int i = 0; i < r; ++i) {
                for (int k = 0; k < r; ++k) {
                    double sum = e[k] * e[i];
                    for (int col = 0; col < p; ++col) sum += des[i + col * r] * dest[col + k * p];
                    outer[i + k * r] = sum;
                }
            }
            // Gives G_j = Sigma_j^-1 A. This has to precede the first product, which overwrites
            // the factors held in prod.
            for (int k = 0; k < r; ++k) lubksb_(prod.data(), &r, &r, piv.data(), &gain[k * r]);
            product(prod, outer.data(), gain);
            // Transposes E_j G_j in place into G_j' E_j, as E_j is symmetric. Stopping at k < i
            // swaps each pair once; a full loop would swap them back.
            for (int i = 0; i < r; ++i) {
                for (int k = 0; k < i; ++k) std::swap(prod[i + k * r], prod[k + i * r]);
            }
            // outer is now G_j' E_j G_j, the first term of S, so prod is free to take V_j G_j, the
            // second.
            product(outer, prod.data(), gain);
            product(prod, &c.vsamp[r * r * j], gain);
            for (int i = 0; i < r; ++i) {
                for (int k = 0; k < r; ++k) {
                    s[i + k * r] = s[i + k * r] + 0.5 * (((outer[i + k * r] + prod[i + k * r]) +
                                                          outer[k + i * r]) + prod[k + i * r]);
                }
            }
        }
        // The scratch arrays are overwritten for each group, so these comparisons see what the
        // last group left, while s covers all groups.
        for (int e = 0; e < r * r; ++e) {
            ASSERT_EQ(w.esum[e], s[e]) << "esum " << e;
            ASSERT_EQ(w.wgain[e], gain[e]) << "wgain " << e;
            ASSERT_EQ(w.wprod[e], prod[e]) << "wprod " << e;
            ASSERT_EQ(w.wouter[e], outer[e]) << "wouter " << e;
        }
        for (int e = 0; e < r * p; ++e) {
            ASSERT_EQ(w.wdes[e], des[e]) << "wdes " << e;
            ASSERT_EQ(w.wdest[e], dest[e]) << "wdest " << e;
        }
    }
}

TEST(Estep, AgreesWithDirectEvaluation) {
    for (const ModelCase& c : model_cases()) {
        const MatrixXd a0 = as_matrix(c.bgvar.data(), c.r, c.r);
        for (const double factor : {1.0, 0.25, 4.0}) {
            SCOPED_TRACE(c.name + " A scaled by " + std::to_string(factor));
            const MatrixXd a = factor * a0;
            ModelWork w(c);
            // A enters S directly and also through the residuals and the factors of H and Sigma_j,
            // so calclik is repeated for each scaling.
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

        // The copy leaves the shared table untouched. With J = 0 the per-group arrays shrink to
        // one placeholder element, and calclik is not needed first.
        ModelCase none = c;
        none.J = 0;
        ModelWork wn(none);
        // ModelWork starts esum at zero, so a nonzero fill is needed to show that estep clears the
        // sum itself.
        for (double& e : wn.esum) e = 7.0;
        wn.estep(none, c.bgvar.data());
        for (int e = 0; e < c.r * c.r; ++e) EXPECT_EQ(wn.esum[e], 0.0);
    }
}

}  // namespace
}  // namespace kavrel_test::model
