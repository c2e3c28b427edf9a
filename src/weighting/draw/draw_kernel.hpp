// The bodies of draw_terms.cpp as templates on r: kR > 0 fixes r at compile time (the loops
// over r have constant trip counts and the sums of a column stay in registers), kR = 0 takes
// r at run time. Both are one source, so every element receives the same operations in the
// same order and the results are the same bits; draw_terms.cpp dispatches r = 1..8 to a fixed
// kR once per call. The dense solves use the header-only LU kernels, so the code still needs
// nothing from the library but its exported entry points.
#pragma once

#include <cstring>

#include "kavrel/kavrel.h"
#include "linalg/lane_width.hpp"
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
        model::likelihood_in_lanes<kR>(linalg::lane_isa(), s.bgvar, problem.yobs, problem.xcov, problem.vsamp,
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

// Groups side by side: L groups of one draw in each call of group_moments_lanes, every lane
// doing group_moments' operations in their order (the lanes' loops vectorise without changing a
// bit). L follows the register width of the instruction set the lanes run with: kGroupLanes at
// the baseline, 4 with AVX2, kMaxGroupLanes with AVX-512F (linalg/lane_width.hpp). The lanes
// read the standardized designs from the table, which holds at most kLaneCoefMax coefficients
// per outcome row here; otherwise group_moments runs alone.
inline constexpr int kGroupLanes = 2;
inline constexpr int kMaxGroupLanes = 8;
inline constexpr int kLaneCoefMax = model::kLaneCoefMax;

// Whether group_moments_lanes can take the groups of problem at order kR.
template <int kR>
inline bool lanes_apply(const DrawProblem& problem) {
    return kR > 0 && problem.p <= kLaneCoefMax &&
           (problem.p == 0 || problem.designs != nullptr);
}

// group_moments of groups j0 .. j0 + L - 1 (1-based) after draw_log_weight of the
// same draw, kR > 0 and lanes_apply: theta^_j into thhat[t] (r) and C_j into cov[t] (r x r)
// for group j0 + t. Reads only the likelihood's factors and residuals and the gamma
// covariance of the scratch, writes nothing of it. Each lane's Sigma_j has its own row
// interchanges, applied lane by lane. carry (r x r) receives X~ Gamma X~' of the last group;
// when carried, it holds group j0 - 1's from the call before, read if group j0 repeats that
// group's covariates. False, with nothing written, when an interchange takes a row to one
// above it (never from the likelihood's factorization): group_moments then takes the groups.
template <int kR, int L = kGroupLanes>
inline bool group_moments_lanes(const DrawProblem& problem, Index j0, const DrawScratch& s,
                                double* const* thhat, double* const* cov, double* carry,
                                bool carried) {
    constexpr Index r = kR, rr = kR * kR;
    const Index p = problem.p;
    const Index rp = r * p;
    const ConstMatrix gam_cov(s.gamcov, problem.p);

    // The lanes' inputs, element by element: lu[e][t] is element e of group j0 + t's factors.
    // The row interchanges come first: the factorization pivots row i on rows i..r, so it
    // never takes a row to one above it, and then the r interchanges in turn are a single
    // permutation P of V_j's rows, applied here as the lanes are filled. g holds P V_j, the
    // right-hand sides as the forward pass reads them.
    double lu[rr][L], g[rr][L], v[rr][L], y[r][L], mu[r][L];
    for (int t = 0; t < L; ++t) {
        const Index j = j0 + t;
        const int* const piv_j = s.sigpiv + (j - 1) * r;
        Index row[r];
        for (Index i = 0; i < r; ++i) row[i] = i;
        for (Index i = 0; i < r; ++i) {
            const Index pi = piv_j[i] - 1;
            if (pi < i || pi >= r) return false;
            const Index swapped = row[pi];
            row[pi] = row[i];
            row[i] = swapped;
        }
        const double* const lu_j = s.siglu + (j - 1) * rr;
        const double* const v_j = problem.vsamp + (j - 1) * rr;
        for (Index e = 0; e < rr; ++e) {
            lu[e][t] = lu_j[e];
            v[e][t] = v_j[e];
        }
        for (Index c = 0; c < r; ++c)
            for (Index i = 0; i < r; ++i) g[i + c * r][t] = v_j[row[i] + c * r];
        for (Index i = 0; i < r; ++i) {
            y[i][t] = problem.yobs[i + (j - 1) * r];
            mu[i][t] = y[i][t] - s.resid[i + (j - 1) * r];
        }
    }

    // G_j = Sigma_j^-1 V_j: model::solve_block's arithmetic for the r columns of every lane,
    // with its skipped products while a column's permuted entries are still zero. live[k] is
    // 1 for a column and lane whose entries up to row k were not all zero (row k >= the
    // block's first), so that row k's product is subtracted; a skipped one subtracts +0, which
    // leaves every sum's bits as they are.
    double live[r][r][L] = {};
    for (Index i = 1; i <= r; ++i) {
        double sum[r][L];
        for (Index c = 0; c < r; ++c)
            for (int t = 0; t < L; ++t) sum[c][t] = g[(i - 1) + c * r][t];
        for (Index k = 1; k < i; ++k) {
            for (Index c = 0; c < r; ++c) {
                for (int t = 0; t < L; ++t) {
                    const double term = lu[(i - 1) + (k - 1) * r][t] * g[(k - 1) + c * r][t];
                    sum[c][t] = sum[c][t] - (live[k - 1][c][t] != 0.0 ? term : 0.0);
                }
            }
        }
        for (Index c = 0; c < r; ++c) {
            for (int t = 0; t < L; ++t) {
                g[(i - 1) + c * r][t] = sum[c][t];
                const bool before = i > 1 && live[i - 2][c][t] != 0.0;
                live[i - 1][c][t] = before || sum[c][t] != 0.0 ? 1.0 : 0.0;
            }
        }
    }
    for (Index i = r; i >= 1; --i) {
        for (Index c = 0; c < r; ++c) {
            double sum[L];
            for (int t = 0; t < L; ++t) sum[t] = g[(i - 1) + c * r][t];
            for (Index k = i + 1; k <= r; ++k)
                for (int t = 0; t < L; ++t) sum[t] -= lu[(i - 1) + (k - 1) * r][t] * g[(k - 1) + c * r][t];
            for (int t = 0; t < L; ++t) g[(i - 1) + c * r][t] = sum[t] / lu[(i - 1) + (i - 1) * r][t];
        }
    }

    // B_j = G_j' and I - B_j.
    double shrink[rr][L], rest[rr][L];
    for (Index c = 0; c < r; ++c)
        for (Index i = 0; i < r; ++i)
            for (int t = 0; t < L; ++t) {
                shrink[i + c * r][t] = g[c + i * r][t];
                rest[i + c * r][t] = -g[c + i * r][t];
            }
    for (Index i = 0; i < r; ++i)
        for (int t = 0; t < L; ++t) rest[i + i * r][t] = rest[i + i * r][t] + 1.0;

    // X~_j Gamma X~_j', each element's terms in increasing k as in the two products of
    // group_moments: dt(c) = (X~_j Gamma)(c, k), then xgx(i, c) += X~_j(i, k) dt(c). A group
    // that repeats the previous group's covariates has its design, so the same product: it is
    // taken from that group (from carry for the first lane) instead of formed again.
    double xgx[rr][L];
    for (Index e = 0; e < rr; ++e)
        for (int t = 0; t < L; ++t) xgx[e][t] = 0.0;
    bool repeats[L];
    bool any_repeats = false;
    for (int t = 0; t < L; ++t) {
        repeats[t] = p > 0 && (t > 0 || carried) &&
                     model::repeats_previous_covariates(problem.xcov, problem.q, j0 + t);
        any_repeats = any_repeats || repeats[t];
    }
    if (p > 0) {
        double x[kR * kLaneCoefMax][L];
        for (int t = 0; t < L; ++t) {
            if (repeats[t]) continue;
            const double* const x_j = problem.designs + (j0 + t - 1) * rp;
            for (Index e = 0; e < rp; ++e) x[e][t] = x_j[e];
        }
        if (!any_repeats) {
            for (Index k = 0; k < p; ++k) {
                const double* const gam_column = gam_cov.column(k + 1);
                double dt[r][L];
                for (Index c = 0; c < r; ++c)
                    for (int t = 0; t < L; ++t) dt[c][t] = 0.0;
                for (Index kk = 0; kk < p; ++kk) {
                    const double factor = gam_column[kk];
                    for (Index c = 0; c < r; ++c)
                        for (int t = 0; t < L; ++t) dt[c][t] += x[c + kk * r][t] * factor;
                }
                for (Index c = 0; c < r; ++c)
                    for (Index i = 0; i < r; ++i)
                        for (int t = 0; t < L; ++t) xgx[i + c * r][t] += x[i + k * r][t] * dt[c][t];
            }
        } else {
            for (int t = 0; t < L; ++t) {
                if (repeats[t]) {
                    for (Index e = 0; e < rr; ++e) xgx[e][t] = t == 0 ? carry[e] : xgx[e][t - 1];
                    continue;
                }
                for (Index k = 0; k < p; ++k) {
                    const double* const gam_column = gam_cov.column(k + 1);
                    double dt[r];
                    for (Index c = 0; c < r; ++c) dt[c] = 0.0;
                    for (Index kk = 0; kk < p; ++kk) {
                        const double factor = gam_column[kk];
                        for (Index c = 0; c < r; ++c) dt[c] += x[c + kk * r][t] * factor;
                    }
                    for (Index c = 0; c < r; ++c)
                        for (Index i = 0; i < r; ++i) xgx[i + c * r][t] += x[i + k * r][t] * dt[c];
                }
            }
        }
    }
    for (Index e = 0; e < rr; ++e) carry[e] = xgx[e][L - 1];

    // B_j X~_j Gamma X~_j' G_j by way of B_j X~_j Gamma X~_j'.
    double bx[rr][L], bxg[rr][L];
    // kR, not the local r: a captureless lambda may not name an enclosing local in an array
    // bound (clang refuses it).
    const auto product = [](double (*out)[L], const double (*a)[L], const double (*b)[L]) {
        for (Index c = 0; c < kR; ++c) {
            double sum[kR][L];
            for (Index i = 0; i < kR; ++i)
                for (int t = 0; t < L; ++t) sum[i][t] = 0.0;
            for (Index k = 0; k < kR; ++k)
                for (Index i = 0; i < kR; ++i)
                    for (int t = 0; t < L; ++t) sum[i][t] += a[i + k * kR][t] * b[k + c * kR][t];
            for (Index i = 0; i < kR; ++i)
                for (int t = 0; t < L; ++t) out[i + c * kR][t] = sum[i][t];
        }
    };
    product(bx, shrink, xgx);
    product(bxg, bx, g);

    // theta^_j = B_j mu_j + (I - B_j) y_j, both products of index c added in turn.
    double th[r][L];
    for (Index i = 0; i < r; ++i)
        for (int t = 0; t < L; ++t) th[i][t] = 0.0;
    for (Index c = 0; c < r; ++c)
        for (Index i = 0; i < r; ++i)
            for (int t = 0; t < L; ++t)
                th[i][t] = (th[i][t] + shrink[i + c * r][t] * mu[c][t]) + rest[i + c * r][t] * y[c][t];

    // C_j = (I - B_j) V_j + B_j X~_j Gamma X~_j' G_j.
    double cj[rr][L];
    product(cj, rest, v);
    for (Index e = 0; e < rr; ++e)
        for (int t = 0; t < L; ++t) cj[e][t] = cj[e][t] + bxg[e][t];

    for (int t = 0; t < L; ++t) {
        for (Index i = 0; i < r; ++i) thhat[t][i] = th[i][t];
        for (Index e = 0; e < rr; ++e) cov[t][e] = cj[e][t];
    }
    return true;
}

// group_moments_lanes at the width of the instruction set's registers: the same bits from each.
template <int kR, class... Args>
inline bool group_moments_lanes_baseline(Args... args) {
    return group_moments_lanes<kR, kGroupLanes>(args...);
}
#if KAVREL_LANES_X86
template <int kR, class... Args>
KAVREL_LANES_AVX2 bool group_moments_lanes_avx2(Args... args) {
    return group_moments_lanes<kR, 4>(args...);
}
template <int kR, class... Args>
KAVREL_LANES_AVX512 bool group_moments_lanes_avx512(Args... args) {
    return group_moments_lanes<kR, kMaxGroupLanes>(args...);
}
#endif

// The number of lanes group_moments_lanes takes with isa.
inline int group_lanes(linalg::LaneIsa isa) {
    switch (isa) {
        case linalg::LaneIsa::avx512: return kMaxGroupLanes;
        case linalg::LaneIsa::avx2: return 4;
        case linalg::LaneIsa::baseline: return kGroupLanes;
    }
    return kGroupLanes;
}

// group_moments of every group of the draw, handing group j's theta^_j and C_j to
// take(j, thhat, cj) in increasing j: group_lanes(isa) groups at a time where lanes_apply, then
// kGroupLanes at a time, written to place(j) (r + r^2 values: theta^_j, then C_j), the rest one
// by one in the scratch. A block of lanes starts at a group j with j - 1 a multiple of its
// width. isa must be one the CPU supports.
template <int kR, class Place, class Take>
inline void each_group_moments(const DrawProblem& problem, const DrawScratch& s, Place place,
                               Take take, linalg::LaneIsa isa = linalg::lane_isa()) {
    if (problem.r < 1) return;
    Index j = 1;
    if constexpr (kR > 0) {
        double carry[kR * kR];
        bool carried = false;
        const auto lanes_from = [&](Index j0, int width) {
            double* thhat[kMaxGroupLanes];
            double* cov[kMaxGroupLanes];
            for (int t = 0; t < width; ++t) {
                thhat[t] = place(j0 + t);
                cov[t] = thhat[t] + kR;
            }
            if (width == kGroupLanes) {
                carried = group_moments_lanes_baseline<kR>(problem, j0, s, thhat, cov, carry, carried);
#if KAVREL_LANES_X86
            } else if (width == 4) {
                carried = group_moments_lanes_avx2<kR>(problem, j0, s, thhat, cov, carry, carried);
            } else {
                carried = group_moments_lanes_avx512<kR>(problem, j0, s, thhat, cov, carry, carried);
#endif
            }
            for (int t = 0; t < width; ++t) {
                if (carried) {
                    take(j0 + t, thhat[t], cov[t]);
                } else {
                    group_moments<kR>(problem, j0 + t, s);
                    take(j0 + t, s.thhat, s.wthv);
                }
            }
        };
        if (lanes_apply<kR>(problem)) {
            const int width = group_lanes(isa);
            for (; j + width - 1 <= problem.groups; j += width) lanes_from(j, width);
            for (; j + kGroupLanes - 1 <= problem.groups; j += kGroupLanes) lanes_from(j, kGroupLanes);
        }
    }
    for (; j <= problem.groups; ++j) {
        group_moments<kR>(problem, j, s);
        take(j, s.thhat, s.wthv);
    }
}

// See every_group_moments in draw_terms.hpp.
template <int kR>
inline void every_group_moments(const DrawProblem& problem, const DrawScratch& s, double* out,
                                linalg::LaneIsa isa = linalg::lane_isa()) {
    const Index r = linalg::order<kR>(problem.r);
    const auto place = [out, r](Index j) { return out + (j - 1) * (r + r * r); };
    each_group_moments<kR>(problem, s, place, [place, r](Index j, const double* thhat, const double* cj) {
        double* const to = place(j);
        if (thhat == to) return;  // written there by the lanes
        copy(to, thhat, r);
        copy(to + r, cj, r * r);
    }, isa);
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
    constexpr Index stride = kR > 0 ? kR + kR * kR : 1;
    double terms[kMaxGroupLanes * stride];
    const auto place = [&terms](Index j) { return terms + ((j - 1) % kMaxGroupLanes) * stride; };
    each_group_moments<kR>(problem, s, place, [&](Index j, const double* thhat, const double* cj) {
        add_group<kR>(problem, sums, j, w, thhat, cj);
    });
}

}  // namespace kavrel::weighting::kernel
