// The M-step shared by the exported mstep_ and the EM driver.
#pragma once

namespace kavrel::model {

// True when the integer part of nu (truncation toward zero) equals r + 1. Decided by
// comparisons in double, so a NaN or a nu beyond the int range is defined: neither takes the
// flat branch.
bool flat_prior_branch(double nu, int r);

// Next A from the E-step sum S: S / J in the flat branch, otherwise the matrix root of
// (J + d) A^2 - (S - J I) A - S = 0 with d = nu - r - 1. All r x r arrays have leading
// dimension r; weval, wevec, wshift and wsq are scratch (untouched in the flat branch).
void m_step(const double* esum, double nu, int r, int ngroup, double* bgnew, double* weval,
            double* wevec, double* wshift, double* wsq);

}  // namespace kavrel::model
