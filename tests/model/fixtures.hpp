// Small data sets of the two-level normal model and the arrays the model routines take, for
// the tests of the likelihood, E-step, M-step and EM driver (and of the routines built on
// them). Self-contained: the standard library and the public header only.
//
// Data are drawn from the model itself with a fixed seed: V_j and A positive definite,
// y_j = X~_j gamma + noise with covariance V_j + A, X~_j = R^-1 (I_r (x) x_j') with the first
// covariate an intercept. The standardizing matrix R is symmetric positive definite (the
// identity in some cases).
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"

namespace kavrel_test::model {

struct ModelCase {
    std::string name;
    int r = 0;
    int q = 0;
    int J = 0;
    std::vector<double> yobs;   // r x J
    std::vector<double> vsamp;  // r x r x J
    std::vector<double> xcov;   // q x J
    std::vector<double> root;   // R itself, r x r
    std::vector<double> bgvar;  // the A the data were drawn with, r x r

    int p() const { return r * q; }
};

namespace detail {

// Deterministic standard normal deviates (Box-Muller on a 64-bit Mersenne twister), so that
// the fixtures do not depend on the standard library's distribution algorithms.
class Normals {
public:
    explicit Normals(std::uint64_t seed) : engine_(seed) {}
    double operator()() {
        const double u1 = (static_cast<double>(engine_() >> 11) + 0.5) * 0x1.0p-53;
        const double u2 = static_cast<double>(engine_() >> 11) * 0x1.0p-53;
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::mt19937_64 engine_;
};

// B B' / r + ridge * I for a random r x r matrix B scaled by `scale`.
inline std::vector<double> random_spd(int r, double scale, double ridge, Normals& z) {
    std::vector<double> b(static_cast<std::size_t>(r) * r), m(b.size(), 0.0);
    for (double& e : b) e = scale * z();
    for (int i = 0; i < r; ++i) {
        for (int k = 0; k < r; ++k) {
            double s = 0.0;
            for (int t = 0; t < r; ++t) s += b[i + t * r] * b[k + t * r];
            m[i + k * r] = s / r + (i == k ? ridge : 0.0);
        }
    }
    return m;
}

// Lower Cholesky factor of a symmetric positive definite r x r matrix (column-major).
inline std::vector<double> cholesky(const std::vector<double>& m, int r) {
    std::vector<double> l(m.size(), 0.0);
    for (int k = 0; k < r; ++k) {
        double d = m[k + k * r];
        for (int t = 0; t < k; ++t) d -= l[k + t * r] * l[k + t * r];
        l[k + k * r] = std::sqrt(d);
        for (int i = k + 1; i < r; ++i) {
            double s = m[i + k * r];
            for (int t = 0; t < k; ++t) s -= l[i + t * r] * l[k + t * r];
            l[i + k * r] = s / l[k + k * r];
        }
    }
    return l;
}

}  // namespace detail

// Draws a data set. v_scale and a_scale set the sizes of V_j and A; identity_root uses R = I.
inline ModelCase make_case(std::string name, int r, int q, int J, std::uint64_t seed,
                           double v_scale = 0.5, double a_scale = 1.0,
                           bool identity_root = false) {
    detail::Normals z(seed);
    ModelCase c;
    c.name = std::move(name);
    c.r = r;
    c.q = q;
    c.J = J;
    const std::size_t rr = static_cast<std::size_t>(r) * r;
    c.bgvar = detail::random_spd(r, a_scale, 0.3 * a_scale, z);
    if (identity_root) {
        c.root.assign(rr, 0.0);
        for (int i = 0; i < r; ++i) c.root[i + i * r] = 1.0;
    } else {
        c.root = detail::random_spd(r, 0.4, 0.8, z);
    }
    c.xcov.resize(static_cast<std::size_t>(q) * J);
    for (int j = 0; j < J; ++j) {
        for (int k = 0; k < q; ++k) c.xcov[k + j * q] = k == 0 ? 1.0 : z();
    }
    std::vector<double> gamma(static_cast<std::size_t>(r) * q);
    for (double& g : gamma) g = 2.0 * z();

    // R^-1 by Gauss-Jordan on a copy (R is well conditioned), for drawing the data.
    std::vector<double> rinv(rr, 0.0), work = c.root;
    for (int i = 0; i < r; ++i) rinv[i + i * r] = 1.0;
    for (int k = 0; k < r; ++k) {
        const double pivot = work[k + k * r];
        for (int t = 0; t < r; ++t) {
            work[k + t * r] /= pivot;
            rinv[k + t * r] /= pivot;
        }
        for (int i = 0; i < r; ++i) {
            if (i == k) continue;
            const double f = work[i + k * r];
            for (int t = 0; t < r; ++t) {
                work[i + t * r] -= f * work[k + t * r];
                rinv[i + t * r] -= f * rinv[k + t * r];
            }
        }
    }

    c.vsamp.resize(rr * J);
    c.yobs.resize(static_cast<std::size_t>(r) * J);
    for (int j = 0; j < J; ++j) {
        const std::vector<double> vj = detail::random_spd(r, v_scale, 0.2 * v_scale, z);
        std::vector<double> sig(rr);
        for (std::size_t e = 0; e < rr; ++e) {
            c.vsamp[e + rr * j] = vj[e];
            sig[e] = vj[e] + c.bgvar[e];
        }
        const std::vector<double> l = detail::cholesky(sig, r);
        std::vector<double> noise(r);
        for (double& e : noise) e = z();
        for (int i = 0; i < r; ++i) {
            // (X_j gamma)(i) = sum_k x_j(k) gamma((i-1)q + k); then the mean is R^-1 X_j gamma.
            double mean = 0.0;
            for (int t = 0; t < r; ++t) {
                double xg = 0.0;
                for (int k = 0; k < q; ++k) xg += c.xcov[k + j * q] * gamma[t * q + k];
                mean += rinv[i + t * r] * xg;
            }
            double e = 0.0;
            for (int t = 0; t <= i; ++t) e += l[i + t * r] * noise[t];
            c.yobs[i + j * r] = mean + e;
        }
    }
    return c;
}

// The table shared by the model tests: scalar, no-regression, identity-root and general
// cases up to r = 5, q = 3, J = 50.
inline const std::vector<ModelCase>& model_cases() {
    static const std::vector<ModelCase> cases = {
        make_case("scalar", 1, 1, 6, 11, 0.5, 1.0, true),
        make_case("scalar_root", 1, 2, 9, 12),
        make_case("no_covariates", 2, 0, 5, 13),
        make_case("bivariate_identity_root", 2, 2, 12, 14, 0.5, 1.0, true),
        make_case("trivariate", 3, 3, 50, 15),
        make_case("five_responses", 5, 2, 40, 16, 0.3, 1.5),
        make_case("five_by_three", 5, 3, 50, 17),
    };
    return cases;
}

inline const ModelCase& model_case(const std::string& name) {
    for (const ModelCase& c : model_cases()) {
        if (c.name == name) return c;
    }
    static const ModelCase none;
    return none;
}

// Every array of calclik_, estep_, mstep_ and postmode_ for one case, sized as the routines
// require (at least one element each so that data() is never null), and the LU factors of R.
struct ModelWork {
    explicit ModelWork(const ModelCase& c)
        : r(c.r), q(c.q), p(c.p()), J(c.J),
          rootlu(c.root), rootpiv(sz(r)),
          gamhat(sz(p)), resid(sz(r * J)), gamcov(sz(p * p)), xsxlu(sz(p * p)),
          siglu(sz(r * r * J)), wvec(sz(r)), wdes(sz(r * p)), wdest(sz(p * r)),
          wsig(sz(r * r)), wpiv(sz(r)), sigpiv(sz(r * J)), xsxpiv(sz(p)),
          esum(sz(r * r)), wgain(sz(r * r)), wprod(sz(r * r)), wouter(sz(r * r)),
          bgnew(sz(r * r)), weval(sz(r)), wevec(sz(r * r)), wshift(sz(r * r)), wsq(sz(r * r)) {
        double parity;
        ludcmp_(rootlu.data(), &r, &r, rootpiv.data(), &parity);
    }

    static std::size_t sz(int n) { return n > 0 ? static_cast<std::size_t>(n) : 1; }

    void calclik(const ModelCase& c, const double* a) {
        calclik_(a, c.yobs.data(), c.xcov.data(), c.vsamp.data(), rootlu.data(), &r, &q, &p, &J,
                 &loglik, gamhat.data(), resid.data(), gamcov.data(), xsxlu.data(), siglu.data(),
                 &ldxsx, &ldsig, &qform, wvec.data(), wdes.data(), wdest.data(), wsig.data(),
                 rootpiv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    }

    // Reads back what the last calclik() left.
    void estep(const ModelCase& c, const double* a) {
        estep_(a, resid.data(), xsxlu.data(), siglu.data(), c.xcov.data(), c.vsamp.data(),
               rootlu.data(), &r, &q, &p, &J, esum.data(), wgain.data(), wprod.data(),
               wouter.data(), wdes.data(), wdest.data(), rootpiv.data(), wpiv.data(),
               sigpiv.data(), xsxpiv.data());
    }

    void mstep(double nu) {
        mstep_(esum.data(), &nu, &r, &J, bgnew.data(), weval.data(), wevec.data(),
               wshift.data(), wsq.data());
    }

    // postmode_ from the start value a (updated in place); R is passed afresh and its
    // factors are left in root_after / rootpiv.
    void postmode(const ModelCase& c, std::vector<double>& a, double nu, double tol, int maxit) {
        root_after = c.root;
        postmode_(a.data(), c.yobs.data(), c.xcov.data(), c.vsamp.data(), root_after.data(), &nu,
                  &r, &q, &p, &J, &tol, &maxit, bgnew.data(), &logpost, &loglik, &niter,
                  gamhat.data(), resid.data(), gamcov.data(), xsxlu.data(), siglu.data(),
                  wvec.data(), wdes.data(), wdest.data(), wsig.data(), wsq.data(), esum.data(),
                  wevec.data(), rootpiv.data(), wpiv.data(), sigpiv.data(), xsxpiv.data());
    }

    int r, q, p, J;
    std::vector<double> rootlu;
    std::vector<int> rootpiv;
    std::vector<double> root_after;
    double loglik = 0.0, ldxsx = 0.0, ldsig = 0.0, qform = 0.0, logpost = 0.0;
    int niter = -1;
    std::vector<double> gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes, wdest, wsig;
    std::vector<int> wpiv, sigpiv, xsxpiv;
    std::vector<double> esum, wgain, wprod, wouter;
    std::vector<double> bgnew, weval, wevec, wshift, wsq;
};

}  // namespace kavrel_test::model
