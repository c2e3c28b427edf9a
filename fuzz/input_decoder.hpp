// Decoding of fuzzer input into bounded dimensions, flags, seeds and floating-point values.
//
// Dimensions are always bounded by the caller, so no input can ask for an unbounded loop or a
// huge allocation. Values are drawn either from a list of awkward specials (NaN, infinities,
// signed zeros, the extremes of the double range) or from ordinary magnitudes, or taken as
// raw bits. Once the input is exhausted every request returns a plain default.
#pragma once

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kavrel::fuzz {

class InputDecoder {
public:
    InputDecoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }

    std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

    std::uint32_t word() {
        std::uint32_t w = 0;
        for (int k = 0; k < 4; ++k) w = (w << 8) | byte();
        return w;
    }

    // An integer in lo..hi (inclusive), lo <= hi.
    int in_range(int lo, int hi) {
        const auto span = std::uint64_t(std::int64_t(hi) - lo + 1);
        const std::uint64_t pick = span <= 256 ? byte() % span : word() % span;
        return int(std::int64_t(lo) + std::int64_t(pick));
    }

    bool flag() { return (byte() & 1) != 0; }

    // A generator seed: the awkward ones (INT_MIN, -1, 0, INT_MAX, the modulus boundary) or
    // any other value.
    int seed() {
        switch (byte() % 9) {
            case 0: return INT_MIN;
            case 1: return -1;
            case 2: return INT_MAX;
            case 3: return 2147483562;
            case 4: return -2147483562;
            case 5: return 0;
            default: return int(word());
        }
    }

    // Any double, specials included.
    double any() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        const std::uint8_t tag = byte();
        switch (tag % 16) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1: return inf;
            case 2: return -inf;
            case 3: return 0.0;
            case 4: return -0.0;
            case 5: return std::numeric_limits<double>::max() * ((tag & 16) ? -1 : 1);
            case 6: return std::numeric_limits<double>::denorm_min() * ((tag & 16) ? -1 : 1);
            case 7: return std::numeric_limits<double>::min() * ((tag & 16) ? -1 : 1);
            case 8: return std::ldexp(1.0, in_range(-1074, 1023)) * ((tag & 16) ? -1 : 1);
            case 9: {
                std::uint64_t bits = (std::uint64_t(word()) << 32) | word();
                double v;
                std::memcpy(&v, &bits, sizeof v);
                return v;
            }
            default: return ordinary();
        }
    }

    // A finite value of moderate magnitude, sign included.
    double ordinary() {
        const int mantissa = int(word() % 2000001u) - 1000000;
        return mantissa * 1e-5 * std::ldexp(1.0, in_range(-4, 4));
    }

    // A value in lo..hi (finite bounds).
    double between(double lo, double hi) {
        return lo + (hi - lo) * (double(word()) / 4294967295.0);
    }

    std::vector<double> doubles(std::size_t n) {
        std::vector<double> v(n);
        for (auto& x : v) x = any();
        return v;
    }

    std::vector<double> ordinaries(std::size_t n) {
        std::vector<double> v(n);
        for (auto& x : v) x = ordinary();
        return v;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Exact-size storage for a count that may be zero or negative (then empty).
inline std::size_t extent(long long count) { return count > 0 ? std::size_t(count) : 0; }

}  // namespace kavrel::fuzz
