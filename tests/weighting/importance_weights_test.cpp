// lfb0_: log posteriors, proposal log kernels and log weights of drawn W_m = (I + A_m)^-1,
// and the weighted posterior moments of A, gamma and theta_j.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "weighting/problem.hpp"
#include "weighting/weighting_fixture.hpp"

namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;
using kavrel::testing::Problem;
using kavrel::testing::same_bits;
using kavrel::testing::scale_of;
using kavrel::testing::Weighting;
using kavrel::testing::make_weighting;

using Map = Eigen::Map<const MatrixXd>;

// ---------------------------------------------------------------------------------------------
// Independent reference: Eigen for everything but the restricted likelihood, which comes from
// one calclik_ call per draw.

struct Likelihood {
    double loglik;
    VectorXd gamma;
    MatrixXd gamma_cov;
};

Likelihood restricted_likelihood(const Problem& pr, const MatrixXd& a, const std::vector<double>& root) {
    int r = pr.r, q = pr.q, p = pr.p, groups = pr.groups;
    const std::size_t rr = static_cast<std::size_t>(r) * r, pp = static_cast<std::size_t>(p) * p;
    std::vector<double> lu = root, gamhat(p), resid(r * groups), gamcov(pp), xsxlu(pp),
                        siglu(rr * groups), wvec(r), wdes(r * p), wdest(p * r), wsig(rr);
    std::vector<int> piv(r), wpiv(r), sigpiv(r * groups), xsxpiv(p);
    double parity, loglik, ldxsx, ldsig, qform;
    ludcmp_(lu.data(), &r, &r, piv.data(), &parity);
    const std::vector<double> avec = kavrel::testing::to_vector(a);
    calclik_(avec.data(), pr.yobs.data(), pr.xcov.data(), pr.vsamp.data(), lu.data(), &r, &q, &p,
             &groups, &loglik, gamhat.data(), resid.data(), gamcov.data(), xsxlu.data(),
             siglu.data(), &ldxsx, &ldsig, &qform, wvec.data(), wdes.data(), wdest.data(),
             wsig.data(), piv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    return {loglik, Eigen::Map<VectorXd>(gamhat.data(), p), Eigen::Map<MatrixXd>(gamcov.data(), p, p)};
}

struct Moments {
    std::vector<double> lp, lq, lw;
    double wtsum = 0;
    MatrixXd bgmean;
    VectorXd gammean;
    MatrixXd gamvar;
    MatrixXd thmean;
    std::vector<MatrixXd> thvar;
};

// Posterior of theta_j given A: B = V Sigma^-1, theta^ = B mu + (I - B) y,
// C = (I - B) V + B X~ Gamma X~' B'.
void theta_posterior(const Problem& pr, int j, const MatrixXd& a, const MatrixXd& root_inv,
                     const Likelihood& lik, VectorXd& theta, MatrixXd& cov) {
    const int r = pr.r;
    const MatrixXd v = pr.v(j);
    const MatrixXd b = v * (v + a).inverse();
    const MatrixXd i_minus_b = MatrixXd::Identity(r, r) - b;
    const MatrixXd x_std = root_inv * pr.design(j);
    theta = b * (x_std * lik.gamma) + i_minus_b * pr.y(j);
    cov = i_minus_b * v + b * x_std * lik.gamma_cov * x_std.transpose() * b.transpose();
}

Moments reference_moments(const Weighting& w) {
    const Problem& pr = w.data;
    const int r = pr.r;
    const MatrixXd root = Map(w.stdroot.data(), r, r);
    const MatrixXd root_inv = root.inverse();
    const MatrixXd psi = Map(w.propinv.data(), r, r);
    Moments out;
    std::vector<double> weights;
    std::vector<MatrixXd> as;
    std::vector<Likelihood> liks;
    for (int m = 0; m < w.ndraw; ++m) {
        const MatrixXd wm = w.draw(m);
        const double logdet = 2.0 * wm.llt().matrixL().toDenseMatrix().diagonal().array().log().sum();
        const MatrixXd a = wm.inverse() - MatrixXd::Identity(r, r);
        const Likelihood lik = restricted_likelihood(pr, a, w.stdroot);
        const double lq = ((w.dfprop - r - 1) * logdet - (wm * psi).trace()) / 2;
        const double lp = lik.loglik + (w.nu - r - 1) / 2 * logdet;
        out.lp.push_back(lp);
        out.lq.push_back(lq);
        out.lw.push_back(lp - lq + w.lwoffset);
        weights.push_back(std::exp(out.lw.back()));
        as.push_back(a);
        liks.push_back(lik);
    }
    double total = w.wtsum;
    for (double x : weights) total += x;
    out.wtsum = total;

    out.bgmean = MatrixXd::Zero(r, r);
    out.gammean = VectorXd::Zero(pr.p);
    for (int m = 0; m < w.ndraw; ++m) {
        out.bgmean += weights[m] / total * as[m];
        out.gammean += weights[m] / total * liks[m].gamma;
    }
    // Centred second moments: an arrangement independent of the routine's.
    out.gamvar = MatrixXd::Zero(pr.p, pr.p);
    for (int m = 0; m < w.ndraw; ++m) {
        const VectorXd d = liks[m].gamma - out.gammean;
        out.gamvar += weights[m] / total * (liks[m].gamma_cov + d * d.transpose());
    }
    // The routine's E[x x'] - E[x] E[x]' with a nonzero entry total is the centred form plus
    // (1 - f) mean mean', f the fraction of the total that this call's weights make up.
    out.gamvar += (1.0 - (total - w.wtsum) / total) * out.gammean * out.gammean.transpose();
    out.thmean = MatrixXd::Zero(r, pr.groups);
    for (int j = 0; j < pr.groups; ++j) {
        std::vector<VectorXd> thetas(w.ndraw);
        std::vector<MatrixXd> covs(w.ndraw);
        for (int m = 0; m < w.ndraw; ++m) {
            theta_posterior(pr, j, as[m], root_inv, liks[m], thetas[m], covs[m]);
            out.thmean.col(j) += weights[m] / total * thetas[m];
        }
        MatrixXd var = MatrixXd::Zero(r, r);
        for (int m = 0; m < w.ndraw; ++m) {
            const VectorXd d = thetas[m] - out.thmean.col(j);
            var += weights[m] / total * (covs[m] + d * d.transpose());
        }
        var += (1.0 - (total - w.wtsum) / total) * out.thmean.col(j) * out.thmean.col(j).transpose();
        out.thvar.push_back(var);
    }
    return out;
}

// |a - b| <= tol * max(|b|, scale) elementwise, with scale the largest magnitude of b.
void expect_close(const MatrixXd& a, const MatrixXd& b, double tol, const std::string& what) {
    ASSERT_EQ(a.rows(), b.rows()) << what;
    ASSERT_EQ(a.cols(), b.cols()) << what;
    const double scale = scale_of(b, 1e-300);
    for (Eigen::Index c = 0; c < b.cols(); ++c)
        for (Eigen::Index i = 0; i < b.rows(); ++i)
            EXPECT_LE(std::abs(a(i, c) - b(i, c)), tol * std::max(std::abs(b(i, c)), scale))
                << what << " (" << i + 1 << ", " << c + 1 << "): " << a(i, c) << " vs " << b(i, c);
}

MatrixXd as_matrix(const std::vector<double>& v, int rows, int cols, std::size_t offset = 0) {
    return Map(v.data() + offset, rows, cols);
}

// ---------------------------------------------------------------------------------------------

// The weighted moments equal a direct computation: calclik_ per draw for the likelihood, Eigen
// for W^-1, log|W|, the kernel, theta^_j, C_j and centred weighted variances.
TEST(ImportanceWeights, MomentsMatchIndependentComputation) {
    struct Case {
        int r, q, groups, ndraw;
    };
    const Case cases[] = {{1, 1, 6, 10}, {2, 2, 6, 8}, {3, 1, 5, 8}, {2, 0, 5, 6}, {4, 2, 7, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r) + ", q = " + std::to_string(c.q) +
                     ", J = " + std::to_string(c.groups) + ", M = " + std::to_string(c.ndraw));
        Weighting w = make_weighting(40u + static_cast<unsigned>(c.r * 10 + c.q), c.r, c.q,
                                     c.groups, c.ndraw);
        // Weights of order one, and a caller's running total on entry.
        const Moments first = reference_moments(w);
        w.lwoffset = -*std::max_element(first.lw.begin(), first.lw.end());
        w.wtsum = 0.75;
        const Moments ref = reference_moments(w);
        w.run();

        const int r = c.r, p = r * c.q;
        for (int m = 0; m < c.ndraw; ++m) {
            EXPECT_NEAR(w.lpdraw[m], ref.lp[m], 1e-10 * std::abs(ref.lp[m]));
            EXPECT_NEAR(w.lqdraw[m], ref.lq[m], 1e-10 * std::abs(ref.lq[m]));
            EXPECT_NEAR(w.lwdraw[m], ref.lw[m], 1e-10 * std::max(1.0, std::abs(ref.lp[m])));
        }
        EXPECT_NEAR(w.wtsum, ref.wtsum, 1e-10 * ref.wtsum);
        expect_close(as_matrix(w.bgmean, r, r), ref.bgmean, 1e-10, "bgmean");
        expect_close(as_matrix(w.gammean, p, 1), ref.gammean, 1e-10, "gammean");
        expect_close(as_matrix(w.gamvar, p, p), ref.gamvar, 1e-10, "gamvar");
        expect_close(as_matrix(w.thmean, r, c.groups), ref.thmean, 1e-10, "thmean");
        for (int j = 0; j < c.groups; ++j) {
            expect_close(as_matrix(w.thvar, r, r, static_cast<std::size_t>(j) * r * r),
                         ref.thvar[j], 1e-10, "thvar of group " + std::to_string(j + 1));
        }
    }
}

// W = I is A = 0: log|W| = 0, so the kernel is -tr(Psi)/2 and the log posterior the log
// likelihood at A = 0, exactly; the weighted mean of A is exactly 0.
TEST(ImportanceWeights, IdentityDrawIsZeroVariance) {
    for (int r : {1, 2, 3}) {
        SCOPED_TRACE("r = " + std::to_string(r));
        Weighting w = make_weighting(3u + static_cast<unsigned>(r), r, 2, 4, 1);
        std::fill(w.b0draw.begin(), w.b0draw.end(), 0.0);
        for (int i = 0; i < r; ++i) w.b0draw[i * (r + 1)] = 1.0;
        w.run();
        double trace = 0.0;
        for (int i = 0; i < r; ++i) trace += w.propinv[i * (r + 1)];
        EXPECT_TRUE(same_bits(w.lqdraw[0], -trace * 0.5)) << w.lqdraw[0];
        const Likelihood lik = restricted_likelihood(w.data, MatrixXd::Zero(r, r), w.stdroot);
        EXPECT_TRUE(same_bits(w.lpdraw[0], lik.loglik)) << w.lpdraw[0] << " vs " << lik.loglik;
        for (double a : w.bgmean) EXPECT_EQ(a, 0.0);
    }
}

// One draw of weight exactly 1 (the offset cancels the log weight) and wtsum = 0: the means
// are that draw's A_1, gamma^(A_1) and theta^_j(A_1) bit for bit, the variances Gamma(A_1) and
// C_j(A_1) up to the rounding of E[x x'] - E[x] E[x]'. With wtsum = 1 on entry instead, every
// mean is exactly half as large.
TEST(ImportanceWeights, SingleUnitWeightDrawReproducesTheDraw) {
    const int r = 3, q = 2, groups = 4;
    Weighting w = make_weighting(77, r, q, groups, 1);
    w.run();
    w.lwoffset = -(w.lpdraw[0] - w.lqdraw[0]);
    w.wtsum = 0.0;
    w.run();
    ASSERT_EQ(w.lwdraw[0], 0.0);
    ASSERT_EQ(w.wtsum, 1.0);

    std::vector<double> wm(w.b0draw), a(r * r);
    std::vector<int> piv(r);
    int n = r;
    double logdet;
    inverse_(wm.data(), &n, &n, a.data(), piv.data(), &logdet);
    for (int i = 0; i < r; ++i) a[i * (r + 1)] -= 1.0;
    for (int e = 0; e < r * r; ++e) EXPECT_TRUE(same_bits(w.bgmean[e], a[e])) << e;

    const MatrixXd a_mat = as_matrix(a, r, r);
    const Likelihood lik = restricted_likelihood(w.data, a_mat, w.stdroot);
    const int p = r * q;
    for (int i = 0; i < p; ++i) EXPECT_TRUE(same_bits(w.gammean[i], lik.gamma(i))) << i;
    const MatrixXd outer = lik.gamma * lik.gamma.transpose();
    expect_close(as_matrix(w.gamvar, p, p), lik.gamma_cov, 1e-13 * scale_of(outer) / scale_of(lik.gamma_cov) + 1e-15, "gamvar");

    const MatrixXd root_inv = as_matrix(w.stdroot, r, r).inverse();
    for (int j = 0; j < groups; ++j) {
        VectorXd theta;
        MatrixXd cov;
        theta_posterior(w.data, j, a_mat, root_inv, lik, theta, cov);
        expect_close(as_matrix(w.thmean, r, 1, j * r), theta, 1e-10, "thmean");
        expect_close(as_matrix(w.thvar, r, r, j * r * r), cov, 1e-10, "thvar");
        // The mean is the scratch thhat of the same draw for the last group, bit for bit.
        if (j == groups - 1) {
            for (int i = 0; i < r; ++i) EXPECT_TRUE(same_bits(w.thmean[j * r + i], w.thhat[i]));
        }
    }

    const Weighting unit = w;
    w.wtsum = 1.0;
    w.run();
    EXPECT_EQ(w.wtsum, 2.0);
    for (int e = 0; e < r * r; ++e) EXPECT_EQ(w.bgmean[e], unit.bgmean[e] / 2);
    for (int i = 0; i < p; ++i) EXPECT_EQ(w.gammean[i], unit.gammean[i] / 2);
    for (int e = 0; e < r * groups; ++e) EXPECT_EQ(w.thmean[e], unit.thmean[e] / 2);
}

// The recipe of the header: a first pass, then minus the largest log weight as the offset,
// puts the largest weight at exactly 1. Any further shift scales every weight alike: the log
// posteriors and kernels are unchanged bit for bit, and the normalised outputs only by
// rounding. Identical draws get identical values. Without an offset the weights overflow and
// nothing rescues them.
TEST(ImportanceWeights, OffsetShiftsWeightsButNotMoments) {
    const int r = 2, q = 2, groups = 5;
    Weighting w = make_weighting(5, r, q, groups, 5);
    std::copy_n(w.b0draw.begin(), r * r, w.b0draw.begin() + 3 * r * r);  // draw 4 = draw 1
    w.run();
    EXPECT_TRUE(same_bits(w.lpdraw[3], w.lpdraw[0]));
    EXPECT_TRUE(same_bits(w.lqdraw[3], w.lqdraw[0]));
    EXPECT_TRUE(same_bits(w.lwdraw[3], w.lwdraw[0]));

    w.lwoffset = -*std::max_element(w.lwdraw.begin(), w.lwdraw.end());
    w.wtsum = 0.0;
    w.run();
    EXPECT_EQ(*std::max_element(w.lwdraw.begin(), w.lwdraw.end()), 0.0);
    const Weighting base = w;

    for (double shift : {-30.0, 2.5, 40.0}) {
        SCOPED_TRACE("shift = " + std::to_string(shift));
        w.lwoffset = base.lwoffset + shift;
        w.wtsum = 0.0;
        w.run();
        for (int m = 0; m < w.ndraw; ++m) {
            EXPECT_TRUE(same_bits(w.lpdraw[m], base.lpdraw[m]));
            EXPECT_TRUE(same_bits(w.lqdraw[m], base.lqdraw[m]));
            EXPECT_NEAR(w.lwdraw[m], base.lwdraw[m] + shift,
                        1e-13 * (1 + std::abs(w.lwoffset) + std::abs(w.lpdraw[m])));
        }
        EXPECT_NEAR(w.wtsum, base.wtsum * std::exp(shift), 1e-12 * w.wtsum);
        const int p = r * q;
        expect_close(as_matrix(w.bgmean, r, r), as_matrix(base.bgmean, r, r), 1e-11, "bgmean");
        expect_close(as_matrix(w.gammean, p, 1), as_matrix(base.gammean, p, 1), 1e-11, "gammean");
        expect_close(as_matrix(w.gamvar, p, p), as_matrix(base.gamvar, p, p), 1e-10, "gamvar");
        expect_close(as_matrix(w.thmean, r, groups), as_matrix(base.thmean, r, groups), 1e-11, "thmean");
        expect_close(as_matrix(w.thvar, r, r * groups), as_matrix(base.thvar, r, r * groups), 1e-10, "thvar");
    }

    w.lwoffset = base.lwoffset + 800.0;  // every weight overflows
    w.wtsum = 0.0;
    w.run();
    EXPECT_TRUE(std::isinf(w.wtsum));
    for (double m : w.gammean) EXPECT_FALSE(std::isfinite(m));
}

// A group with V_j = 0 is observed without error: G_j = B_j = 0, theta^_j = y_j and C_j = 0
// for every draw. With several weighted draws only the rounding of the weighted mean remains;
// with one unit-weight draw the values are exact.
TEST(ImportanceWeights, GroupWithoutSamplingErrorKeepsItsObservation) {
    const int r = 3, q = 1, groups = 4, zero_group = 2;
    for (int ndraw : {1, 6}) {
        SCOPED_TRACE("M = " + std::to_string(ndraw));
        Weighting w = make_weighting(19, r, q, groups, ndraw);
        std::fill_n(w.data.vsamp.begin() + zero_group * r * r, r * r, 0.0);
        w.run();
        w.lwoffset = -*std::max_element(w.lwdraw.begin(), w.lwdraw.end());
        w.wtsum = 0.0;
        w.run();
        const VectorXd y = w.data.y(zero_group);
        for (int i = 0; i < r; ++i) {
            const double got = w.thmean[zero_group * r + i];
            if (ndraw == 1) {
                EXPECT_EQ(got, y(i));
            } else {
                EXPECT_NEAR(got, y(i), 1e-14 * std::abs(y(i)));
            }
            for (int c = 0; c < r; ++c) {
                const double var = w.thvar[zero_group * r * r + i + c * r];
                if (ndraw == 1) {
                    EXPECT_EQ(var, 0.0);
                } else {
                    EXPECT_NEAR(var, 0.0, 1e-14 * y.squaredNorm());
                }
            }
        }
    }
}

// With no draws nothing is accumulated: with wtsum = 0 every moment is 0/0 = NaN (documented),
// the per-draw outputs are not touched, and R is still factored.
TEST(ImportanceWeights, NoDrawsGiveNaNWithZeroTotal) {
    Weighting w = make_weighting(2, 2, 1, 3, 0);
    w.run();
    EXPECT_EQ(w.wtsum, 0.0);
    for (const std::vector<double>* out : {&w.bgmean, &w.gammean, &w.gamvar, &w.thmean, &w.thvar})
        for (double x : *out) EXPECT_TRUE(std::isnan(x));
    for (double x : w.gamouter) EXPECT_EQ(x, 0.0);
    for (double x : w.thouter) EXPECT_EQ(x, 0.0);
    EXPECT_TRUE(w.lpdraw.empty());
    EXPECT_NE(w.root_lu, w.stdroot);

    // A positive total from an earlier pass divides the empty sums instead: all moments 0.
    w.wtsum = 2.0;
    w.run();
    EXPECT_EQ(w.wtsum, 2.0);
    for (const std::vector<double>* out : {&w.bgmean, &w.gammean, &w.gamvar, &w.thmean, &w.thvar})
        for (double x : *out) EXPECT_EQ(x, 0.0);
}

}  // namespace

namespace {

// Counts below 1 make their loops do nothing: with negative orders (whose squares are
// positive) and no draws, not one element of any array is written.
TEST(ImportanceWeights, NegativeCountsWriteNothing) {
    std::vector<double> d(43, 3.25);
    std::vector<int> iv(4, 7);
    double wtsum = 0.5;
    const int ndraw = 0, r = -2, q = -1, p = -2, groups = 1;
    const double dfprop = 5, nu = 4, lwoffset = 0;
    lfb0_(&d[0], &d[1], &d[2], &d[3], &d[4], &ndraw, &r, &q, &p, &groups, &dfprop, &d[5], &nu,
          &lwoffset, &d[6], &d[7], &d[8], &d[9], &d[10], &d[11], &d[12], &d[13], &wtsum, &d[14],
          &d[15], &d[16], &d[17], &d[18], &d[19], &d[20], &d[21], &d[22], &d[23], &d[24], &d[25],
          &d[26], &d[27], &d[28], &d[29], &iv[0], &iv[1], &iv[2], &iv[3]);
    for (double x : d) EXPECT_EQ(x, 3.25);
    for (int x : iv) EXPECT_EQ(x, 7);
    EXPECT_EQ(wtsum, 0.5);
}

}  // namespace
