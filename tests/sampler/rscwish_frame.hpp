// The arrays of one rscwish_ call, and a plain transcription of the sampler driver built from
// the exported row draw and constraint check, used as the bit-exact reference.
#pragma once

#include <cmath>
#include <vector>

#include "kavrel/kavrel.h"
#include "sampler_support.hpp"

namespace sampler_test {

// Holds the inputs, workspaces and results of a sampler run, so that two frames built from one
// setup can be driven from the same seed, one by rscwish_ and one by the step-by-step driver, then
// compared. Both paths finish by storing the seed and one further uniform, which exposes a
// generator state that has drifted. Bounds and caps are read for rows 1 to r, so both vectors need
// at least r entries.
struct SamplerSetup {
    int r;
    int m;
    double nu;
    std::vector<double> c;  // bounds
    std::vector<double> p;  // probability caps
};

// A nonzero scratch_fill lets a test show whether results depend on what the workspaces held
// before the call; wfac starts at zero regardless.
struct SamplerFrame {
    SamplerFrame(const SamplerSetup& s, double scratch_fill = 0.0)
        : setup(s), qtab(s.nu), b0draw(static_cast<std::size_t>(s.r) * s.r * s.m, -1.0),
          wfac(s.r * s.r, 0.0), wbinv(s.r * s.r, scratch_fill), wbtmp(s.r * s.r, scratch_fill),
          wbv(s.r, scratch_fill), wrow(s.r, scratch_fill), wz(s.r, scratch_fill),
          wcol(s.r, scratch_fill), nreject(s.r, 0) {}

    void run(int seed_value) {
        seed = seed_value;
        rscwish_(b0draw.data(), &setup.m, &setup.r, &setup.nu, setup.c.data(), setup.p.data(),
                 qtab.data(), &seed, wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(),
                 wrow.data(), wz.data(), wcol.data(), &ntry, &nrowdraw, &nnormal,
                 nreject.data());
        // Draw through a copy, so seed keeps the value the run ended with.
        int probe = seed;
        next_uniform = ran2_(&probe);
    }

    // Element (i, j) of accepted matrix n.
    double w(int i, int j, int n) const {
        // Column-major and 1-based: with r = 3, w(2, 1, 2) reads index 1 + 0 + 9 = 10.
        return b0draw[(i - 1) + (j - 1) * setup.r +
                      static_cast<std::size_t>(n - 1) * setup.r * setup.r];
    }

    SamplerSetup setup;
    QuantileTable qtab;
    std::vector<double> b0draw, wfac, wbinv, wbtmp, wbv, wrow, wz, wcol;
    std::vector<int> nreject;
    int seed = 0;
    int ntry = -1, nrowdraw = -1, nnormal = -1;
    double next_uniform = 0.0;
};

// The driver as documented, step by step, with the exported routines; rows without a
// positive bound before the last bounded row clear their row and column of the inverse.
inline void plain_driver(SamplerFrame& f, int seed) {
    const SamplerSetup& s = f.setup;
    const int r = s.r;
    auto T = [&](int i, int j) -> double& { return f.wfac[(i - 1) + (j - 1) * r]; };
    auto B = [&](int i, int j) -> double& { return f.wbinv[(i - 1) + (j - 1) * r]; };
    // nreject is not reset here, so rejections add to whatever the frame already holds.
    f.ntry = f.nrowdraw = f.nnormal = 0;
    int last_bounded = 0;
    for (int k = 2; k <= r; ++k)
        if (s.c[k - 1] > 0) last_bounded = k;
    int m = 0;
    while (m < s.m) {
        f.ntry += 1;
        f.nrowdraw += 1;
        int k = 1;
        double prob = ran2_(&seed) * s.p[0];
        double q;
        qchisq_(&prob, &s.nu, f.qtab.data(), &q);
        T(1, 1) = std::sqrt(q);
        B(1, 1) = 1 / (s.c[0] - q);
        int ok = 1;
        while (k < r) {
            f.nrowdraw += 1;
            // Row k + 1 has k entries left of the diagonal, hence the count before the increment:
            // r = 3 adds 1 + 2 = 3 per full candidate.
            f.nnormal += k;
            k = k + 1;
            double pk = s.p[k - 1], chi, qk, tot;
            augment_(f.wfac.data(), &k, &r, &s.nu, &pk, f.qtab.data(), f.wrow.data(),
                     f.wz.data(), &chi, &qk, &tot, &seed);
            if (s.c[k - 1] > 0) {
                double ck = s.c[k - 1], d;
                checkcon_(f.wfac.data(), &k, &r, &ck, f.wrow.data(), &qk, &ok, f.wbinv.data(),
                          f.wbtmp.data(), f.wbv.data(), &d, f.wcol.data());
                // Leaving here keeps k at the failing row, which is the one nreject charges. Row 1
                // is never tested, so k is at least 2.
                if (ok != 1) break;
            } else if (k < last_bounded) {
                // Zeros remove row k from the products of later checks and overwrite leftovers of
                // an earlier candidate.
                for (int i = 1; i <= k; ++i) B(k, i) = B(i, k) = 0.0;
            }
        }
        if (ok != 1) {
            f.nreject[k - 1] += 1;
            continue;
        }
        m = m + 1;
        auto W = [&](int i, int j) -> double& {
            return f.b0draw[(i - 1) + (j - 1) * r + static_cast<std::size_t>(m - 1) * r * r];
        };
        W(1, 1) = T(1, 1) * T(1, 1);
        for (int i = 2; i <= r; ++i) {
            // Start from the diagonal square, then add the others in column order; another order
            // could round differently and break bit equality.
            W(i, i) = T(i, i) * T(i, i);
            for (int l = 1; l <= i - 1; ++l) {
                W(i, i) = W(i, i) + T(i, l) * T(i, l);
                double sum = 0.0;
                for (int t = 1; t <= l; ++t) sum = sum + T(i, t) * T(l, t);
                W(i, l) = sum;
                W(l, i) = sum;
            }
        }
    }
    f.seed = seed;
    f.next_uniform = ran2_(&seed);
}

}  // namespace sampler_test
