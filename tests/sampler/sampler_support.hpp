// Shared fixtures of the sampler tests: quantile tables, generator resets and the counters of
// one rscwish_ call.
#pragma once

#include <array>
#include <cstring>
#include <vector>

#include <boost/math/distributions/chi_squared.hpp>

#include "kavrel/host/quantile_table.hpp"
#include "kavrel/kavrel.h"

namespace sampler_test {

// The caller's quantile table for df degrees of freedom, filled by the host-side builder.
struct QuantileTable {
    explicit QuantileTable(double df) { kavrel::host::fill_chi_square_quantile_table(df, values.data()); }
    const double* data() const { return values.data(); }
    std::array<double, KAVREL_QTAB_SIZE> values{};
};

// Boost.Math's chi-square distribution function, an independent reference.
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
