// Deterministic valid inputs for calling the entry points: well-conditioned symmetric
// positive-definite matrices, LU factors from the library's own factorization, chi-square
// quantile tables and complete model data sets.
#pragma once

#include <vector>

namespace kavrel::contracts {

// A reproducible value in [-1, 1] for element (i, j) of the array tagged salt.
double noise(int i, int j, int salt);

// n x n column-major B B'/n + I with B = noise: symmetric positive definite, condition small.
std::vector<double> spd_matrix(int n, int salt);

// n x n column-major noise + 2 n I: nonsymmetric and well conditioned.
std::vector<double> general_matrix(int n, int salt);

struct LuFactors {
    std::vector<double> lu;  // n x n, leading dimension n
    std::vector<int> piv;
};
LuFactors lu_factors(std::vector<double> a, int n);

// The 1000-entry quantile table qtab for df degrees of freedom.
std::vector<double> chi_square_table(double df);

// Model data on a standardized scale: r responses, q covariates, J groups.
struct ModelData {
    int r = 0, q = 0, p = 0, J = 0;
    std::vector<double> yobs, vsamp, xcov, root, bgvar;  // root: R itself (SPD)
    LuFactors root_lu;
};
ModelData model_data(int r, int q, int J);

// The by-products of calclik_ for the data's bgvar, as estep_ takes them.
struct Likelihood {
    std::vector<double> resid, xsxlu, siglu;
    std::vector<int> sigpiv, xsxpiv;
};
Likelihood likelihood(const ModelData& data);

}  // namespace kavrel::contracts
