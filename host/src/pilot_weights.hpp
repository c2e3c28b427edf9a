// How a fit to a pilot of the posterior proposal sees its weights (draw_centred, the current
// design's matrix Beta refits).
#ifndef KAVREL_HOST_SRC_PILOT_WEIGHTS_HPP
#define KAVREL_HOST_SRC_PILOT_WEIGHTS_HPP

#include <vector>

namespace kavrel::host {

// The weights w^tau (w: n values >= 0, as many returned) with the largest tau in (0, 1] whose
// Kish ESS reaches min_ess: w itself when it already does, otherwise tau bisected to 2^-40
// (zero weights stay zero, so where even the smallest tau falls short, the weights at it).
// A fit to a pilot with few effective draws then sees a broader sample than those few draws
// and fits a broader member.
std::vector<double> tempered_weights(const std::vector<double>& w, double min_ess);

}  // namespace kavrel::host

#endif  // KAVREL_HOST_SRC_PILOT_WEIGHTS_HPP
