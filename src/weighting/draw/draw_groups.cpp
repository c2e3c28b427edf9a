// draw_groups of draw_terms.hpp, in a file of its own: its fixed-r bodies at every
// lane width take long to compile, and in separate files they build in parallel.
#include "weighting/draw/draw_terms.hpp"

#include "linalg/lu_kernels.hpp"
#include "weighting/draw/draw_kernel.hpp"

namespace kavrel::weighting {

// Dispatches r = 1..8 to its fixed-r body once; other r take the run-time body.
void draw_groups(const DrawProblem& problem, const DrawScratch& s, const MomentSums& sums,
                 double w) {
    linalg::dispatch_order(problem.r, [&]<int kR>(linalg::OrderTag<kR>) {
        kernel::draw_groups<kR>(problem, s, sums, w);
    });
}

}  // namespace kavrel::weighting
