// Standardization of the model data and importance weighting of drawn variance matrices.
// The exported standardize_ unpacks its by-address arguments and calls this.
#pragma once

namespace kavrel::weighting {

// y_j <- R^-1 y_j and V_j <- R^-1 V_j' R^-1 in place, R = M^(1/2); see standardize_.
void standardize(double* yobs, double* vsamp, double* stdmat, int r, int ngroup, double* wvec,
                 double* wmat, double* stdroot, int* stdpiv);

}  // namespace kavrel::weighting
