// The standardized design of one group, X~_j = R^-1 (I_r (x) x_j'), rebuilt from the
// covariates whenever a routine needs it instead of being stored for every group.
#pragma once

#include <bit>
#include <cstdint>

#include "linalg/lu_kernels.hpp"
#include "linalg/matrix_view.hpp"
#include "model/substitution.hpp"

namespace kavrel::model {

// The sizes every model routine reads: r (kR when kR > 0), q, p, J, and the extents of r and p.
struct ModelSizes {
    int r, q, p, groups;
    Index lr, lp;
};

template <int kR>
inline ModelSizes model_sizes(const int* nresp, const int* ncov, const int* ncoef,
                              const int* ngroup) {
    const int r = static_cast<int>(linalg::order<kR>(*nresp));
    return {r, *ncov, *ncoef, *ngroup, extent(r), extent(*ncoef)};
}

// Read-only view of a writable matrix.
inline ConstMatrix as_const(Matrix m) { return {m.data(), m.ld()}; }

// Writes X_j = I_r (x) x_j' into columns 1..p of des (leading dimension r): row i holds
// x(1..q) in columns (i-1)q+1 .. iq, every other element is zero. Columns beyond p are never
// written, so a p smaller than r*q cannot run past the caller's r x p array.
inline void place_design(Matrix des, const double* x, int r, int q, int p) {
    for (Index c = 1; c <= p; ++c) {
        for (Index i = 1; i <= r; ++i) des(i, c) = 0.0;
    }
    for (Index i = 1; i <= r; ++i) {
        for (Index k = 1; k <= q; ++k) {
            const Index c = (i - 1) * q + k;
            if (c > p) break;
            des(i, c) = x[k - 1];
        }
    }
}

// Standardizes the design in place: each of its p columns is solved with R's LU factors.
// kR > 0: r == kR, known at compile time.
template <int kR = 0>
inline void standardize_design(Matrix des, int r, int p, ConstMatrix root_lu,
                               ConstPivots root_piv) {
    solve_columns_of_order<kR>(root_lu, r, root_piv, des, p);
}

// True when group j (j > 1) has bit for bit the covariates of group j - 1. Its standardized
// design depends on nothing else, so the one just built for group j - 1 can be kept (with a
// single covariate that is an intercept, every group's design is the same).
inline bool repeats_previous_covariates(const double* xcov, int q, Index j) {
    if (j <= 1 || q <= 0) return false;
    const double* x = xcov + (j - 1) * static_cast<Index>(q);
    // Bit patterns, as a byte comparison would take them, without a library call per group.
    for (Index k = 0; k < q; ++k) {
        if (std::bit_cast<std::uint64_t>(x[k]) != std::bit_cast<std::uint64_t>(x[k - q])) {
            return false;
        }
    }
    return true;
}

// out(i, k) = init(i, k) + a(i, 1) b(1, k) + ... + a(i, inner) b(inner, k) for i, k = 1..r,
// the terms added one at a time in increasing m. With r fixed at compile time (kR > 0) the r
// sums of a column are kept side by side and advanced together, m by m, so that they
// vectorize across i; each element still receives its terms in the same order. out must not
// share storage with what init, a or b read.
template <int kR, class Init, class A, class B>
inline void accumulate_products(Matrix out, int r_runtime, Index inner, Init init, A a, B b) {
    const Index r = linalg::order<kR>(r_runtime);
    for (Index k = 1; k <= r; ++k) {
        if constexpr (kR > 0) {
            double sum[kR];
            for (Index i = 1; i <= kR; ++i) sum[i - 1] = init(i, k);
            for (Index m = 1; m <= inner; ++m) {
                const double bmk = b(m, k);
                for (Index i = 1; i <= kR; ++i) sum[i - 1] += a(i, m) * bmk;
            }
            for (Index i = 1; i <= kR; ++i) out(i, k) = sum[i - 1];
        } else {
            for (Index i = 1; i <= r; ++i) {
                double sum = init(i, k);
                for (Index m = 1; m <= inner; ++m) sum += a(i, m) * b(m, k);
                out(i, k) = sum;
            }
        }
    }
}

// Plain product out = a * b of r x r matrices (leading dimension r), each inner sum starting
// from zero and running over the middle index in increasing order. kR > 0: r == kR.
template <int kR = 0, class A, class B>
inline void multiply_square(Matrix out, A a, B b, int r) {
    accumulate_products<kR>(out, r, r, [](Index, Index) { return 0.0; }, a, b);
}

}  // namespace kavrel::model
