// Internal interface of the random-variate and distribution-function subsystem, for the
// sampler. Every draw advances the one process-wide generator state kept in this folder.
#pragma once

namespace kavrel::random {

class ChiSquareCdf;  // random/incomplete_gamma.hpp

// One uniform deviate, exactly as the exported uniform generator draws it (a seed of 0,
// 2147483563 or -2147483563 re-seeds as -1 does).
double uniform(int& seed);

// Two standard normal deviates by the Box-Muller transform (two uniforms, cosine branch
// first); the saved polar deviate is not touched.
void box_muller(double& z1, double& z2, int& seed);

// Chi-square deviate with trunc(df) degrees of freedom, as the exported rchisq_ draws it
// (0 and no draw for df < 1 or NaN; df above 2147483647 counts as 2147483647).
double chi_square_deviate(double df, int& seed);

// Chi-square quantile by table bracket and bisection, as the exported qchisq_ computes it
// (NaN for a NaN probability or one above 1; qtab entry 1000 is never read).
double chi_square_quantile(double prob, double df, const double* qtab);

// The same with the distribution function formed once by the caller (cdf = ChiSquareCdf(df)),
// for callers that search many quantiles of one df: the same result, bit for bit.
double chi_square_quantile(double prob, double df, const ChiSquareCdf& cdf, const double* qtab);

// The quantiles of count probabilities prob[0..count-1] of one df into quant[0..count-1], each
// bit for bit chi_square_quantile(prob[i], df, cdf, qtab); the searches of up to three at a
// time evaluate the distribution function at their starting guesses side by side.
void chi_square_quantiles(const double* prob, int count, double df, const ChiSquareCdf& cdf,
                          const double* qtab, double* quant);

}  // namespace kavrel::random
