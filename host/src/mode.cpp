// The posterior mode of A by EM, with its convergence check and the likelihood by-products at
// the mode.
#include "kavrel/host/analysis.hpp"

#include <cmath>
#include <vector>

#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;
using detail::is_positive_definite;
using detail::matrix_problem;
using detail::sandwich;

ModeResult find_mode(const StandardizedData& data, double nu, double tol, int maxit) {
    const int r = data.dims.nresp, p = data.dims.ncoef();
    ModelWorkspace ws(data.dims);
    ModeResult mode;

    // Start from A~ = I: A = 0 is a fixed point of the EM update.
    mode.bgvar_std.assign(sz(r * r), 0.0);
    for (int i = 0; i < r; ++i) mode.bgvar_std[sz(i + i * r)] = 1.0;
    ws.postmode(data, mode.bgvar_std.data(), nu, tol, maxit);
    mode.iterations = ws.niter;

    // The driver does not return its final change: one more update from the mode measures it.
    std::vector<double> next = mode.bgvar_std;
    ws.postmode(data, next.data(), nu, tol, 1);
    double change = 0.0;
    bool finite = true;
    for (int i = 0; i < r * r; ++i) {
        const double d = std::fabs(next[sz(i)] - mode.bgvar_std[sz(i)]);
        if (!std::isfinite(d)) {
            finite = false;
            change = d;
        } else if (finite && d > change) {
            change = d;
        }
    }
    mode.final_change = change;
    mode.converged = finite && change <= tol;

    // Likelihood, coefficients and their covariance at the returned mode.
    ws.calclik(data, mode.bgvar_std.data());
    mode.loglik = ws.loglik;
    std::vector<double> ia(sz(r * r));
    for (int i = 0; i < r * r; ++i) ia[sz(i)] = mode.bgvar_std[sz(i)];
    for (int i = 0; i < r; ++i) ia[sz(i + i * r)] += 1.0;
    std::vector<int> piv(sz(r));
    double parity = 0.0;
    ludcmp_(ia.data(), &r, &r, piv.data(), &parity);
    double logdet = 0.0;
    for (int i = 0; i < r; ++i) logdet += std::log(std::fabs(ia[sz(i + i * r)]));
    mode.logpost = mode.loglik - (((nu - r) - 1.0) * logdet) * 0.5;

    mode.gamma.assign(ws.gamhat.begin(), ws.gamhat.begin() + p);
    mode.gamma_cov.assign(ws.gamcov.begin(), ws.gamcov.begin() + static_cast<long long>(p) * p);
    mode.gamma_se.resize(sz(p));
    for (int i = 0; i < p; ++i) mode.gamma_se[sz(i)] = std::sqrt(mode.gamma_cov[sz(i + i * p)]);

    mode.bgvar.assign(sz(r * r), 0.0);
    std::vector<double> tmp(sz(r * r));
    sandwich(data.root.data(), mode.bgvar_std.data(), r, mode.bgvar.data(), tmp.data());
    return mode;
}

}  // namespace kavrel::host
