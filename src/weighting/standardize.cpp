// Standardization of the model data by the symmetric square root R = M^(1/2) of a given
// symmetric positive-definite matrix M:
//
//     y_j <- R^-1 y_j,    V_j <- R^-1 V_j' R^-1,
//
// with R from the cyclic Jacobi eigen-decomposition (R = V diag(sqrt(lambda)) V') and every
// product by R^-1 done by LU substitution with R's factors: the left product by solving the
// columns of V_j, the right product by transposing and solving the columns again. No inverse
// of R is formed. R and its factors are returned for the likelihood and weighting routines.
#include <cstring>

#include "kavrel/kavrel.h"
#include "weighting/weighting.hpp"
#include "linalg/jacobi.hpp"
#include "linalg/lu.hpp"
#include "linalg/matrix_view.hpp"

namespace kavrel::weighting {

namespace {

// Transposes rows and columns 1..n of a in place.
void transpose_in_place(Matrix a, int n) {
    for (Index c = 2; c <= n; ++c) {
        for (Index i = 1; i < c; ++i) {
            const double upper = a(i, c);
            a(i, c) = a(c, i);
            a(c, i) = upper;
        }
    }
}

// Solves columns 1..n of a (leading dimension n) with the factors of R.
void solve_columns(Matrix a, int n, ConstMatrix root_lu, ConstPivots root_piv) {
    for (Index c = 1; c <= n; ++c) linalg::lu_solve(root_lu, n, root_piv, a.column(c));
}

}  // namespace

void standardize(double* yobs, double* vsamp, double* stdmat, int r, int ngroup, double* wvec,
                 double* wmat, double* stdroot, int* stdpiv) {
    // R replaces M in stdmat; stdroot serves as the eigenvector scratch of the square root
    // and receives R itself afterwards.
    linalg::symmetric_sqrt(stdmat, r, wvec, stdroot, wmat);
    const std::size_t square = r > 0 ? static_cast<std::size_t>(r) * static_cast<std::size_t>(r) : 0;
    if (square > 0) std::memcpy(stdroot, stdmat, square * sizeof(double));

    double parity;
    linalg::lu_factor(Matrix(stdmat, r), r, Pivots(stdpiv), parity);
    const ConstMatrix root_lu(stdmat, r);
    const ConstPivots root_piv(stdpiv);

    const Matrix y(yobs, r);
    const Stack v(vsamp, r, r);
    const Matrix work(wmat, r);
    for (Index j = 1; j <= ngroup && r > 0; ++j) {
        std::memcpy(wvec, y.column(j), static_cast<std::size_t>(r) * sizeof(double));
        std::memcpy(wmat, v.slab(j).data(), square * sizeof(double));

        linalg::lu_solve(root_lu, r, root_piv, wvec);
        solve_columns(work, r, root_lu, root_piv);  // R^-1 V_j
        transpose_in_place(work, r);                // (R^-1 V_j)' = V_j' R^-1
        solve_columns(work, r, root_lu, root_piv);  // R^-1 V_j' R^-1

        std::memcpy(y.column(j), wvec, static_cast<std::size_t>(r) * sizeof(double));
        std::memcpy(v.slab(j).data(), wmat, square * sizeof(double));
    }
}

}  // namespace kavrel::weighting

extern "C" void standardize_(double* yobs, double* vsamp, double* stdmat, const int* nresp,
                             const int* ngroup, double* wvec, double* wmat, double* stdroot,
                             int* stdpiv) {
    kavrel::weighting::standardize(yobs, vsamp, stdmat, *nresp, *ngroup, wvec, wmat, stdroot,
                                   stdpiv);
}
