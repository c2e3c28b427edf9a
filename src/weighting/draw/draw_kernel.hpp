// The bodies of draw_terms.cpp as templates on r: kR > 0 fixes r at compile time (the loops
// over r have constant trip counts and the sums of a column stay in registers), kR = 0 takes
// r at run time. Both are one source, so every element receives the same operations in the
// same order and the results are the same bits; draw_terms.cpp dispatches r = 1..8 to a fixed
// kR once per call. The dense solves use the header-only LU kernels, so the code still needs
// nothing from the library but its exported entry points.
#pragma once

#include <cstring>

#include "kavrel/kavrel.h"
#include "linalg/lu_kernels.hpp"
#include "linalg/matrix_view.hpp"
#include "model/design.hpp"
#include "model/likelihood_kernel.hpp"
#include "model/substitution.hpp"
#include "weighting/draw/draw_terms.hpp"

namespace kavrel::weighting::kernel {

// Calls store(i, c, s) with s = sum_k a(i, k) b(k, c), k = 1..inner, for every i = 1..rows,
// c = 1..cols: each sum starts from zero and adds its products in increasing k. With the row
// count fixed (kRows > 0) a column's sums are kept side by side; otherwise four rows are formed
// together. Either way a's columns are read contiguously and the order of every single sum is
// the same.
template <int kRows, class Store>
inline void multiply_into(ConstMatrix a, ConstMatrix b, int rows_runtime, Index inner, Index cols,
                          Store store) {
    const Index rows = linalg::order<kRows>(rows_runtime);
    for (Index c = 1; c <= cols; ++c) {
        const double* const b_column = b.column(c);
        if constexpr (kRows > 0) {
            double sum[kRows];
            for (Index i = 0; i < kRows; ++i) sum[i] = 0.0;
            for (Index k = 1; k <= inner; ++k) {
                const double factor = b_column[k - 1];
                const double* const a_column = a.column(k);
                for (Index i = 0; i < kRows; ++i) sum[i] += a_column[i] * factor;
            }
            for (Index i = 1; i <= kRows; ++i) store(i, c, sum[i - 1]);
        } else {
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
}

// out = a * b (rows x inner times inner x cols); out must not overlap a or b.
template <int kRows>
inline void multiply(Matrix out, ConstMatrix a, ConstMatrix b, int rows, Index inner, Index cols) {
    multiply_into<kRows>(a, b, rows, inner, cols,
                         [out](Index i, Index c, double s) { out(i, c) = s; });
}

inline void clear(double* a, Index count) {
    if (count > 0) std::memset(a, 0, static_cast<std::size_t>(count) * sizeof(double));
}

inline void copy(double* to, const double* from, Index count) {
    for (Index i = 0; i < count; ++i) to[i] = from[i];
}

// See draw_log_weight in draw_terms.hpp.
template <int kR>
inline void draw_log_weight(const DrawProblem& problem, const double* w, const DrawScratch& s,
                            double* lp, double* lq) {
    const Index r = linalg::order<kR>(problem.r);
    const double r_real = static_cast<double>(problem.r);
    const Matrix draw(s.wdraw, r);
    const Matrix a_draw(s.bgvar, r);
    const Matrix sig(s.wsig, r);

    // A = W^-1 - I, log|W| and tr(W Psi).
    copy(s.wdraw, w, r * r);
    multiply<kR>(sig, model::as_const(draw), ConstMatrix(problem.propinv, r), problem.r, r, r);
    double logdet_w;
    inverse_(s.wdraw, &problem.r, &problem.r, s.bgvar, s.wpiv, &logdet_w);
    double trace = 0.0;
    for (Index i = 1; i <= r; ++i) {
        a_draw(i, i) = a_draw(i, i) - 1.0;
        trace = trace + sig(i, i);
    }
    *lq = ((((problem.dfprop - r_real) - 1.0) * logdet_w) - trace) * 0.5;

    // With the caller's table of designs, calclik_'s body at this r reading X~_j from it instead
    // of rebuilding it in both passes; the same operations on the same values otherwise.
    double loglik, ldxsx, ldsig, qform;
    if (problem.designs != nullptr) {
        model::likelihood<kR>(s.bgvar, problem.yobs, problem.xcov, problem.vsamp,
                              problem.root_lu, &problem.r, &problem.q, &problem.p,
                              &problem.groups, &loglik, s.gamhat, s.resid, s.gamcov, s.xsxlu,
                              s.siglu, &ldxsx, &ldsig, &qform, s.wvec, s.wdes, s.wdest, s.wsig,
                              problem.root_piv, s.wpiv, s.sigpiv, s.xsxpiv, problem.designs);
    } else {
        calclik_(s.bgvar, problem.yobs, problem.xcov, problem.vsamp, problem.root_lu,
                 &problem.r, &problem.q, &problem.p, &problem.groups, &loglik, s.gamhat,
                 s.resid, s.gamcov, s.xsxlu, s.siglu, &ldxsx, &ldsig, &qform, s.wvec, s.wdes,
                 s.wdest, s.wsig, problem.root_piv, s.wpiv, s.sigpiv, s.xsxpiv);
    }
    *lp = (((problem.nu - r_real) - 1.0) * logdet_w) * 0.5 + loglik;
}

// See standardized_design in draw_terms.hpp.
template <int kR>
inline void standardized_design(const DrawProblem& problem, Index j, double* out) {
    const Index r = linalg::order<kR>(problem.r);
    const int q = problem.q, p = problem.p;
    const Matrix des(out, r);
    model::place_design(des, problem.xcov + (j - 1) * static_cast<Index>(q), static_cast<int>(r),
                        q, p);
    model::standardize_design<kR>(des, problem.r, p, ConstMatrix(problem.root_lu, r),
                                  ConstPivots(problem.root_piv));
}

// See group_moments in draw_terms.hpp.
template <int kR>
inline void group_moments(const DrawProblem& problem, Index j, const DrawScratch& s) {
    const Index r = linalg::order<kR>(problem.r);
    const int q = problem.q, p = problem.p;
    const Index rr = r * r;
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
    model::solve_columns_of_order<kR>(model::as_const(sig), problem.r, ConstPivots(s.wpiv), draw,
                                      r);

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
    const ConstMatrix design =
        problem.designs != nullptr ? ConstMatrix(problem.designs + (j - 1) * r * p, r)
                                   : model::as_const(des);
    if (problem.designs == nullptr && p >= 1 &&
        !model::repeats_previous_covariates(problem.xcov, q, j)) {
        standardized_design<kR>(problem, j, s.wdes);
    }

    // wdest = (X~_j Gamma)'.
    multiply_into<kR>(design, gam_cov, problem.r, p, p,
                      [des_t](Index i, Index c, double sum) { des_t(c, i) = sum; });

    // bgvar = X~_j Gamma' X~_j', then B_j X~_j Gamma' X~_j' G_j by way of wthv.
    multiply<kR>(a_draw, design, model::as_const(des_t), problem.r, p, r);
    multiply<kR>(theta_var, model::as_const(shrink), model::as_const(a_draw), problem.r, r, r);
    multiply<kR>(a_draw, model::as_const(theta_var), model::as_const(draw), problem.r, r, r);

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
    multiply_into<kR>(model::as_const(sig), v_j, problem.r, r, r,
                      [theta_var, a_draw](Index i, Index c, double sum) {
                          theta_var(i, c) = sum + a_draw(i, c);
                      });
}

// See add_group in draw_terms.hpp.
template <int kR>
inline void add_group(const DrawProblem& problem, const MomentSums& sums, Index j, double w,
                      const double* thhat, const double* cj) {
    const Index r = linalg::order<kR>(problem.r);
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

// Every group's moments of one draw, added with weight w (see draw_groups in draw_terms.hpp).
template <int kR>
inline void draw_groups(const DrawProblem& problem, const DrawScratch& s, const MomentSums& sums,
                        double w) {
    if (problem.r < 1) return;
    for (Index j = 1; j <= problem.groups; ++j) {
        group_moments<kR>(problem, j, s);
        add_group<kR>(problem, sums, j, w, s.thhat, s.wthv);
    }
}

}  // namespace kavrel::weighting::kernel
