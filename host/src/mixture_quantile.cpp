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

// The components as the solver reads them; inv_sd is +inf for a point mass.
struct Mixture {
    const double* w;
    const double* mean;
    const double* inv_sd;
    std::size_t n;
    double total;      // sum of w
    double inv_sd_max; // largest finite inv_sd, 0 when there is none
};

// The unit h of the step d: the smallest component SD, so that every s_i h <= 1.
double scale(const Mixture& mix) { return mix.inv_sd_max > 0.0 ? 1.0 / mix.inv_sd_max : 1.0; }

// F(x + h d) ~ sum_n c[n] d^n, with |F(x + h d) - that| <= kRemainderFactor * tail * |d|^(kOrder + 1)
// for d between the point masses nearest to x (mass_below <= x + h d < mass_above).
struct Expansion {
    std::array<double, kOrder + 1> c{};
    double tail = 0.0;
    double mass_below = -std::numeric_limits<double>::infinity();
    double mass_above = std::numeric_limits<double>::infinity();
};

// The components are taken kLanes at a time: the normal functions one by one, then the
// Hermite recurrences and the sums of all lanes together in loops the compiler vectorises
// (each lane keeps its own partial sums, added in lane order at the end).
Expansion expand(const Mixture& mix, double x, double h) {
    Expansion e;
    double acc[kOrder + 1][kLanes] = {};
    double tail[kLanes] = {};
    for (std::size_t first = 0; first < mix.n; first += kLanes) {
        const std::size_t count = std::min<std::size_t>(kLanes, mix.n - first);
        // Per lane: z (0 in a lane without a normal component, whose weight is then 0),
        // w phi(z) a with a = s h <= 1, and w a. z is clamped to [-40, 40] for the polynomials
        // below: beyond, the density is 0 and they would only overflow.
        double z[kLanes] = {}, wl[kLanes] = {}, a[kLanes] = {};
        for (std::size_t l = 0; l < count; ++l) {
            const std::size_t i = first + l;
            const double s = mix.inv_sd[i];
            if (!std::isfinite(s)) {  // a point mass: a step of w at its mean
                if (x >= mix.mean[i]) {
                    acc[0][l] += mix.w[i];
                    e.mass_below = std::max(e.mass_below, mix.mean[i]);
                } else {
                    e.mass_above = std::min(e.mass_above, mix.mean[i]);
                }
                continue;
            }
            z[l] = std::clamp((x - mix.mean[i]) * s, -40.0, 40.0);
            wl[l] = mix.w[i];
            a[l] = s * h;
        }
        double cdf[kLanes], density[kLanes], term[kLanes], wa[kLanes];
        normal_at<kLanes>(z, cdf, density);
        for (int l = 0; l < kLanes; ++l) {
            acc[0][l] += wl[l] * cdf[l];
            term[l] = wl[l] * density[l] * a[l];
            wa[l] = wl[l] * a[l];
        }
        // d^n/dd^n Phi(z + a d) = a^n (-1)^(n-1) He_(n-1)(z) phi(z), and (-1)^k He_k follows
        // q_(k+1) = -z q_k - k q_(k-1).
        double q_prev[kLanes] = {}, q[kLanes];
        for (int l = 0; l < kLanes; ++l) q[l] = 1.0;
        for (int n = 1; n <= kOrder; ++n) {
            for (int l = 0; l < kLanes; ++l) acc[n][l] += term[l] * q[l];
            for (int l = 0; l < kLanes; ++l) {
                const double q_next = -z[l] * q[l] - (n - 1) * q_prev[l];
                q_prev[l] = q[l];
                q[l] = q_next;
                term[l] *= a[l];
                wa[l] *= a[l];
            }
        }
        for (int l = 0; l < kLanes; ++l) tail[l] += wa[l];  // w a^(kOrder + 1)
    }
    const double inv_total = 1.0 / mix.total;
    for (int n = 0; n <= kOrder; ++n) {
        double sum = 0.0;
        for (int l = 0; l < kLanes; ++l) sum += acc[n][l];
        e.c[std::size_t(n)] = sum * inv_total / factorial(n);
    }
    double tail_sum = 0.0;
    for (int l = 0; l < kLanes; ++l) tail_sum += tail[l];
    e.tail = tail_sum * inv_total;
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
    const double h = scale(mix);
    const double remainder_tol = std::min(kRemainderTolerance, 0.1 * tolerance);
    const double poly_tol = std::min(kPolynomialTolerance, 0.1 * tolerance);
    x = std::clamp(x, lo, hi);
    // A step that leaves the bracket, or two steps that together did not halve |F(x) - u| (slow
    // progress in a tail or on a plateau between components), are replaced by bisection.
    double err1 = std::numeric_limits<double>::infinity(), err2 = err1;  // one and two steps back
    for (int it = 0; it < 400; ++it) {
        const Expansion e = expand(mix, x, h);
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
    const Mixture mix{w.data(), mean.data(), inv_sd.data(), n, total, inv_sd_max};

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
            const Mixture sub{sw.data(), smean.data(), sub_inv.data(), sw.size(), sub_total, sub_max};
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
            for (int i = 0; i < 60 && expand(mix, klo, scale(mix)).c[0] > u[k]; ++i) klo -= (khi - klo) + 1.0;
            for (int i = 0; i < 60 && expand(mix, khi, scale(mix)).c[0] < u[k]; ++i) khi += (khi - klo) + 1.0;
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
