// LU decomposition by Crout's method with implicit (scaled) partial pivoting, and the solves,
// inverse and log-determinant built on it.
//
// Each row is scaled by the reciprocal of its largest magnitude on entry; the pivot of column
// j is the candidate row i >= j with the largest scaled magnitude, ties going to the later row
// (the comparison is >=). An exactly zero pivot is replaced by a tiny value so that a singular
// matrix still yields factors. Every inner sum starts from the element's own value and
// subtracts the products one at a time in increasing index order.
#include "linalg/lu.hpp"

#include <cmath>
#include <memory>
#include <utility>

#include "kavrel/kavrel.h"

namespace kavrel::linalg {

namespace {

// Orders up to this size keep their row-scale table on the stack; larger orders take a heap
// buffer of exactly n entries instead of overrunning a fixed table.
constexpr int kStackOrder = KAVREL_MAX_STACK_ORDER;

void factor_with_scale(Matrix a, int n, Pivots piv, double& parity, double* scale_table) {
    Vector scale(scale_table);
    for (Index i = 1; i <= n; ++i) {
        double big = 0.0;
        for (Index j = 1; j <= n; ++j) {
            const double magnitude = std::fabs(a(i, j));
            if (magnitude > big) big = magnitude;
        }
        scale(i) = 1.0 / big;
    }

    for (Index j = 1; j <= n; ++j) {
        for (Index i = 1; i < j; ++i) {
            double sum = a(i, j);
            for (Index k = 1; k < i; ++k) sum -= a(i, k) * a(k, j);
            a(i, j) = sum;
        }

        // No interchange unless some candidate's score compares: rows that were zero on entry
        // (infinite scale, NaN score) or NaN entries never win, and p stays a row in j..n.
        Index p = j;
        double best = 0.0;
        for (Index i = j; i <= n; ++i) {
            double sum = a(i, j);
            for (Index k = 1; k < j; ++k) sum -= a(i, k) * a(k, j);
            a(i, j) = sum;
            const double score = scale(i) * std::fabs(sum);
            if (score >= best) {
                best = score;
                p = i;
            }
        }

        if (p != j) {
            for (Index k = 1; k <= n; ++k) std::swap(a(p, k), a(j, k));
            parity = -parity;
            scale(p) = scale(j);
        }
        piv(j) = static_cast<int>(p);

        if (a(j, j) == 0.0) a(j, j) = kSubstitutePivot;
        if (j < n) {
            const double reciprocal = 1.0 / a(j, j);
            for (Index i = j + 1; i <= n; ++i) a(i, j) *= reciprocal;
        }
    }
}

}  // namespace

void lu_factor(Matrix a, int n, Pivots piv, double& parity) {
    parity = 1.0;
    if (n < 1) return;
    if (n <= kStackOrder) {
        double scale[kStackOrder];
        factor_with_scale(a, n, piv, parity, scale);
    } else {
        const auto scale = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(n));
        factor_with_scale(a, n, piv, parity, scale.get());
    }
}

void lu_solve(ConstMatrix lu, int n, ConstPivots piv, double* b_data) {
    Vector b(b_data);
    Index first = 0;  // first row whose permuted right-hand side was nonzero
    for (Index i = 1; i <= n; ++i) {
        const Index p = piv(i);
        double sum = b(p);
        b(p) = b(i);
        if (first != 0) {
            for (Index j = first; j < i; ++j) sum -= lu(i, j) * b(j);
        } else if (sum != 0.0) {  // a NaN counts as nonzero
            first = i;
        }
        b(i) = sum;
    }
    for (Index i = n; i >= 1; --i) {
        double sum = b(i);
        for (Index j = i + 1; j <= n; ++j) sum -= lu(i, j) * b(j);
        b(i) = sum / lu(i, i);
    }
}

double lu_log_abs_det(ConstMatrix lu, int n) {
    double logdet = 0.0;
    for (Index j = 1; j <= n; ++j) logdet += std::log(std::fabs(lu(j, j)));
    return logdet;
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
    for (Index j = 1; j <= order; ++j) {
        for (Index i = 1; i <= order; ++i) inv(i, j) = 0.0;
        inv(j, j) = 1.0;
    }
    double parity;
    linalg::lu_factor(Matrix(a, lead), order, Pivots(piv), parity);
    *logdet = linalg::lu_log_abs_det(ConstMatrix(a, lead), order);
    for (Index j = 1; j <= order; ++j) {
        linalg::lu_solve(ConstMatrix(a, lead), order, ConstPivots(piv), inv.column(j));
    }
}

}  // extern "C"
