// Restricted (REML) log likelihood of the between-group variance A in the two-level normal
// model y_j ~ N(X~_j gamma, V_j + A), with gamma integrated out, and its generalized least
// squares by-products. The body is model::likelihood (model/likelihood_kernel.hpp), taken at
// a fixed number of outcomes for r = 1 .. linalg::kFixedOrderMax.
#include "kavrel/kavrel.h"
#include "linalg/lu_kernels.hpp"
#include "model/likelihood_kernel.hpp"

using namespace kavrel;

extern "C" {

void calclik_(const double* bgvar, const double* yobs, const double* xcov, const double* vsamp,
              const double* stdroot, const int* nresp, const int* ncov, const int* ncoef,
              const int* ngroup, double* loglik, double* gamhat, double* resid, double* gamcov,
              double* xsxlu, double* siglu, double* ldxsx, double* ldsig, double* qform,
              double* wvec, double* wdes, double* wdest, double* wsig, const int* stdpiv,
              int* wpiv, int* sigpiv, int* xsxpiv) {
    linalg::dispatch_order(*nresp, [&]<int kR>(linalg::OrderTag<kR>) {
        model::likelihood<kR>(bgvar, yobs, xcov, vsamp, stdroot, nresp, ncov, ncoef, ngroup,
                              loglik, gamhat, resid, gamcov, xsxlu, siglu, ldxsx, ldsig, qform,
                              wvec, wdes, wdest, wsig, stdpiv, wpiv, sigpiv, xsxpiv);
    });
}

}  // extern "C"
