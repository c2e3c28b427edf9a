// What the summaries read of each draw: A~_m = W_m^-1 - I as the weighting kept it, or computed
// again the same way when it did not keep it.
#pragma once

#include <algorithm>
#include <cstddef>

#include "kavrel/host/analysis.hpp"
#include "kavrel/kavrel.h"

namespace kavrel::host::detail {

// Writes A~_m (r x r) of draw m into out: the weighting's copy (Weights::draw_bgvar_std) when
// kept, else inverse_ of W_m with one taken off the diagonal, as the weighting computes it.
// wcopy (r x r) and piv (r) are scratch.
inline void standardized_draw(const Weights& weights, const Sample& sample, bool kept, int r, int m,
                              double* out, double* wcopy, int* piv) {
    const std::size_t rr = static_cast<std::size_t>(r) * static_cast<std::size_t>(r);
    const std::size_t at = static_cast<std::size_t>(m) * rr;
    if (kept) {
        std::copy_n(weights.draw_bgvar_std.data() + at, rr, out);
        return;
    }
    std::copy_n(sample.draws.data() + at, rr, wcopy);
    double logdet = 0.0;
    inverse_(wcopy, &r, &r, out, piv, &logdet);
    for (int i = 0; i < r; ++i) out[static_cast<std::size_t>(i) * (static_cast<std::size_t>(r) + 1)] -= 1.0;
}

}  // namespace kavrel::host::detail
