// Standard normal deviates: Marsaglia's polar method with one saved deviate, and the
// Box-Muller transform.
//
// The polar method accepts a uniform point of the square (-1, 1)^2 that falls inside the unit
// disc and turns it into two independent deviates; the second is kept in the process-wide slot
// below and handed to the next request, whichever routine makes it. Box-Muller always consumes
// exactly two uniforms and leaves that slot alone. Its angle scale is 2*pi rounded to single
// precision.
#include <cmath>

#include "kavrel/kavrel.h"
#include "random/internal.hpp"
#include "random/random.hpp"

namespace kavrel::random {

namespace {

constexpr double kTwoPiSingle = static_cast<double>(6.2831855f);
static_assert(kTwoPiSingle == 6.2831854820251465);

// The saved second deviate of the last accepted polar pair, as it is at load.
struct SavedNormal {
    double value = 0.0;
    int pending = 0;
};

SavedNormal saved;

}  // namespace

double polar_normal(int& seed) {
    if (saved.pending == 1) {
        saved.pending = 0;
        return saved.value;
    }
    double t1, t2, s;
    do {
        const double u1 = uniform(seed);
        const double u2 = uniform(seed);
        t1 = 2.0 * u1 - 1.0;
        t2 = 2.0 * u2 - 1.0;
        s = t1 * t1 + t2 * t2;
    } while (s >= 1.0 || s == 0.0);
    const double f = std::sqrt(-2.0 * std::log(s) / s);
    saved.value = t1 * f;
    saved.pending = 1;
    return t2 * f;
}

void box_muller(double& z1, double& z2, int& seed) {
    const double u1 = uniform(seed);
    const double u2 = uniform(seed);
    const double theta = u2 * kTwoPiSingle;
    const double rho = std::sqrt(-2.0 * std::log(u1));
    z1 = rho * std::cos(theta);
    z2 = rho * std::sin(theta);
}

}  // namespace kavrel::random

extern "C" {

double gasdev_(int* seed) { return kavrel::random::polar_normal(*seed); }

void rnorm_(double* z1, double* z2, int* seed) { kavrel::random::box_muller(*z1, *z2, *seed); }

void rnormal_(double* x, const int* n, const double* mean, const double* sd, int* seed) {
    const int count = *n;
    for (int i = 0; i < count; ++i) x[i] = kavrel::random::polar_normal(*seed) * sd[i] + mean[i];
}

}  // extern "C"
