// The standard normal distribution function and density at one point from one exponential,
// for the sums over the components of a normal mixture: with t = |z| / sqrt(2),
// Phi(-|z|) = erfc(t) / 2 = exp(-t^2) erfcx(t) / 2, and exp(-t^2) = sqrt(2 pi) phi(z) is the
// density's exponential, so the distribution function costs a polynomial instead of erfc.
//
// erfcx(t) = exp(t^2) erfc(t) is smooth in y = 4 / (4 + t) on (0, 1]; on each of the 32
// intervals [i/32, (i+1)/32] it is a degree-8 polynomial in the local variable
// v = 2 (32 y - i) - 1, interpolating erfcx at the Chebyshev nodes (coefficients from
// scripts/fit_erfcx_table.py, 50-digit arithmetic; relative error of the polynomials under
// 2.1e-16 there). Intervals 0 and 1 (t > 60) are not tabulated: exp(-t^2) is 0 there.
// The exponent t^2 = z^2 / 2 is split exactly (Dekker's product), so that its rounding does not
// enter the far tail: the relative error of Phi(-|z|) stays at a few units in the last place
// over |z| <= 37 (tests/host/normal_function_test.cpp measures it against erfc in long double).
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavrel::host::detail {

struct NormalAt {
    double cdf;      // Phi(z)
    double density;  // phi(z) = exp(-z^2 / 2) / sqrt(2 pi)
};

// erfcx on the intervals 2..31 of y, coefficients of v^0 .. v^8.
inline constexpr double kErfcxTable[30][9] = {
    {0.011950488265941875, 0.0025914858557402045, 4.354554047703887e-05, 7.044446045878524e-07, 1.0928659130836562e-08, 1.6179870881400895e-10, 2.2714664144380714e-12, 2.998830467314612e-14, 3.6750572686127713e-16},
    {0.0173134578815795, 0.002774484463830921, 4.804800579663182e-05, 7.987267302785972e-07, 1.2691757019821846e-08, 1.9174775495439294e-10, 2.735221280559087e-12, 3.6500196021460076e-14, 4.490770066408348e-16},
    {0.023061218030153117, 0.002976683225807509, 5.316098996963964e-05, 9.083895983209225e-07, 1.4784088453265493e-08, 2.278470688457139e-10, 3.2998679099539972e-12, 4.445187303449221e-14, 5.479527012450037e-16},
    {0.029234739611978065, 0.003200719833520884, 5.898519628975324e-05, 1.0363300684344908e-06, 1.727363269423526e-08, 2.7143634554242544e-10, 3.987606887374833e-12, 5.41441239380368e-14, 6.671651768051509e-16},
    {0.035880696031122594, 0.0034496718412257744, 6.564045342264839e-05, 1.1860461482724501e-06, 2.0243185655237524e-08, 3.2414833657713506e-10, 4.8251979688048346e-12, 6.59280943129804e-14, 8.099598115606913e-16},
    {0.0430524244776294, 0.0037271408793192913, 7.326970246609443e-05, 1.3617680068992593e-06, 2.379357833035743e-08, 3.879678737481355e-10, 5.8446847229646615e-12, 8.020769840409422e-14, 9.796596361761621e-16},
    {0.05081107268699286, 0.0040373544963334725, 8.204385223048402e-05, 1.5686172137117965e-06, 2.8047529454397213e-08, 4.652997235572171e-10, 7.084135306540396e-12, 9.743930000732179e-14, 1.179457109500334e-15},
    {0.059226970142516024, 0.004385289461772302, 9.216768802224784e-05, 1.812799630764398e-06, 3.3154220814862203e-08, 5.590452025515846e-10, 8.5883525186913e-12, 1.1812739485364501e-13, 1.4121209298645145e-15},
    {0.06838127113731549, 0.004776821171463603, 0.00010388705388490457, 2.1018380828479903e-06, 3.929467976620547e-08, 6.726868101261495e-10, 1.040948735241228e-11, 1.4281487622820742e-13, 1.6796118439303752e-15},
    {0.07836792732622115, 0.005218904753040183, 0.00011749756695155794, 2.4448515650027825e-06, 4.6688041712141327e-08, 8.10379225013712e-10, 1.2607470051186113e-11, 1.7206644469429989e-13, 1.9826115730733688e-15},
    {0.08929605968284544, 0.005719794587075132, 0.00013335516471321143, 2.8528882485653813e-06, 5.5598743228729225e-08, 9.770438620737662e-10, 1.525015346377065e-11, 2.0644389741631754e-13, 2.319983173832632e-15},
    {0.10129281447016632, 0.006289310251123308, 0.00015188883053968643, 3.339319822592577e-06, 6.634466182418017e-08, 1.178462827167386e-09, 1.841304843006291e-11, 2.464724603981152e-13, 2.6881983386018506e-15},
    {0.11450680528922969, 0.0069391583658658254, 0.00017361588803254971, 3.92030464933974e-06, 7.930616930212825e-08, 1.4213666121671042e-09, 2.217852383930956e-11, 2.9259803983305147e-13, 3.0807851349977224e-15},
    {0.12911226385039956, 0.007683321473081901, 0.00019916029838553878, 4.615326701540757e-06, 9.493600150254458e-08, 1.7135083591217337e-09, 2.663434885296173e-11, 3.4513625499768696e-13, 3.48786527202264e-15},
    {0.1453140461616843, 0.008538526891779427, 0.00022927443379866096, 5.44781616559904e-06, 1.1376976845536257e-07, 2.06371615710227e-09, 3.187147500496954e-11, 4.04215306599778e-13, 3.8958594286301015e-15},
    {0.16335366865749232, 0.009524810455277173, 0.0002648648303676959, 6.445855830546563e-06, 1.3643683814363364e-07, 2.481913815843939e-09, 3.7980993537331614e-11, 4.697160040817097e-13, 4.287438993132062e-15},
    {0.18351658063882473, 0.010666192085843738, 0.00030702244140908393, 7.642974857624095e-06, 1.6367122865248207e-07, 2.979100098025064e-09, 4.505025831526319e-11, 5.412134481620681e-13, 4.641790405919062e-15},
    {0.20614091539955617, 0.011991482253988129, 0.00035705791218329855, 9.079028203906516e-06, 1.9632204404840346e-07, 3.5672766813814712e-09, 5.3158234264374274e-11, 6.179257433308753e-13, 4.935233784597536e-15},
    {0.2316280025699441, 0.01353524041699704, 0.0004165423747083768, 1.0801155879669335e-05, 2.3536289718752988e-07, 4.2593163080467495e-09, 6.237021002484242e-11, 6.986755139782332e-13, 5.142202606743653e-15},
    {0.2604549683367284, 0.015338908437765069, 0.00048735421242398797, 1.2864811448504555e-05, 2.818996871637526e-07, 5.068764726820847e-09, 7.27320936793106e-11, 7.818697820415921e-13, 5.236550124958008e-15},
    {0.29318979790528255, 0.017452143636213457, 0.0005717321652901788, 1.5334843903167364e-05, 3.3717604980574953e-07, 6.00957310754455e-09, 8.426458287589278e-11, 8.65502878936809e-13, 5.1931066394539216e-15},
    {0.3305092852182769, 0.019934377395506585, 0.0006723350341518873, 1.828661151365781e-05, 4.025757851190842e-07, 7.095761457239983e-09, 9.69575562369909e-11, 9.471855529508152e-13, 4.9893759921392635e-15},
    {0.3732203476427313, 0.022856626001592908, 0.0007923080982003975, 2.1807100753463288e-05, 4.796215924341857e-07, 8.341017942993125e-09, 1.1076506370465382e-10, 1.0242014337737907e-12, 4.607235208116621e-15},
    {0.4222852369240333, 0.026303580506242315, 0.0009353561824202881, 2.599601831300047e-05, 5.699695158998764e-07, 9.758243593531512e-09, 1.25601294016095e-10, 1.0935897428302606e-12, 4.034491898655596e-15},
    {0.4788512307682371, 0.03037600174912894, 0.0011058231064755286, 3.0966819868919155e-05, 6.753986198995675e-07, 1.1359056231508296e-08, 1.4133786576769534e-10, 1.1522508483118184e-12, 3.2661612841845477e-15},
    {0.5442854403130004, 0.035193445150146316, 0.0013087770181589825, 3.6847636041913184e-05, 7.977955721712166e-07, 1.3153271300281831e-08, 1.5780272611609027e-10, 1.1970692167289348e-12, 2.305347413967209e-15},
    {0.6202154156612738, 0.040897337411984785, 0.0015501008708696073, 4.3782054146681e-05, 9.39134004444148e-07, 1.5148380151430796e-08, 1.7478085311274693e-10, 1.2250467323712262e-12, 1.1636480951464422e-15},
    {0.7085762726371908, 0.04765442381161555, 0.0018365870547664893, 5.192971414612153e-05, 1.1014487357775875e-06, 1.7349048088885418e-08, 1.9201685171686636e-10, 1.2334384012902569e-12, -1.3895453693176408e-16},
    {0.81166509698887, 0.05566060030339063, 0.002176034945565654, 6.146667880504375e-05, 1.2868051698777475e-06, 1.9756654862964712e-08, 2.0921941908924023e-10, 1.2198822044620129e-12, -1.5747113214228785e-15},
    {0.9322034054497896, 0.06514513924404315, 0.002577349904192008, 7.25855414281206e-05, 1.4972644008489416e-06, 2.236889933035569e-08, 2.26067541727954e-10, 1.1825153080829801e-12, -3.1091831872766604e-15}
};

// erfcx(t[l]) for t[l] >= 0, l < N (up to t = 60; beyond, interval 2's polynomial is
// extrapolated, where exp(-t^2) is 0). The lanes' polynomials are evaluated side by side, so
// that their Horner chains overlap.
template <int N>
inline void erfcx_nonnegative(const double* t, double* out) {
    double v[N];
    const double* c[N];
    for (int l = 0; l < N; ++l) {
        const double scaled = 32.0 * (4.0 / (4.0 + t[l]));
        // The interval, 2..31; a NaN t takes interval 2 (and gives NaN) rather than a cast of NaN.
        const int i = static_cast<int>(scaled > 2.0 ? (scaled < 31.0 ? scaled : 31.0) : 2.0);
        v[l] = 2.0 * (scaled - i) - 1.0;
        c[l] = kErfcxTable[i - 2];
    }
    int first = 0;
#if defined(__SSE2__)
    // Two lanes per register, their coefficients from their own rows: the same products and
    // sums, so the same bits, as the loop below.
    for (; first + 2 <= N; first += 2) {
        const double* c0 = c[first];
        const double* c1 = c[first + 1];
        const __m128d vv = _mm_loadu_pd(v + first);
        __m128d p = _mm_loadh_pd(_mm_load_sd(c0 + 8), c1 + 8);
        for (int k = 7; k >= 0; --k) p = _mm_add_pd(_mm_mul_pd(p, vv), _mm_loadh_pd(_mm_load_sd(c0 + k), c1 + k));
        _mm_storeu_pd(out + first, p);
    }
#endif
    for (int l = first; l < N; ++l) {
        out[l] = c[l][8];
        for (int k = 7; k >= 0; --k) out[l] = out[l] * v[l] + c[l][k];
    }
}

// exp(e[l]) for -1400 <= e[l] <= 0, l < N (a NaN gives NaN), in plain arithmetic that the
// compiler vectorises, unlike a call per lane. Cody-Waite reduction: e = k ln2 + r with
// k = round(e / ln2) and |r| <= ln2 / 2 (ln2_hi has 32 significant bits, so k ln2_hi is exact),
// then the Taylor polynomial of exp(r) to degree 13, whose remainder is below
// e^(ln2/2) (ln2/2)^14 / 14! = 5.9e-18 relative, and 2^k as two factors 2^k1 2^k2 that are
// normal doubles, so that a subnormal result is rounded once. Against expl the error is at most
// 1.16 units in the last place over 10^8 arguments of the normal range, and within one subnormal
// spacing below it (tests/host/normal_function_test.cpp checks 1.5 and 1 on 1.6 million).
template <int N>
inline void exp_nonpositive(const double* e, double* out) {
    constexpr double inv_ln2 = 1.44269504088896338700e+00;
    constexpr double ln2_hi = 6.93147180369123816490e-01;  // ln2 to 32 bits
    constexpr double ln2_lo = 1.90821492927058770002e-10;  // ln2 - ln2_hi
    constexpr double round_shift = 0x1.8p52;  // x + round_shift - round_shift rounds x to an integer
    constexpr std::uint64_t shift_bits = std::bit_cast<std::uint64_t>(round_shift);
    // 2^j for an integer j in [-1022, 1023] given as j + round_shift, from its bits.
    const auto power_of_two = [](double shifted) {
        return std::bit_cast<double>((std::bit_cast<std::uint64_t>(shifted) - shift_bits + 1023) << 52);
    };
    for (int l = 0; l < N; ++l) {
        const double k = (e[l] * inv_ln2 + round_shift) - round_shift;
        const double r = (e[l] - k * ln2_hi) - k * ln2_lo;
        double p = 1.0 / 6227020800.0;  // 1 / 13!
        p = p * r + 1.0 / 479001600.0;
        p = p * r + 1.0 / 39916800.0;
        p = p * r + 1.0 / 3628800.0;
        p = p * r + 1.0 / 362880.0;
        p = p * r + 1.0 / 40320.0;
        p = p * r + 1.0 / 5040.0;
        p = p * r + 1.0 / 720.0;
        p = p * r + 1.0 / 120.0;
        p = p * r + 1.0 / 24.0;
        p = p * r + 1.0 / 6.0;
        p = p * r + 0.5;
        p = p * r + 1.0;
        p = p * r + 1.0;
        const double k1_shifted = k * 0.5 + round_shift;  // k1 = k / 2 rounded, k2 = k - k1
        const double k2_shifted = (k - (k1_shifted - round_shift)) + round_shift;
        out[l] = p * power_of_two(k1_shifted) * power_of_two(k2_shifted);
    }
}

// Phi(z[l]) and phi(z[l]) for l < N; for |z| > 38.6 the density is 0 and Phi is 0 or 1.
template <int N>
inline void normal_at(const double* z_in, double* cdf, double* density) {
    constexpr double inv_root_2pi = 0.398942280401432677939946059934;
    constexpr double split = 134217729.0;  // 2^27 + 1: z = zh + zl with zh of 26 bits
    double z[N], e[N], t[N], x[N];
    for (int l = 0; l < N; ++l) {
        z[l] = std::clamp(z_in[l], -40.0, 40.0);  // Phi(-40) = 3.7e-350 is 0 in double
        const double zz = z[l] * z[l];
        const double zs = split * z[l], zh = zs - (zs - z[l]), zl = z[l] - zh;
        const double zz_low = ((zh * zh - zz) + 2.0 * zh * zl) + zl * zl;  // z^2 = zz + zz_low exactly
        e[l] = -0.5 * zz;
        x[l] = 1.0 - 0.5 * zz_low;
        t[l] = std::fabs(z[l]) * M_SQRT1_2;
    }
    exp_nonpositive<N>(e, e);
    for (int l = 0; l < N; ++l) e[l] *= x[l];
    erfcx_nonnegative<N>(t, x);
    for (int l = 0; l < N; ++l) {
        const double lower = 0.5 * e[l] * x[l];  // Phi(-|z|)
        cdf[l] = z[l] < 0.0 ? lower : 1.0 - lower;
        density[l] = inv_root_2pi * e[l];
    }
}

inline NormalAt normal_at(double z) {
    NormalAt at;
    normal_at<1>(&z, &at.cdf, &at.density);
    return at;
}

}  // namespace kavrel::host::detail
