// checkcon_: the Schur-complement test and the bordering update of the running inverse.
// Exact arithmetic on hand cases with binary fractions, a plain transcription of the
// documented arithmetic compared bit for bit, and Eigen's inverse of D - W for accuracy.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kavrel/kavrel.h"
#include "sampler_support.hpp"

namespace {

using sampler_test::same_bits;

constexpr double kSentinel = -777.25;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Arrays of one constraint check of order r, column-major.
struct CheckFrame {
    explicit CheckFrame(int order)
        : r(order), wfac(r * r, 0.0), wbinv(r * r, kSentinel), wbtmp(r * r, kSentinel),
          wbv(r, kSentinel), wcol(r, kSentinel), wrow(r, kSentinel) {}

    double& t(int i, int j) { return wfac[(i - 1) + (j - 1) * r]; }
    double& b(int i, int j) { return wbinv[(i - 1) + (j - 1) * r]; }

    // Runs checkcon_ for row k with t_k = wrow; returns okflag starting from `flag`.
    int check(int k, double bound, double rowsq, int flag = 1) {
        checkcon_(wfac.data(), &k, &r, &bound, wrow.data(), &rowsq, &flag, wbinv.data(),
                  wbtmp.data(), wbv.data(), &schur, wcol.data());
        return flag;
    }

    int r;
    std::vector<double> wfac, wbinv, wbtmp, wbv, wcol, wrow;
    double schur = kSentinel;
};

// T = [[2, 0, 0], [1, 1, 0], [0.5, 1, *]] with bounds 8 and 5 on rows 1 and 2:
// D_2 - W_2 = [[4, -2], [-2, 3]], whose inverse is [[3/8, 1/4], [1/4, 1/2]].
CheckFrame two_rows_checked() {
    CheckFrame f(3);
    f.t(1, 1) = 2.0;
    f.t(2, 1) = 1.0;
    f.t(2, 2) = 1.0;
    EXPECT_EQ(f.check(1, 8.0, 4.0), 1);
    EXPECT_EQ(f.schur, 4.0);
    EXPECT_EQ(f.b(1, 1), 0.25);
    f.wrow[0] = 1.0;
    EXPECT_EQ(f.check(2, 5.0, 2.0), 1);
    f.wrow = {0.5, 1.0, kSentinel};
    return f;
}

TEST(CheckconHandCases, BorderingOfTheSecondRowIsExact) {
    CheckFrame f = two_rows_checked();
    EXPECT_EQ(f.wcol[0], 2.0);   // y = T(1,1) t(1)
    EXPECT_EQ(f.wbv[0], 0.25);   // w = B y = 0.5, divided by d = 2
    EXPECT_EQ(f.schur, 2.0);     // (5 - 2) - 2 * 0.5
    EXPECT_EQ(f.b(1, 1), 0.375); // (0.25 * 0.25) / 0.5 + 0.25
    EXPECT_EQ(f.b(2, 1), 0.25);
    EXPECT_EQ(f.b(1, 2), 0.25);
    EXPECT_EQ(f.b(2, 2), 0.5);
    EXPECT_EQ(f.wbtmp[0], 0.375);
    EXPECT_EQ(f.b(3, 3), kSentinel);
}

TEST(CheckconHandCases, LastRowIsTestedButNeverExtendsTheInverse) {
    // y = (1, 1.5), w = B y = (0.75, 1), s = 2.25; W(3, 3) = 2.
    CheckFrame f = two_rows_checked();
    const std::vector<double> before = f.wbinv;
    const std::vector<double> tmp_before = f.wbtmp;

    EXPECT_EQ(f.check(3, 4.25, 2.0), 1);  // d = 0 passes: the test is strict
    EXPECT_EQ(f.schur, 0.0);
    EXPECT_EQ(f.wcol[0], 1.0);
    EXPECT_EQ(f.wcol[1], 1.5);
    EXPECT_EQ(f.wbv[0], 0.75);
    EXPECT_EQ(f.wbv[1], 1.0);
    EXPECT_EQ(f.wbinv, before);

    EXPECT_EQ(f.check(3, 4.0, 2.0), 0);  // d = -0.25 fails
    EXPECT_EQ(f.schur, -0.25);
    EXPECT_EQ(f.wbv[0], 0.75);  // y and w of the test stay
    EXPECT_EQ(f.wbinv, before);
    EXPECT_EQ(f.wbtmp, tmp_before);
}

TEST(CheckconHandCases, FlagIsOnlyEverCleared) {
    CheckFrame f = two_rows_checked();
    EXPECT_EQ(f.check(3, 4.25, 2.0, 7), 7);
    EXPECT_EQ(f.check(3, 4.25, 2.0, 0), 0);
}

TEST(CheckconHandCases, FailingRowBeforeTheLastLeavesTheInverseUntouched) {
    CheckFrame f(3);
    f.t(1, 1) = 2.0;
    f.check(1, 8.0, 4.0);
    const std::vector<double> before = f.wbinv;
    f.wrow[0] = 1.0;
    EXPECT_EQ(f.check(2, 2.5, 2.0), 0);  // d = 0.5 - 1
    EXPECT_EQ(f.schur, -0.5);
    EXPECT_EQ(f.wbinv, before);
    EXPECT_EQ(f.wbtmp[0], kSentinel);
}

TEST(CheckconHandCases, RowWithoutOffDiagonalPartBordersBlockDiagonally) {
    CheckFrame f = two_rows_checked();
    CheckFrame g(4);
    for (int j = 1; j <= 2; ++j)
        for (int i = 1; i <= 2; ++i) {
            g.t(i, j) = f.t(i, j);
            g.b(i, j) = f.b(i, j);
        }
    g.wrow = {0.0, 0.0, kSentinel, kSentinel};
    EXPECT_EQ(g.check(3, 6.0, 2.0), 1);
    EXPECT_EQ(g.schur, 4.0);
    EXPECT_EQ(g.b(1, 1), 0.375);
    EXPECT_EQ(g.b(2, 1), 0.25);
    EXPECT_EQ(g.b(2, 2), 0.5);
    EXPECT_EQ(g.b(3, 1), 0.0);
    EXPECT_EQ(g.b(2, 3), 0.0);
    EXPECT_EQ(g.b(3, 3), 0.25);
}

// A Schur complement that is not a number fails the row and leaves the inverse as it was.
TEST(CheckconHandCases, NotANumberFails) {
    for (const double rowsq : {kNaN, 2.0}) {
        CheckFrame f = two_rows_checked();
        if (rowsq == 2.0) f.b(1, 2) = kNaN;  // a poisoned inverse makes s NaN
        const std::vector<double> before = f.wbinv;
        EXPECT_EQ(f.check(3, 4.25, rowsq), 0);
        EXPECT_TRUE(std::isnan(f.schur));
        for (int i = 0; i < 9; ++i) EXPECT_TRUE(same_bits(f.wbinv[i], before[i]));
    }
    CheckFrame f(2);
    f.t(1, 1) = 1.0;
    EXPECT_EQ(f.check(1, kNaN, 1.0), 0);
    EXPECT_EQ(f.wbinv[0], kSentinel);
}

// An infinite bound never fails and borders with a row and column that have no influence:
// the limit of the bordering, free of the 0/0 of the literal quotient.
TEST(CheckconHandCases, InfiniteBoundBordersWithAZeroRow) {
    CheckFrame f(3);
    f.t(1, 1) = 2.0;
    f.check(1, 8.0, 4.0);
    f.wrow[0] = 1.0;
    EXPECT_EQ(f.check(2, kInf, 2.0), 1);
    EXPECT_EQ(f.schur, kInf);
    EXPECT_EQ(f.b(1, 1), 0.25);
    EXPECT_EQ(f.b(2, 1), 0.0);
    EXPECT_EQ(f.b(1, 2), 0.0);
    EXPECT_EQ(f.b(2, 2), 0.0);
}

TEST(CheckconHandCases, RowOutsideTheMatrixReadsAndWritesNothing) {
    for (const int k : {0, 4}) {
        CheckFrame f(3);
        EXPECT_EQ(f.check(k, -1.0, 5.0), 1) << k;
        EXPECT_EQ(f.schur, kSentinel);
        for (double v : f.wbinv) EXPECT_EQ(v, kSentinel);
        for (double v : f.wcol) EXPECT_EQ(v, kSentinel);
    }
}

// ----- Plain form ---------------------------------------------------------------------------

// The documented arithmetic transcribed literally (row-by-row sums, each from zero), the
// reference for the bit-exact comparison.
struct PlainResult {
    int flag;
    double schur;
    std::vector<double> binv, btmp, wbv, wcol;
};

PlainResult plain_check(const CheckFrame& in, int k, double c, double rowsq) {
    const int r = in.r;
    auto T = [&](int i, int j) { return in.wfac[(i - 1) + (j - 1) * r]; };
    PlainResult out{1, 0.0, in.wbinv, in.wbtmp, in.wbv, in.wcol};
    auto B = [&](int i, int j) -> double& { return out.binv[(i - 1) + (j - 1) * r]; };
    auto C = [&](int i, int j) -> double& { return out.btmp[(i - 1) + (j - 1) * r]; };
    double s = 0.0;
    if (k >= 2) {
        for (int i = 1; i <= k - 1; ++i) {
            double y = 0.0;
            for (int j = 1; j <= k - 1; ++j) y = y + T(i, j) * in.wrow[j - 1];
            out.wcol[i - 1] = y;
        }
        for (int i = 1; i <= k - 1; ++i) {
            double w = 0.0;
            for (int j = 1; j <= k - 1; ++j) w = w + B(i, j) * out.wcol[j - 1];
            out.wbv[i - 1] = w;
        }
        for (int i = 1; i <= k - 1; ++i) s = s + out.wcol[i - 1] * out.wbv[i - 1];
    }
    const double d = (c - rowsq) - s;
    out.schur = d;
    if (d < 0) {
        out.flag = 0;
        return out;
    }
    if (k >= r) return out;
    const double inv = 1 / d;
    if (k == 1) {
        B(1, 1) = inv;
        return out;
    }
    for (int i = 1; i <= k - 1; ++i) out.wbv[i - 1] = out.wbv[i - 1] / d;
    for (int i = 1; i <= k - 1; ++i)
        for (int j = 1; j <= i; ++j) {
            C(i, j) = (out.wbv[j - 1] * out.wbv[i - 1]) / inv + B(i, j);
            B(i, j) = C(i, j);
            B(j, i) = C(i, j);
        }
    for (int i = 1; i <= k - 1; ++i) {
        B(k, i) = out.wbv[i - 1];
        B(i, k) = out.wbv[i - 1];
    }
    B(k, k) = inv;
    return out;
}

// Random frame with a full (not triangular) T and an unsymmetric B, so that reading the
// wrong triangle or skipping part of the block changes the bits.
CheckFrame random_frame(int r, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    CheckFrame f(r);
    for (double& v : f.wfac) v = unit(gen);
    for (double& v : f.wbinv) v = 0.1 * unit(gen);
    for (double& v : f.wrow) v = unit(gen);
    return f;
}

TEST(CheckconPlainForm, MatchesTranscriptionBitForBit) {
    const int r = 7;
    const double rowsq = 0.7;
    for (const int k : {1, 2, 4, 6, 7}) {
        // Bounds just above and below W(k, k) + y' B y: a small d makes the correction w w'/d
        // dominate the update, so its rounding shows in the bits.
        const double needed = -plain_check(random_frame(r, 1000u + static_cast<unsigned>(k)), k, 0.0, rowsq).schur;
        for (const double c : {needed + 0.0137, needed + 0.9, needed - 0.01}) {
            CheckFrame f = random_frame(r, 1000u + static_cast<unsigned>(k));
            const PlainResult want = plain_check(f, k, c, rowsq);
            EXPECT_EQ(f.check(k, c, rowsq), want.flag) << "k " << k << " c " << c;
            EXPECT_TRUE(same_bits(f.schur, want.schur));
            for (int i = 0; i < r * r; ++i) {
                EXPECT_TRUE(same_bits(f.wbinv[i], want.binv[i])) << "k " << k << " B " << i;
                EXPECT_TRUE(same_bits(f.wbtmp[i], want.btmp[i])) << "k " << k << " C " << i;
            }
            for (int i = 0; i < r; ++i) {
                EXPECT_TRUE(same_bits(f.wbv[i], want.wbv[i])) << "k " << k << " w " << i;
                EXPECT_TRUE(same_bits(f.wcol[i], want.wcol[i])) << "k " << k << " y " << i;
            }
        }
    }
}

// ----- Accuracy against an independent inverse -----------------------------------------------

struct BorderedSystem {
    Eigen::MatrixXd t, w;
    Eigen::VectorXd c;
};

BorderedSystem random_system(int r, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal;
    BorderedSystem s{Eigen::MatrixXd::Zero(r, r), {}, {}};
    for (int i = 0; i < r; ++i) {
        for (int j = 0; j < i; ++j) s.t(i, j) = normal(gen);
        s.t(i, i) = 1.0 + std::abs(normal(gen));
    }
    s.w = s.t * s.t.transpose();
    // Bounds above the largest eigenvalue keep D - W positive definite, so every row passes;
    // unequal bounds make D a true diagonal.
    s.c.resize(r);
    for (int k = 0; k < r; ++k) s.c(k) = s.w.trace() * (1.0 + 0.1 * k);
    return s;
}

// Runs checkcon_ for k = 1..r; after each row compares the running inverse with Eigen's
// inverse of the leading block of D - W, restricted to the rows kept (an infinite bound
// drops its row from the constraint).
void expect_bordering_matches_inverse(BorderedSystem s, const std::vector<int>& infinite_rows) {
    const int r = static_cast<int>(s.t.rows());
    for (int k : infinite_rows) s.c(k - 1) = kInf;
    CheckFrame f(r);
    for (int j = 1; j <= r; ++j)
        for (int i = j; i <= r; ++i) f.t(i, j) = s.t(i - 1, j - 1);

    std::vector<int> kept;
    for (int k = 1; k <= r; ++k) {
        for (int j = 1; j < k; ++j) f.wrow[j - 1] = s.t(k - 1, j - 1);
        const double rowsq = s.t.row(k - 1).squaredNorm();
        ASSERT_EQ(f.check(k, s.c(k - 1), rowsq), 1) << "row " << k;
        for (int i = 1; i < k; ++i)
            EXPECT_NEAR(f.wcol[i - 1], s.w(i - 1, k - 1), 1e-14 * s.w.norm()) << k;
        const bool is_infinite =
            std::find(infinite_rows.begin(), infinite_rows.end(), k) != infinite_rows.end();
        if (!is_infinite) kept.push_back(k);
        if (k == r) break;

        const int n = static_cast<int>(kept.size());
        Eigen::MatrixXd block(n, n);
        for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b)
                block(a, b) = (a == b ? s.c(kept[a] - 1) : 0.0) - s.w(kept[a] - 1, kept[b] - 1);
        const Eigen::MatrixXd inverse = block.inverse();
        if (!is_infinite) {
            EXPECT_NEAR(f.schur, 1.0 / inverse(n - 1, n - 1), 1e-12 * f.schur);
        }
        const double scale = inverse.cwiseAbs().maxCoeff();
        for (int i = 1; i <= k; ++i)
            for (int j = 1; j <= k; ++j) {
                ASSERT_TRUE(same_bits(f.b(i, j), f.b(j, i))) << "asymmetric at " << i << j;
                const auto a = std::find(kept.begin(), kept.end(), i);
                const auto b = std::find(kept.begin(), kept.end(), j);
                const double want = (a == kept.end() || b == kept.end())
                                        ? 0.0
                                        : inverse(a - kept.begin(), b - kept.begin());
                EXPECT_NEAR(f.b(i, j), want, 1e-12 * scale) << "after row " << k << ": " << i
                                                            << "," << j;
            }
    }
}

TEST(CheckconAccuracy, RunningInverseMatchesEigenInverse) {
    for (const int r : {2, 5, 12}) expect_bordering_matches_inverse(random_system(r, 7u + r), {});
}

TEST(CheckconAccuracy, InfiniteBoundsDropTheirRowsFromTheInverse) {
    expect_bordering_matches_inverse(random_system(6, 99u), {2, 4});
}

}  // namespace
