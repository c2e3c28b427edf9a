// LU factorization, solves and inverse: the library's only dense solvers.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>

#include "kavrel/kavrel.h"
#include "linalg/lu_kernels.hpp"
#include "linalg/matrix_view.hpp"

namespace kavrel::linalg {

// Crout factorization of rows and columns 1..n of a with implicit partial pivoting.
// Writes the LU form into a, the interchanges into piv(1..n) and the parity.
// Orders 1..kFixedOrderMax take the fixed-size kernel, every other the run-time one.
void lu_factor(Matrix a, int n, Pivots piv, double& parity);

// Orders up to this size keep their row-scale table on the stack; larger orders take a heap
// buffer of exactly n entries instead of overrunning a fixed table.
inline constexpr int kStackOrder = KAVREL_MAX_STACK_ORDER;

// The same factorization by the run-time-order kernel alone, for every n.
inline void lu_factor_any_order(Matrix a, int n, Pivots piv, double& parity) {
    parity = 1.0;
    if (n < 1) return;
    if (n <= kStackOrder) {
        double scale[kStackOrder];
        kernel::factor<0>(a, n, piv, parity, scale);
    } else {
        const auto scale = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(n));
        kernel::factor<0>(a, n, piv, parity, scale.get());
    }
}

// Forward and back substitution of one right-hand side b(1..n) with the factors.
void lu_solve(ConstMatrix lu, int n, ConstPivots piv, double* b);

// Writes A^-1 into rows and columns 1..n of inv from lu_factor's factors and pivots of A, with
// every element formed exactly as lu_solve would form it from the unit vectors. n <= 32.
void invert_small(ConstMatrix lu, int n, ConstPivots piv, Matrix inv);

// lu_factor and lu_solve for a caller whose order is fixed at compile time (N > 0, n == N):
// the fixed-size kernels inline, without the dispatch. N = 0: the run-time-order kernels.
template <int N>
inline void lu_factor_of_order(Matrix a, int n, Pivots piv, double& parity) {
    if constexpr (N > 0) {
        double scale[N];
        kernel::factor<N>(a, n, piv, parity, scale);
    } else {
        lu_factor_any_order(a, n, piv, parity);
    }
}

template <int N>
inline void lu_solve_of_order(ConstMatrix lu, int n, ConstPivots piv, double* b) {
    if constexpr (N > 0) {
        kernel::solve<N>(lu, n, piv, b);
    } else {
        kernel::solve<0>(lu, n, piv, b);
    }
}

// Sum of ln|u_jj| over the diagonal of the factors, from 0 in order j = 1..n.
inline double lu_log_abs_det(ConstMatrix lu, int n) {
    double logdet = 0.0;
    for (Index j = 1; j <= n; ++j) logdet += std::log(std::fabs(lu(j, j)));
    return logdet;
}

}  // namespace kavrel::linalg
