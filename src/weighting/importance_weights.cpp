// Importance weighting of drawn between-group variance matrices, with the weighted posterior
// moments of A, of the coefficients gamma and of every group's true mean theta_j.
//
// Each draw W_m is read as (I + A_m)^-1. Its log weight is the log posterior of A_m (restricted
// log likelihood plus ((nu - r - 1)/2) log|W_m|) minus the log kernel of a Wishart(nu_p, Psi^-1)
// proposal at W_m, ((nu_p - r - 1) log|W_m| - tr(W_m Psi))/2, plus the caller's offset. The
// weights are plain exponentials of the log weights (self-normalised importance sampling; the
// offset is the caller's guard against overflow). Given A, every group's true mean has the
// normal posterior with
//
//     theta^_j = B_j mu_j + (I - B_j) y_j,   C_j = (I - B_j) V_j + B_j X~_j Gamma' X~_j' G_j,
//
// G_j = Sigma_j^-1 V_j, B_j = G_j', mu_j = X~_j gamma^, Gamma = H^-1, all taken from one
// likelihood evaluation per draw whose Sigma_j factors are reused, never recomputed. Variances
// over the draws follow the law of total variance: E[C] + E[theta theta'] - E[theta] E[theta]'.
//
// The arithmetic of one draw lives in weighting/draw/draw_terms.cpp, which the host's one-pass
// weighting links as well.
#include <cmath>

#include "kavrel/kavrel.h"
#include "linalg/lu.hpp"
#include "linalg/matrix_view.hpp"
#include "weighting/draw/draw_terms.hpp"

using namespace kavrel;

extern "C" void lfb0_(const double* b0draw, const double* yobs, const double* vsamp,
                      const double* xcov, double* stdroot, const int* ndraw, const int* nresp,
                      const int* ncov, const int* ncoef, const int* ngroup,
                      const double* dfprop, const double* propinv, const double* nu,
                      const double* lwoffset, double* lpdraw, double* lqdraw, double* lwdraw,
                      double* gammean, double* gamvar, double* thmean, double* thvar,
                      double* bgmean, double* wtsum, double* gamhat, double* gamcov,
                      double* gamouter, double* thhat, double* thouter, double* resid,
                      double* wdraw, double* wshr, double* bgvar, double* xsxlu,
                      double* siglu, double* wvec, double* wthv, double* wdes, double* wdest,
                      double* wsig, int* stdpiv, int* wpiv, int* sigpiv, int* xsxpiv) {
    const int m_draws = *ndraw;
    const int r = *nresp;
    const int groups = *ngroup;
    // A count below 1 writes nothing: a negative order must not square to a positive size.
    const Index rr = extent(r) * extent(r);

    const weighting::DrawScratch scratch{gamhat, gamcov, resid, wdraw, wshr,  bgvar,
                                         xsxlu,  siglu,  wvec,  wthv,  wdes,  wdest,
                                         wsig,   thhat,  wpiv,  sigpiv, xsxpiv};
    const weighting::MomentSums sums{gammean, gamvar, gamouter, thmean, thvar, thouter, bgmean};
    weighting::DrawProblem problem;
    problem.r = r;
    problem.q = *ncov;
    problem.p = *ncoef;
    problem.groups = groups;
    problem.yobs = yobs;
    problem.vsamp = vsamp;
    problem.xcov = xcov;
    problem.root_lu = stdroot;
    problem.root_piv = stdpiv;
    problem.dfprop = *dfprop;
    problem.propinv = propinv;
    problem.nu = *nu;

    // Accumulators start from zero; wtsum keeps the caller's value.
    weighting::clear_sums(problem, sums);

    double parity;
    linalg::lu_factor(Matrix(stdroot, r), r, Pivots(stdpiv), parity);

    for (Index m = 1; m <= m_draws; ++m) {
        weighting::draw_log_weight(problem, b0draw + (m - 1) * rr, scratch, &lpdraw[m - 1],
                                   &lqdraw[m - 1]);
        lwdraw[m - 1] = (lpdraw[m - 1] - lqdraw[m - 1]) + *lwoffset;

        // Exponentiated as it is: keeping it in range is the caller's offset's job.
        const double w = std::exp(lwdraw[m - 1]);
        *wtsum = *wtsum + w;
        weighting::add_draw(problem, sums, w, bgvar, gamhat, gamcov);
        weighting::draw_groups(problem, scratch, sums, w);
    }

    // Self-normalisation, and the law of total variance with the divided means.
    weighting::finish_sums(problem, sums, *wtsum);
}
