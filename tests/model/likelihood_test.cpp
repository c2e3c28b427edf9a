// Restricted log likelihood and GLS by-products: exact scalar values, a bit-for-bit plain form
// of the two-pass algorithm, an independent Eigen evaluation, and the degenerate sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "kavrel/kavrel.h"
#include "model/fixtures.hpp"
#include "model/reference.hpp"

namespace kavrel_test::model {
namespace {

// r = 1, q = 1: every step is a scalar operation, so the value is known to the last bit.
TEST(Calclik, ScalarModelMatchesClosedFormExactly) {
    for (const char* name : {"scalar", "scalar_root"}) {
        // A copy, because model_case returns a reference into the table shared by the tests and q
        // and xcov change below.
        ModelCase c = model_case(name);
        c.q = 1;  // scalar_root keeps only its intercept column: use a q = 1 copy
        std::vector<double> x(c.J);
        // Covariate 0 of group j sits at j * q in the q x J array, using the table's q and not the
        // reduced one. For scalar_root, q = 2, so group 3 reads element 6.
        for (int j = 0; j < c.J; ++j) x[j] = model_case(name).xcov[j * model_case(name).q];
        c.xcov = x;
        for (const double a : {c.bgvar[0], 0.0, 3.25}) {
            SCOPED_TRACE(std::string(name) + " A=" + std::to_string(a));
            ModelWork w(c);
            w.calclik(c, &a);

            const double root = c.root[0];
            // First pass: the log determinants of Sigma_j, the right-hand side X~' Sigma^-1 y and
            // H are summed over the groups. gamma can only be formed once these sums are complete.
            double ldsig = 0.0, rhs = 0.0, h = 0.0;
            for (int j = 0; j < c.J; ++j) {
                const double sig = c.vsamp[j] + a;
                const double xt = c.xcov[j] / root;
                // Sigma_j^-1 X~_j is formed once and used in both rhs and h, so both inherit the
                // same rounding.
                const double dz = xt / sig;
                ldsig += std::log(std::fabs(sig));
                rhs += c.yobs[j] * dz;
                h += xt * dz;
            }
            const double gamma = rhs / h;
            double qform = 0.0;
            for (int j = 0; j < c.J; ++j) {
                const double sig = c.vsamp[j] + a;
                const double e = c.yobs[j] - (c.xcov[j] / root) * gamma;
                EXPECT_EQ(w.resid[j], e);
                // Uses y_j rather than e_j on the left: the two sums agree because X~' Sigma^-1 e
                // is zero at the GLS estimate. With sig = 1, x~ = 1 and y = 1, 3, gamma is 2, the
                // residuals are -1 and 1, and the terms -1 + 3 give 2, as do 1 + 1. Only the total
                // agrees, not the single terms.
                qform += (c.yobs[j] / sig) * e;
            }
            EXPECT_EQ(w.gamhat[0], gamma);
            EXPECT_EQ(w.gamcov[0], 1.0 / h);
            EXPECT_EQ(w.xsxlu[0], h);
            EXPECT_EQ(w.ldsig, ldsig);
            EXPECT_EQ(w.ldxsx, std::log(std::fabs(h)));
            EXPECT_EQ(w.qform, qform);
            // The two log determinants are added before qform joins them; another grouping could
            // change the last bit.
            EXPECT_EQ(w.loglik, -(qform + (ldsig + std::log(std::fabs(h)))) * 0.5);
        }
    }
}

// Plain form of the two-pass algorithm, built from the exported LU routines step by step.
// The library's loops are arranged for speed; every output, by-product and final scratch
// content must still agree to the bit.
struct PlainLikelihood {
    // Fields carry the names of the ModelWork members they are compared with. The arrays have
    // their exact sizes, so those that depend on p are empty when p = 0, whereas ModelWork keeps
    // at least one element.
    double loglik, ldxsx, ldsig, qform;
    std::vector<double> gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes, wsig;
    std::vector<int> sigpiv, xsxpiv, wpiv;
};

// Takes only the factors of R from w; everything else is recomputed from the data and a, so the
// results calclik left in w cannot leak into the expected values.
PlainLikelihood plain_likelihood(const ModelCase& c, const ModelWork& w, const double* a) {
    const int r = c.r, q = c.q, p = c.p(), J = c.J;
    PlainLikelihood out;
    out.gamhat.assign(p, 0.0);
    out.xsxlu.assign(p * p, 0.0);
    out.gamcov.assign(p * p, 0.0);
    // Starts as the identity so that solving its columns against H after the first pass leaves
    // H^-1.
    for (int i = 0; i < p; ++i) out.gamcov[i + i * p] = 1.0;
    out.resid.assign(r * J, 0.0);
    out.siglu.assign(r * r * J, 0.0);
    out.sigpiv.assign(r * J, 0);
    out.xsxpiv.assign(p, 0);
    out.wvec.assign(r, 0.0);
    out.wdes.assign(r * p, 0.0);
    out.wsig.assign(r * r, 0.0);
    out.wpiv.assign(r, 0);
    std::vector<double> wdest(p * r);
    out.ldsig = 0.0;
    // Writes X~_j = R^-1 (I_r (x) x_j') into out.wdes, replacing whatever was there. Both passes
    // call it because the first one goes on to overwrite the design with Sigma_j^-1 X~_j.
    auto design = [&](int j) {
        for (int e = 0; e < r * p; ++e) out.wdes[e] = 0.0;
        for (int i = 0; i < r; ++i) {
            for (int k = 0; k < q; ++k) out.wdes[i + (i * q + k) * r] = c.xcov[k + j * q];
        }
        for (int col = 0; col < p; ++col) {
            lubksb_(w.rootlu.data(), &r, &r, w.rootpiv.data(), &out.wdes[col * r]);
        }
    };
    for (int j = 0; j < J; ++j) {
        for (int i = 0; i < r; ++i) out.wvec[i] = c.yobs[i + j * r];
        for (int e = 0; e < r * r; ++e) out.wsig[e] = c.vsamp[e + r * r * j] + a[e];
        design(j);
        // X~_j' must be saved before the solves below replace wdes, since H needs both X~_j and
        // Sigma_j^-1 X~_j.
        for (int i = 0; i < r; ++i) {
            for (int col = 0; col < p; ++col) wdest[col + i * p] = out.wdes[i + col * r];
        }
        double parity;
        ludcmp_(out.wsig.data(), &r, &r, out.wpiv.data(), &parity);
        for (int col = 0; col < p; ++col) {
            lubksb_(out.wsig.data(), &r, &r, out.wpiv.data(), &out.wdes[col * r]);
        }
        // The product of the pivots on the diagonal gives the determinant up to sign. The absolute
        // value removes the sign, which is why parity goes unused.
        for (int i = 0; i < r; ++i) {
            out.ldsig += std::log(std::fabs(out.wsig[i + i * r]));
            out.sigpiv[i + j * r] = out.wpiv[i];
        }
        // gamhat serves as the right-hand side X~' Sigma^-1 y until the solve. Terms go straight
        // into the running totals, not through a subtotal per group, which would round
        // differently.
        for (int col = 0; col < p; ++col) {
            for (int i = 0; i < r; ++i) out.gamhat[col] += out.wvec[i] * out.wdes[i + col * r];
            for (int k = 0; k < p; ++k) {
                for (int i = 0; i < r; ++i) {
                    out.xsxlu[col + k * p] += wdest[col + i * p] * out.wdes[i + k * r];
                }
            }
        }
        // Keeps the factors of Sigma_j so that the second pass can solve with them without
        // factoring again.
        for (int e = 0; e < r * r; ++e) out.siglu[e + r * r * j] = out.wsig[e];
    }
    const int one = 1;
    // Replaces H by its LU factors and the right-hand side by the GLS coefficients. The log
    // determinant and the inverse below both read these factors, so they must come after it.
    solve_(out.xsxlu.data(), out.gamhat.data(), &p, &p, &one, &one, out.xsxpiv.data());
    out.ldxsx = 0.0;
    for (int col = 0; col < p; ++col) out.ldxsx += std::log(std::fabs(out.xsxlu[col + col * p]));
    for (int col = 0; col < p; ++col) {
        lubksb_(out.xsxlu.data(), &p, &p, out.xsxpiv.data(), &out.gamcov[col * p]);
    }
    out.qform = 0.0;
    // The residuals depend on the coefficients, which depend on all groups, hence a second pass
    // over the data.
    for (int j = 0; j < J; ++j) {
        for (int i = 0; i < r; ++i) out.wvec[i] = c.yobs[i + j * r];
        for (int e = 0; e < r * r; ++e) out.wsig[e] = out.siglu[e + r * r * j];
        design(j);
        for (int i = 0; i < r; ++i) {
            // Subtracts the fitted terms one at a time from the observation; summing the fit first
            // could give a different last bit.
            double e = c.yobs[i + j * r];
            for (int col = 0; col < p; ++col) e -= out.wdes[i + col * r] * out.gamhat[col];
            out.resid[i + j * r] = e;
            out.wpiv[i] = out.sigpiv[i + j * r];
        }
        // wvec becomes Sigma_j^-1 y_j, and its product with the residual is summed over the groups
        // to give the quadratic form.
        lubksb_(out.wsig.data(), &r, &r, out.wpiv.data(), out.wvec.data());
        for (int i = 0; i < r; ++i) out.qform += out.wvec[i] * out.resid[i + j * r];
    }
    out.loglik = -(out.qform + (out.ldsig + out.ldxsx)) * 0.5;
    return out;
}

// Compares over the length of want, so a placeholder element in got is ignored when p = 0; got
// must be at least as long. A failed ASSERT leaves only this helper, so the caller goes on to its
// other arrays.
template <class T>
void expect_prefix_eq(const std::vector<T>& got, const std::vector<T>& want, const char* what) {
    for (std::size_t e = 0; e < want.size(); ++e) {
        ASSERT_EQ(got[e], want[e]) << what << " element " << e;
    }
}

TEST(Calclik, EveryOutputMatchesPlainTwoPassFormBitForBit) {
    for (const ModelCase& c : model_cases()) {
        SCOPED_TRACE(c.name);
        ModelWork w(c);
        w.calclik(c, c.bgvar.data());
        // Must be given the same A as calclik. The scratch arrays compared below hold the second
        // pass's values for the last group, such as X~_j in wdes and not Sigma_j^-1 X~_j.
        const PlainLikelihood want = plain_likelihood(c, w, c.bgvar.data());
        EXPECT_EQ(w.loglik, want.loglik);
        EXPECT_EQ(w.ldxsx, want.ldxsx);
        EXPECT_EQ(w.ldsig, want.ldsig);
        EXPECT_EQ(w.qform, want.qform);
        expect_prefix_eq(w.gamhat, want.gamhat, "gamhat");
        expect_prefix_eq(w.resid, want.resid, "resid");
        expect_prefix_eq(w.gamcov, want.gamcov, "gamcov");
        expect_prefix_eq(w.xsxlu, want.xsxlu, "xsxlu");
        expect_prefix_eq(w.xsxpiv, want.xsxpiv, "xsxpiv");
        expect_prefix_eq(w.siglu, want.siglu, "siglu");
        expect_prefix_eq(w.sigpiv, want.sigpiv, "sigpiv");
        expect_prefix_eq(w.wvec, want.wvec, "wvec");
        expect_prefix_eq(w.wdes, want.wdes, "wdes");
        expect_prefix_eq(w.wsig, want.wsig, "wsig");
        expect_prefix_eq(w.wpiv, want.wpiv, "wpiv");
    }
}

// Independent evaluation: -1/2 [sum log|Sigma_j| + log|H| + sum e_j' Sigma_j^-1 e_j], the GLS
// estimate and H^-1, at the generating A, at A = 0 (Sigma_j = V_j) and at a larger A.
TEST(Calclik, AgreesWithDirectGlsEvaluation) {
    for (const ModelCase& c : model_cases()) {
        const MatrixXd a0 = as_matrix(c.bgvar.data(), c.r, c.r);
        for (const double factor : {1.0, 0.0, 4.0}) {
            SCOPED_TRACE(c.name + " A scaled by " + std::to_string(factor));
            const MatrixXd a = factor * a0;
            ModelWork w(c);
            w.calclik(c, a.data());
            const GlsReference ref = gls_reference(c, a);
            // The bound scales with the reference value, since the cases differ widely in size,
            // from 5 groups of 2 responses to 50 groups of 5.
            EXPECT_NEAR(w.loglik, ref.loglik, 1e-10 * std::fabs(ref.loglik));
            EXPECT_EQ(w.loglik, -(w.qform + (w.ldsig + w.ldxsx)) * 0.5);
            EXPECT_LT(relative_error(as_matrix(w.resid.data(), c.r, c.J), ref.resid), 1e-10);
            // With p = 0 there are no coefficients or covariance to compare; ModelWork holds just
            // a placeholder element for each.
            if (c.p() > 0) {
                EXPECT_LT(relative_error(as_matrix(w.gamhat.data(), c.p(), 1), ref.gamma), 1e-10);
                EXPECT_LT(relative_error(as_matrix(w.gamcov.data(), c.p(), c.p()), ref.cov),
                          1e-10);
            }
        }
    }
}

// No regression: no coefficients, log|H| = 0 and the residuals are the observations.
TEST(Calclik, NoCovariatesLeavesObservationsAsResiduals) {
    const ModelCase& c = model_case("no_covariates");
    ModelWork w(c);
    w.calclik(c, c.bgvar.data());
    EXPECT_EQ(w.ldxsx, 0.0);
    expect_prefix_eq(w.resid, c.yobs, "resid");
    double ldsig = 0.0, qform = 0.0;
    for (int j = 0; j < c.J; ++j) {
        // The offsets 4 * j and 2 * j are r * r * j and r * j for this case's r = 2.
        const MatrixXd sigma = as_matrix(c.vsamp.data() + 4 * j, 2, 2) + as_matrix(c.bgvar.data(), 2, 2);
        const VectorXd y = as_matrix(c.yobs.data() + 2 * j, 2, 1);
        ldsig += log_abs_det(sigma);
        // Without coefficients e_j equals y_j, so the quadratic form is y_j' Sigma_j^-1 y_j.
        qform += y.dot(sigma.partialPivLu().solve(y));
    }
    EXPECT_NEAR(w.loglik, -0.5 * (ldsig + qform), 1e-12 * std::fabs(w.loglik));
}

// With no groups and coefficients to estimate, H = 0 and nothing is identified: the
// likelihood and the coefficients are NaN rather than values of substitute pivots.
TEST(Calclik, NoGroupsWithCoefficientsReturnsNaN) {
    ModelCase c = model_case("bivariate_identity_root");
    c.J = 0;
    ModelWork w(c);
    w.calclik(c, c.bgvar.data());
    EXPECT_TRUE(std::isnan(w.loglik));
    EXPECT_TRUE(std::isnan(w.ldxsx));
    // These two are sums over groups, so with none they stay at zero; the NaN in loglik comes with
    // the log determinant of H.
    EXPECT_EQ(w.ldsig, 0.0);
    EXPECT_EQ(w.qform, 0.0);
    for (int c1 = 0; c1 < w.p; ++c1) {
        EXPECT_TRUE(std::isnan(w.gamhat[c1]));
        // Pivot indices count from 1 and record no row exchange: with p = 4 they read 1, 2, 3, 4.
        EXPECT_EQ(w.xsxpiv[c1], c1 + 1);
        for (int k = 0; k < w.p; ++k) {
            EXPECT_TRUE(std::isnan(w.gamcov[k + c1 * w.p]));
            // H is left as the zero matrix, with no substitute pivot written on its diagonal.
            EXPECT_EQ(w.xsxlu[k + c1 * w.p], 0.0);
        }
    }

    ModelCase empty = model_case("no_covariates");  // p = 0: an empty, finite likelihood
    empty.J = 0;
    ModelWork we(empty);
    we.calclik(empty, empty.bgvar.data());
    // The formula negates a zero sum here, and negative zero compares equal to 0.0.
    EXPECT_EQ(we.loglik, 0.0);
    EXPECT_EQ(we.ldxsx, 0.0);
}

}  // namespace
}  // namespace kavrel_test::model
