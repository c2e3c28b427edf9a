// LU factorization, solves and inverse: the library's only dense solvers.
#pragma once

#include "linalg/matrix_view.hpp"

namespace kavrel::linalg {

// 1.0e-20 as a single-precision constant, widened: the value that replaces a zero pivot.
inline constexpr double kSubstitutePivot = static_cast<double>(1.0e-20f);
static_assert(kSubstitutePivot == 9.999999682655225e-21);

// Crout factorization of rows and columns 1..n of a with implicit partial pivoting.
// Writes the LU form into a, the interchanges into piv(1..n) and the parity.
void lu_factor(Matrix a, int n, Pivots piv, double& parity);

// Forward and back substitution of one right-hand side b(1..n) with the factors.
void lu_solve(ConstMatrix lu, int n, ConstPivots piv, double* b);

// Orders up to this size are inverted by invert_small, all columns at once in a stack table.
inline constexpr int kBlockInverseOrder = 32;

// Writes A^-1 into rows and columns 1..n of inv from lu_factor's factors and pivots of A, with
// every element formed exactly as lu_solve would form it from the unit vectors. n <= 32.
void invert_small(ConstMatrix lu, int n, ConstPivots piv, Matrix inv);

// Sum of ln|u_jj| over the diagonal of the factors, from 0 in order j = 1..n.
double lu_log_abs_det(ConstMatrix lu, int n);

}  // namespace kavrel::linalg
