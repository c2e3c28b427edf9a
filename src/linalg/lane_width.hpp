// Which instruction set the lane kernels run with. The kernels that take several groups or draws
// side by side (one lane each, every lane doing the scalar code's operations in its order) are
// compiled for the baseline target and, on x86-64, also for AVX2 and AVX-512F, each with the
// lane count of its register width. Additions, subtractions, products, quotients and square
// roots are correctly rounded at every width and nothing is contracted (-ffp-contract=off holds
// for the wider code too: "fma" is never enabled), so every path gives the same bits; the one
// the CPU supports best is chosen once per process.
#pragma once

#include <cstdlib>
#include <string_view>

namespace kavrel::linalg {

enum class LaneIsa { baseline, avx2, avx512 };

// GCC only: clang-14 takes over ten minutes on a file of the flattened wide wrappers (with the
// fuzzing build's instrumentation), so its builds keep the baseline width, with the same bits.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KAVREL_LANES_X86 1
// A wrapper compiled for the wider target with everything it calls inlined into it, so that
// the callee's loops are vectorised for that target rather than called at the baseline.
#define KAVREL_LANES_AVX2 __attribute__((target("avx2"), flatten))
#define KAVREL_LANES_AVX512 __attribute__((target("avx512f"), flatten))
#else
#define KAVREL_LANES_X86 0
#endif

// Whether this CPU runs code compiled for isa.
inline bool lane_isa_supported(LaneIsa isa) {
#if KAVREL_LANES_X86
    __builtin_cpu_init();
    switch (isa) {
        case LaneIsa::avx512: return __builtin_cpu_supports("avx512f");
        case LaneIsa::avx2: return __builtin_cpu_supports("avx2");
        case LaneIsa::baseline: return true;
    }
    return false;
#else
    return isa == LaneIsa::baseline;
#endif
}

// The widest isa this CPU runs, found on the first call. The environment variable
// KAVREL_LANES (baseline, avx2 or avx512) caps it, to check that every path gives the same
// results or to rule the wider code out; a name the CPU does not support, or any other value,
// leaves the widest.
inline LaneIsa lane_isa() {
    static const LaneIsa chosen = [] {
        LaneIsa widest = lane_isa_supported(LaneIsa::avx512) ? LaneIsa::avx512
                         : lane_isa_supported(LaneIsa::avx2) ? LaneIsa::avx2
                                                             : LaneIsa::baseline;
        const char* const cap = std::getenv("KAVREL_LANES");
        if (cap == nullptr) return widest;
        const std::string_view name(cap);
        const LaneIsa asked = name == "baseline" ? LaneIsa::baseline
                              : name == "avx2"   ? LaneIsa::avx2
                                                 : LaneIsa::avx512;
        return static_cast<int>(asked) < static_cast<int>(widest) ? asked : widest;
    }();
    return chosen;
}

}  // namespace kavrel::linalg
