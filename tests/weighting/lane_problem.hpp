// Data for the lane kernels of the weighting (tests/weighting/lanes_test.cpp and the lanes
// benchmarks): a case's groups, standardized designs and A, chosen so that the lanes of one
// block can differ, and every array the likelihood and the group moments write.
#pragma once

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "model/likelihood_kernel.hpp"
#include "weighting/draw/draw_kernel.hpp"
#include "weighting/problem.hpp"

namespace kavrel::testing {


enum Feature : unsigned {
    kDenseRoot = 1,        // R a full SPD matrix: dense designs (else R = I: designs with zeros)
    kPivots = 2,           // every other V_j a nonsymmetric matrix, so lanes interchange rows
    kZeroRow = 4,          // one group with Sigma_j's first row and column zero
    kNaN = 8,              // a NaN estimate in one group
    kZeroEstimate = 16,    // one group's y_j = 0
    kRepeats = 32,         // groups repeat the previous group's covariates in pairs
};

struct LaneCase {
    std::string name;
    int r, q, groups;
    unsigned features;
};
inline void PrintTo(const LaneCase& c, std::ostream* os) { *os << c.name; }

// The data of a case with its standardized designs and A, and the scratch of one draw.
struct LaneData {
    int r, q, p, groups;
    std::vector<double> y, v, x, root, designs, a, propinv;
    std::vector<int> root_piv;

    weighting::DrawProblem problem() const {
        weighting::DrawProblem pr;
        pr.r = r;
        pr.q = q;
        pr.p = p;
        pr.groups = groups;
        pr.yobs = y.data();
        pr.vsamp = v.data();
        pr.xcov = x.data();
        pr.root_lu = root.data();
        pr.root_piv = root_piv.data();
        pr.dfprop = r + 4.0;
        pr.propinv = propinv.data();
        pr.nu = r + 1.0;
        pr.designs = designs.data();
        return pr;
    }
};

LaneData make_data(const LaneCase& c) {
    Stream s(1000u + static_cast<unsigned>(c.r * 100 + c.q * 10) + c.features);
    LaneData d{c.r, c.q, c.r * c.q, c.groups, {}, {}, {}, {}, {}, {}, {}, {}};
    const int r = c.r;
    const std::size_t rr = static_cast<std::size_t>(r) * r;
    for (int j = 0; j < c.groups; ++j) {
        const bool odd = j % 2 == 1;
        const Eigen::MatrixXd vj = (c.features & kPivots) && odd ? random_matrix(s, r, r, -2.0, 2.0)
                                                                  : random_spd(s, r, 0.2, 1.5);
        d.v.insert(d.v.end(), vj.data(), vj.data() + vj.size());
        for (int k = 0; k < c.q; ++k) {
            const bool repeat = (c.features & kRepeats) && odd;
            d.x.push_back(k == 0 ? 1.0 : repeat ? d.x[d.x.size() - static_cast<std::size_t>(c.q)] : s.uniform(-1.5, 1.5));
        }
        for (int i = 0; i < r; ++i) d.y.push_back(s.uniform(-2.0, 2.0));
    }
    const Eigen::MatrixXd a = random_spd(s, r, 0.1, 0.8);
    d.a = to_vector(a);
    const int zero_group = c.groups > 2 ? 2 : 0;
    if (c.features & kZeroRow) {
        for (int i = 0; i < r; ++i) {
            d.a[static_cast<std::size_t>(i) * r] = d.a[i] = 0.0;
            double* vj = d.v.data() + static_cast<std::size_t>(zero_group) * rr;
            vj[static_cast<std::size_t>(i) * r] = vj[i] = 0.0;
        }
    }
    if (c.features & kNaN) d.y[static_cast<std::size_t>(c.groups / 2) * r] = std::nan("");
    if (c.features & kZeroEstimate)
        for (int i = 0; i < r; ++i) d.y[static_cast<std::size_t>(c.groups - 1) * r + i] = 0.0;
    d.propinv = to_vector(Eigen::MatrixXd::Identity(r, r));

    const Eigen::MatrixXd root = (c.features & kDenseRoot) ? random_spd(s, r, 0.5, 2.0)
                                                           : Eigen::MatrixXd::Identity(r, r);
    d.root = to_vector(root);
    d.root_piv.assign(static_cast<std::size_t>(r), 0);
    double parity = 0.0;
    ludcmp_(d.root.data(), &d.r, &d.r, d.root_piv.data(), &parity);
    d.designs.assign(rr / r * d.p * c.groups, 0.0);
    const weighting::DrawProblem pr = d.problem();
    for (int j = 1; j <= c.groups; ++j)
        linalg::dispatch_order(r, [&]<int kR>(linalg::OrderTag<kR>) {
            weighting::kernel::standardized_design<kR>(pr, j, d.designs.data() + static_cast<std::size_t>(j - 1) * r * d.p);
        });
    return d;
}

// Every array the likelihood writes, sized for the case.
struct Outputs {
    explicit Outputs(const LaneData& d)
        : gamhat(sz(d.p)), resid(sz(d.r * d.groups)), gamcov(sz(d.p * d.p)), xsxlu(sz(d.p * d.p)),
          siglu(sz(d.r * d.r * d.groups)), wvec(sz(d.r)), wdes(sz(d.r * d.p)), wdest(sz(d.r * d.p)),
          wsig(sz(d.r * d.r)), wdraw(sz(d.r * d.r)), wshr(sz(d.r * d.r)), wthv(sz(d.r * d.r)),
          thhat(sz(d.r)), bgvar(d.a), wpiv(sz(d.r)), sigpiv(sz(d.r * d.groups)), xsxpiv(sz(d.p)) {}
    static std::size_t sz(int n) { return static_cast<std::size_t>(n); }

    weighting::DrawScratch scratch() {
        return {gamhat.data(), gamcov.data(), resid.data(), wdraw.data(), wshr.data(), bgvar.data(),
                xsxlu.data(),  siglu.data(),  wvec.data(),  wthv.data(),  wdes.data(), wdest.data(),
                wsig.data(),   thhat.data(),  wpiv.data(),  sigpiv.data(), xsxpiv.data()};
    }

    double loglik = 0, ldxsx = 0, ldsig = 0, qform = 0;
    std::vector<double> gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes, wdest, wsig, wdraw, wshr,
        wthv, thhat, bgvar;
    std::vector<int> wpiv, sigpiv, xsxpiv;
};

// model::likelihood with the groups one at a time (lanes == 1) or side by side at isa's width.
template <int kR>
void run_likelihood(const LaneData& d, Outputs& o, int lanes, linalg::LaneIsa isa) {
    const auto args = [&](auto call) {
        call(d.a.data(), d.y.data(), d.x.data(), d.v.data(), d.root.data(), &d.r, &d.q, &d.p, &d.groups,
             &o.loglik, o.gamhat.data(), o.resid.data(), o.gamcov.data(), o.xsxlu.data(), o.siglu.data(),
             &o.ldxsx, &o.ldsig, &o.qform, o.wvec.data(), o.wdes.data(), o.wdest.data(), o.wsig.data(),
             d.root_piv.data(), o.wpiv.data(), o.sigpiv.data(), o.xsxpiv.data(), d.designs.data());
    };
    if (lanes == 1)
        args([](auto... a) { model::likelihood<kR, 1, 4>(a...); });
    else
        args([isa](auto... a) { model::likelihood_in_lanes<kR>(isa, a...); });
}

}  // namespace kavrel::testing
