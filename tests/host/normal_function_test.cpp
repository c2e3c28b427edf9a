// The normal distribution function and density of the mixture quantiles (one exponential and
// a tabulated erfcx) against erfc and exp in long double, over the whole range where Phi is a
// normal double, and at the ends where it is 0 or 1.
#include "normal_function.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace {

using kavrel::host::detail::exp_nonpositive;
using kavrel::host::detail::normal_at;

long double exact_cdf(double z) { return 0.5L * std::erfc(-static_cast<long double>(z) / std::sqrt(2.0L)); }
long double exact_density(double z) {
    const long double zl = z;
    return std::exp(-0.5L * zl * zl) / std::sqrt(2.0L * 3.14159265358979323846264338327950288L);
}

struct Range {
    double from, to;
};

// Phi(-|z|) to a few units in the last place relative (the far tail included: a mixture's
// lower quantiles sum many such values), Phi to 5e-16 absolute, phi to a few units relative.
// Phi(-37) = 5.7e-300 is still a normal double; beyond about -37.5 the values are subnormal.
TEST(NormalFunction, AgreesWithLongDoubleErfcOverTheWholeRange) {
    const Range ranges[] = {{-1e-3, 1e-3}, {-1.0, 1.0}, {-4.0, 4.0}, {-10.0, 10.0}, {-27.0, -20.0}, {-37.0, 37.0}};
    std::mt19937_64 gen(11);
    for (const Range& range : ranges) {
        std::uniform_real_distribution<double> pick(range.from, range.to);
        double worst_tail = 0.0, worst_abs = 0.0, worst_density = 0.0;
        for (int k = 0; k < 200000; ++k) {
            const double z = pick(gen);
            const auto at = normal_at(z);
            const long double cdf = exact_cdf(z), density = exact_density(z);
            const long double tail = exact_cdf(-std::fabs(z));  // Phi(-|z|), no cancellation
            const double tail_got = normal_at(-std::fabs(z)).cdf;
            worst_tail = std::max(worst_tail, static_cast<double>(std::fabs((tail_got - tail) / tail)));
            worst_abs = std::max(worst_abs, static_cast<double>(std::fabs(at.cdf - cdf)));
            worst_density = std::max(worst_density, static_cast<double>(std::fabs((at.density - density) / density)));
        }
        EXPECT_LE(worst_tail, 2e-15) << "[" << range.from << ", " << range.to << "]";
        EXPECT_LE(worst_abs, 5e-16) << "[" << range.from << ", " << range.to << "]";
        EXPECT_LE(worst_density, 2e-15) << "[" << range.from << ", " << range.to << "]";
    }
}

// The vectorised exponential against expl: within 1.5 units in the last place (of the double
// nearest the exact value) over the normal range, arguments near 0 and on the reduction's
// interval ends (e near (k + 1/2) ln2) included; within one subnormal spacing below; exactly 0
// past the smallest subnormal, 1 at 0, NaN for NaN.
TEST(NormalFunction, ExponentialAgreesWithLongDoubleExp) {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> normal_range(-708.39, 0.0), unit(0.0, 1.0),
        subnormal_range(-745.13, -708.4);
    constexpr int kLanes = 8;
    double worst_ulps = 0.0, worst_subnormal = 0.0;
    for (int k = 0; k < 200000; ++k) {
        double e[kLanes], got[kLanes];
        e[0] = normal_range(gen);
        e[1] = -unit(gen) * std::pow(10.0, -static_cast<double>(gen() % 18));  // near 0
        const double half_ln2 = (static_cast<double>(gen() % 1000) + 0.5) * M_LN2;
        e[2] = -half_ln2 * (1.0 + 1e-15 * (unit(gen) - 0.5));  // at the ends of a reduction interval
        e[3] = -40.0 * unit(gen);
        for (int l = 4; l < 7; ++l) e[l] = normal_range(gen);
        e[7] = subnormal_range(gen);
        exp_nonpositive<kLanes>(e, got);
        for (int l = 0; l < kLanes; ++l) {
            const long double exact = std::exp(static_cast<long double>(e[l]));
            const double nearest = static_cast<double>(exact);
            if (l == 7) {
                worst_subnormal = std::max(worst_subnormal, static_cast<double>(std::fabs(got[l] - exact) / 0x1p-1074L));
                continue;
            }
            const long double spacing = static_cast<long double>(nearest) - std::nextafter(nearest, 0.0);
            worst_ulps = std::max(worst_ulps, static_cast<double>(std::fabs(got[l] - exact) / spacing));
        }
    }
    EXPECT_LE(worst_ulps, 1.5);  // 1.16 at most over 10^8 arguments (docs/performance.md)
    EXPECT_LE(worst_subnormal, 1.0);
    double e[kLanes] = {0.0, -0.0, -745.2, -800.0, -1400.0, std::numeric_limits<double>::quiet_NaN(), -1e-300, -M_LN2};
    double got[kLanes];
    exp_nonpositive<kLanes>(e, got);
    EXPECT_EQ(got[0], 1.0);
    EXPECT_EQ(got[1], 1.0);
    EXPECT_EQ(got[2], 0.0);
    EXPECT_EQ(got[3], 0.0);
    EXPECT_EQ(got[4], 0.0);
    EXPECT_TRUE(std::isnan(got[5]));
    EXPECT_EQ(got[6], 1.0);
    EXPECT_EQ(got[7], 0.5);
}

// At and beyond the ends: exactly 0 or 1 and a zero density, never a NaN (the sums over a
// mixture's components meet z of any size).
TEST(NormalFunction, FarArgumentsGiveZeroOrOneAndNoNaN) {
    const double inf = std::numeric_limits<double>::infinity();
    for (double z : {40.0, 1e10, 1e300, inf}) {
        EXPECT_EQ(normal_at(z).cdf, 1.0) << z;
        EXPECT_EQ(normal_at(-z).cdf, 0.0) << z;
        EXPECT_EQ(normal_at(z).density, 0.0) << z;
        EXPECT_EQ(normal_at(-z).density, 0.0) << z;
    }
    EXPECT_EQ(normal_at(0.0).cdf, 0.5);
    EXPECT_EQ(normal_at(-0.0).cdf, 0.5);
}

// A NaN argument gives NaN, never a value from a table entry picked by a cast of NaN.
TEST(NormalFunction, NotANumberStaysNotANumber) {
    const auto at = normal_at(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(at.cdf));
    EXPECT_TRUE(std::isnan(at.density));
}

}  // namespace
