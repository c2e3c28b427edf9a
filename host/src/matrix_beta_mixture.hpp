// A defensive mixture of two matrix Beta members as a proposal of W: a fitted member, mixed
// with a member whose tails are at least as heavy as the posterior's so that the importance
// weights stay bounded where the fitted member's tails are too light (Hesterberg's defensive
// importance sampling; Owen and Zhou, "Safe and effective importance sampling", 2000).
//
// q(W) = (1 - alpha) q_fit(W) + alpha q_def(W), both normalised: with p the posterior,
// p / q <= p / (alpha q_def), so the weights are bounded wherever p / q_def is.
#ifndef KAVREL_HOST_SRC_MATRIX_BETA_MIXTURE_HPP
#define KAVREL_HOST_SRC_MATRIX_BETA_MIXTURE_HPP

#include "kavrel/host/analysis.hpp"
#include "matrix_beta.hpp"

namespace kavrel::host {

// The defensive member beside a fitted one (a, b, S):
// prior: a = nu, b = r + 1, S = I, the prior itself, so p / q_def is proportional to the
//   likelihood, which is bounded;
// widened: a' = min(a, J - q + nu), b' = min(b, r + 1), S kept: as heavy as the posterior near
//   W = 0 and flat near W = I, so the weights stay bounded at both ends of the support;
// centred: a' and b' as widened, S scaled by (b/(a - r - 1)) ((a' - r - 1)/b') so that the mean
//   E A~ = b S/(a - r - 1) stays the fitted member's (for a > r + 1; otherwise S kept): the
//   same bounds, with its mass where the fitted member's is.
enum class DefensiveMember { prior, widened, centred };

struct MatrixBetaMixture {
    MatrixBetaParams fitted;
    MatrixBetaParams defensive;
    double alpha = 0.0;  // the defensive member's share, in (0, 1)
};

// The defensive member of `kind` for the fitted member `fitted` (dims for r and J - q).
MatrixBetaParams defensive_member(const Dimensions& dims, double nu, const MatrixBetaParams& fitted,
                                  DefensiveMember kind);

// The mixture as a host-weighted proposal: each draw takes one uniform of the analysis' stream
// (ran2_) to pick its member, then that member's draw (draw_mixture); the log density is the
// mixture's, normalised, by log-sum-exp (log_mixture_density; -inf outside 0 < W < I).
// family "matrix-beta-mixture", kind "posterior", df r + 1, cbound ones and propinv 0 (unused
// sampler fields). Throws std::invalid_argument for members the family does not allow or alpha
// outside (0, 1).
Proposal make_matrix_beta_mixture_proposal(const Dimensions& dims, const MatrixBetaMixture& mixture);

// How much the mixture improves on its fitted member alone, estimated from n draws of the
// mixture (r x r x n) with their importance weights w_m proportional to p / q (n values >= 0;
// those with an infinite log density are skipped): the ratio of the two Kish ESS shares,
//   ESS(q) / ESS(q_fit) = E_q[p^2 / (q_fit q)] / E_q[p^2 / q^2]
//                       = sum w_m^2 q(W_m) / q_fit(W_m) / sum w_m^2,
// since E_qfit[(p/q_fit)^k] = E_q[(p/q_fit)^k q_fit/q] and the means E[p/.] are the same
// normalising constant. q / q_fit = (1 - alpha) + alpha q_def / q_fit >= 1 - alpha, so the
// estimate needs no draws of the fitted member alone, and it compares both on the same draws
// (a fresh measure of the fitted member, free of the selection that made it the best pilot).
// NaN when no weight is positive.
double defensive_gain(int r, const MatrixBetaMixture& mixture, const double* draws, const double* weight, int n);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_SRC_MATRIX_BETA_MIXTURE_HPP
