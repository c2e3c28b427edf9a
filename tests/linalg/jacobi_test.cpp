// Symmetric eigen-decomposition (jacobid_) and symmetric square root (rtmat_): worked
// examples with exact values, degenerate orders, what is and is not touched, a bit-level
// comparison with the plain form of the algorithm, and accuracy against LAPACK's dsyev.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kavrel/kavrel.h"
#include "linalg/reference.hpp"

namespace {

using kavrel::test::bits;
using Vec = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCanary = -12345.678;

// The plain form of the cyclic Jacobi method, written directly from its textbook description
// on 0-based arrays (leading dimension n). It is the bit-level reference for jacobid_.
int plain_jacobi(Vec& a, int n, Vec& d, Vec& v) {
    auto A = [&](int i, int j) -> double& { return a[i + j * n]; };
    auto V = [&](int i, int j) -> double& { return v[i + j * n]; };
    d.assign(n, 0.0);
    v.assign(static_cast<std::size_t>(n) * n, 0.0);
    Vec b(n), z(n, 0.0);
    for (int p = 0; p < n; ++p) {
        V(p, p) = 1.0;
        d[p] = b[p] = A(p, p);
    }
    int nrot = 0;
    for (int i = 1; i <= 50; ++i) {
        if (n <= 1) return nrot;
        double sm = 0.0;
        for (int p = 0; p < n - 1; ++p)
            for (int q = p + 1; q < n; ++q) sm = sm + std::fabs(A(p, q));
        if (sm == 0.0) return nrot;
        const double tresh = i < 4 ? 0.20000000298023224 * sm / (n * n) : 0.0;
        for (int p = 0; p < n - 1; ++p) {
            for (int q = p + 1; q < n; ++q) {
                const double g = 100.0 * std::fabs(A(p, q));
                if (i > 4 && std::fabs(d[p]) + g == std::fabs(d[p]) &&
                    std::fabs(d[q]) + g == std::fabs(d[q])) {
                    A(p, q) = 0.0;
                } else if (std::fabs(A(p, q)) > tresh) {
                    double h = d[q] - d[p];
                    double t;
                    if (std::fabs(h) + g == std::fabs(h)) {
                        t = A(p, q) / h;
                    } else {
                        const double theta = 0.5 * h / A(p, q);
                        t = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
                        if (theta < 0.0) t = -t;
                    }
                    const double c = 1.0 / std::sqrt(1.0 + t * t);
                    const double s = t * c;
                    const double tau = s / (1.0 + c);
                    h = t * A(p, q);
                    z[p] = z[p] - h;
                    z[q] = z[q] + h;
                    d[p] = d[p] - h;
                    d[q] = d[q] + h;
                    A(p, q) = 0.0;
                    auto rot = [&](double& x, double& y) {
                        const double gx = x, hy = y;
                        x = gx - s * (hy + gx * tau);
                        y = hy + s * (gx - hy * tau);
                    };
                    for (int j = 0; j < p; ++j) rot(A(j, p), A(j, q));
                    for (int j = p + 1; j < q; ++j) rot(A(p, j), A(j, q));
                    for (int j = q + 1; j < n; ++j) rot(A(p, j), A(q, j));
                    for (int j = 0; j < n; ++j) rot(V(j, p), V(j, q));
                    ++nrot;
                }
            }
        }
        for (int p = 0; p < n; ++p) {
            b[p] = b[p] + z[p];
            d[p] = b[p];
            z[p] = 0.0;
        }
    }
    return nrot;
}

// The plain form of the square root: full products from zero, row by row, after the plain
// eigen-decomposition.
void plain_sqrt(Vec& a, int n, Vec& d, Vec& e, Vec& w) {
    Vec v;
    plain_jacobi(a, n, d, v);
    e = v;
    w.assign(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) a[i + j * n] = 0.0;
        a[i + i * n] = std::sqrt(d[i]);
    }
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
            double s = 0.0;
            for (int m = 0; m < n; ++m) s = s + e[j + m * n] * a[m + k * n];
            w[j + k * n] = s;
        }
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) std::swap(e[i + j * n], e[j + i * n]);
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k) {
            double s = 0.0;
            for (int m = 0; m < n; ++m) s = s + w[j + m * n] * e[m + k * n];
            a[j + k * n] = s;
        }
}

// Bit equality, with any NaN matching any NaN.
void expect_same_bits(const Vec& got, const Vec& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        EXPECT_EQ(bits(got[i]), bits(want[i]))
            << what << "[" << i << "] = " << got[i] << ", want " << want[i];
    }
}

double max_abs(const Vec& m) {
    double big = 0.0;
    for (double x : m) big = std::max(big, std::fabs(x));
    return big;
}

// Column-major product of n x n matrices.
Vec multiply(const Vec& x, const Vec& y, int n) {
    Vec r(static_cast<std::size_t>(n) * n, 0.0);
    for (int j = 0; j < n; ++j)
        for (int m = 0; m < n; ++m)
            for (int i = 0; i < n; ++i) r[i + j * n] += x[i + m * n] * y[m + j * n];
    return r;
}

TEST(Jacobi, OrderZeroSetsOnlyTheRotationCount) {
    const int n = 0;
    Vec a{kCanary}, eval{kCanary}, evec{kCanary}, work{kCanary};
    int nrot = -7;
    jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);
    EXPECT_EQ(nrot, 0);
    EXPECT_EQ(a[0], kCanary);
    EXPECT_EQ(eval[0], kCanary);
    EXPECT_EQ(evec[0], kCanary);

    rtmat_(a.data(), &n, eval.data(), evec.data(), work.data());
    EXPECT_EQ(a[0], kCanary);
    EXPECT_EQ(eval[0], kCanary);
    EXPECT_EQ(evec[0], kCanary);
    EXPECT_EQ(work[0], kCanary);
}

TEST(Jacobi, OrderOne) {
    const int n = 1;
    Vec a{6.25}, eval{kCanary}, evec{kCanary}, work{kCanary};
    int nrot = -7;
    jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);
    EXPECT_EQ(nrot, 0);
    EXPECT_EQ(eval[0], 6.25);
    EXPECT_EQ(evec[0], 1.0);
    EXPECT_EQ(a[0], 6.25);

    rtmat_(a.data(), &n, eval.data(), evec.data(), work.data());
    EXPECT_EQ(a[0], 2.5);
    EXPECT_EQ(eval[0], 6.25);
    EXPECT_EQ(evec[0], 1.0);
    EXPECT_EQ(work[0], 2.5);
}

// A diagonal matrix needs no sweep: eigenvalues in input order, identity eigenvectors, and
// rtmat_ takes element-wise square roots (exactly, since every other product term is zero).
TEST(Jacobi, DiagonalMatrixNeedsNoRotation) {
    const int n = 3;
    const Vec diagonal{9.0, 2.0, 0.25};
    Vec a(9, 0.0);
    for (int i = 0; i < n; ++i) a[i + 3 * i] = diagonal[i];
    a[1] = a[2] = a[5] = kCanary;  // lower triangle: never read
    Vec eval(n), evec(9, kCanary), work(9);
    int nrot = -7;
    jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);
    EXPECT_EQ(nrot, 0);
    EXPECT_EQ(eval, diagonal);
    EXPECT_EQ(evec, (Vec{1, 0, 0, 0, 1, 0, 0, 0, 1}));

    rtmat_(a.data(), &n, eval.data(), evec.data(), work.data());
    EXPECT_EQ(a, (Vec{3, 0, 0, 0, std::sqrt(2.0), 0, 0, 0, 0.5}));
}

// [[2, 1], [1, 2]]: one rotation with theta = 0, t = 1, giving eval = (1, 3) in that order.
TEST(Jacobi, TwoByTwoWorkedExample) {
    const int n = 2;
    Vec a{2.0, kCanary, 1.0, 2.0};
    Vec eval(2), evec(4);
    int nrot = -7;
    jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);
    EXPECT_EQ(nrot, 1);
    EXPECT_EQ(eval, (Vec{1.0, 3.0}));
    const double c = 1.0 / std::sqrt(2.0);
    EXPECT_NEAR(evec[0], c, 2.3e-16);
    EXPECT_NEAR(evec[1], -c, 2.3e-16);
    EXPECT_NEAR(evec[2], c, 2.3e-16);
    EXPECT_NEAR(evec[3], c, 2.3e-16);
    EXPECT_EQ(a, (Vec{2.0, kCanary, 0.0, 2.0}));  // reduced upper, diagonal and lower kept

    Vec root{2.0, 1.0, 1.0, 2.0}, work(4);
    rtmat_(root.data(), &n, eval.data(), evec.data(), work.data());
    const double r3 = std::sqrt(3.0);
    EXPECT_NEAR(root[0], (1 + r3) / 2, 1e-15);
    EXPECT_NEAR(root[1], (r3 - 1) / 2, 1e-15);
    EXPECT_NEAR(root[2], (r3 - 1) / 2, 1e-15);
    EXPECT_NEAR(root[3], (1 + r3) / 2, 1e-15);
    const Vec square = multiply(root, root, n);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(square[i], (Vec{2, 1, 1, 2})[i], 1e-15);
    EXPECT_EQ(eval, (Vec{1.0, 3.0}));
    // evec is the transpose of the eigenvector matrix; work = V*diag(sqrt(eval)).
    EXPECT_NEAR(evec[1], c, 2.3e-16);
    EXPECT_NEAR(evec[2], -c, 2.3e-16);
    EXPECT_NEAR(work[1], -c, 2.3e-16);
    EXPECT_NEAR(work[2], c * r3, 1e-15);
}

// An indefinite input has a negative eigenvalue, whose square root is NaN: the whole result
// is NaN, and nothing fails.
TEST(Jacobi, IndefiniteInputGivesAllNaNRoot) {
    const int n = 2;
    Vec a{1.0, 2.0, 2.0, 1.0}, eval(2), evec(4), work(4);
    rtmat_(a.data(), &n, eval.data(), evec.data(), work.data());
    EXPECT_EQ(eval, (Vec{-1.0, 3.0}));
    for (double x : a) EXPECT_TRUE(std::isnan(x));
}

// The lower triangle may hold anything: results do not depend on it and it is left as it
// was. With ld > n the rows n+1..ld of a and evec are neither read nor written.
TEST(Jacobi, ReadsOnlyTheUpperTriangleOfTheLeadingBlock) {
    std::mt19937_64 rng(11);
    const int n = 7, ld = 10;
    const Vec sym = kavrel::test::random_symmetric(n, rng);

    Vec tight = sym, eval_tight(n), evec_tight(n * n);
    int nrot_tight = 0;
    jacobid_(tight.data(), &n, &n, eval_tight.data(), evec_tight.data(), &nrot_tight);

    Vec wide(ld * n, kCanary), eval_wide(n), evec_wide(ld * n, kCanary);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) wide[i + j * ld] = i > j ? kNaN : sym[i + j * n];
    int nrot_wide = 0;
    jacobid_(wide.data(), &n, &ld, eval_wide.data(), evec_wide.data(), &nrot_wide);

    EXPECT_EQ(nrot_wide, nrot_tight);
    expect_same_bits(eval_wide, eval_tight, "eval");
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < ld; ++i) {
            const double got_a = wide[i + j * ld], got_v = evec_wide[i + j * ld];
            if (i >= n) {
                EXPECT_EQ(got_a, kCanary);
                EXPECT_EQ(got_v, kCanary);
                continue;
            }
            EXPECT_EQ(bits(got_v), bits(evec_tight[i + j * n]));
            if (i > j) EXPECT_TRUE(std::isnan(got_a)) << "lower triangle changed";
            else if (i == j) EXPECT_EQ(got_a, sym[i + j * n]) << "diagonal changed";
            else EXPECT_EQ(bits(got_a), bits(tight[i + j * n]));
        }
    }
}

// jacobid_ and rtmat_ agree bit for bit with the plain form of the algorithm, over random
// matrices and over inputs with ties, exact zero eigenvalues and non-finite entries.
TEST(Jacobi, MatchesPlainFormBitForBit) {
    std::mt19937_64 rng(2024);
    std::vector<std::pair<int, Vec>> cases;
    for (int n = 1; n <= 24; ++n) cases.emplace_back(n, kavrel::test::random_symmetric(n, rng));
    cases.emplace_back(2, Vec{1, 1, 1, 1});                    // eigenvalue exactly 0
    cases.emplace_back(3, Vec{1, 1, 1, 1, 1, 1, 1, 1, 1});     // repeated eigenvalue 0
    cases.emplace_back(3, Vec{1, 0, 0, 1, kNaN, 0, 0, 0, 4});  // NaN spreads into two columns
    cases.emplace_back(2, Vec{1, 0, HUGE_VAL, 1});             // infinite element
    {
        // a(1, 2) lies between 0.2*sm/9 and the first sweep's threshold with the
        // single-precision 0.2, so it must be left for a later sweep.
        const double x = 0x1.745d1745d1ce7p-5;
        cases.emplace_back(3, Vec{1, x, 1, x, 2, 1, 1, 1, 3});
    }
    {
        // Strongly graded diagonal: some rotations take t = a(p, q)/h, and late sweeps drop
        // negligible elements without rotating.
        const int n = 12;
        Vec g = kavrel::test::random_symmetric(n, rng);
        for (int i = 0; i < n; ++i) g[i + i * n] = std::ldexp(1.0, 6 * i);
        cases.emplace_back(n, g);
    }

    for (const auto& [n, input] : cases) {
        SCOPED_TRACE(::testing::Message() << "order " << n << ", first entry " << input[0]);
        Vec want_a = input, want_d, want_v;
        const int want_nrot = plain_jacobi(want_a, n, want_d, want_v);
        Vec a = input, d(n), v(static_cast<std::size_t>(n) * n);
        int nrot = -1;
        jacobid_(a.data(), &n, &n, d.data(), v.data(), &nrot);
        EXPECT_EQ(nrot, want_nrot);
        expect_same_bits(d, want_d, "eval");
        expect_same_bits(v, want_v, "evec");
        expect_same_bits(a, want_a, "a");

        Vec root_want = input, rd, re, rw;
        plain_sqrt(root_want, n, rd, re, rw);
        Vec root = input, e(static_cast<std::size_t>(n) * n), w(static_cast<std::size_t>(n) * n);
        rtmat_(root.data(), &n, d.data(), e.data(), w.data());
        expect_same_bits(root, root_want, "root");
        expect_same_bits(d, rd, "root eval");
        expect_same_bits(e, re, "root evec");
        expect_same_bits(w, rw, "root work");
    }
}

// A zero eigenvalue with a negative eigenvector component: the full product V*diag(sqrt)
// sums from +0, so work holds +0 there, not the -0 of the bare product.
TEST(Jacobi, SquareRootWorkHasPositiveZeroForZeroEigenvalue) {
    const int n = 2;
    Vec a{1, 1, 1, 1}, eval(2), evec(4), work(4);
    rtmat_(a.data(), &n, eval.data(), evec.data(), work.data());
    ASSERT_EQ(eval[0], 0.0);
    EXPECT_EQ(bits(work[1]), bits(0.0));  // V(2, 1) < 0 times sqrt(0)
}

// A NaN entry makes the off-diagonal sum NaN, so the sweeps run to the limit; the call still
// returns, with a bounded rotation count and the lower triangle untouched.
TEST(Jacobi, NaNEntryRunsToTheSweepLimit) {
    const int n = 4;
    std::mt19937_64 rng(5);
    Vec a = kavrel::test::random_symmetric(n, rng);
    a[0 + 2 * n] = kNaN;
    for (int j = 0; j < n; ++j)
        for (int i = j + 1; i < n; ++i) a[i + j * n] = kCanary;
    Vec eval(n), evec(n * n);
    int nrot = -1;
    jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);
    EXPECT_GE(nrot, 0);
    EXPECT_LE(nrot, 50 * n * (n - 1) / 2);
    for (int j = 0; j < n; ++j)
        for (int i = j + 1; i < n; ++i) EXPECT_EQ(a[i + j * n], kCanary);
}

// Eigenvalues and eigenvectors of random symmetric matrices agree with LAPACK's dsyev.
TEST(Jacobi, AgreesWithLapackDsyev) {
    std::mt19937_64 rng(77);
    for (int n = 1; n <= 60; ++n) {
        SCOPED_TRACE(::testing::Message() << "order " << n);
        const Vec sym = kavrel::test::random_symmetric(n, rng);
        Vec a = sym, eval(n), evec(static_cast<std::size_t>(n) * n);
        int nrot = 0;
        jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);

        Vec lapack = sym, w(n);
        int lwork = -1, info = 0;
        double query = 0;
        dsyev_("V", "U", &n, lapack.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
        lwork = static_cast<int>(query);
        Vec work(lwork);
        dsyev_("V", "U", &n, lapack.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
        ASSERT_EQ(info, 0);

        double norm = 0.0;  // Frobenius norm
        for (double x : sym) norm += x * x;
        norm = std::sqrt(norm);
        Vec sorted = eval;
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < n; ++k) EXPECT_NEAR(sorted[k], w[k], 1e-12 * norm);

        // V'V = I, and A v_k = eval(k) v_k.
        for (int k = 0; k < n; ++k) {
            for (int l = 0; l < n; ++l) {
                double dot = 0.0;
                for (int i = 0; i < n; ++i) dot += evec[i + k * n] * evec[i + l * n];
                EXPECT_NEAR(dot, k == l ? 1.0 : 0.0, 1e-12);
            }
            for (int i = 0; i < n; ++i) {
                double av = 0.0;
                for (int m = 0; m < n; ++m) av += sym[i + m * n] * evec[m + k * n];
                EXPECT_NEAR(av, eval[k] * evec[i + k * n], 1e-12 * norm);
            }
        }
    }
}

// The square root of a random positive definite matrix squares back to it.
TEST(Jacobi, SquareRootOfPositiveDefiniteSquaresBack) {
    std::mt19937_64 rng(99);
    for (int n = 1; n <= 60; ++n) {
        SCOPED_TRACE(::testing::Message() << "order " << n);
        const Vec b = kavrel::test::random_matrix(n, n, rng);
        Vec spd(static_cast<std::size_t>(n) * n, 0.0);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                for (int m = 0; m < n; ++m) spd[i + j * n] += b[i + m * n] * b[j + m * n];
                if (i == j) spd[i + j * n] += 0.1;
            }
        Vec root = spd, eval(n), evec(spd.size()), work(spd.size());
        rtmat_(root.data(), &n, eval.data(), evec.data(), work.data());
        const Vec square = multiply(root, root, n);
        const double scale = max_abs(spd);
        for (std::size_t i = 0; i < spd.size(); ++i) {
            EXPECT_NEAR(square[i], spd[i], 1e-12 * scale);
            EXPECT_NEAR(root[i], root[(i % n) * n + i / n], 1e-13 * scale) << "not symmetric";
        }
    }
}

// Orders above 500 use larger diagonal tables. A nearly diagonal matrix whose couplings
// involve indices beyond 500 exercises them cheaply; the result matches the plain form bit
// for bit and LAPACK to rounding.
TEST(Jacobi, OrdersAbove500) {
    for (const int n : {501, 600}) {
        SCOPED_TRACE(::testing::Message() << "order " << n);
        Vec sym(static_cast<std::size_t>(n) * n, 0.0);
        for (int i = 0; i < n; ++i) sym[i + static_cast<std::size_t>(i) * n] = 1.0 + i;
        auto couple = [&](int i, int j, double x) {
            sym[i + static_cast<std::size_t>(j) * n] = sym[j + static_cast<std::size_t>(i) * n] = x;
        };
        couple(0, n - 1, 3.0);
        couple(499, 500, -2.0);
        couple(10, n - 2, 0.5);
        couple(n - 2, n - 1, 7.0);

        Vec a = sym, eval(n), evec(sym.size());
        int nrot = 0;
        jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);
        EXPECT_GT(nrot, 0);

        Vec want_a = sym, want_d, want_v;
        EXPECT_EQ(nrot, plain_jacobi(want_a, n, want_d, want_v));
        expect_same_bits(eval, want_d, "eval");
        expect_same_bits(evec, want_v, "evec");

        Vec lapack = sym, w(n);
        int lwork = -1, info = 0;
        double query = 0;
        dsyev_("N", "U", &n, lapack.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
        lwork = static_cast<int>(query);
        Vec work(lwork);
        dsyev_("N", "U", &n, lapack.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
        ASSERT_EQ(info, 0);
        std::sort(eval.begin(), eval.end());
        for (int k = 0; k < n; ++k) EXPECT_NEAR(eval[k], w[k], 1e-12 * n);
    }
}

}  // namespace
