// A certified bound of the error of the continued-fraction side of the incomplete gamma
// function, as the library evaluates it (upper_gamma_fraction_given), over an interval of x;
// the quantile search settles bisection comparisons with it.
#pragma once

#include <cmath>

#include "random/incomplete_gamma.hpp"

namespace kavrel::random {

// A bound s such that, for every x of [xl, xh] on the continued-fraction side (xl >= a + 1),
// the library's Q(a, x) = exp(a ln x - x - lgam) h(x), h the truncated modified-Lentz value,
// is within a factor 1 +- s of G(x) = exp(a ln x - x - lgam) H(x), H the fraction's exact
// value: G is lgam's constant times the upper incomplete gamma function, so it falls with x.
// False, with nothing written, where the argument below does not hold.
//
// The fraction is 1/(b_0 + a_1/(b_1 + a_2/(b_2 + ...))), b_n = x + 2n + 1 - a,
// a_n = -n(n - a). In exact arithmetic its Lentz quantities are D_0 = 1/b_0,
// D_n = 1/(b_n + a_n D_(n-1)), C_1 = b_1, C_n = b_n + a_n / C_(n-1), h_n = h_(n-1) C_n D_n,
// and the differences of successive values obey
//   h_n - h_(n-1) = -a_n D_(n-1) D_n (h_(n-1) - h_(n-2))   (h_(-1) = 0, h_0 = D_0),
// so Delta_n = |h_n - h_(n-1)| = D_0 prod |a_k| D_(k-1) D_k. With beta = x - a >= 1,
// induction gives 0 < D_n <= 1/(beta + n + 1) (for a_n < 0 since x >= 0), hence for k >= a
// Delta_(k+1)/Delta_k <= (k + 1)^2/((k + 2)(k + 3)) and the tail after any K >= a is at most
// Delta_K (K + 4)/2. Every quantity is enclosed over [xl, xh] step by step (each step is
// monotone in its inputs; bounds are widened by 2^-48 relative per step, more than the
// rounding of the step, and subtractions are kept from cancelling by more than a factor 4).
// The library stops at the first n with |fl(d c) - 1| < tol: the enclosures of
// e_n = Delta_n / h_(n-1) = |C_n D_n - 1| and a bound of the rounding of the computed d, c
// (forward error, propagated by the same factors |a_n| D_(n-1) D_n and |a_n| / (C_(n-1) C_n))
// give an n_lo before which no x stops and an n_hi by which every x has stopped. Then
// |H - h_N| <= sum of Delta_k over k > n_lo for the library's N, and H >= h_(n_lo) - that sum.
// s adds the rounding of h (sum over n <= n_hi of the rounding of d, c and their products) and
// of exp(a ln x - x - lgam) (log and exp within 2 ulp).
inline bool fraction_slack(double a, double lgam, double xl, double xh, double& slack) {
    constexpr double kUnit = 0x1p-53;
    constexpr double kWiden = 0x1p-48;
    constexpr int kEnclosureLimit = 400;
    if (!(a >= 1e-10 && a <= 200.0 && std::fabs(lgam) <= 1e12)) return false;
    // beta >= 1 exactly: xl >= fl(a + 1) (1 + 8u), rounded.
    if (!(xl >= (a + 1.0) * (1.0 + 0x1p-50) && xl <= xh && xh <= 1e6)) return false;
    const auto down = [](double v) { return v * (1.0 - kWiden); };
    const auto up = [](double v) { return v * (1.0 + kWiden); };

    // b_n over [xl, xh], and the absolute rounding of the library's b (x + 1 - a, then += 2).
    double bl = down(down(xl - a) + 1.0), bh = up(up(xh - a) + 1.0);
    double b_error = (xh + 1.0 + bh) * kUnit * 1.01;
    double dl = down(1.0 / bh), dh = up(1.0 / bl);         // D_n
    double hl = dl, hh = dh;                                 // h_n
    double deltal = dl, deltah = dh;                         // Delta_n
    double d_error = (b_error / bl + kUnit) * 1.01;          // relative rounding of d
    double c_error = 0.0, cl = 0.0, ch = 0.0;                // C_n and the rounding of c
    double h_error = d_error;                                // relative rounding of h
    int n_lo = 0, n_hi = 0;
    double h_at_lo = 0.0, h_error_max = 0.0, tail_sum = 0.0;
    for (int n = 1;; ++n) {
        if (n > kEnclosureLimit) return false;
        const double fn = static_cast<double>(n);
        bl = down(bl + 2.0);
        bh = up(bh + 2.0);
        // c_n = n (n - a) = -a_n, within 2u relative (n - a is exact near a, by Sterbenz).
        const double cn = fn * (fn - a);
        const double cnl = cn - std::fabs(cn) * 4.0 * kUnit, cnh = cn + std::fabs(cn) * 4.0 * kUnit;
        double denl, denh;
        if (cn > 0.0) {
            denl = bl - cnh * dh;
            denh = bh - cnl * dl;
            if (!(denl >= 0.25 * bl)) return false;
        } else {
            denl = bl - cnh * dl;
            denh = bh - cnl * dh;
        }
        denl = down(denl);
        denh = up(denh);
        const double abs_l = std::fabs(cn) * (1.0 - 4.0 * kUnit), abs_h = std::fabs(cn) * (1.0 + 4.0 * kUnit);
        const double dl_next = down(1.0 / denh), dh_next = up(1.0 / denl);
        const double ratio_h = up(abs_h * dh * dh_next);
        const double ratio_l = down(abs_l * dl * dl_next);
        const double hl_prev = hl, hh_prev = hh;
        deltal = down(deltal * ratio_l);
        deltah = up(deltah * ratio_h);
        if (n <= kGammaIterationLimit && n_hi == 0) {
            b_error += (bh + b_error) * kUnit * 1.01;
            // C_n, and the rounding of the library's c and d.
            double cl_next, ch_next, c_carry;
            if (n == 1) {
                cl_next = bl;
                ch_next = bh;
                c_carry = abs_h * 1.1e-30 / bl;  // a_1 / 1e30, dropped against b_1
            } else {
                if (cn > 0.0) {
                    cl_next = bl - cnh / cl;
                    ch_next = bh - cnl / ch;
                    if (!(cl_next >= 0.25 * bl)) return false;
                } else {
                    cl_next = bl - cnh / ch;
                    ch_next = bh - cnl / cl;
                }
                cl_next = down(cl_next);
                ch_next = up(ch_next);
                c_carry = up(abs_h / (cl * cl_next)) * (3.01 * kUnit + c_error);
            }
            if (!(cl_next > 1e-20)) return false;
            c_error = (b_error / cl_next + c_carry * 1.01 + kUnit) * 1.01;
            const double den_error = ratio_h * (3.01 * kUnit + d_error) * 1.01 + b_error * dh_next;
            if (!(den_error < 1e-3 && c_error < 1e-3)) return false;
            d_error = (den_error + 2.0 * kUnit) * 1.01;
            const double del_error = (d_error + c_error + kUnit) * 1.01;
            h_error += (del_error + kUnit) * 1.01;
            cl = cl_next;
            ch = ch_next;
            hl = down(hl * cl * dl_next);
            hh = up(hh * ch * dh_next);
            const double el = down(deltal / hh_prev), eh = up(deltah / hl_prev);
            if (n_lo == 0 && !((el - del_error * (1.0 + eh)) * (1.0 - 0x1p-45) >= kGammaTolerance)) {
                n_lo = n;
                h_at_lo = hl;
            }
            if ((eh + del_error * (1.0 + eh)) * (1.0 + 0x1p-45) < kGammaTolerance ||
                n == kGammaIterationLimit) {
                n_hi = n;
                h_error_max = h_error;
                if (n_lo == 0) {
                    n_lo = n;
                    h_at_lo = hl;
                }
            }
        }
        // Past n_hi only D and Delta are needed, for the tail.
        dl = dl_next;
        dh = dh_next;
        if (n_lo != 0 && n > n_lo) {
            tail_sum += deltah;
            const double tail = deltah * (fn + 4.0) * 0.5;
            if (n_hi != 0 && fn >= a && tail <= 0.1 * tail_sum) {
                tail_sum = up(tail_sum + tail);
                break;
            }
        }
    }
    if (!(h_at_lo > 4.0 * tail_sum && h_error_max < 1e-8)) return false;
    const double truncation = up(tail_sum / (h_at_lo - tail_sum));
    // The exponent within 8u (a ln x + x + |lgam|), 0 <= ln x <= x (x >= 1).
    const double exponent_error = 16.0 * kUnit + 8.0 * kUnit * ((a + 1.0) * xh + std::fabs(lgam));
    slack = (exponent_error + h_error_max + truncation + kUnit) * 1.01 + 8.0 * kUnit;
    return slack < 1e-3;
}

}  // namespace kavrel::random
