// Eigenvalues and eigenvectors of a real symmetric matrix by the cyclic Jacobi method with
// threshold sweeps, and the symmetric square root V diag(sqrt(lambda)) V' built on it.
//
// Each sweep visits the strict upper triangle row by row. During the first three sweeps only
// elements above a threshold 0.2*sm/n^2 (sm the sum of the off-diagonal magnitudes) are
// rotated, so that large elements go first; from the fifth sweep on, an element negligible
// against both of its diagonal entries is set to zero without a rotation. The diagonal is
// tracked in eval during a sweep and recomputed at its end from the diagonal at the start of
// the sweep plus the summed changes, which limits the build-up of rounding error. The rotation
// is applied in the stable form x <- x - s*(y + x*tau), y <- y + s*(x - y*tau), with
// tau = s/(1 + c). At most 50 sweeps are made; nothing reports reaching that limit.
//
// Only the diagonal and the strict upper triangle of a are read; the lower triangle is never
// touched, and the diagonal of a is left as it was (the eigenvalues go to eval).
#include "linalg/jacobi.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "kavrel/kavrel.h"

namespace kavrel::linalg {

namespace {

constexpr int kMaxSweeps = 50;
// 0.2 as a single-precision constant, widened: the threshold factor of the first sweeps.
constexpr double kThresholdFactor = static_cast<double>(0.2f);
static_assert(kThresholdFactor == 0.20000000298023224);
constexpr int kThresholdSweeps = 3;       // sweeps that use the threshold
constexpr int kNegligibleAfterSweep = 4;  // later sweeps drop negligible elements
constexpr double kNegligibleFactor = 100.0;

// Orders up to this size keep their two diagonal tables on the stack; larger orders take one
// heap buffer of 2n entries instead of overrunning fixed tables.
constexpr int kStackOrder = KAVREL_MAX_STACK_ORDER;

// Rotates the pair (x, y) by the angle whose sine is s, with tau = s/(1 + c).
inline void rotate(double& x, double& y, double s, double tau) {
    const double old_x = x;
    const double old_y = y;
    x = old_x - s * (old_y + old_x * tau);
    y = old_y + s * (old_x - old_y * tau);
}

// The sweeps themselves. sweep_start(p) holds the diagonal at the start of the current sweep,
// change(p) the sum of the rotations' corrections to it during the sweep.
int jacobi_sweeps(Matrix a, int n, double* eval_data, Matrix v, double* sweep_start_data,
                  double* change_data) {
    Vector d(eval_data);
    Vector sweep_start(sweep_start_data);
    Vector change(change_data);

    for (Index j = 1; j <= n; ++j) {
        for (Index i = 1; i <= n; ++i) v(i, j) = 0.0;
        v(j, j) = 1.0;
    }
    for (Index p = 1; p <= n; ++p) {
        d(p) = a(p, p);
        sweep_start(p) = a(p, p);
        change(p) = 0.0;
    }
    int nrot = 0;

    // n^2 as an integer; 64-bit so that no order can overflow it.
    const double order_squared = static_cast<double>(std::int64_t{n} * std::int64_t{n});

    for (int sweep = 1; sweep <= kMaxSweeps; ++sweep) {
        if (n <= 1) return nrot;

        double sm = 0.0;
        for (Index p = 1; p < n; ++p) {
            for (Index q = p + 1; q <= n; ++q) sm += std::fabs(a(p, q));
        }
        if (sm == 0.0) return nrot;

        const double tresh =
            sweep <= kThresholdSweeps ? kThresholdFactor * sm / order_squared : 0.0;

        for (Index p = 1; p < n; ++p) {
            for (Index q = p + 1; q <= n; ++q) {
                const double g = kNegligibleFactor * std::fabs(a(p, q));
                if (sweep > kNegligibleAfterSweep && std::fabs(d(p)) + g == std::fabs(d(p)) &&
                    std::fabs(d(q)) + g == std::fabs(d(q))) {
                    a(p, q) = 0.0;
                    continue;
                }
                if (!(std::fabs(a(p, q)) > tresh)) continue;  // also skips a NaN element

                double h = d(q) - d(p);
                double t;
                if (std::fabs(h) + g == std::fabs(h)) {
                    t = a(p, q) / h;
                } else {
                    const double theta = 0.5 * h / a(p, q);
                    t = 1.0 / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                    if (theta < 0.0) t = -t;
                }
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                const double tau = s / (1.0 + c);
                h = t * a(p, q);
                change(p) -= h;
                change(q) += h;
                d(p) -= h;
                d(q) += h;
                a(p, q) = 0.0;

                for (Index j = 1; j < p; ++j) rotate(a(j, p), a(j, q), s, tau);
                for (Index j = p + 1; j < q; ++j) rotate(a(p, j), a(j, q), s, tau);
                for (Index j = q + 1; j <= n; ++j) rotate(a(p, j), a(q, j), s, tau);
                for (Index j = 1; j <= n; ++j) rotate(v(j, p), v(j, q), s, tau);
                // Saturates rather than overflow: only orders in the thousands could get there.
                if (nrot < std::numeric_limits<int>::max()) ++nrot;
            }
        }

        for (Index p = 1; p <= n; ++p) {
            sweep_start(p) += change(p);
            d(p) = sweep_start(p);
            change(p) = 0.0;
        }
    }
    return nrot;
}

}  // namespace

int jacobi_eigen(Matrix a, int n, double* eval, Matrix evec) {
    if (n <= kStackOrder) {
        double sweep_start[kStackOrder];
        double change[kStackOrder];
        return jacobi_sweeps(a, n, eval, evec, sweep_start, change);
    }
    const std::size_t entries = static_cast<std::size_t>(n);
    const auto tables = std::make_unique_for_overwrite<double[]>(2 * entries);
    return jacobi_sweeps(a, n, eval, evec, tables.get(), tables.get() + entries);
}

void symmetric_sqrt(double* a_data, int n, double* eval_data, double* evec_data,
                    double* work_data) {
    const Matrix a(a_data, n);
    const Matrix v(evec_data, n);
    const Matrix work(work_data, n);
    const Vector eval(eval_data);

    jacobi_eigen(a, n, eval_data, v);
    if (n < 1) return;

    // a = diag(sqrt(eval)), with no test of the sign: a negative eigenvalue gives a NaN.
    for (Index j = 1; j <= n; ++j) {
        for (Index i = 1; i <= n; ++i) a(i, j) = 0.0;
    }
    for (Index i = 1; i <= n; ++i) a(i, i) = std::sqrt(eval(i));

    // work = V*a as a full product from zero. While every entry of V is finite, the terms with
    // the off-diagonal zeros of a are signed zeros that leave the sum at +0 until the diagonal
    // term, and then unchanged, so each sum equals 0 + v(j, k)*a(k, k) exactly. A non-finite
    // entry of V turns its zero products into NaNs, so that case takes the full sums.
    bool v_finite = true;
    for (Index k = 1; k <= n && v_finite; ++k) {
        for (Index j = 1; j <= n; ++j) v_finite = v_finite && std::isfinite(v(j, k));
    }
    if (v_finite) {
        for (Index k = 1; k <= n; ++k) {
            const double root = a(k, k);
            for (Index j = 1; j <= n; ++j) work(j, k) = 0.0 + v(j, k) * root;
        }
    } else {
        for (Index k = 1; k <= n; ++k) {
            for (Index j = 1; j <= n; ++j) work(j, k) = 0.0;
            for (Index m = 1; m <= n; ++m) {
                const double a_mk = a(m, k);
                for (Index j = 1; j <= n; ++j) work(j, k) += v(j, m) * a_mk;
            }
        }
    }

    // evec = V' in place.
    for (Index i = 1; i <= n; ++i) {
        for (Index j = 1; j < i; ++j) std::swap(v(i, j), v(j, i));
    }

    // a = work*V'. Each a(j, k) is summed from zero in increasing m; the loops run column-wise
    // so that the innermost one has unit stride.
    for (Index k = 1; k <= n; ++k) {
        for (Index j = 1; j <= n; ++j) a(j, k) = 0.0;
        for (Index m = 1; m <= n; ++m) {
            const double vt_mk = v(m, k);
            for (Index j = 1; j <= n; ++j) a(j, k) += work(j, m) * vt_mk;
        }
    }
}

}  // namespace kavrel::linalg

using namespace kavrel;

extern "C" {

void jacobid_(double* a, const int* n, const int* ld, double* eval, double* evec, int* nrot) {
    const Index lead = *ld;
    *nrot = linalg::jacobi_eigen(Matrix(a, lead), *n, eval, Matrix(evec, lead));
}

void rtmat_(double* a, const int* n, double* eval, double* evec, double* work) {
    linalg::symmetric_sqrt(a, *n, eval, evec, work);
}

}  // extern "C"
