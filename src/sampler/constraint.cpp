// Schur-complement test of one new row of diag(c) - T T', with the bordering method for the
// running inverse.
//
// B holds (D_{k-1} - W_{k-1})^-1. Bordering that block with column -y, y = T_{k-1} t_k, and
// corner c(k) - W(k, k) gives the Schur complement d = (c(k) - W(k, k)) - y' B y; the row fails
// when d < 0 or d is not a number. A passing row with more rows to come replaces B by the
// inverse of the bordered block: B + w w'/d, border w/d and corner 1/d, with w = B y. Nothing
// is factorized: the check costs two matrix-vector products and a dot product.
#include "kavrel/kavrel.h"
#include "sampler/sampler.hpp"

namespace kavrel::sampler {

SchurCheck check_schur_row(ConstMatrix t, int k, double bound, ConstVector wrow, double rowsq,
                           Matrix binv, Matrix btmp, Vector wbv, Vector wcol) {
    const Index r = t.ld();
    const Index n = k - 1;

    // y = T_{k-1} t_k and w = B y over the whole leading block, each element summed from zero
    // in increasing column order; the loops run down columns for contiguous access.
    double s = 0.0;
    if (n >= 1) {
        for (Index i = 1; i <= n; ++i) wcol(i) = 0.0;
        for (Index j = 1; j <= n; ++j) {
            const double tj = wrow(j);
            for (Index i = 1; i <= n; ++i) wcol(i) += t(i, j) * tj;
        }
        for (Index i = 1; i <= n; ++i) wbv(i) = 0.0;
        for (Index j = 1; j <= n; ++j) {
            const double yj = wcol(j);
            for (Index i = 1; i <= n; ++i) wbv(i) += binv(i, j) * yj;
        }
        for (Index i = 1; i <= n; ++i) s += wcol(i) * wbv(i);
    }

    const double d = (bound - rowsq) - s;
    if (!(d >= 0.0)) return {false, d};
    if (k >= r) return {true, d};

    const double inv = 1.0 / d;
    if (n >= 1) {
        for (Index i = 1; i <= n; ++i) wbv(i) = wbv(i) / d;
        // An infinite d (an infinite bound) borders with a row that has no influence: the
        // correction w w'/d vanishes in the limit, where the literal quotient would be 0/0.
        const bool vanishing = inv == 0.0;
        for (Index j = 1; j <= n; ++j) {
            for (Index i = j; i <= n; ++i) {
                btmp(i, j) = vanishing ? binv(i, j) : (wbv(j) * wbv(i)) / inv + binv(i, j);
                binv(i, j) = btmp(i, j);
                binv(j, i) = btmp(i, j);
            }
        }
        for (Index i = 1; i <= n; ++i) {
            binv(k, i) = wbv(i);
            binv(i, k) = wbv(i);
        }
    }
    binv(k, k) = inv;
    return {true, d};
}

}  // namespace kavrel::sampler

using namespace kavrel;

extern "C" {

void checkcon_(const double* wfac, const int* krow, const int* nresp, const double* cbk,
               const double* wrow, const double* rowsq, int* okflag, double* wbinv,
               double* wbtmp, double* wbv, double* schur, double* wcol) {
    const int k = *krow;
    const int r = *nresp;
    // A row outside the matrix has no block to test: nothing is read or written.
    if (k < 1 || k > r) return;
    const sampler::SchurCheck check = sampler::check_schur_row(
        ConstMatrix(wfac, r), k, *cbk, ConstVector(wrow), *rowsq, Matrix(wbinv, r),
        Matrix(wbtmp, r), Vector(wbv), Vector(wcol));
    *schur = check.schur;
    if (!check.passed) *okflag = 0;
}

}  // extern "C"
