// Test support for the dense linear algebra: reference LAPACK prototypes, seeded random
// matrices and bit-level comparison of doubles.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// Reference LAPACK (Fortran calling convention; trailing hidden lengths of character
// arguments).
extern "C" {
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);
void dgetrs_(const char* trans, const int* n, const int* nrhs, const double* a, const int* lda,
             const int* ipiv, double* b, const int* ldb, int* info, std::size_t trans_len);
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work,
             const int* lwork, int* info);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
            double* w, double* work, const int* lwork, int* info, std::size_t jobz_len,
            std::size_t uplo_len);
}

namespace kavrel::test {

inline std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Column-major n x n matrix with entries uniform on [-1, 1].
inline std::vector<double> random_matrix(int rows, int cols, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    std::vector<double> m(static_cast<std::size_t>(rows) * cols);
    for (double& x : m) x = entry(rng);
    return m;
}

// Random matrix made well conditioned by a dominant diagonal of either sign.
inline std::vector<double> well_conditioned(int n, std::mt19937_64& rng) {
    std::vector<double> m = random_matrix(n, n, rng);
    for (int i = 0; i < n; ++i) m[i + static_cast<std::size_t>(i) * n] += (i % 2 ? -1.0 : 1.0) * n;
    return m;
}

// Random symmetric matrix (both triangles filled).
inline std::vector<double> random_symmetric(int n, std::mt19937_64& rng) {
    std::vector<double> m = random_matrix(n, n, rng);
    for (int j = 0; j < n; ++j) {
        for (int i = j + 1; i < n; ++i) m[i + static_cast<std::size_t>(j) * n] = m[j + static_cast<std::size_t>(i) * n];
    }
    return m;
}

}  // namespace kavrel::test
