// Structured decoding of fuzzer input: a small shape header, then values and the matrices a
// routine needs in order to get past its first checks.
//
// The plain decoder (input_decoder.hpp) draws every element independently, so almost every
// matrix is indefinite or non-finite and the routines stop at their first test. Here a form
// byte chooses, for each matrix, a construction that is valid by design (L L' + delta I from a
// decoded factor, a decoded diagonal with small couplings, a well-pivoted general matrix) or
// one that is nearly or exactly invalid (rank deficient, correlation exactly +-1, one negative
// eigenvalue, asymmetric, raw bits). Valid forms are the majority; every invalid form stays
// reachable. Values come from ordinary magnitudes at a decoded scale, a dictionary of awkward
// magnitudes, raw bits and, rarely, NaN or an infinity.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "input_decoder.hpp"

namespace kavrel::fuzz {

class StructuredInput : public InputDecoder {
public:
    using InputDecoder::InputDecoder;

    // Magnitudes where arithmetic changes behaviour: the unit, the limits of the double
    // range, the subnormals, the square-root limits of overflow, exp's limits, the rounding
    // unit and the integer limits.
    static double dictionary(int k) {
        constexpr double eps = std::numeric_limits<double>::epsilon();
        static const double table[32] = {
            0.0, 1.0, 2.0, 0.5, 3.0, 10.0, 1e-8, 1e8,
            eps, 1.0 + eps, 1.0 - eps / 2, std::numeric_limits<double>::min(),
            std::numeric_limits<double>::denorm_min(),
            std::numeric_limits<double>::min() - std::numeric_limits<double>::denorm_min(),
            0x1p1023, std::numeric_limits<double>::max(),
            0x1p511, 0x1p-511, 1e150, 1e-150, 1e300, 1e-300, 0x1p31, 0x1p53,
            0x1p-53, 709.78, 745.14, 1e-15, 1e15, 1e-12, 1e12, 0x1p-1022 * 3.0};
        return table[k & 31];
    }

    // One value: ordinary magnitudes most of the time, else a dictionary magnitude of either
    // sign, raw bits, or (one time in 32) NaN or an infinity.
    double value() {
        const std::uint8_t tag = byte();
        if (tag < 144) return ordinary();
        if (tag < 216) return (tag & 1 ? -1.0 : 1.0) * dictionary(tag >> 1);
        if (tag < 248) return raw();
        return nonfinite(tag);
    }

    // Like value(), but positive and never NaN (a variance, a scale, a diagonal).
    double positive() {
        const double v = std::fabs(value());
        return std::isnan(v) || v == 0.0 ? 1.0 : v;
    }

    double raw() {
        const std::uint64_t bits = (std::uint64_t(word()) << 32) | word();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }

    static double nonfinite(std::uint8_t tag) {
        constexpr double inf = std::numeric_limits<double>::infinity();
        switch (tag % 3) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1: return inf;
            default: return -inf;
        }
    }

    // A power of two for a whole matrix or data set: mostly 1, sometimes moderate, rarely
    // near the ends of the exponent range (where squares and products overflow or vanish).
    double scale() {
        const std::uint8_t tag = byte();
        if (tag < 128) return 1.0;
        if (tag < 208) return std::ldexp(1.0, in_range(-30, 30));
        if (tag < 240) return std::ldexp(1.0, in_range(-520, 520));
        return std::ldexp(1.0, in_range(-1070, 1020));
    }

    // The regularizing shift delta of L L' + delta I: none, tiny, relative to rounding, or
    // a unit.
    double shift(double magnitude) {
        switch (byte() % 6) {
            case 0: return 0.0;
            case 1: return std::numeric_limits<double>::denorm_min();
            case 2: return magnitude * 1e-15;
            case 3: return magnitude * 1e-8;
            default: return magnitude;
        }
    }

    // Forms of a symmetric matrix, as the selector byte's low four bits choose them.
    enum class Form {
        factor,        // s^2 L L' + delta I, L lower triangular with ordinary entries
        rank_deficient,  // one column of L a multiple of another, delta tiny or zero
        unit_correlation,  // D C D with two variables at correlation exactly +1 or -1
        clustered,     // equal diagonal entries coupled by dictionary-sized off-diagonals
        indefinite,    // a positive-definite matrix less a multiple of e e' above its smallest pivot
        symmetric_raw, // mirrored values of any kind
        raw,           // any values, asymmetric
        zero,
    };

    Form symmetric_form() {
        const int tag = byte() & 15;
        if (tag < 8) return Form::factor;
        static const Form rest[8] = {Form::rank_deficient, Form::unit_correlation, Form::clustered,
                                     Form::clustered, Form::indefinite, Form::symmetric_raw,
                                     Form::raw, Form::zero};
        return rest[tag - 8];
    }

    // A symmetric n x n matrix in columns of leading dimension ld >= n (elements between n
    // and ld are left as they are), in the form the selector decodes.
    void symmetric(double* a, int n, int ld) { symmetric(a, n, ld, symmetric_form()); }

    void symmetric(double* a, int n, int ld, Form form) {
        if (n <= 0) return;
        auto at = [&](int i, int j) -> double& { return a[std::size_t(i) + std::size_t(j) * ld]; };
        const double s = scale();
        switch (form) {
            case Form::factor:
            case Form::rank_deficient:
            case Form::indefinite: {
                std::vector<double> l(std::size_t(n) * n, 0.0);
                for (int j = 0; j < n; ++j) {
                    l[std::size_t(j + j * n)] = std::fabs(ordinary()) + 0.25;
                    for (int i = j + 1; i < n; ++i) l[std::size_t(i + j * n)] = ordinary();
                }
                if (form == Form::rank_deficient && n >= 2) {
                    const int from = in_range(0, n - 2), to = in_range(from + 1, n - 1);
                    const double mult = flag() ? 1.0 : ordinary();
                    for (int i = 0; i < n; ++i) {
                        // Column `to` becomes a multiple of column `from` (upper part left zero
                        // would break triangularity; the product is symmetric either way).
                        l[std::size_t(i + to * n)] = mult * l[std::size_t(i + from * n)];
                    }
                }
                for (int j = 0; j < n; ++j) {
                    for (int i = j; i < n; ++i) {
                        double sum = 0.0;
                        for (int k = 0; k < n; ++k) {
                            sum += l[std::size_t(i + k * n)] * l[std::size_t(j + k * n)];
                        }
                        at(i, j) = at(j, i) = sum * s * s;
                    }
                }
                const double delta =
                    form == Form::rank_deficient ? (flag() ? 0.0 : s * s * 1e-15) : shift(s * s);
                for (int i = 0; i < n; ++i) at(i, i) += delta;
                if (form == Form::indefinite) {
                    // Subtract c e_k e_k' with c above the k-th diagonal: one negative direction.
                    const int k = in_range(0, n - 1);
                    at(k, k) -= at(k, k) * (1.0 + std::fabs(ordinary()) + 1e-3);
                }
                break;
            }
            case Form::unit_correlation: {
                std::vector<double> sd(static_cast<std::size_t>(n));
                for (auto& x : sd) x = std::fabs(ordinary()) + 0.125;
                for (int j = 0; j < n; ++j) {
                    for (int i = j; i < n; ++i) {
                        const double rho = i == j ? 1.0 : between(-0.4, 0.4) / n;
                        at(i, j) = at(j, i) = rho * sd[std::size_t(i)] * sd[std::size_t(j)] * s * s;
                    }
                }
                if (n >= 2) {
                    const int i = in_range(1, n - 1), j = in_range(0, i - 1);
                    const double rho = flag() ? 1.0 : -1.0;
                    at(i, j) = at(j, i) = rho * sd[std::size_t(i)] * sd[std::size_t(j)] * s * s;
                    // The pair's other correlations made equal, so that the matrix stays
                    // positive semidefinite with exactly one zero eigenvalue direction.
                    for (int k = 0; k < n; ++k) {
                        if (k == i || k == j) continue;
                        at(i, k) = at(k, i) = rho * at(j, k) * sd[std::size_t(i)] / sd[std::size_t(j)];
                    }
                }
                break;
            }
            case Form::clustered: {
                const double d = positive() * s;
                for (int j = 0; j < n; ++j) {
                    for (int i = j; i < n; ++i) at(i, j) = at(j, i) = i == j ? d : 0.0;
                }
                for (int k = in_range(0, n); k > 0; --k) {
                    const int i = in_range(0, n - 1), j = in_range(0, n - 1);
                    const double v = i == j ? d * (1.0 + dictionary(byte())) : d * dictionary(byte()) * 0.25;
                    at(i, j) = v;
                    at(j, i) = v;
                }
                break;
            }
            case Form::symmetric_raw:
                for (int j = 0; j < n; ++j) {
                    for (int i = j; i < n; ++i) at(i, j) = at(j, i) = value() * s;
                }
                break;
            case Form::raw:
                for (int j = 0; j < n; ++j) {
                    for (int i = 0; i < n; ++i) at(i, j) = value();
                }
                break;
            case Form::zero:
                for (int j = 0; j < n; ++j) {
                    for (int i = 0; i < n; ++i) at(i, j) = 0.0;
                }
                break;
        }
    }

    std::vector<double> symmetric(int n) {
        std::vector<double> a(extent(n) * extent(n), 0.0);
        symmetric(a.data(), n, n);
        return a;
    }

    // A general square matrix: random ordinary entries (almost surely regular), a strongly
    // diagonal one, a permuted one that needs every pivot, one with two equal rows (singular),
    // a triangular one, a symmetric one of any form, or raw values.
    void general(double* a, int n, int ld) {
        if (n <= 0) return;
        auto at = [&](int i, int j) -> double& { return a[std::size_t(i) + std::size_t(j) * ld]; };
        const int tag = byte() % 12;
        const double s = scale();
        if (tag >= 10) {
            symmetric(a, n, ld);
            return;
        }
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) at(i, j) = tag == 9 ? value() : ordinary() * s;
        }
        switch (tag) {
            case 4:
            case 5:  // diagonally dominant
                for (int i = 0; i < n; ++i) at(i, i) += (at(i, i) < 0 ? -1.0 : 1.0) * 20.0 * n * s;
                break;
            case 6: {  // a cyclically shifted dominant diagonal: every column needs its pivot
                const int offset = n >= 2 ? in_range(1, n - 1) : 0;
                for (int j = 0; j < n; ++j) {
                    for (int i = 0; i < n; ++i) at(i, j) *= 1e-3;
                    at((j + offset) % n, j) = s * (1.0 + j);
                }
                break;
            }
            case 7:  // two equal rows, or a zero column
                if (n >= 2 && flag()) {
                    const int i = in_range(0, n - 1), k = (i + in_range(1, n - 1)) % n;
                    for (int j = 0; j < n; ++j) at(k, j) = at(i, j);
                } else {
                    const int j = in_range(0, n - 1);
                    for (int i = 0; i < n; ++i) at(i, j) = 0.0;
                }
                break;
            case 8:  // lower or upper triangular
                for (int j = 0; j < n; ++j) {
                    for (int i = 0; i < j; ++i) at(i, j) = 0.0;
                }
                break;
            default:
                break;
        }
    }

    // Values at one decoded scale (data such as y_j), each a value() now and then.
    std::vector<double> data(long long count, double s) {
        std::vector<double> v(extent(count));
        const int wild_odds = byte() % 8;  // 0: every element plain; else one in 16 of any kind
        for (auto& x : v) x = (wild_odds != 0 && byte() % 16 == 0) ? value() : ordinary() * s;
        return v;
    }
};

}  // namespace kavrel::fuzz
