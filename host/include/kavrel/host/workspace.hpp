// Workspaces for the library's model, sampling and weighting routines, sized from the
// dimensions, so that a C++ caller never sizes a scratch or by-product array by hand. Each
// holds every array that postmode_ / calclik_ (ModelWorkspace), rscwish_ (SamplerWorkspace) or
// lfb0_ (WeightingWorkspace) take besides the data, and calls the routine on a
// StandardizedData (kavrel/host/analysis.hpp). Arrays that are logically empty (p = 0) still
// get one element, so that their addresses are valid. Shapes are those of kavrel.h.
#ifndef KAVREL_HOST_WORKSPACE_HPP
#define KAVREL_HOST_WORKSPACE_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/kavrel.h"

namespace kavrel::host {
namespace detail {

inline std::size_t count(long long n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }
inline std::vector<double> doubles(long long n) { return std::vector<double>(std::max<std::size_t>(count(n), 1), 0.0); }
inline std::vector<int> ints(long long n) { return std::vector<int>(std::max<std::size_t>(count(n), 1), 0); }

}  // namespace detail

// postmode_ and calclik_: after either call, gamhat (p), gamcov (p x p), resid (r x J),
// xsxlu/xsxpiv, siglu/sigpiv (r x r x J, r x J) and loglik belong to the A of the call (for
// postmode_, to the A that entered its last iteration; bgnew, esum, logpost, niter too).
struct ModelWorkspace {
    explicit ModelWorkspace(const Dimensions& d)
        : r(d.nresp), q(d.ncov), p(d.ncoef()), J(d.ngroup) {
        using detail::doubles;
        using detail::ints;
        const long long rr = static_cast<long long>(r) * r, pp = static_cast<long long>(p) * p;
        const long long rp = static_cast<long long>(r) * p, rj = static_cast<long long>(r) * J;
        bgnew = doubles(rr), gamhat = doubles(p), resid = doubles(rj), gamcov = doubles(pp);
        xsxlu = doubles(pp), siglu = doubles(rr * J), wvec = doubles(r), wdes = doubles(rp);
        wdest = doubles(rp), wsig = doubles(rr), wsq = doubles(rr), esum = doubles(rr);
        wevec = doubles(rr), stdpiv = ints(r), wpiv = ints(r), sigpiv = ints(rj), xsxpiv = ints(p);
    }

    int r, q, p, J;
    std::vector<double> bgnew, gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes, wdest, wsig,
        wsq, esum, wevec;
    std::vector<int> stdpiv, wpiv, sigpiv, xsxpiv;
    double logpost = 0.0, loglik = 0.0;
    int niter = 0;

    // postmode_ from bgvar (r x r, updated in place); R is copied, since postmode_ factors it.
    void postmode(const StandardizedData& data, double* bgvar, double nu, double tol, int maxit) {
        std::vector<double> root = data.root;
        postmode_(bgvar, data.y.data(), data.x.data(), data.v.data(), root.data(), &nu, &r, &q,
                  &p, &J, &tol, &maxit, bgnew.data(), &logpost, &loglik, &niter, gamhat.data(),
                  resid.data(), gamcov.data(), xsxlu.data(), siglu.data(), wvec.data(),
                  wdes.data(), wdest.data(), wsig.data(), wsq.data(), esum.data(), wevec.data(),
                  stdpiv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    }

    // calclik_ at bgvar (r x r) with R's LU factors from the standardization.
    void calclik(const StandardizedData& data, const double* bgvar) {
        double ldxsx = 0.0, ldsig = 0.0, qform = 0.0;
        calclik_(bgvar, data.y.data(), data.x.data(), data.v.data(), data.root_lu.data(), &r,
                 &q, &p, &J, &loglik, gamhat.data(), resid.data(), gamcov.data(), xsxlu.data(),
                 siglu.data(), &ldxsx, &ldsig, &qform, wvec.data(), wdes.data(), wdest.data(),
                 wsig.data(), data.root_piv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    }
};

// rscwish_'s scratch arrays; wfac starts (and stays, strictly above the diagonal) zero.
struct SamplerWorkspace {
    explicit SamplerWorkspace(int nresp)
        : r(nresp), wfac(detail::doubles(static_cast<long long>(r) * r)), wbinv(wfac),
          wbtmp(wfac), wbv(detail::doubles(r)), wrow(wbv), wz(wbv), wcol(wbv) {}

    int r;
    std::vector<double> wfac, wbinv, wbtmp, wbv, wrow, wz, wcol;
    int ntry = 0, nrowdraw = 0, nnormal = 0;

    // rscwish_ into draws (r x r x ndraw) with the proposal's df, bounds, caps and table;
    // nreject (r) is added to, as by rscwish_.
    void rscwish(double* draws, int ndraw, const Proposal& proposal, int* seed, int* nreject) {
        const double df = proposal.df;
        rscwish_(draws, &ndraw, &r, &df, proposal.cbound.data(), proposal.pbound.data(),
                 proposal.qtab.data(), seed, wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(),
                 wrow.data(), wz.data(), wcol.data(), &ntry, &nrowdraw, &nnormal, nreject);
    }
};

// lfb0_: the per-draw outputs lpdraw, lqdraw, lwdraw (ndraw each) and the weighted moments.
struct WeightingWorkspace {
    WeightingWorkspace(const Dimensions& d, int ndraw)
        : r(d.nresp), q(d.ncov), p(d.ncoef()), J(d.ngroup), M(ndraw) {
        using detail::doubles;
        using detail::ints;
        const long long rr = static_cast<long long>(r) * r, pp = static_cast<long long>(p) * p;
        const long long rp = static_cast<long long>(r) * p, rj = static_cast<long long>(r) * J;
        lpdraw = doubles(M), lqdraw = doubles(M), lwdraw = doubles(M), gammean = doubles(p);
        gamvar = doubles(pp), thmean = doubles(rj), thvar = doubles(rr * J), bgmean = doubles(rr);
        gamhat = doubles(p), gamcov = doubles(pp), gamouter = doubles(pp), thhat = doubles(r);
        thouter = doubles(rr * J), resid = doubles(rj), wdraw = doubles(rr), wshr = doubles(rr);
        bgvar = doubles(rr), xsxlu = doubles(pp), siglu = doubles(rr * J), wvec = doubles(r);
        wthv = doubles(rr), wdes = doubles(rp), wdest = doubles(rp), wsig = doubles(rr);
        stdpiv = ints(r), wpiv = ints(r), sigpiv = ints(rj), xsxpiv = ints(p);
    }

    int r, q, p, J, M;
    std::vector<double> lpdraw, lqdraw, lwdraw, gammean, gamvar, thmean, thvar, bgmean, gamhat,
        gamcov, gamouter, thhat, thouter, resid, wdraw, wshr, bgvar, xsxlu, siglu, wvec, wthv,
        wdes, wdest, wsig;
    std::vector<int> stdpiv, wpiv, sigpiv, xsxpiv;

    // lfb0_ over draws first .. first + count - 1 (0-based; first + count <= M) of the stack
    // draws, writing their per-draw values at the same positions; wtsum is added to. R is
    // copied, since lfb0_ factors it.
    void lfb0(const StandardizedData& data, const double* draws, int first, int count,
              double dfprop, const double* propinv, double nu, double lwoffset, double* wtsum) {
        lfb0_into(data, draws, first, count, dfprop, propinv, nu, lwoffset,
                  lpdraw.data() + first, lqdraw.data() + first, lwdraw.data() + first, wtsum);
    }

    // The same, with the per-draw values of the count draws written to logpost, logkernel and
    // logweight (count elements each, the caller's) instead of this workspace's arrays, which a
    // workspace built for 0 draws then does without: a chunk of the draws costs this
    // workspace's per-group arrays only.
    void lfb0_into(const StandardizedData& data, const double* draws, int first, int count,
                   double dfprop, const double* propinv, double nu, double lwoffset,
                   double* logpost, double* logkernel, double* logweight, double* wtsum) {
        std::vector<double> root = data.root;
        const double* block = draws + detail::count(first) * detail::count(r) * detail::count(r);
        lfb0_(block, data.y.data(), data.v.data(), data.x.data(), root.data(), &count, &r, &q,
              &p, &J, &dfprop, propinv, &nu, &lwoffset, logpost, logkernel, logweight,
              gammean.data(), gamvar.data(),
              thmean.data(), thvar.data(), bgmean.data(), wtsum, gamhat.data(), gamcov.data(),
              gamouter.data(), thhat.data(), thouter.data(), resid.data(), wdraw.data(),
              wshr.data(), bgvar.data(), xsxlu.data(), siglu.data(), wvec.data(), wthv.data(),
              wdes.data(), wdest.data(), wsig.data(), stdpiv.data(), wpiv.data(),
              sigpiv.data(), xsxpiv.data());
    }
};

}  // namespace kavrel::host

#endif  // KAVREL_HOST_WORKSPACE_HPP
