// Checks shared by the fuzz targets: a failed check aborts, which libFuzzer reports as a
// crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kavrel::fuzz {

[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "oracle failure: %s\n", what);
    std::abort();
}

inline void require(bool condition, const char* what) {
    if (!condition) fail(what);
}

// Bit-for-bit equality (NaNs with the same payload are equal, +0 and -0 are not).
template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Bit-for-bit equality where any two NaNs count as equal (which operand's payload a NaN
// result carries depends on the order of the operands, which no contract fixes).
inline bool same_value(double a, double b) { return (a != a && b != b) || same_bits(a, b); }

// c(i, j) = sum_k a(i, k) b(k, j) formed from 0 in increasing k: the order every product
// routine of the library documents, so its results must agree bit for bit.
inline void plain_product(const double* a, int lda, const double* b, int ldb, int nrow,
                          int ninner, int ncol, double* c, int ldc) {
    for (int j = 0; j < ncol; ++j) {
        for (int i = 0; i < nrow; ++i) {
            double sum = 0.0;
            for (int k = 0; k < ninner; ++k) {
                sum += a[std::size_t(i) + std::size_t(k) * lda] * b[std::size_t(k) + std::size_t(j) * ldb];
            }
            c[std::size_t(i) + std::size_t(j) * ldc] = sum;
        }
    }
}

}  // namespace kavrel::fuzz
