// Quantiles of a finite mixture of normal distributions: the posterior medians and intervals of
// gamma, of the groups' true effects and of a new group's effects are quantiles of the mixture,
// over the weighted draws, of their normal distributions given A.
//
// One pass over the components at a point x gives F(x) and the Taylor polynomial of
// F(x + h d) in d to degree kOrder, whose coefficients are sums over the components of
// Hermite polynomials times the normal density. Its remainder has a proven bound (Cramer's
// inequality on Hermite functions), so a root of the polynomial close enough to x is a
// quantile to the stated tolerance without evaluating F there again; farther roots are the next
// point. Starts come from the same solve on a strided subset of the components (the kept draws
// are in draw order, so a stride is a random subset), so that most quantiles take one pass.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "kavrel/host/summaries.hpp"
#include "normal_function.hpp"

namespace kavrel::host {

namespace {

using detail::normal_at;

constexpr int kOrder = 12;                    // degree of the Taylor polynomial in d
constexpr double kTolerance = 1e-12;          // |F(x) - u| of a returned quantile
constexpr double kPolynomialTolerance = 1e-13;  // |T(d) - u| of an accepted root
constexpr double kRemainderTolerance = 1e-13;   // bound on |F(x + h d) - T(d)| there
constexpr double kGuessRemainder = 1e-4;        // farthest a root is trusted as the next point
constexpr std::size_t kSubsetSize = 512;        // components of the subset that gives the starts
constexpr int kLanes = 8;                       // components summed side by side

// sup_z |He_n(z) phi(z)| <= 1.086435 sqrt(n!) / sqrt(2 pi) (Cramer's inequality), so the
// remainder of degree kOrder is at most kRemainderFactor * sum_i w_i (s_i h |d|)^(kOrder + 1)
// with kRemainderFactor = 1.086435 / sqrt(2 pi) * sqrt(kOrder!) / (kOrder + 1)!.
constexpr double factorial(int n) { return n <= 1 ? 1.0 : n * factorial(n - 1); }
const double kRemainderFactor =
    1.086435 / std::sqrt(2.0 * M_PI) * std::sqrt(factorial(kOrder)) / factorial(kOrder + 1);

// The components as the solver reads them, laid out once per mixture so that every pass runs
// without a test per component: the normal components in kLanes-wide rows (padded with
// weightless ones, whose z is 0), and the point masses apart, sorted, with the running sums of
// their weights.
struct Mixture {
    std::vector<double> store;  // the four rows below, one after another
    const double* w = nullptr;  // normal components, n of them (a multiple of kLanes)
    const double* mean = nullptr;
    const double* inv_sd = nullptr;
    const double* a = nullptr;  // inv_sd * h <= 1
    std::size_t n = 0;
    std::vector<double> mass_at, mass_below_sum;  // point masses: sorted means; weights below index k
    double total = 0.0;  // sum of all weights
    double h = 1.0;      // the unit of the step d: the smallest component SD (1 without one)
    double tail = 0.0;   // sum over the normal components of w a^(kOrder + 1), over total
};

// Builds the solver's mixture from n components (inv_sd +inf for a point mass); total is the sum
// of all their weights, inv_sd_max the largest finite inv_sd (0 when there is none).
Mixture lay_out(const double* w, const double* mean, const double* inv_sd, std::size_t n, double total,
                double inv_sd_max) {
    Mixture mix;
    mix.total = total;
    mix.h = inv_sd_max > 0.0 ? 1.0 / inv_sd_max : 1.0;
    std::size_t normals = 0;
    for (std::size_t i = 0; i < n; ++i) normals += std::isfinite(inv_sd[i]) ? 1 : 0;
    mix.n = (normals + kLanes - 1) / kLanes * kLanes;
    mix.store.assign(4 * mix.n, 0.0);  // the padding: weightless components with z = 0
    double* const row = mix.store.data();
    mix.w = row;
    mix.mean = row + mix.n;
    mix.inv_sd = row + 2 * mix.n;
    mix.a = row + 3 * mix.n;
    std::vector<std::pair<double, double>> masses;
    masses.reserve(n - normals);
    for (std::size_t i = 0, k = 0; i < n; ++i) {
        if (!std::isfinite(inv_sd[i])) {
            masses.emplace_back(mean[i], w[i]);
            continue;
        }
        row[k] = w[i];
        row[mix.n + k] = mean[i];
        row[2 * mix.n + k] = inv_sd[i];
        row[3 * mix.n + k] = inv_sd[i] * mix.h;
        ++k;
    }
    // The remainder's weight sum, lane by lane as the passes add, w a^(kOrder + 1) by repeated products.
    double tail[kLanes] = {};
    for (std::size_t first = 0; first < mix.n; first += kLanes) {
        double wa[kLanes];
        for (int l = 0; l < kLanes; ++l) wa[l] = mix.w[first + l] * mix.a[first + l];
        for (int k = 1; k <= kOrder; ++k)
            for (int l = 0; l < kLanes; ++l) wa[l] *= mix.a[first + l];
        for (int l = 0; l < kLanes; ++l) tail[l] += wa[l];
    }
    double tail_sum = 0.0;
    for (int l = 0; l < kLanes; ++l) tail_sum += tail[l];
    mix.tail = tail_sum * (1.0 / total);
    std::sort(masses.begin(), masses.end());
    mix.mass_at.reserve(masses.size());
    mix.mass_below_sum.reserve(masses.size() + 1);
    mix.mass_below_sum.push_back(0.0);
    for (const auto& [at, weight] : masses) {
        mix.mass_at.push_back(at);
        mix.mass_below_sum.push_back(mix.mass_below_sum.back() + weight);
    }
    return mix;
}

// F(x + h d) ~ sum_n c[n] d^n, with |F(x + h d) - that| <= kRemainderFactor * tail * |d|^(kOrder + 1)
// for d between the point masses nearest to x (mass_below <= x + h d < mass_above).
struct Expansion {
    std::array<double, kOrder + 1> c{};
    double tail = 0.0;
    double mass_below = -std::numeric_limits<double>::infinity();
    double mass_above = std::numeric_limits<double>::infinity();
};

// The components are taken kLanes at a time: the normal functions, the Hermite recurrences and
// the sums of all lanes together in loops the compiler vectorises (each lane keeps its own
// partial sums, added in lane order at the end). A point mass at or below x adds its weight.
Expansion expand(const Mixture& mix, double x) {
    Expansion e;
    e.tail = mix.tail;
    double acc[kOrder + 1][kLanes] = {};
    for (std::size_t first = 0; first < mix.n; first += kLanes) {
        const double* w = mix.w + first;
        const double* mean = mix.mean + first;
        const double* inv_sd = mix.inv_sd + first;
        const double* a = mix.a + first;
        // z is clamped to [-40, 40] for the polynomials below: beyond, the density is 0 and they
        // would only overflow.
        double z[kLanes];
        for (int l = 0; l < kLanes; ++l) z[l] = std::clamp((x - mean[l]) * inv_sd[l], -40.0, 40.0);
        double cdf[kLanes], density[kLanes];
        normal_at<kLanes>(z, cdf, density);
        // The n-th derivative in d of w Phi(z + a d) is p_n = w a^n (-1)^(n-1) He_(n-1)(z) phi(z),
        // and (-1)^k He_k follows q_(k+1) = -z q_k - k q_(k-1), so
        // p_(n+1) = -a z p_n - (n - 1) a^2 p_(n-1).
        double p[kLanes], p_prev[kLanes], step[kLanes], a2[kLanes];
        for (int l = 0; l < kLanes; ++l) {
            acc[0][l] += w[l] * cdf[l];
            p[l] = w[l] * density[l] * a[l];
            step[l] = -a[l] * z[l];
            a2[l] = a[l] * a[l];
        }
        for (int l = 0; l < kLanes; ++l) {
            acc[1][l] += p[l];
            p_prev[l] = p[l];
            p[l] *= step[l];
        }
        for (int n = 2; n < kOrder; ++n)
            for (int l = 0; l < kLanes; ++l) {
                acc[n][l] += p[l];
                const double p_next = step[l] * p[l] - ((n - 1) * a2[l]) * p_prev[l];
                p_prev[l] = p[l];
                p[l] = p_next;
            }
        for (int l = 0; l < kLanes; ++l) acc[kOrder][l] += p[l];
    }
    // The point masses at or below x, and the nearest ones on either side.
    const auto above = std::upper_bound(mix.mass_at.begin(), mix.mass_at.end(), x);
    const std::size_t below = static_cast<std::size_t>(above - mix.mass_at.begin());
    if (below > 0) e.mass_below = mix.mass_at[below - 1];
    if (above != mix.mass_at.end()) e.mass_above = *above;
    const double inv_total = 1.0 / mix.total;
    for (int n = 0; n <= kOrder; ++n) {
        double sum = 0.0;
        for (int l = 0; l < kLanes; ++l) sum += acc[n][l];
        if (n == 0) sum += mix.mass_below_sum[below];
        e.c[std::size_t(n)] = sum * inv_total / factorial(n);
    }
    return e;
}

double polynomial(const Expansion& e, double d, double* slope) {
    double v = e.c[kOrder], dv = 0.0;
    for (int n = kOrder - 1; n >= 0; --n) {
        dv = dv * d + v;
        v = v * d + e.c[std::size_t(n)];
    }
    *slope = dv;
    return v;
}

// Where T(d) = u in [dlo, dhi], T(dlo) <= u <= T(dhi): Newton steps kept inside the shrinking
// bracket, bisection otherwise.
double polynomial_root(const Expansion& e, double u, double dlo, double dhi) {
    double d = std::clamp(0.0, dlo, dhi), slope = 0.0;
    for (int it = 0; it < 100; ++it) {
        const double t = polynomial(e, d, &slope) - u;
        if (t < 0.0) dlo = d;
        else dhi = d;
        if (std::fabs(t) <= 0.25 * kPolynomialTolerance || dhi - dlo <= 1e-15 * std::max(1.0, std::fabs(d))) break;
        double next = slope > 0.0 ? d - t / slope : std::numeric_limits<double>::quiet_NaN();
        if (!(next > dlo && next < dhi)) next = 0.5 * (dlo + dhi);
        d = next;
    }
    return d;
}

// The u-quantile of `mix` from the start x, to |F(x) - u| <= tolerance; lo < hi bracket it.
double solve(const Mixture& mix, double u, double x, double lo, double hi, double tolerance) {
    const double h = mix.h;
    const double remainder_tol = std::min(kRemainderTolerance, 0.1 * tolerance);
    const double poly_tol = std::min(kPolynomialTolerance, 0.1 * tolerance);
    x = std::clamp(x, lo, hi);
    // A step that leaves the bracket, or two steps that together did not halve |F(x) - u| (slow
    // progress in a tail or on a plateau between components), are replaced by bisection.
    double err1 = std::numeric_limits<double>::infinity(), err2 = err1;  // one and two steps back
    for (int it = 0; it < 400; ++it) {
        const Expansion e = expand(mix, x);
        const double err = e.c[0] - u;
        if (err < 0.0) lo = x;
        else hi = x;
        if (std::fabs(err) <= tolerance) return x;
        if (hi - lo <= 1e-13 * std::max(std::fabs(lo), std::fabs(hi))) return x;
        // The window of d where the polynomial is trusted as a guess, and where it is certain.
        const double guess = e.tail > 0.0 ? std::pow(kGuessRemainder / (kRemainderFactor * e.tail), 1.0 / (kOrder + 1))
                                          : std::numeric_limits<double>::infinity();
        const double certain = e.tail > 0.0 ? std::pow(remainder_tol / (kRemainderFactor * e.tail), 1.0 / (kOrder + 1))
                                            : std::numeric_limits<double>::infinity();
        const bool below = err < 0.0;  // the root is above x
        const double end = below ? std::min({(hi - x) / h, guess, std::nextafter((e.mass_above - x) / h, -1.0)})
                                 : std::max({(lo - x) / h, -guess, (e.mass_below - x) / h});
        double next = std::numeric_limits<double>::quiet_NaN();
        if (std::fabs(err) <= 0.5 * err2 && (below ? end > 0.0 : end < 0.0)) {
            double slope = 0.0;
            const double at_end = polynomial(e, end, &slope) - u;
            if (below ? at_end < 0.0 : at_end > 0.0) {
                // The root lies beyond the trusted window: a Halley step from F, f and f' at x
                // where it goes farther, else the window's end.
                double d = end;
                if (e.c[1] > 0.0) {
                    const double newton = -err / e.c[1];
                    const double denom = 1.0 - newton * e.c[2] / e.c[1];
                    const double halley = denom > 0.5 ? newton / denom : newton;
                    if (below ? halley > end : halley < end) d = halley;
                }
                next = x + h * d;
            } else {
                const double d = below ? polynomial_root(e, u, 0.0, end) : polynomial_root(e, u, end, 0.0);
                const double t = polynomial(e, d, &slope) - u;
                const double candidate = x + h * d;
                if (std::fabs(d) <= certain && std::fabs(t) <= poly_tol && candidate >= lo && candidate <= hi)
                    return candidate;
                next = candidate;
            }
        }
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        err2 = err1;
        err1 = std::fabs(err);
        x = next;
    }
    return x;
}

}  // namespace

std::vector<double> mixture_normal_quantiles(const std::vector<double>& w, const std::vector<double>& mean,
                                             const std::vector<double>& var, const std::vector<double>& u) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> out(u.size(), nan);
    const std::size_t n = w.size();
    double total = 0.0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
    double m1 = 0.0, m2 = 0.0, inv_sd_max = 0.0;
    std::vector<double> inv_sd(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double sd = std::sqrt(var[i]);
        if (!std::isfinite(mean[i]) || !std::isfinite(sd)) return out;
        inv_sd[i] = sd > 0.0 ? 1.0 / sd : std::numeric_limits<double>::infinity();
        if (sd > 0.0) inv_sd_max = std::max(inv_sd_max, inv_sd[i]);
        total += w[i];
        m1 += w[i] * mean[i];
        m2 += w[i] * (var[i] + mean[i] * mean[i]);
        lo = std::min(lo, mean[i] - 10.0 * sd);
        hi = std::max(hi, mean[i] + 10.0 * sd);
    }
    if (!(total > 0.0)) return out;
    m1 /= total;
    const double msd = std::sqrt(std::max(0.0, m2 / total - m1 * m1));
    const Mixture mix = lay_out(w.data(), mean.data(), inv_sd.data(), n, total, inv_sd_max);

    // Starts: the same quantiles of a strided subset, or the normal approximation.
    std::vector<double> start(u.size());
    for (std::size_t k = 0; k < u.size(); ++k) start[k] = m1 + normal_quantile(u[k]) * msd;
    if (n >= 4 * kSubsetSize) {
        const std::size_t stride = n / kSubsetSize;
        std::vector<double> sw, smean, svar;
        for (std::size_t i = 0; i < n; i += stride) {
            if (!(w[i] > 0.0)) continue;
            sw.push_back(w[i]);
            smean.push_back(mean[i]);
            svar.push_back(var[i]);
        }
        if (!sw.empty()) {
            double sub_total = 0.0, sub_max = 0.0;
            std::vector<double> sub_inv(sw.size());
            for (std::size_t i = 0; i < sw.size(); ++i) {
                const double sd = std::sqrt(svar[i]);
                sub_inv[i] = sd > 0.0 ? 1.0 / sd : std::numeric_limits<double>::infinity();
                if (sd > 0.0) sub_max = std::max(sub_max, sub_inv[i]);
                sub_total += sw[i];
            }
            const Mixture sub = lay_out(sw.data(), smean.data(), sub_inv.data(), sw.size(), sub_total, sub_max);
            for (std::size_t k = 0; k < u.size(); ++k)
                if (u[k] > 1e-6 && u[k] < 1.0 - 1e-6) start[k] = solve(sub, u[k], start[k], lo, hi, 1e-6);
        }
    }

    for (std::size_t k = 0; k < u.size(); ++k) {
        if (!(u[k] > 0.0 && u[k] < 1.0)) continue;
        double klo = lo, khi = hi;
        // Every component puts at most Phi(-10) = 7.6e-24 of its mass outside [lo, hi], so the
        // bracket holds every quantile with 1e-23 < u < 1 - 1e-16 without evaluating its ends.
        if (!(u[k] > 1e-23 && u[k] < 1.0 - 1e-16)) {
            for (int i = 0; i < 60 && expand(mix, klo).c[0] > u[k]; ++i) klo -= (khi - klo) + 1.0;
            for (int i = 0; i < 60 && expand(mix, khi).c[0] < u[k]; ++i) khi += (khi - klo) + 1.0;
        }
        out[k] = solve(mix, u[k], start[k], klo, khi, kTolerance);
    }
    return out;
}

double mixture_normal_quantile(const std::vector<double>& w, const std::vector<double>& mean,
                               const std::vector<double>& var, double u) {
    return mixture_normal_quantiles(w, mean, var, {u})[0];
}

}  // namespace kavrel::host
