// Kolmogorov-Smirnov goodness of fit of a sample against an exact distribution function.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

namespace kavrel::testing {

// Asymptotic p-value of the one-sample Kolmogorov-Smirnov statistic (Stephens' small-sample
// correction of the argument).
inline double ks_pvalue(std::vector<double> sample, auto cdf) {
    std::sort(sample.begin(), sample.end());
    const double n = static_cast<double>(sample.size());
    double d = 0.0;
    for (std::size_t i = 0; i < sample.size(); ++i) {
        const double f = cdf(sample[i]);
        d = std::max({d, (static_cast<double>(i) + 1.0) / n - f, f - static_cast<double>(i) / n});
    }
    const double root = std::sqrt(n);
    const double lambda = (root + 0.12 + 0.11 / root) * d;
    if (lambda < 0.2) return 1.0;
    double sum = 0.0;
    for (int k = 1; k <= 100; ++k) {
        const double term = 2.0 * ((k % 2) ? 1.0 : -1.0) * std::exp(-2.0 * k * k * lambda * lambda);
        sum += term;
        if (std::fabs(term) < 1e-12) break;
    }
    return std::clamp(sum, 0.0, 1.0);
}

// Threshold for the p-values below: at fixed seeds a correct transform passes with margin and
// each deliberately wrong variant checked next to it falls far below.
inline constexpr double kMinPValue = 1e-4;

}  // namespace kavrel::testing
