// lfb0_ bit for bit against the plain form of the algorithm.
//
// The library forms its products column by column (contiguous inner loops, the row of
// (X~ Gamma)' accumulated in thhat); the plain form below is the textbook transcription: every
// element an inner product from zero in increasing index, the steps in their documented order,
// the design cleared and rebuilt, through the exported LU routines and calclik_. Every output
// and every scratch array must come back with the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "weighting/problem.hpp"
#include "weighting/weighting_fixture.hpp"

namespace {

using kavrel::testing::make_weighting;
using kavrel::testing::same_bits;
using kavrel::testing::Weighting;

// Column-major 1-based access with leading dimension ld.
template <class T>
struct At {
    // Pointing T at const double gives a read-only view of an input array. With ld = 3, element
    // (2, 3) is a[1 + 2 * 3] = a[7]. The view owns nothing and checks no bounds.
    T* a;
    long ld;
    T& operator()(long i, long j) const { return a[(i - 1) + (j - 1) * ld]; }
};

// Each draw yields a weight from two log densities, then weighted sums of conditional means,
// covariances and outer products; dividing by the weight sum at the end turns these into posterior
// moments. The parameter list must stay as Weighting::call expects it, since the test passes this
// function there. Work arrays are reused for different quantities within a draw, so the order of
// the steps matters as much as the formulas.
void plain_lfb0(const double* b0draw, const double* yobs, const double* vsamp, const double* xcov,
                double* stdroot, const int* ndraw, const int* nresp, const int* ncov,
                const int* ncoef, const int* ngroup, const double* dfprop, const double* propinv,
                const double* nu, const double* lwoffset, double* lpdraw, double* lqdraw,
                double* lwdraw, double* gammean, double* gamvar, double* thmean, double* thvar,
                double* bgmean, double* wtsum, double* gamhat, double* gamcov, double* gamouter,
                double* thhat, double* thouter, double* resid, double* wdraw, double* wshr,
                double* bgvar, double* xsxlu, double* siglu, double* wvec, double* wthv,
                double* wdes, double* wdest, double* wsig, int* stdpiv, int* wpiv, int* sigpiv,
                int* xsxpiv) {
    const int M = *ndraw, r = *nresp, q = *ncov, p = *ncoef, J = *ngroup;
    const long rr = static_cast<long>(r) * r;
    At<const double> y{yobs, r}, x{xcov, q}, psi{propinv, r}, res{resid, r};
    At<double> gv{gamvar, p}, gc{gamcov, p}, go{gamouter, p}, tm{thmean, r}, bm{bgmean, r};
    // These views alias the caller's scratch arrays, so writing through wd or sg changes what a
    // later routine reads from wdraw or wsig. The design de is r by p, while dt has leading
    // dimension p because it holds a p by r transpose.
    At<double> wd{wdraw, r}, sh{wshr, r}, bg{bgvar, r}, th{wthv, r}, de{wdes, r}, dt{wdest, p},
        sg{wsig, r};
    // Three-index arrays are stacked r by r slices, one per group. With r = 2, element (1, 2) of
    // group 3 sits at 0 + 2 + 8 = 10.
    auto V = [&](long i, long c, long j) { return vsamp[(i - 1) + (c - 1) * r + (j - 1) * rr]; };
    auto TV = [&](long i, long c, long j) -> double& { return thvar[(i - 1) + (c - 1) * r + (j - 1) * rr]; };
    auto TO = [&](long i, long c, long j) -> double& { return thouter[(i - 1) + (c - 1) * r + (j - 1) * rr]; };
    auto SL = [&](long i, long c, long j) { return siglu[(i - 1) + (c - 1) * r + (j - 1) * rr]; };

    // 1. Clear the accumulators.
    for (int i = 1; i <= p; ++i) gammean[i - 1] = 0.0;
    // Only the accumulators are cleared. wtsum is left alone, so the weights add to whatever value
    // the caller supplied.
    for (int i = 1; i <= p; ++i)
        for (int c = 1; c <= p; ++c) gv(i, c) = 0.0, go(i, c) = 0.0;
    for (int j = 1; j <= J; ++j)
        for (int i = 1; i <= r; ++i) {
            tm(i, j) = 0.0;
            for (int c = 1; c <= r; ++c) TV(i, c, j) = 0.0, TO(i, c, j) = 0.0;
        }
    for (int i = 1; i <= r; ++i)
        for (int c = 1; c <= r; ++c) bm(i, c) = 0.0;
    // 2. Factor R.
    double parity;
    // One factorization serves all draws, because stdroot does not depend on the draw. It is
    // overwritten by its factors, which calclik_ and the later lubksb_ calls use together with
    // stdpiv.
    ludcmp_(stdroot, nresp, nresp, stdpiv, &parity);

    for (int m = 1; m <= M; ++m) {
        // 3-6.
        for (long e = 0; e < rr; ++e) wdraw[e] = b0draw[(m - 1) * rr + e];
        // The full product W * propinv goes into wsig although only its diagonal is needed, for
        // the trace t. It is taken before wdraw is handed to inverse_.
        for (int i = 1; i <= r; ++i)
            for (int c = 1; c <= r; ++c) {
                double s = 0.0;
                for (int k = 1; k <= r; ++k) s = s + wd(i, k) * psi(k, c);
                sg(i, c) = s;
            }
        double L;
        inverse_(wdraw, nresp, nresp, bgvar, wpiv, &L);
        double t = 0.0;
        for (int i = 1; i <= r; ++i) {
            bg(i, i) = bg(i, i) - 1.0;
            t = t + sg(i, i);
        }
        // 7-11.
        lqdraw[m - 1] = ((((*dfprop - r) - 1) * L) - t) * 0.5;
        // Besides loglik, this call leaves gamhat, gamcov, resid, siglu and sigpiv for the current
        // draw, and the group loop below depends on them. It must therefore follow the update of
        // bgvar and precede any moment accumulation.
        double loglik, ldxsx, ldsig, qform;
        calclik_(bgvar, yobs, xcov, vsamp, stdroot, nresp, ncov, ncoef, ngroup, &loglik, gamhat,
                 resid, gamcov, xsxlu, siglu, &ldxsx, &ldsig, &qform, wvec, wdes, wdest, wsig,
                 stdpiv, wpiv, sigpiv, xsxpiv);
        // The parentheses fix the rounding, so regrouping terms could change the last bits even
        // where the algebra is equal.
        lpdraw[m - 1] = (((*nu - r) - 1) * L) * 0.5 + loglik;
        // The offset is added before exponentiation and so scales the weight. With lpdraw = -3,
        // lqdraw = -5 and an offset of 1.5, the log weight is 3.5.
        lwdraw[m - 1] = (lpdraw[m - 1] - lqdraw[m - 1]) + *lwoffset;
        const double w = std::exp(lwdraw[m - 1]);
        *wtsum = *wtsum + w;
        // 12-13.
        for (int i = 1; i <= r; ++i)
            for (int c = 1; c <= r; ++c) bm(i, c) = bm(i, c) + w * bg(i, c);
        // gamvar collects the weighted conditional covariances and gamouter the weighted outer
        // products; they are combined only after the last draw. The factor s = gamhat(i) * w is
        // formed first and reused, which fixes the order of the multiplications.
        for (int i = 1; i <= p; ++i) {
            const double s = gamhat[i - 1] * w;
            gammean[i - 1] = gammean[i - 1] + s;
            for (int c = 1; c <= p; ++c) {
                gv(i, c) = gv(i, c) + w * gc(i, c);
                go(i, c) = go(i, c) + gamhat[c - 1] * s;
            }
        }
        // 14.
        for (int j = 1; j <= J && r >= 1; ++j) {
            // The draw in wdraw is finished with by now, so the array is reused for V_j. The
            // factors and pivots of group j are copied out of siglu and sigpiv for the solves that
            // follow.
            for (int i = 1; i <= r; ++i) {
                thhat[i - 1] = 0.0;
                wpiv[i - 1] = sigpiv[(i - 1) + (j - 1) * r];
                for (int c = 1; c <= r; ++c) {
                    sg(i, c) = SL(i, c, j);
                    wd(i, c) = V(i, c, j);
                }
                // With q = 0 there are no coefficients, and the design arrays are left untouched.
                if (p >= 1) {
                    for (int c = 1; c <= p; ++c) de(i, c) = 0.0;
                    for (int c = 1; c <= p; ++c) dt(c, i) = 0.0;
                }
            }
            // Each column of V_j is solved in place, leaving G_j in wdraw. G_j has to survive
            // there until the last triple product, which uses it as B_j'.
            for (int c = 1; c <= r; ++c) lubksb_(wsig, nresp, nresp, wpiv, wdraw + (c - 1) * r);
            // Subtracting the residual from y recovers the fitted value without multiplying the
            // design by gamhat. The transpose of G_j goes to wshr as B_j, and its negative starts
            // I - B_j in wsig.
            for (int i = 1; i <= r; ++i) {
                wvec[i - 1] = y(i, j) - res(i, j);
                for (int c = 1; c <= r; ++c) {
                    sh(i, c) = wd(c, i);
                    sg(i, c) = -wd(c, i);
                }
            }
            for (int i = 1; i <= r; ++i) sg(i, i) = sg(i, i) + 1.0;
            // Row i carries the covariates of group j in its own block of q columns. With q = 2,
            // row 2 fills columns 3 and 4, and the rest stay zero from the clearing above.
            if (q >= 1)
                for (int i = 1; i <= r; ++i)
                    for (int k = 1; k <= q; ++k) de(i, (i - 1) * q + k) = x(k, j);
            // The solve turns the raw design into X~ column by column. Only the design needs this
            // step here; yobs and vsamp are used as passed.
            if (p >= 1)
                for (int c = 1; c <= p; ++c) lubksb_(stdroot, nresp, nresp, stdpiv, wdes + (c - 1) * r);
            // The product X~ Gamma is stored transposed in wdest, so the next step reads it as
            // dt(k, c) to form X~ Gamma X~' in bgvar.
            for (int i = 1; i <= r; ++i)
                for (int c = 1; c <= p; ++c) {
                    double s = 0.0;
                    for (int k = 1; k <= p; ++k) s = s + de(i, k) * gc(k, c);
                    dt(c, i) = s;
                }
            for (int i = 1; i <= r; ++i)
                for (int c = 1; c <= r; ++c) {
                    double s = 0.0;
                    for (int k = 1; k <= p; ++k) s = s + de(i, k) * dt(k, c);
                    bg(i, c) = s;
                }
            // wthv is only a temporary at this point, holding B_j X~ Gamma X~'. It receives the
            // conditional covariance further down, once this product has been consumed.
            for (int i = 1; i <= r; ++i)
                for (int c = 1; c <= r; ++c) {
                    double s = 0.0;
                    for (int k = 1; k <= r; ++k) s = s + sh(i, k) * bg(k, c);
                    th(i, c) = s;
                }
            // Multiplying by G_j on the right completes B_j X~ Gamma X~' B_j', the part of the
            // covariance due to uncertainty in the coefficients.
            for (int i = 1; i <= r; ++i)
                for (int c = 1; c <= r; ++c) {
                    double s = 0.0;
                    for (int k = 1; k <= r; ++k) s = s + th(i, k) * wd(k, c);
                    bg(i, c) = s;
                }
            // The conditional mean shrinks y towards the fitted value. For r = 1, B = 0.25, a
            // fitted value of 2 and y = 4 it is 0.5 + 3 = 3.5. The two kinds of term alternate
            // within one running sum, and splitting them into separate sums could change the
            // rounding.
            for (int i = 1; i <= r; ++i) {
                for (int c = 1; c <= r; ++c) {
                    thhat[i - 1] = thhat[i - 1] + sh(i, c) * wvec[c - 1];
                    thhat[i - 1] = thhat[i - 1] + sg(i, c) * y(c, j);
                }
                // The conditional covariance is (I - B_j) V_j plus the coefficient term already in
                // bgvar.
                for (int c = 1; c <= r; ++c) {
                    double s = 0.0;
                    for (int k = 1; k <= r; ++k) s = s + sg(i, k) * V(k, c, j);
                    th(i, c) = s + bg(i, c);
                }
            }
            for (int i = 1; i <= r; ++i) {
                const double s = thhat[i - 1] * w;
                tm(i, j) = tm(i, j) + s;
                for (int c = 1; c <= r; ++c) {
                    TV(i, c, j) = TV(i, c, j) + w * th(i, c);
                    TO(i, c, j) = TO(i, c, j) + thhat[c - 1] * s;
                }
            }
        }
    }
    // 15-17.
    const double S = *wtsum;
    // The covariance is the mean conditional covariance plus the spread of the conditional means,
    // so all of gammean must be normalized first. Starting from a zero wtsum, weights 1 and 3 with
    // means 2 and 6 and conditional variances of 1 give S = 4, mean 5 and variance (4 + 112) / 4 -
    // 25 = 4.
    if (p >= 1) {
        for (int i = 1; i <= p; ++i) gammean[i - 1] = gammean[i - 1] / S;
        for (int i = 1; i <= p; ++i)
            for (int c = 1; c <= p; ++c)
                gv(i, c) = (gv(i, c) + go(i, c)) / S - gammean[c - 1] * gammean[i - 1];
    }
    if (r >= 1)
        for (int i = 1; i <= r; ++i)
            for (int c = 1; c <= r; ++c) bm(i, c) = bm(i, c) / S;
    // The whole mean vector of group j is divided before its covariance is formed, because element
    // (i, c) needs both tm(i, j) and tm(c, j).
    for (int j = 1; j <= J && r >= 1; ++j) {
        for (int i = 1; i <= r; ++i) tm(i, j) = tm(i, j) / S;
        for (int i = 1; i <= r; ++i)
            for (int c = 1; c <= r; ++c)
                TV(i, c, j) = (TV(i, c, j) + TO(i, c, j)) / S - tm(c, j) * tm(i, j);
    }
}

void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want,
                      const char* what) {
    // A size mismatch ends this helper before any out-of-range access, but the calling test goes
    // on to its next comparison.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t e = 0; e < want.size(); ++e)
        EXPECT_TRUE(same_bits(got[e], want[e]))
            << what << "[" << e << "]: " << got[e] << " vs " << want[e];
}

TEST(ImportanceWeightsPlainForm, EveryOutputAndScratchArrayBitForBit) {
    struct Case {
        int r, q, groups, ndraw;
        bool asymmetric;  // V_j not symmetric: B_j = G_j' and G_j then differ visibly
    };
    // The list includes the edges: q = 0 skips the coefficient steps, J = 0 skips the group loop
    // while draws are still weighted, and one case has a single group and a single draw.
    const Case cases[] = {{1, 1, 3, 3, false}, {2, 2, 4, 4, false}, {3, 1, 5, 3, false},
                          {2, 0, 3, 3, false}, {3, 3, 2, 2, false}, {5, 2, 3, 2, false},
                          {3, 2, 4, 3, true},  {2, 1, 0, 2, false}, {2, 2, 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("r = " + std::to_string(c.r) + ", q = " + std::to_string(c.q) +
                     ", J = " + std::to_string(c.groups) + ", M = " + std::to_string(c.ndraw) +
                     (c.asymmetric ? ", asymmetric V" : ""));
        Weighting w = make_weighting(900u + static_cast<unsigned>(c.r * 31 + c.q * 7 + c.groups),
                                     c.r, c.q, c.groups, c.ndraw);
        if (c.asymmetric) {
            // With r = 3, every third element is the first row of each V_j, so entry (1, 2) is
            // scaled and (2, 1) is not.
            for (std::size_t e = 0; e < w.data.vsamp.size(); e += 3) w.data.vsamp[e] *= 1.0625;
        }
        // Nonzero starting values reveal an ignored offset or a wtsum that is cleared instead of
        // added to.
        w.lwoffset = 1.5;
        w.wtsum = 0.25;
        // The copy is taken before run(), since the algorithm overwrites its arrays, including the
        // root that it factors in place. Both forms thus start from identical state.
        Weighting plain = w;
        w.run();
        plain.call(plain_lfb0);

        EXPECT_TRUE(same_bits(w.wtsum, plain.wtsum)) << w.wtsum << " vs " << plain.wtsum;
        expect_same_bits(w.lpdraw, plain.lpdraw, "lpdraw");
        expect_same_bits(w.lqdraw, plain.lqdraw, "lqdraw");
        expect_same_bits(w.lwdraw, plain.lwdraw, "lwdraw");
        expect_same_bits(w.gammean, plain.gammean, "gammean");
        expect_same_bits(w.gamvar, plain.gamvar, "gamvar");
        expect_same_bits(w.gamouter, plain.gamouter, "gamouter");
        expect_same_bits(w.thmean, plain.thmean, "thmean");
        expect_same_bits(w.thvar, plain.thvar, "thvar");
        expect_same_bits(w.thouter, plain.thouter, "thouter");
        expect_same_bits(w.bgmean, plain.bgmean, "bgmean");
        expect_same_bits(w.root_lu, plain.root_lu, "stdroot");
        EXPECT_EQ(w.stdpiv, plain.stdpiv);
        // Scratch: the values of the last draw and group.
        expect_same_bits(w.gamhat, plain.gamhat, "gamhat");
        expect_same_bits(w.gamcov, plain.gamcov, "gamcov");
        expect_same_bits(w.thhat, plain.thhat, "thhat");
        expect_same_bits(w.resid, plain.resid, "resid");
        // After at least one group, wdraw holds G_j rather than the draw, and bgvar holds the
        // coefficient term rather than W^-1 - I. Comparing them also checks how storage is reused.
        expect_same_bits(w.wdraw, plain.wdraw, "wdraw");
        expect_same_bits(w.wshr, plain.wshr, "wshr");
        expect_same_bits(w.bgvar, plain.bgvar, "bgvar");
        expect_same_bits(w.wthv, plain.wthv, "wthv");
        expect_same_bits(w.wsig, plain.wsig, "wsig");
        expect_same_bits(w.wvec, plain.wvec, "wvec");
        expect_same_bits(w.wdes, plain.wdes, "wdes");
        expect_same_bits(w.wdest, plain.wdest, "wdest");
        expect_same_bits(w.siglu, plain.siglu, "siglu");
        EXPECT_EQ(w.sigpiv, plain.sigpiv);
        EXPECT_EQ(w.wpiv, plain.wpiv);
    }
}

}  // namespace
