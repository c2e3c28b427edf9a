// Uniform deviates on (0, 1): L'Ecuyer's combined multiplicative congruential generator with a
// 32-entry Bays-Durham shuffle.
//
// Two components s <- a*s mod m are advanced by Schrage's method, so every product and sum
// stays inside signed 32-bit arithmetic. The first component's state is the caller's `seed`;
// the second component, the shuffle table and the last shuffled value form the process-wide
// generator state below, the only instance there is. It is written by every draw and is not
// guarded: the caller serializes all calls that draw.
//
// The first component's state must never be 0 (mod m1): a zero state is a fixed point, the
// shuffled output sticks at the ceiling and every rejection sampler built on the stream spins
// forever. A seed of 0, 2147483563 or -2147483563 (the values that reach that state) therefore
// re-seeds exactly as a seed of -1 does.
#include <cstdint>

#include "kavrel/kavrel.h"
#include "random/random.hpp"

namespace kavrel::random {

namespace {

constexpr int kModulus1 = 2147483563;
constexpr int kMultiplier1 = 40014;
constexpr int kQuotient1 = 53668;   // kModulus1 / kMultiplier1
constexpr int kRemainder1 = 12211;  // kModulus1 % kMultiplier1
constexpr int kModulus2 = 2147483399;
constexpr int kMultiplier2 = 40692;
constexpr int kQuotient2 = 52774;
constexpr int kRemainder2 = 3791;
static_assert(kQuotient1 == kModulus1 / kMultiplier1 && kRemainder1 == kModulus1 % kMultiplier1);
static_assert(kQuotient2 == kModulus2 / kMultiplier2 && kRemainder2 == kModulus2 % kMultiplier2);

constexpr int kTableSize = 32;
constexpr int kWarmUp = 8;
constexpr int kSlotDivisor = 1 + (kModulus1 - 1) / kTableSize;  // 67108862
constexpr int kWrap = kModulus1 - 1;                            // 2147483562
static_assert(kSlotDivisor == 67108862);

// The output scale is the single-precision reciprocal of the first modulus, 2^-31 + 2^-54 (not
// the double 1/2147483563); the ceiling is 1 - 1.2e-7 with 1.2e-7 in single precision.
constexpr double kOutputScale = 0x1.000002p-31;
constexpr double kOutputCeiling = 1.0 - static_cast<double>(1.2e-7f);
static_assert(kOutputScale == 4.656613428188905e-10);
static_assert(kOutputCeiling == 0.9999998800000043);

// The process-wide part of the generator state, as it is when the library is loaded.
struct GeneratorState {
    int second = 123456789;
    int table[kTableSize] = {};  // slots 1..32 at offsets 0..31
    int last = 0;
};

GeneratorState state;

// One Schrage step s <- a*s mod m. For any 32-bit s (also INT_MIN) the remainder term and the
// quotient term have opposite signs or are bounded by m, so nothing overflows.
constexpr int schrage(int s, int a, int q, int r, int m) {
    const int k = s / q;
    s = a * (s - k * q) - k * r;
    if (s < 0) s += m;
    return s;
}

// Re-seeds the whole process-wide state from `seed` (<= 0 or a zero state, see above).
void reseed(int& seed) {
    // Two's-complement negation done in unsigned arithmetic: INT_MIN negates to itself
    // without signed overflow.
    int s1 = static_cast<int>(0u - static_cast<std::uint32_t>(seed));
    if (s1 == 0 || s1 == kModulus1 || s1 == -kModulus1) s1 = 1;
    state.second = s1;
    for (int j = kTableSize + kWarmUp; j >= 1; --j) {
        s1 = schrage(s1, kMultiplier1, kQuotient1, kRemainder1, kModulus1);
        if (j <= kTableSize) state.table[j - 1] = s1;
    }
    seed = s1;
    state.last = state.table[0];
}

}  // namespace

double uniform(int& seed) {
    if (seed <= 0 || seed == kModulus1) reseed(seed);
    const int s1 = schrage(seed, kMultiplier1, kQuotient1, kRemainder1, kModulus1);
    seed = s1;
    const int s2 = schrage(state.second, kMultiplier2, kQuotient2, kRemainder2, kModulus2);
    state.second = s2;
    const int slot = state.last / kSlotDivisor;  // 0..31
    int y = state.table[slot] - s2;
    state.table[slot] = s1;
    if (y < 1) y += kWrap;
    state.last = y;
    const double u = static_cast<double>(y) * kOutputScale;
    return u > kOutputCeiling ? kOutputCeiling : u;
}

}  // namespace kavrel::random

extern "C" double ran2_(int* seed) { return kavrel::random::uniform(*seed); }
