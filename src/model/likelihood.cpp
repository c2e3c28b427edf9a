// Restricted (REML) log likelihood of the between-group variance A in the two-level normal
// model y_j ~ N(X~_j gamma, V_j + A), with gamma integrated out, and its generalized least
// squares by-products.
//
// Two passes over the groups. The first factors every Sigma_j = V_j + A by LU, accumulates
// log|Sigma_j|, the normal-equation right-hand side sum (Sigma_j^-1 X~_j)' y_j and the
// information matrix H = sum X~_j' Sigma_j^-1 X~_j; H is then factored and inverted. The
// second pass forms the residuals e_j = y_j - X~_j gamma^ and the quadratic form
// sum (Sigma_j^-1 y_j)' e_j. Every accumulator receives each product term directly, groups in
// order and terms in increasing index, so the result does not depend on blocking.
#include <cmath>
#include <limits>

#include "kavrel/kavrel.h"
#include "linalg/lu.hpp"
#include "linalg/matrix_view.hpp"
#include "model/design.hpp"

namespace kavrel::model {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace
}  // namespace kavrel::model

using namespace kavrel;

extern "C" {

void calclik_(const double* bgvar, const double* yobs, const double* xcov, const double* vsamp,
              const double* stdroot, const int* nresp, const int* ncov, const int* ncoef,
              const int* ngroup, double* loglik, double* gamhat, double* resid, double* gamcov,
              double* xsxlu, double* siglu, double* ldxsx, double* ldsig, double* qform,
              double* wvec, double* wdes, double* wdest, double* wsig, const int* stdpiv,
              int* wpiv, int* sigpiv, int* xsxpiv) {
    const int r = *nresp;
    const int q = *ncov;
    const int p = *ncoef;
    const int ngroups = *ngroup;
    const Index lr = extent(r);
    const Index lp = extent(p);

    const ConstMatrix a(bgvar, lr);
    const ConstMatrix y(yobs, lr);
    const ConstStack v(vsamp, lr, lr);
    const ConstMatrix root(stdroot, lr);
    const ConstPivots root_piv(stdpiv);
    Vector gam(gamhat);
    Matrix res(resid, lr);
    Matrix cov(gamcov, lp);
    Matrix h(xsxlu, lp);
    Stack sig_lu(siglu, lr, lr);
    Vector vec(wvec);
    Matrix des(wdes, lr);
    Matrix dest(wdest, lp);
    Matrix sig(wsig, lr);
    Pivots piv(wpiv);
    const ConstPivots cpiv(wpiv);
    MatrixView<int> sig_piv(sigpiv, lr);

    double log_det_sigma = 0.0;
    for (Index c = 1; c <= p; ++c) {
        gam(c) = 0.0;
        for (Index k = 1; k <= p; ++k) {
            h(k, c) = 0.0;
            cov(k, c) = 0.0;
        }
        cov(c, c) = 1.0;
    }

    for (Index j = 1; j <= ngroups; ++j) {
        const double* yj = y.column(j);
        const ConstMatrix vj = v.slab(j);
        for (Index i = 1; i <= r; ++i) vec(i) = yj[i - 1];
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) sig(i, k) = vj(i, k) + a(i, k);
        }

        // dest keeps X~_j' while des is overwritten by Sigma_j^-1 X~_j below.
        if (model::repeats_previous_covariates(xcov, q, j)) {
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) des(i, c) = dest(c, i);
            }
        } else {
            model::place_design(des, xcov + (j - 1) * extent(q), r, q, p);
            model::standardize_design(des, r, p, root, root_piv);
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) dest(c, i) = des(i, c);
            }
        }

        double parity;
        linalg::lu_factor(sig, r, piv, parity);
        model::solve_columns(model::as_const(sig), r, cpiv, des, p);

        for (Index i = 1; i <= r; ++i) {
            log_det_sigma += std::log(std::fabs(sig(i, i)));
            sig_piv(i, j) = piv(i);
        }

        // Right-hand side and information matrix. Each element takes its terms in increasing
        // i; the loops run column-wise over H only for locality.
        for (Index c = 1; c <= p; ++c) {
            double sum = gam(c);
            for (Index i = 1; i <= r; ++i) sum += yj[i - 1] * des(i, c);
            gam(c) = sum;
        }
        for (Index k = 1; k <= p; ++k) {
            double* hk = h.column(k);
            for (Index i = 1; i <= r; ++i) {
                const double dik = des(i, k);
                const double* dest_i = dest.column(i);
                for (Index c = 0; c < p; ++c) hk[c] += dest_i[c] * dik;
            }
        }

        Matrix block = sig_lu.slab(j);
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) block(i, k) = sig(i, k);
        }
    }

    if (ngroups < 1 && p >= 1) {
        // No groups: H = 0 and the coefficients are not identified. Report that instead of
        // factoring the zero matrix with substitute pivots; H = 0 is its own LU form.
        for (Index c = 1; c <= p; ++c) {
            gam(c) = model::kNaN;
            xsxpiv[c - 1] = static_cast<int>(c);
            for (Index k = 1; k <= p; ++k) cov(k, c) = model::kNaN;
        }
        *ldsig = log_det_sigma;
        *ldxsx = model::kNaN;
        *qform = 0.0;
        *loglik = model::kNaN;
        return;
    }

    static const int kOne = 1;
    solve_(xsxlu, gamhat, &p, &p, &kOne, &kOne, xsxpiv);
    const double log_det_info = linalg::lu_log_abs_det(model::as_const(h), p);
    const ConstPivots info_piv(xsxpiv);
    model::solve_columns(model::as_const(h), p, info_piv, cov, p);

    double quadratic = 0.0;
    for (Index j = 1; j <= ngroups; ++j) {
        const double* yj = y.column(j);
        const ConstMatrix block = model::as_const(sig_lu.slab(j));
        for (Index i = 1; i <= r; ++i) vec(i) = yj[i - 1];
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) sig(i, k) = block(i, k);
        }
        if (!model::repeats_previous_covariates(xcov, q, j)) {  // des still holds X~_(j-1)
            model::place_design(des, xcov + (j - 1) * extent(q), r, q, p);
            model::standardize_design(des, r, p, root, root_piv);
        }

        for (Index i = 1; i <= r; ++i) {
            double e = yj[i - 1];
            for (Index c = 1; c <= p; ++c) e -= des(i, c) * gam(c);
            res(i, j) = e;
            piv(i) = sig_piv(i, j);
        }
        linalg::lu_solve(model::as_const(sig), r, cpiv, vec.data());
        for (Index i = 1; i <= r; ++i) quadratic += vec(i) * res(i, j);
    }

    *ldsig = log_det_sigma;
    *ldxsx = log_det_info;
    *qform = quadratic;
    *loglik = -(quadratic + (log_det_sigma + log_det_info)) * 0.5;
}

}  // extern "C"
