// The body of calclik_ as a template on the number of outcomes: kR > 0 fixes r at compile
// time (every loop over outcomes has a constant trip count and the r x r factorization and
// solves are the fixed-size kernels), kR = 0 takes r at run time. Both are this one source, so
// each output and scratch element receives the same operations in the same order; calclik_
// dispatches on r once per call. The arguments are calclik_'s (include/kavrel/kavrel.h).
//
// Two passes over the groups. The first factors every Sigma_j = V_j + A by LU, accumulates
// log|Sigma_j|, the normal-equation right-hand side sum (Sigma_j^-1 X~_j)' y_j and the
// information matrix H = sum X~_j' Sigma_j^-1 X~_j; H is then factored and inverted. The
// second pass forms the residuals e_j = y_j - X~_j gamma^ and the quadratic form
// sum (Sigma_j^-1 y_j)' e_j. Every accumulator receives each product term directly, groups in
// order and terms in increasing index, so the result does not depend on blocking.
//
// Sigma_j is formed and factored in its slab of siglu and its pivots written straight into
// column j of sigpiv, where both are kept; the scratch wsig and wpiv receive the last group's
// factors and pivots once, after the first pass, which is what they held when every group was
// factored in them and copied out. The factorization's operations do not depend on where the
// matrix is stored (both have leading dimension r).
#pragma once

#include <cmath>
#include <limits>

#include "kavrel/kavrel.h"
#include "linalg/lu.hpp"
#include "linalg/matrix_view.hpp"
#include "model/design.hpp"

namespace kavrel::model {

// h(c) += dest(c, 1) d(1) + ... + dest(c, r) d(r) for the kRows elements c of one column of H,
// the terms added to each in increasing i with the sums in registers. dest: rows c.. of X~_j'
// (leading dimension ld), d: column k of Sigma_j^-1 X~_j.
template <int kR, int kRows>
inline void add_information_rows(double* h, const double* dest, Index ld, const double* d,
                                 int r_runtime) {
    const Index r = linalg::order<kR>(r_runtime);
    double sum[kRows];
    for (int t = 0; t < kRows; ++t) sum[t] = h[t];
    for (Index i = 0; i < r; ++i) {
        const double di = d[i];
        const double* dest_i = dest + i * ld;
        for (int t = 0; t < kRows; ++t) sum[t] += dest_i[t] * di;
    }
    for (int t = 0; t < kRows; ++t) h[t] = sum[t];
}

template <int kR>
void likelihood(const double* bgvar, const double* yobs, const double* xcov,
                const double* vsamp, const double* stdroot, const int* nresp, const int* ncov,
                const int* ncoef, const int* ngroup, double* loglik, double* gamhat,
                double* resid, double* gamcov, double* xsxlu, double* siglu, double* ldxsx,
                double* ldsig, double* qform, double* wvec, double* wdes, double* wdest,
                double* wsig, const int* stdpiv, int* wpiv, int* sigpiv, int* xsxpiv,
                const double* designs = nullptr) {
    const auto [r, q, p, ngroups, lr, lp] = model_sizes<kR>(nresp, ncov, ncoef, ngroup);
    const ConstStack design_table(designs, lr, lp);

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
        const Matrix block = sig_lu.slab(j);
        int* const piv_j = sigpiv + (j - 1) * lr;
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) block(i, k) = vj(i, k) + a(i, k);
        }

        // dest keeps X~_j' while des is overwritten by Sigma_j^-1 X~_j below.
        if (repeats_previous_covariates(xcov, q, j)) {
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) des(i, c) = dest(c, i);
            }
        } else if (designs != nullptr) {
            // des and the slab have the same shape and leading dimension: one straight copy.
            const ConstMatrix xj = design_table.slab(j);
            for (Index e = 0; e < r * p; ++e) des.data()[e] = xj.data()[e];
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) dest(c, i) = xj(i, c);
            }
        } else {
            place_design(des, xcov + (j - 1) * extent(q), r, q, p);
            standardize_design<kR>(des, r, p, root, root_piv);
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) dest(c, i) = des(i, c);
            }
        }

        double parity;
        linalg::lu_factor_of_order<kR>(block, r, Pivots(piv_j), parity);
        solve_columns_of_order<kR>(as_const(block), r, ConstPivots(piv_j), des, p);

        for (Index i = 1; i <= r; ++i) log_det_sigma += std::log(std::fabs(block(i, i)));

        // Right-hand side and information matrix. Each element takes its terms in increasing
        // i; the elements of a column of H are advanced kRows at a time in registers, over
        // every i, before they are stored.
        for (Index c = 1; c <= p; ++c) {
            double sum = gam(c);
            for (Index i = 1; i <= r; ++i) sum += yj[i - 1] * des(i, c);
            gam(c) = sum;
        }
        for (Index k = 1; k <= p; ++k) {
            double* hk = h.column(k);
            Index c = 0;
            for (; c + 4 <= p; c += 4) add_information_rows<kR, 4>(hk + c, dest.data() + c, lp, des.column(k), r);
            if (c + 2 <= p) {
                add_information_rows<kR, 2>(hk + c, dest.data() + c, lp, des.column(k), r);
                c += 2;
            }
            if (c < p) add_information_rows<kR, 1>(hk + c, dest.data() + c, lp, des.column(k), r);
        }
    }
    if (ngroups >= 1) {
        const ConstMatrix last = as_const(sig_lu.slab(ngroups));
        const int* const last_piv = sigpiv + (ngroups - 1) * lr;
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) sig(i, k) = last(i, k);
        }
        for (Index i = 0; i < r; ++i) wpiv[i] = last_piv[i];
    }

    if (ngroups < 1 && p >= 1) {
        // No groups: H = 0 and the coefficients are not identified. Report that instead of
        // factoring the zero matrix with substitute pivots; H = 0 is its own LU form.
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        for (Index c = 1; c <= p; ++c) {
            gam(c) = kNaN;
            xsxpiv[c - 1] = static_cast<int>(c);
            for (Index k = 1; k <= p; ++k) cov(k, c) = kNaN;
        }
        *ldsig = log_det_sigma;
        *ldxsx = kNaN;
        *qform = 0.0;
        *loglik = kNaN;
        return;
    }

    static const int kOne = 1;
    solve_(xsxlu, gamhat, &p, &p, &kOne, &kOne, xsxpiv);
    const double log_det_info = linalg::lu_log_abs_det(as_const(h), p);
    const ConstPivots info_piv(xsxpiv);
    solve_columns(as_const(h), p, info_piv, cov, p);

    double quadratic = 0.0;
    for (Index j = 1; j <= ngroups; ++j) {
        const double* yj = y.column(j);
        const ConstMatrix block = as_const(sig_lu.slab(j));
        const ConstPivots piv_j(sigpiv + (j - 1) * lr);
        for (Index i = 1; i <= r; ++i) vec(i) = yj[i - 1];
        if (designs == nullptr && !repeats_previous_covariates(xcov, q, j)) {
            // Otherwise des still holds X~_(j-1).
            place_design(des, xcov + (j - 1) * extent(q), r, q, p);
            standardize_design<kR>(des, r, p, root, root_piv);
        }
        const ConstMatrix xj = designs != nullptr ? design_table.slab(j) : as_const(des);

        // e_j(i) = y_j(i) - X~_j(i, 1) gamma(1) - ... - X~_j(i, p) gamma(p), the r sums advanced
        // together down the columns of X~_j.
        if constexpr (kR > 0) {
            double e[kR];
            for (Index i = 1; i <= kR; ++i) e[i - 1] = yj[i - 1];
            for (Index c = 1; c <= p; ++c) {
                const double gc = gam(c);
                const double* x_c = xj.column(c);
                for (Index i = 0; i < kR; ++i) e[i] -= x_c[i] * gc;
            }
            for (Index i = 1; i <= kR; ++i) res(i, j) = e[i - 1];
        } else {
            for (Index i = 1; i <= r; ++i) {
                double e = yj[i - 1];
                for (Index c = 1; c <= p; ++c) e -= xj(i, c) * gam(c);
                res(i, j) = e;
            }
        }
        linalg::lu_solve_of_order<kR>(block, r, piv_j, vec.data());
        for (Index i = 1; i <= r; ++i) quadratic += vec(i) * res(i, j);
    }
    if (designs != nullptr && ngroups >= 1) {
        const ConstMatrix last = design_table.slab(ngroups);
        for (Index c = 1; c <= p; ++c) {
            for (Index i = 1; i <= r; ++i) des(i, c) = last(i, c);
        }
    }

    *ldsig = log_det_sigma;
    *ldxsx = log_det_info;
    *qform = quadratic;
    *loglik = -(quadratic + (log_det_sigma + log_det_info)) * 0.5;
}

}  // namespace kavrel::model
