// The peer libraries of the benchmarks: LAPACK twice (reference, linked statically, and
// OpenBLAS, opened at run time so that both live in one process), and small input makers.
#pragma once

#include <cstddef>
#include <vector>

#include "lapack.hpp"

namespace kavrel_bench {

struct Lapack {
    decltype(&::dgetrf_) getrf;
    decltype(&::dgetrs_) getrs;
    decltype(&::dgetri_) getri;
    decltype(&::dsyev_) syev;
};

// The statically linked reference LAPACK.
const Lapack& reference_lapack();
// OpenBLAS's LAPACK, single-threaded; aborts with a message when the library cannot be opened.
const Lapack& openblas_lapack();

// Deterministic inputs: a value in [-1, 1) for (i, j, salt).
double noise(int i, int j, int salt);
// n x n, leading dimension n: noise + 2n I (nonsymmetric, well conditioned).
std::vector<double> general_matrix(int n, int salt);
// n x n symmetric positive definite B B'/n + I.
std::vector<double> spd_matrix(int n, int salt);

}  // namespace kavrel_bench

namespace kavrel_bench {

// n x n symmetric positive definite scale * B B'/n + ridge * I.
std::vector<double> spd_matrix(int n, int salt, double scale, double ridge);

// A model data set (r outcomes, q covariates with an intercept, J groups) on the standardized
// scale, R = root, and M matrices W_m with 0 < W_m < I for the weighting routine.
struct Problem {
    int r = 0, q = 0, p = 0, J = 0;
    std::vector<double> yobs, vsamp, xcov, root, bgvar;
    std::vector<double> root_lu;
    std::vector<int> root_piv;
};
Problem make_problem(int r, int q, int J, int salt);
std::vector<double> make_draws(int r, int m, int salt);

// Every array of one lfb0_ call for a problem and M draws (lwoffset and wtsum set by caller).
struct WeightingFrame {
    WeightingFrame(const Problem& problem, int ndraw);
    void run(const double* draws, int ndraw, double lwoffset);

    const Problem& pb;
    int M;
    double dfprop, nu, wtsum = 0.0;
    std::vector<double> stdroot, propinv, lp, lq, lw, gammean, gamvar, thmean, thvar, bgmean,
        gamhat, gamcov, gamouter, thhat, thouter, resid, wdraw, wshr, bgvar, xsxlu, siglu, wvec,
        wthv, wdes, wdest, wsig;
    std::vector<int> stdpiv, wpiv, sigpiv, xsxpiv;
};

}  // namespace kavrel_bench
