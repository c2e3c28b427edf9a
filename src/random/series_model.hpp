// A model of the library's truncated power series of the incomplete gamma function, with a
// proven bound of its error, for the quantile search's anchors (src/random/quantile.cpp).
#pragma once

#include <cmath>

#include "random/incomplete_gamma.hpp"

namespace kavrel::random {

// A model of the library's truncated power series S_N(h) = sum_{n <= N} t_n,
// t_0 = fl(1/a), t_n = t_(n-1) h / b_n (b_n = a + n as the library rounds it), in exact
// arithmetic with those rounded constants: the coefficients q_n = t_0 / (b_1 ... b_n) are
// formed once per shape (q_n = fl(q_(n-1) / b_n), within gamma_n of their exact values) and
// the sum is taken in two independent Horner chains in z = fl(h^2), the even and the odd
// coefficients, S = E(z) + h O(z), instead of the library's chain of N divisions. Every term
// is positive, so each computed term is q_n h^n times a factor within gamma_k of 1,
// k <= n + 2 (N / 2) + N / 2 + 2 <= (5/2) N + 3 (the coefficient, the chain's products and
// sums, the powers of the rounded z, the product with h and the last sum), and so is the sum:
// |S_model / S_N - 1| <= (3N + 8) u (1.01). The value G_model = fl(S_model E), E the library's
// own exp(a ln h - h - lgam), is then within
// e = 1.01 ((3N + 8) u + 16 u + 8 u (1.01 a |ln h| + h + |lgam|)) + 4u of G = S_N E_exact
// (the exponent and its exponential as in the library's own bound theta). The model is used
// only where no value underflows (h >= 2^-8, q_N >= 2^-960: every partial sum is at least
// its last coefficient, every product with z at least 2^-976; the exponent within +-600, as
// the search's setup requires over the bracket) and N <= the term limit.
class SeriesModel {
public:
    void form(double a) {
        double q = 1.0 / a;
        double b = a;  // the library's sequence of denominators
        coefficient_[0] = q;
        for (int n = 1; n <= kGammaIterationLimit; ++n) {
            b += 1.0;
            q = q / b;
            coefficient_[n] = q;
        }
    }

    // The model's value of G at h for N terms into at.value (at.scale the library's
    // exponential, at.log_x its logarithm) and its relative error bound; false where not used.
    bool value(double a, double h, double lgam, int terms, SeriesTrace& at, double& error) const {
        constexpr double kUnit = 0x1p-53;
        if (!(h >= 0x1p-8 && terms >= 1 && terms <= kGammaIterationLimit &&
              coefficient_[terms] >= 0x1p-960))
            return false;
        const double z = h * h;
        int k = terms / 2;
        double even = coefficient_[2 * k];
        for (--k; k >= 0; --k) even = even * z + coefficient_[2 * k];
        k = (terms - 1) / 2;
        double odd = coefficient_[2 * k + 1];
        for (--k; k >= 0; --k) odd = odd * z + coefficient_[2 * k + 1];
        const double sum = even + h * odd;
        const double log_x = std::log(h);
        const double exponent = a * log_x - h - lgam;
        if (!(exponent > -600.0 && exponent < 600.0)) return false;  // E clear of under/overflow
        const double scale = std::exp(exponent);
        at = {};
        at.value = sum * scale;
        at.scale = scale;
        at.log_x = log_x;
        at.sum = sum;
        at.terms = terms;
        error = 1.01 * ((3.0 * terms + 24.0) * kUnit +
                        8.0 * kUnit * (1.01 * a * std::fabs(log_x) + h + std::fabs(lgam))) +
                4.0 * kUnit;
        return error < 1e-6;
    }

private:
    double coefficient_[kGammaIterationLimit + 1] = {};
};

}  // namespace kavrel::random
