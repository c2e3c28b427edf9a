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

// Column j of U above the diagonal and of L (before scaling) on and below it. Element (i, j)
// starts from its own value and subtracts a(i, k) a(k, j) for k = 1 .. min(i, j) - 1 in
// increasing k. Taking k outermost keeps that order for every element while the inner loops
// run down contiguous columns (a(k, j) is final once its own k - 1 terms are in); four
// consecutive k are applied together so that each element is loaded and stored once per four
// terms, the three rows at the top of such a block first, as they finalise a(k + 1.., j).
void update_column(Matrix a, int n, Index j) {
    double* __restrict cj = a.column(j);  // cj[i - 1] = a(i, j)
    Index k = 1;
    for (; k + 3 < j; k += 4) {
        const double* __restrict c0 = a.column(k);
        const double* __restrict c1 = a.column(k + 1);
        const double* __restrict c2 = a.column(k + 2);
        const double* __restrict c3 = a.column(k + 3);
        const double u0 = cj[k - 1];
        cj[k] -= c0[k] * u0;
        const double u1 = cj[k];
        cj[k + 1] -= c0[k + 1] * u0;
        cj[k + 1] -= c1[k + 1] * u1;
        const double u2 = cj[k + 1];
        cj[k + 2] -= c0[k + 2] * u0;
        cj[k + 2] -= c1[k + 2] * u1;
        cj[k + 2] -= c2[k + 2] * u2;
        const double u3 = cj[k + 2];
        for (Index i = k + 4; i <= n; ++i) {
            double x = cj[i - 1];
            x -= c0[i - 1] * u0;
            x -= c1[i - 1] * u1;
            x -= c2[i - 1] * u2;
            x -= c3[i - 1] * u3;
            cj[i - 1] = x;
        }
    }
    if (k + 1 < j) {  // two of the remaining k together, the same way
        const double* __restrict c0 = a.column(k);
        const double* __restrict c1 = a.column(k + 1);
        const double u0 = cj[k - 1];
        cj[k] -= c0[k] * u0;
        const double u1 = cj[k];
        for (Index i = k + 2; i <= n; ++i) {
            double x = cj[i - 1];
            x -= c0[i - 1] * u0;
            x -= c1[i - 1] * u1;
            cj[i - 1] = x;
        }
        k += 2;
    }
    for (; k < j; ++k) {
        const double ukj = cj[k - 1];
        const double* __restrict ck = a.column(k);
        for (Index i = k + 1; i <= n; ++i) cj[i - 1] -= ck[i - 1] * ukj;
    }
}

void factor_with_scale(Matrix a, int n, Pivots piv, double& parity, double* scale_table) {
    Vector scale(scale_table);
    // Largest magnitude of every row (a NaN never counts), gathered down the columns: a
    // maximum does not depend on the order in which it is taken.
    {
        double* __restrict big = scale_table;
        for (Index i = 0; i < n; ++i) big[i] = 0.0;
        for (Index j = 1; j <= n; ++j) {
            const double* __restrict column = a.column(j);
            for (Index i = 0; i < n; ++i) {
                const double magnitude = std::fabs(column[i]);
                big[i] = magnitude > big[i] ? magnitude : big[i];
            }
        }
        for (Index i = 0; i < n; ++i) big[i] = 1.0 / big[i];
    }

    for (Index j = 1; j <= n; ++j) {
        // Column j of U above the diagonal and of L (before scaling) on and below it. Element
        // (i, j) starts from its own value and subtracts a(i, k) a(k, j) for k = 1 .. min(i, j) - 1
        // in increasing k; taking k outermost keeps that order for every element while the
        // inner loop runs down contiguous columns (a(k, j) is final once k - 1 terms are in).
        update_column(a, n, j);

        // No interchange unless some candidate's score compares: rows that were zero on entry
        // (infinite scale, NaN score) or NaN entries never win, and p stays a row in j..n.
        Index p = j;
        double best = 0.0;
        for (Index i = j; i <= n; ++i) {
            const double score = scale(i) * std::fabs(a(i, j));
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
            double* __restrict below = a.column(j);  // below[i - 1] = a(i, j)
            for (Index i = j + 1; i <= n; ++i) below[i - 1] *= reciprocal;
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

namespace {

// Back substitution with U: row i from b(i), subtracting lu(i, j) b(j) for j = i + 1 .. n in
// increasing j, then divided by the pivot.
void back_substitute(ConstMatrix lu, int n, double* b_data) {
    Vector b(b_data);
    for (Index i = n; i >= 1; --i) {
        double sum = b(i);
        for (Index j = i + 1; j <= n; ++j) sum -= lu(i, j) * b(j);
        b(i) = sum / lu(i, i);
    }
}

// Substitution as it is usually written, one row at a time with the interchange of row i
// applied at step i. Used for pivot vectors that were not made by lu_factor (an entry below
// its own index), for which applying the interchanges first would not be the same.
void solve_rowwise(ConstMatrix lu, int n, ConstPivots piv, double* b_data) {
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
    back_substitute(lu, n, b_data);
}

}  // namespace

void lu_solve(ConstMatrix lu, int n, ConstPivots piv, double* b_data) {
    // Interchange j only moves entries at or below row j, so with lu_factor's pivots
    // (piv(j) >= j) the interchanges can all be applied before the forward pass.
    for (Index i = 1; i <= n; ++i) {
        if (piv(i) < i) {
            solve_rowwise(lu, n, piv, b_data);
            return;
        }
    }
    Vector b(b_data);
    Index first = 0;  // first row whose permuted right-hand side is nonzero (NaN included)
    for (Index i = 1; i <= n; ++i) {
        const Index p = piv(i);
        const double value = b(p);
        b(p) = b(i);
        b(i) = value;
        if (first == 0 && value != 0.0) first = i;
    }
    // Forward pass by columns: row i still receives lu(i, j) b(j) for j = first .. i - 1 in
    // increasing j, and the leading zeros contribute no terms at all.
    if (first != 0) {
        for (Index j = first; j < n; ++j) {
            const double bj = b(j);
            const double* column_j = lu.column(j);
            for (Index i = j + 1; i <= n; ++i) b_data[i - 1] -= column_j[i - 1] * bj;
        }
    }
    back_substitute(lu, n, b_data);
}

void invert_small(ConstMatrix lu, int n, ConstPivots piv, Matrix inv) {
    // The interchanges carry unit vector c to row position(c). Sorting the columns by that
    // position turns the permuted identity into I itself: y = L^-1 then U^-1 y, with the
    // columns side by side in a row-major table so that every inner loop runs across
    // independent columns.
    int holder[kBlockInverseOrder];    // holder[r]: which unit vector sits at row r + 1
    double y[kBlockInverseOrder * kBlockInverseOrder];  // y[(i - 1) n + (s - 1)]
    for (int r = 0; r < n; ++r) holder[r] = r;
    for (Index i = 1; i <= n; ++i) std::swap(holder[i - 1], holder[piv(i) - 1]);
    for (Index i = 0; i < Index{n} * n; ++i) y[i] = 0.0;

    // Forward pass. Column s starts with its first nonzero at row s, so row i receives
    // lu(i, j) y(j, s) for j = s .. i - 1 in increasing j, exactly the terms of the column
    // solve, and rows above s receive none (the column solve skips its leading zeros).
    for (Index i = 1; i <= n; ++i) {
        double* row_i = y + (i - 1) * n;
        row_i[i - 1] = 1.0;
        for (Index j = 1; j < i; ++j) {
            const double lij = lu(i, j);
            const double* row_j = y + (j - 1) * n;
            for (Index s = 0; s < j; ++s) row_i[s] -= lij * row_j[s];
        }
    }
    // Back substitution: row i subtracts lu(i, j) y(j, .) for j = i + 1 .. n in increasing j,
    // then is divided by the pivot.
    for (Index i = n; i >= 1; --i) {
        double* row_i = y + (i - 1) * n;
        for (Index j = i + 1; j <= n; ++j) {
            const double uij = lu(i, j);
            const double* row_j = y + (j - 1) * n;
            for (Index s = 0; s < n; ++s) row_i[s] -= uij * row_j[s];
        }
        const double pivot = lu(i, i);
        for (Index s = 0; s < n; ++s) row_i[s] /= pivot;
    }
    for (Index s = 1; s <= n; ++s) {
        double* column = inv.column(holder[s - 1] + 1);
        for (Index i = 1; i <= n; ++i) column[i - 1] = y[(i - 1) * n + (s - 1)];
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
