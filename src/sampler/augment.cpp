// One row of the Bartlett factor of a Wishart(nu, I) matrix, rescaled to a capped squared norm.
//
// Row k of the Bartlett factor is (z_1, ..., z_{k-1}, sqrt(chi)) with standard normal z_i and
// chi ~ chi-square(nu - k + 1). For integer nu its squared norm is chi-square(nu) and
// independent of its direction, so the row is rescaled to an independently drawn squared norm
// q = F_nu^-1(u P): the row keeps its law when P = 1 and is conditioned on W(k, k) <= F_nu^-1(P)
// otherwise. Normal deviates come in Box-Muller pairs; for an odd count the partner of the last
// one is discarded. Generator order: one uniform for q, the pairs, then the chi-square draw.
#include <cmath>

#include "kavrel/kavrel.h"
#include "random/random.hpp"
#include "sampler/sampler.hpp"

namespace kavrel::sampler {

RowDirection draw_row_direction(int k, double nu, Vector wz, int& seed) {
    const int normals = k - 1;
    double s = 0.0;
    for (int i = 1; i <= normals / 2; ++i) {
        double a, b;
        random::box_muller(a, b, seed);
        wz(2 * i - 1) = a;
        wz(2 * i) = b;
        s += a * a + b * b;
    }
    if (normals % 2 == 1) {
        double a, unused_partner;
        random::box_muller(a, unused_partner, seed);
        wz(normals) = a;
        s += a * a;
    }
    const double chi = random::chi_square_deviate((nu - k) + 1.0, seed);
    return {chi, s + chi};
}

void place_factor_row(Matrix t, int k, double q, RowDirection dir, Vector wrow, ConstVector wz) {
    if (k > 1) {
        const double scale = std::sqrt(q / dir.rowtot);
        for (Index i = 1; i < k; ++i) {
            wrow(i) = scale * wz(i);
            t(k, i) = wrow(i);
        }
    }
    t(k, k) = std::sqrt((q * dir.chi) / dir.rowtot);
}

// The quantile takes no generator draws, so forming it before or after the direction gives
// the same q and the same stream.
RowDraw draw_factor_row(Matrix t, int k, double nu, double pcap, const double* qtab,
                        Vector wrow, Vector wz, int& seed) {
    const double u = random::uniform(seed);
    const double q = random::chi_square_quantile(u * pcap, nu, qtab);
    const RowDirection dir = draw_row_direction(k, nu, wz, seed);
    place_factor_row(t, k, q, dir, wrow, ConstVector(wz.data()));
    return {dir.chi, q, dir.rowtot};
}

}  // namespace kavrel::sampler

using namespace kavrel;

extern "C" {

void augment_(double* wfac, const int* krow, const int* nresp, const double* dfprop,
              const double* pcap, const double* qtab, double* wrow, double* wz, double* chirow,
              double* rowsq, double* rowtot, int* seed) {
    const int k = *krow;
    const int r = *nresp;
    // A row outside the factor has nowhere to go: nothing is drawn or written.
    if (k < 1 || k > r) return;
    const sampler::RowDraw row = sampler::draw_factor_row(
        Matrix(wfac, r), k, *dfprop, *pcap, qtab, Vector(wrow), Vector(wz), *seed);
    *chirow = row.chi;
    *rowsq = row.rowsq;
    *rowtot = row.rowtot;
}

}  // extern "C"
