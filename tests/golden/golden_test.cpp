// Bit-for-bit golden record of every entry point.
//
// Each case calls a group of entry points on fixed inputs and hashes the bytes of everything
// they write (results and documented scratch contents alike) with 64-bit FNV-1a. The expected
// hashes were recorded from the straightforward implementation before any speed work; a
// change of a single bit in any output, or of the order in which random numbers are consumed,
// changes the hash. When a hash differs the test prints the new value: a deliberate change of
// results must be justified and the record updated with it.
//
// Inputs come from a fixed integer hash (no library generator, no platform dependence); the
// chi-square quantile tables from Boost.Math, which is exact enough and deterministic.
#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"

namespace {

using Vec = std::vector<double>;
using IVec = std::vector<int>;

// 64-bit FNV-1a over the bytes of every array fed to it, in order.
class Digest {
public:
    // Each byte is XORed in before the multiply, which is the order that makes this FNV-1a, so the
    // digest depends on the sequence of bytes as well as their values. Two doubles that compare
    // equal but differ in bits, such as 0.0 and -0.0, give different digests.
    void bytes(const void* data, std::size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            h_ ^= p[i];
            h_ *= 0x100000001b3ull;
        }
    }
    // Only the elements are hashed, not the length, so an empty vector leaves the digest
    // unchanged. The bytes go in as they lie in memory, which ties the recorded values to the
    // platform's byte order and to the sizes of int and double.
    void add(const Vec& v) { bytes(v.data(), v.size() * sizeof(double)); }
    void add(const IVec& v) { bytes(v.data(), v.size() * sizeof(int)); }
    void add(double x) { bytes(&x, sizeof x); }
    void add(int x) { bytes(&x, sizeof x); }
    std::uint64_t value() const { return h_; }

private:
    std::uint64_t h_ = 0xcbf29ce484222325ull;
};

std::string hex(std::uint64_t h) {
    char buf[32];
    // The fixed width of 16 digits keeps leading zeros. With the prefix and the terminator the
    // text takes 19 bytes, well within the buffer.
    std::snprintf(buf, sizeof buf, "0x%016" PRIx64, h);
    return buf;
}

// Comparing the hex texts instead of the integers makes a failure print both digests in the form
// used in the source, ready to be pasted into the record.
#define EXPECT_DIGEST(digest, expected) \
    EXPECT_EQ(hex((digest).value()), hex(expected)) << "new digest for the record"

// A reproducible value in [-1, 1) for (i, j) of the array tagged salt (splitmix64 finaliser).
double noise(int i, int j, int salt) {
    // Row, column and salt occupy separate bit ranges as long as j and salt stay below 2^20 and i
    // below 2^24; larger values would overlap or lose bits, and distinct elements could then share
    // a value. The final constant keeps the input (0, 0, 0) from starting at zero, which the
    // multiplications below would leave at zero.
    std::uint64_t z = (std::uint64_t(std::uint32_t(i)) << 40) ^
                      (std::uint64_t(std::uint32_t(j)) << 20) ^ std::uint64_t(std::uint32_t(salt)) ^
                      0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The shift keeps 53 bits, which a double holds exactly. Scaling by 2^-52 gives a value in [0,
    // 2), and subtracting 1 moves it to [-1, 1). For example, if z >> 11 is 2^52, the result is
    // 1.0 - 1.0 = 0.
    return double(z >> 11) * 0x1.0p-52 - 1.0;
}

// ld x cols array: noise in rows 1..rows (plus diag * I), a sentinel below them.
Vec general(int rows, int cols, int ld, int salt, double diag = 0.0) {
    // The fill value lies outside the noise range, so padding rows are recognisable, and a routine
    // that writes into them changes the digest. With ld = 0, as for a model without covariates,
    // the array is empty and the loops do nothing.
    Vec a(std::size_t(ld) * cols, -7.25);
    for (int j = 0; j < cols; ++j)
        for (int i = 0; i < rows; ++i) a[i + std::size_t(j) * ld] = noise(i, j, salt) + (i == j ? diag : 0.0);
    return a;
}

// n x n symmetric positive definite B B'/n + ridge I.
Vec spd(int n, int salt, double scale = 1.0, double ridge = 0.5) {
    Vec m(std::size_t(n) * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k) {
            // Entry (i, k) is the dot product of rows i and k of B. Swapping i and k multiplies
            // the same pairs in the same order, so the two triangles agree to the last bit.
            double s = 0.0;
            for (int t = 0; t < n; ++t) s += noise(i, t, salt) * noise(k, t, salt);
            // B B' has no negative eigenvalues, so with a nonnegative scale the smallest
            // eigenvalue is at least the ridge, apart from rounding. The order of these operations
            // affects the low bits, and so the recorded digests of the tests that use this matrix.
            m[i + std::size_t(k) * n] = scale * s / n + (i == k ? ridge : 0.0);
        }
    return m;
}

Vec qtab(double df) {
    const boost::math::chi_squared dist(df);
    Vec t(KAVREL_QTAB_SIZE, 0.0);
    // Slot j - 1 holds the quantile at probability j/1000, so t[0] is for 0.001 and t[998] for
    // 0.999. The unqualified call finds the Boost function through the type of its argument.
    for (int j = 1; j <= 999; ++j) t[j - 1] = quantile(dist, j / 1000.0);
    return t;
}

// ---------------------------------------------------------------------------------------
// Dense linear algebra

struct Order {
    int n, ld;
};
// Pairs with ld greater than n, such as {3, 5} and {120, 121}, leave padding rows under each
// column, which exposes code that confuses the order with the leading dimension.
const Order kOrders[] = {{1, 1}, {2, 2}, {3, 5}, {4, 4}, {5, 5}, {7, 9}, {10, 10}, {16, 16},
                         {17, 20}, {50, 50}, {120, 121}};

TEST(Golden, LuFactorSolveInverse) {
    Digest d;
    for (const Order o : kOrders) {
        const int n = o.n, ld = o.ld;
        for (int kind = 0; kind < 3; ++kind) {
            // Well conditioned, unscaled rows (pivoting matters), and a singular column.
            Vec a = general(n, n, ld, 100 + n * 3 + kind, kind == 0 ? 2.0 * n : 0.0);
            // Only the first row is multiplied by 1000, so a pivot chosen by raw size can differ
            // from one chosen relative to the size of the row.
            if (kind == 1)
                for (int j = 0; j < n; ++j) a[std::size_t(j) * ld] *= 1e3;
            // Copying column 0 into column 1 makes the matrix exactly singular. Orders 1 and 2 are
            // left out, so for them kind 2 is another plain noise matrix.
            if (kind == 2 && n > 2)
                for (int i = 0; i < n; ++i) a[i + std::size_t(1) * ld] = a[i];
            // The factorization works in place, so it gets a copy; a itself must stay intact
            // because the solve and the inverse below start from it again.
            Vec lu = a;
            IVec piv(n, -1);
            double parity = 0.0;
            ludcmp_(lu.data(), &n, &ld, piv.data(), &parity);
            d.add(lu); d.add(piv); d.add(parity);

            Vec b = general(n, 1, n, 900 + n);
            b[0] = 0.0;  // a leading zero for the forward pass to skip
            // This call depends on the factors and pivots left by ludcmp_ above, and it replaces b
            // with the solution. It also runs for the singular kind, so the handling of a zero
            // pivot is part of the record.
            lubksb_(lu.data(), &n, &ld, piv.data(), b.data());
            d.add(b);

            const int nrhs = 3, ncolb = 3;
            // The right-hand sides use the same leading dimension as the matrix, so their padding
            // rows are hashed too.
            Vec as = a, bs = general(n, nrhs, ld, 700 + n);
            IVec spiv(n, -1);
            solve_(as.data(), bs.data(), &n, &ld, &nrhs, &ncolb, spiv.data());
            d.add(as); d.add(bs); d.add(spiv);

            // The inverse starts at -3.5 throughout, so cells that the routine leaves alone
            // contribute that value to the digest.
            Vec ai = a, inv(std::size_t(ld) * n, -3.5);
            IVec ipiv(n, -1);
            double logdet = 0.0;
            inverse_(ai.data(), &n, &ld, inv.data(), ipiv.data(), &logdet);
            d.add(ai); d.add(inv); d.add(ipiv); d.add(logdet);
        }
    }
    EXPECT_DIGEST(d, 0x7af1f3f0111aa9c1ull);
}

TEST(Golden, JacobiAndSquareRoot) {
    Digest d;
    for (const Order o : kOrders) {
        const int n = o.n, ld = o.ld;
        // The matrix is built tightly packed and then copied into an array with leading dimension
        // ld; the padding keeps the value -2.5.
        Vec s = spd(n, 200 + n), a(std::size_t(ld) * n, -2.5);
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) a[i + std::size_t(j) * ld] = s[i + std::size_t(j) * n];
        // Zero-based, this is row 1 and column 2, in the upper triangle. Its mirror at row 2 and
        // column 1 keeps its value.
        if (n == 4) a[1 + std::size_t(2) * ld] = 0.0;  // an entry already zero
        Vec eval(n, -1.0), evec(std::size_t(ld) * n, -1.0);
        int nrot = -1;
        jacobid_(a.data(), &n, &ld, eval.data(), evec.data(), &nrot);
        d.add(a); d.add(eval); d.add(evec); d.add(nrot);

        // rtmat_ takes no leading dimension, so it gets the packed matrix s and not the padded a,
        // which jacobid_ has already been given to work on.
        Vec m = s, ev(n), vec(std::size_t(n) * n), work(std::size_t(n) * n);
        rtmat_(m.data(), &n, ev.data(), vec.data(), work.data());
        d.add(m); d.add(ev); d.add(vec); d.add(work);
    }
    // A diagonal matrix and one with a negative eigenvalue.
    for (int kind = 0; kind < 2; ++kind) {
        const int n = 3;
        // The first matrix has the unsorted diagonal 2, 3, 1. In the second, the leading block
        // with rows (1, 2) and (2, 1) has trace 2 and determinant -3, hence eigenvalues 3 and -1,
        // and the last diagonal entry adds an eigenvalue of 1.
        Vec m = kind == 0 ? Vec{2, 0, 0, 0, 3, 0, 0, 0, 1} : Vec{1, 2, 0, 2, 1, 0, 0, 0, 1};
        Vec ev(n), vec(9), work(9);
        rtmat_(m.data(), &n, ev.data(), vec.data(), work.data());
        d.add(m); d.add(ev); d.add(vec); d.add(work);
    }
    EXPECT_DIGEST(d, 0xbb2a286f29495b2dull);
}

TEST(Golden, Products) {
    Digest d;
    // Each row gives nrow, ninner, ncol and nmat. The unequal sizes in {2, 3, 4, 2} and {5, 2, 7,
    // 3} reveal swapped dimensions that the square shapes would hide.
    const int shapes[][4] = {{1, 1, 1, 1}, {2, 3, 4, 2}, {3, 3, 3, 5}, {5, 2, 7, 3}, {10, 10, 10, 2}};
    for (const auto& s : shapes) {
        const int nrow = s[0], ninner = s[1], ncol = s[2], nmat = s[3];
        {
            // One leading dimension serves both a and c, and b has its own. For the shape {2, 3,
            // 4, 2} that gives lda = 4 and ldb = 4, with two padding rows in a and c and one in b.
            const int lda = nrow + 2, ldb = ninner + 1, nspare = 0;
            Vec a = general(nrow, ninner, lda, 300 + nrow), b = general(ninner, ncol, ldb, 301 + ncol);
            Vec c(std::size_t(lda) * ncol, -1.5);
            mmult_(a.data(), b.data(), &lda, &ldb, &nspare, c.data(), &nrow, &ninner, &ncol);
            d.add(c);
        }
        // Each column of this array is one whole nrow x ninner matrix, so the nmat matrices lie
        // one after another without gaps.
        Vec as = general(nrow * ninner, nmat, nrow * ninner, 310 + nrow);
        Vec bs = general(ninner * ncol, nmat, ninner * ncol, 311 + ncol);
        Vec am = general(nrow, ninner, nrow, 312), bm = general(ninner, ncol, ninner, 313);
        // The three products below share this output array, so it has to be hashed after each
        // call, before the next one reuses it.
        Vec c(std::size_t(nrow) * ncol * nmat, -1.0);
        aaprod_(as.data(), bs.data(), &nrow, &ninner, &ncol, &nmat, c.data());
        d.add(c);
        amprod_(as.data(), bm.data(), &nrow, &ninner, &ncol, &nmat, c.data());
        d.add(c);
        maprod_(am.data(), bs.data(), &nrow, &ninner, &ncol, &nmat, c.data());
        d.add(c);

        // The second inner dimension is made different from ncol, so a routine that mixes up the
        // two cannot go unnoticed.
        const int ninner2 = ncol + 1;
        Vec bb = general(ninner * ninner2, nmat, ninner * ninner2, 314);
        Vec cc = general(ninner2 * ncol, nmat, ninner2 * ncol, 315);
        // The output starts as noise instead of a constant, so the digest depends on whether the
        // routine adds to the array or overwrites it.
        Vec wab(std::size_t(nrow) * ninner2, -1.0), out = general(nrow, ncol, nrow, 316);
        mmmsum_(as.data(), bb.data(), cc.data(), &nrow, &ninner, &ninner2, &ncol, &nmat,
                wab.data(), out.data());
        d.add(wab); d.add(out);

        const int n = nrow;
        Vec sa = general(n, n, n, 320), sb = general(n, n, n, 321);
        Vec sc = general(n * n, nmat, n * n, 322), wslab(std::size_t(n) * n), wtmp(std::size_t(n) * n);
        Vec so(sc.size(), -1.0);
        mammult_(sa.data(), sb.data(), sc.data(), &n, &nmat, wslab.data(), wtmp.data(), so.data());
        d.add(so); d.add(wslab); d.add(wtmp);
        // The same product again, now with sc as both input and output. It must come after the
        // call with a separate output, because that call needs sc in its original state.
        mammult_(sa.data(), sb.data(), sc.data(), &n, &nmat, wslab.data(), wtmp.data(), sc.data());
        d.add(sc);

        Vec stack(std::size_t(n) * n * nmat, -4.0), fac = general(n, n, n, 323);
        load_(stack.data(), fac.data(), &n, &nmat, &nmat);
        d.add(stack);
    }
    EXPECT_DIGEST(d, 0xc02ffd077a1f7f31ull);
}

// ---------------------------------------------------------------------------------------
// Random variates and distribution functions

TEST(Golden, UniformAndNormalStreams) {
    Digest d;
    int seed = -12345;
    for (int i = 0; i < 2000; ++i) d.add(ran2_(&seed));
    // Hashing the final seed records the state of the stream as well as the values drawn from it.
    d.add(seed);
    // From here one seed runs through gasdev_, rnorm_ and rnormal_ without a restart, so a change
    // in how many uniforms one of them consumes shifts all the draws after it.
    seed = -1;
    for (int i = 0; i < 1001; ++i) d.add(gasdev_(&seed));
    for (int i = 0; i < 500; ++i) {
        double z1 = 0, z2 = 0;
        rnorm_(&z1, &z2, &seed);
        d.add(z1); d.add(z2);
    }
    const int n = 37;
    Vec mean = general(n, 1, n, 400), sd = general(n, 1, n, 401), x(n);
    for (int rep = 0; rep < 5; ++rep) {
        rnormal_(x.data(), &n, mean.data(), sd.data(), &seed);
        d.add(x);
    }
    d.add(seed);
    EXPECT_DIGEST(d, 0xa36c33dbf47d4d15ull);
}

TEST(Golden, GammaAndChiSquareDeviates) {
    Digest d;
    int seed = -777;
    // Both loops continue one stream: 10 orders with 300 draws each, then 8 degrees of freedom
    // with 300 each. The list of orders includes zero.
    for (int order : {0, 1, 2, 3, 5, 6, 7, 12, 30, 1000})
        for (int i = 0; i < 300; ++i) d.add(gamdev_(&order, &seed));
    for (double df : {0.5, 1.0, 2.0, 2.7, 3.0, 9.0, 10.0, 101.0})
        for (int i = 0; i < 300; ++i) {
            double chi = -1;
            rchisq_(&chi, &df, &seed);
            d.add(chi);
        }
    d.add(seed);
    EXPECT_DIGEST(d, 0xa41aa61891f1afa7ull);
}

TEST(Golden, DistributionFunctions) {
    Digest d;
    for (double a : {0.1, 0.5, 1.0, 1.5, 2.5, 7.0, 10.5, 50.0, 171.3, 1000.0}) d.add(gammln_(&a));
    // All 54 combinations go to both gser_ and gcf_, including x = 0 and points far from a, where
    // one of the two expansions converges slowly.
    for (double a : {0.5, 1.0, 2.5, 5.0, 25.0, 120.0})
        for (double x : {0.0, 0.01, 0.5, 1.0, 3.0, 6.0, 20.0, 80.0, 200.0}) {
            double plow = -1, qupp = -1, lg1 = -1, lg2 = -1, prob = -1;
            gser_(&plow, &a, &x, &lg1);
            gcf_(&qupp, &a, &x, &lg2);
            d.add(plow); d.add(lg1); d.add(qupp); d.add(lg2); d.add(gammp_(&a, &x));
            // A chi-square distribution with 2a degrees of freedom at x equals a gamma
            // distribution of shape a at x/2, so this reaches the same family of shapes by another
            // route.
            const double df = 2 * a;
            pchisq_(&x, &df, &prob);
            d.add(prob);
        }
    EXPECT_DIGEST(d, 0xe8ac64d5dd09555dull);
}

TEST(Golden, QuantileBisectionAndTruncatedDraws) {
    Digest d;
    for (double df : {1.0, 3.0, 10.5, 50.0}) {
        const Vec t = qtab(df);
        // The table covers 0.001 to 0.999. The list has points below it, on both of its ends,
        // between grid points (0.0123 lies between 0.012 and 0.013) and above it, up to the limits
        // 0 and 1.
        for (double prob : {0.0, 1e-5, 0.0005, 0.001, 0.0123, 0.25, 0.5, 0.7771, 0.998, 0.999,
                            0.9995, 0.999999, 1.0}) {
            double q = -1;
            qchisq_(&prob, &df, t.data(), &q);
            d.add(q);
        }
        // The bracket and its end probabilities carry over from one call to the next, so each of
        // the 20 calls continues from the last, and hashing every step records the whole path and
        // not just the end point.
        double prob = 0.3, lo = 0.0, hi = 4.0 * df, mid = 0, plo = 0, phi = 1;
        for (int i = 0; i < 20; ++i) {
            bisect_(&prob, &df, &lo, &mid, &hi, &plo, &phi);
            d.add(lo); d.add(mid); d.add(hi); d.add(plo); d.add(phi);
        }
        // The seed restarts for each df but runs on across the three caps, so draws under a later
        // cap depend on how many numbers the earlier ones used.
        int seed = -31;
        for (double pcap : {1.0, 0.9, 0.2})
            for (int i = 0; i < 100; ++i) {
                double chi = -1;
                rcchisq_(&chi, &df, &pcap, t.data(), &seed);
                d.add(chi);
            }
        d.add(seed);
    }
    EXPECT_DIGEST(d, 0x6d1ef8fe22c3ad90ull);
}

// ---------------------------------------------------------------------------------------
// Model: likelihood, E-step, M-step, EM driver

struct Data {
    // The number of coefficients p equals r * q. The arrays are stored by column: yobs is r x J,
    // xcov is q x J, and vsamp holds J matrices of r x r one after another.
    int r, q, p, J;
    Vec yobs, vsamp, xcov, root, bgvar;
};

Data make_data(int r, int q, int J, int salt) {
    Data m{r, q, r * q, J, {}, {}, {}, {}, {}};
    m.yobs = general(r, J, r, salt + 1);
    for (double& y : m.yobs) y *= 3.0;
    for (int j = 0; j < J; ++j) {
        // Group j gets its own salt, and its matrix starts at offset j * r * r in vsamp.
        const Vec v = spd(r, salt * 1000 + j, 0.5, 0.2);
        m.vsamp.insert(m.vsamp.end(), v.begin(), v.end());
    }
    m.xcov = general(q, J, q, salt + 2);
    for (int j = 0; j < J; ++j)
        if (q > 0) m.xcov[std::size_t(j) * q] = 1.0;
    m.root = spd(r, salt + 3, 0.4, 0.8);
    m.bgvar = spd(r, salt + 4, 1.0, 0.3);
    return m;
}

struct LikWork {
    explicit LikWork(const Data& m)
        : gamhat(sz(m.p)), resid(sz(m.r * m.J)), gamcov(sz(m.p * m.p)), xsxlu(sz(m.p * m.p)),
          siglu(sz(m.r * m.r * m.J)), wvec(sz(m.r)), wdes(sz(m.r * m.p)), wdest(sz(m.p * m.r)),
          wsig(sz(m.r * m.r)), wpiv(sz(m.r)), sigpiv(sz(m.r * m.J)), xsxpiv(sz(m.p)) {}
    // Model shapes with q = 0 have p = 0. A minimum of one element keeps data() pointing at real
    // storage for arrays whose size depends on p.
    static std::size_t sz(int n) { return n > 0 ? std::size_t(n) : 1; }
    // The order of these calls is part of the recorded digest, so a new field or a changed order
    // needs a new record even if the numbers are the same.
    void add_to(Digest& d) const {
        d.add(loglik); d.add(ldxsx); d.add(ldsig); d.add(qform);
        d.add(gamhat); d.add(resid); d.add(gamcov); d.add(xsxlu); d.add(siglu);
        d.add(wvec); d.add(wdes); d.add(wdest); d.add(wsig);
        d.add(wpiv); d.add(sigpiv); d.add(xsxpiv);
    }
    double loglik = 0, ldxsx = 0, ldsig = 0, qform = 0;
    Vec gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes, wdest, wsig;
    IVec wpiv, sigpiv, xsxpiv;
};

// Each row gives r, q and J. The shape {2, 0, 5} is the one without covariates.
const int kModelShapes[][3] = {{1, 1, 6}, {2, 0, 5}, {2, 1, 10}, {3, 2, 25}, {5, 3, 40}, {8, 1, 30}};

TEST(Golden, LikelihoodEstepMstep) {
    Digest d;
    int salt = 10;
    for (const auto& s : kModelShapes) {
        const Data m = make_data(s[0], s[1], s[2], salt++);
        int r = m.r, q = m.q, p = m.p, J = m.J;
        Vec rootlu = m.root;
        IVec rootpiv(r);
        double parity;
        // calclik_ and estep_ both take the factored root with its pivots, so the factorization
        // has to come first.
        ludcmp_(rootlu.data(), &r, &r, rootpiv.data(), &parity);

        LikWork w(m);
        calclik_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(), rootlu.data(),
                 &r, &q, &p, &J, &w.loglik, w.gamhat.data(), w.resid.data(), w.gamcov.data(),
                 w.xsxlu.data(), w.siglu.data(), &w.ldxsx, &w.ldsig, &w.qform, w.wvec.data(),
                 w.wdes.data(), w.wdest.data(), w.wsig.data(), rootpiv.data(), w.wpiv.data(),
                 w.sigpiv.data(), w.xsxpiv.data());
        // The results are hashed before estep_ runs, because it is handed several of the same
        // arrays.
        w.add_to(d);

        Vec esum(r * r), wgain(r * r), wprod(r * r), wouter(r * r);
        // The E-step gets its own scratch arrays, so what is hashed for it does not include
        // leftovers from calclik_.
        Vec wdes(LikWork::sz(r * p)), wdest(LikWork::sz(p * r));
        IVec wpiv(r);
        estep_(m.bgvar.data(), w.resid.data(), w.xsxlu.data(), w.siglu.data(), m.xcov.data(),
               m.vsamp.data(), rootlu.data(), &r, &q, &p, &J, esum.data(), wgain.data(),
               wprod.data(), wouter.data(), wdes.data(), wdest.data(), rootpiv.data(),
               wpiv.data(), w.sigpiv.data(), w.xsxpiv.data());
        d.add(esum); d.add(wgain); d.add(wprod); d.add(wouter); d.add(wdes); d.add(wdest);
        d.add(wpiv);

        // The last value puts nu exactly at r. The cast is needed because the elements of a braced
        // list in a range-for must have one type.
        for (double nu : {r + 1.5, r + 3.0, double(r)}) {
            // The arrays are new for each nu. Since wshift and wsq start at -1, a path that does
            // not write them still leaves a definite value in the digest.
            Vec bgnew(r * r), weval(r), wevec(r * r), wshift(r * r, -1), wsq(r * r, -1);
            mstep_(esum.data(), &nu, &r, &J, bgnew.data(), weval.data(), wevec.data(),
                   wshift.data(), wsq.data());
            d.add(bgnew); d.add(weval); d.add(wevec); d.add(wshift); d.add(wsq);
        }
    }
    EXPECT_DIGEST(d, 0x7aa168d36613c395ull);
}

TEST(Golden, PosteriorMode) {
    Digest d;
    int salt = 40;
    for (const auto& s : kModelShapes) {
        const Data m = make_data(s[0], s[1], s[2], salt++);
        int r = m.r, q = m.q, p = m.p, J = m.J;
        for (const double tol : {1e-8, -1.0}) {
            // The positive tolerance comes with a cap of 500 iterations. The negative one has a
            // cap of 7, which keeps that run short when the tolerance does not end it.
            const int maxit = tol > 0 ? 500 : 7;
            const double nu = r + 2.0;
            // Each tolerance starts from its own copies of the variance and root matrices, so the
            // second run is not affected by the first.
            Vec bgvar = m.bgvar, stdroot = m.root, bgnew(r * r), wsq(r * r), esum(r * r),
                wevec(r * r);
            IVec stdpiv(r);
            double logpost = 0;
            int niter = -1;
            LikWork w(m);
            postmode_(bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(), stdroot.data(),
                      &nu, &r, &q, &p, &J, &tol, &maxit, bgnew.data(), &logpost, &w.loglik,
                      &niter, w.gamhat.data(), w.resid.data(), w.gamcov.data(), w.xsxlu.data(),
                      w.siglu.data(), w.wvec.data(), w.wdes.data(), w.wdest.data(),
                      w.wsig.data(), wsq.data(), esum.data(), wevec.data(), stdpiv.data(),
                      w.wpiv.data(), w.sigpiv.data(), w.xsxpiv.data());
            // The fields are listed here instead of using add_to, because postmode_ is not given
            // ldxsx, ldsig or qform.
            d.add(bgvar); d.add(stdroot); d.add(bgnew); d.add(logpost); d.add(niter);
            d.add(wsq); d.add(esum); d.add(wevec); d.add(stdpiv);
            d.add(w.loglik);
            d.add(w.gamhat); d.add(w.resid); d.add(w.gamcov); d.add(w.xsxlu); d.add(w.siglu);
            d.add(w.wvec); d.add(w.wdes); d.add(w.wdest); d.add(w.wsig);
            d.add(w.wpiv); d.add(w.sigpiv); d.add(w.xsxpiv);
        }
    }
    EXPECT_DIGEST(d, 0xd5a3b89ab9879e0bull);
}

// ---------------------------------------------------------------------------------------
// Restricted Wishart-type sampler

struct SamplerArrays {
    explicit SamplerArrays(int r)
        : wfac(r * r, 0.0), wbinv(r * r, 0.0), wbtmp(r * r, 0.0), wbv(r, 0.0), wrow(r, 0.0),
          wz(r, 0.0), wcol(r, 0.0) {}
    // As in LikWork, this order is fixed by the recorded digests.
    void add_to(Digest& d) const {
        d.add(wfac); d.add(wbinv); d.add(wbtmp); d.add(wbv); d.add(wrow); d.add(wz); d.add(wcol);
    }
    Vec wfac, wbinv, wbtmp, wbv, wrow, wz, wcol;
};

TEST(Golden, RowDrawAndConstraintCheck) {
    Digest d;
    const int r = 4;
    const double nu = 9.0;
    const Vec t = qtab(nu);
    const Vec c = {30.0, 25.0, 0.0, 20.0};
    const Vec pcap = {0.97, 0.9, 1.0, 0.8};
    // These arrays are created once and kept for all attempts, so values left by a rejected
    // attempt are still there when the next one starts and enter the digest.
    SamplerArrays a(r);
    int seed = -4242;
    for (int attempt = 0; attempt < 60; ++attempt) {
        // Scaling the uniform by 0.97 limits q to the 0.97 quantile of a chi-square with 9 degrees
        // of freedom, which is below 19.1. With c[0] = 30 the difference c[0] - q therefore stays
        // positive.
        double prob = ran2_(&seed) * pcap[0], q = 0;
        qchisq_(&prob, &nu, t.data(), &q);
        a.wfac[0] = std::sqrt(q);
        a.wbinv[0] = 1 / (c[0] - q);
        int ok = 1;
        // k counts rows from 1, as the routines expect, and row 1 has been set up by hand above. A
        // failed check sets ok to something other than 1 and ends the attempt; the seed is not
        // rewound.
        for (int k = 2; k <= r && ok == 1; ++k) {
            double pk = pcap[k - 1], chi = 0, rowsq = 0, tot = 0;
            augment_(a.wfac.data(), &k, &r, &nu, &pk, t.data(), a.wrow.data(), a.wz.data(),
                     &chi, &rowsq, &tot, &seed);
            d.add(chi); d.add(rowsq); d.add(tot);
            if (c[k - 1] > 0) {
                double ck = c[k - 1], schur = 0;
                checkcon_(a.wfac.data(), &k, &r, &ck, a.wrow.data(), &rowsq, &ok, a.wbinv.data(),
                          a.wbtmp.data(), a.wbv.data(), &schur, a.wcol.data());
                d.add(schur); d.add(ok);
            } else {
                // A zero in c means that row has no constraint, so its row and column of wbinv are
                // cleared and it adds nothing to later checks. For k = 3 and r = 4 this clears
                // elements 2, 6, 10 and 8, 9, 10.
                for (int i = 1; i <= k; ++i) a.wbinv[(k - 1) + (i - 1) * r] = a.wbinv[(i - 1) + (k - 1) * r] = 0.0;
            }
            a.add_to(d);
        }
    }
    d.add(seed);
    EXPECT_DIGEST(d, 0x207d5bd614127155ull);
}

TEST(Golden, RestrictedWishartDraws) {
    Digest d;
    struct Setup {
        int r, m;
        double nu;
        Vec c, p;
    };
    // The cases are a single dimension, three rows without constraints, three rows all
    // constrained, and five rows that mix both. Unconstrained rows have c = 0 and p = 1.
    const Setup setups[] = {
        {1, 50, 4.0, {6.0}, {0.9}},
        {3, 200, 10.0, {0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}},
        {3, 200, 10.0, {25.0, 20.0, 18.0}, {0.95, 0.9, 0.9}},
        {5, 100, 12.5, {40.0, 0.0, 30.0, 0.0, 28.0}, {0.99, 1.0, 0.95, 1.0, 0.9}},
    };
    for (const Setup& s : setups) {
        const Vec t = qtab(s.nu);
        Vec b0(std::size_t(s.r) * s.r * s.m, -1.0);
        SamplerArrays a(s.r);
        // The seed depends only on r, so the two setups with r = 3 both start from -2027. The
        // counters start at -1, which would show up if they were not set.
        int seed = -2024 - s.r, ntry = -1, nrowdraw = -1, nnormal = -1;
        IVec nreject(s.r, 0);
        rscwish_(b0.data(), &s.m, &s.r, &s.nu, s.c.data(), s.p.data(), t.data(), &seed,
                 a.wfac.data(), a.wbinv.data(), a.wbtmp.data(), a.wbv.data(), a.wrow.data(),
                 a.wz.data(), a.wcol.data(), &ntry, &nrowdraw, &nnormal, nreject.data());
        d.add(b0); a.add_to(d);
        d.add(seed); d.add(ntry); d.add(nrowdraw); d.add(nnormal); d.add(nreject);
    }
    EXPECT_DIGEST(d, 0x3f8f1cbd69f286fbull);
}

// ---------------------------------------------------------------------------------------
// Standardization and importance weighting

TEST(Golden, Standardize) {
    Digest d;
    int salt = 70;
    for (const auto& s : kModelShapes) {
        // Not const, because standardize_ works on yobs and vsamp in place and both are hashed
        // afterwards.
        Data m = make_data(s[0], s[1], s[2], salt++);
        int r = m.r, J = m.J;
        // salt has already been advanced here: the first shape builds its data with 70 and this
        // matrix with 571.
        Vec stdmat = spd(r, salt + 500, 1.0, 0.6), wvec(r), wmat(r * r), stdroot(r * r);
        IVec stdpiv(r);
        standardize_(m.yobs.data(), m.vsamp.data(), stdmat.data(), &r, &J, wvec.data(),
                     wmat.data(), stdroot.data(), stdpiv.data());
        d.add(m.yobs); d.add(m.vsamp); d.add(stdmat); d.add(wvec); d.add(wmat); d.add(stdroot);
        d.add(stdpiv);
    }
    EXPECT_DIGEST(d, 0xb62f27489ae3dfa1ull);
}

TEST(Golden, ImportanceWeights) {
    Digest d;
    int salt = 90;
    for (const auto& s : kModelShapes) {
        const Data m = make_data(s[0], s[1], s[2], salt++);
        int r = m.r, q = m.q, p = m.p, J = m.J;
        const int M = 25;
        Vec b0;
        for (int k = 0; k < M; ++k) {
            // The draws are appended as consecutive r x r matrices. salt is already advanced, so
            // the first shape uses salts 9100 to 9124.
            const Vec w = spd(r, salt * 100 + k, 0.3, 0.25);
            b0.insert(b0.end(), w.begin(), w.end());
        }
        const double dfprop = r + 4.0, nu = r + 2.0;
        Vec propinv = spd(r, salt + 7, 0.2, 1.0);
        const auto sz = LikWork::sz;
        for (const double lwoffset : {0.0, -3.25}) {
            Vec stdroot = m.root;
            Vec lp(M), lq(M), lw(M), gammean(sz(p)), gamvar(sz(p * p)), thmean(r * J),
                thvar(r * r * J), bgmean(r * r), gamhat(sz(p)), gamcov(sz(p * p)),
                gamouter(sz(p * p)), thhat(r), thouter(r * r * J), resid(r * J), wdraw(r * r),
                wshr(r * r), bgvar(r * r), xsxlu(sz(p * p)), siglu(r * r * J), wvec(r),
                wthv(r * r), wdes(sz(r * p)), wdest(sz(p * r)), wsig(r * r);
            IVec stdpiv(r), wpiv(r), sigpiv(r * J), xsxpiv(sz(p));
            // A start of 0.5 instead of zero makes the digest depend on whether the routine resets
            // the sum or adds to it.
            double wtsum = 0.5;
            lfb0_(b0.data(), m.yobs.data(), m.vsamp.data(), m.xcov.data(), stdroot.data(), &M, &r,
                  &q, &p, &J, &dfprop, propinv.data(), &nu, &lwoffset, lp.data(), lq.data(),
                  lw.data(), gammean.data(), gamvar.data(), thmean.data(), thvar.data(),
                  bgmean.data(), &wtsum, gamhat.data(), gamcov.data(), gamouter.data(),
                  thhat.data(), thouter.data(), resid.data(), wdraw.data(), wshr.data(),
                  bgvar.data(), xsxlu.data(), siglu.data(), wvec.data(), wthv.data(),
                  wdes.data(), wdest.data(), wsig.data(), stdpiv.data(), wpiv.data(),
                  sigpiv.data(), xsxpiv.data());
            // The list holds pointers, so no array is copied, and its order is part of the record.
            for (const Vec* v : {&stdroot, &lp, &lq, &lw, &gammean, &gamvar, &thmean, &thvar,
                                 &bgmean, &gamhat, &gamcov, &gamouter, &thhat, &thouter, &resid,
                                 &wdraw, &wshr, &bgvar, &xsxlu, &siglu, &wvec, &wthv, &wdes,
                                 &wdest, &wsig})
                d.add(*v);
            d.add(wtsum); d.add(stdpiv); d.add(wpiv); d.add(sigpiv); d.add(xsxpiv);
        }
    }
    EXPECT_DIGEST(d, 0x3c971966b9b0ef0dull);
}

}  // namespace
