// Gamma deviates of integer order and chi-square deviates built on them.
//
// Orders 1..5 take minus the logarithm of a product of uniforms (a sum of exponentials).
// Orders of 6 and more use rejection from a Cauchy-type envelope: y is the tangent of a uniform
// angle, drawn as the ratio of a uniform point in the unit disc, x = sqrt(2*am + 1)*y + am with
// am = order - 1, accepted with probability (1 + y^2)*(x/am)^am*exp(-sqrt(2*am + 1)*y).
// A chi-square deviate with m degrees of freedom is twice a gamma deviate of order m div 2,
// plus the square of a polar-method normal deviate when m is odd.
#include <cmath>

#include "kavrel/kavrel.h"
#include "random/internal.hpp"
#include "random/random.hpp"

namespace kavrel::random {

namespace {

constexpr int kLargestDirectOrder = 5;

// The largest number of degrees of freedom a 32-bit count holds; larger values (and +inf)
// are drawn with this many, so the truncations below are defined for every double.
constexpr double kLargestCount = 2147483647.0;

}  // namespace

double gamma_deviate(int order, int& seed) {
    if (order <= kLargestDirectOrder) {
        double product = 1.0;
        for (int j = 1; j <= order; ++j) product *= uniform(seed);
        return -std::log(product);
    }
    const double am = static_cast<double>(order - 1);
    const double s = std::sqrt(2.0 * am + 1.0);
    for (;;) {
        double t1, t2;
        do {
            const double u1 = uniform(seed);
            const double u2 = uniform(seed);
            t1 = 2.0 * u1 - 1.0;
            t2 = 2.0 * u2 - 1.0;
        } while (t1 * t1 + t2 * t2 > 1.0);
        const double y = t2 / t1;
        const double x = s * y + am;
        if (x < 0.0) continue;
        const double e = (1.0 + y * y) * std::exp(am * std::log(x / am) - s * y);
        if (uniform(seed) > e) continue;
        return x;
    }
}

double chi_square_deviate(double df, int& seed) {
    // A NaN or negative count draws nothing and gives 0, like any df below 1.
    if (!(df >= 0.0)) return 0.0;
    if (df > kLargestCount) df = kLargestCount;
    const int k = static_cast<int>(df * 0.5);
    const int m = static_cast<int>(df);
    double g = k > 0 ? gamma_deviate(k, seed) : 0.0;
    if (2 * k < m) {
        const double z = polar_normal(seed);
        g = g + 0.5 * (z * z);
    }
    return 2.0 * g;
}

}  // namespace kavrel::random

extern "C" {

double gamdev_(const int* order, int* seed) { return kavrel::random::gamma_deviate(*order, *seed); }

void rchisq_(double* chi, const double* df, int* seed) {
    *chi = kavrel::random::chi_square_deviate(*df, *seed);
}

}  // extern "C"
