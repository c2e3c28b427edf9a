// Fuzz target for the random variates and the distribution functions: seeds of every sign
// (INT_MIN and 0 included), degrees of freedom and orders of any size, non-finite arguments,
// and quantile searches in exact and in corrupted quantile tables, for probabilities inside
// and outside [0, 1].
//
// Arguments are structured where the routines branch: shapes and points at the series /
// continued-fraction switch x = a + 1, half-integer and integer degrees of freedom, gamma
// orders at the switch between the product and the rejection method, probabilities at the
// bracket thresholds, and corrupted tables that stay monotone as well as ones that do not.
// Checks from the contracts: the uniform's range and the seed's range on exit, a re-seeded
// stream that repeats, what the deviates draw nothing for, pchisq_ computed as gammp_ bit for
// bit, gammp_ within [0, 1] (for shapes up to 1e4), NaN quantiles for NaN or above-one
// probabilities, and a truncated draw below its truncation point.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry_points.hpp"
#include "oracle.hpp"
#include "quantile_tables.hpp"
#include "structured_input.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::require;
using kavrel::fuzz::same_bits;
using kavrel::fuzz::StructuredInput;

// A probability for the quantile search: the thresholds of the bracket rules, 0 and 1, any
// value of [0, 1], or one outside it (NaN, above 1, negative: the search must still end).
double probability(StructuredInput& in) {
    switch (in.byte() % 14) {
        case 0: return 0.0;
        case 1: return 1.0;
        case 2: return 0.9990000128746033;
        case 3: return 0.999;
        case 4: return 0.0010000000474974513;
        case 5: return std::numeric_limits<double>::denorm_min();
        case 6: return std::numeric_limits<double>::quiet_NaN();
        case 7: return std::nextafter(1.0, 2.0);
        case 8: return in.value();
        case 9: return std::nextafter(0.999, in.flag() ? 0.0 : 1.0);
        case 10: return in.in_range(1, 999) / 1000.0;  // exactly at a table entry
        default: return in.between(0.0, 1.0);
    }
}

// A quantile table for df: exact, with entries replaced by anything, or perturbed in a way
// that keeps it increasing (a table from another, nearby df).
std::vector<double> table(StructuredInput& in, double df) {
    std::vector<double> qtab = kavrel::fuzz::quantile_table(df);
    switch (in.byte() % 6) {
        case 0:
            for (int k = in.in_range(1, 8); k > 0; --k) qtab[std::size_t(in.in_range(0, 999))] = in.value();
            break;
        case 1: {
            const double factor = 1.0 + in.between(-0.5, 0.5);
            for (auto& q : qtab) q *= factor;
            break;
        }
        default:
            break;
    }
    return qtab;
}

// Degrees of freedom with a table: mostly 0.5 .. 64; the search itself also takes others.
double table_df(StructuredInput& in) { return kavrel::fuzz::table_df(in.byte()); }

// A shape a and a point x for the incomplete gamma functions: around the switch x = a + 1,
// at 0, at tiny and huge shapes, or anything.
void gamma_arguments(StructuredInput& in, double& a, double& x) {
    switch (in.byte() % 6) {
        case 0:
            a = in.positive();
            x = in.value();
            break;
        case 1: {
            a = 0.5 * in.in_range(1, 200);
            const double at = a + 1.0;
            switch (in.byte() % 4) {
                case 0: x = at; break;
                case 1: x = std::nextafter(at, 0.0); break;
                case 2: x = std::nextafter(at, 1e300); break;
                default: x = at * (1.0 + in.between(-0.1, 0.1)); break;
            }
            break;
        }
        case 2:
            a = in.between(1e-3, 5.0);
            x = in.flag() ? 0.0 : std::fabs(in.value());
            break;
        case 3:
            a = std::ldexp(1.0, in.in_range(-1074, 40));
            x = std::ldexp(1.0, in.in_range(-1074, 40));
            break;
        default:
            a = in.value();
            x = in.value();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    StructuredInput in(data, size);
    int seed = in.seed();
    const int which = in.byte() % 14;
    switch (which) {
        case 0:
            if (KAVREL_HAVE(ran2_)) {
                const int n = in.in_range(1, 50);
                const int reseed = seed < 0 ? seed : -1 - (seed & 0x3fffffff);
                std::vector<double> first(extent(n)), second(extent(n));
                for (auto* stream : {&first, &second}) {
                    int s = reseed;
                    for (auto& u : *stream) {
                        u = ran2_(&s);
                        require(u >= 4.656613428188905e-10 && u <= 0.9999998800000043,
                                "ran2_: deviate within its range");
                        require(s >= 1 && s <= 2147483562, "ran2_: seed within 1..2147483562 on exit");
                    }
                }
                require(same_bits(first, second), "ran2_: re-seeding restarts the stream");
                for (int k = in.in_range(0, 20); k > 0; --k) ran2_(&seed);
            }
            break;
        case 1:
            if (KAVREL_HAVE(gasdev_)) {
                for (int k = in.in_range(1, 9); k > 0; --k) gasdev_(&seed);
            }
            break;
        case 2:
            if (KAVREL_HAVE(rnorm_)) {
                double z1, z2;
                rnorm_(&z1, &z2, &seed);
                require(std::isfinite(z1) && std::isfinite(z2), "rnorm_: finite deviates");
            }
            break;
        case 3:
            if (KAVREL_HAVE(rnormal_)) {
                const int n = in.in_range(-2, 12);
                auto mean = in.data(n, in.scale()), sd = in.data(n, in.scale());
                std::vector<double> x(extent(n));
                const int before = seed;
                rnormal_(x.data(), &n, mean.data(), sd.data(), &seed);
                if (n < 1) require(seed == before, "rnormal_: n < 1 draws nothing");
            }
            break;
        case 4:
            if (KAVREL_HAVE(gamdev_)) {
                // Orders around the switch to the rejection method (6), small and over the
                // whole int range.
                int order;
                switch (in.byte() % 4) {
                    case 0: order = in.in_range(-3, 12); break;
                    case 1: order = in.in_range(-3, 40); break;
                    case 2: order = in.flag() ? INT_MAX : INT_MIN; break;
                    default: order = int(in.word()); break;
                }
                const int before = seed;
                const double g = gamdev_(&order, &seed);
                if (order < 1) {
                    require(same_bits(g, -0.0) && seed == before, "gamdev_: order < 1 gives -0 and draws nothing");
                } else {
                    require(g >= 0.0 && !std::isnan(g), "gamdev_: a non-negative deviate");
                }
            }
            break;
        case 5:
            if (KAVREL_HAVE(rchisq_)) {
                double chi = -1.0;
                double df;
                switch (in.byte() % 4) {
                    case 0: df = in.between(-3.0, 80.0); break;
                    case 1: df = in.in_range(-2, 13) + (in.flag() ? 0.5 : 0.0); break;
                    default: df = in.value(); break;
                }
                const int before = seed;
                rchisq_(&chi, &df, &seed);
                if (!(df >= 1.0)) {
                    require(chi == 0.0 && seed == before, "rchisq_: df < 1 or NaN gives 0, nothing drawn");
                } else {
                    require(chi >= 0.0 && !std::isnan(chi), "rchisq_: a non-negative deviate");
                }
            }
            break;
        case 6:
            if (KAVREL_HAVE(gammln_)) {
                double a, unused;
                gamma_arguments(in, a, unused);
                gammln_(&a);
            }
            break;
        case 7:
        case 8:
            if (KAVREL_HAVE(gser_) && KAVREL_HAVE(gcf_)) {
                double a, x;
                gamma_arguments(in, a, x);
                double out = 0.0, lgam = 0.0;
                if (which == 7) {
                    gser_(&out, &a, &x, &lgam);
                } else {
                    gcf_(&out, &a, &x, &lgam);
                }
            }
            break;
        case 9:
            if (KAVREL_HAVE(gammp_) && KAVREL_HAVE(pchisq_)) {
                double a, x;
                gamma_arguments(in, a, x);
                double prob = 0.0;
                const double p = gammp_(&a, &x);
                // Within [0, 1] for shapes up to 1e4. Far above the 100-term limit the
                // truncated continued fraction leaves the interval (P(1.78e6, 1778280.41) is
                // -0.048), which the accuracy note of gammp_ allows.
                if (a > 0.0 && a <= 1e4 && x >= 0.0 && std::isfinite(x)) {
                    require(!(p < -1e-6 || p > 1.0 + 1e-6), "gammp_: within [0, 1]");
                }
                // pchisq_ at (2x, 2a) is gammp_ at (a, x) when the doublings are exact.
                const double x2 = 2.0 * x, df = 2.0 * a;
                pchisq_(&x2, &df, &prob);
                if (x2 * 0.5 == x && df * 0.5 == a) {
                    require(kavrel::fuzz::same_value(prob, p), "pchisq_: computed as gammp_");
                }
            }
            break;
        case 10:
            if (KAVREL_HAVE(bisect_)) {
                const double prob = probability(in), df = in.flag() ? table_df(in) : in.value();
                double lo = in.flag() ? 0.0 : in.value(), hi = in.flag() ? std::fabs(in.ordinary()) * 10.0 : in.value();
                double mid = 0.0, plo = 0.0, phi = 0.0;
                const double lo0 = lo, hi0 = hi;
                bisect_(&prob, &df, &lo, &mid, &hi, &plo, &phi);
                require(kavrel::fuzz::same_value(mid, (lo0 + hi0) * 0.5), "bisect_: mid = (lo + hi) * 0.5");
                require(same_bits(lo, lo0) || kavrel::fuzz::same_value(lo, mid), "bisect_: lo kept or moved to mid");
                require(same_bits(hi, hi0) || kavrel::fuzz::same_value(hi, mid), "bisect_: hi kept or moved to mid");
            }
            break;
        case 11:
        case 12:
            if (KAVREL_HAVE(qchisq_)) {
                const double df = table_df(in);
                const auto qtab = table(in, df);
                const double prob = probability(in);
                double quant = 0.0;
                qchisq_(&prob, &df, qtab.data(), &quant);
                if (std::isnan(prob) || prob > 1.0) require(std::isnan(quant), "qchisq_: NaN for NaN or above-one probability");
            }
            break;
        default:
            if (KAVREL_HAVE(rcchisq_)) {
                const double df = table_df(in);
                const auto& qtab = kavrel::fuzz::quantile_table(df);
                const double pcap = probability(in);
                double chi = 0.0;
                rcchisq_(&chi, &df, &pcap, qtab.data(), &seed);
                // Below the truncation point (up to the search's tolerance and pchisq_'s own
                // accuracy), where that point lies above the search's floor.
                if (pcap >= 0.001 && pcap <= 0.999) {
                    const double c = quantile(boost::math::chi_squared(df), pcap);
                    if (c >= 1e-6) require(chi <= c * (1.0 + 1e-3), "rcchisq_: below its truncation point");
                }
            }
            break;
    }
    return 0;
}
