// Fuzz target for the posterior-mode routines: the restricted likelihood, the E-step, the
// M-step and the EM driver.
//
// The data are structured so that the routines run their whole course: a shape header, then
// y_j at a decoded scale, covariates with an intercept row (sometimes collinear), V_j built
// positive definite from a decoded factor in most groups (rank deficient, correlation +-1,
// indefinite or raw in some), R positive definite or the identity, a start value of A of any
// symmetric form, nu near the flat-branch boundary r + 1 or anywhere, tolerances from the
// usual ones to the degenerate, and up to 40 EM iterations (mostly 8 at most). Each call is
// checked against its contract: repeated calls agree bit for bit, the no-group and
// no-iteration cases write what they must, the flat M-step is S / J exactly, and the EM
// driver's counts and outputs agree.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "entry_points.hpp"
#include "oracle.hpp"
#include "structured_input.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::require;
using kavrel::fuzz::same_bits;
using kavrel::fuzz::StructuredInput;

struct Model {
    int r, q, p, J;
    std::vector<double> yobs, xcov, vsamp, root, bgvar;
    std::vector<int> rootpiv;
};

// Covariates, q x J: an intercept row of ones (most of the time), rows at a decoded scale,
// now and then a row equal to another (collinear) or a zero row.
std::vector<double> covariates(StructuredInput& in, int q, int J) {
    std::vector<double> x(extent(static_cast<long long>(q) * J));
    if (q <= 0 || J <= 0) return x;
    const bool intercept = in.byte() % 4 != 0;
    for (int c = 0; c < q; ++c) {
        const auto row = in.data(J, in.scale());
        for (int j = 0; j < J; ++j) {
            x[std::size_t(c + j * q)] = (c == 0 && intercept) ? 1.0 : row[std::size_t(j)];
        }
    }
    if (q >= 2 && in.byte() % 8 == 0) {
        const int from = in.in_range(0, q - 1), to = (from + in.in_range(1, q - 1)) % q;
        const bool zero = in.flag();
        for (int j = 0; j < J; ++j) x[std::size_t(to + j * q)] = zero ? 0.0 : x[std::size_t(from + j * q)];
    }
    return x;
}

Model model(StructuredInput& in) {
    Model m;
    // Shapes: mostly at least one outcome and group; empty and negative ones still reachable
    // (the M-step's flat-branch test has cases for r + 1 <= 0).
    m.r = in.byte() % 8 == 0 ? in.in_range(-2, 0) : in.in_range(1, 6);
    m.q = in.in_range(0, 3);
    m.p = m.r * m.q;
    m.J = in.byte() % 8 == 0 ? in.in_range(-1, 0) : in.in_range(1, 8);
    // Sizes: a negative count holds nothing.
    const int r = m.r > 0 ? m.r : 0, J = m.J > 0 ? m.J : 0;
    m.yobs = in.data(static_cast<long long>(r) * J, in.scale());
    m.xcov = covariates(in, m.q, J);
    // V_j: every group positive definite from a factor, or each group's form decoded.
    m.vsamp.assign(extent(static_cast<long long>(r) * r * J), 0.0);
    const bool all_valid = in.byte() % 4 != 0;
    for (int j = 0; j < J; ++j) {
        double* v = m.vsamp.data() + std::size_t(j) * r * r;
        if (all_valid) {
            in.symmetric(v, r, r, StructuredInput::Form::factor);
        } else {
            in.symmetric(v, r, r);
        }
    }
    m.root.assign(extent(static_cast<long long>(r) * r), 0.0);
    if (in.byte() % 2 == 0) {
        for (int i = 0; i < r; ++i) m.root[std::size_t(i + i * r)] = 1.0;
    } else {
        in.symmetric(m.root.data(), r, r);
    }
    m.bgvar = in.symmetric(r);
    m.rootpiv.resize(std::size_t(r));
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
    double loglik = 0.0, ldxsx = 0.0, ldsig = 0.0, qform = 0.0;
    explicit Workspace(const Model& m) {
        const long long r = m.r > 0 ? m.r : 0, p = m.p > 0 ? m.p : 0, J = m.J > 0 ? m.J : 0;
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
    calclik_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(), m.root.data(), &m.r,
             &m.q, &m.p, &m.J, &w.loglik, w.gamhat.data(), w.resid.data(), w.gamcov.data(),
             w.xsxlu.data(), w.siglu.data(), &w.ldxsx, &w.ldsig, &w.qform, w.wvec.data(),
             w.wdes.data(), w.wdest.data(), w.wsig.data(), m.rootpiv.data(), w.wpiv.data(),
             w.sigpiv.data(), w.xsxpiv.data());
}

void estep(Model& m, Workspace& w) {
    std::vector<double> wgain(w.wsig.size()), wprod(w.wsig.size()), wouter(w.wsig.size());
    estep_(m.bgvar.data(), w.resid.data(), w.xsxlu.data(), w.siglu.data(), m.xcov.data(),
           m.vsamp.data(), m.root.data(), &m.r, &m.q, &m.p, &m.J, w.esum.data(), wgain.data(),
           wprod.data(), wouter.data(), w.wdes.data(), w.wdest.data(), m.rootpiv.data(),
           w.wpiv.data(), w.sigpiv.data(), w.xsxpiv.data());
}

// nu: near the flat-branch boundary r + 1, any ordinary value, or anything at all.
double prior(StructuredInput& in, int r) {
    switch (in.byte() % 5) {
        case 0: return r + 1.0 + in.between(-1.0, 2.0);
        case 1: return r + 1.0 + in.in_range(-1, 3);
        case 2: return in.ordinary();
        default: return in.value();
    }
}

// An EM tolerance: the usual ones, 0, one at or above 1 (no iteration), negative, NaN, tiny.
double tolerance(StructuredInput& in) {
    switch (in.byte() % 8) {
        case 0: return 1e-8;
        case 1: return 1e-12;
        case 2: return 1e-4;
        case 3: return 0.0;
        case 4: return in.between(-1.0, 1.5);
        default: return in.value();
    }
}

void check_likelihood(Model& m, Workspace& w) {
    if (m.J < 1 && m.p >= 0) {
        require(m.p >= 1 ? std::isnan(w.loglik) : w.loglik == 0.0,
                "calclik_: no groups give a NaN log likelihood (0 without coefficients)");
    }
    // The same call again gives the same numbers.
    Workspace again(m);
    likelihood(m, again);
    require(same_bits(w.loglik, again.loglik) && same_bits(w.gamhat, again.gamhat) &&
                same_bits(w.resid, again.resid) && same_bits(w.siglu, again.siglu),
            "calclik_: repeatable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StructuredInput in(data, size);
    const int which = in.byte() % 4;
    Model m = model(in);
    Workspace w(m);
    switch (which) {
        case 0:
            if (KAVREL_HAVE(calclik_) && KAVREL_HAVE(ludcmp_)) {
                factor_root(m);
                likelihood(m, w);
                check_likelihood(m, w);
            }
            break;
        case 1:
            if (KAVREL_HAVE(estep_) && KAVREL_HAVE(calclik_) && KAVREL_HAVE(ludcmp_)) {
                factor_root(m);
                likelihood(m, w);
                const double sentinel = in.value();
                for (auto& x : w.esum) x = sentinel;
                estep(m, w);
                if (m.J < 1) {
                    for (double s : w.esum) require(s == 0.0, "estep_: S = 0 without groups");
                }
                const auto first = w.esum;
                estep(m, w);
                require(same_bits(first, w.esum), "estep_: repeatable");
            }
            break;
        case 2:
            if (KAVREL_HAVE(mstep_)) {
                const double nu = prior(in, m.r);
                // The E-step sum: a decoded symmetric matrix (often positive semidefinite).
                const auto esum = m.bgvar;
                mstep_(esum.data(), &nu, &m.r, &m.J, w.bgnew.data(), w.wvec.data(),
                       w.wevec.data(), w.wsig.data(), w.wsq.data());
                if (std::isfinite(nu) && std::trunc(nu) == m.r + 1.0) {
                    for (std::size_t e = 0; e < esum.size(); ++e) {
                        require(same_bits(w.bgnew[e], esum[e] / m.J), "mstep_: flat branch S / J");
                    }
                }
            }
            break;
        default:
            if (KAVREL_HAVE(postmode_)) {
                const double nu = prior(in, m.r);
                const double tol = tolerance(in);
                // Iteration limits: none, a few (most inputs: each iteration costs a full
                // likelihood and E-step), or up to 40.
                int maxit;
                switch (in.byte() % 8) {
                    case 0: maxit = in.in_range(-1, 0); break;
                    case 1: maxit = in.in_range(9, 40); break;
                    default: maxit = in.in_range(1, 8); break;
                }
                int niter = -7;
                double logpost = 0.0, loglik = 0.0;
                const auto start = m.bgvar;
                postmode_(m.bgvar.data(), m.yobs.data(), m.xcov.data(), m.vsamp.data(),
                          m.root.data(), &nu, &m.r, &m.q, &m.p, &m.J, &tol, &maxit,
                          w.bgnew.data(), &logpost, &loglik, &niter, w.gamhat.data(),
                          w.resid.data(), w.gamcov.data(), w.xsxlu.data(), w.siglu.data(),
                          w.wvec.data(), w.wdes.data(), w.wdest.data(), w.wsig.data(),
                          w.wsq.data(), w.esum.data(), w.wevec.data(), m.rootpiv.data(),
                          w.wpiv.data(), w.sigpiv.data(), w.xsxpiv.data());
                const bool none = maxit <= 0 || std::isnan(tol) || tol >= 1.0;
                require(niter >= 0 && niter <= (maxit > 0 ? maxit : 0), "postmode_: 0 <= niter <= maxit");
                if (none) {
                    require(niter == 0 && same_bits(m.bgvar, start),
                            "postmode_: no iteration leaves A as it was");
                } else {
                    require(niter >= 1, "postmode_: at least one iteration");
                    require(same_bits(m.bgvar, w.bgnew), "postmode_: bgvar is the last update");
                }
            }
            break;
    }
    return 0;
}
