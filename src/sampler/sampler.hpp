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

// The direction of an unscaled row k: its k - 1 normal deviates and its chi-square deviate.
struct RowDirection {
    double chi;       // chi-square deviate for (nu - k) + 1 degrees of freedom
    double rowtot;    // s + chi, s the sum of the squared normal deviates
};

// The generator draws of row k after its uniform: the normal deviates into wz(1..k-1) (Box-
// Muller pairs, the partner of an odd last one discarded), then the chi-square deviate.
RowDirection draw_row_direction(int k, double nu, Vector wz, int& seed);

// Row k of t rescaled to the squared norm q: t(k, 1..k) and wrow(1..k-1) from wz(1..k-1).
void place_factor_row(Matrix t, int k, double q, RowDirection dir, Vector wrow, ConstVector wz);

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

// True only when check_schur_row would fail row k for every squared norm q between qa and qb
// (in either order, both positive): the row then built from the direction wz(1..k-1), rowtot by
// place_factor_row has a Schur complement d < 0 (or NaN) whatever q the quantile search
// returns from that bracket. False when that is not certain. Reads the leading k - 1 block of
// t and binv; overwrites wcol, wrow and wbv (1..k-1) with intermediate sums.
// Requires 2 <= k <= r.
bool row_fails_throughout(ConstMatrix t, int k, double bound, double qa, double qb,
                          ConstVector wz, double rowtot, ConstMatrix binv, Vector wcol,
                          Vector wrow, Vector wbv);

}  // namespace kavrel::sampler
