// LU decomposition by Crout's method with implicit (scaled) partial pivoting, and the solves,
// inverse and log-determinant built on it.
//
// Each row is scaled by the reciprocal of its largest magnitude on entry; the pivot of column
// j is the candidate row i >= j with the largest scaled magnitude, ties going to the later row
// (the comparison is >=). An exactly zero pivot is replaced by a tiny value so that a singular
// matrix still yields factors. Every inner sum starts from the element's own value and
// subtracts the products one at a time in increasing index order.
#include "linalg/lu.hpp"

#include "kavrel/kavrel.h"

namespace kavrel::linalg {

void lu_factor(Matrix a, int n, Pivots piv, double& parity) {
    dispatch_order(n, [&]<int N>(OrderTag<N>) { lu_factor_of_order<N>(a, n, piv, parity); });
}

void lu_solve(ConstMatrix lu, int n, ConstPivots piv, double* b_data) {
    dispatch_order(n, [&]<int N>(OrderTag<N>) { kernel::solve<N>(lu, n, piv, b_data); });
}

void invert_small(ConstMatrix lu, int n, ConstPivots piv, Matrix inv) {
    dispatch_order(n, [&]<int N>(OrderTag<N>) { kernel::invert<N>(lu, n, piv, inv); });
}

}  // namespace kavrel::linalg

using namespace kavrel;

extern "C" {

void ludcmp_(double* a, const int* n, const int* ld, int* piv, double* parity) {
    linalg::lu_factor(Matrix(a, *ld), *n, Pivots(piv), *parity);
}

void lubksb_(const double* a, const int* n, const int* ld, const int* piv, double* b) {
    linalg::lu_solve(ConstMatrix(a, *ld), *n, ConstPivots(piv), b);
}

void solve_(double* a, double* b, const int* n, const int* ld, const int* nrhs,
            const int* /*ncolb: never read*/, int* piv) {
    const int order = *n;
    const Index lead = *ld;
    double parity;
    linalg::lu_factor(Matrix(a, lead), order, Pivots(piv), parity);
    const int columns = *nrhs;
    for (Index c = 1; c <= columns; ++c) {
        linalg::lu_solve(ConstMatrix(a, lead), order, ConstPivots(piv), b + (c - 1) * lead);
    }
}

void inverse_(double* a, const int* n, const int* ld, double* ainv, int* piv, double* logdet) {
    const int order = *n;
    const Index lead = *ld;
    Matrix inv(ainv, lead);
    double parity;
    linalg::lu_factor(Matrix(a, lead), order, Pivots(piv), parity);
    *logdet = linalg::lu_log_abs_det(ConstMatrix(a, lead), order);
    if (order <= linalg::kBlockInverseOrder) {
        linalg::invert_small(ConstMatrix(a, lead), order, ConstPivots(piv), inv);
        return;
    }
    for (Index j = 1; j <= order; ++j) {
        for (Index i = 1; i <= order; ++i) inv(i, j) = 0.0;
        inv(j, j) = 1.0;
    }
    for (Index j = 1; j <= order; ++j) {
        linalg::lu_solve(ConstMatrix(a, lead), order, ConstPivots(piv), inv.column(j));
    }
}

}  // extern "C"
