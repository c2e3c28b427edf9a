// The matrix Beta family on the support of the posterior of W = (I + A~)^-1, 0 < W < I, as a
// proposal with full acceptance and a closed-form density.
//
// With X ~ Wishart_r(a, I) and Y ~ Wishart_r(b, S) independent and A~ = L X^-1 L' for any
// factor L L' = Y, W = (I + A~)^-1 has the density
//
//   q(W) = |S|^(a/2) / B_r(a/2, b/2) · |W|^((a - r - 1)/2) |I - W|^((b - r - 1)/2)
//          · |I - (I - S) W|^(-(a + b)/2),                                0 < W < I,
//
// B_r the multivariate Beta function. S = I is the matrix Beta Beta_r(a/2, b/2) (Muirhead,
// Aspects of Multivariate Statistical Theory, 3.3: W = T^-1 X T^-T, T T' = X + Y, has the same
// law), orthogonally invariant, so a rotation Q W Q' changes nothing. A general S moves the
// family by a congruence of A~ = W^-1 - I: A~ = S^(1/2) A0 S^(1/2) with A0 from S = I, which
// keeps every draw inside 0 < W < I whatever S > 0 is. In A~ the density is
// |S|^(a/2)/B_r · |A~|^((b - r - 1)/2) |S + A~|^(-(a + b)/2), with E A~ = b S / (a - r - 1)
// for a > r + 1.
//
// Near W = 0 (A~ large) q behaves like |W|^((a - r - 1)/2), near W = I like
// |I - W|^((b - r - 1)/2): small b piles mass at W = I (no heterogeneity), small a at W = 0.
#ifndef KAVREL_HOST_SRC_MATRIX_BETA_HPP
#define KAVREL_HOST_SRC_MATRIX_BETA_HPP

#include <limits>
#include <vector>

#include "kavrel/host/analysis.hpp"

namespace kavrel::host {

// Parameters of q: a, b > r - 1 (real), scale S symmetric positive definite r x r
// (column-major), empty for the identity.
struct MatrixBetaParams {
    double a = 0.0;
    double b = 0.0;
    std::vector<double> scale;
};

// log B_r(alpha, beta) = log Gamma_r(alpha) + log Gamma_r(beta) - log Gamma_r(alpha + beta),
// log Gamma_r(x) = r(r - 1)/4 log(pi) + sum_{i=1..r} lgamma(x - (i - 1)/2). alpha, beta
// > (r - 1)/2, r >= 1.
double log_multivariate_beta(int r, double alpha, double beta);

// The first two moments of the identity-scale family (S = I), as the Wishart construction
// gives them: E W = mean I, and E W_ij W_kl = c1 d_ij d_kl + c2 (d_ik d_jl + d_il d_jk) with
// n = a + b, c1 = a (a (n + 1) - 2) / (n (n - 1) (n + 2)), c2 = a b / (n (n - 1) (n + 2)).
// So E tr W / r = mean and E tr(W^2) / r = c1 + (r + 1) c2.
struct MatrixBetaMoments {
    double mean = 0.0;
    double c1 = 0.0;
    double c2 = 0.0;
};
MatrixBetaMoments matrix_beta_moments(double a, double b);

// (a, b) of the identity-scale family whose E tr W / r is m1 and E tr(W^2) / r is m2, the
// moments of W's eigenvalues' first two powers. Requires 0 < m1 < 1 and m1^2 < m2 < m1; a + b
// is found by bisection on [2r - 2 + 1e-9, 1e8] (the second moment falls with a + b at a fixed
// mean), clamped to that interval when the moments lie outside what the family reaches (a
// spread wider than the family allows gives its widest member of that mean). Then
// a = m1 (a + b), b = (1 - m1)(a + b), each raised to at least r - 1/2 (half a degree of
// freedom in the last Bartlett row: below that, eigenvalues of W or I - W under the rounding
// of 1 become common).
MatrixBetaParams match_matrix_beta_moments(int r, double m1, double m2);

// The member of the family closest to a weighted sample of W (the draws of a pilot with their
// importance weights): the maximum of sum_m w_m log q(W_m) over (a, b, S), i.e. the smallest
// Kullback-Leibler divergence from the weighted sample to q. At the maximum
//   S^-1 = ((a + b)/a) E_w (A~ + S)^-1,                        A~ = W^-1 - I,
//   Psi_r(a/2) - Psi_r((a + b)/2) = log|S| - E_w log|A~ + S|,
//   Psi_r(b/2) - Psi_r((a + b)/2) = E_w log|A~| - E_w log|A~ + S|,
// Psi_r(x) = sum_{i<r} digamma(x - i/2). From `start` (its scale empty: the identity), a round
// is Newton steps for (a, b) at the current S, then the fixed-point step for S; the rounds are
// accelerated by SQUAREM (an extrapolation kept only where the likelihood does not fall) and
// stop when the likelihood changes by less than 1e-12 relative, or after `rounds` rounds.
// a is kept within (r - 1/2, a_cap] (a_cap = J - q + nu keeps the weights bounded near W = 0),
// b within (r - 1/2, b_cap]: where the weighted sample looks like a Wishart in W (few effective
// draws at high heterogeneity) the likelihood keeps rising with b towards the family's Wishart
// limit, and without a cap b runs off to where its value depends on rounding. draws: r x r x n;
// weight: n values >= 0, not all 0 (draws of weight 0 are skipped; so are draws whose W or A~
// is not positive definite in floating point). Throws std::invalid_argument when no draw can
// be used.
MatrixBetaParams fit_matrix_beta(int r, const double* draws, const double* weight, int n,
                                 double a_cap, const MatrixBetaParams& start, int rounds = 300,
                                 double b_cap = std::numeric_limits<double>::infinity());

// Pilot-free members centred on the posterior mode A~ (standardized scale, r x r, positive
// semidefinite): a = max(J - q + nu - 1, r + 1.5) (just inside the bound J - q + nu that keeps
// the weights bounded near W = 0) and S = (a - r - 1)/b · A~' so that E A~ = b S/(a - r - 1) is
// A~', the mode with its eigenvalues raised to max(0.05 of the largest, 1/sqrt(J - q)).
// flat: b = r + 1, q flat in A~ at A~ = 0 like a posterior whose mode is on the boundary;
// otherwise b = 10 (J - q + nu), nearly fixed Y, for a mode far inside. Throws
// std::invalid_argument when the mode is not r x r.
MatrixBetaParams matrix_beta_at_mode(const Dimensions& dims, double nu,
                                     const std::vector<double>& mode_bgvar_std, bool flat);

// Members fitted to a weighted pilot (draws r x r x n of any proposal, weights n values >= 0
// proportional to their importance weights, not all 0) by the first two moments:
// with_scale false: S = I and (a, b) = match_matrix_beta_moments of E_w tr W / r,
//   E_w tr(W^2) / r;
// with_scale true: S0 = (E_w W)^-1 - I with its eigenvalues raised to max(0.05 of the
//   largest, 1e-3), then (a, b) matched the same way on the whitened
//   W0 = (I + S0^-1/2 A~ S0^-1/2)^-1 (which follows the S = I member when W follows (a, b, S0)).
// The moments are clamped into the family's range, a to at most a_cap (J - q + nu).
MatrixBetaParams matrix_beta_moment_fit(int r, const double* draws, const double* weight, int n,
                                        double a_cap, bool with_scale);

// The candidate proposal for the analysis from a weighted pilot: the scaled moment fit,
// refined by fit_matrix_beta, with a_cap = J - q + nu and b at most b_cap (also the start's).
// A host pilots it (it is no better than its pilot's weights let the fit see) and may refit it
// from its own pilot while that pilot's ESS improves.
MatrixBetaParams matrix_beta_candidate(const Dimensions& dims, double nu, const double* draws,
                                       const double* weight, int n,
                                       double b_cap = std::numeric_limits<double>::infinity());

// Draws from q and evaluates it, with scratch allocated once at construction (none per draw).
// Throws std::invalid_argument for r < 1, a or b not above r - 1 (or not finite), or a scale
// that is not r x r symmetric positive definite.
class MatrixBeta {
public:
    MatrixBeta(int r, MatrixBetaParams params);

    int order() const { return r_; }
    const MatrixBetaParams& params() const { return params_; }
    // log |S|^(a/2) - log B_r(a/2, b/2), the normalising term of log_density.
    double log_normaliser() const { return log_norm_; }

    // n draws into out (r x r x n, column-major, both triangles, exactly symmetric), from the
    // library's generator: its uniforms (ran2_) and polar-method normals (gasdev_) continued
    // with *seed (>= 1 continues the stream, negative re-seeds it, as for ran2_). A seed fixes
    // every draw once the pending normal deviate is cleared (clear_saved_normal_deviate).
    // The chi-square deviates of the Bartlett factors have real degrees of freedom (a - i + 1,
    // b - i + 1), drawn as twice a gamma deviate by Marsaglia and Tsang's method from those
    // normals and uniforms. Each draw: X = T T' (df a), Y = (C U)(C U)' (df b, C C' = S), K =
    // C U T^-T, W = (I + K K')^-1 by a Cholesky factorization. n < 1 draws nothing.
    // Not thread-safe: the generator is process-wide (serialize the calls) and the scratch is
    // the object's.
    void draw(int n, int* seed, double* out);

    // log q(W) (normalised; log_kernel without log_normaliser) at a symmetric r x r W. -inf
    // when W or I - W is not positive definite in floating point (a Cholesky test), i.e.
    // outside the support or on its boundary to rounding.
    double log_density(const double* w);
    double log_kernel(const double* w);

private:
    int r_;
    MatrixBetaParams params_;
    bool identity_scale_;
    double log_norm_ = 0.0;
    std::vector<double> chol_scale_;  // C, lower triangle of C C' = S
    // Scratch, r x r each: the Bartlett factors T (df a) and U (df b), K, I + K K' and its
    // factor, and the density's factors.
    std::vector<double> t_, u_, k_, p_, f1_, f2_;
};

// The defensive mixture sum_i weight_i q_i(W), weights > 0 summing to 1 (normalised to that):
// log of its density at W by log-sum-exp of the components' normalised log densities.
// Components must share the order r. -inf where every component is -inf.
double log_mixture_density(std::vector<MatrixBeta>& components, const std::vector<double>& weights,
                           const double* w);

// n draws of that mixture into out (r x r x n): per draw one uniform (ran2_) picks the
// component, then that component draws one matrix, all from the stream of *seed as in
// MatrixBeta::draw.
void draw_mixture(std::vector<MatrixBeta>& components, const std::vector<double>& weights, int n,
                  int* seed, double* out);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_SRC_MATRIX_BETA_HPP
