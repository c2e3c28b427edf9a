// Forward and back substitution of many right-hand sides with one set of LU factors.
//
// Each column gets exactly the arithmetic of the single-column solve (linalg::lu_solve): the
// row interchanges in order, no products in the forward pass while the column's permuted
// entries are still zero, and every row's sum taken in increasing index order. Only the loop
// nest differs: the columns of a block are advanced together, row by row, so each factor
// element is loaded once per block and the columns' independent sums overlap instead of
// forming one long dependency chain. With the order fixed at compile time (kOrder > 0) the
// loops over rows have constant trip counts; the operations are the same.
#pragma once

#include "linalg/lu_kernels.hpp"
#include "linalg/matrix_view.hpp"

namespace kavrel::model {

inline constexpr Index kSolveBlock = 8;
static_assert(kSolveBlock <= linalg::kFixedOrderMax);

// One block of `width` columns (col[t] is the first element of column t, so row i is
// col[t][i - 1]). With a width fixed at compile time the block's running sums stay in
// registers across a row.
template <Index kWidth, int kOrder>
inline void solve_block(ConstMatrix lu, int n_runtime, ConstPivots piv, double* const* col,
                        Index width) {
    if constexpr (kWidth > 0) width = kWidth;
    const Index n = linalg::order<kOrder>(n_runtime);
    // first[t]: the first row whose permuted entry was nonzero (a NaN counts as nonzero);
    // n + 1 while none has been, so that no product is formed for the column.
    Index first[kSolveBlock];
    double sum[kSolveBlock];
    for (Index t = 0; t < width; ++t) first[t] = n + 1;

    for (Index i = 1; i <= n; ++i) {
        const Index p = piv(i);
        for (Index t = 0; t < width; ++t) {
            sum[t] = col[t][p - 1];
            col[t][p - 1] = col[t][i - 1];
        }
        for (Index j = 1; j < i; ++j) {
            const double lij = lu(i, j);
            for (Index t = 0; t < width; ++t) {
                const double term = lij * col[t][j - 1];
                sum[t] = j >= first[t] ? sum[t] - term : sum[t];
            }
        }
        for (Index t = 0; t < width; ++t) {
            col[t][i - 1] = sum[t];
            if (first[t] > n && sum[t] != 0.0) first[t] = i;  // NaN != 0 starts the products
        }
    }

    for (Index i = n; i >= 1; --i) {
        for (Index t = 0; t < width; ++t) sum[t] = col[t][i - 1];
        for (Index j = i + 1; j <= n; ++j) {
            const double uij = lu(i, j);
            for (Index t = 0; t < width; ++t) sum[t] -= uij * col[t][j - 1];
        }
        const double uii = lu(i, i);
        for (Index t = 0; t < width; ++t) col[t][i - 1] = sum[t] / uii;
    }
}

// Solves A x = b for columns 1..ncols of b (leading dimension b.ld()) in place, with the
// factors lu (order n) and interchanges piv of linalg::lu_factor. kOrder > 0: n == kOrder.
template <int kOrder>
inline void solve_columns_of_order(ConstMatrix lu, int n, ConstPivots piv, Matrix b,
                                   Index ncols) {
    if (n < 1) return;  // nothing to solve; empty arrays may be null
    double* col[kSolveBlock];
    for (Index c0 = 1; c0 <= ncols; c0 += kSolveBlock) {
        const Index width = ncols - c0 + 1 < kSolveBlock ? ncols - c0 + 1 : kSolveBlock;
        for (Index t = 0; t < width; ++t) col[t] = b.column(c0 + t);
        // Every width of a block (1 .. kSolveBlock) has its own fixed-size instantiation.
        linalg::dispatch_order(static_cast<int>(width), [&]<int kWidth>(linalg::OrderTag<kWidth>) {
            solve_block<kWidth, kOrder>(lu, n, piv, col, width);
        });
    }
}

inline void solve_columns(ConstMatrix lu, int n, ConstPivots piv, Matrix b, Index ncols) {
    solve_columns_of_order<0>(lu, n, piv, b, ncols);
}

}  // namespace kavrel::model
