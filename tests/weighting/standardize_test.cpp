// standardize_: y_j <- R^-1 y_j, V_j <- R^-1 V_j' R^-1 with R = M^(1/2).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "weighting/problem.hpp"

namespace {

using kavrel::testing::make_problem;
using kavrel::testing::random_matrix;
using kavrel::testing::random_spd;
using kavrel::testing::same_bits;
using kavrel::testing::Stream;

struct Standardized {
    std::vector<double> yobs, vsamp, stdmat, stdroot;
    std::vector<int> stdpiv;
};

// Calls standardize_ on copies of the arrays, every one of exactly its documented size.
Standardized standardize(int r, int groups, std::vector<double> yobs, std::vector<double> vsamp,
                         std::vector<double> m) {
    Standardized out{std::move(yobs), std::move(vsamp), std::move(m),
                     std::vector<double>(static_cast<std::size_t>(r) * r, -7.0),
                     std::vector<int>(r, -7)};
    std::vector<double> wvec(r), wmat(static_cast<std::size_t>(r) * r);
    standardize_(out.yobs.data(), out.vsamp.data(), out.stdmat.data(), &r, &groups, wvec.data(),
                 wmat.data(), out.stdroot.data(), out.stdpiv.data());
    return out;
}

// M = m I gives R = sqrt(m) I, so every value is divided by sqrt(m), once for y_j and twice
// for V_j, with no other rounding; the transposition shows in a non-symmetric V_j.
TEST(Standardize, MultipleOfIdentityDividesBySquareRootExactly) {
    struct Case {
        int r;
        double m;
    };
    const Case cases[] = {{1, 1.0}, {2, 1.0}, {3, 1.0}, {1, 2.0}, {2, 4.0}, {3, 0.3}, {4, 7.5}};
    for (const Case& c : cases) {
        const int r = c.r;
        const int groups = 3;
        SCOPED_TRACE("r = " + std::to_string(r) + ", m = " + std::to_string(c.m));
        Stream s(11u + static_cast<unsigned>(r));
        const std::vector<double> y = kavrel::testing::to_vector(random_matrix(s, r, groups));
        const std::vector<double> v =
            kavrel::testing::to_vector(random_matrix(s, r, r * groups));  // not symmetric
        std::vector<double> m(static_cast<std::size_t>(r) * r, 0.0);
        for (int i = 0; i < r; ++i) m[i * (r + 1)] = c.m;

        const Standardized out = standardize(r, groups, y, v, m);
        const double root = std::sqrt(c.m);
        for (int i = 0; i < r; ++i) {
            EXPECT_EQ(out.stdpiv[i], i + 1);
            for (int k = 0; k < r; ++k) {
                const double expected = i == k ? root : 0.0;
                EXPECT_EQ(out.stdroot[i + k * r], expected);
                EXPECT_EQ(out.stdmat[i + k * r], expected);
            }
        }
        for (std::size_t e = 0; e < y.size(); ++e) EXPECT_EQ(out.yobs[e], y[e] / root);
        for (int j = 0; j < groups; ++j) {
            for (int k = 0; k < r; ++k) {
                for (int i = 0; i < r; ++i) {
                    const std::size_t block = static_cast<std::size_t>(j) * r * r;
                    EXPECT_EQ(out.vsamp[block + i + k * r], (v[block + k + i * r] / root) / root);
                }
            }
        }
    }
}

// A general M against Eigen: R is the symmetric square root, the returned factors are R's,
// and the data are R^-1 y_j and R^-1 V_j' R^-1 (V_j not symmetric, so the transposed form
// shows).
TEST(Standardize, GeneralMatrixMatchesEigenReference) {
    for (int r : {2, 3, 5}) {
        SCOPED_TRACE("r = " + std::to_string(r));
        const int groups = 4;
        Stream s(100u + static_cast<unsigned>(r));
        const Eigen::MatrixXd m = random_spd(s, r, 0.3, 4.0);
        const Eigen::MatrixXd y = random_matrix(s, r, groups);
        const Eigen::MatrixXd v = random_matrix(s, r, r * groups);
        // Junk below the diagonal: only the upper triangle of M is read.
        Eigen::MatrixXd m_passed = m;
        for (int k = 0; k < r; ++k)
            for (int i = k + 1; i < r; ++i) m_passed(i, k) = 99.0;

        const Standardized out = standardize(r, groups, kavrel::testing::to_vector(y),
                                             kavrel::testing::to_vector(v),
                                             kavrel::testing::to_vector(m_passed));
        const Eigen::MatrixXd root_ref = kavrel::testing::spd_sqrt(m);
        const Eigen::Map<const Eigen::MatrixXd> root(out.stdroot.data(), r, r);
        EXPECT_LE((root - root_ref).cwiseAbs().maxCoeff(), 1e-13 * root_ref.norm());

        // The LU form in stdmat with its pivots reproduces P R = L U.
        Eigen::MatrixXd permuted = root;
        for (int j = 0; j < r; ++j) permuted.row(j).swap(permuted.row(out.stdpiv[j] - 1));
        const Eigen::Map<const Eigen::MatrixXd> lu(out.stdmat.data(), r, r);
        const Eigen::MatrixXd lower =
            lu.triangularView<Eigen::StrictlyLower>().toDenseMatrix() + Eigen::MatrixXd::Identity(r, r);
        const Eigen::MatrixXd upper = lu.triangularView<Eigen::Upper>();
        EXPECT_LE((lower * upper - permuted).cwiseAbs().maxCoeff(), 1e-14 * root_ref.norm());

        const Eigen::MatrixXd root_inv = root_ref.inverse();
        const Eigen::Map<const Eigen::MatrixXd> ystd(out.yobs.data(), r, groups);
        const Eigen::MatrixXd yref = root_inv * y;
        EXPECT_LE((ystd - yref).cwiseAbs().maxCoeff(), 1e-12 * yref.norm());
        for (int j = 0; j < groups; ++j) {
            const Eigen::Map<const Eigen::MatrixXd> vstd(out.vsamp.data() + j * r * r, r, r);
            const Eigen::MatrixXd vref = root_inv * v.middleCols(j * r, r).transpose() * root_inv;
            EXPECT_LE((vstd - vref).cwiseAbs().maxCoeff(), 1e-12 * vref.norm()) << "group " << j;
        }
    }
}

// The returned R, factors and pivots are exactly the ones applied: R is rtmat_ of M bit for
// bit, stdmat/stdpiv are ludcmp_ of R, and y_j is lubksb_ of the raw y_j with them.
TEST(Standardize, ReturnedRootAndFactorsAreTheOnesApplied) {
    const int r = 4;
    const int groups = 3;
    Stream s(7);
    const Eigen::MatrixXd m = random_spd(s, r, 0.5, 3.0);
    const std::vector<double> y = kavrel::testing::to_vector(random_matrix(s, r, groups));
    const std::vector<double> v = kavrel::testing::to_vector(random_spd(s, r, 0.1, 1.0));
    std::vector<double> vs;
    for (int j = 0; j < groups; ++j) vs.insert(vs.end(), v.begin(), v.end());

    const Standardized out = standardize(r, groups, y, vs, kavrel::testing::to_vector(m));

    std::vector<double> root = kavrel::testing::to_vector(m);
    std::vector<double> eval(r), evec(r * r), work(r * r);
    int n = r;
    rtmat_(root.data(), &n, eval.data(), evec.data(), work.data());
    std::vector<double> lu = root;
    std::vector<int> piv(r);
    double parity;
    ludcmp_(lu.data(), &n, &n, piv.data(), &parity);
    EXPECT_EQ(piv, out.stdpiv);
    for (int e = 0; e < r * r; ++e) {
        EXPECT_TRUE(same_bits(out.stdroot[e], root[e])) << e;
        EXPECT_TRUE(same_bits(out.stdmat[e], lu[e])) << e;
    }
    for (int j = 0; j < groups; ++j) {
        std::vector<double> b(y.begin() + j * r, y.begin() + (j + 1) * r);
        lubksb_(lu.data(), &n, &n, piv.data(), b.data());
        for (int i = 0; i < r; ++i) EXPECT_TRUE(same_bits(out.yobs[j * r + i], b[i]));
    }
    // Identical groups stay identical.
    for (int j = 1; j < groups; ++j)
        for (int e = 0; e < r * r; ++e) EXPECT_TRUE(same_bits(out.vsamp[j * r * r + e], out.vsamp[e]));
}

// J = 0 leaves the data alone but still returns R and its factors; r < 1 writes nothing.
TEST(Standardize, EmptyDimensions) {
    {
        const int r = 2;
        std::vector<double> y{5.0}, v{6.0};  // one sentinel each: must stay untouched
        const Standardized out = standardize(r, 0, y, v, {4.0, 0.0, 0.0, 9.0});
        EXPECT_EQ(out.yobs, y);
        EXPECT_EQ(out.vsamp, v);
        EXPECT_EQ(out.stdroot, (std::vector<double>{2.0, 0.0, 0.0, 3.0}));
        EXPECT_EQ(out.stdmat, (std::vector<double>{2.0, 0.0, 0.0, 3.0}));
        EXPECT_EQ(out.stdpiv, (std::vector<int>{1, 2}));
    }
    for (int r : {0, -2}) {
        int groups = 3;
        double y = 1.5, v = 2.5, m = 3.5, wvec = 4.5, wmat = 5.5, root = 6.5;
        int piv = 8;
        standardize_(&y, &v, &m, &r, &groups, &wvec, &wmat, &root, &piv);
        EXPECT_EQ(y, 1.5);
        EXPECT_EQ(v, 2.5);
        EXPECT_EQ(m, 3.5);
        EXPECT_EQ(wvec, 4.5);
        EXPECT_EQ(wmat, 5.5);
        EXPECT_EQ(root, 6.5);
        EXPECT_EQ(piv, 8);
    }
}

// An indefinite M has no real square root: R and the standardized data are NaN.
TEST(Standardize, IndefiniteMatrixGivesNaN) {
    const int r = 2;
    const Standardized out = standardize(r, 1, {1.0, 2.0}, {1.0, 0.0, 0.0, 1.0}, {1.0, 2.0, 2.0, 1.0});
    for (double value : out.stdroot) EXPECT_TRUE(std::isnan(value));
    for (double value : out.yobs) EXPECT_TRUE(std::isnan(value));
    for (double value : out.vsamp) EXPECT_TRUE(std::isnan(value));
}

}  // namespace
