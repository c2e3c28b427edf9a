// One draw of the importance weighting (see draw_terms.hpp and lfb0_ in
// importance_weights.cpp, which gives the formulas); the bodies are in draw_kernel.hpp. Apart
// from header-only kernels they call only exported entry points, so that this object can be
// linked outside the library as well and still run the library's own arithmetic.
// draw_log_weight, every_group_moments and draw_groups are in files of their own.
#include "weighting/draw/draw_terms.hpp"

#include "linalg/lu_kernels.hpp"
#include "weighting/draw/draw_kernel.hpp"

namespace kavrel::weighting {

// Each entry dispatches r = 1..8 to its fixed-r body once; other r take the run-time body.
void standardized_design(const DrawProblem& problem, Index j, double* out) {
    linalg::dispatch_order(problem.r, [&]<int kR>(linalg::OrderTag<kR>) {
        kernel::standardized_design<kR>(problem, j, out);
    });
}

void group_moments(const DrawProblem& problem, Index j, const DrawScratch& s) {
    linalg::dispatch_order(problem.r, [&]<int kR>(linalg::OrderTag<kR>) {
        kernel::group_moments<kR>(problem, j, s);
    });
}

void clear_sums(const DrawProblem& problem, const MomentSums& sums) {
    using kernel::clear;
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
    linalg::dispatch_order(problem.r, [&]<int kR>(linalg::OrderTag<kR>) {
        kernel::add_group<kR>(problem, sums, j, w, thhat, cj);
    });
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
