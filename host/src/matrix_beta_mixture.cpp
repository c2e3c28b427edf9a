// The defensive matrix Beta mixture as a proposal (matrix_beta_mixture.hpp).
#include "matrix_beta_mixture.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "matrix_beta_proposal.hpp"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;

// Caps both shapes of the fitted member and keeps its scale, except for prior, which ignores the
// fit. With r = 2, J - q + nu = 10 and a fitted (20, 5), flat is 3 and the result is (10, 3);
// centred then multiplies the scale by 5/17 * 7/3, about 0.686.
MatrixBetaParams defensive_member(const Dimensions& dims, double nu, const MatrixBetaParams& fitted,
                                  DefensiveMember kind) {
    const int r = dims.nresp;
    const double flat = double(r) + 1.0;
    if (kind == DefensiveMember::prior) return MatrixBetaParams{nu, flat, {}};
    const double room = double(dims.ngroup - dims.ncov) + nu;  // J - q + nu
    MatrixBetaParams d{std::min(fitted.a, room), std::min(fitted.b, flat), fitted.scale};
    // The mean formula divides by a - r - 1, so both the fitted and the capped a must exceed r +
    // 1; otherwise centred gives the same member as widened.
    if (kind == DefensiveMember::centred && fitted.a > flat && d.a > flat) {
        const double factor = (fitted.b / (fitted.a - flat)) * ((d.a - flat) / d.b);
        // An empty scale stands for the identity, which has to be written out before it can be
        // multiplied; a step of r + 1 walks the diagonal.
        if (d.scale.empty()) {
            d.scale.assign(sz(r) * sz(r), 0.0);
            for (int i = 0; i < r; ++i) d.scale[sz(i) * sz(r + 1)] = 1.0;
        }
        for (double& v : d.scale) v *= factor;
    }
    return d;
}

double defensive_gain(int r, const MatrixBetaMixture& mixture, const double* draws, const double* weight, int n) {
    MatrixBeta fitted(r, mixture.fitted), defensive(r, mixture.defensive);
    const std::size_t rr = sz(r) * sz(r);
    // Dividing by the largest weight keeps the squares in range and cancels in the final ratio.
    double top = 0.0;
    for (int m = 0; m < n; ++m) top = std::max(top, weight[m]);
    if (!(top > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    double plain = 0.0, ratio = 0.0;
    for (int m = 0; m < n; ++m) {
        if (!(weight[m] > 0.0)) continue;
        const double* w = draws + sz(m) * rr;
        const double lf = fitted.log_density(w), ld = defensive.log_density(w);
        // With both logs at -inf their difference would be NaN and spoil the sums. If only the
        // fitted one is -inf, the term and so the gain become infinite; if only the defensive one
        // is, the term is 1 - alpha.
        if (!std::isfinite(lf) && !std::isfinite(ld)) continue;
        // q / q_fit = (1 - alpha) + alpha exp(ld - lf); infinite where q_fit vanishes.
        const double q_over_fit = (1.0 - mixture.alpha) + mixture.alpha * std::exp(ld - lf);
        const double w2 = (weight[m] / top) * (weight[m] / top);
        plain += w2;
        ratio += w2 * q_over_fit;
    }
    return plain > 0.0 ? ratio / plain : std::numeric_limits<double>::quiet_NaN();
}

Proposal make_matrix_beta_mixture_proposal(const Dimensions& dims, const MatrixBetaMixture& mixture) {
    const int r = dims.nresp;
    // Written as a negated test so that a NaN share is rejected as well.
    if (!(mixture.alpha > 0.0 && mixture.alpha < 1.0))
        throw std::invalid_argument("matrix Beta mixture: the defensive share must lie in (0, 1)");
    // Same order as the members in both callbacks below: fitted first, defensive second.
    const std::vector<double> shares{1.0 - mixture.alpha, mixture.alpha};
    // The sampler's members are its own and the draws are serialized; the density, called
    // concurrently by the weighting, builds its own members per call.
    auto members = std::make_shared<std::vector<MatrixBeta>>();
    members->emplace_back(r, mixture.fitted);
    members->emplace_back(r, mixture.defensive);
    make_matrix_beta_proposal(dims, mixture.defensive);  // the defensive member is checked too
    // Supplies the remaining proposal fields; its draw and its log density, which lacks the
    // normaliser, are both replaced below.
    Proposal prop = make_matrix_beta_proposal(dims, mixture.fitted);
    prop.family = "matrix-beta-mixture";
    prop.host_draw = [members, shares](int n, int* state, double* out) {
        draw_mixture(*members, shares, n, state, out);
    };
    prop.host_log_density = [mixture, shares](const double* w, int nresp) {
        std::vector<MatrixBeta> q;
        q.reserve(2);
        q.emplace_back(nresp, mixture.fitted);
        q.emplace_back(nresp, mixture.defensive);
        return log_mixture_density(q, shares, w);
    };
    return prop;
}

}  // namespace kavrel::host
