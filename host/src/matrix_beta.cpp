// The matrix Beta family of W (matrix_beta.hpp): draws by two Bartlett factors, densities by
// Cholesky factorizations.
#include "matrix_beta.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "kavrel/kavrel.h"
#include "linalg/lu_kernels.hpp"
#include "matrix_support.hpp"

namespace kavrel::host {

namespace {

constexpr double kLogPi = 1.1447298858494002;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

double log_multivariate_gamma(int r, double x) {
    double s = 0.25 * r * (r - 1) * kLogPi;
    for (int i = 0; i < r; ++i) s += std::lgamma(x - 0.5 * i);
    return s;
}

// Gamma(shape, 1) by Marsaglia and Tsang (2000), from the library's polar normals and
// uniforms; shape < 1 by Gamma(shape + 1) U^(1/shape).
double gamma_deviate(double shape, int* seed) {
    if (shape < 1.0) {
        const double g = gamma_deviate(shape + 1.0, seed);
        return g * std::exp(std::log(ran2_(seed)) / shape);
    }
    const double d = shape - 1.0 / 3.0, c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
        const double x = gasdev_(seed);
        double v = 1.0 + c * x;
        if (v <= 0.0) continue;
        v = v * v * v;
        const double u = ran2_(seed);
        if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) return d * v;
    }
}

// Lower-triangular Bartlett factor of Wishart_r(df, I) into t (r x r, column-major; the strict
// upper triangle zero): t(i, i)^2 ~ chi-square(df - i), i = 0..r-1, t(i, k) ~ N(0, 1), k < i.
// Row by row: the normals of the row, then its chi-square.
void bartlett_factor(int r, double df, int* seed, double* t) {
    for (int i = 0; i < r; ++i) {
        for (int k = 0; k < i; ++k) t[i + k * r] = gasdev_(seed);
        t[i + i * r] = std::sqrt(2.0 * gamma_deviate(0.5 * (df - i), seed));
        for (int k = i + 1; k < r; ++k) t[i + k * r] = 0.0;
    }
}

// 2 sum log of the diagonal of a Cholesky factor (lower, in place in a), or -inf when a is not
// positive definite to rounding. The log determinant of a.
double log_det_spd(double* a, int r) {
    if (!detail::cholesky_in_place(a, r)) return kNegInf;
    double s = 0.0;
    for (int i = 0; i < r; ++i) s += std::log(a[i + i * r]);
    return 2.0 * s;
}

// inverse_from_factor (below) into the lower triangle of inv only, at a fixed order N (0: order
// r): the same operations in the same order, unrolled where N is known.
template <int N>
void lower_inverse_from_factor(double* l, int order, double* inv) {
    const int r = N > 0 ? N : order;
    for (int j = 0; j < r; ++j) {
        l[j + j * r] = 1.0 / l[j + j * r];
        for (int i = j + 1; i < r; ++i) {
            double s = 0.0;
            for (int k = j; k < i; ++k) s -= l[i + k * r] * l[k + j * r];
            l[i + j * r] = s / l[i + i * r];
        }
    }
    for (int j = 0; j < r; ++j)
        for (int i = j; i < r; ++i) {
            double s = 0.0;
            for (int k = i; k < r; ++k) s += l[k + i * r] * l[k + j * r];
            inv[i + j * r] = s;
        }
}

// Given the Cholesky factor L of a symmetric positive definite matrix (lower triangle of l),
// writes its inverse L^-T L^-1 into inv (both triangles); l is overwritten by L^-1 (lower),
// column by column from the top, each entry used before it is replaced.
void inverse_from_factor(double* l, int r, double* inv) {
    lower_inverse_from_factor<0>(l, r, inv);
    for (int j = 0; j < r; ++j)
        for (int i = j + 1; i < r; ++i) inv[j + i * r] = inv[i + j * r];
}

// The fit's pass over its draws at a scale S (r x r): sum_m w_m (A~_m + S)^-1 into sum_inv
// (both triangles; the lower one summed, then mirrored: the inverses are exactly symmetric)
// and sum_m w_m log|A~_m + S| into *e_log_as; false, stopping there, at the first A~_m + S
// that is not positive definite. atil: count r x r matrices, w: count weights; f and inv are
// r x r scratch. The operations of inverse_spd and inverse_from_factor in their order.
template <int N>
bool weighted_inverse_pass(const double* atil, const double* w, std::size_t count, const double* scale,
                           int order, double* sum_inv, double* e_log_as, double* f, double* inv) {
    const int r = N > 0 ? N : order;
    const std::size_t rr = std::size_t(r) * r;
    std::fill(sum_inv, sum_inv + rr, 0.0);
    *e_log_as = 0.0;
    for (std::size_t m = 0; m < count; ++m) {
        for (std::size_t i = 0; i < rr; ++i) f[i] = atil[m * rr + i] + scale[i];
        if (!detail::cholesky_in_place<N>(f, r)) return false;
        double ld = 0.0;
        for (int i = 0; i < r; ++i) ld += std::log(f[i + i * r]);
        ld = 2.0 * ld;
        lower_inverse_from_factor<N>(f, r, inv);
        for (int j = 0; j < r; ++j)
            for (int i = j; i < r; ++i) sum_inv[i + j * r] += w[m] * inv[i + j * r];
        *e_log_as += w[m] * ld;
    }
    for (int j = 0; j < r; ++j)
        for (int i = j + 1; i < r; ++i) sum_inv[j + i * r] = sum_inv[i + j * r];
    return true;
}

// digamma and trigamma for x > 0: the recurrence up to x >= 8, then the asymptotic series.
// NaN for x <= 0 or not finite.
double digamma(double x) {
    if (!(x > 0.0 && x < 1e300)) return std::numeric_limits<double>::quiet_NaN();
    double acc = 0.0;
    while (x < 8.0) {
        acc -= 1.0 / x;
        x += 1.0;
    }
    const double f = 1.0 / (x * x);
    return acc + std::log(x) - 0.5 / x -
           f * (1.0 / 12 - f * (1.0 / 120 - f * (1.0 / 252 - f * (1.0 / 240 - f / 132))));
}

double trigamma(double x) {
    if (!(x > 0.0 && x < 1e300)) return std::numeric_limits<double>::quiet_NaN();
    double acc = 0.0;
    while (x < 8.0) {
        acc += 1.0 / (x * x);
        x += 1.0;
    }
    const double f = 1.0 / (x * x);
    return acc + 1.0 / x + 0.5 * f +
           (1.0 / x) * f * (1.0 / 6 - f * (1.0 / 30 - f * (1.0 / 42 - f / 30)));
}

double multi_digamma(int r, double x) {
    double s = 0.0;
    for (int i = 0; i < r; ++i) s += digamma(x - 0.5 * i);
    return s;
}

double multi_trigamma(int r, double x) {
    double s = 0.0;
    for (int i = 0; i < r; ++i) s += trigamma(x - 0.5 * i);
    return s;
}

// Inverse of a symmetric positive definite matrix (both triangles) and its log determinant;
// false when a Cholesky factorization fails. f is r x r scratch.
bool inverse_spd(const double* a, int r, double* inv, double* f, double* log_det) {
    std::copy(a, a + std::size_t(r) * r, f);
    if (!detail::cholesky_in_place(f, r)) return false;
    double ld = 0.0;
    for (int i = 0; i < r; ++i) ld += std::log(f[i + i * r]);
    *log_det = 2.0 * ld;
    inverse_from_factor(f, r, inv);
    return true;
}

// f(A) = V diag(g(lambda)) V' for a symmetric r x r A (jacobid_).
template <class G>
std::vector<double> spectral(const std::vector<double>& a, int r, G g) {
    std::vector<double> work = a, val(r), vec(std::size_t(r) * r);
    int nrot = 0;
    jacobid_(work.data(), &r, &r, val.data(), vec.data(), &nrot);
    // The lower triangle, mirrored: exactly symmetric, as MatrixBeta requires of a scale.
    std::vector<double> out(std::size_t(r) * r, 0.0);
    for (int k = 0; k < r; ++k) {
        const double gk = g(val[k]);
        for (int j = 0; j < r; ++j)
            for (int i = j; i < r; ++i) out[i + j * r] += vec[i + k * r] * gk * vec[j + k * r];
    }
    for (int j = 0; j < r; ++j)
        for (int i = j + 1; i < r; ++i) out[j + i * r] = out[i + j * r];
    return out;
}

// A with its eigenvalues raised to max(share of the largest, abs_floor).
std::vector<double> floor_eigenvalues(const std::vector<double>& a, int r, double share,
                                      double abs_floor) {
    double top = 0.0;
    spectral(a, r, [&top](double x) {
        top = std::max(top, x);
        return x;
    });
    const double fl = std::max(abs_floor, share * top);
    return spectral(a, r, [fl](double x) { return std::max(x, fl); });
}

void symmetrize(std::vector<double>& a, int r) {
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < j; ++i) a[i + j * r] = a[j + i * r] = 0.5 * (a[i + j * r] + a[j + i * r]);
}

}  // namespace

MatrixBetaParams matrix_beta_at_mode(const Dimensions& dims, double nu,
                                     const std::vector<double>& mode_bgvar_std, bool flat) {
    const int r = dims.nresp;
    if (mode_bgvar_std.size() != std::size_t(r) * r)
        throw std::invalid_argument("matrix_beta_at_mode: the mode must be r x r");
    const double a_cap = dims.ngroup - dims.ncov + nu;
    MatrixBetaParams p{std::max(a_cap - 1.0, r + 1.5), flat ? r + 1.0 : 10.0 * a_cap, {}};
    p.scale = floor_eigenvalues(mode_bgvar_std, r, 0.05,
                                1.0 / std::sqrt(double(dims.ngroup - dims.ncov)));
    for (double& x : p.scale) x *= (p.a - r - 1.0) / p.b;
    return p;
}

MatrixBetaParams matrix_beta_moment_fit(int r, const double* draws, const double* weight, int n,
                                        double a_cap, bool with_scale) {
    const std::size_t rr = std::size_t(r) * r;
    double total = 0.0;
    for (int m = 0; m < n; ++m)
        if (weight[m] > 0.0) total += weight[m];
    if (!(total > 0.0)) throw std::invalid_argument("matrix_beta_moment_fit: no weighted draw");
    std::vector<double> scale, root_inv;
    if (with_scale) {
        std::vector<double> mean_w(rr, 0.0);
        for (int m = 0; m < n; ++m)
            if (weight[m] > 0.0)
                for (std::size_t i = 0; i < rr; ++i) mean_w[i] += weight[m] / total * draws[m * rr + i];
        symmetrize(mean_w, r);
        scale = spectral(mean_w, r, [](double x) { return 1.0 / x - 1.0; });
        scale = floor_eigenvalues(scale, r, 0.05, 1e-3);
        root_inv = spectral(scale, r, [](double x) { return 1.0 / std::sqrt(x); });
    }
    std::vector<double> a(rr), t(rr), w0(rr), f(rr);
    double m1 = 0.0, m2 = 0.0, ld;
    for (int m = 0; m < n; ++m) {
        if (!(weight[m] > 0.0)) continue;
        const double* w = draws + m * rr;
        if (with_scale) {
            // A~ = W^-1 - I, A0 = S0^-1/2 A~ S0^-1/2, W0 = (I + A0)^-1.
            if (!inverse_spd(w, r, a.data(), f.data(), &ld)) continue;
            for (int i = 0; i < r; ++i) a[i + i * r] -= 1.0;
            detail::sandwich(root_inv.data(), a.data(), r, t.data(), w0.data());
            for (int i = 0; i < r; ++i) t[i + i * r] += 1.0;
            symmetrize(t, r);
            if (!inverse_spd(t.data(), r, w0.data(), f.data(), &ld)) continue;
        } else {
            std::copy(w, w + rr, w0.begin());
        }
        double tr = 0.0, tr2 = 0.0;
        for (int i = 0; i < r; ++i) tr += w0[i + i * r];
        for (std::size_t i = 0; i < rr; ++i) tr2 += w0[i] * w0[i];
        m1 += weight[m] / total * tr / r;
        m2 += weight[m] / total * tr2 / r;
    }
    m1 = std::clamp(m1, 1e-6, 1 - 1e-6);
    m2 = std::clamp(m2, m1 * m1 * (1 + 1e-9), m1 * (1 - 1e-9));
    MatrixBetaParams p = match_matrix_beta_moments(r, m1, m2);
    p.a = std::min(p.a, a_cap);
    p.scale = scale;
    return p;
}

MatrixBetaParams matrix_beta_candidate(const Dimensions& dims, double nu, const double* draws,
                                       const double* weight, int n, double b_cap) {
    const int r = dims.nresp;
    const double a_cap = dims.ngroup - dims.ncov + nu;
    return fit_matrix_beta(r, draws, weight, n, a_cap,
                           matrix_beta_moment_fit(r, draws, weight, n, a_cap, true), 300, b_cap);
}

MatrixBetaParams fit_matrix_beta(int r, const double* draws, const double* weight, int n,
                                 double a_cap, const MatrixBetaParams& start, int rounds, double b_cap) {
    const std::size_t rr = std::size_t(r) * r;
    // A~_m = W_m^-1 - I and log|A~_m| of the usable draws, with their normalised weights.
    std::vector<double> atil, w, log_det_a;
    std::vector<double> inv(rr), f(rr), tmp(rr);
    double total = 0.0;
    for (int m = 0; m < n; ++m) {
        if (!(weight[m] > 0.0)) continue;
        double ld;
        if (!inverse_spd(draws + m * rr, r, inv.data(), f.data(), &ld)) continue;
        for (int i = 0; i < r; ++i) inv[i + i * r] -= 1.0;
        if (!inverse_spd(inv.data(), r, tmp.data(), f.data(), &ld) || !std::isfinite(ld)) continue;
        atil.insert(atil.end(), inv.begin(), inv.end());
        w.push_back(weight[m]);
        log_det_a.push_back(ld);
        total += weight[m];
    }
    if (w.empty()) throw std::invalid_argument("fit_matrix_beta: no usable weighted draw");
    for (double& x : w) x /= total;
    const double lo = r - 0.5;
    double e_log_a = 0.0;
    for (std::size_t m = 0; m < w.size(); ++m) e_log_a += w[m] * log_det_a[m];
    std::vector<double> sum_inv(rr), as(rr);

    // E_w (A~ + S)^-1 into sum_inv and E_w log|A~ + S|; false when some A~ + S is not
    // positive definite (an extrapolated S). Each round and each likelihood ask for a pass at
    // their S, and a SQUAREM step asks again for two of the last three: those are kept
    // (matched bit for bit), and a kept pass is the pass itself.
    struct KeptPass {
        std::vector<double> scale, sum_inv;
        double e_log_as;
        bool ok;
    };
    std::vector<KeptPass> kept;
    std::size_t oldest = 0;
    constexpr std::size_t kKeptPasses = 3;
    auto expectations = [&](const std::vector<double>& scale, double* e_log_as) {
        for (const KeptPass& k : kept)
            if (std::memcmp(k.scale.data(), scale.data(), rr * sizeof(double)) == 0) {
                sum_inv = k.sum_inv;
                *e_log_as = k.e_log_as;
                return k.ok;
            }
        const bool ok = linalg::dispatch_order(r, [&]<int kR>(linalg::OrderTag<kR>) {
            return weighted_inverse_pass<kR>(atil.data(), w.data(), w.size(), scale.data(), r, sum_inv.data(),
                                             e_log_as, as.data(), inv.data());
        });
        KeptPass pass{scale, sum_inv, *e_log_as, ok};
        if (kept.size() < kKeptPasses) {
            kept.push_back(std::move(pass));
        } else {
            kept[oldest] = std::move(pass);
            oldest = (oldest + 1) % kKeptPasses;
        }
        return ok;
    };
    // The weighted log likelihood (up to a constant), -inf outside the parameter space.
    auto objective = [&](double a, double b, const std::vector<double>& scale) {
        double e_log_as, log_det_s;
        if (!(a > lo && b > lo && a <= a_cap * (1 + 1e-12) && b <= b_cap * (1 + 1e-12)) ||
            !inverse_spd(scale.data(), r, tmp.data(), f.data(), &log_det_s) ||
            !expectations(scale, &e_log_as))
            return -std::numeric_limits<double>::infinity();
        return 0.5 * a * log_det_s - log_multivariate_beta(r, 0.5 * a, 0.5 * b) +
               0.5 * (b - r - 1.0) * e_log_a - 0.5 * (a + b) * e_log_as;
    };
    // One round: Newton steps for (a, b) on the two log-moment equations at S, then the
    // fixed-point step for S. Parameters as theta = (a, b, S entries).
    auto round_map = [&](std::vector<double>& theta) {
        double a = theta[0], b = theta[1];
        if (!(a > lo && a <= a_cap && b > lo && b <= b_cap && std::isfinite(b))) return false;
        std::vector<double> scale(theta.begin() + 2, theta.end());
        double e_log_as, log_det_s;
        if (!inverse_spd(scale.data(), r, tmp.data(), f.data(), &log_det_s) ||
            !expectations(scale, &e_log_as))
            return false;
        const double g1 = log_det_s - e_log_as, g2 = e_log_a - e_log_as;
        for (int it = 0; it < 20; ++it) {
            const double h = 0.5 * (a + b);
            const double f1 = multi_digamma(r, 0.5 * a) - multi_digamma(r, h) - g1;
            const double f2 = multi_digamma(r, 0.5 * b) - multi_digamma(r, h) - g2;
            const double ta = 0.5 * multi_trigamma(r, 0.5 * a), tb = 0.5 * multi_trigamma(r, 0.5 * b),
                         th = 0.5 * multi_trigamma(r, h);
            // Jacobian [[ta - th, -th], [-th, tb - th]].
            const double j11 = ta - th, j12 = -th, j22 = tb - th, det = j11 * j22 - j12 * j12;
            if (!(det > 0.0)) break;
            const double da = (j22 * f1 - j12 * f2) / det, db = (j11 * f2 - j12 * f1) / det;
            if (!(std::isfinite(da) && std::isfinite(db))) break;
            double step = 1.0;  // damped so that a and b stay inside their ranges
            while (step > 1e-6 && (a - step * da <= lo || b - step * db <= lo)) step *= 0.5;
            if (a - step * da <= lo || b - step * db <= lo) break;
            a = std::min(a - step * da, a_cap);
            b = std::min(b - step * db, b_cap);
            if (std::abs(step * da) < 1e-10 * a && std::abs(step * db) < 1e-10 * b) break;
        }
        // S <- [((a + b)/a) E_w (A~ + S)^-1]^-1.
        for (double& x : sum_inv) x *= (a + b) / a;
        for (int j = 0; j < r; ++j)
            for (int i = 0; i < j; ++i)
                sum_inv[i + j * r] = sum_inv[j + i * r] = 0.5 * (sum_inv[i + j * r] + sum_inv[j + i * r]);
        double ld;
        if (!inverse_spd(sum_inv.data(), r, tmp.data(), f.data(), &ld)) return false;
        theta[0] = a;
        theta[1] = b;
        std::copy(tmp.begin(), tmp.end(), theta.begin() + 2);
        return true;
    };
    auto value = [&](const std::vector<double>& t) {
        return objective(t[0], t[1], std::vector<double>(t.begin() + 2, t.end()));
    };

    std::vector<double> theta(2 + rr);
    theta[0] = std::clamp(start.a, lo + 1e-3, a_cap);
    theta[1] = std::min(std::max(start.b, lo + 1e-3), b_cap);
    if (start.scale.empty()) {
        for (int i = 0; i < r; ++i) theta[2 + i + i * r] = 1.0;
    } else {
        std::copy(start.scale.begin(), start.scale.end(), theta.begin() + 2);
    }
    // The rounds converge slowly along a ridge (the scale of S against a and b), so they are
    // accelerated by SQUAREM (Varadhan and Roland 2008, scheme S3), keeping an extrapolation
    // only where the likelihood does not fall.
    double current = value(theta);
    for (int used = 0; used + 3 <= rounds;) {
        std::vector<double> t1 = theta, t2;
        if (!round_map(t1)) break;
        t2 = t1;
        if (!round_map(t2)) {
            theta = t1;
            break;
        }
        used += 2;
        double rn = 0, vn = 0;
        std::vector<double> rv(theta.size()), vv(theta.size());
        for (std::size_t i = 0; i < theta.size(); ++i) {
            rv[i] = t1[i] - theta[i];
            vv[i] = t2[i] - 2 * t1[i] + theta[i];
            rn += rv[i] * rv[i];
            vn += vv[i] * vv[i];
        }
        std::vector<double> next = t2;
        if (vn > 0) {
            const double alpha = -std::max(1.0, std::sqrt(rn / vn));
            std::vector<double> ext(theta.size());
            for (std::size_t i = 0; i < theta.size(); ++i)
                ext[i] = theta[i] - 2 * alpha * rv[i] + alpha * alpha * vv[i];
            ext[0] = std::min(ext[0], a_cap);
            ext[1] = std::min(ext[1], b_cap);
            if (round_map(ext) && value(ext) >= value(t2)) next = ext;
            ++used;
        }
        const double v_next = value(next);
        const bool done = std::abs(v_next - current) < 1e-12 * (1 + std::abs(current));
        theta = next;
        current = v_next;
        if (done) break;
    }
    return {theta[0], theta[1], std::vector<double>(theta.begin() + 2, theta.end())};
}

double log_multivariate_beta(int r, double alpha, double beta) {
    return log_multivariate_gamma(r, alpha) + log_multivariate_gamma(r, beta) -
           log_multivariate_gamma(r, alpha + beta);
}

MatrixBetaMoments matrix_beta_moments(double a, double b) {
    const double n = a + b, den = n * (n - 1.0) * (n + 2.0);
    return {a / n, a * (a * (n + 1.0) - 2.0) / den, a * b / den};
}

MatrixBetaParams match_matrix_beta_moments(int r, double m1, double m2) {
    if (!(r >= 1 && m1 > 0.0 && m1 < 1.0 && m2 > m1 * m1 && m2 < m1))
        throw std::invalid_argument("match_matrix_beta_moments: need 0 < m1 < 1 and m1^2 < m2 < m1");
    const auto second = [&](double n) {
        const MatrixBetaMoments m = matrix_beta_moments(m1 * n, (1.0 - m1) * n);
        return m.c1 + (r + 1) * m.c2;
    };
    double lo = 2.0 * r - 2.0 + 1e-9, hi = 1e8;
    double n;
    if (second(lo) <= m2) {
        n = lo;
    } else if (second(hi) >= m2) {
        n = hi;
    } else {
        for (int it = 0; it < 200 && hi - lo > 1e-12 * hi; ++it) {
            const double mid = 0.5 * (lo + hi);
            (second(mid) > m2 ? lo : hi) = mid;
        }
        n = 0.5 * (lo + hi);
    }
    const double floor = r - 0.5;
    return {std::max(m1 * n, floor), std::max((1.0 - m1) * n, floor), {}};
}

MatrixBeta::MatrixBeta(int r, MatrixBetaParams params) : r_(r), params_(std::move(params)) {
    if (r < 1) throw std::invalid_argument("MatrixBeta: order r must be at least 1");
    if (!(std::isfinite(params_.a) && std::isfinite(params_.b) && params_.a > r - 1.0 &&
          params_.b > r - 1.0))
        throw std::invalid_argument("MatrixBeta: a and b must be finite and above r - 1 = " +
                                    std::to_string(r - 1));
    const std::size_t rr = std::size_t(r) * r;
    identity_scale_ = params_.scale.empty();
    double log_det_scale = 0.0;
    if (!identity_scale_) {
        if (params_.scale.size() != rr)
            throw std::invalid_argument("MatrixBeta: scale must be r x r");
        const std::string problem = detail::matrix_problem(params_.scale.data(), r);
        if (!problem.empty()) throw std::invalid_argument("MatrixBeta: scale " + problem);
        chol_scale_ = params_.scale;
        if (!detail::cholesky_in_place(chol_scale_.data(), r))
            throw std::invalid_argument("MatrixBeta: scale is not positive definite");
        for (int j = 0; j < r; ++j)
            for (int i = 0; i < j; ++i) chol_scale_[i + j * r] = 0.0;
        for (int i = 0; i < r; ++i) log_det_scale += 2.0 * std::log(chol_scale_[i + i * r]);
    }
    log_norm_ = 0.5 * params_.a * log_det_scale -
                log_multivariate_beta(r, 0.5 * params_.a, 0.5 * params_.b);
    t_.assign(rr, 0.0);
    u_.assign(rr, 0.0);
    k_.assign(rr, 0.0);
    p_.assign(rr, 0.0);
    f1_.assign(rr, 0.0);
    f2_.assign(rr, 0.0);
}

void MatrixBeta::draw(int n, int* seed, double* out) {
    const int r = r_;
    double* t = t_.data();
    double* u = u_.data();
    double* k = k_.data();
    double* p = p_.data();
    double* b = f1_.data();
    for (int m = 0; m < n; ++m) {
        bartlett_factor(r, params_.a, seed, t);
        bartlett_factor(r, params_.b, seed, u);
        // B = C U (lower), or U itself for the identity scale.
        const double* cu = u;
        if (!identity_scale_) {
            const double* c = chol_scale_.data();
            for (int j = 0; j < r; ++j)
                for (int i = 0; i < r; ++i) {
                    double s = 0.0;
                    for (int l = j; l <= i; ++l) s += c[i + l * r] * u[l + j * r];
                    b[i + j * r] = s;  // zero above the diagonal
                }
            cu = b;
        }
        // K = B T^-T: row i of K solves T x = B(i, :)' by forward substitution.
        for (int i = 0; i < r; ++i)
            for (int j = 0; j < r; ++j) {
                double s = cu[i + j * r];
                for (int l = 0; l < j; ++l) s -= t[j + l * r] * k[i + l * r];
                k[i + j * r] = s / t[j + j * r];
            }
        // P = I + K K' (lower triangle), its factor G, then W = P^-1 = G^-T G^-1.
        for (int j = 0; j < r; ++j)
            for (int i = j; i < r; ++i) {
                double s = i == j ? 1.0 : 0.0;
                for (int l = 0; l < r; ++l) s += k[i + l * r] * k[j + l * r];
                p[i + j * r] = s;
            }
        detail::cholesky_in_place(p, r);  // I + K K' >= I: always positive definite
        inverse_from_factor(p, r, out + std::size_t(m) * r * r);
    }
}

double MatrixBeta::log_kernel(const double* w) {
    const int r = r_;
    const std::size_t rr = std::size_t(r) * r;
    double* l = f1_.data();
    double* c = f2_.data();
    for (std::size_t i = 0; i < rr; ++i) {
        l[i] = w[i];
        c[i] = -w[i];
    }
    for (int i = 0; i < r; ++i) c[i + i * r] += 1.0;
    const double log_det_w = log_det_spd(l, r);
    if (log_det_w == kNegInf) return kNegInf;
    const double log_det_iw = log_det_spd(c, r);
    if (log_det_iw == kNegInf) return kNegInf;
    const double a = params_.a, b = params_.b;
    double value = 0.5 * (a - r - 1.0) * log_det_w + 0.5 * (b - r - 1.0) * log_det_iw;
    if (identity_scale_) return value;
    // |I - (I - S) W| = |I - L'L + L'S L| for W = L L' (Sylvester), a positive definite form.
    for (int j = 0; j < r; ++j)
        for (int i = j + 1; i < r; ++i) l[i * r + j] = 0.0;  // clear the upper triangle
    const double* s = params_.scale.data();
    double* h = p_.data();  // H = S L
    for (int j = 0; j < r; ++j)
        for (int i = 0; i < r; ++i) {
            double acc = 0.0;
            for (int q = j; q < r; ++q) acc += s[i + q * r] * l[q + j * r];
            h[i + j * r] = acc;
        }
    for (int j = 0; j < r; ++j)
        for (int i = j; i < r; ++i) {
            double acc = i == j ? 1.0 : 0.0;
            for (int q = i; q < r; ++q) acc += l[q + i * r] * (h[q + j * r] - l[q + j * r]);
            c[i + j * r] = acc;
            c[j + i * r] = acc;
        }
    const double log_det_m = log_det_spd(c, r);
    if (log_det_m == kNegInf) return kNegInf;
    return value - 0.5 * (a + b) * log_det_m;
}

double MatrixBeta::log_density(const double* w) {
    const double k = log_kernel(w);
    return k == kNegInf ? k : k + log_norm_;
}

double log_mixture_density(std::vector<MatrixBeta>& components, const std::vector<double>& weights,
                           const double* w) {
    double total = 0.0;
    for (double x : weights) total += x;
    double top = kNegInf;
    double terms[16];
    const std::size_t n = components.size();
    if (n > 16 || weights.size() != n)
        throw std::invalid_argument("log_mixture_density: 1..16 components, one weight each");
    for (std::size_t i = 0; i < n; ++i) {
        terms[i] = std::log(weights[i] / total) + components[i].log_density(w);
        if (terms[i] > top) top = terms[i];
    }
    if (top == kNegInf) return top;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += std::exp(terms[i] - top);
    return top + std::log(s);
}

void draw_mixture(std::vector<MatrixBeta>& components, const std::vector<double>& weights, int n,
                  int* seed, double* out) {
    double total = 0.0;
    for (double x : weights) total += x;
    const int r = components.front().order();
    for (int m = 0; m < n; ++m) {
        double u = ran2_(seed) * total;
        std::size_t i = 0;
        while (i + 1 < components.size() && u >= weights[i]) u -= weights[i++];
        components[i].draw(1, seed, out + std::size_t(m) * r * r);
    }
}

}  // namespace kavrel::host
