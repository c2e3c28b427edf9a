// Chi-square quantiles to full double accuracy, and the quantile table qtab that the library's
// quantile search (qchisq_, rcchisq_, augment_, rscwish_) brackets in. Host-side support: built
// into the static library kavrel::host, not into the shared library.
#pragma once

#include "kavrel/host/quantile_table.h"

namespace kavrel::host {

// Entries of a quantile table (KAVREL_QTAB_SIZE in kavrel.h).
inline constexpr int kQuantileTableSize = 1000;

// Fills qtab(1..1000) for df degrees of freedom: entry j (1..999) is the quantile at
// probability j/1000, entry 1000 the quantile at 0.9990000128746033 (see quantile_table.h).
// Every entry is NaN when df is not a positive finite number.
void fill_chi_square_quantile_table(double df, double* qtab);

// The chi-square quantile at probability prob, 0 <= prob <= 1, with df > 0 degrees of freedom,
// to full double accuracy: 0 at prob = 0, +inf at prob = 1, NaN outside [0, 1] or for df that
// is not positive and finite.
double chi_square_quantile(double prob, double df);

// The chi-square distribution function and its complement at x, to full double accuracy
// (the regularized incomplete gamma functions P(df/2, x/2) and Q(df/2, x/2)).
double chi_square_cdf(double x, double df);
double chi_square_upper_tail(double x, double df);

}  // namespace kavrel::host
