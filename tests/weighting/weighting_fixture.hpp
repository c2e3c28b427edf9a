// One lfb0_ call with every array of exactly its documented size, on a small random problem.
#pragma once

#include <cstdint>
#include <vector>

#include "kavrel/kavrel.h"
#include "weighting/problem.hpp"

namespace kavrel::testing {

struct Weighting {
    Problem data;
    int ndraw = 0;
    std::vector<double> b0draw, stdroot, propinv;
    double dfprop = 0, nu = 0, lwoffset = 0, wtsum = 0;

    std::vector<double> lpdraw, lqdraw, lwdraw, gammean, gamvar, thmean, thvar, bgmean, gamhat,
        gamcov, gamouter, thhat, thouter, resid, wdraw, wshr, bgvar, xsxlu, siglu, wvec, wthv,
        wdes, wdest, wsig;
    std::vector<int> stdpiv, wpiv, sigpiv, xsxpiv;
    std::vector<double> root_lu;  // stdroot as the call left it

    int r() const { return data.r; }
    int p() const { return data.p; }
    int groups() const { return data.groups; }

    // Outputs and scratch start as junk; stdroot is copied to root_lu, which the call factors.
    void reset_outputs() {
        const std::size_t r = data.r, p = data.p, J = data.groups, M = ndraw;
        auto junk = [](std::size_t n) { return std::vector<double>(n, -123.25); };
        lpdraw = junk(M), lqdraw = junk(M), lwdraw = junk(M);
        gammean = junk(p), gamvar = junk(p * p), thmean = junk(r * J), thvar = junk(r * r * J);
        bgmean = junk(r * r), gamhat = junk(p), gamcov = junk(p * p), gamouter = junk(p * p);
        thhat = junk(r), thouter = junk(r * r * J), resid = junk(r * J), wdraw = junk(r * r);
        wshr = junk(r * r), bgvar = junk(r * r), xsxlu = junk(p * p), siglu = junk(r * r * J);
        wvec = junk(r), wthv = junk(r * r), wdes = junk(r * p), wdest = junk(p * r);
        wsig = junk(r * r);
        stdpiv.assign(r, -9), wpiv.assign(r, -9), sigpiv.assign(r * J, -9), xsxpiv.assign(p, -9);
        root_lu = stdroot;
    }

    // Calls fn (lfb0_ or a function with its signature) on this frame.
    template <class Fn>
    void call(Fn fn) {
        reset_outputs();
        int nr = data.r, nq = data.q, np = data.p, nj = data.groups, nm = ndraw;
        fn(b0draw.data(), data.yobs.data(), data.vsamp.data(), data.xcov.data(), root_lu.data(),
           &nm, &nr, &nq, &np, &nj, &dfprop, propinv.data(), &nu, &lwoffset, lpdraw.data(),
           lqdraw.data(), lwdraw.data(), gammean.data(), gamvar.data(), thmean.data(),
           thvar.data(), bgmean.data(), &wtsum, gamhat.data(), gamcov.data(), gamouter.data(),
           thhat.data(), thouter.data(), resid.data(), wdraw.data(), wshr.data(), bgvar.data(),
           xsxlu.data(), siglu.data(), wvec.data(), wthv.data(), wdes.data(), wdest.data(),
           wsig.data(), stdpiv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    }

    void run() { call(lfb0_); }

    Eigen::Map<const Eigen::MatrixXd> draw(int m) const {
        return {b0draw.data() + static_cast<std::size_t>(m) * r() * r(), r(), r()};
    }
};

// Draws with eigenvalues in (0, 1), the region 0 < W < I of valid variance matrices; R and the
// proposal's Psi symmetric positive definite, not the identity.
inline Weighting make_weighting(std::uint64_t seed, int r, int q, int groups, int ndraw) {
    Weighting w;
    w.data = make_problem(seed, r, q, groups);
    Stream s(seed * 7919u + 1u);
    w.ndraw = ndraw;
    for (int m = 0; m < ndraw; ++m) {
        const Eigen::MatrixXd d = random_spd(s, r, 0.15, 0.9);
        w.b0draw.insert(w.b0draw.end(), d.data(), d.data() + d.size());
    }
    w.stdroot = to_vector(random_spd(s, r, 0.6, 1.8));
    w.propinv = to_vector(random_spd(s, r, 0.7, 1.4));
    w.dfprop = r + 4.0;
    w.nu = r + 2.5;
    w.lwoffset = 0.0;
    return w;
}

}  // namespace kavrel::testing
