// Internal interface of the restricted Wishart-type sampler: one Bartlett row draw, the
// Schur-complement check with its bordering update, and the driver that combines them.
#pragma once

#include "linalg/matrix_view.hpp"

namespace kavrel::sampler {

// Scalar results of one row draw.
struct RowDraw {
    double chi;       // chi-square deviate for (nu - k) + 1 degrees of freedom
    double rowsq;     // capped chi-square(nu) squared norm q = W(k, k)
    double rowtot;    // squared norm of the unscaled row, s + chi
};

// Draws row k of the Bartlett factor t (order r = t.ld()), rescaled to the squared norm q:
// writes t(k, 1..k), wrow(1..k-1) and the normal deviates wz(1..k-1). Requires 1 <= k <= r.
RowDraw draw_factor_row(Matrix t, int k, double nu, double pcap, const double* qtab,
                        Vector wrow, Vector wz, int& seed);

// Scalar results of one constraint check.
struct SchurCheck {
    bool passed;      // d >= 0 (a NaN fails)
    double schur;     // d = (c(k) - W(k, k)) - y' B y
};

// Tests row k of diag(c) - T T' against the running inverse binv of rows 1..k-1 and, when it
// passes and k < r, borders binv to the inverse of rows 1..k (bordering method).
// Requires 1 <= k <= r, r = t.ld().
SchurCheck check_schur_row(ConstMatrix t, int k, double bound, ConstVector wrow, double rowsq,
                           Matrix binv, Matrix btmp, Vector wbv, Vector wcol);

}  // namespace kavrel::sampler
