// Shared fixtures of the sampler tests: quantile tables, generator resets and the counters of
// one rscwish_ call.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>

#include "kavrel/kavrel.h"

namespace sampler_test {

// Chi-square quantiles at 0.001, ..., 0.999 from Boost.Math, an independent reference. Entry
// 1000 must not lie below any quantile asked for in [0.999, 0.99900001287]; the quantile at
// 0.9999 serves.
struct QuantileTable {
    explicit QuantileTable(double df) {
        const boost::math::chi_squared_distribution<double> law(df);
        for (int j = 1; j <= 999; ++j) values[j - 1] = quantile(law, j / 1000.0);
        values[999] = quantile(law, 0.9999);
    }
    const double* data() const { return values.data(); }
    std::array<double, KAVREL_QTAB_SIZE> values{};
};

inline double chi_square_cdf(double df, double x) {
    return cdf(boost::math::chi_squared_distribution<double>(df), x);
}

// Leaves no normal deviate pending in the process-wide slot of the polar method: a call that
// finds one returns it without drawing; a call that finds none draws a pair and saves one,
// which a second call returns.
inline void clear_pending_normal() {
    int seed = 1;
    (void)gasdev_(&seed);
    if (seed != 1) (void)gasdev_(&seed);
}

// Puts the whole random state where a fresh process has it after re-seeding with `negative`:
// no pending normal deviate; the next draw with the returned seed re-seeds.
inline int restart_stream(int negative) {
    clear_pending_normal();
    return negative;
}

// Bitwise equality of doubles, so that NaN sentinels and signed zeros compare as stored.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace sampler_test
