// Symmetric eigen-decomposition (cyclic Jacobi) and the symmetric square root built on it.
#pragma once

#include "linalg/matrix_view.hpp"

namespace kavrel::linalg {

// Cyclic Jacobi eigen-decomposition of the symmetric matrix whose diagonal and strict upper
// triangle are rows/columns 1..n of a (leading dimension of a and evec: a.ld(), evec.ld()).
// Returns the number of rotations.
int jacobi_eigen(Matrix a, int n, double* eval, Matrix evec);

// Replaces the n x n matrix a (leading dimension n) by V diag(sqrt(eval)) V'.
// eval (n), evec (n x n) and work (n x n) are written as the exported square root writes them.
void symmetric_sqrt(double* a, int n, double* eval, double* evec, double* work);

}  // namespace kavrel::linalg
