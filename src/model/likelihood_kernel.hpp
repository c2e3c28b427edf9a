// The body of calclik_ as a template on the number of outcomes: kR > 0 fixes r at compile
// time (every loop over outcomes has a constant trip count and the r x r factorization and
// solves are the fixed-size kernels), kR = 0 takes r at run time. Both are this one source, so
// each output and scratch element receives the same operations in the same order; calclik_
// dispatches on r once per call. The arguments are calclik_'s (include/kavrel/kavrel.h).
//
// Two passes over the groups. The first factors every Sigma_j = V_j + A by LU, accumulates
// log|Sigma_j|, the normal-equation right-hand side sum (Sigma_j^-1 X~_j)' y_j and the
// information matrix H = sum X~_j' Sigma_j^-1 X~_j; H is then factored and inverted. The
// second pass forms the residuals e_j = y_j - X~_j gamma^ and the quadratic form
// sum (Sigma_j^-1 y_j)' e_j. Every accumulator receives each product term directly, groups in
// order and terms in increasing index, so the result does not depend on blocking.
//
// Sigma_j is formed and factored in its slab of siglu and its pivots written straight into
// column j of sigpiv, where both are kept; the scratch wsig and wpiv receive the last group's
// factors and pivots once, after the first pass, which is what they held when every group was
// factored in them and copied out. The factorization's operations do not depend on where the
// matrix is stored (both have leading dimension r).
#pragma once

#include <cmath>
#include <limits>

#include "kavrel/kavrel.h"
#include "linalg/lane_width.hpp"
#include "linalg/lu.hpp"
#include "linalg/matrix_view.hpp"
#include "model/design.hpp"

namespace kavrel::model {

// h(c) += dest(c, 1) d(1) + ... + dest(c, r) d(r) for the kRows elements c of one column of H,
// the terms added to each in increasing i with the sums in registers. dest: rows c.. of X~_j'
// (leading dimension ld), d: column k of Sigma_j^-1 X~_j.
template <int kR, int kRows>
inline void add_information_rows(double* h, const double* dest, Index ld, const double* d,
                                 int r_runtime) {
    const Index r = linalg::order<kR>(r_runtime);
    double sum[kRows];
    for (int t = 0; t < kRows; ++t) sum[t] = h[t];
    for (Index i = 0; i < r; ++i) {
        const double di = d[i];
        const double* dest_i = dest + i * ld;
        for (int t = 0; t < kRows; ++t) sum[t] += dest_i[t] * di;
    }
    for (int t = 0; t < kRows; ++t) h[t] = sum[t];
}

// Groups side by side: with the standardized designs given, kR > 0, at most kLaneCoefMax
// coefficients per outcome row and kLanes > 1, Sigma_j is formed and factored and
// Sigma_j^-1 X~_j and Sigma_j^-1 y_j are solved for kLanes groups at a time (blocks of two for
// the groups left over), every lane doing the one-group kernels' operations in their order
// (linalg::lanes); the sums over the groups then receive each group's terms in increasing j
// exactly as the one-group loop adds them. kHRows (4 or 8) elements of a column of H are
// advanced together in registers; each still takes its terms in the same order.
inline constexpr int kLaneCoefMax = 32;

template <int kR, int kLanes = 1, int kHRows = 4>
void likelihood(const double* bgvar, const double* yobs, const double* xcov,
                const double* vsamp, const double* stdroot, const int* nresp, const int* ncov,
                const int* ncoef, const int* ngroup, double* loglik, double* gamhat,
                double* resid, double* gamcov, double* xsxlu, double* siglu, double* ldxsx,
                double* ldsig, double* qform, double* wvec, double* wdes, double* wdest,
                double* wsig, const int* stdpiv, int* wpiv, int* sigpiv, int* xsxpiv,
                const double* designs = nullptr) {
    // Plain locals rather than a structured binding: the lambdas below capture them.
    const ModelSizes sizes = model_sizes<kR>(nresp, ncov, ncoef, ngroup);
    const int r = sizes.r, q = sizes.q, p = sizes.p, ngroups = sizes.groups;
    const Index lr = sizes.lr, lp = sizes.lp;
    const ConstStack design_table(designs, lr, lp);

    const ConstMatrix a(bgvar, lr);
    const ConstMatrix y(yobs, lr);
    const ConstStack v(vsamp, lr, lr);
    const ConstMatrix root(stdroot, lr);
    const ConstPivots root_piv(stdpiv);
    Vector gam(gamhat);
    Matrix res(resid, lr);
    Matrix cov(gamcov, lp);
    Matrix h(xsxlu, lp);
    Stack sig_lu(siglu, lr, lr);
    Vector vec(wvec);
    Matrix des(wdes, lr);
    Matrix dest(wdest, lp);
    Matrix sig(wsig, lr);

    double log_det_sigma = 0.0;
    for (Index c = 1; c <= p; ++c) {
        gam(c) = 0.0;
        for (Index k = 1; k <= p; ++k) {
            h(k, c) = 0.0;
            cov(k, c) = 0.0;
        }
        cov(c, c) = 1.0;
    }

    // log|Sigma_j|, the right-hand side and the information matrix of group j from its
    // factors (block) and Sigma_j^-1 X~_j in des, X~_j' in dest. Each element takes its terms
    // in increasing i; the elements of a column of H are advanced kHRows, 4, 2 or 1 at a time in
    // registers, over every i, before they are stored.
    const auto add_group_terms = [&](ConstMatrix block, const double* yj) {
        for (Index i = 1; i <= r; ++i) log_det_sigma += std::log(std::fabs(block(i, i)));
        for (Index c = 1; c <= p; ++c) {
            double sum = gam(c);
            for (Index i = 1; i <= r; ++i) sum += yj[i - 1] * des(i, c);
            gam(c) = sum;
        }
        for (Index k = 1; k <= p; ++k) {
            double* hk = h.column(k);
            Index c = 0;
            if constexpr (kHRows >= 8) {
                for (; c + 8 <= p; c += 8) add_information_rows<kR, 8>(hk + c, dest.data() + c, lp, des.column(k), r);
            }
            for (; c + 4 <= p; c += 4) add_information_rows<kR, 4>(hk + c, dest.data() + c, lp, des.column(k), r);
            if (c + 2 <= p) {
                add_information_rows<kR, 2>(hk + c, dest.data() + c, lp, des.column(k), r);
                c += 2;
            }
            if (c < p) add_information_rows<kR, 1>(hk + c, dest.data() + c, lp, des.column(k), r);
        }
    };

    // Groups j0 .. j0 + L - 1 side by side: Sigma_j, its factors and Sigma_j^-1 X~_j, then
    // each group's factors kept and its terms added in turn.
    const auto factor_groups = [&]<int L>(Index j0) {
        constexpr Index kOrder = kR > 0 ? kR : 1;
        double sigma[kOrder * kOrder][L];
        int piv[kOrder][L];
        double x[kOrder * kLaneCoefMax][L];
        for (int t = 0; t < L; ++t) {
            const double* const vj = v.slab(j0 + t).data();
            for (Index e = 0; e < kOrder * kOrder; ++e) sigma[e][t] = vj[e] + a.data()[e];
            const double* const xj = design_table.slab(j0 + t).data();
            for (Index e = 0; e < r * p; ++e) x[e][t] = xj[e];
        }
        linalg::lanes::factor<kR, L>(sigma, piv);
        linalg::lanes::solve<kR, L, kLaneCoefMax>(sigma, piv, x, p);
        for (int t = 0; t < L; ++t) {
            const Index j = j0 + t;
            const Matrix block = sig_lu.slab(j);
            int* const piv_j = sigpiv + (j - 1) * lr;
            for (Index e = 0; e < kOrder * kOrder; ++e) block.data()[e] = sigma[e][t];
            for (Index i = 0; i < kOrder; ++i) piv_j[i] = piv[i][t];
            for (Index e = 0; e < r * p; ++e) des.data()[e] = x[e][t];
            const ConstMatrix xj = design_table.slab(j);
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) dest(c, i) = xj(i, c);
            }
            add_group_terms(as_const(block), y.column(j));
        }
    };
    // Runs block<L>(j0) over the groups kLanes at a time, then two at a time, where the lanes
    // apply; the first group left to the one-group loop.
    const auto lane_blocks = [&](const auto& block) {
        Index j0 = 1;
        if constexpr (kLanes > 1 && kR > 0) {
            if (designs != nullptr && p <= kLaneCoefMax) {
                for (; j0 + kLanes - 1 <= ngroups; j0 += kLanes) block.template operator()<kLanes>(j0);
                if constexpr (kLanes > 2) {
                    for (; j0 + 1 <= ngroups; j0 += 2) block.template operator()<2>(j0);
                }
            }
        }
        return j0;
    };

    for (Index j = lane_blocks(factor_groups); j <= ngroups; ++j) {
        const double* yj = y.column(j);
        const ConstMatrix vj = v.slab(j);
        const Matrix block = sig_lu.slab(j);
        int* const piv_j = sigpiv + (j - 1) * lr;
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) block(i, k) = vj(i, k) + a(i, k);
        }

        // dest keeps X~_j' while des is overwritten by Sigma_j^-1 X~_j below.
        if (repeats_previous_covariates(xcov, q, j)) {
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) des(i, c) = dest(c, i);
            }
        } else if (designs != nullptr) {
            // des and the slab have the same shape and leading dimension: one straight copy.
            const ConstMatrix xj = design_table.slab(j);
            for (Index e = 0; e < r * p; ++e) des.data()[e] = xj.data()[e];
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) dest(c, i) = xj(i, c);
            }
        } else {
            place_design(des, xcov + (j - 1) * extent(q), r, q, p);
            standardize_design<kR>(des, r, p, root, root_piv);
            for (Index i = 1; i <= r; ++i) {
                for (Index c = 1; c <= p; ++c) dest(c, i) = des(i, c);
            }
        }

        double parity;
        linalg::lu_factor_of_order<kR>(block, r, Pivots(piv_j), parity);
        solve_columns_of_order<kR>(as_const(block), r, ConstPivots(piv_j), des, p);
        add_group_terms(as_const(block), yj);
    }
    if (ngroups >= 1) {
        const ConstMatrix last = as_const(sig_lu.slab(ngroups));
        const int* const last_piv = sigpiv + (ngroups - 1) * lr;
        for (Index k = 1; k <= r; ++k) {
            for (Index i = 1; i <= r; ++i) sig(i, k) = last(i, k);
        }
        for (Index i = 0; i < r; ++i) wpiv[i] = last_piv[i];
    }

    if (ngroups < 1 && p >= 1) {
        // No groups: H = 0 and the coefficients are not identified. Report that instead of
        // factoring the zero matrix with substitute pivots; H = 0 is its own LU form.
        constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
        for (Index c = 1; c <= p; ++c) {
            gam(c) = kNaN;
            xsxpiv[c - 1] = static_cast<int>(c);
            for (Index k = 1; k <= p; ++k) cov(k, c) = kNaN;
        }
        *ldsig = log_det_sigma;
        *ldxsx = kNaN;
        *qform = 0.0;
        *loglik = kNaN;
        return;
    }

    static const int kOne = 1;
    solve_(xsxlu, gamhat, &p, &p, &kOne, &kOne, xsxpiv);
    const double log_det_info = linalg::lu_log_abs_det(as_const(h), p);
    const ConstPivots info_piv(xsxpiv);
    solve_columns(as_const(h), p, info_piv, cov, p);

    double quadratic = 0.0;
    // e_j(i) = y_j(i) - X~_j(i, 1) gamma(1) - ... - X~_j(i, p) gamma(p) into column j of resid,
    // the r sums advanced together down the columns of X~_j.
    const auto residuals = [&](Index j, ConstMatrix xj) {
        const double* yj = y.column(j);
        if constexpr (kR > 0) {
            double e[kR];
            for (Index i = 1; i <= kR; ++i) e[i - 1] = yj[i - 1];
            for (Index c = 1; c <= p; ++c) {
                const double gc = gam(c);
                const double* x_c = xj.column(c);
                for (Index i = 0; i < kR; ++i) e[i] -= x_c[i] * gc;
            }
            for (Index i = 1; i <= kR; ++i) res(i, j) = e[i - 1];
        } else {
            for (Index i = 1; i <= r; ++i) {
                double e = yj[i - 1];
                for (Index c = 1; c <= p; ++c) e -= xj(i, c) * gam(c);
                res(i, j) = e;
            }
        }
    };

    // Groups j0 .. j0 + L - 1 side by side: Sigma_j^-1 y_j, then each group's residuals and
    // quadratic term in turn.
    const auto quadratic_groups = [&]<int L>(Index j0) {
        constexpr Index kOrder = kR > 0 ? kR : 1;
        double lu[kOrder * kOrder][L];
        int piv[kOrder][L];
        double b[kOrder][L];
        for (int t = 0; t < L; ++t) {
            const Index j = j0 + t;
            const double* const block = sig_lu.slab(j).data();
            const int* const piv_j = sigpiv + (j - 1) * lr;
            const double* const yj = y.column(j);
            for (Index e = 0; e < kOrder * kOrder; ++e) lu[e][t] = block[e];
            for (Index i = 0; i < kOrder; ++i) {
                piv[i][t] = piv_j[i];
                b[i][t] = yj[i];
            }
        }
        linalg::lanes::solve<kR, L, 1>(lu, piv, b, 1);
        for (int t = 0; t < L; ++t) {
            const Index j = j0 + t;
            for (Index i = 1; i <= kOrder; ++i) vec(i) = b[i - 1][t];
            residuals(j, design_table.slab(j));
            for (Index i = 1; i <= kOrder; ++i) quadratic += vec(i) * res(i, j);
        }
    };

    for (Index j = lane_blocks(quadratic_groups); j <= ngroups; ++j) {
        const double* yj = y.column(j);
        const ConstMatrix block = as_const(sig_lu.slab(j));
        const ConstPivots piv_j(sigpiv + (j - 1) * lr);
        for (Index i = 1; i <= r; ++i) vec(i) = yj[i - 1];
        if (designs == nullptr && !repeats_previous_covariates(xcov, q, j)) {
            // Otherwise des still holds X~_(j-1).
            place_design(des, xcov + (j - 1) * extent(q), r, q, p);
            standardize_design<kR>(des, r, p, root, root_piv);
        }
        residuals(j, designs != nullptr ? design_table.slab(j) : as_const(des));
        linalg::lu_solve_of_order<kR>(block, r, piv_j, vec.data());
        for (Index i = 1; i <= r; ++i) quadratic += vec(i) * res(i, j);
    }
    if (designs != nullptr && ngroups >= 1) {
        const ConstMatrix last = design_table.slab(ngroups);
        for (Index c = 1; c <= p; ++c) {
            for (Index i = 1; i <= r; ++i) des(i, c) = last(i, c);
        }
    }

    *ldsig = log_det_sigma;
    *ldxsx = log_det_info;
    *qform = quadratic;
    *loglik = -(quadratic + (log_det_sigma + log_det_info)) * 0.5;
}

// likelihood with the groups in lanes as wide as the registers of the instruction set: four
// with AVX2, eight with AVX-512F (see linalg/lane_width.hpp); the same bits from each. At the
// baseline (two doubles a register) the lanes measured no faster than one group at a time, so
// the baseline keeps the one-group loop.
template <int kR, class... Args>
void likelihood_lanes_baseline(Args... args) {
    likelihood<kR, 1, 4>(args...);
}
#if KAVREL_LANES_X86
template <int kR, class... Args>
KAVREL_LANES_AVX2 void likelihood_lanes_avx2(Args... args) {
    likelihood<kR, 4, 4>(args...);
}
template <int kR, class... Args>
KAVREL_LANES_AVX512 void likelihood_lanes_avx512(Args... args) {
    likelihood<kR, 8, 8>(args...);
}
#endif

// likelihood's arguments after isa, which the CPU must support.
template <int kR, class... Args>
void likelihood_in_lanes(linalg::LaneIsa isa, Args... args) {
#if KAVREL_LANES_X86
    if (isa == linalg::LaneIsa::avx512) return likelihood_lanes_avx512<kR>(args...);
    if (isa == linalg::LaneIsa::avx2) return likelihood_lanes_avx2<kR>(args...);
#endif
    (void)isa;
    likelihood_lanes_baseline<kR>(args...);
}

}  // namespace kavrel::model
