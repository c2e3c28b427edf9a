// The body of estep_ as a template on the number of outcomes, as model::likelihood is
// (kR > 0: r fixed at compile time; kR = 0: at run time; one source, the same operations in
// the same order). The arguments are estep_'s (include/kavrel/kavrel.h).
//
// E-step of the EM iteration for the between-group variance A: the sum over groups of the
// expected outer products of the group effects given the data, with the coefficients
// integrated over their GLS distribution N(gamma^, H^-1). For group j, with
// E_j = e_j e_j' + X~_j H^-1 X~_j' and G_j = Sigma_j^-1 A,
//     S = sum_j sym( (E_j G_j)' G_j + V_j G_j ),   sym(M) = (M + M') / 2.
// The residuals and the LU factors of every Sigma_j and of H are those the likelihood left
// for the same A; nothing is factored here.
//
// G_j is solved with the factors and pivots where the likelihood keeps them (siglu, sigpiv)
// rather than with copies in wprod and wpiv; wprod is written whole by the first product
// before it is read, and wpiv receives the last group's pivots once, after the loop, which is
// what it held when every group's pivots were copied into it. wouter is written whole by E_j
// before it is read, so it is not cleared first. (E_j G_j)' G_j reads E_j G_j transposed in
// place of transposing it first: element (i, k) takes the same products in the same order.
#pragma once

#include "kavrel/kavrel.h"
#include "linalg/lu_kernels.hpp"
#include "linalg/matrix_view.hpp"
#include "model/design.hpp"

namespace kavrel::model {

template <int kR>
void expected_outer(const double* bgvar, const double* resid, const double* xsxlu,
                    const double* siglu, const double* xcov, const double* vsamp,
                    const double* stdroot, const int* nresp, const int* ncov, const int* ncoef,
                    const int* ngroup, double* esum, double* wgain, double* wprod,
                    double* wouter, double* wdes, double* wdest, const int* stdpiv, int* wpiv,
                    const int* sigpiv, const int* xsxpiv) {
    const auto [r, q, p, ngroups, lr, lp] = model_sizes<kR>(nresp, ncov, ncoef, ngroup);

    const ConstMatrix a(bgvar, lr);
    const ConstMatrix res(resid, lr);
    const ConstMatrix info_lu(xsxlu, lp);
    const ConstPivots info_piv(xsxpiv);
    const ConstStack sig_lu(siglu, lr, lr);
    const ConstStack v(vsamp, lr, lr);
    const ConstMatrix root(stdroot, lr);
    const ConstPivots root_piv(stdpiv);
    Matrix s(esum, lr);
    Matrix gain(wgain, lr);
    Matrix prod(wprod, lr);
    Matrix outer(wouter, lr);
    Matrix des(wdes, lr);
    Matrix dest(wdest, lp);

    for (Index k = 1; k <= r; ++k) {
        for (Index i = 1; i <= r; ++i) s(i, k) = 0.0;
    }

    for (Index j = 1; j <= ngroups; ++j) {
        const ConstMatrix block = sig_lu.slab(j);
        const ConstPivots piv_j(sigpiv + (j - 1) * lr);
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) gain(i, k) = a(i, k);
        }
        // X~_j and H^-1 X~_j' depend only on the covariates: kept when they repeat.
        if (!repeats_previous_covariates(xcov, q, j)) {
            place_design(des, xcov + (j - 1) * extent(q), r, q, p);
            standardize_design<kR>(des, r, p, root, root_piv);

            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) dest(c, i) = des(i, c);
            }
            solve_columns(info_lu, p, info_piv, dest, r);
        }

        // E_j: each element starts from the residual product and adds the design terms.
        const double* e = res.column(j);
        accumulate_products<kR>(
            outer, r, p, [e](Index i, Index k) { return e[k - 1] * e[i - 1]; }, des, dest);

        solve_columns_of_order<kR>(block, r, piv_j, gain, r);

        // prod = E_j G_j, then outer = prod' G_j and prod = V_j G_j.
        multiply_square<kR>(prod, outer, gain, r);
        multiply_square<kR>(outer, [prod](Index i, Index m) { return prod(m, i); }, gain, r);
        multiply_square<kR>(prod, v.slab(j), gain, r);

        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) {
                s(i, k) = s(i, k) + 0.5 * (((outer(i, k) + prod(i, k)) + outer(k, i)) + prod(k, i));
            }
        }
    }
    if (ngroups >= 1) {
        const int* const last_piv = sigpiv + (ngroups - 1) * lr;
        for (Index i = 0; i < r; ++i) wpiv[i] = last_piv[i];
    }
}

}  // namespace kavrel::model
