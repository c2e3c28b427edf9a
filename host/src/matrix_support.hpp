// Small helpers shared by the steps of the analysis: sizes, number formatting, and the plain
// matrix checks and products that the input checks and the summaries use.
#ifndef KAVREL_HOST_SRC_MATRIX_SUPPORT_HPP
#define KAVREL_HOST_SRC_MATRIX_SUPPORT_HPP

#include <cmath>
#include <cstddef>
#include <string>

namespace kavrel::host::detail {

// A non-negative count as a size (negative counts as 0).
inline std::size_t sz(long long n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

// x with 17 significant digits, for messages.
std::string str(double x);

// x with 3 significant digits (%.3g), for messages.
std::string fmt_short(double x);

// Plain Cholesky test of a symmetric matrix (column-major, order n): true when every pivot of
// the factorization is positive and finite.
bool is_positive_definite(const double* a, int n);

// Cholesky factor L (A = L L') written over the lower triangle of a symmetric n x n matrix
// (column-major; the strict upper triangle is not read). False, with a partly overwritten,
// as soon as a pivot is not positive and finite. N > 0 fixes n = N at compile time (the same
// operations in the same order, unrolled).
template <int N = 0>
inline bool cholesky_in_place(double* a, int order) {
    const int n = N > 0 ? N : order;
    for (int j = 0; j < n; ++j) {
        double d = a[j + j * n];
        for (int k = 0; k < j; ++k) d -= a[j + k * n] * a[j + k * n];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        const double ljj = std::sqrt(d);
        a[j + j * n] = ljj;
        for (int i = j + 1; i < n; ++i) {
            double s = a[i + j * n];
            for (int k = 0; k < j; ++k) s -= a[i + k * n] * a[j + k * n];
            a[i + j * n] = s / ljj;
        }
    }
    return true;
}

// Empty string when the r x r matrix is finite, symmetric (to a relative 1e-10) and positive
// definite; otherwise what is wrong with it.
std::string matrix_problem(const double* a, int r);

// out = R X R for r x r matrices: first T = R X, then T R, every sum from zero in increasing
// k. tmp is r x r scratch.
void sandwich(const double* root, const double* x, int r, double* out, double* tmp);

}  // namespace kavrel::host::detail

#endif  // KAVREL_HOST_SRC_MATRIX_SUPPORT_HPP
