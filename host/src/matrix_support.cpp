/*
 * Formats numbers for messages and provides the plain checks and products on column-major
 * matrices. The matrix check runs from cheap to costly, ending in a Cholesky factorization, and
 * reports the first problem as a phrase.
 */
#include "matrix_support.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <vector>

namespace kavrel::host::detail {
namespace {
constexpr double kSymmetryTolerance = 1e-10;
}  // namespace

std::string str(double x) {
    std::ostringstream out;
    out.precision(17);
    out << x;
    return out.str();
}

std::string fmt_short(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3g", x);
    return buf;
}

bool is_positive_definite(const double* a, int n) {
    // The factorization overwrites its input, so it works on a copy.
    std::vector<double> l(a, a + sz(static_cast<long long>(n) * n));
    return cholesky_in_place(l.data(), n);
}

std::string matrix_problem(const double* a, int r) {
    // Finiteness comes first because a NaN would pass the symmetry comparison below.
    for (int i = 0; i < r * r; ++i)
        if (!std::isfinite(a[i])) return "has a value that is not finite";
    for (int c = 0; c < r; ++c)
        for (int i = c + 1; i < r; ++i) {
            const double u = a[i + c * r], w = a[c + i * r];
            // Relative to the larger entry: 1000 against 1000.00000005 passes, as 5e-8 is under
            // 1e-7. This must precede the Cholesky test, which never reads the upper triangle.
            if (std::fabs(u - w) > kSymmetryTolerance * std::max(std::fabs(u), std::fabs(w))) {
                std::ostringstream msg;
                msg.precision(17);
                msg << "is not symmetric (entry (" << i + 1 << "," << c + 1 << ") = " << u
                    << " but (" << c + 1 << "," << i + 1 << ") = " << w << ")";
                return msg.str();
            }
        }
    if (!is_positive_definite(a, r)) return "is not positive definite";
    return {};
}

// x is no longer read once tmp is filled, so out may be x, but it must not overlap root or tmp.
void sandwich(const double* root, const double* x, int r, double* out, double* tmp) {
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = 0.0;
            for (int k = 0; k < r; ++k) s += root[i + k * r] * x[k + c * r];
            tmp[i + c * r] = s;
        }
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = 0.0;
            for (int k = 0; k < r; ++k) s += tmp[i + k * r] * root[k + c * r];
            out[i + c * r] = s;
        }
}

}  // namespace kavrel::host::detail
