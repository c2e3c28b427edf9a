// Small synthetic datasets shared by tests of the analysis layer.
#ifndef KAVREL_TESTS_TOOLS_SYNTHETIC_DATASETS_HPP
#define KAVREL_TESTS_TOOLS_SYNTHETIC_DATASETS_HPP

#include <cmath>

#include "kavrel/host/analysis.hpp"

namespace kavrel_test {

// Three outcomes, an intercept and one covariate (slope * j - 1 for group j), J groups with
// smooth, distinct estimates and sampling covariances 0.3 + 0.02 j on the diagonal, 0.05 off it.
inline kavrel::host::Dataset three_outcomes_with_covariate(int J, double slope) {
    const int r = 3;
    kavrel::host::Dataset d;
    d.dims = {r, 2, J};
    for (int j = 0; j < J; ++j) {
        for (int i = 0; i < r; ++i) d.y.push_back(std::sin(1.0 + 0.7 * j + 1.3 * i) + 0.1 * j);
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i) d.v.push_back(i == c ? 0.3 + 0.02 * j : 0.05);
        d.x.push_back(1.0);
        d.x.push_back(slope * j - 1.0);
    }
    return d;
}

}  // namespace kavrel_test

#endif  // KAVREL_TESTS_TOOLS_SYNTHETIC_DATASETS_HPP
