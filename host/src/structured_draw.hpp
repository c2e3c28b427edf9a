// The weighting's per-draw arithmetic on the Kronecker structure of the standardized design.
//
// X~_j = R^-1 (I_r (x) x_j') = (I_r (x) x_j') T with T = R^-1 (x) I_q, so that with
// Sigma_j = V_j + A
//     H = sum_j X~_j' Sigma_j^-1 X~_j = T' K T,   K = sum_j Sigma_j^-1 (x) (x_j x_j'),
//     b = sum_j X~_j' Sigma_j^-1 y_j = T' c,      c = sum_j (Sigma_j^-1 y_j) (x) x_j,
//     mu_j = X~_j gamma^ = (I_r (x) x_j') beta,   beta = T gamma^,
//     X~_j Gamma X~_j' = (I_r (x) x_j') P (I_r (x) x_j),   P = T Gamma T'.
// Each group then costs r solves (for Sigma_j^-1) instead of p, and r^2 q^2 products for K and
// again for its X~_j Gamma X~_j' instead of the dense r^3 q^2 of each, plus the r x r work
// (factors of Sigma_j, the shrinkage products) that both share; C_j is formed as
// V_j - B_j (V_j - X~_j Gamma X~_j' G_j), two r x r products instead of three. H is formed once
// per draw and factored and solved exactly as the library does; Sigma_j's factors,
// log|Sigma_j|, A = W^-1 - I, the log kernel and B_j = (Sigma_j^-1 V_j)' are the library's own
// bits. The rest (gamma^, Gamma, the residuals, theta^_j, C_j and so the log posterior)
// differs from lfb0_'s only by the rounding of the sums, which run in another order.
#pragma once

#include <optional>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/workspace.hpp"

#include "linalg/matrix_view.hpp"
#include "weighting/draw/draw_terms.hpp"

namespace kavrel::host::detail {

class StructuredDraw {
public:
    // Whether the structure applies: r >= 1, q >= 1, p = r q and J >= 1 (the library
    // arithmetic handles every other case).
    static bool applies(const weighting::DrawProblem& problem);

    // problem: sizes, standardized data and kernel, as the library's weigher reads them (its
    // arrays must outlive this object; root_lu, root_piv and the designs table are not read).
    // root: R (r x r), factored here as the library factors it. applies(problem) must hold.
    // Every array of the per-draw work is allocated here, once.
    StructuredDraw(const weighting::DrawProblem& problem, const double* root);

    // Draw W (r x r): A = W^-1 - I, lq = ((nu_p - r - 1) log|W| - tr(W Psi)) / 2 and
    // lp = ((nu - r - 1) log|W|) / 2 + loglik(A), as weighting::draw_log_weight defines them.
    // Afterwards a(), gamhat() and gamcov() belong to this draw.
    void log_weight(const double* w, double* lp, double* lq);

    // The restricted log likelihood at A (r x r), as calclik_ defines it; gamhat, Gamma, the
    // residuals and every Sigma_j's factors are kept for the group moments.
    double likelihood(const double* a);

    const double* a() const { return a_.data(); }            // r x r, after log_weight
    const double* gamhat() const { return gamhat_.data(); }  // p
    const double* gamcov() const { return gamcov_.data(); }  // p x p

    // theta^_j = B_j mu_j + (I - B_j) y_j and C_j = (I - B_j) V_j + B_j X~_j Gamma X~_j' G_j of
    // every group after log_weight or likelihood, laid out as weighting::every_group_moments
    // writes them: group j's r values at out + (j - 1)(r + r^2), C_j (r x r) right after.
    void every_group_moments(double* out);

    // weighting::add_group of every group j = 1..J in turn with weight w, from the moments of
    // every_group_moments.
    void add_groups(const weighting::MomentSums& sums, double w);

private:
    // kR > 0: r == kR, kQ > 0: q == kQ, known at compile time.
    template <int kR, int kQ>
    double likelihood_of_order(const double* a);
    template <int kR, int kQ>
    void group_moments_of_order(Index j, double* theta, double* cj);
    // P = T Gamma T' for the draw's Gamma, once per draw.
    void form_coefficient_products();
    // Group j's (0-based) moments into place(j) (r + r^2 values), then take(j, place(j)),
    // for j = 0..J-1 in turn.
    template <class Place, class Take>
    void each_group_moments(Place place, Take take);

    weighting::DrawProblem problem_;
    int r_, q_, p_, groups_;
    std::vector<double> root_inverse_;    // R^-1, r x r
    std::vector<double> a_, gamhat_, gamcov_;
    std::vector<double> sigma_lu_;        // factors of every Sigma_j, r x r x J
    std::vector<int> sigma_piv_;          // their pivots, r x J
    std::vector<double> solved_y_;        // Sigma_j^-1 y_j, r x J
    std::vector<double> resid_;           // e_j = y_j - mu_j, r x J
    std::vector<double> sigma_inverse_;   // Sigma_j^-1 of the group at hand, r x r
    std::vector<double> cross_, cross_t_; // K and K T (then Gamma T'), p x p
    std::vector<double> info_lu_;         // H, then its factors, p x p
    std::vector<int> info_piv_;           // p
    std::vector<double> rhs_;             // c, p
    std::vector<double> beta_;            // T gamma^, p
    std::vector<double> coef_products_;   // P = T Gamma T', p x p
    bool coef_products_ready_ = false;
    std::vector<double> column_;          // p scratch: a column of P (I (x) x_j), of Sigma_j^-1 (x) x_j
    std::vector<double> work_;            // r x r scratch of the moments: G, B, I - B, XGX, ...
    std::vector<double> moments_;         // theta^_j and C_j of one group, r + r^2
    std::vector<int> wpiv_;               // r
};

// The sizes and standardized data of data as a DrawProblem for the likelihood alone (no
// proposal kernel, no designs table).
weighting::DrawProblem likelihood_problem(const StandardizedData& data);

// gamhat and Gamma at a given A~ with the arithmetic data.weighting_arithmetic selects, the
// values the weighting computes at that A~: for a summary that recomputes what the weighting
// did not keep. data must outlive this object.
class DrawCoefficients {
public:
    explicit DrawCoefficients(const StandardizedData& data);
    void at(const double* a);              // A~, r x r
    const double* gamhat() const;          // p, after at()
    const double* gamcov() const;          // p x p, after at()

private:
    const StandardizedData& data_;
    ModelWorkspace workspace_;
    std::optional<StructuredDraw> structured_;
};

}  // namespace kavrel::host::detail
