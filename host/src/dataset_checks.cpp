// The value limits and the per-group covariance test shared by Dataset::validate and the
// readers (dataset_checks.hpp).
#include "dataset_checks.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "matrix_support.hpp"

namespace kavrel::host::detail {
namespace {

// The shortest of 15 or 17 significant digits that reads back as x.
std::string sci(double x) {
    // 0.1 reads back from 15 digits as the same double. The sum 0.1 + 0.2 prints as 0.3, which
    // does not, so it is printed again as 0.30000000000000004.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.15g", x);
    if (std::strtod(buf, nullptr) != x) std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

}  // namespace

// An empty result means no problem. NaN and variances of zero or less pass, because the
// comparisons are false for them; callers test for those first.
std::string magnitude_problem(double value, bool is_variance) {
    if (std::fabs(value) > kMaxMagnitude)
        return sci(value) + " exceeds the limit 1e100 in magnitude (express the data in "
                            "another unit)";
    if (is_variance && value > 0.0 && value < kMinVariance)
        return "variance " + sci(value) + " is below the limit 1e-100 (express the data in "
                                          "another unit)";
    return {};
}

// Returns the first problem as the end of a sentence, which validate starts with the group's
// label, or an empty string. Later tests rely on earlier ones: finite, symmetric, positive
// variances, positive definite, not nearly singular.
std::string reported_covariance_problem(const double* v, int r, const std::vector<int>& reported,
                                        const std::vector<std::string>& names) {
    const std::size_t n = reported.size();
    // Maps positions among the reported outcomes to the full r x r block. With r = 3 and reported
    // {0, 2}, at(1, 0) reads v[2].
    const auto at = [&](std::size_t a, std::size_t b) {
        return v[sz(reported[a] + static_cast<long long>(reported[b]) * r)];
    };
    const auto name = [&](std::size_t a) {
        return sz(reported[a]) < names.size() ? names[sz(reported[a])]
                                              : "outcome " + std::to_string(reported[a] + 1);
    };
    // Must come before the symmetry test, where a comparison with NaN is false and would let it
    // pass.
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t a = 0; a < n; ++a)
            if (!std::isfinite(at(a, b))) return "has a value that is not finite";
    for (std::size_t b = 0; b < n; ++b)
        for (std::size_t a = b + 1; a < n; ++a) {
            const double u = at(a, b), w = at(b, a);
            // The tolerance is relative to the larger entry, so it does not depend on the units;
            // two zeros pass. The message gives 1-based outcome numbers of the full matrix.
            if (std::fabs(u - w) > 1e-10 * std::max(std::fabs(u), std::fabs(w))) {
                std::ostringstream msg;
                msg.precision(17);
                msg << "is not symmetric (entry (" << reported[a] + 1 << "," << reported[b] + 1
                    << ") = " << u << " but (" << reported[b] + 1 << "," << reported[a] + 1
                    << ") = " << w << ")";
                return msg.str();
            }
        }
    for (std::size_t a = 0; a < n; ++a) {
        const double d = at(a, a);
        if (!(d > 0.0)) return "has a variance that is not positive (" + name(a) + ": " + sci(d) + ")";
        std::string problem = magnitude_problem(d, true);
        if (!problem.empty()) return "has a variance out of range (" + name(a) + "): " + problem;
    }
    // Cholesky factor of the correlation matrix C; then (C^-1)_aa = 1 / (1 - R_a^2), R_a^2 the
    // squared multiple correlation of outcome a with the others.
    std::vector<double> l(n * n, 0.0);
    // Fills the lower triangle alone, which is enough after the symmetry test. The square roots
    // are valid because all variances were found positive.
    for (std::size_t b = 0; b < n; ++b) {
        const double sb = std::sqrt(at(b, b));
        for (std::size_t a = b; a < n; ++a) l[a + b * n] = at(a, b) / (std::sqrt(at(a, a)) * sb);
    }
    // Factors l in place, column by column. A correlation of 0.6 gives the rows (1) and (0.6,
    // 0.8), as 1 - 0.36 = 0.64 is the second squared pivot.
    for (std::size_t b = 0; b < n; ++b) {
        double d = l[b + b * n];
        for (std::size_t k = 0; k < b; ++k) d -= l[b + k * n] * l[b + k * n];
        if (!(d > 0.0) || !std::isfinite(d)) return "is not positive definite";
        const double pivot = std::sqrt(d);
        l[b + b * n] = pivot;
        for (std::size_t a = b + 1; a < n; ++a) {
            double s = l[a + b * n];
            for (std::size_t k = 0; k < b; ++k) s -= l[a + k * n] * l[b + k * n];
            l[a + b * n] = s / pivot;
        }
    }
    // col = L^-1 e_a by forward substitution; (C^-1)_aa = |L^-1 e_a|^2.
    std::vector<double> col(n), diag_inv(n, 0.0);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t k = 0; k < n; ++k) col[k] = 0.0;
        // Entries before a are zero because L is lower triangular, so the substitution starts at
        // a. For the 0.6 example and a = 0, col is (1, -0.75) and the sum of squares is 1.5625 =
        // 1/0.64.
        col[a] = 1.0 / l[a + a * n];
        diag_inv[a] += col[a] * col[a];
        for (std::size_t k = a + 1; k < n; ++k) {
            double s = 0.0;
            for (std::size_t m = a; m < k; ++m) s -= l[k + m * n] * col[m];
            col[k] = s / l[k + k * n];
            diag_inv[a] += col[k] * col[k];
        }
    }
    // 1 / diag_inv[a] is the share of the variance of a left once the others are known, 0.64 in
    // the example. This catches matrices whose pivots are still positive: a correlation of 1 -
    // 1e-13 leaves about 2e-13. The negated comparison also refuses NaN.
    for (std::size_t a = 0; a < n; ++a)
        if (!(diag_inv[a] * kMinConditionalVariance < 1.0)) {
            std::ostringstream msg;
            msg.precision(3);
            msg << "is nearly singular: " << name(a)
                << " is almost a linear combination of the other outcomes (its variance given "
                   "them is "
                << 1.0 / diag_inv[a] << " of its variance; at least 1e-12 is needed)";
            return msg.str();
        }
    return {};
}

// Copies valid UTF-8 unchanged and writes control bytes and bytes outside a valid sequence as
// \xNN: a tab becomes \x09.
std::string printable(const std::string& s) {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t bad = 0;
        // Sequence length read from the lead byte; 0 marks a byte that cannot start one, such as a
        // stray continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        const bool valid = len > 0 && i + len <= s.size() &&
                           (len == 1 || is_valid_utf8(s.substr(i, len), &bad));
        if (valid && len == 1 && (c < 0x20 || c == 0x7f)) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else if (valid) {
            out.append(s, i, len);
            i += len;
            continue;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
        // Reached after an ASCII control or a bad byte. Going on by one byte lets valid text right
        // after a bad byte still be copied.
        ++i;
    }
    return out;
}

// On failure *bad receives the offset where the first bad sequence starts; on success it is not
// written, and it may be null.
bool is_valid_utf8(const std::string& s, std::size_t* bad) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c >> 5) == 6) len = 2, cp = c & 0x1f;
        else if ((c >> 4) == 14) len = 3, cp = c & 0x0f;
        else if ((c >> 3) == 30) len = 4, cp = c & 0x07;
        // The length test comes first so that the loop below cannot read past the end of a cut-off
        // sequence.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            ok = (t >> 6) == 2;
            // Each continuation byte adds six bits: C3 A9 gives 3, then 3*64 + 0x29 = 0xE9.
            cp = (cp << 6) | (t & 0x3f);
        }
        if (ok) {
            // Refuses code points written longer than needed, surrogates and values above
            // 0x10FFFF. C0 AF decodes to 0x2F, below the two-byte minimum 0x80.
            const unsigned min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
            ok = cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
        }
        if (!ok) {
            if (bad) *bad = i;
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace kavrel::host::detail
