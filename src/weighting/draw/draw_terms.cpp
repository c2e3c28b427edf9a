// One draw of the importance weighting (see draw_terms.hpp and lfb0_ in
// importance_weights.cpp, which gives the formulas). The dense solves go through the exported
// LU routines, so that this object can be linked outside the library as well and still run the
// library's own arithmetic.
//
// The matrix products form four rows of a column at a time, with register accumulators and
// contiguous reads; every element's sum still starts from zero and adds its terms in
// increasing inner index, exactly as the inner-product form does.
#include "weighting/draw/draw_terms.hpp"

#include <cstring>

#include "kavrel/kavrel.h"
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

void draw_log_weight(const DrawProblem& problem, const double* w, const DrawScratch& s,
                     double* lp, double* lq) {
    const int r = problem.r;
    const Index rr = extent(r) * extent(r);
    const double r_real = static_cast<double>(r);
    const Matrix draw(s.wdraw, r);
    const Matrix a_draw(s.bgvar, r);
    const Matrix sig(s.wsig, r);

    // A = W^-1 - I, log|W| and tr(W Psi).
    copy(s.wdraw, w, rr);
    multiply(sig, as_const(draw), ConstMatrix(problem.propinv, r), r, r, r);
    double logdet_w;
    inverse_(s.wdraw, &problem.r, &problem.r, s.bgvar, s.wpiv, &logdet_w);
    double trace = 0.0;
    for (Index i = 1; i <= r; ++i) {
        a_draw(i, i) = a_draw(i, i) - 1.0;
        trace = trace + sig(i, i);
    }
    *lq = ((((problem.dfprop - r_real) - 1.0) * logdet_w) - trace) * 0.5;

    double loglik, ldxsx, ldsig, qform;
    calclik_(s.bgvar, problem.yobs, problem.xcov, problem.vsamp, problem.root_lu, &problem.r,
             &problem.q, &problem.p, &problem.groups, &loglik, s.gamhat, s.resid, s.gamcov,
             s.xsxlu, s.siglu, &ldxsx, &ldsig, &qform, s.wvec, s.wdes, s.wdest, s.wsig,
             problem.root_piv, s.wpiv, s.sigpiv, s.xsxpiv);
    *lp = (((problem.nu - r_real) - 1.0) * logdet_w) * 0.5 + loglik;
}

void standardized_design(const DrawProblem& problem, Index j, double* out) {
    const int r = problem.r, q = problem.q, p = problem.p;
    const ConstMatrix x(problem.xcov, q);
    const Matrix des(out, r);
    clear(out, static_cast<Index>(r) * p);
    for (Index i = 1; i <= r; ++i) {
        for (Index k = 1; k <= q; ++k) {
            const Index c = (i - 1) * q + k;
            if (c > p) break;  // never past the r x p array
            des(i, c) = x(k, j);
        }
    }
    for (Index c = 1; c <= p; ++c) {
        lubksb_(problem.root_lu, &problem.r, &problem.r, problem.root_piv, des.column(c));
    }
}

void group_moments(const DrawProblem& problem, Index j, const DrawScratch& s) {
    const int r = problem.r, q = problem.q, p = problem.p;
    const Index rr = extent(r) * extent(r);
    const ConstMatrix v_j = ConstStack(problem.vsamp, r, r).slab(j);
    const double* const y_j = ConstMatrix(problem.yobs, r).column(j);
    const ConstMatrix gam_cov(s.gamcov, p);
    const Matrix res(s.resid, r);
    const Matrix draw(s.wdraw, r);
    const Matrix shrink(s.wshr, r);
    const Matrix a_draw(s.bgvar, r);
    const Matrix theta_var(s.wthv, r);
    const Matrix des(s.wdes, r);
    const Matrix des_t(s.wdest, p);
    const Matrix sig(s.wsig, r);
    double* const thhat = s.thhat;

    // G_j = Sigma_j^-1 V_j with the factors the likelihood left.
    for (Index i = 1; i <= r; ++i) s.wpiv[i - 1] = s.sigpiv[(i - 1) + (j - 1) * r];
    copy(s.wsig, Stack(s.siglu, r, r).slab(j).data(), rr);
    copy(s.wdraw, v_j.data(), rr);
    for (Index c = 1; c <= r; ++c) lubksb_(s.wsig, &problem.r, &problem.r, s.wpiv, draw.column(c));

    // mu_j, B_j = G_j' and I - B_j.
    for (Index i = 1; i <= r; ++i) s.wvec[i - 1] = y_j[i - 1] - res(i, j);
    for (Index c = 1; c <= r; ++c) {
        for (Index i = 1; i <= r; ++i) {
            shrink(i, c) = draw(c, i);
            sig(i, c) = -draw(c, i);
        }
    }
    for (Index i = 1; i <= r; ++i) sig(i, i) = sig(i, i) + 1.0;

    // X~_j from the caller's table, or rebuilt from the covariates as the likelihood builds it;
    // des is only read below, so it still holds X~_(j-1) when group j repeats those covariates.
    const ConstMatrix design = problem.designs != nullptr
                                   ? ConstMatrix(problem.designs + (j - 1) * static_cast<Index>(r) * p, r)
                                   : as_const(des);
    if (problem.designs == nullptr && p >= 1 && !model::repeats_previous_covariates(problem.xcov, q, j)) {
        standardized_design(problem, j, s.wdes);
    }

    // wdest = (X~_j Gamma)'.
    multiply_into(design, gam_cov, r, p, p,
                  [des_t](Index i, Index c, double sum) { des_t(c, i) = sum; });

    // bgvar = X~_j Gamma' X~_j', then B_j X~_j Gamma' X~_j' G_j by way of wthv.
    multiply(a_draw, design, as_const(des_t), r, p, r);
    multiply(theta_var, as_const(shrink), as_const(a_draw), r, r, r);
    multiply(a_draw, as_const(theta_var), as_const(draw), r, r, r);

    // theta^_j = B_j mu_j + (I - B_j) y_j, both products of index c added in turn.
    for (Index i = 0; i < r; ++i) thhat[i] = 0.0;
    for (Index c = 1; c <= r; ++c) {
        const double mu_c = s.wvec[c - 1];
        const double y_c = y_j[c - 1];
        const double* const shrink_column = shrink.column(c);
        const double* const rest_column = sig.column(c);
        for (Index i = 0; i < r; ++i) {
            thhat[i] = (thhat[i] + shrink_column[i] * mu_c) + rest_column[i] * y_c;
        }
    }
    // C_j = (I - B_j) V_j + B_j X~_j Gamma' X~_j' G_j.
    multiply_into(as_const(sig), v_j, r, r, r, [theta_var, a_draw](Index i, Index c, double sum) {
        theta_var(i, c) = sum + a_draw(i, c);
    });
}

void clear_sums(const DrawProblem& problem, const MomentSums& sums) {
    const int r = problem.r, p = problem.p;
    const Index rr = extent(r) * extent(r);
    const Index pp = extent(p) * extent(p);
    const Matrix th_mean(sums.thmean, r);
    const Stack th_var(sums.thvar, r, r);
    const Stack th_outer(sums.thouter, r, r);
    clear(sums.gammean, p);
    clear(sums.gamvar, pp);
    clear(sums.gamouter, pp);
    for (Index j = 1; j <= problem.groups; ++j) {
        clear(th_mean.column(j), r);
        clear(th_var.slab(j).data(), rr);
        clear(th_outer.slab(j).data(), rr);
    }
    clear(sums.bgmean, rr);
}

void add_draw(const DrawProblem& problem, const MomentSums& sums, double w, const double* a,
              const double* gamhat, const double* gamcov) {
    const int r = problem.r, p = problem.p;
    const ConstMatrix a_draw(a, r);
    const ConstMatrix gam_cov(gamcov, p);
    const Matrix bg_mean(sums.bgmean, r);
    const Matrix gam_var(sums.gamvar, p);
    const Matrix gam_outer(sums.gamouter, p);
    for (Index c = 1; c <= r; ++c) {
        for (Index i = 1; i <= r; ++i) bg_mean(i, c) += w * a_draw(i, c);
    }
    for (Index i = 1; i <= p; ++i) sums.gammean[i - 1] += gamhat[i - 1] * w;
    for (Index c = 1; c <= p; ++c) {
        for (Index i = 1; i <= p; ++i) {
            gam_var(i, c) += w * gam_cov(i, c);
            gam_outer(i, c) += gamhat[c - 1] * (gamhat[i - 1] * w);
        }
    }
}

void add_group(const DrawProblem& problem, const MomentSums& sums, Index j, double w,
               const double* thhat, const double* cj) {
    const int r = problem.r;
    const ConstMatrix theta_var(cj, r);
    const Matrix th_mean(sums.thmean, r);
    const Matrix outer_j = Stack(sums.thouter, r, r).slab(j);
    const Matrix var_j = Stack(sums.thvar, r, r).slab(j);
    for (Index i = 1; i <= r; ++i) th_mean(i, j) += thhat[i - 1] * w;
    for (Index c = 1; c <= r; ++c) {
        for (Index i = 1; i <= r; ++i) {
            var_j(i, c) += w * theta_var(i, c);
            outer_j(i, c) += thhat[c - 1] * (thhat[i - 1] * w);
        }
    }
}

void finish_sums(const DrawProblem& problem, const MomentSums& sums, double total) {
    const int r = problem.r, p = problem.p;
    const Matrix gam_var(sums.gamvar, p);
    const Matrix gam_outer(sums.gamouter, p);
    const Matrix th_mean(sums.thmean, r);
    const Matrix bg_mean(sums.bgmean, r);
    double* const gammean = sums.gammean;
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
        for (Index j = 1; j <= problem.groups; ++j) {
            const Matrix outer_j = Stack(sums.thouter, r, r).slab(j);
            const Matrix var_j = Stack(sums.thvar, r, r).slab(j);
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

}  // namespace kavrel::weighting
