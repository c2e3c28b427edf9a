// Test support for the dense linear algebra: reference LAPACK prototypes, seeded random
// matrices and bit-level comparison of doubles.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "lapack.hpp"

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
