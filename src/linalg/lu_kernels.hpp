// The LU factorization, the one-column solve and the small inverse as templates on the order:
// N > 0 fixes the order at compile time (the loops have constant trip counts, unroll and keep
// their sums in registers), N = 0 takes it at run time. Both are the same source, so every
// element receives the same operations in the same order and the results are the same bits;
// only the loop control differs. lu.cpp's entry points dispatch small orders to a fixed N
// once per call (dispatch_order), and the model kernels do so once per routine.
#pragma once

#include <cmath>
#include <type_traits>
#include <utility>

#include "linalg/matrix_view.hpp"

namespace kavrel::linalg {

// 1.0e-20 as a single-precision constant, widened: the value that replaces a zero pivot.
inline constexpr double kSubstitutePivot = static_cast<double>(1.0e-20f);
static_assert(kSubstitutePivot == 9.999999682655225e-21);

// Orders up to this size are inverted all columns at once in a stack table.
inline constexpr int kBlockInverseOrder = 32;

// The largest order with a fixed-size instantiation.
inline constexpr int kFixedOrderMax = 8;

template <int N>
using OrderTag = std::integral_constant<int, N>;

// Calls f(OrderTag<n>{}) for 1 <= n <= kFixedOrderMax, else f(OrderTag<0>{}).
template <class F>
inline decltype(auto) dispatch_order(int n, F&& f) {
    switch (n) {
        case 1: return f(OrderTag<1>{});
        case 2: return f(OrderTag<2>{});
        case 3: return f(OrderTag<3>{});
        case 4: return f(OrderTag<4>{});
        case 5: return f(OrderTag<5>{});
        case 6: return f(OrderTag<6>{});
        case 7: return f(OrderTag<7>{});
        case 8: return f(OrderTag<8>{});
        default: return f(OrderTag<0>{});
    }
}

// The order: N when fixed, else the run-time n.
template <int N>
constexpr Index order(int n) {
    if constexpr (N > 0) {
        return N;
    } else {
        return n;
    }
}

namespace kernel {

// Column j of U above the diagonal and of L (before scaling) on and below it. Element (i, j)
// starts from its own value and subtracts a(i, k) a(k, j) for k = 1 .. min(i, j) - 1 in
// increasing k. Taking k outermost keeps that order for every element while the inner loops
// run down contiguous columns (a(k, j) is final once its own k - 1 terms are in); four
// consecutive k are applied together so that each element is loaded and stored once per four
// terms, the three rows at the top of such a block first, as they finalise a(k + 1.., j).
template <int N>
inline void update_column(Matrix a, Index n, Index j) {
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

// Crout factorization with implicit partial pivoting (see lu.cpp); scale_table has n entries.
template <int N>
inline void factor(Matrix a, int n_runtime, Pivots piv, double& parity, double* scale_table) {
    const Index n = order<N>(n_runtime);
    parity = 1.0;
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
        update_column<N>(a, n, j);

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

// Back substitution with U: row i from b(i), subtracting lu(i, j) b(j) for j = i + 1 .. n in
// increasing j, then divided by the pivot.
template <int N>
inline void back_substitute(ConstMatrix lu, int n_runtime, double* b_data) {
    const Index n = order<N>(n_runtime);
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
inline void solve_rowwise(ConstMatrix lu, int n, ConstPivots piv, double* b_data) {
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
    back_substitute<0>(lu, n, b_data);
}

// Forward and back substitution of one right-hand side b(1..n).
template <int N>
inline void solve(ConstMatrix lu, int n_runtime, ConstPivots piv, double* b_data) {
    const Index n = order<N>(n_runtime);
    // Interchange j only moves entries at or below row j, so with lu_factor's pivots
    // (piv(j) >= j) the interchanges can all be applied before the forward pass.
    for (Index i = 1; i <= n; ++i) {
        if (piv(i) < i) {
            solve_rowwise(lu, static_cast<int>(n), piv, b_data);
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
    back_substitute<N>(lu, static_cast<int>(n), b_data);
}

// A^-1 from the factors, every element formed exactly as solve would form it from the unit
// vectors (see lu.cpp). n <= kBlockInverseOrder.
template <int N>
inline void invert(ConstMatrix lu, int n_runtime, ConstPivots piv, Matrix inv) {
    const Index n = order<N>(n_runtime);
    constexpr Index kTable = N > 0 ? N : kBlockInverseOrder;
    // The interchanges carry unit vector c to row position(c). Sorting the columns by that
    // position turns the permuted identity into I itself: y = L^-1 then U^-1 y, with the
    // columns side by side in a row-major table so that every inner loop runs across
    // independent columns.
    int holder[kTable];             // holder[r]: which unit vector sits at row r + 1
    double y[kTable * kTable];      // y[(i - 1) n + (s - 1)]
    for (Index r = 0; r < n; ++r) holder[r] = static_cast<int>(r);
    for (Index i = 1; i <= n; ++i) std::swap(holder[i - 1], holder[piv(i) - 1]);
    for (Index i = 0; i < n * n; ++i) y[i] = 0.0;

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

}  // namespace kernel

// The same factorization and solves for L matrices of order N > 0 side by side, a[e][t] being
// element e (column-major) of lane t's matrix: every lane receives kernel::factor's and
// kernel::solve's operations in their order, so each lane's results are the bits the one-matrix
// kernels give it, while the loops over lanes vectorise. Each lane picks its own pivots; the
// interchanges are made lane by lane.
namespace lanes {

// kernel::factor of every lane: its LU factors in a, its interchanges (1-based, piv[j][t] >= j)
// in piv. The parity is not kept.
template <int N, int L>
inline void factor(double (*a)[L], int (*piv)[L]) {
    constexpr Index n = N;
    double scale[N][L];
    for (Index i = 0; i < n; ++i)
        for (int t = 0; t < L; ++t) scale[i][t] = 0.0;
    for (Index j = 0; j < n; ++j)
        for (Index i = 0; i < n; ++i)
            for (int t = 0; t < L; ++t) {
                const double magnitude = std::fabs(a[i + j * n][t]);
                scale[i][t] = magnitude > scale[i][t] ? magnitude : scale[i][t];
            }
    for (Index i = 0; i < n; ++i)
        for (int t = 0; t < L; ++t) scale[i][t] = 1.0 / scale[i][t];

    for (Index j = 0; j < n; ++j) {
        // Element (i, j) subtracts a(i, k) a(k, j) for k < min(i, j) in increasing k, as in
        // kernel::update_column; a(k, j) is final once its own terms are in.
        for (Index k = 0; k < j; ++k)
            for (Index i = k + 1; i < n; ++i)
                for (int t = 0; t < L; ++t) a[i + j * n][t] -= a[i + k * n][t] * a[k + j * n][t];

        // The last row with the largest score; NaN scores never compare.
        double best[L], pick[L];
        for (int t = 0; t < L; ++t) {
            best[t] = 0.0;
            pick[t] = static_cast<double>(j);
        }
        for (Index i = j; i < n; ++i)
            for (int t = 0; t < L; ++t) {
                const double score = scale[i][t] * std::fabs(a[i + j * n][t]);
                const bool wins = score >= best[t];
                best[t] = wins ? score : best[t];
                pick[t] = wins ? static_cast<double>(i) : pick[t];
            }
        for (int t = 0; t < L; ++t) {
            const Index p = static_cast<Index>(pick[t]);
            if (p > j && p < n) {  // p is a row in j..n - 1
                for (Index k = 0; k < n; ++k) std::swap(a[p + k * n][t], a[j + k * n][t]);
                scale[p][t] = scale[j][t];
            }
            piv[j][t] = static_cast<int>(p + 1);
        }

        for (int t = 0; t < L; ++t) a[j + j * n][t] = a[j + j * n][t] == 0.0 ? kSubstitutePivot : a[j + j * n][t];
        if (j + 1 < n) {
            double reciprocal[L];
            for (int t = 0; t < L; ++t) reciprocal[t] = 1.0 / a[j + j * n][t];
            for (Index i = j + 1; i < n; ++i)
                for (int t = 0; t < L; ++t) a[i + j * n][t] *= reciprocal[t];
        }
    }
}

// kernel::solve of columns 0 .. ncols - 1 of b (b[i + c N][t]) in every lane, with the factors
// and interchanges of lanes::factor: the interchanges, then the forward pass with no product
// while a column's permuted entries are still zero (a NaN counts as nonzero), then the back
// substitution, each row's terms in increasing index.
// ncols <= kMaxCols.
template <int N, int L, int kMaxCols>
inline void solve(const double (*lu)[L], const int (*piv)[L], double (*b)[L], Index ncols) {
    constexpr Index n = N;
    for (int t = 0; t < L; ++t)
        for (Index i = 0; i < n; ++i) {
            const Index p = piv[i][t] - 1;
            if (p > i && p < n)  // lanes::factor's interchanges take rows i..n - 1
                for (Index c = 0; c < ncols; ++c) std::swap(b[i + c * n][t], b[p + c * n][t]);
        }
    // first[c][t]: the first row whose permuted entry was nonzero, n while there was none.
    double first[kMaxCols > 0 ? kMaxCols : 1][L];
    for (Index c = 0; c < ncols; ++c)
        for (int t = 0; t < L; ++t) first[c][t] = static_cast<double>(n);
    for (Index i = 0; i < n; ++i) {
        for (Index k = 0; k < i; ++k)
            for (Index c = 0; c < ncols; ++c)
                for (int t = 0; t < L; ++t) {
                    const double term = lu[i + k * n][t] * b[k + c * n][t];
                    const double sum = b[i + c * n][t];
                    b[i + c * n][t] = static_cast<double>(k) >= first[c][t] ? sum - term : sum;
                }
        for (Index c = 0; c < ncols; ++c)
            for (int t = 0; t < L; ++t)
                first[c][t] = first[c][t] == static_cast<double>(n) && b[i + c * n][t] != 0.0
                                  ? static_cast<double>(i)
                                  : first[c][t];
    }
    for (Index i = n - 1; i >= 0; --i) {
        for (Index k = i + 1; k < n; ++k)
            for (Index c = 0; c < ncols; ++c)
                for (int t = 0; t < L; ++t) b[i + c * n][t] -= lu[i + k * n][t] * b[k + c * n][t];
        for (Index c = 0; c < ncols; ++c)
            for (int t = 0; t < L; ++t) b[i + c * n][t] = b[i + c * n][t] / lu[i + i * n][t];
    }
}

}  // namespace lanes
}  // namespace kavrel::linalg
