// E-step of the EM iteration for the between-group variance A. The body is
// model::expected_outer (model/estep_kernel.hpp), taken at a fixed number of outcomes for
// r = 1 .. linalg::kFixedOrderMax.
#include "kavrel/kavrel.h"
#include "linalg/lu_kernels.hpp"
#include "model/estep_kernel.hpp"

using namespace kavrel;

extern "C" {

void estep_(const double* bgvar, const double* resid, const double* xsxlu, const double* siglu,
            const double* xcov, const double* vsamp, const double* stdroot, const int* nresp,
            const int* ncov, const int* ncoef, const int* ngroup, double* esum, double* wgain,
            double* wprod, double* wouter, double* wdes, double* wdest, const int* stdpiv,
            int* wpiv, const int* sigpiv, const int* xsxpiv) {
    linalg::dispatch_order(*nresp, [&]<int kR>(linalg::OrderTag<kR>) {
        model::expected_outer<kR>(bgvar, resid, xsxlu, siglu, xcov, vsamp, stdroot, nresp, ncov,
                                  ncoef, ngroup, esum, wgain, wprod, wouter, wdes, wdest, stdpiv,
                                  wpiv, sigpiv, xsxpiv);
    });
}

}  // extern "C"
