/*
 * Gives the benchmarks two interchangeable tables of LAPACK routines, deterministic test inputs,
 * and a reusable frame for calling lfb0_. The varying input values come from noise, a pure hash of
 * its arguments, so equal arguments reproduce equal data whatever the call order. The matrix
 * makers build on it, and make_problem and make_draws stack their results into column-major
 * arrays. A WeightingFrame sizes its arrays once from a Problem, which it holds by reference and
 * which must outlive it; run then reuses them.
 */
#include "support/peers.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace kavrel_bench {

const Lapack& reference_lapack() {
    static const Lapack lapack{&::dgetrf_, &::dgetrs_, &::dgetri_, &::dsyev_};
    return lapack;
}

namespace {

// Aborting here means a Lapack table never holds a null pointer, so callers need no check.
void* symbol(void* handle, const char* name) {
    void* f = dlsym(handle, name);
    if (f == nullptr) {
        std::fprintf(stderr, "kavrel_bench: %s not found in %s\n", name, KAVREL_OPENBLAS_PATH);
        std::abort();
    }
    return f;
}

Lapack open_openblas() {
    // One thread, for a fair comparison with the single-threaded routines.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    // RTLD_DEEPBIND makes the library prefer its own definitions; without it, its internal calls
    // could bind to the reference routines of the same names in this process. RTLD_NOW resolves
    // symbols here, not during a timed call. The handle is never closed, so the returned pointers
    // stay valid.
    void* handle = dlopen(KAVREL_OPENBLAS_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
        std::fprintf(stderr, "kavrel_bench: cannot open %s: %s\n", KAVREL_OPENBLAS_PATH, dlerror());
        std::abort();
    }
    // Looked up with plain dlsym because this entry is optional: if it is absent, the environment
    // variable set before loading still applies.
    if (void* set = dlsym(handle, "openblas_set_num_threads")) reinterpret_cast<void (*)(int)>(set)(1);
    return Lapack{reinterpret_cast<decltype(&::dgetrf_)>(symbol(handle, "dgetrf_")),
                  reinterpret_cast<decltype(&::dgetrs_)>(symbol(handle, "dgetrs_")),
                  reinterpret_cast<decltype(&::dgetri_)>(symbol(handle, "dgetri_")),
                  reinterpret_cast<decltype(&::dsyev_)>(symbol(handle, "dsyev_"))};
}

}  // namespace

const Lapack& openblas_lapack() {
    static const Lapack lapack = open_openblas();
    return lapack;
}

// For i below 2^24 and j and salt below 2^20 the three fields do not overlap, so distinct
// arguments give distinct words, and the invertible mixing steps below keep them distinct.
double noise(int i, int j, int salt) {
    std::uint64_t z = (std::uint64_t(std::uint32_t(i)) << 40) ^
                      (std::uint64_t(std::uint32_t(j)) << 20) ^ std::uint32_t(salt) ^
                      0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly: 0 maps to -1, 2^52 to 0, and the largest value to 1 -
    // 2^-52, so 1 is never reached.
    return double(z >> 11) * 0x1.0p-52 - 1.0;
}

// Each diagonal entry is at least 2n - 1 while the rest of its row sums to at most n - 1 in
// magnitude (5 against 2 for n = 3), so the matrix is strictly diagonally dominant and
// nonsingular.
std::vector<double> general_matrix(int n, int salt) {
    std::vector<double> a(std::size_t(n) * n);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) a[i + std::size_t(j) * n] = noise(i, j, salt) + (i == j ? 2.0 * n : 0.0);
    return a;
}

std::vector<double> spd_matrix(int n, int salt) {
    std::vector<double> m(std::size_t(n) * n);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k) {
            // Entries (i, k) and (k, i) add the same products in the same order, so symmetry is
            // exact, not just up to rounding.
            double s = 0.0;
            for (int t = 0; t < n; ++t) s += noise(i, t, salt) * noise(k, t, salt);
            m[i + std::size_t(k) * n] = s / n + (i == k ? 1.0 : 0.0);
        }
    return m;
}

}  // namespace kavrel_bench

#include "kavrel/kavrel.h"

namespace kavrel_bench {

// Takes the unit ridge of the base matrix off before scaling: with scale 0.5 and ridge 0.2, a
// diagonal entry of 1.4 becomes 0.5 * 0.4 + 0.2 = 0.4. Positive definiteness needs scale >= 0 and
// ridge > 0.
std::vector<double> spd_matrix(int n, int salt, double scale, double ridge) {
    std::vector<double> m = spd_matrix(n, salt);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            m[i + std::size_t(k) * n] = scale * (m[i + std::size_t(k) * n] - (i == k ? 1.0 : 0.0)) + (i == k ? ridge : 0.0);
    return m;
}

Problem make_problem(int r, int q, int J, int salt) {
    Problem pb;
    pb.r = r; pb.q = q; pb.p = r * q; pb.J = J;
    pb.yobs.resize(std::size_t(r) * J);
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < r; ++i) pb.yobs[i + std::size_t(j) * r] = 3.0 * noise(i, j, salt + 1);
    pb.vsamp.reserve(std::size_t(r) * r * J);
    for (int j = 0; j < J; ++j) {
        // Consecutive salts give each group its own matrix: salt 1 uses 7919, 7920 and so on.
        const std::vector<double> v = spd_matrix(r, salt * 7919 + j, 0.5, 0.2);
        pb.vsamp.insert(pb.vsamp.end(), v.begin(), v.end());
    }
    pb.xcov.resize(std::size_t(q) * J);
    for (int j = 0; j < J; ++j)
        for (int k = 0; k < q; ++k) pb.xcov[k + std::size_t(j) * q] = k == 0 ? 1.0 : noise(k, j, salt + 2);
    pb.root = spd_matrix(r, salt + 3, 0.4, 0.8);
    pb.bgvar = spd_matrix(r, salt + 4, 1.0, 0.3);
    // ludcmp_ factors in place, so it gets a copy and root keeps the unfactored matrix.
    pb.root_lu = pb.root;
    pb.root_piv.resize(r);
    double parity;
    ludcmp_(pb.root_lu.data(), &r, &r, pb.root_piv.data(), &parity);
    return pb;
}

std::vector<double> make_draws(int r, int m, int salt) {
    std::vector<double> draws;
    draws.reserve(std::size_t(r) * r * m);
    for (int k = 0; k < m; ++k) {
        const std::vector<double> w = spd_matrix(r, salt * 104729 + k, 0.3, 0.25);
        draws.insert(draws.end(), w.begin(), w.end());
    }
    return draws;
}

namespace {
// Keeps arrays non-empty when a dimension is zero, so data() points at real storage.
std::size_t at_least_one(int n) { return n > 0 ? std::size_t(n) : 1; }
}  // namespace

WeightingFrame::WeightingFrame(const Problem& problem, int ndraw)
    : pb(problem), M(ndraw), dfprop(problem.r + 4.0), nu(problem.r + 2.0) {
    const int r = pb.r, p = pb.p, J = pb.J;
    auto sz = at_least_one;
    propinv.assign(std::size_t(r) * r, 0.0);
    for (int i = 0; i < r; ++i) propinv[i + std::size_t(i) * r] = 1.0;
    // These lengths come from M, whereas run passes its own ndraw, which must therefore not exceed
    // M.
    lp.resize(sz(M)); lq.resize(sz(M)); lw.resize(sz(M));
    gammean.resize(sz(p)); gamvar.resize(sz(p * p)); thmean.resize(sz(r * J));
    thvar.resize(sz(r * r * J)); bgmean.resize(sz(r * r)); gamhat.resize(sz(p));
    gamcov.resize(sz(p * p)); gamouter.resize(sz(p * p)); thhat.resize(sz(r));
    thouter.resize(sz(r * r * J)); resid.resize(sz(r * J)); wdraw.resize(sz(r * r));
    wshr.resize(sz(r * r)); bgvar.resize(sz(r * r)); xsxlu.resize(sz(p * p));
    siglu.resize(sz(r * r * J)); wvec.resize(sz(r)); wthv.resize(sz(r * r));
    wdes.resize(sz(r * p)); wdest.resize(sz(p * r)); wsig.resize(sz(r * r));
    stdpiv.resize(sz(r)); wpiv.resize(sz(r)); sigpiv.resize(sz(r * J)); xsxpiv.resize(sz(p));
}

void WeightingFrame::run(const double* draws, int ndraw, double lwoffset) {
    int r = pb.r, q = pb.q, p = pb.p, J = pb.J;
    // Restored on each call, like wtsum, so that repeated runs start from the same state.
    stdroot = pb.root;
    wtsum = 0.0;
    lfb0_(draws, pb.yobs.data(), pb.vsamp.data(), pb.xcov.data(), stdroot.data(), &ndraw, &r, &q,
          &p, &J, &dfprop, propinv.data(), &nu, &lwoffset, lp.data(), lq.data(), lw.data(),
          gammean.data(), gamvar.data(), thmean.data(), thvar.data(), bgmean.data(), &wtsum,
          gamhat.data(), gamcov.data(), gamouter.data(), thhat.data(), thouter.data(),
          resid.data(), wdraw.data(), wshr.data(), bgvar.data(), xsxlu.data(), siglu.data(),
          wvec.data(), wthv.data(), wdes.data(), wdest.data(), wsig.data(), stdpiv.data(),
          wpiv.data(), sigpiv.data(), xsxpiv.data());
}

}  // namespace kavrel_bench
