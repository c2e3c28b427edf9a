// Importance weighting of drawn between-group variance matrices, with the weighted posterior
// moments of A, of the coefficients gamma and of every group's true mean theta_j.
//
// Each draw W_m is read as (I + A_m)^-1. Its log weight is the log posterior of A_m (restricted
// log likelihood plus ((nu - r - 1)/2) log|W_m|) minus the log kernel of a Wishart(nu_p, Psi^-1)
// proposal at W_m, ((nu_p - r - 1) log|W_m| - tr(W_m Psi))/2, plus the caller's offset. The
// weights are plain exponentials of the log weights (self-normalised importance sampling; the
// offset is the caller's guard against overflow). Given A, every group's true mean has the
// normal posterior with
//
//     theta^_j = B_j mu_j + (I - B_j) y_j,   C_j = (I - B_j) V_j + B_j X~_j Gamma' X~_j' G_j,
//
// G_j = Sigma_j^-1 V_j, B_j = G_j', mu_j = X~_j gamma^, Gamma = H^-1, all taken from one
// likelihood evaluation per draw whose Sigma_j factors are reused, never recomputed. Variances
// over the draws follow the law of total variance: E[C] + E[theta theta'] - E[theta] E[theta]'.
//
// The matrix products form four rows of a column at a time, with register accumulators and
// contiguous reads; every element's sum still starts from zero and adds its terms in
// increasing inner index, exactly as the inner-product form does.
#include <cmath>
#include <cstring>

#include "kavrel/kavrel.h"
#include "linalg/lu.hpp"
#include "linalg/matrix_view.hpp"
#include "model/design.hpp"

namespace kavrel::weighting {

namespace {

inline ConstMatrix as_const(Matrix m) { return {m.data(), m.ld()}; }

// Calls store(i, c, s) with s = sum_k a(i, k) b(k, c), k = 1..inner, for every i = 1..rows,
// c = 1..cols: each sum starts from zero and adds its products in increasing k. Four rows are
// formed together so that the accumulators stay in registers and a's columns are read
// contiguously; the order of every single sum is unchanged.
template <class Store>
void multiply_into(ConstMatrix a, ConstMatrix b, int rows, int inner, int cols, Store store) {
    for (Index c = 1; c <= cols; ++c) {
        const double* const b_column = b.column(c);
        Index i = 1;
        for (; i + 3 <= rows; i += 4) {
            double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
            for (Index k = 1; k <= inner; ++k) {
                const double factor = b_column[k - 1];
                const double* const a_rows = a.column(k) + (i - 1);
                s0 += a_rows[0] * factor;
                s1 += a_rows[1] * factor;
                s2 += a_rows[2] * factor;
                s3 += a_rows[3] * factor;
            }
            store(i, c, s0);
            store(i + 1, c, s1);
            store(i + 2, c, s2);
            store(i + 3, c, s3);
        }
        for (; i <= rows; ++i) {
            double sum = 0.0;
            for (Index k = 1; k <= inner; ++k) sum += a(i, k) * b_column[k - 1];
            store(i, c, sum);
        }
    }
}

// out = a * b; out must not overlap a or b.
void multiply(Matrix out, ConstMatrix a, ConstMatrix b, int rows, int inner, int cols) {
    multiply_into(a, b, rows, inner, cols, [out](Index i, Index c, double s) { out(i, c) = s; });
}

void clear(double* a, Index count) {
    if (count > 0) std::memset(a, 0, static_cast<std::size_t>(count) * sizeof(double));
}

void copy(double* to, const double* from, Index count) {
    if (count > 0) std::memcpy(to, from, static_cast<std::size_t>(count) * sizeof(double));
}

}  // namespace

}  // namespace kavrel::weighting

using namespace kavrel;

extern "C" void lfb0_(const double* b0draw, const double* yobs, const double* vsamp,
                      const double* xcov, double* stdroot, const int* ndraw, const int* nresp,
                      const int* ncov, const int* ncoef, const int* ngroup,
                      const double* dfprop, const double* propinv, const double* nu,
                      const double* lwoffset, double* lpdraw, double* lqdraw, double* lwdraw,
                      double* gammean, double* gamvar, double* thmean, double* thvar,
                      double* bgmean, double* wtsum, double* gamhat, double* gamcov,
                      double* gamouter, double* thhat, double* thouter, double* resid,
                      double* wdraw, double* wshr, double* bgvar, double* xsxlu,
                      double* siglu, double* wvec, double* wthv, double* wdes, double* wdest,
                      double* wsig, int* stdpiv, int* wpiv, int* sigpiv, int* xsxpiv) {
    using weighting::clear;
    using weighting::copy;
    using weighting::multiply;
    using weighting::multiply_into;
    using weighting::as_const;

    const int m_draws = *ndraw;
    const int r = *nresp;
    const int q = *ncov;
    const int p = *ncoef;
    const int groups = *ngroup;
    // A count below 1 writes nothing: a negative order must not square to a positive size.
    const Index rr = extent(r) * extent(r);
    const Index pp = extent(p) * extent(p);
    const double r_real = static_cast<double>(r);

    const ConstStack draws(b0draw, r, r);
    const ConstMatrix y(yobs, r);
    const ConstStack v(vsamp, r, r);
    const ConstMatrix x(xcov, q);
    const ConstMatrix psi(propinv, r);
    const Matrix gam_var(gamvar, p);
    const Matrix gam_cov(gamcov, p);
    const Matrix gam_outer(gamouter, p);
    const Matrix th_mean(thmean, r);
    const Stack th_var(thvar, r, r);
    const Stack th_outer(thouter, r, r);
    const Matrix bg_mean(bgmean, r);
    const Matrix res(resid, r);
    const Matrix draw(wdraw, r);
    const Matrix shrink(wshr, r);
    const Matrix a_draw(bgvar, r);
    const Stack sig_lu(siglu, r, r);
    const Matrix theta_var(wthv, r);
    const Matrix des(wdes, r);
    const Matrix des_t(wdest, p);
    const Matrix sig(wsig, r);

    // Accumulators start from zero; wtsum keeps the caller's value.
    clear(gammean, p);
    clear(gamvar, pp);
    clear(gamouter, pp);
    for (Index j = 1; j <= groups; ++j) {
        clear(th_mean.column(j), r);
        clear(th_var.slab(j).data(), rr);
        clear(th_outer.slab(j).data(), rr);
    }
    clear(bgmean, rr);

    double parity;
    linalg::lu_factor(Matrix(stdroot, r), r, Pivots(stdpiv), parity);
    const ConstMatrix root_lu(stdroot, r);
    const ConstPivots root_piv(stdpiv);

    for (Index m = 1; m <= m_draws; ++m) {
        // A_m = W_m^-1 - I, log|W_m| and tr(W_m Psi).
        copy(wdraw, draws.slab(m).data(), rr);
        multiply(sig, as_const(draw), psi, r, r, r);
        double logdet_w;
        inverse_(wdraw, nresp, nresp, bgvar, wpiv, &logdet_w);
        double trace = 0.0;
        for (Index i = 1; i <= r; ++i) {
            a_draw(i, i) = a_draw(i, i) - 1.0;
            trace = trace + sig(i, i);
        }
        lqdraw[m - 1] = ((((*dfprop - r_real) - 1.0) * logdet_w) - trace) * 0.5;

        double loglik, ldxsx, ldsig, qform;
        calclik_(bgvar, yobs, xcov, vsamp, stdroot, nresp, ncov, ncoef, ngroup, &loglik, gamhat,
                 resid, gamcov, xsxlu, siglu, &ldxsx, &ldsig, &qform, wvec, wdes, wdest, wsig,
                 stdpiv, wpiv, sigpiv, xsxpiv);
        lpdraw[m - 1] = (((*nu - r_real) - 1.0) * logdet_w) * 0.5 + loglik;
        lwdraw[m - 1] = (lpdraw[m - 1] - lqdraw[m - 1]) + *lwoffset;

        // Exponentiated as it is: keeping it in range is the caller's offset's job.
        const double w = std::exp(lwdraw[m - 1]);
        *wtsum = *wtsum + w;

        for (Index c = 1; c <= r; ++c) {
            for (Index i = 1; i <= r; ++i) bg_mean(i, c) += w * a_draw(i, c);
        }
        for (Index i = 1; i <= p; ++i) gammean[i - 1] += gamhat[i - 1] * w;
        for (Index c = 1; c <= p; ++c) {
            for (Index i = 1; i <= p; ++i) {
                gam_var(i, c) += w * gam_cov(i, c);
                gam_outer(i, c) += gamhat[c - 1] * (gamhat[i - 1] * w);
            }
        }

        for (Index j = 1; j <= groups && r > 0; ++j) {
            const ConstMatrix v_j = v.slab(j);
            const double* const y_j = y.column(j);

            // G_j = Sigma_j^-1 V_j with the factors the likelihood left.
            for (Index i = 1; i <= r; ++i) wpiv[i - 1] = sigpiv[(i - 1) + (j - 1) * r];
            copy(wsig, sig_lu.slab(j).data(), rr);
            copy(wdraw, v_j.data(), rr);
            for (Index c = 1; c <= r; ++c) {
                linalg::lu_solve(as_const(sig), r, ConstPivots(wpiv), draw.column(c));
            }

            // mu_j, B_j = G_j' and I - B_j.
            for (Index i = 1; i <= r; ++i) wvec[i - 1] = y_j[i - 1] - res(i, j);
            for (Index c = 1; c <= r; ++c) {
                for (Index i = 1; i <= r; ++i) {
                    shrink(i, c) = draw(c, i);
                    sig(i, c) = -draw(c, i);
                }
            }
            for (Index i = 1; i <= r; ++i) sig(i, i) = sig(i, i) + 1.0;

            // X~_j, rebuilt from the covariates as the likelihood builds it; des is only read
            // below, so it still holds X~_(j-1) when group j repeats those covariates.
            if (p >= 1 && !model::repeats_previous_covariates(xcov, q, j)) {
                clear(wdes, static_cast<Index>(r) * p);
                for (Index i = 1; i <= r; ++i) {
                    for (Index k = 1; k <= q; ++k) {
                        const Index c = (i - 1) * q + k;
                        if (c > p) break;  // never past the r x p array
                        des(i, c) = x(k, j);
                    }
                }
                for (Index c = 1; c <= p; ++c) {
                    linalg::lu_solve(root_lu, r, root_piv, des.column(c));
                }
            }

            // wdest = (X~_j Gamma)'.
            multiply_into(as_const(des), as_const(gam_cov), r, p, p,
                          [des_t](Index i, Index c, double s) { des_t(c, i) = s; });

            // bgvar = X~_j Gamma' X~_j', then B_j X~_j Gamma' X~_j' G_j by way of wthv.
            multiply(a_draw, as_const(des), as_const(des_t), r, p, r);
            multiply(theta_var, as_const(shrink), as_const(a_draw), r, r, r);
            multiply(a_draw, as_const(theta_var), as_const(draw), r, r, r);

            // theta^_j = B_j mu_j + (I - B_j) y_j, both products of index c added in turn.
            for (Index i = 0; i < r; ++i) thhat[i] = 0.0;
            for (Index c = 1; c <= r; ++c) {
                const double mu_c = wvec[c - 1];
                const double y_c = y_j[c - 1];
                const double* const shrink_column = shrink.column(c);
                const double* const rest_column = sig.column(c);
                for (Index i = 0; i < r; ++i) {
                    thhat[i] = (thhat[i] + shrink_column[i] * mu_c) + rest_column[i] * y_c;
                }
            }
            // C_j = (I - B_j) V_j + B_j X~_j Gamma' X~_j' G_j.
            multiply_into(as_const(sig), v_j, r, r, r,
                          [theta_var, a_draw](Index i, Index c, double s) {
                              theta_var(i, c) = s + a_draw(i, c);
                          });

            const Matrix outer_j = th_outer.slab(j);
            const Matrix var_j = th_var.slab(j);
            for (Index i = 1; i <= r; ++i) th_mean(i, j) += thhat[i - 1] * w;
            for (Index c = 1; c <= r; ++c) {
                for (Index i = 1; i <= r; ++i) {
                    var_j(i, c) += w * theta_var(i, c);
                    outer_j(i, c) += thhat[c - 1] * (thhat[i - 1] * w);
                }
            }
        }
    }

    // Self-normalisation, and the law of total variance with the divided means.
    const double total = *wtsum;
    if (p >= 1) {
        for (Index i = 1; i <= p; ++i) gammean[i - 1] = gammean[i - 1] / total;
        for (Index c = 1; c <= p; ++c) {
            for (Index i = 1; i <= p; ++i) {
                gam_var(i, c) =
                    (gam_var(i, c) + gam_outer(i, c)) / total - gammean[c - 1] * gammean[i - 1];
            }
        }
    }
    if (r >= 1) {
        for (Index c = 1; c <= r; ++c) {
            for (Index i = 1; i <= r; ++i) bg_mean(i, c) = bg_mean(i, c) / total;
        }
        for (Index j = 1; j <= groups; ++j) {
            const Matrix outer_j = th_outer.slab(j);
            const Matrix var_j = th_var.slab(j);
            for (Index i = 1; i <= r; ++i) th_mean(i, j) = th_mean(i, j) / total;
            for (Index c = 1; c <= r; ++c) {
                for (Index i = 1; i <= r; ++i) {
                    var_j(i, c) = (var_j(i, c) + outer_j(i, c)) / total -
                                  th_mean(c, j) * th_mean(i, j);
                }
            }
        }
    }
}
