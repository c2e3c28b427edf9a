// Matrix products, sums and copies: exact hand values (including sums whose result depends
// on the order of the additions), what is and is not written, aliasing of mammult_, and a
// bit-level comparison of every routine with the plain triple loop.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kavrel/kavrel.h"
#include "linalg/reference.hpp"

namespace {

using kavrel::test::bits;
using Vec = std::vector<double>;

constexpr double kCanary = -12345.678;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwo53 = 9007199254740992.0;  // 2^53: adding 1 to it is lost

// Plain product of the textbook triple loop: c(i, j) = sum_m a(i, m) b(m, j) from zero in
// increasing m, row i outer, column j inner. The bit-level reference for every product.
void plain_product(const double* a, int lda, const double* b, int ldb, double* c, int ldc,
                   int nrow, int ninner, int ncol) {
    for (int i = 0; i < nrow; ++i)
        for (int j = 0; j < ncol; ++j) {
            double s = 0.0;
            for (int m = 0; m < ninner; ++m) s = s + a[i + m * lda] * b[m + j * ldb];
            c[i + j * ldc] = s;
        }
}

void expect_same_bits(const Vec& got, const Vec& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(bits(got[i]), bits(want[i])) << "element " << i << ": " << got[i] << " vs " << want[i];
}

// Rows of [1, 2^53, -2^53] times a column of ones: in increasing order the 1 is absorbed by
// 2^53 and the sum is 0; any other order gives 1.
TEST(Products, InnerProductsAddInIncreasingOrder) {
    const Vec a{1.0, 1.0, kTwo53, kTwo53, -kTwo53, -kTwo53};  // 2 x 3
    const Vec b{1.0, 1.0, 1.0};                                // 3 x 1
    const int nrow = 2, ninner = 3, ncol = 1, nmat = 1, spare = 0;
    Vec c(2, kCanary);
    mmult_(a.data(), b.data(), &nrow, &ninner, &spare, c.data(), &nrow, &ninner, &ncol);
    EXPECT_EQ(c, (Vec{0.0, 0.0}));

    for (auto* product : {aaprod_, amprod_, maprod_}) {
        Vec d(2, kCanary);
        product(a.data(), b.data(), &nrow, &ninner, &ncol, &nmat, d.data());
        EXPECT_EQ(d, (Vec{0.0, 0.0}));
    }
}

TEST(Products, MmultCounts) {
    const Vec a{1, 2, 3, 4, 5, 6};  // lda 3: columns (1, 2, 3), (4, 5, 6)
    const Vec b{1, 10, 100};        // ldb 2: columns (1, 10), (100, ...)
    const int lda = 3, ldb = 2, spare = 0;
    struct Case {
        int nrow, ninner, ncol;
        Vec want;  // c with leading dimension 3, 2 columns
    };
    const Case cases[] = {
        {2, 2, 1, {41, 52, kCanary, kCanary, kCanary, kCanary}},  // rows 3..lda untouched
        {2, 0, 2, {0, 0, kCanary, 0, 0, kCanary}},                // empty inner: zeros
        {2, -4, 2, {0, 0, kCanary, 0, 0, kCanary}},
        {0, 2, 2, {kCanary, kCanary, kCanary, kCanary, kCanary, kCanary}},
        {2, 2, 0, {kCanary, kCanary, kCanary, kCanary, kCanary, kCanary}},
        {3, 1, 2, {1, 2, 3, 100, 200, 300}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.nrow << " x " << k.ninner << " x " << k.ncol);
        Vec c(6, kCanary);
        Vec bb = b;
        bb.resize(4, 0.0);
        mmult_(a.data(), bb.data(), &lda, &ldb, &spare, c.data(), &k.nrow, &k.ninner, &k.ncol);
        EXPECT_EQ(c, k.want);
    }
}

// Every product routine against the plain triple loop, bit for bit, on random data. mmult_
// runs with leading dimensions above the row counts and canaries in the rows outside.
TEST(Products, MatchPlainLoopsBitForBit) {
    std::mt19937_64 rng(31);
    const int shapes[][3] = {{1, 1, 1}, {3, 5, 2}, {7, 1, 4}, {4, 9, 6}, {131, 17, 3}, {6, 0, 3}};
    for (const auto& shape : shapes) {
        const int nrow = shape[0], ninner = shape[1], ncol = shape[2], nmat = 3;
        SCOPED_TRACE(::testing::Message() << nrow << " x " << ninner << " x " << ncol);
        const int lda = nrow + 2, ldb = ninner + 3, spare = -1;
        const Vec a = kavrel::test::random_matrix(lda, std::max(ninner, 1), rng);
        const Vec b = kavrel::test::random_matrix(ldb, ncol, rng);
        Vec c(static_cast<std::size_t>(lda) * ncol, kCanary), want = c;
        mmult_(a.data(), b.data(), &lda, &ldb, &spare, c.data(), &nrow, &ninner, &ncol);
        plain_product(a.data(), lda, b.data(), ldb, want.data(), lda, nrow, ninner, ncol);
        expect_same_bits(c, want);

        const std::size_t sa = static_cast<std::size_t>(nrow) * ninner, sb = static_cast<std::size_t>(ninner) * ncol,
                          sc = static_cast<std::size_t>(nrow) * ncol;
        const Vec as = kavrel::test::random_matrix(nrow, ninner * nmat, rng);
        const Vec bs = kavrel::test::random_matrix(ninner, ncol * nmat, rng);
        Vec got(sc * nmat, kCanary), ref(sc * nmat, kCanary);
        aaprod_(as.data(), bs.data(), &nrow, &ninner, &ncol, &nmat, got.data());
        for (int k = 0; k < nmat; ++k)
            plain_product(as.data() + k * sa, nrow, bs.data() + k * sb, ninner, ref.data() + k * sc,
                          nrow, nrow, ninner, ncol);
        expect_same_bits(got, ref);

        amprod_(as.data(), bs.data(), &nrow, &ninner, &ncol, &nmat, got.data());
        for (int k = 0; k < nmat; ++k)
            plain_product(as.data() + k * sa, nrow, bs.data(), ninner, ref.data() + k * sc, nrow,
                          nrow, ninner, ncol);
        expect_same_bits(got, ref);

        maprod_(as.data(), bs.data(), &nrow, &ninner, &ncol, &nmat, got.data());
        for (int k = 0; k < nmat; ++k)
            plain_product(as.data(), nrow, bs.data() + k * sb, ninner, ref.data() + k * sc, nrow,
                          nrow, ninner, ncol);
        expect_same_bits(got, ref);
    }
}

TEST(Products, AaprodOfOneSlabEqualsMmult) {
    std::mt19937_64 rng(8);
    const int nrow = 5, ninner = 4, ncol = 3, nmat = 1, spare = 0;
    const Vec a = kavrel::test::random_matrix(nrow, ninner, rng);
    const Vec b = kavrel::test::random_matrix(ninner, ncol, rng);
    Vec c1(nrow * ncol), c2(nrow * ncol);
    aaprod_(a.data(), b.data(), &nrow, &ninner, &ncol, &nmat, c1.data());
    mmult_(a.data(), b.data(), &nrow, &ninner, &spare, c2.data(), &nrow, &ninner, &ncol);
    expect_same_bits(c1, c2);
}

// Stacks of zero slabs, or a negative count, write nothing.
TEST(Products, EmptyStacksWriteNothing) {
    const Vec a(4, 1.0), b(4, 1.0);
    const int two = 2, zero = 0, negative = -3;
    for (auto* product : {aaprod_, amprod_, maprod_}) {
        for (const int* nmat : {&zero, &negative}) {
            Vec c(4, kCanary);
            product(a.data(), b.data(), &two, &two, &two, nmat, c.data());
            EXPECT_EQ(c, Vec(4, kCanary));
        }
    }
}

// The sandwich A*C_k*B, bit for bit against the plain loops, with out separate from c and
// with out the same array as c; the scratch holds the last slab's values on return.
TEST(Products, MammultMatchesPlainLoopsAndMayOverwriteItsInput) {
    std::mt19937_64 rng(17);
    const int n = 5, nmat = 3;
    const std::size_t nn = n * n;
    const Vec a = kavrel::test::random_matrix(n, n, rng), b = kavrel::test::random_matrix(n, n, rng);
    const Vec c = kavrel::test::random_matrix(n, n * nmat, rng);

    Vec want(nn * nmat), left(nn);
    for (int k = 0; k < nmat; ++k) {
        plain_product(a.data(), n, c.data() + k * nn, n, left.data(), n, n, n, n);
        plain_product(left.data(), n, b.data(), n, want.data() + k * nn, n, n, n, n);
    }
    const Vec want_tmp = left;  // A*C_nmat
    const Vec want_slab(want.end() - nn, want.end());

    Vec out(nn * nmat, kCanary), wslab(nn), wtmp(nn);
    mammult_(a.data(), b.data(), c.data(), &n, &nmat, wslab.data(), wtmp.data(), out.data());
    expect_same_bits(out, want);
    expect_same_bits(wslab, want_slab);
    expect_same_bits(wtmp, want_tmp);

    Vec inplace = c;
    mammult_(a.data(), b.data(), inplace.data(), &n, &nmat, wslab.data(), wtmp.data(), inplace.data());
    expect_same_bits(inplace, want);
}

TEST(Products, MammultWithIdentitiesCopies) {
    const int n = 2, nmat = 2;
    const Vec eye{1, 0, 0, 1}, c{1, -2, 3.5, 4, 5, 6, -7, 8.25};
    Vec out(8, kCanary), wslab(4), wtmp(4);
    mammult_(eye.data(), eye.data(), c.data(), &n, &nmat, wslab.data(), wtmp.data(), out.data());
    EXPECT_EQ(out, c);
}

// OUT = OUT + sum_k A_k B_k C_k: each slab's triple product is formed from zero and then
// added to out in one addition per element, so 2^53 + (1 + 1) = 2^53 + 2 (adding the terms to
// out one at a time would lose both ones).
TEST(Products, MmmsumAddsEachSlabsProductToOut) {
    const int nrow = 1, ninner1 = 1, ninner2 = 2, ncol = 1, nmat = 1;
    const Vec a{1.0}, b{1.0, 1.0}, c{1.0, 1.0};
    Vec wab(2), out{kTwo53};
    mmmsum_(a.data(), b.data(), c.data(), &nrow, &ninner1, &ninner2, &ncol, &nmat, wab.data(),
            out.data());
    EXPECT_EQ(out[0], kTwo53 + 2.0);
    EXPECT_EQ(wab, (Vec{1.0, 1.0}));
}

TEST(Products, MmmsumAccumulatesAndMatchesPlainLoops) {
    std::mt19937_64 rng(23);
    const int nrow = 4, ninner1 = 3, ninner2 = 5, ncol = 2, nmat = 3;
    const Vec a = kavrel::test::random_matrix(nrow, ninner1 * nmat, rng);
    const Vec b = kavrel::test::random_matrix(ninner1, ninner2 * nmat, rng);
    const Vec c = kavrel::test::random_matrix(ninner2, ncol * nmat, rng);
    const Vec start = kavrel::test::random_matrix(nrow, ncol, rng);

    Vec want = start, ab(nrow * ninner2), abc(nrow * ncol);
    for (int k = 0; k < nmat; ++k) {
        plain_product(a.data() + k * nrow * ninner1, nrow, b.data() + k * ninner1 * ninner2, ninner1,
                      ab.data(), nrow, nrow, ninner1, ninner2);
        plain_product(ab.data(), nrow, c.data() + k * ninner2 * ncol, ninner2, abc.data(), nrow,
                      nrow, ninner2, ncol);
        for (int i = 0; i < nrow * ncol; ++i) want[i] = abc[i] + want[i];
    }
    Vec out = start, wab(nrow * ninner2);
    mmmsum_(a.data(), b.data(), c.data(), &nrow, &ninner1, &ninner2, &ncol, &nmat, wab.data(),
            out.data());
    expect_same_bits(out, want);
    expect_same_bits(wab, ab);

    // From zero, two identical calls leave exactly twice the sum (integer data).
    const Vec ia{1, 2, 3, 4}, ib{2, -1, 0, 3}, ic{5, 1, -2, 7};
    const int two = 2, one = 1;
    Vec twice(4, 0.0), w(4);
    mmmsum_(ia.data(), ib.data(), ic.data(), &two, &two, &two, &two, &one, w.data(), twice.data());
    const Vec once = twice;
    mmmsum_(ia.data(), ib.data(), ic.data(), &two, &two, &two, &two, &one, w.data(), twice.data());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(twice[i], 2 * once[i]);
    // A = [[1, 3], [2, 4]], B = [[2, 0], [-1, 3]], C = [[5, -2], [1, 7]]: ABC = [[4, 65], [12, 84]].
    EXPECT_EQ(once, (Vec{4, 12, 65, 84}));
}

TEST(Products, MmmsumWithNoSlabsOrEmptyInnerDimension) {
    const Vec a(4, 1.0), b(4, 1.0), c(4, 1.0);
    const int two = 2, zero = 0;
    Vec out{1.5, -0.0, 3.0, 4.0}, wab(4, kCanary);
    mmmsum_(a.data(), b.data(), c.data(), &two, &two, &two, &two, &zero, wab.data(), out.data());
    EXPECT_EQ(bits(out[1]), bits(-0.0));
    EXPECT_EQ(out, (Vec{1.5, 0.0, 3.0, 4.0}));
    EXPECT_EQ(wab, Vec(4, kCanary));

    // ninner1 = 0: wab is zeroed and out gains a zero sum (s + out turns -0 into +0).
    const int one = 1;
    mmmsum_(a.data(), b.data(), c.data(), &two, &zero, &two, &two, &one, wab.data(), out.data());
    EXPECT_EQ(wab, Vec(4, 0.0));
    EXPECT_EQ(bits(out[1]), bits(0.0));
    EXPECT_EQ(out, (Vec{1.5, 0.0, 3.0, 4.0}));
}

// L*L' into slab islab of a stack: the worked example, with the 9 in the strict upper
// triangle never read, and the other slabs untouched.
TEST(Products, LoadWorkedExample) {
    const int n = 2, nmat = 3, islab = 2;
    const Vec fac{2, 1, 9, 3};  // [[2, 9], [1, 3]]
    Vec stack(12, kCanary);
    load_(stack.data(), fac.data(), &n, &nmat, &islab);
    EXPECT_EQ(stack, (Vec{kCanary, kCanary, kCanary, kCanary, 4, 2, 2, 10, kCanary, kCanary,
                          kCanary, kCanary}));

    Vec nan_upper = fac;
    nan_upper[2] = kNaN;
    Vec again(12, kCanary);
    load_(again.data(), nan_upper.data(), &n, &nmat, &islab);
    EXPECT_EQ(again, stack);
}

TEST(Products, LoadSmallOrders) {
    const int nmat = 1, islab = 1, one = 1, zero = 0, negative = -2;
    const Vec fac{-3.0, 7.0};
    Vec stack{kCanary, kCanary};
    load_(stack.data(), fac.data(), &one, &nmat, &islab);
    EXPECT_EQ(stack, (Vec{9.0, kCanary}));

    // An order below 1 has an empty slab: nothing is written.
    for (const int* n : {&zero, &negative}) {
        Vec untouched{kCanary, kCanary};
        load_(untouched.data(), fac.data(), n, &nmat, &islab);
        EXPECT_EQ(untouched, (Vec{kCanary, kCanary}));
    }
}

// The diagonal starts from the diagonal term: 2^54 + 1 + 1 + 1 stays 2^54, where a sum
// from zero in increasing m would give 3 + 2^54 = 2^54 + 4. Off-diagonal elements are summed
// from zero in increasing m; the rest of the slab matches the plain loops bit for bit.
TEST(Products, LoadSumsInTheDocumentedOrder) {
    const int n = 4, nmat = 1, islab = 1;
    const double big = 134217728.0;  // 2^27
    std::mt19937_64 rng(3);
    Vec fac = kavrel::test::random_matrix(n, n, rng);
    fac[3 + 0 * n] = fac[3 + 1 * n] = fac[3 + 2 * n] = 1.0;
    fac[3 + 3 * n] = big;
    Vec stack(16, kCanary);
    load_(stack.data(), fac.data(), &n, &nmat, &islab);
    EXPECT_EQ(stack[3 + 3 * n], big * big);

    for (int i = 0; i < n; ++i) {
        double d = fac[i + i * n] * fac[i + i * n];
        for (int m = 0; m < i; ++m) d = d + fac[i + m * n] * fac[i + m * n];
        EXPECT_EQ(bits(stack[i + i * n]), bits(d));
        for (int l = 0; l < i; ++l) {
            double v = 0.0;
            for (int m = 0; m <= l; ++m) v = v + fac[i + m * n] * fac[l + m * n];
            EXPECT_EQ(bits(stack[i + l * n]), bits(v));
            EXPECT_EQ(bits(stack[l + i * n]), bits(v));
        }
    }
}

}  // namespace
