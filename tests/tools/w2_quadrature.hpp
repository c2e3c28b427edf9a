// A tensor Gauss-Legendre rule (Boost.Math) over the symmetric 2 x 2 matrices W with
// 0 < W <= I, for the validation tests' bivariate quadrature references.
#pragma once

#include <Eigen/Dense>
#include <algorithm>
#include <boost/math/quadrature/gauss.hpp>
#include <cmath>
#include <functional>
#include <vector>

namespace kavrel_test {

// Tensor Gauss-Legendre rule over W = [a b; b c] with 0 < W <= I: a, c in (0, 1) and
// |b| < min(sqrt(a c), sqrt((1 - a)(1 - c))). The c range is split at c = 1 - a, where the
// bound on b changes branch, so that every piece is smooth. f receives W and the Jacobian
// weight and accumulates into its own sums.
inline void integrate_w2(const std::function<void(const Eigen::MatrixXd&, double)>& f) {
    using Rule = boost::math::quadrature::gauss<double, 30>;
    std::vector<double> nodes, weights;  // on (-1, 1)
    const auto& x = Rule::abscissa();
    const auto& w = Rule::weights();
    for (std::size_t i = 0; i < x.size(); ++i) {
        nodes.push_back(x[i]);
        weights.push_back(w[i]);
        if (x[i] != 0.0) {
            nodes.push_back(-x[i]);
            weights.push_back(w[i]);
        }
    }
    const auto map = [](double t, double lo, double hi) { return lo + (hi - lo) * (t + 1.0) / 2.0; };
    for (std::size_t ia = 0; ia < nodes.size(); ++ia) {
        const double a = map(nodes[ia], 0.0, 1.0), wa = weights[ia] / 2.0;
        for (int piece = 0; piece < 2; ++piece) {
            const double lo = piece == 0 ? 0.0 : 1.0 - a, hi = piece == 0 ? 1.0 - a : 1.0;
            for (std::size_t ic = 0; ic < nodes.size(); ++ic) {
                const double c = map(nodes[ic], lo, hi), wc = weights[ic] * (hi - lo) / 2.0;
                const double bmax = std::min(std::sqrt(a * c), std::sqrt((1.0 - a) * (1.0 - c)));
                for (std::size_t ib = 0; ib < nodes.size(); ++ib) {
                    const double b = nodes[ib] * bmax, wb = weights[ib] * bmax;
                    Eigen::MatrixXd wm(2, 2);
                    wm << a, b, b, c;
                    f(wm, wa * wc * wb);
                }
            }
        }
    }
}

}  // namespace kavrel_test
