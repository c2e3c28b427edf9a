// draw_log_weight of draw_terms.hpp, in a file of its own: its fixed-r bodies at every
// lane width take long to compile, and in separate files they build in parallel.
#include "weighting/draw/draw_terms.hpp"

#include "linalg/lu_kernels.hpp"
#include "weighting/draw/draw_kernel.hpp"

namespace kavrel::weighting {

// Dispatches r = 1..8 to its fixed-r body once; other r take the run-time body.
void draw_log_weight(const DrawProblem& problem, const double* w, const DrawScratch& s,
                     double* lp, double* lq) {
    linalg::dispatch_order(problem.r, [&]<int kR>(linalg::OrderTag<kR>) {
        kernel::draw_log_weight<kR>(problem, w, s, lp, lq);
    });
}

}  // namespace kavrel::weighting
