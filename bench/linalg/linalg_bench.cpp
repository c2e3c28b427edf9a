// LU factorization, solves and inverse, and the symmetric eigen-decomposition: kavrel against
// reference LAPACK, OpenBLAS's LAPACK and Eigen (dynamic and fixed sizes). Every benchmark
// copies its input into the working array once per iteration (the routines overwrite it), the
// same for every implementation. Names: <operation>/<implementation>/<order>.
#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <algorithm>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "support/peers.hpp"

namespace {

using kavrel_bench::Lapack;
using Vec = std::vector<double>;

// The orders of the LU benchmarks and of the eigen-decompositions. The fixed-size Eigen variants
// do not follow these lists: their orders are template arguments, listed one by one at the end of
// the registration.
const int kLuOrders[] = {2, 3, 4, 5, 8, 10, 16, 50, 200};
const int kEigenOrders[] = {2, 3, 4, 5, 6, 8, 10, 16, 50, 200};

// ---- kavrel ----

void kavrel_factor(benchmark::State& state, int n) {
    // All LU benchmarks ask for their matrix with the same arguments (n, 1), so that every
    // implementation works on the same input at a given order.
    const Vec a0 = kavrel_bench::general_matrix(n, 1);
    Vec a(a0.size());
    std::vector<int> piv(n);
    double parity;
    for (auto _ : state) {
        std::copy(a0.begin(), a0.end(), a.begin());
        // The routines take every argument by address, in the Fortran manner, so even the order n
        // is passed as a pointer. The row exchanges go to piv and their sign to parity.
        ludcmp_(a.data(), &n, &n, piv.data(), &parity);
        benchmark::DoNotOptimize(a.data());
    }
}

// Times factorization and solution together. solve_ gets the unfactored matrix, so there is no
// ludcmp_ call before it, and its LAPACK counterpart is getrf followed by getrs.
void kavrel_solve(benchmark::State& state, int n) {
    const Vec a0 = kavrel_bench::general_matrix(n, 1), b0 = kavrel_bench::general_matrix(n, 2);
    Vec a(a0.size()), b(n);
    std::vector<int> piv(n);
    const int one = 1;
    for (auto _ : state) {
        std::copy(a0.begin(), a0.end(), a.begin());
        // general_matrix returns n x n numbers; only the first n, one column, serve as the
        // right-hand side.
        std::copy(b0.begin(), b0.begin() + n, b.begin());
        solve_(a.data(), b.data(), &n, &n, &one, &one, piv.data());
        benchmark::DoNotOptimize(b.data());
    }
}

void kavrel_backsolve(benchmark::State& state, int n) {
    Vec a = kavrel_bench::general_matrix(n, 1);
    const Vec b0 = kavrel_bench::general_matrix(n, 2);
    Vec b(n);
    std::vector<int> piv(n);
    double parity;
    // Factored once outside the loop, so that only the two triangular solves are timed. The
    // factors and piv are reused in every iteration, while b is overwritten by the solution and
    // has to be restored.
    ludcmp_(a.data(), &n, &n, piv.data(), &parity);
    for (auto _ : state) {
        std::copy(b0.begin(), b0.begin() + n, b.begin());
        lubksb_(a.data(), &n, &n, piv.data(), b.data());
        benchmark::DoNotOptimize(b.data());
    }
}

void kavrel_inverse(benchmark::State& state, int n) {
    const Vec a0 = kavrel_bench::general_matrix(n, 1);
    Vec a(a0.size()), inv(a0.size());
    std::vector<int> piv(n);
    double logdet;
    for (auto _ : state) {
        std::copy(a0.begin(), a0.end(), a.begin());
        // Starts from the unfactored matrix, writes the inverse to a separate array and yields the
        // log determinant as well, all within the measured time.
        inverse_(a.data(), &n, &n, inv.data(), piv.data(), &logdet);
        benchmark::DoNotOptimize(inv.data());
    }
}

void kavrel_eigen(benchmark::State& state, int n) {
    // The eigen benchmarks all use this symmetric positive definite matrix, asked for with (n, 3),
    // instead of the general one.
    const Vec a0 = kavrel_bench::spd_matrix(n, 3);
    Vec a(a0.size()), eval(n), evec(a0.size());
    int nrot;
    for (auto _ : state) {
        std::copy(a0.begin(), a0.end(), a.begin());
        // The eigenvectors go to an array of their own, unlike LAPACK's syev, which puts them in
        // place of the matrix.
        jacobid_(a.data(), &n, &n, eval.data(), evec.data(), &nrot);
        benchmark::DoNotOptimize(evec.data());
    }
}

// ---- LAPACK (reference or OpenBLAS) ----

void lapack_factor(benchmark::State& state, const Lapack& lp, int n) {
    const Vec a0 = kavrel_bench::general_matrix(n, 1);
    Vec a(a0.size());
    std::vector<int> piv(n);
    int info;
    for (auto _ : state) {
        std::copy(a0.begin(), a0.end(), a.begin());
        lp.getrf(&n, &n, a.data(), &n, piv.data(), &info);
        benchmark::DoNotOptimize(a.data());
    }
}

void lapack_solve(benchmark::State& state, const Lapack& lp, int n) {
    const Vec a0 = kavrel_bench::general_matrix(n, 1), b0 = kavrel_bench::general_matrix(n, 2);
    Vec a(a0.size()), b(n);
    std::vector<int> piv(n);
    const int one = 1;
    int info;
    for (auto _ : state) {
        std::copy(a0.begin(), a0.end(), a.begin());
        std::copy(b0.begin(), b0.begin() + n, b.begin());
        lp.getrf(&n, &n, a.data(), &n, piv.data(), &info);
        // "N" solves with the matrix itself rather than its transpose. The final 1 is the hidden
        // length that Fortran compilers expect for a character argument; it has to match the
        // one-letter string.
        lp.getrs("N", &n, &one, a.data(), &n, piv.data(), b.data(), &n, &info, 1);
        benchmark::DoNotOptimize(b.data());
    }
}

void lapack_backsolve(benchmark::State& state, const Lapack& lp, int n) {
    Vec a = kavrel_bench::general_matrix(n, 1);
    const Vec b0 = kavrel_bench::general_matrix(n, 2);
    Vec b(n);
    std::vector<int> piv(n);
    const int one = 1;
    int info;
    // getrs needs the factors and pivots that getrf leaves in a and piv, so this call must precede
    // the loop; it is not timed.
    lp.getrf(&n, &n, a.data(), &n, piv.data(), &info);
    for (auto _ : state) {
        std::copy(b0.begin(), b0.begin() + n, b.begin());
        lp.getrs("N", &n, &one, a.data(), &n, piv.data(), b.data(), &n, &info, 1);
        benchmark::DoNotOptimize(b.data());
    }
}

void lapack_inverse(benchmark::State& state, const Lapack& lp, int n) {
    const Vec a0 = kavrel_bench::general_matrix(n, 1);
    Vec a(a0.size());
    std::vector<int> piv(n);
    int info, lwork = -1;
    double query;
    // With lwork = -1 getri computes nothing and only reports its preferred workspace size in the
    // first element of the work array, here query. It depends on n, so a need not hold a
    // factorization yet.
    lp.getri(&n, a.data(), &n, piv.data(), &query, &lwork, &info);
    // The size arrives as a double: 640.0 becomes lwork = 640. The lower bound of 1 keeps the
    // workspace from being empty.
    lwork = std::max(1, static_cast<int>(query));
    Vec work(lwork);
    for (auto _ : state) {
        std::copy(a0.begin(), a0.end(), a.begin());
        lp.getrf(&n, &n, a.data(), &n, piv.data(), &info);
        // getri inverts from the LU factors and overwrites them with the inverse, so getrf has to
        // run before it in each iteration, on a fresh copy of the matrix.
        lp.getri(&n, a.data(), &n, piv.data(), work.data(), &lwork, &info);
        benchmark::DoNotOptimize(a.data());
    }
}

void lapack_eigen(benchmark::State& state, const Lapack& lp, int n) {
    const Vec a0 = kavrel_bench::spd_matrix(n, 3);
    Vec a(a0), w(n);
    int info, lwork = -1;
    double query;
    // The same kind of size query for syev. "V" asks for eigenvectors too, and "U" says that the
    // upper triangle is the one to read; the two final ones are the hidden lengths of these
    // strings. The query must use the same options as the real call, as the workspace may depend
    // on them.
    lp.syev("V", "U", &n, a.data(), &n, w.data(), &query, &lwork, &info, 1, 1);
    lwork = std::max(1, static_cast<int>(query));
    Vec work(lwork);
    for (auto _ : state) {
        std::copy(a0.begin(), a0.end(), a.begin());
        // Replaces the matrix by its eigenvectors and fills w with the eigenvalues in ascending
        // order, which is why a is restored at the top of the loop.
        lp.syev("V", "U", &n, a.data(), &n, w.data(), work.data(), &lwork, &info, 1, 1);
        benchmark::DoNotOptimize(a.data());
    }
}

// ---- Eigen: MatrixType is Eigen::MatrixXd (dynamic) or a fixed-size matrix ----

template <class MatrixType>
MatrixType eigen_input(const Vec& a, int n) {
    // A dynamic matrix gets its size here; for a fixed one n must equal the compile-time order.
    // The values are then copied through a column-major view, the same layout that LAPACK reads,
    // so the result does not refer to the vector afterwards.
    MatrixType m(n, n);
    m = Eigen::Map<const Eigen::MatrixXd>(a.data(), n, n);
    return m;
}

template <class MatrixType>
void eigen_factor(benchmark::State& state, int n) {
    const MatrixType a0 = eigen_input<MatrixType>(kavrel_bench::general_matrix(n, 1), n);
    // Sizing the solver beforehand keeps the allocation for dynamic matrices out of the loop.
    Eigen::PartialPivLU<MatrixType> lu(n);
    for (auto _ : state) {
        // compute copies a0 into the solver's own storage and factors it there. That copy stands
        // for the explicit std::copy of the other implementations, so a0 can stay const.
        lu.compute(a0);
        benchmark::DoNotOptimize(lu.matrixLU().data());
    }
}

template <class MatrixType>
void eigen_solve(benchmark::State& state, int n) {
    using VectorType = Eigen::Matrix<double, MatrixType::RowsAtCompileTime, 1>;
    const MatrixType a0 = eigen_input<MatrixType>(kavrel_bench::general_matrix(n, 1), n);
    // The vector returned by general_matrix lives only to the end of this statement. Declaring b
    // as a concrete VectorType copies the numbers in time; with auto it would remain a view of
    // freed memory.
    const VectorType b = Eigen::Map<const Eigen::VectorXd>(kavrel_bench::general_matrix(n, 2).data(), n);
    Eigen::PartialPivLU<MatrixType> lu(n);
    VectorType x(n);
    for (auto _ : state) {
        lu.compute(a0);
        // solve returns an expression, and the assignment to x is what carries it out. Without it
        // nothing would be measured beyond the factorization.
        x = lu.solve(b);
        benchmark::DoNotOptimize(x.data());
    }
}

template <class MatrixType>
void eigen_backsolve(benchmark::State& state, int n) {
    using VectorType = Eigen::Matrix<double, MatrixType::RowsAtCompileTime, 1>;
    const MatrixType a0 = eigen_input<MatrixType>(kavrel_bench::general_matrix(n, 1), n);
    const VectorType b = Eigen::Map<const Eigen::VectorXd>(kavrel_bench::general_matrix(n, 2).data(), n);
    // This constructor factors at once, before the timing, so the loop below holds only the
    // solves; b is not overwritten and needs no restoring.
    Eigen::PartialPivLU<MatrixType> lu(a0);
    VectorType x(n);
    for (auto _ : state) {
        x = lu.solve(b);
        benchmark::DoNotOptimize(x.data());
    }
}

template <class MatrixType>
void eigen_inverse(benchmark::State& state, int n) {
    const MatrixType a0 = eigen_input<MatrixType>(kavrel_bench::general_matrix(n, 1), n);
    Eigen::PartialPivLU<MatrixType> lu(n);
    MatrixType inv(n, n);
    for (auto _ : state) {
        lu.compute(a0);
        // Also evaluated on assignment, into a matrix allocated before the loop.
        inv = lu.inverse();
        benchmark::DoNotOptimize(inv.data());
    }
}

template <class MatrixType>
void eigen_eigen(benchmark::State& state, int n) {
    const MatrixType a0 = eigen_input<MatrixType>(kavrel_bench::spd_matrix(n, 3), n);
    Eigen::SelfAdjointEigenSolver<MatrixType> es(n);
    for (auto _ : state) {
        // Uses the iterative algorithm at every order; Eigen's closed formulas for orders 2 and 3
        // are reached only through computeDirect. It reads the lower triangle where the syev calls
        // read the upper one, which makes no difference for a symmetric matrix.
        es.compute(a0, Eigen::ComputeEigenvectors);
        benchmark::DoNotOptimize(es.eigenvectors().data());
    }
}

// With the order known at compile time, Eigen stores the elements inside the object and can unroll
// its loops, which is what sets eigen_fixed apart from eigen_dynamic.
template <int N>
using Fixed = Eigen::Matrix<double, N, N>;

// Builds names such as lu_solve/openblas/16, so a filter can pick an operation, an implementation
// or an order.
std::string name(const char* op, const char* impl, int n) {
    return std::string(op) + "/" + impl + "/" + std::to_string(n);
}

// Registers the fixed-size versions for one order; the flags choose the four LU operations and the
// eigen-decomposition independently.
template <int N>
void register_fixed(bool lu_order, bool eigen_order) {
    if (lu_order) {
        benchmark::RegisterBenchmark(name("lu_factor", "eigen_fixed", N).c_str(), eigen_factor<Fixed<N>>, N);
        benchmark::RegisterBenchmark(name("lu_solve", "eigen_fixed", N).c_str(), eigen_solve<Fixed<N>>, N);
        benchmark::RegisterBenchmark(name("lu_backsolve", "eigen_fixed", N).c_str(), eigen_backsolve<Fixed<N>>, N);
        benchmark::RegisterBenchmark(name("lu_inverse", "eigen_fixed", N).c_str(), eigen_inverse<Fixed<N>>, N);
    }
    if (eigen_order)
        benchmark::RegisterBenchmark(name("eigen_sym", "eigen_fixed", N).c_str(), eigen_eigen<Fixed<N>>, N);
}

// Runs during static initialisation, so all benchmarks are registered before main starts them; the
// value itself serves no other purpose.
const bool kRegistered = [] {
    using benchmark::RegisterBenchmark;
    const Lapack& ref = kavrel_bench::reference_lapack();
    for (int n : kLuOrders) {
        RegisterBenchmark(name("lu_factor", "kavrel", n).c_str(), kavrel_factor, n);
        // n is captured by value because the loop variable no longer exists when the benchmark
        // runs.
        RegisterBenchmark(name("lu_factor", "lapack_ref", n).c_str(), [n, &ref](benchmark::State& s) { lapack_factor(s, ref, n); });
        // openblas_lapack() is called inside the lambda, so only when this benchmark runs;
        // registering it, or filtering it out, does not touch that library. The reference table
        // was already obtained above.
        RegisterBenchmark(name("lu_factor", "openblas", n).c_str(), [n](benchmark::State& s) { lapack_factor(s, kavrel_bench::openblas_lapack(), n); });
        RegisterBenchmark(name("lu_factor", "eigen_dynamic", n).c_str(), eigen_factor<Eigen::MatrixXd>, n);

        RegisterBenchmark(name("lu_solve", "kavrel", n).c_str(), kavrel_solve, n);
        RegisterBenchmark(name("lu_solve", "lapack_ref", n).c_str(), [n, &ref](benchmark::State& s) { lapack_solve(s, ref, n); });
        RegisterBenchmark(name("lu_solve", "openblas", n).c_str(), [n](benchmark::State& s) { lapack_solve(s, kavrel_bench::openblas_lapack(), n); });
        RegisterBenchmark(name("lu_solve", "eigen_dynamic", n).c_str(), eigen_solve<Eigen::MatrixXd>, n);

        RegisterBenchmark(name("lu_backsolve", "kavrel", n).c_str(), kavrel_backsolve, n);
        RegisterBenchmark(name("lu_backsolve", "lapack_ref", n).c_str(), [n, &ref](benchmark::State& s) { lapack_backsolve(s, ref, n); });
        RegisterBenchmark(name("lu_backsolve", "openblas", n).c_str(), [n](benchmark::State& s) { lapack_backsolve(s, kavrel_bench::openblas_lapack(), n); });
        RegisterBenchmark(name("lu_backsolve", "eigen_dynamic", n).c_str(), eigen_backsolve<Eigen::MatrixXd>, n);

        RegisterBenchmark(name("lu_inverse", "kavrel", n).c_str(), kavrel_inverse, n);
        RegisterBenchmark(name("lu_inverse", "lapack_ref", n).c_str(), [n, &ref](benchmark::State& s) { lapack_inverse(s, ref, n); });
        RegisterBenchmark(name("lu_inverse", "openblas", n).c_str(), [n](benchmark::State& s) { lapack_inverse(s, kavrel_bench::openblas_lapack(), n); });
        RegisterBenchmark(name("lu_inverse", "eigen_dynamic", n).c_str(), eigen_inverse<Eigen::MatrixXd>, n);
    }
    // The same pattern for the eigen-decomposition, with its own list of orders, which adds 6 to
    // those of the LU benchmarks.
    for (int n : kEigenOrders) {
        RegisterBenchmark(name("eigen_sym", "kavrel", n).c_str(), kavrel_eigen, n);
        RegisterBenchmark(name("eigen_sym", "lapack_ref", n).c_str(), [n, &ref](benchmark::State& s) { lapack_eigen(s, ref, n); });
        RegisterBenchmark(name("eigen_sym", "openblas", n).c_str(), [n](benchmark::State& s) { lapack_eigen(s, kavrel_bench::openblas_lapack(), n); });
        RegisterBenchmark(name("eigen_sym", "eigen_dynamic", n).c_str(), eigen_eigen<Eigen::MatrixXd>, n);
    }
    // These calls stand outside the loops because a template argument cannot come from a loop
    // variable. The second flag is false at orders 4 and 8, so eigen_sym has no eigen_fixed entry
    // there, and orders 6, 50 and 200 have no fixed-size entry at all.
    register_fixed<2>(true, true);
    register_fixed<3>(true, true);
    register_fixed<4>(true, false);
    register_fixed<5>(true, true);
    register_fixed<8>(true, false);
    register_fixed<10>(true, true);
    register_fixed<16>(true, true);
    return true;
}();

}  // namespace
