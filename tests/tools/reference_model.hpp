// Independent reference for the validation tests: the restricted likelihood of the two-level
// model and the conditional posterior moments given A, evaluated directly on the original
// scale with Eigen (dense inverses and determinants, no code shared with the library), plus
// the test datasets.
#pragma once

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "kavrel/host/analysis.hpp"

namespace kavrel_test {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Everything that depends on A alone.
struct GivenA {
    double loglik = 0.0;        // -1/2 [sum log|Sigma_j| + log|H| + sum e_j' Sigma_j^-1 e_j]
    VectorXd gamma;             // GLS coefficients
    MatrixXd gamma_cov;         // H^-1
    std::vector<VectorXd> theta;  // E(theta_j | A, y)
    std::vector<MatrixXd> theta_cov;  // Var(theta_j | A, y)
};

inline MatrixXd group_v(const kavrel::host::Dataset& d, int j) {
    const int r = d.dims.nresp;
    MatrixXd v(r, r);
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) v(i, c) = d.v[static_cast<std::size_t>(i + c * r + j * r * r)];
    return v;
}

inline VectorXd group_y(const kavrel::host::Dataset& d, int j) {
    const int r = d.dims.nresp;
    VectorXd y(r);
    for (int i = 0; i < r; ++i) y(i) = d.y[static_cast<std::size_t>(i + j * r)];
    return y;
}

// X_j = I_r (x) x_j': row i holds x_j in columns i*q .. i*q + q - 1.
inline MatrixXd group_design(const kavrel::host::Dataset& d, int j) {
    const int r = d.dims.nresp, q = d.dims.ncov;
    MatrixXd x = MatrixXd::Zero(r, r * q);
    for (int i = 0; i < r; ++i)
        for (int k = 0; k < q; ++k) x(i, i * q + k) = d.x[static_cast<std::size_t>(k + j * q)];
    return x;
}

inline GivenA given_a(const kavrel::host::Dataset& d, const MatrixXd& a, bool moments = true) {
    const int r = d.dims.nresp, p = d.dims.ncoef(), J = d.dims.ngroup;
    MatrixXd h = MatrixXd::Zero(p, p);
    VectorXd rhs = VectorXd::Zero(p);
    double ldsig = 0.0;
    std::vector<MatrixXd> sinv(static_cast<std::size_t>(J));
    for (int j = 0; j < J; ++j) {
        const MatrixXd sigma = group_v(d, j) + a;
        Eigen::FullPivLU<MatrixXd> lu(sigma);
        ldsig += std::log(std::fabs(lu.determinant()));
        sinv[static_cast<std::size_t>(j)] = lu.inverse();
        const MatrixXd x = group_design(d, j);
        h += x.transpose() * sinv[static_cast<std::size_t>(j)] * x;
        rhs += x.transpose() * sinv[static_cast<std::size_t>(j)] * group_y(d, j);
    }
    GivenA g;
    Eigen::FullPivLU<MatrixXd> hlu(h);
    g.gamma_cov = hlu.inverse();
    g.gamma = g.gamma_cov * rhs;
    double qform = 0.0;
    for (int j = 0; j < J; ++j) {
        const VectorXd e = group_y(d, j) - group_design(d, j) * g.gamma;
        qform += e.dot(sinv[static_cast<std::size_t>(j)] * e);
    }
    g.loglik = -0.5 * (ldsig + std::log(std::fabs(hlu.determinant())) + qform);
    if (moments) {
        for (int j = 0; j < J; ++j) {
            const MatrixXd v = group_v(d, j), x = group_design(d, j);
            const MatrixXd b = v * sinv[static_cast<std::size_t>(j)];
            const MatrixXd ib = MatrixXd::Identity(r, r) - b;
            g.theta.push_back(b * (x * g.gamma) + ib * group_y(d, j));
            g.theta_cov.push_back(ib * v + b * x * g.gamma_cov * x.transpose() * b.transpose());
        }
    }
    return g;
}

// Symmetric square root by eigen-decomposition.
inline MatrixXd sqrtm(const MatrixXd& m) {
    Eigen::SelfAdjointEigenSolver<MatrixXd> es(m);
    return es.eigenvectors() * es.eigenvalues().cwiseSqrt().asDiagonal() *
           es.eigenvectors().transpose();
}

inline MatrixXd as_matrix(const std::vector<double>& v, int rows, int cols) {
    return Eigen::Map<const MatrixXd>(v.data(), rows, cols);
}

// r = 1, J = 10, intercept and one covariate.
inline kavrel::host::Dataset scalar_regression_dataset() {
    kavrel::host::Dataset d;
    d.dims = {1, 2, 10};
    d.y = {0.81, -0.24, 1.52, 0.33, 1.12, -0.61, 0.94, 2.03, 0.12, 0.55};
    d.v = {0.060, 0.104, 0.082, 0.044, 0.166, 0.070, 0.122, 0.180, 0.052, 0.090};
    const double x[] = {-1.2, -0.4, 0.9, 0.1, 0.6, -1.5, 0.3, 1.4, -0.7, 0.2};
    for (double t : x) {
        d.x.push_back(1.0);
        d.x.push_back(t);
    }
    d.fill_default_names();
    return d;
}

// r = 2, J = 10, intercept only, correlated outcomes with unequal sampling covariances.
inline kavrel::host::Dataset bivariate_dataset() {
    const double y1[] = {0.62, 0.15, 0.48, 0.91, 0.05, 0.37, 0.77, 0.29, 0.55, -0.12};
    const double y2[] = {-0.31, -0.02, -0.52, 0.12, -0.45, -0.66, -0.19, -0.08, -0.71, -0.27};
    std::vector<double> y, v;
    for (int j = 0; j < 10; ++j) {
        y.push_back(y1[j]);
        y.push_back(y2[j]);
        const double s1 = 0.10 + 0.015 * j, s2 = 0.12 + 0.01 * ((j * 7) % 10);
        const double rho = 0.2 + 0.05 * ((j * 3) % 7);
        v.insert(v.end(), {s1 * s1, rho * s1 * s2, rho * s1 * s2, s2 * s2});
    }
    return kavrel::host::Dataset::intercept_only(2, 10, y, v);
}

// The bundled periodontal trials (data/periodontal.csv), intercept only.
inline kavrel::host::Dataset periodontal_dataset() {
    std::vector<double> y = {0.47, -0.32, 0.20, -0.60, 0.40, -0.12, 0.26, -0.31, 0.56, -0.39};
    std::vector<double> v = {0.0075, 0.0030, 0.0030, 0.0077, 0.0057, 0.0009, 0.0009, 0.0008,
                             0.0021, 0.0007, 0.0007, 0.0014, 0.0029, 0.0009, 0.0009, 0.0015,
                             0.0148, 0.0072, 0.0072, 0.0304};
    return kavrel::host::Dataset::intercept_only(2, 5, y, v);
}

// The periodontal trials without any covariate (q = 0, no regression).
inline kavrel::host::Dataset periodontal_no_covariates_dataset() {
    kavrel::host::Dataset d = periodontal_dataset();
    d.dims.ncov = 0;
    d.x.clear();
    d.covariate_names.clear();
    return d;
}

}  // namespace kavrel_test
