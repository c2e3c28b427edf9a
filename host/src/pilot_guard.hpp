// What the choice among the pilots of the posterior proposal trusts, and how a fit sees a
// pilot with few effective draws (draw_centred, the current design).
#ifndef KAVREL_HOST_SRC_PILOT_GUARD_HPP
#define KAVREL_HOST_SRC_PILOT_GUARD_HPP

#include <vector>

namespace kavrel::host {

inline constexpr double kTrustedParetoK = 0.7;   // a pilot's ESS is trusted up to this k-hat
inline constexpr double kTrustedTopShare = 0.5;  // ... and while its largest weight carries at most this

// Whether a pilot's ESS says how the final draws will do: false when the Pareto shape k-hat of
// its largest weights is above kTrustedParetoK or its largest weight carries more than
// kTrustedTopShare of the sum; there the ESS is a few draws' luck. A NaN k-hat (too few draws,
// or a flat tail) is no warning.
bool trusted_pilot(double pareto_k, double top_share);

// The weights w^tau (w: n values >= 0, as many returned) with the largest tau in (0, 1] whose
// Kish ESS reaches min_ess: w itself when it already does, otherwise tau bisected to 2^-40
// (zero weights stay zero, so where even the smallest tau falls short, the weights at it).
// A fit to a pilot with few effective draws then sees a broader sample than those few draws
// and fits a broader member.
std::vector<double> tempered_weights(const std::vector<double>& w, double min_ess);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_SRC_PILOT_GUARD_HPP
