// Fuzz target for the random variates and the distribution functions: seeds of every sign
// (INT_MIN and 0 included), degrees of freedom and orders of any size, non-finite arguments,
// and quantile searches in exact and in corrupted quantile tables, for probabilities inside
// and outside [0, 1].
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "entry_points.hpp"
#include "input_decoder.hpp"
#include "quantile_tables.hpp"

namespace {

using kavrel::fuzz::extent;
using kavrel::fuzz::InputDecoder;

// A probability for the quantile search: the thresholds of the bracket rules, 0 and 1, any
// value of [0, 1], or one outside it (NaN, above 1, negative: the search must still end).
double probability(InputDecoder& in) {
    switch (in.byte() % 12) {
        case 0: return 0.0;
        case 1: return 1.0;
        case 2: return 0.9990000128746033;
        case 3: return 0.999;
        case 4: return 0.0010000000474974513;
        case 5: return std::numeric_limits<double>::denorm_min();
        case 6: return std::numeric_limits<double>::quiet_NaN();
        case 7: return std::nextafter(1.0, 2.0);
        case 8: return in.any();
        default: return in.between(0.0, 1.0);
    }
}

// A quantile table for df: exact, or with a few entries replaced by anything at all.
std::vector<double> table(InputDecoder& in, double df) {
    std::vector<double> qtab = kavrel::fuzz::quantile_table(df);
    if (in.byte() % 4 == 0) {
        for (int k = in.in_range(1, 8); k > 0; --k) qtab[std::size_t(in.in_range(0, 999))] = in.any();
    }
    return qtab;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    InputDecoder in(data, size);
    int seed = in.seed();
    const int which = in.byte() % 14;
    switch (which) {
        case 0:
            if (KAVREL_HAVE(ran2_)) {
                for (int k = in.in_range(1, 50); k > 0; --k) ran2_(&seed);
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
            }
            break;
        case 3:
            if (KAVREL_HAVE(rnormal_)) {
                const int n = in.in_range(-2, 12);
                auto mean = in.doubles(extent(n)), sd = in.doubles(extent(n));
                std::vector<double> x(extent(n));
                rnormal_(x.data(), &n, mean.data(), sd.data(), &seed);
            }
            break;
        case 4:
            if (KAVREL_HAVE(gamdev_)) {
                // Any order: large ones go through the rejection method, whose length does not
                // grow with the order.
                const int order = in.flag() ? in.in_range(-3, 40) : int(in.word());
                gamdev_(&order, &seed);
            }
            break;
        case 5:
            if (KAVREL_HAVE(rchisq_)) {
                double chi = 0.0;
                const double df = in.flag() ? in.between(-3.0, 80.0) : in.any();
                rchisq_(&chi, &df, &seed);
            }
            break;
        case 6:
            if (KAVREL_HAVE(gammln_)) {
                const double a = in.any();
                gammln_(&a);
            }
            break;
        case 7:
        case 8:
            if (KAVREL_HAVE(gser_) && KAVREL_HAVE(gcf_)) {
                const double a = in.any(), x = in.any();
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
                const double a = in.any(), x = in.any();
                double prob = 0.0;
                gammp_(&a, &x);
                pchisq_(&x, &a, &prob);
            }
            break;
        case 10:
            if (KAVREL_HAVE(bisect_)) {
                const double prob = in.any(), df = in.any();
                double lo = in.any(), hi = in.any(), mid = 0.0, plo = 0.0, phi = 0.0;
                bisect_(&prob, &df, &lo, &mid, &hi, &plo, &phi);
            }
            break;
        case 11:
        case 12:
            if (KAVREL_HAVE(qchisq_)) {
                const double df = kavrel::fuzz::table_df(in.byte());
                const auto qtab = table(in, df);
                const double prob = probability(in);
                double quant = 0.0;
                qchisq_(&prob, &df, qtab.data(), &quant);
            }
            break;
        default:
            if (KAVREL_HAVE(rcchisq_)) {
                const double df = kavrel::fuzz::table_df(in.byte());
                const auto qtab = kavrel::fuzz::quantile_table(df);
                const double pcap = probability(in);
                double chi = 0.0;
                rcchisq_(&chi, &df, &pcap, qtab.data(), &seed);
            }
            break;
    }
    return 0;
}
