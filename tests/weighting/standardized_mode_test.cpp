// From raw data to the posterior mode: standardize_ followed by postmode_ against the mode on
// data standardized by hand with Eigen, and the scale invariance of the restricted likelihood.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "weighting/problem.hpp"

namespace {

using kavrel::testing::Problem;

struct Mode {
    Eigen::MatrixXd a;
    Eigen::VectorXd gamma;
    double logpost = 0;
    int niter = 0;
};

// postmode_ from A = I on data already on the scale of stdroot (R itself, not its factors).
Mode find_mode(const Problem& pr, std::vector<double> stdroot, double nu) {
    const int r = pr.r, q = pr.q, p = pr.p, groups = pr.groups;
    const std::size_t rr = static_cast<std::size_t>(r) * r, pp = static_cast<std::size_t>(p) * p;
    std::vector<double> bgvar(rr, 0.0), bgnew(rr), gamhat(p), resid(r * groups), gamcov(pp),
        xsxlu(pp), siglu(rr * groups), wvec(r), wdes(r * p), wdest(p * r), wsig(rr), wsq(rr),
        esum(rr), wevec(rr);
    for (int i = 0; i < r; ++i) bgvar[i * (r + 1)] = 1.0;
    std::vector<int> stdpiv(r), wpiv(r), sigpiv(r * groups), xsxpiv(p);
    const double tol = 1e-12;
    const int maxit = 5000;
    double logpost, loglik;
    int niter;
    postmode_(bgvar.data(), pr.yobs.data(), pr.xcov.data(), pr.vsamp.data(), stdroot.data(), &nu,
              &r, &q, &p, &groups, &tol, &maxit, bgnew.data(), &logpost, &loglik, &niter,
              gamhat.data(), resid.data(), gamcov.data(), xsxlu.data(), siglu.data(), wvec.data(),
              wdes.data(), wdest.data(), wsig.data(), wsq.data(), esum.data(), wevec.data(),
              stdpiv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    return {Eigen::Map<Eigen::MatrixXd>(bgvar.data(), r, r),
            Eigen::Map<Eigen::VectorXd>(gamhat.data(), p), logpost, niter};
}

// Approximately normal deviate: the sum of twelve uniforms, centred.
double roughly_normal(kavrel::testing::Stream& s) {
    double sum = -6.0;
    for (int k = 0; k < 12; ++k) sum += s.uniform(0.0, 1.0);
    return sum;
}

// Data drawn from the model, y_j = X_j gamma + theta noise (variance A0) + sampling noise
// (variance V_j), with a clearly positive-definite A0 so that the mode is interior and EM
// converges quickly.
Problem simulate(kavrel::testing::Stream& s, int r, int q, int groups) {
    Problem pr = kavrel::testing::make_problem(1000u + static_cast<unsigned>(r * 10 + q), r, q, groups);
    const Eigen::MatrixXd a0 = kavrel::testing::random_spd(s, r, 1.0, 3.0);
    const Eigen::MatrixXd a0_root = kavrel::testing::spd_sqrt(a0);
    Eigen::VectorXd gamma(pr.p);
    for (int k = 0; k < pr.p; ++k) gamma(k) = s.uniform(-1.0, 1.0);
    for (int j = 0; j < groups; ++j) {
        Eigen::VectorXd z1(r), z2(r);
        for (int i = 0; i < r; ++i) z1(i) = roughly_normal(s), z2(i) = roughly_normal(s);
        Eigen::Map<Eigen::VectorXd>(pr.yobs.data() + j * r, r) =
            pr.design(j) * gamma + a0_root * z1 + kavrel::testing::spd_sqrt(pr.v(j)) * z2;
    }
    return pr;
}

double max_abs(const Eigen::MatrixXd& a) { return a.size() ? a.cwiseAbs().maxCoeff() : 0.0; }

TEST(StandardizedMode, RawDataThroughStandardizeMatchesHandStandardizedMode) {
    struct Case {
        int r, q, groups;
        double nu_minus_r;  // nu = r + this
    };
    // nu = r + 1 is the flat-prior (REML) branch, nu = r + 3 the quadratic M-step branch.
    const Case cases[] = {{2, 1, 40, 1.0}, {2, 2, 60, 3.0}, {3, 1, 50, 1.0}, {3, 2, 60, 3.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r) + ", q = " + std::to_string(c.q) +
                     ", nu - r = " + std::to_string(c.nu_minus_r));
        const int r = c.r;
        const double nu = r + c.nu_minus_r;
        kavrel::testing::Stream s(5u + static_cast<unsigned>(r * 7 + c.q));
        const Problem raw = simulate(s, r, c.q, c.groups);
        const Eigen::MatrixXd m = kavrel::testing::random_spd(s, r, 0.4, 3.0);

        // Through the library.
        Problem lib = raw;
        std::vector<double> stdmat = kavrel::testing::to_vector(m), stdroot(r * r), wvec(r),
                            wmat(r * r);
        std::vector<int> stdpiv(r);
        int groups = raw.groups;
        standardize_(lib.yobs.data(), lib.vsamp.data(), stdmat.data(), &r, &groups, wvec.data(),
                     wmat.data(), stdroot.data(), stdpiv.data());
        const Mode via_library = find_mode(lib, stdroot, nu);

        // By hand: R = M^(1/2), R^-1 y_j, R^-1 V_j R^-1, stdroot = R.
        const Eigen::MatrixXd root = kavrel::testing::spd_sqrt(m);
        const Eigen::MatrixXd root_inv = root.inverse();
        Problem hand = raw;
        for (int j = 0; j < raw.groups; ++j) {
            Eigen::Map<Eigen::VectorXd>(hand.yobs.data() + j * r, r) = root_inv * raw.y(j);
            Eigen::Map<Eigen::MatrixXd>(hand.vsamp.data() + j * r * r, r, r) =
                root_inv * raw.v(j) * root_inv;
        }
        const Mode by_hand = find_mode(hand, kavrel::testing::to_vector(root), nu);

        ASSERT_LT(via_library.niter, 5000);
        ASSERT_LT(by_hand.niter, 5000);
        EXPECT_LE(max_abs(via_library.a - by_hand.a), 1e-8 * max_abs(by_hand.a));
        EXPECT_LE(max_abs(via_library.gamma - by_hand.gamma), 1e-8 * max_abs(by_hand.gamma));
        EXPECT_NEAR(via_library.logpost, by_hand.logpost, 1e-9 * std::abs(by_hand.logpost));

        // The restricted likelihood is invariant under y -> R^-1 y, so with the flat prior the
        // mode on the standardized scale is R^-1 A_raw R^-1, and gamma is unchanged.
        if (c.nu_minus_r == 1.0) {
            std::vector<double> identity(r * r, 0.0);
            for (int i = 0; i < r; ++i) identity[i * (r + 1)] = 1.0;
            const Mode unscaled = find_mode(raw, identity, nu);
            ASSERT_LT(unscaled.niter, 5000);
            const Eigen::MatrixXd mapped = root_inv * unscaled.a * root_inv;
            EXPECT_LE(max_abs(via_library.a - mapped), 1e-7 * max_abs(mapped));
            EXPECT_LE(max_abs(via_library.gamma - unscaled.gamma), 1e-7 * max_abs(unscaled.gamma));
        }
    }
}

}  // namespace
