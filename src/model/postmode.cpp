// Posterior mode of the between-group variance A by the EM algorithm, for the log posterior
//     loglik(A) - (1/2) (nu - r - 1) log|det(I + A)|
// with loglik the restricted log likelihood. Each iteration evaluates the likelihood at the
// current A (which leaves the by-products the E-step reads back), forms the E-step sum S and
// replaces A by the closed-form M-step update, until the largest absolute change of an
// element of A is not above the tolerance or the iteration limit is reached.
//
// A change that is not a number (a NaN in the update or in A) is taken as infinite: it never
// counts as convergence, so such a run ends only at the iteration limit.
#include <cmath>
#include <limits>

#include "kavrel/kavrel.h"
#include "linalg/lu.hpp"
#include "linalg/matrix_view.hpp"
#include "model/mstep.hpp"

using namespace kavrel;

extern "C" {

void postmode_(double* bgvar, const double* yobs, const double* xcov, const double* vsamp,
               double* stdroot, const double* nu, const int* nresp, const int* ncov,
               const int* ncoef, const int* ngroup, const double* tol, const int* maxit,
               double* bgnew, double* logpost, double* loglik, int* niter, double* gamhat,
               double* resid, double* gamcov, double* xsxlu, double* siglu, double* wvec,
               double* wdes, double* wdest, double* wsig, double* wsq, double* esum,
               double* wevec, int* stdpiv, int* wpiv, int* sigpiv, int* xsxpiv) {
    const int r = *nresp;
    const Index lr = extent(r);
    const double prior_nu = *nu;
    const double tolerance = *tol;
    const int limit = *maxit;

    int iterations = 0;
    *niter = 0;
    double parity;
    linalg::lu_factor(Matrix(stdroot, lr), r, Pivots(stdpiv), parity);

    Matrix a(bgvar, lr);
    const ConstMatrix next(bgnew, lr);
    Matrix shifted(wsig, lr);
    double change = 1.0;
    while (change > tolerance && iterations < limit) {
        ++iterations;
        *niter = iterations;

        // Prior term: log|det(I + A)| from the LU factors of I + A.
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) shifted(i, k) = a(i, k);
            shifted(k, k) = a(k, k) + 1.0;
        }
        linalg::lu_factor(shifted, r, Pivots(wpiv), parity);
        const double log_det_prior = linalg::lu_log_abs_det(ConstMatrix(wsig, lr), r);

        double ldxsx, ldsig, qform;
        calclik_(bgvar, yobs, xcov, vsamp, stdroot, nresp, ncov, ncoef, ngroup, loglik, gamhat,
                 resid, gamcov, xsxlu, siglu, &ldxsx, &ldsig, &qform, wvec, wdes, wdest, wsig,
                 stdpiv, wpiv, sigpiv, xsxpiv);
        *logpost = *loglik - (((prior_nu - static_cast<double>(r)) - 1.0) * log_det_prior) * 0.5;

        estep_(bgvar, resid, xsxlu, siglu, xcov, vsamp, stdroot, nresp, ncov, ncoef, ngroup, esum,
               wevec, wsig, wsq, wdes, wdest, stdpiv, wpiv, sigpiv, xsxpiv);
        model::m_step(esum, prior_nu, r, *ngroup, bgnew, wvec, wevec, wsig, wsq);

        double largest = 0.0;
        bool not_a_number = false;
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) {
                const double difference = std::fabs(next(i, k) - a(i, k));
                if (difference > largest) {
                    largest = difference;
                } else if (std::isnan(difference)) {
                    not_a_number = true;
                }
                a(i, k) = next(i, k);
            }
        }
        change = not_a_number ? std::numeric_limits<double>::infinity() : largest;
    }
}

}  // extern "C"
