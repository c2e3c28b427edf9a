// M-step: the branch on the integer part of nu (defined for every double), exact scalar and
// diagonal updates, and the eigenvalue map a(s) for a general symmetric S.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <vector>

#include "kavrel/kavrel.h"
#include "model/fixtures.hpp"
#include "model/reference.hpp"

namespace kavrel_test::model {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The quadratic-branch value for one eigenvalue s, in the operation order of the update
// (for r = 1 the square root of a 1 x 1 matrix is the plain square root).
double quadratic_root(double s, double nu, int r, int ngroup) {
    const double groups = ngroup;
    const double d = (nu - r) - 1.0;
    const double shift = s - groups;
    const double square = 0.0 + shift * shift;
    const double c = (groups + d) * 4.0;
    return (std::sqrt(s * c + square) + shift) / ((groups + d) + (groups + d));
}

struct ScalarCase {
    double nu;
    bool flat;
};

// r = 1, so trunc(nu) = 2 selects the flat branch. Values outside the int range and NaN are
// defined: they take the quadratic branch.
TEST(Mstep, ScalarBranchAndValueForEveryNu) {
    const ScalarCase cases[] = {
        {2.0, true},
        {2.5, true},
        {std::nextafter(3.0, 0.0), true},
        {3.0, false},                        // d = 1
        {1.0, false},                        // d = -1
        {std::nextafter(2.0, 0.0), false},
        {7.25, false},
        {-2.5, false},
        {3.0e9, false},                      // beyond the int range
        {-1.0e300, false},
        {1.0e300, false},
        {kNaN, false},
        {kInf, false},
    };
    const int r = 1, ngroup = 8;
    for (const double s : {5.5, 11.0, 0.0}) {
        for (const ScalarCase& t : cases) {
            SCOPED_TRACE("s=" + std::to_string(s) + " nu=" + std::to_string(t.nu));
            double bgnew = -1.0, weval = 7.0, wevec = 7.0, wshift = 7.0, wsq = 7.0;
            mstep_(&s, &t.nu, &r, &ngroup, &bgnew, &weval, &wevec, &wshift, &wsq);
            if (t.flat) {
                EXPECT_EQ(bgnew, s / ngroup);
                EXPECT_EQ(weval, 7.0);  // the flat branch touches no scratch array
                EXPECT_EQ(wevec, 7.0);
                EXPECT_EQ(wshift, 7.0);
                EXPECT_EQ(wsq, 7.0);
            } else {
                const double want = quadratic_root(s, t.nu, r, ngroup);
                if (std::isnan(want)) {
                    EXPECT_TRUE(std::isnan(bgnew));
                } else {
                    EXPECT_EQ(bgnew, want);
                }
                EXPECT_EQ(wshift, s - ngroup);
            }
        }
    }
}

// The quadratic-branch value is the plus root of (J + d) a^2 - (s - J) a - s = 0.
TEST(Mstep, QuadraticBranchSolvesTheScalarQuadratic) {
    const int r = 1, ngroup = 8;
    for (const double nu : {3.0, 1.0, 6.0}) {
        for (const double s : {0.5, 5.5, 40.0}) {
            double bgnew, weval, wevec, wshift, wsq;
            mstep_(&s, &nu, &r, &ngroup, &bgnew, &weval, &wevec, &wshift, &wsq);
            const double jd = ngroup + (nu - r - 1.0);
            EXPECT_NEAR(jd * bgnew * bgnew - (s - ngroup) * bgnew - s, 0.0, 1e-12 * (s + ngroup));
            EXPECT_GT(bgnew, 0.0);
        }
    }
}

// A diagonal S stays diagonal: the square root meets an already diagonal matrix, so every
// entry is the scalar update exactly.
TEST(Mstep, DiagonalSMapsEntryByEntryExactly) {
    const int r = 3, ngroup = 12;
    const double diag[] = {3.5, 12.0, 40.25};
    std::vector<double> s(r * r, 0.0);
    for (int i = 0; i < r; ++i) s[i + i * r] = diag[i];
    for (const double nu : {6.0, 3.0, 9.5}) {
        std::vector<double> bgnew(r * r), weval(r), wevec(r * r), wshift(r * r), wsq(r * r);
        mstep_(s.data(), &nu, &r, &ngroup, bgnew.data(), weval.data(), wevec.data(),
               wshift.data(), wsq.data());
        for (int i = 0; i < r; ++i) {
            for (int k = 0; k < r; ++k) {
                EXPECT_EQ(bgnew[i + k * r], i == k ? quadratic_root(diag[i], nu, r, ngroup) : 0.0)
                    << "nu " << nu << " element " << i << "," << k;
            }
        }
    }
}

// General S: the update has the eigenvectors of S and maps each eigenvalue s to a(s);
// with trunc(nu) = r + 1 it is S / J element by element.
TEST(Mstep, EigenvalueMapHoldsForGeneralS) {
    for (const char* name : {"trivariate", "five_by_three"}) {
        const ModelCase& c = model_case(name);
        ModelWork w(c);
        w.calclik(c, c.bgvar.data());
        w.estep(c, c.bgvar.data());
        const MatrixXd s = as_matrix(w.esum.data(), c.r, c.r);
        const Eigen::SelfAdjointEigenSolver<MatrixXd> eig(s);
        for (const double offset : {3.0, 2.0, 0.0, 1.0, 1.75}) {
            const double nu = c.r + offset;
            SCOPED_TRACE(std::string(name) + " nu=" + std::to_string(nu));
            w.mstep(nu);
            const MatrixXd got = as_matrix(w.bgnew.data(), c.r, c.r);
            if (offset >= 1.0 && offset < 2.0) {
                for (int e = 0; e < c.r * c.r; ++e) EXPECT_EQ(w.bgnew[e], w.esum[e] / c.J);
                continue;
            }
            const double d = nu - c.r - 1.0, groups = c.J;
            Eigen::VectorXd mapped(c.r);
            for (int i = 0; i < c.r; ++i) {
                const double ev = eig.eigenvalues()(i);
                mapped(i) = ((ev - groups) +
                             std::sqrt((ev - groups) * (ev - groups) + 4.0 * (groups + d) * ev)) /
                            (2.0 * (groups + d));
            }
            const MatrixXd want =
                eig.eigenvectors() * mapped.asDiagonal() * eig.eigenvectors().transpose();
            EXPECT_LT(relative_error(got, want), 1e-12);
        }
    }
}

}  // namespace
}  // namespace kavrel_test::model
