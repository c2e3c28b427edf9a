// The arithmetic of one draw of the importance weighting, shared by lfb0_ and by the host's
// one-pass weighting: the log weight parts of W_m, the conditional moments of gamma and of every
// theta_j given A_m = W_m^-1 - I, and the weighted sums of those moments. Built once into an
// internal object library that both libkavrel.so and the host library link, so that the two
// callers run the same machine code and agree bit for bit. Every matrix is column-major with
// leading dimension its row count; nothing here allocates.
#pragma once

#include "linalg/matrix_view.hpp"

namespace kavrel::weighting {

// What every draw reads: sizes, standardized data, R's LU factors and the proposal's kernel.
struct DrawProblem {
    int r = 0, q = 0, p = 0, groups = 0;
    const double* yobs = nullptr;      // r x J
    const double* vsamp = nullptr;     // r x r x J
    const double* xcov = nullptr;      // q x J
    const double* root_lu = nullptr;   // r x r, LU factors of R (ludcmp_ form)
    const int* root_piv = nullptr;     // r
    double dfprop = 0.0;               // nu_p of the Wishart(nu_p, Psi^-1) kernel
    const double* propinv = nullptr;   // Psi, r x r
    double nu = 0.0;                   // prior parameter
    // Optional: every group's standardized design X~_j (r x p x J, from standardized_design),
    // read by the likelihood and the group moments instead of rebuilding X~_j for every draw.
    // Null: rebuilt, as lfb0_ and calclik_ do.
    const double* designs = nullptr;
};

// The per-draw arrays, with lfb0_'s names and shapes. After draw_log_weight: bgvar holds A_m and
// gamhat (p), gamcov (p x p), resid (r x J), siglu/sigpiv (r x r x J, r x J) and xsxlu/xsxpiv
// belong to A_m. After group_moments(j): thhat (r) is theta^_j and wthv (r x r) is C_j; bgvar,
// wdraw, wshr, wsig, wvec, wdes, wdest and wpiv are then scratch.
struct DrawScratch {
    double *gamhat, *gamcov, *resid, *wdraw, *wshr, *bgvar, *xsxlu, *siglu, *wvec, *wthv,
        *wdes, *wdest, *wsig, *thhat;
    int *wpiv, *sigpiv, *xsxpiv;
};

// Draw W (r x r): A = W^-1 - I (inverse_), the log posterior
//     lp = ((nu - r - 1) log|W|) / 2 + loglik(A)   (calclik_)
// and the log proposal kernel lq = ((nu_p - r - 1) log|W| - tr(W Psi)) / 2.
void draw_log_weight(const DrawProblem& problem, const double* w, const DrawScratch& s,
                     double* lp, double* lq);

// X~_j = R^-1 (I_r (x) x_j') of group j (1-based) into out (r x p), from the covariates and
// R's LU factors, as the likelihood builds it.
void standardized_design(const DrawProblem& problem, Index j, double* out);

// Group j (1-based) after draw_log_weight of the same draw, groups in increasing j (the
// standardized design of group j - 1 is kept in wdes when group j repeats its covariates):
//     theta^_j = B_j mu_j + (I - B_j) y_j   into thhat,
//     C_j = (I - B_j) V_j + B_j X~_j Gamma X~_j' G_j   into wthv.
void group_moments(const DrawProblem& problem, Index j, const DrawScratch& s);

// group_moments of every group j = 1..J in turn after draw_log_weight of the same draw, into
// out: group j's theta^_j (r values) at out + (j - 1)(r + r^2) and C_j (r x r) right after it.
// With the standardized designs given (or p = 0) and r = 1..8, two groups at a time side by
// side, every lane group_moments' operations in its order: the same bits. Nothing is done when
// r < 1.
void every_group_moments(const DrawProblem& problem, const DrawScratch& s, double* out);

// Weighted sums over the draws, lfb0_'s outputs and accumulators.
struct MomentSums {
    double *gammean, *gamvar, *gamouter, *thmean, *thvar, *thouter, *bgmean;
};

// Sets every sum to zero.
void clear_sums(const DrawProblem& problem, const MomentSums& sums);

// Adds draw terms with weight w: bgmean += w A, gammean += gamhat w, gamvar += w gamcov,
// gamouter += gamhat (gamhat w)'. a is r x r, gamhat p, gamcov p x p.
void add_draw(const DrawProblem& problem, const MomentSums& sums, double w, const double* a,
              const double* gamhat, const double* gamcov);

// Adds group j's terms with weight w: thmean_j += thhat w, thvar_j += w C_j,
// thouter_j += thhat (thhat w)'. thhat is r, cj r x r.
void add_group(const DrawProblem& problem, const MomentSums& sums, Index j, double w,
               const double* thhat, const double* cj);

// group_moments and add_group (with thhat and wthv) of every group j = 1..J in turn, after
// draw_log_weight of the same draw: the same results, with r dispatched once for the draw.
// Nothing is done when r < 1.
void draw_groups(const DrawProblem& problem, const DrawScratch& s, const MomentSums& sums,
                 double w);

// Divides by the total weight and applies the law of total variance: gamvar and every thvar_j
// become (sum + outer sum) / total - mean mean'.
void finish_sums(const DrawProblem& problem, const MomentSums& sums, double total);

}  // namespace kavrel::weighting
