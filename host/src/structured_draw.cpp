// See structured_draw.hpp for the algebra. Every loop over outcomes has a constant trip count
// for r = 1..8 (kR > 0) and every loop over covariates for q = 1..3 (kQ > 0), both dispatched
// once per call; kR = 0 and kQ = 0 take them at run time. Nothing here allocates after the
// constructor.
#include "structured_draw.hpp"

#include <algorithm>
#include <cmath>

#include "kavrel/kavrel.h"
#include "linalg/lu.hpp"
#include "linalg/lu_kernels.hpp"
#include "model/design.hpp"
#include "model/substitution.hpp"

namespace kavrel::host::detail {

namespace {

std::size_t entries(Index n) { return static_cast<std::size_t>(n); }

// out = a b for r x r matrices, each sum from zero over the middle index in increasing order;
// with r fixed the sums of a column stay side by side in registers. out must not overlap a or b.
template <int kR>
inline void multiply_square(double* out, const double* a, const double* b, int r_runtime) {
    const Index r = linalg::order<kR>(r_runtime);
    for (Index c = 0; c < r; ++c) {
        const double* const b_column = b + c * r;
        double* const out_column = out + c * r;
        if constexpr (kR > 0) {
            double sum[kR];
            for (Index i = 0; i < kR; ++i) sum[i] = 0.0;
            for (Index k = 0; k < kR; ++k) {
                const double factor = b_column[k];
                for (Index i = 0; i < kR; ++i) sum[i] += a[i + k * kR] * factor;
            }
            for (Index i = 0; i < kR; ++i) out_column[i] = sum[i];
        } else {
            for (Index i = 0; i < r; ++i) out_column[i] = 0.0;
            for (Index k = 0; k < r; ++k) {
                const double factor = b_column[k];
                for (Index i = 0; i < r; ++i) out_column[i] += a[i + k * r] * factor;
            }
        }
    }
}

// Calls f(OrderTag<q>{}) for the covariate counts compiled apart (1, 2, 3), else f(OrderTag<0>{}).
template <class F>
inline decltype(auto) dispatch_covariates(int q, F&& f) {
    switch (q) {
        case 1: return f(linalg::OrderTag<1>{});
        case 2: return f(linalg::OrderTag<2>{});
        case 3: return f(linalg::OrderTag<3>{});
        default: return f(linalg::OrderTag<0>{});
    }
}

// xgx = (I_r (x) x') P (I_r (x) x) (r x r) for P (p x p, p = r q): element (i, i') is
// sum_k x_k sum_k' P((i-1)q + k, (i'-1)q + k') x_k'. column: p scratch values.
template <int kR, int kQ>
inline void design_form(double* xgx, const double* coef, const double* x, int r_runtime, int q_runtime,
                        double* column) {
    const Index r = linalg::order<kR>(r_runtime);
    const Index q = linalg::order<kQ>(q_runtime);
    const Index p = r * q;
    for (Index i2 = 0; i2 < r; ++i2) {
        for (Index row = 0; row < p; ++row) column[row] = 0.0;
        for (Index k2 = 0; k2 < q; ++k2) {
            const double factor = x[k2];
            const double* const coef_column = coef + (i2 * q + k2) * p;
            for (Index row = 0; row < p; ++row) column[row] += coef_column[row] * factor;
        }
        for (Index i = 0; i < r; ++i) {
            double sum = 0.0;
            for (Index k = 0; k < q; ++k) sum += x[k] * column[i * q + k];
            xgx[i + i2 * r] = sum;
        }
    }
}

// out = K (R^-1 (x) I_q) for K p x p: column (b, k') of out is sum_i R^-1(i, b) K(:, (i, k')).
// transposed: R^-T instead of R^-1, i.e. R^-1(b, i).
inline void times_root_inverse(double* out, const double* in, const double* rinv, Index r, Index q,
                               bool transposed) {
    const Index p = r * q;
    for (Index b = 0; b < r; ++b) {
        for (Index k2 = 0; k2 < q; ++k2) {
            double* const out_column = out + (b * q + k2) * p;
            for (Index row = 0; row < p; ++row) out_column[row] = 0.0;
            for (Index i = 0; i < r; ++i) {
                const double factor = transposed ? rinv[b + i * r] : rinv[i + b * r];
                const double* const in_column = in + (i * q + k2) * p;
                for (Index row = 0; row < p; ++row) out_column[row] += in_column[row] * factor;
            }
        }
    }
}

// out = (R^-1 (x) I_q) in for in p x cols (transposed: R^-T): row (a, k) of out is
// sum_i R^-1(a, i) in((i, k), :).
inline void root_inverse_times(double* out, const double* in, const double* rinv, Index r, Index q,
                               Index cols, bool transposed) {
    const Index p = r * q;
    for (Index c = 0; c < cols; ++c) {
        const double* const in_column = in + c * p;
        double* const out_column = out + c * p;
        for (Index a = 0; a < r; ++a) {
            for (Index k = 0; k < q; ++k) {
                double sum = 0.0;
                for (Index i = 0; i < r; ++i) {
                    const double factor = transposed ? rinv[i + a * r] : rinv[a + i * r];
                    sum += factor * in_column[i * q + k];
                }
                out_column[a * q + k] = sum;
            }
        }
    }
}

}  // namespace

weighting::DrawProblem likelihood_problem(const StandardizedData& data) {
    weighting::DrawProblem problem;
    problem.r = data.dims.nresp;
    problem.q = data.dims.ncov;
    problem.p = data.dims.ncoef();
    problem.groups = data.dims.ngroup;
    problem.yobs = data.y.data();
    problem.vsamp = data.v.data();
    problem.xcov = data.x.data();
    return problem;
}

DrawCoefficients::DrawCoefficients(const StandardizedData& data) : data_(data), workspace_(data.dims) {
    const weighting::DrawProblem problem = likelihood_problem(data);
    if (data.weighting_arithmetic == WeightingArithmetic::structured && StructuredDraw::applies(problem))
        structured_.emplace(problem, data.root.data());
}

void DrawCoefficients::at(const double* a) {
    if (structured_) {
        structured_->likelihood(a);
        return;
    }
    workspace_.calclik(data_, a);
}

const double* DrawCoefficients::gamhat() const {
    return structured_ ? structured_->gamhat() : workspace_.gamhat.data();
}

const double* DrawCoefficients::gamcov() const {
    return structured_ ? structured_->gamcov() : workspace_.gamcov.data();
}

bool StructuredDraw::applies(const weighting::DrawProblem& problem) {
    return problem.r >= 1 && problem.q >= 1 && problem.p == problem.r * problem.q && problem.groups >= 1;
}

StructuredDraw::StructuredDraw(const weighting::DrawProblem& problem, const double* root)
    : problem_(problem), r_(problem.r), q_(problem.q), p_(problem.p), groups_(problem.groups) {
    const std::size_t r = entries(r_), p = entries(p_), rr = r * r, pp = p * p, J = entries(groups_);
    // R^-1 from R's factors as the library factors it.
    std::vector<double> root_lu(root, root + rr);
    std::vector<int> root_piv(r, 1);
    double parity = 0.0;
    ludcmp_(root_lu.data(), &r_, &r_, root_piv.data(), &parity);
    root_inverse_.assign(rr, 0.0);
    for (std::size_t c = 0; c < r; ++c) {
        double* const column = root_inverse_.data() + c * r;
        column[c] = 1.0;
        linalg::kernel::solve<0>(ConstMatrix(root_lu.data(), r_), r_, ConstPivots(root_piv.data()), column);
    }
    a_.assign(rr, 0.0);
    gamhat_.assign(p, 0.0);
    gamcov_.assign(pp, 0.0);
    sigma_lu_.assign(rr * J, 0.0);
    sigma_piv_.assign(r * J, 1);
    solved_y_.assign(r * J, 0.0);
    resid_.assign(r * J, 0.0);
    sigma_inverse_.assign(rr, 0.0);
    cross_.assign(pp, 0.0);
    cross_t_.assign(pp, 0.0);
    info_lu_.assign(pp, 0.0);
    info_piv_.assign(p, 1);
    rhs_.assign(p, 0.0);
    beta_.assign(p, 0.0);
    coef_products_.assign(pp, 0.0);
    column_.assign(p, 0.0);
    work_.assign(6 * rr + r, 0.0);
    moments_.assign(r + rr, 0.0);
    wpiv_.assign(r, 1);
}

void StructuredDraw::log_weight(const double* w, double* lp, double* lq) {
    const Index r = r_;
    const double r_real = static_cast<double>(r_);
    // tr(W Psi), each diagonal element of the product summed as the library's product sums it.
    double trace = 0.0;
    for (Index i = 0; i < r; ++i) {
        double sum = 0.0;
        for (Index k = 0; k < r; ++k) sum += w[i + k * r] * problem_.propinv[k + i * r];
        trace = trace + sum;
    }
    double* const copy = work_.data();
    std::copy_n(w, entries(r * r), copy);
    double logdet_w;
    inverse_(copy, &r_, &r_, a_.data(), wpiv_.data(), &logdet_w);
    for (Index i = 0; i < r; ++i) a_[entries(i + i * r)] = a_[entries(i + i * r)] - 1.0;
    *lq = ((((problem_.dfprop - r_real) - 1.0) * logdet_w) - trace) * 0.5;
    const double loglik = likelihood(a_.data());
    *lp = (((problem_.nu - r_real) - 1.0) * logdet_w) * 0.5 + loglik;
}

double StructuredDraw::likelihood(const double* a) {
    return linalg::dispatch_order(r_, [&]<int kR>(linalg::OrderTag<kR>) {
        return dispatch_covariates(q_, [&]<int kQ>(linalg::OrderTag<kQ>) { return likelihood_of_order<kR, kQ>(a); });
    });
}

template <int kR, int kQ>
double StructuredDraw::likelihood_of_order(const double* a) {
    const Index r = linalg::order<kR>(r_);
    const Index q = linalg::order<kQ>(q_), p = r * q, rr = r * r;
    double* const kron_column = column_.data();
    double* const cross = cross_.data();
    double* const rhs = rhs_.data();
    double* const sinv = sigma_inverse_.data();
    std::fill(cross_.begin(), cross_.end(), 0.0);
    std::fill(rhs_.begin(), rhs_.end(), 0.0);

    // Sigma_j = V_j + A factored as the library factors it; K and c accumulated group by group,
    // K's blocks on and above the diagonal only.
    double log_det_sigma = 0.0;
    for (Index j = 0; j < groups_; ++j) {
        const double* const v_j = problem_.vsamp + j * rr;
        const double* const x_j = problem_.xcov + j * q;
        double* const lu = sigma_lu_.data() + j * rr;
        int* const piv = sigma_piv_.data() + j * r;
        for (Index e = 0; e < rr; ++e) lu[e] = v_j[e] + a[e];
        double parity;
        linalg::lu_factor_of_order<kR>(Matrix(lu, r), r_, Pivots(piv), parity);
        for (Index i = 0; i < r; ++i) log_det_sigma += std::log(std::fabs(lu[i + i * r]));
        linalg::kernel::invert<kR>(ConstMatrix(lu, r), r_, ConstPivots(piv), Matrix(sinv, r));

        double* const z = solved_y_.data() + j * r;
        std::copy_n(problem_.yobs + j * r, entries(r), z);
        linalg::lu_solve_of_order<kR>(ConstMatrix(lu, r), r_, ConstPivots(piv), z);
        for (Index i = 0; i < r; ++i)
            for (Index k = 0; k < q; ++k) rhs[i * q + k] += z[i] * x_j[k];

        // Column (i', k') of K gains x_j(k') (Sigma_j^-1(:, i') (x) x_j).
        for (Index i2 = 0; i2 < r; ++i2) {
            const double* const sinv_column = sinv + i2 * r;
            for (Index i = 0; i < r; ++i)
                for (Index k = 0; k < q; ++k) kron_column[i * q + k] = sinv_column[i] * x_j[k];
            for (Index k2 = 0; k2 < q; ++k2) {
                const double factor = x_j[k2];
                double* const cross_column = cross + (i2 * q + k2) * p;
                for (Index row = 0; row < p; ++row) cross_column[row] += kron_column[row] * factor;
            }
        }
    }

    // H = T' K T and b = T' c, then H factored, solved and inverted as the library does.
    times_root_inverse(cross_t_.data(), cross, root_inverse_.data(), r, q, false);
    root_inverse_times(info_lu_.data(), cross_t_.data(), root_inverse_.data(), r, q, p, true);
    root_inverse_times(gamhat_.data(), rhs, root_inverse_.data(), r, q, 1, true);
    std::fill(gamcov_.begin(), gamcov_.end(), 0.0);
    for (Index c = 0; c < p; ++c) gamcov_[entries(c + c * p)] = 1.0;
    static const int kOne = 1;
    solve_(info_lu_.data(), gamhat_.data(), &p_, &p_, &kOne, &kOne, info_piv_.data());
    const double log_det_info = linalg::lu_log_abs_det(ConstMatrix(info_lu_.data(), p), p_);
    model::solve_columns(ConstMatrix(info_lu_.data(), p), p_, ConstPivots(info_piv_.data()),
                         Matrix(gamcov_.data(), p), p);

    // beta = T gamma^; e_j = y_j - (I (x) x_j') beta and the quadratic form sum (Sigma_j^-1 y_j)' e_j.
    root_inverse_times(beta_.data(), gamhat_.data(), root_inverse_.data(), r, q, 1, false);
    const double* const beta = beta_.data();
    double quadratic = 0.0;
    for (Index j = 0; j < groups_; ++j) {
        const double* const y_j = problem_.yobs + j * r;
        const double* const x_j = problem_.xcov + j * q;
        const double* const z = solved_y_.data() + j * r;
        double* const e = resid_.data() + j * r;
        for (Index i = 0; i < r; ++i) {
            double sum = y_j[i];
            for (Index k = 0; k < q; ++k) sum -= x_j[k] * beta[i * q + k];
            e[i] = sum;
            quadratic += z[i] * sum;
        }
    }
    coef_products_ready_ = false;
    return -(quadratic + (log_det_sigma + log_det_info)) * 0.5;
}

void StructuredDraw::form_coefficient_products() {
    const Index r = r_, q = q_, p = p_;
    // Gamma T', then T (Gamma T').
    times_root_inverse(cross_t_.data(), gamcov_.data(), root_inverse_.data(), r, q, true);
    root_inverse_times(coef_products_.data(), cross_t_.data(), root_inverse_.data(), r, q, p, false);
    coef_products_ready_ = true;
}

// Group j (0-based): the library's shrinkage arithmetic on the factors of Sigma_j, with
// X~_j Gamma X~_j' from P. Groups in increasing j: a group with the covariates of the one
// before keeps its X~_j Gamma X~_j'.
template <int kR, int kQ>
void StructuredDraw::group_moments_of_order(Index j, double* theta, double* cj) {
    const Index r = linalg::order<kR>(r_);
    const Index q = linalg::order<kQ>(q_), rr = r * r;
    const double* const lu = sigma_lu_.data() + j * rr;
    const int* const piv = sigma_piv_.data() + j * r;
    const double* const v_j = problem_.vsamp + j * rr;
    const double* const y_j = problem_.yobs + j * r;
    const double* const e_j = resid_.data() + j * r;
    double* const g = work_.data();
    double* const shrink = g + rr;
    double* const rest = shrink + rr;
    double* const xgx = rest + rr;
    double* const bx = xgx + rr;
    double* const bxg = bx + rr;
    double* const mu = bxg + rr;

    // G_j = Sigma_j^-1 V_j, B_j = G_j' and I - B_j.
    std::copy_n(v_j, entries(rr), g);
    model::solve_columns_of_order<kR>(ConstMatrix(lu, r), r_, ConstPivots(piv), Matrix(g, r), r);
    for (Index i = 0; i < r; ++i) mu[i] = y_j[i] - e_j[i];
    for (Index c = 0; c < r; ++c) {
        for (Index i = 0; i < r; ++i) {
            shrink[i + c * r] = g[c + i * r];
            rest[i + c * r] = -g[c + i * r];
        }
    }
    for (Index i = 0; i < r; ++i) rest[i + i * r] = rest[i + i * r] + 1.0;

    if (j == 0 || !model::repeats_previous_covariates(problem_.xcov, q_, j + 1))
        design_form<kR, kQ>(xgx, coef_products_.data(), problem_.xcov + j * q, r_, q_, column_.data());

    // theta^_j = B_j mu_j + (I - B_j) y_j, both products of index c added in turn.
    for (Index i = 0; i < r; ++i) theta[i] = 0.0;
    for (Index c = 0; c < r; ++c) {
        const double mu_c = mu[c], y_c = y_j[c];
        for (Index i = 0; i < r; ++i)
            theta[i] = (theta[i] + shrink[i + c * r] * mu_c) + rest[i + c * r] * y_c;
    }
    // C_j = (I - B_j) V_j + B_j X~_j Gamma X~_j' G_j = V_j - B_j (V_j - X~_j Gamma X~_j' G_j):
    // two products instead of three.
    double* const remainder = bx;
    multiply_square<kR>(bxg, xgx, g, r_);
    for (Index e = 0; e < rr; ++e) remainder[e] = v_j[e] - bxg[e];
    multiply_square<kR>(bxg, shrink, remainder, r_);
    for (Index e = 0; e < rr; ++e) cj[e] = v_j[e] - bxg[e];
}

template <class Place, class Take>
void StructuredDraw::each_group_moments(Place place, Take take) {
    if (!coef_products_ready_) form_coefficient_products();
    linalg::dispatch_order(r_, [&]<int kR>(linalg::OrderTag<kR>) {
        dispatch_covariates(q_, [&]<int kQ>(linalg::OrderTag<kQ>) {
            for (Index j = 0; j < groups_; ++j) {
                double* const theta = place(j);
                group_moments_of_order<kR, kQ>(j, theta, theta + r_);
                take(j, theta);
            }
        });
    });
}

void StructuredDraw::every_group_moments(double* out) {
    const Index stride = Index{r_} + Index{r_} * r_;
    each_group_moments([out, stride](Index j) { return out + j * stride; }, [](Index, const double*) {});
}

void StructuredDraw::add_groups(const weighting::MomentSums& sums, double w) {
    double* const moments = moments_.data();
    each_group_moments([moments](Index) { return moments; },
                       [&](Index j, const double* theta) {
                           weighting::add_group(problem_, sums, j + 1, w, theta, theta + r_);
                       });
}

}  // namespace kavrel::host::detail
