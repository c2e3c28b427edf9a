// Independent Eigen evaluations of the model's quantities, for accuracy checks: the restricted
// log likelihood with its GLS estimate, the E-step sum and the log posterior.
#pragma once

#include <Eigen/Dense>
#include <cmath>

#include "model/fixtures.hpp"

namespace kavrel_test::model {

using Eigen::MatrixXd;
using Eigen::VectorXd;

inline MatrixXd as_matrix(const double* data, int rows, int cols) {
    return Eigen::Map<const MatrixXd>(data, rows, cols);
}

inline double log_abs_det(const MatrixXd& m) {
    const Eigen::PartialPivLU<MatrixXd> lu(m);
    double s = 0.0;
    for (Eigen::Index i = 0; i < m.rows(); ++i) s += std::log(std::fabs(lu.matrixLU()(i, i)));
    return s;
}

// X~_j = R^-1 (I_r (x) x_j').
inline MatrixXd standardized_design(const ModelCase& c, int j) {
    MatrixXd x = MatrixXd::Zero(c.r, c.p());
    for (int i = 0; i < c.r; ++i) {
        for (int k = 0; k < c.q; ++k) x(i, i * c.q + k) = c.xcov[k + j * c.q];
    }
    if (c.p() == 0) return x;  // Eigen's solvers do not take empty right-hand sides
    return as_matrix(c.root.data(), c.r, c.r).partialPivLu().solve(x);
}

struct GlsReference {
    double loglik = 0.0;
    VectorXd gamma;
    MatrixXd cov;
    MatrixXd resid;
};

// -1/2 [ sum_j log|Sigma_j| + log|H| + sum_j e_j' Sigma_j^-1 e_j ] and the GLS estimate.
inline GlsReference gls_reference(const ModelCase& c, const MatrixXd& a) {
    const int r = c.r, p = c.p();
    MatrixXd h = MatrixXd::Zero(p, p);
    VectorXd rhs = VectorXd::Zero(p);
    double log_det_sigma = 0.0;
    for (int j = 0; j < c.J; ++j) {
        const MatrixXd sigma = as_matrix(c.vsamp.data() + r * r * j, r, r) + a;
        const MatrixXd xt = standardized_design(c, j);
        if (p > 0) {
            const MatrixXd sx = sigma.partialPivLu().solve(xt);
            h += xt.transpose() * sx;
            rhs += sx.transpose() * as_matrix(c.yobs.data() + r * j, r, 1);
        }
        log_det_sigma += log_abs_det(sigma);
    }
    GlsReference out;
    out.gamma = VectorXd::Zero(p);
    out.cov = MatrixXd::Zero(p, p);
    if (p > 0) {
        out.gamma = h.partialPivLu().solve(rhs);
        out.cov = h.inverse();
    }
    out.resid.resize(r, c.J);
    double quadratic = 0.0;
    for (int j = 0; j < c.J; ++j) {
        const MatrixXd sigma = as_matrix(c.vsamp.data() + r * r * j, r, r) + a;
        const VectorXd e =
            as_matrix(c.yobs.data() + r * j, r, 1) - standardized_design(c, j) * out.gamma;
        out.resid.col(j) = e;
        quadratic += e.dot(sigma.partialPivLu().solve(e));
    }
    out.loglik = -0.5 * (log_det_sigma + (p > 0 ? log_abs_det(h) : 0.0) + quadratic);
    return out;
}

// log posterior loglik(A) - (nu - r - 1)/2 log|det(I + A)|.
inline double log_posterior_reference(const ModelCase& c, const MatrixXd& a, double nu) {
    const MatrixXd shifted = MatrixXd::Identity(c.r, c.r) + a;
    return gls_reference(c, a).loglik - 0.5 * (nu - c.r - 1.0) * log_abs_det(shifted);
}

// S = sum_j sym(A Sigma_j^-1 E_j Sigma_j^-1 A + V_j Sigma_j^-1 A),
// E_j = e_j e_j' + X~_j H^-1 X~_j'.
inline MatrixXd esum_reference(const ModelCase& c, const MatrixXd& a) {
    const int r = c.r;
    const GlsReference gls = gls_reference(c, a);
    MatrixXd s = MatrixXd::Zero(r, r);
    for (int j = 0; j < c.J; ++j) {
        const MatrixXd v = as_matrix(c.vsamp.data() + r * r * j, r, r);
        const MatrixXd sigma_inv = (v + a).inverse();
        const MatrixXd xt = standardized_design(c, j);
        const VectorXd e = gls.resid.col(j);
        MatrixXd outer = e * e.transpose();
        if (c.p() > 0) outer += xt * gls.cov * xt.transpose();
        const MatrixXd m = a * sigma_inv * outer * sigma_inv * a + v * sigma_inv * a;
        s += 0.5 * (m + m.transpose());
    }
    return s;
}

// Largest absolute difference relative to the largest magnitude of the reference.
inline double relative_error(const MatrixXd& got, const MatrixXd& want) {
    const double scale = want.cwiseAbs().maxCoeff();
    return (got - want).cwiseAbs().maxCoeff() / (scale > 0.0 ? scale : 1.0);
}

}  // namespace kavrel_test::model
