// Exported log-gamma, incomplete gamma and chi-square distribution functions; the arithmetic
// lives in incomplete_gamma.hpp, shared with the quantile search.
#include "random/incomplete_gamma.hpp"

#include "kavrel/kavrel.h"

extern "C" {

double gammln_(const double* a) { return kavrel::random::log_gamma(*a); }

void gser_(double* plow, const double* a, const double* x, double* lgam) {
    double lg;
    const double p = kavrel::random::lower_gamma_series(*a, *x, lg);
    *lgam = lg;
    *plow = p;
}

void gcf_(double* qupp, const double* a, const double* x, double* lgam) {
    double lg;
    const double q = kavrel::random::upper_gamma_fraction(*a, *x, lg);
    *lgam = lg;
    *qupp = q;
}

double gammp_(const double* a, const double* x) { return kavrel::random::lower_gamma(*a, *x); }

void pchisq_(const double* x, const double* df, double* prob) {
    *prob = kavrel::random::chi_square_cdf(*x, *df);
}

}  // extern "C"
