// Forward and back substitution of many right-hand sides with one set of LU factors.
//
// Each column gets exactly the arithmetic of the single-column solve (linalg::lu_solve): the
// row interchanges in order, no products in the forward pass while the column's permuted
// entries are still zero, and every row's sum taken in increasing index order. Only the loop
// nest differs: the columns of a block are advanced together, row by row, so each factor
// element is loaded once per block and the columns' independent sums overlap instead of
// forming one long dependency chain.
#pragma once

#include "linalg/matrix_view.hpp"

namespace kavrel::model {

inline constexpr Index kSolveBlock = 32;

// Solves A x = b for columns 1..ncols of b (leading dimension b.ld()) in place, with the
// factors lu (order n) and interchanges piv of linalg::lu_factor.
inline void solve_columns(ConstMatrix lu, int n, ConstPivots piv, Matrix b, Index ncols) {
    for (Index c0 = 1; c0 <= ncols; c0 += kSolveBlock) {
        const Index width = ncols - c0 + 1 < kSolveBlock ? ncols - c0 + 1 : kSolveBlock;
        double* col[kSolveBlock];
        // first[t]: the first row whose permuted entry was nonzero (a NaN counts as nonzero);
        // n + 1 while none has been, so that no product is formed for the column.
        Index first[kSolveBlock];
        for (Index t = 0; t < width; ++t) {
            col[t] = b.column(c0 + t) - 1;  // 1-based row access: col[t][i]
            first[t] = static_cast<Index>(n) + 1;
        }

        for (Index i = 1; i <= n; ++i) {
            const Index p = piv(i);
            for (Index t = 0; t < width; ++t) {
                const double s = col[t][p];
                col[t][p] = col[t][i];
                col[t][i] = s;
            }
            for (Index j = 1; j < i; ++j) {
                const double lij = lu(i, j);
                for (Index t = 0; t < width; ++t) {
                    if (j >= first[t]) col[t][i] -= lij * col[t][j];
                }
            }
            for (Index t = 0; t < width; ++t) {
                if (first[t] > n && col[t][i] != 0.0) first[t] = i;
                // NaN compares unequal to 0 and so starts the products, as in lu_solve.
            }
        }

        for (Index i = n; i >= 1; --i) {
            for (Index j = i + 1; j <= n; ++j) {
                const double uij = lu(i, j);
                for (Index t = 0; t < width; ++t) col[t][i] -= uij * col[t][j];
            }
            const double uii = lu(i, i);
            for (Index t = 0; t < width; ++t) col[t][i] = col[t][i] / uii;
        }
    }
}

}  // namespace kavrel::model
