// LU factorization, solves and inverse (ludcmp_, lubksb_, solve_, inverse_): small matrices
// with exact results, degenerate inputs, leading dimensions above the order, orders above the
// fixed-table size, a bit-level comparison with the plain form of Crout's method, and
// accuracy against reference LAPACK (dgetrf, dgetrs, dgetri).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "linalg/reference.hpp"

namespace {

using kavrel::test::bits;
using Vec = std::vector<double>;
using Piv = std::vector<int>;

constexpr double kSubstitute = 9.999999682655225e-21;  // 1.0e-20f widened
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCanary = -12345.678;
constexpr int kPivCanary = -99;

// The plain form of Crout's method with implicit partial pivoting and of the two substitution
// passes, transcribed on 0-based arrays (leading dimension n): the bit-level reference.
double plain_factor(Vec& a, int n, Piv& piv) {
    auto A = [&](int i, int j) -> double& { return a[i + j * n]; };
    double parity = 1.0;
    Vec vv(n);
    piv.assign(n, 0);
    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        for (int j = 0; j < n; ++j)
            if (std::fabs(A(i, j)) > big) big = std::fabs(A(i, j));
        vv[i] = 1.0 / big;
    }
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) {
            double sum = A(i, j);
            for (int k = 0; k < i; ++k) sum = sum - A(i, k) * A(k, j);
            A(i, j) = sum;
        }
        double big = 0.0;
        int imax = j;
        for (int i = j; i < n; ++i) {
            double sum = A(i, j);
            for (int k = 0; k < j; ++k) sum = sum - A(i, k) * A(k, j);
            A(i, j) = sum;
            const double dum = vv[i] * std::fabs(sum);
            if (dum >= big) {
                big = dum;
                imax = i;
            }
        }
        if (j != imax) {
            for (int k = 0; k < n; ++k) std::swap(A(imax, k), A(j, k));
            parity = -parity;
            vv[imax] = vv[j];
        }
        piv[j] = imax + 1;
        if (A(j, j) == 0.0) A(j, j) = kSubstitute;
        if (j != n - 1) {
            const double dum = 1.0 / A(j, j);
            for (int i = j + 1; i < n; ++i) A(i, j) = A(i, j) * dum;
        }
    }
    return parity;
}

void plain_substitute(const Vec& a, int n, const Piv& piv, double* b) {
    int ii = -1;
    for (int i = 0; i < n; ++i) {
        const int ip = piv[i] - 1;
        double sum = b[ip];
        b[ip] = b[i];
        if (ii >= 0) {
            for (int j = ii; j < i; ++j) sum = sum - a[i + j * n] * b[j];
        } else if (sum != 0.0) {
            ii = i;
        }
        b[i] = sum;
    }
    for (int i = n - 1; i >= 0; --i) {
        double sum = b[i];
        for (int j = i + 1; j < n; ++j) sum = sum - a[i + j * n] * b[j];
        b[i] = sum / a[i + i * n];
    }
}

void expect_same_bits(const Vec& got, const Vec& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(got[i]) && std::isnan(want[i])) continue;
        EXPECT_EQ(bits(got[i]), bits(want[i])) << what << "[" << i << "]: " << got[i] << " vs " << want[i];
    }
}

Vec identity(int n) {
    Vec m(static_cast<std::size_t>(n) * n, 0.0);
    for (int i = 0; i < n; ++i) m[i + static_cast<std::size_t>(i) * n] = 1.0;
    return m;
}

// Small matrices whose factors, pivots, parity and log-determinant are known exactly.
// Matrices are given column-major.
TEST(LU, SmallMatricesWithKnownFactors) {
    struct Case {
        const char* name;
        int n;
        Vec a;
        Vec factors;
        Piv piv;
        double parity;
        double logdet;
    };
    const double ln2 = std::log(2.0), ln05 = std::log(0.5), ln4 = std::log(4.0);
    const Case cases[] = {
        {"order 1", 1, {-2.5}, {-2.5}, {1}, 1.0, std::log(2.5)},
        {"order 1, zero", 1, {0.0}, {kSubstitute}, {1}, 1.0, -46.051701891615394},
        {"identity", 3, identity(3), identity(3), {1, 2, 3}, 1.0, 0.0},
        {"[[0, 1], [1, 0]]", 2, {0, 1, 1, 0}, identity(2), {2, 2}, -1.0, 0.0},
        {"scaled tie [[2, 0], [4, 0]]", 2, {2, 4, 0, 0}, {4, 0.5, 0, kSubstitute}, {2, 2}, -1.0,
         ln4 + -46.051701891615394},
        {"[[1, 1], [1, 1]]", 2, {1, 1, 1, 1}, {1, 1, 1, kSubstitute}, {2, 2}, -1.0,
         0.0 + -46.051701891615394},
        {"negative diagonal", 3, {-2, 0, 0, 0, 0.5, 0, 0, 0, -4}, {-2, 0, 0, 0, 0.5, 0, 0, 0, -4},
         {1, 2, 3}, 1.0, 0.0 + ln2 + ln05 + ln4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Vec a = k.a;
        Piv piv(k.n, kPivCanary);
        double parity = 0.0;
        ludcmp_(a.data(), &k.n, &k.n, piv.data(), &parity);
        EXPECT_EQ(a, k.factors);
        EXPECT_EQ(piv, k.piv);
        EXPECT_EQ(parity, k.parity);

        Vec b = k.a, ainv(k.a.size(), kCanary);
        double logdet = kCanary;
        inverse_(b.data(), &k.n, &k.n, ainv.data(), piv.data(), &logdet);
        EXPECT_EQ(b, k.factors);
        EXPECT_EQ(logdet, k.logdet);
    }
}

TEST(LU, InverseOfPermutationAndIdentityIsExact) {
    for (const Vec& m : {identity(3), Vec{0, 1, 1, 0}}) {
        const int n = m.size() == 9 ? 3 : 2;
        Vec a = m, ainv(m.size(), kCanary);
        Piv piv(n);
        double logdet = kCanary;
        inverse_(a.data(), &n, &n, ainv.data(), piv.data(), &logdet);
        EXPECT_EQ(ainv, m);  // both are their own inverse
        EXPECT_EQ(logdet, 0.0);
    }
}

// Order 0: ludcmp_ sets only the parity, inverse_ only the log-determinant; lubksb_ and
// solve_ write nothing.
TEST(LU, OrderZeroWritesOnlyTheNamedOutputs) {
    const int n = 0, one = 1;
    Vec a{kCanary}, b{kCanary}, ainv{kCanary};
    Piv piv{kPivCanary};
    double parity = 0.0, logdet = kCanary;
    ludcmp_(a.data(), &n, &n, piv.data(), &parity);
    EXPECT_EQ(parity, 1.0);
    lubksb_(a.data(), &n, &n, piv.data(), b.data());
    solve_(a.data(), b.data(), &n, &n, &one, &one, piv.data());
    inverse_(a.data(), &n, &n, ainv.data(), piv.data(), &logdet);
    EXPECT_EQ(logdet, 0.0);
    EXPECT_EQ(a[0], kCanary);
    EXPECT_EQ(b[0], kCanary);
    EXPECT_EQ(ainv[0], kCanary);
    EXPECT_EQ(piv[0], kPivCanary);
}

// While the permuted right-hand side is zero the forward pass forms no product: NaNs in L's
// unused part never reach the solution.
TEST(LU, ForwardPassSkipsLeadingZeros) {
    const int n = 3;
    Vec a{4, 1, 2, 1, 5, 1, 2, 1, 6};
    Piv piv(n);
    double parity;
    ludcmp_(a.data(), &n, &n, piv.data(), &parity);
    ASSERT_EQ(piv, (Piv{1, 2, 3}));
    Vec poisoned = a;
    poisoned[1] = poisoned[2] = poisoned[5] = kNaN;  // the whole strict lower triangle

    Vec zero(n, 0.0);
    lubksb_(poisoned.data(), &n, &n, piv.data(), zero.data());
    EXPECT_EQ(zero, Vec(n, 0.0));

    // Only the last permuted entry is nonzero: again no product with L.
    Vec last{0.0, 0.0, 6.0};
    lubksb_(poisoned.data(), &n, &n, piv.data(), last.data());
    Vec want{0.0, 0.0, 6.0};
    lubksb_(a.data(), &n, &n, piv.data(), want.data());
    expect_same_bits(last, want, "x");

    // A NaN counts as nonzero: it starts the products and spreads to every component.
    Vec leading_nan{kNaN, 1.0, 1.0};
    lubksb_(a.data(), &n, &n, piv.data(), leading_nan.data());
    for (double x : leading_nan) EXPECT_TRUE(std::isnan(x));
}

TEST(LU, SolveWithNoRightHandSidesStillFactors) {
    const int n = 3, nrhs = 0;
    const Vec m{1, 4, 7, 2, 5, 8, 3, 6, 10};
    Vec a = m, b(9, kCanary), want = m;
    Piv piv(n, kPivCanary), want_piv;
    solve_(a.data(), b.data(), &n, &n, &nrhs, &nrhs, piv.data());
    plain_factor(want, n, want_piv);
    expect_same_bits(a, want, "a");
    EXPECT_EQ(piv, want_piv);
    EXPECT_EQ(b, Vec(9, kCanary));
}

// With ld > n only rows and columns 1..n are read or written: NaN canaries outside the block
// stay, and the results equal those of a tightly stored copy (which passes one variable as
// both order and leading dimension).
TEST(LU, LeadingDimensionAboveOrder) {
    std::mt19937_64 rng(41);
    const int n = 5, ld = 8, nrhs = 2;
    const Vec m = kavrel::test::random_matrix(n, n, rng);
    const Vec rhs = kavrel::test::random_matrix(n, nrhs, rng);
    auto widen = [&](const Vec& tight, int cols) {
        Vec wide(static_cast<std::size_t>(ld) * (cols + 1), kNaN);
        for (int j = 0; j < cols; ++j)
            for (int i = 0; i < n; ++i) wide[i + j * ld] = tight[i + j * n];
        return wide;
    };
    auto narrow = [&](const Vec& wide, int cols, const std::string& what) {
        Vec tight(static_cast<std::size_t>(n) * cols);
        for (std::size_t e = 0; e < wide.size(); ++e) {
            const std::size_t i = e % ld, j = e / ld;
            if (i < static_cast<std::size_t>(n) && j < static_cast<std::size_t>(cols))
                tight[i + j * n] = wide[e];
            else
                EXPECT_EQ(bits(wide[e]), bits(kNaN)) << what << " element " << e << " touched";
        }
        return tight;
    };

    Vec tight_a = m, tight_b = rhs, tight_inv(n * n), wide_a = widen(m, n), wide_b = widen(rhs, nrhs);
    Piv tight_piv(n), wide_piv(n + 1, kPivCanary);
    const int order = n, lead = ld;
    solve_(tight_a.data(), tight_b.data(), &order, &order, &nrhs, &nrhs, tight_piv.data());
    solve_(wide_a.data(), wide_b.data(), &order, &lead, &nrhs, &nrhs, wide_piv.data());
    expect_same_bits(narrow(wide_a, n, "solve a"), tight_a, "solve a");
    expect_same_bits(narrow(wide_b, nrhs, "solve b"), tight_b, "solve b");
    EXPECT_EQ(wide_piv[n], kPivCanary);
    wide_piv.resize(n);
    EXPECT_EQ(wide_piv, tight_piv);

    // lubksb_ on the factors left behind, with the wide leading dimension.
    Vec x = rhs, wide_x(rhs.begin(), rhs.begin() + n);
    wide_x.push_back(kNaN);
    lubksb_(tight_a.data(), &order, &order, tight_piv.data(), x.data());
    lubksb_(wide_a.data(), &order, &lead, wide_piv.data(), wide_x.data());
    EXPECT_EQ(bits(wide_x[n]), bits(kNaN));
    wide_x.resize(n);
    expect_same_bits(wide_x, Vec(x.begin(), x.begin() + n), "lubksb x");

    tight_a = m;
    wide_a = widen(m, n);
    Vec wide_inv = widen(Vec(n * n, kNaN), n);
    double tight_logdet, wide_logdet;
    inverse_(tight_a.data(), &order, &order, tight_inv.data(), tight_piv.data(), &tight_logdet);
    inverse_(wide_a.data(), &order, &lead, wide_inv.data(), wide_piv.data(), &wide_logdet);
    expect_same_bits(narrow(wide_inv, n, "ainv"), tight_inv, "ainv");
    expect_same_bits(narrow(wide_a, n, "inverse a"), tight_a, "inverse a");
    EXPECT_EQ(bits(wide_logdet), bits(tight_logdet));
}

// A column in which no candidate's score compares (rows that were zero on entry, whose scale
// is infinite, or NaN entries) takes row j: no interchange, a pivot row in j..n, and nothing
// outside the matrix is touched.
TEST(LU, ColumnWithoutComparableScoreTakesNoInterchange) {
    struct Case {
        const char* name;
        int n;
        Vec a;
        Piv piv;
        double parity;
    };
    const Case cases[] = {
        {"zero matrix", 3, Vec(9, 0.0), {1, 2, 3}, 1.0},
        {"last row zero on entry", 2, {1, 0, 2, 0}, {1, 2}, 1.0},
        {"zero row reached by interchange", 3, {0, 0, 1, 0, 0, 1, 0, 1, 1}, {3, 2, 3}, -1.0},
        {"NaN first column", 2, {kNaN, kNaN, 1, 1}, {1, 2}, 1.0},
        {"all NaN", 3, Vec(9, kNaN), {1, 2, 3}, 1.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int ld = k.n + 1;
        Vec a(static_cast<std::size_t>(ld) * (k.n + 1), kCanary);
        for (int j = 0; j < k.n; ++j)
            for (int i = 0; i < k.n; ++i) a[i + j * ld] = k.a[i + j * k.n];
        Piv piv(k.n + 1, kPivCanary);
        double parity = 0.0;
        ludcmp_(a.data(), &k.n, &ld, piv.data(), &parity);
        for (int j = 0; j < k.n; ++j) {
            EXPECT_GE(piv[j], j + 1);
            EXPECT_LE(piv[j], k.n);
        }
        EXPECT_EQ(Piv(piv.begin(), piv.begin() + k.n), k.piv);
        EXPECT_EQ(piv[k.n], kPivCanary);
        EXPECT_EQ(parity, k.parity);
        for (std::size_t e = 0; e < a.size(); ++e) {
            if (e % ld == static_cast<std::size_t>(k.n) || e / ld == static_cast<std::size_t>(k.n)) {
                EXPECT_EQ(a[e], kCanary) << "element " << e;
            }
        }

        // The factors are those of the plain form (which keeps row j in that case too).
        Vec want = k.a;
        Piv want_piv;
        plain_factor(want, k.n, want_piv);
        Vec got(k.a.size());
        for (int j = 0; j < k.n; ++j)
            for (int i = 0; i < k.n; ++i) got[i + j * k.n] = a[i + j * ld];
        expect_same_bits(got, want, "factors");
    }
}

// Every routine agrees bit for bit with the plain form of the algorithm on random matrices,
// including matrices with ties, exact zeros and zero rows.
TEST(LU, MatchesPlainFormBitForBit) {
    std::mt19937_64 rng(7);
    std::vector<std::pair<int, Vec>> cases;
    for (int n : {2, 3, 4, 7, 12, 25, 40}) cases.emplace_back(n, kavrel::test::random_matrix(n, n, rng));
    {
        // Small integers: many exact ties between scaled candidates and exact zero pivots.
        std::uniform_int_distribution<int> small(-2, 2);
        for (int n : {3, 5, 8}) {
            for (int rep = 0; rep < 20; ++rep) {
                Vec m(static_cast<std::size_t>(n) * n);
                for (double& x : m) x = small(rng);
                cases.emplace_back(n, m);
            }
        }
    }
    for (const auto& [n, m] : cases) {
        SCOPED_TRACE(::testing::Message() << "order " << n << ", first entry " << m[0]);
        Vec want = m;
        Piv want_piv;
        const double want_parity = plain_factor(want, n, want_piv);
        Vec want_inv = identity(n);
        for (int j = 0; j < n; ++j) plain_substitute(want, n, want_piv, want_inv.data() + j * n);
        double want_logdet = 0.0;
        for (int j = 0; j < n; ++j) want_logdet = want_logdet + std::log(std::fabs(want[j + j * n]));

        Vec a = m;
        Piv piv(n);
        double parity = 0.0;
        ludcmp_(a.data(), &n, &n, piv.data(), &parity);
        expect_same_bits(a, want, "factors");
        EXPECT_EQ(piv, want_piv);
        EXPECT_EQ(parity, want_parity);

        Vec column(n, 0.0);
        column[n - 1] = 1.0;
        Vec want_column = column;
        lubksb_(a.data(), &n, &n, piv.data(), column.data());
        plain_substitute(want, n, want_piv, want_column.data());
        expect_same_bits(column, want_column, "lubksb");

        Vec s = m, rhs = identity(n);
        solve_(s.data(), rhs.data(), &n, &n, &n, &n, piv.data());
        expect_same_bits(rhs, want_inv, "solve");

        Vec inv_a = m, inv(static_cast<std::size_t>(n) * n);
        double logdet = 0.0;
        inverse_(inv_a.data(), &n, &n, inv.data(), piv.data(), &logdet);
        expect_same_bits(inv, want_inv, "inverse");
        EXPECT_EQ(bits(logdet), bits(want_logdet));
    }
}

// Reference LAPACK: factor with dgetrf, solve with dgetrs, invert with dgetri.
struct LapackResult {
    Vec x, inverse;
    double logdet;
};

LapackResult lapack_reference(const Vec& m, const Vec& rhs, int n, int nrhs) {
    LapackResult r{rhs, m, 0.0};
    Piv ipiv(n);
    int info = 0;
    dgetrf_(&n, &n, r.inverse.data(), &n, ipiv.data(), &info);
    EXPECT_EQ(info, 0);
    for (int j = 0; j < n; ++j) r.logdet += std::log(std::fabs(r.inverse[j + static_cast<std::size_t>(j) * n]));
    dgetrs_("N", &n, &nrhs, r.inverse.data(), &n, ipiv.data(), r.x.data(), &n, &info, 1);
    EXPECT_EQ(info, 0);
    int lwork = std::max(1, 64 * n);
    Vec work(lwork);
    dgetri_(&n, r.inverse.data(), &n, ipiv.data(), work.data(), &lwork, &info);
    EXPECT_EQ(info, 0);
    return r;
}

double relative_difference(const Vec& got, const Vec& want) {
    double diff = 0.0, size = 0.0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        diff = std::max(diff, std::fabs(got[i] - want[i]));
        size = std::max(size, std::fabs(want[i]));
    }
    return diff / size;
}

void expect_agrees_with_lapack(int n, std::mt19937_64& rng) {
    SCOPED_TRACE(::testing::Message() << "order " << n);
    const int nrhs = 3;
    const Vec m = kavrel::test::well_conditioned(n, rng);
    const Vec rhs = kavrel::test::random_matrix(n, nrhs, rng);
    const LapackResult ref = lapack_reference(m, rhs, n, nrhs);

    Vec a = m, x = rhs;
    Piv piv(n);
    solve_(a.data(), x.data(), &n, &n, &nrhs, &nrhs, piv.data());
    EXPECT_LE(relative_difference(x, ref.x), 1e-12);

    a = m;
    Vec inv(m.size());
    double logdet = 0.0;
    inverse_(a.data(), &n, &n, inv.data(), piv.data(), &logdet);
    EXPECT_LE(relative_difference(inv, ref.inverse), 1e-12);
    EXPECT_NEAR(logdet, ref.logdet, 1e-12 * std::max(1.0, std::fabs(ref.logdet)));
}

TEST(LU, AgreesWithLapack) {
    std::mt19937_64 rng(1234);
    for (int n = 1; n <= 100; ++n) expect_agrees_with_lapack(n, rng);
}

// Orders at and above the size of the fixed scale table: larger orders take a table of their
// own and factor correctly.
TEST(LU, OrdersAroundTheTableSize) {
    std::mt19937_64 rng(500);
    for (int n : {500, 501, 600}) expect_agrees_with_lapack(n, rng);
}

}  // namespace
