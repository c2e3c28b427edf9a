// M-step of the EM iteration for the between-group variance A under the prior term
// -(d/2) log|I + A|, d = nu - r - 1: a closed-form update from the E-step sum S,
//     A_new = [ (S - J I) + ((S - J I)^2 + 4 (J + d) S)^(1/2) ] / (2 (J + d)),
// the positive matrix root of (J + d) A^2 - (S - J I) A - S = 0, whose eigenvalues are the
// scalar roots for the eigenvalues of S. When the integer part of nu is r + 1 the update is
// the plain average S / J (the flat prior).
#include "model/mstep.hpp"

#include "linalg/jacobi.hpp"
#include "linalg/matrix_view.hpp"
#include "kavrel/kavrel.h"
#include "model/design.hpp"

namespace kavrel::model {

bool flat_prior_branch(double nu, int r) {
    // trunc(nu) == m  <=>  m <= nu < m + 1 for m > 0, -1 < nu < 1 for m = 0, and
    // m - 1 < nu <= m for m < 0. Every bound is an integer held exactly in double.
    const double m = static_cast<double>(r) + 1.0;
    if (m > 0.0) return m <= nu && nu < m + 1.0;
    if (m == 0.0) return -1.0 < nu && nu < 1.0;
    return m - 1.0 < nu && nu <= m;
}

void m_step(const double* esum, double nu, int r, int ngroup, double* bgnew, double* weval,
            double* wevec, double* wshift, double* wsq) {
    const Index lr = extent(r);
    const ConstMatrix s(esum, lr);
    Matrix next(bgnew, lr);
    const double groups = static_cast<double>(ngroup);

    if (flat_prior_branch(nu, r)) {
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) next(i, k) = s(i, k) / groups;
        }
        return;
    }

    const double d = (nu - static_cast<double>(r)) - 1.0;
    Matrix shift(wshift, lr);
    Matrix square(wsq, lr);
    for (Index k = 1; k <= r; ++k) {
        for (Index i = 1; i <= r; ++i) shift(i, k) = s(i, k);
        shift(k, k) = s(k, k) - groups;
    }
    multiply_square(square, as_const(shift), as_const(shift), r);
    const double c = (groups + d) * 4.0;
    for (Index k = 1; k <= r; ++k) {
        for (Index i = 1; i <= r; ++i) next(i, k) = s(i, k) * c + square(i, k);
    }
    linalg::symmetric_sqrt(bgnew, r, weval, wevec, wsq);
    for (Index k = 1; k <= r; ++k) {
        for (Index i = 1; i <= r; ++i) {
            next(i, k) = (next(i, k) + shift(i, k)) / ((groups + d) + (groups + d));
        }
    }
}

}  // namespace kavrel::model

extern "C" {

void mstep_(const double* esum, const double* nu, const int* nresp, const int* ngroup,
            double* bgnew, double* weval, double* wevec, double* wshift, double* wsq) {
    kavrel::model::m_step(esum, *nu, *nresp, *ngroup, bgnew, weval, wevec, wshift, wsq);
}

}  // extern "C"
