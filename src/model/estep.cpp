// E-step of the EM iteration for the between-group variance A: the sum over groups of the
// expected outer products of the group effects given the data, with the coefficients
// integrated over their GLS distribution N(gamma^, H^-1).
//
// For group j, with E_j = e_j e_j' + X~_j H^-1 X~_j' and G_j = Sigma_j^-1 A,
//     S = sum_j sym( (E_j G_j)' G_j + V_j G_j ),   sym(M) = (M + M') / 2.
// The residuals and the LU factors of every Sigma_j and of H are those the likelihood left
// for the same A; nothing is factored here.
#include "kavrel/kavrel.h"
#include "linalg/lu.hpp"
#include "linalg/matrix_view.hpp"
#include "model/design.hpp"

using namespace kavrel;

extern "C" {

void estep_(const double* bgvar, const double* resid, const double* xsxlu, const double* siglu,
            const double* xcov, const double* vsamp, const double* stdroot, const int* nresp,
            const int* ncov, const int* ncoef, const int* ngroup, double* esum, double* wgain,
            double* wprod, double* wouter, double* wdes, double* wdest, const int* stdpiv,
            int* wpiv, const int* sigpiv, const int* xsxpiv) {
    const int r = *nresp;
    const int q = *ncov;
    const int p = *ncoef;
    const int ngroups = *ngroup;
    const Index lr = extent(r);
    const Index lp = extent(p);

    const ConstMatrix a(bgvar, lr);
    const ConstMatrix res(resid, lr);
    const ConstMatrix info_lu(xsxlu, lp);
    const ConstPivots info_piv(xsxpiv);
    const ConstStack sig_lu(siglu, lr, lr);
    const MatrixView<const int> sig_piv(sigpiv, lr);
    const ConstStack v(vsamp, lr, lr);
    const ConstMatrix root(stdroot, lr);
    const ConstPivots root_piv(stdpiv);
    Matrix s(esum, lr);
    Matrix gain(wgain, lr);
    Matrix prod(wprod, lr);
    Matrix outer(wouter, lr);
    Matrix des(wdes, lr);
    Matrix dest(wdest, lp);
    Pivots piv(wpiv);
    const ConstPivots cpiv(wpiv);

    for (Index k = 1; k <= r; ++k) {
        for (Index i = 1; i <= r; ++i) s(i, k) = 0.0;
    }

    for (Index j = 1; j <= ngroups; ++j) {
        const ConstMatrix block = sig_lu.slab(j);
        for (Index i = 1; i <= r; ++i) {
            piv(i) = sig_piv(i, j);
            for (Index k = 1; k <= r; ++k) {
                outer(i, k) = 0.0;
                prod(i, k) = block(i, k);
                gain(i, k) = a(i, k);
            }
        }
        // X~_j and H^-1 X~_j' depend only on the covariates: kept when they repeat.
        if (!model::repeats_previous_covariates(xcov, q, j)) {
            model::place_design(des, xcov + (j - 1) * extent(q), r, q, p);
            model::standardize_design(des, r, p, root, root_piv);

            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) dest(c, i) = des(i, c);
            }
            model::solve_columns(info_lu, p, info_piv, dest, r);
        }

        // E_j: each element starts from the residual product and adds the design terms.
        const double* e = res.column(j);
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) {
                double sum = e[k - 1] * e[i - 1];
                for (Index c = 1; c <= p; ++c) sum += des(i, c) * dest(c, k);
                outer(i, k) = sum;
            }
        }

        model::solve_columns(model::as_const(prod), r, cpiv, gain, r);

        model::multiply_square(prod, outer, gain, r);
        for (Index i = 1; i <= r; ++i) {
            for (Index k = 1; k < i; ++k) {
                const double t = prod(i, k);
                prod(i, k) = prod(k, i);
                prod(k, i) = t;
            }
        }
        model::multiply_square(outer, prod, gain, r);
        model::multiply_square(prod, v.slab(j), gain, r);

        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) {
                s(i, k) = s(i, k) + 0.5 * (((outer(i, k) + prod(i, k)) + outer(k, i)) + prod(k, i));
            }
        }
    }
}

}  // extern "C"
