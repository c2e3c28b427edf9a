/* Chi-square quantile table for qchisq_, rcchisq_, augment_ and rscwish_: C interface of the
 * host-side support library (kavrel::host), callable by address from C, R's .C or ctypes.
 *
 * kavrel_host_qtab: fill qtab with the chi-square quantiles that the sampler's quantile search
 * brackets in.
 *   df   (in)  degrees of freedom, df > 0 (need not be an integer).
 *   qtab (out) vector(1000). Entry j, j = 1..999: the quantile at probability j/1000, to full
 *        double accuracy (a few units in the last place; the regularized incomplete gamma
 *        function is evaluated to machine precision and inverted by safeguarded Halley steps).
 *        Entry 1000: the quantile at probability 0.9990000128746033 (0.999 rounded to single
 *        precision, the threshold above which qchisq_ steps upward from entry 999). qchisq_
 *        never reads entry 1000; the value keeps the table a valid bracket for any reader that
 *        brackets [0.999, 0.9990000128746033] between entries 999 and 1000.
 *        Where df is not a positive finite number, every entry is set to NaN.
 * Degrees of freedom from 0.5 to about 1e6 are computed to full accuracy (relative error below
 * 3e-15 measured against 50-digit arithmetic); below df = 0.5 the upper entries lose up to a
 * few digits (about 2e-13 relative at df = 0.001); larger df take longer (about 1 s at 1e8). Quantiles below the smallest normal double (the lowest probabilities for
 * df below about 0.02) are returned as 0. Thread-safe: no state. */
#ifndef KAVREL_HOST_QUANTILE_TABLE_H
#define KAVREL_HOST_QUANTILE_TABLE_H

#ifdef __cplusplus
extern "C" {
#endif

void kavrel_host_qtab(const double *df, double *qtab);

#ifdef __cplusplus
}
#endif

#endif /* KAVREL_HOST_QUANTILE_TABLE_H */
