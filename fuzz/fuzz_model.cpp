// Fuzz target for the posterior-mode routines: the restricted likelihood, the E-step, the
// M-step and the EM driver, on data, variance matrices, prior parameters and tolerances of
// any value, with the iteration limit bounded by the decoder.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry_points.hpp"
#include "input_decoder.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::InputDecoder;

struct Model {
    int r, q, p, J;
    std::vector<double> yobs, xcov, vsamp, root, bgvar;
    std::vector<int> rootpiv;
};

// Values are either all ordinary (the likelihood then stays finite often enough to reach
// every branch) or drawn from the specials as well.
std::vector<double> values(InputDecoder& in, bool wild, long long count) {
    return wild ? in.doubles(extent(count)) : in.ordinaries(extent(count));
}

Model model(InputDecoder& in) {
    Model m;
    m.r = in.in_range(0, 6);
    m.q = in.in_range(0, 3);
    m.p = m.r * m.q;
    m.J = in.in_range(0, 6);
    const bool wild = in.flag();
    const long long r = m.r;
    m.yobs = values(in, wild, r * m.J);
    m.xcov = values(in, wild, static_cast<long long>(m.q) * m.J);
    m.vsamp = values(in, wild, r * r * m.J);
    m.root = values(in, wild, r * r);
    m.bgvar = values(in, wild, r * r);
    m.rootpiv.resize(extent(r));
    return m;
}

// R's LU factors and pivots, as the likelihood and the E-step take them.
void factor_root(Model& m) {
    double parity = 0.0;
    ludcmp_(m.root.data(), &m.r, &m.r, m.rootpiv.data(), &parity);
}

struct Workspace {
    std::vector<double> gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes, wdest, wsig, wsq, esum,
        wevec, bgnew;
    std::vector<int> wpiv, sigpiv, xsxpiv;
    explicit Workspace(const Model& m) {
        const long long r = m.r, p = m.p, J = m.J;
        gamhat.resize(extent(p));
        resid.resize(extent(r * J));
        gamcov.resize(extent(p * p));
        xsxlu.resize(extent(p * p));
        siglu.resize(extent(r * r * J));
        wvec.resize(extent(r));
        wdes.resize(extent(r * p));
        wdest.resize(extent(p * r));
        wsig.resize(extent(r * r));
        wsq.resize(extent(r * r));
        esum.resize(extent(r * r));
        wevec.resize(extent(r * r));
        bgnew.resize(extent(r * r));
        wpiv.resize(extent(r));
        sigpiv.resize(extent(r * J));
        xsxpiv.resize(extent(p));
    }
};

void likelihood(Model& m, Workspace& w) {
    double loglik, ldxsx, ldsig, qform;
    calclik_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(), m.root.data(), &m.r,
             &m.q, &m.p, &m.J, &loglik, w.gamhat.data(), w.resid.data(), w.gamcov.data(),
             w.xsxlu.data(), w.siglu.data(), &ldxsx, &ldsig, &qform, w.wvec.data(), w.wdes.data(),
             w.wdest.data(), w.wsig.data(), m.rootpiv.data(), w.wpiv.data(), w.sigpiv.data(),
             w.xsxpiv.data());
}

// nu: near the flat-branch boundary r + 1, any ordinary value, or anything at all.
double prior(InputDecoder& in, int r) {
    switch (in.byte() % 4) {
        case 0: return r + 1.0 + in.between(-1.0, 2.0);
        case 1: return in.ordinary();
        default: return in.any();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputDecoder in(data, size);
    const int which = in.byte() % 4;
    Model m = model(in);
    Workspace w(m);
    switch (which) {
        case 0:
            if (KAVREL_HAVE(calclik_) && KAVREL_HAVE(ludcmp_)) {
                factor_root(m);
                likelihood(m, w);
            }
            break;
        case 1:
            if (KAVREL_HAVE(estep_) && KAVREL_HAVE(calclik_) && KAVREL_HAVE(ludcmp_)) {
                factor_root(m);
                likelihood(m, w);
                std::vector<double> wgain(w.wsig.size()), wprod(w.wsig.size()), wouter(w.wsig.size());
                estep_(m.bgvar.data(), w.resid.data(), w.xsxlu.data(), w.siglu.data(), m.xcov.data(),
                       m.vsamp.data(), m.root.data(), &m.r, &m.q, &m.p, &m.J, w.esum.data(),
                       wgain.data(), wprod.data(), wouter.data(), w.wdes.data(), w.wdest.data(),
                       m.rootpiv.data(), w.wpiv.data(), w.sigpiv.data(), w.xsxpiv.data());
            }
            break;
        case 2:
            if (KAVREL_HAVE(mstep_)) {
                const double nu = prior(in, m.r);
                // The E-step sum: the decoded bgvar stands in for it.
                mstep_(m.bgvar.data(), &nu, &m.r, &m.J, w.bgnew.data(), w.wvec.data(),
                       w.wevec.data(), w.wsig.data(), w.wsq.data());
            }
            break;
        default:
            if (KAVREL_HAVE(postmode_)) {
                const double nu = prior(in, m.r);
                const double tol = in.flag() ? in.between(-1.0, 1.5) : in.any();
                const int maxit = in.in_range(-1, 4);
                int niter = 0;
                double logpost = 0.0, loglik = 0.0;
                postmode_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(),
                          m.root.data(), &nu, &m.r, &m.q, &m.p, &m.J, &tol, &maxit,
                          w.bgnew.data(), &logpost, &loglik, &niter, w.gamhat.data(),
                          w.resid.data(), w.gamcov.data(), w.xsxlu.data(), w.siglu.data(),
                          w.wvec.data(), w.wdes.data(), w.wdest.data(), w.wsig.data(),
                          w.wsq.data(), w.esum.data(), w.wevec.data(), m.rootpiv.data(),
                          w.wpiv.data(), w.sigpiv.data(), w.xsxpiv.data());
            }
            break;
    }
    return 0;
}
