// How the cost of the likelihood, one EM iteration, the restricted sampler and the weighting
// routine grows with the number of groups J, the number of outcomes r and the number of draws
// M. Names: scaling/<series>/<size>; scripts/bench_table.py fits the exponent of each series
// by least squares on log-log.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kavrel/host/quantile_table.h"
#include "kavrel/kavrel.h"
#include "support/peers.hpp"

namespace {

using kavrel_bench::Problem;
using Vec = std::vector<double>;

// Gives an empty dimension one element, so that data() still points at real storage when p or J is
// 0. The product is formed in int by the caller, so it must fit there: r = 3, J = 10000 gives r *
// r * J = 90000.
std::size_t at_least_one(int n) { return n > 0 ? std::size_t(n) : 1; }

// Output and scratch buffers for calclik_ and postmode_, sized once from a problem so that the
// timed loops allocate nothing for them. A frame fits only the r, p and J it was built from. siglu
// and sigpiv hold one block per group (r * r and r entries), which makes them, with resid, the
// buffers that grow with J.
struct LikelihoodFrame {
    explicit LikelihoodFrame(const Problem& pb)
        : gamhat(at_least_one(pb.p)), resid(at_least_one(pb.r * pb.J)),
          gamcov(at_least_one(pb.p * pb.p)), xsxlu(at_least_one(pb.p * pb.p)),
          siglu(at_least_one(pb.r * pb.r * pb.J)), wvec(pb.r), wdes(at_least_one(pb.r * pb.p)),
          wdest(at_least_one(pb.p * pb.r)), wsig(pb.r * pb.r), wsq(pb.r * pb.r), esum(pb.r * pb.r),
          wevec(pb.r * pb.r), bgnew(pb.r * pb.r), wpiv(pb.r), stdpiv(pb.r),
          sigpiv(at_least_one(pb.r * pb.J)), xsxpiv(at_least_one(pb.p)) {}
    double loglik = 0, ldxsx = 0, ldsig = 0, qform = 0, logpost = 0;
    Vec gamhat, resid, gamcov, xsxlu, siglu, wvec, wdes, wdest, wsig, wsq, esum, wevec, bgnew;
    std::vector<int> wpiv, stdpiv, sigpiv, xsxpiv;
};

void calclik(benchmark::State& state, int r, int q, int J) {
    const Problem pb = kavrel_bench::make_problem(r, q, J, 5);
    LikelihoodFrame f(pb);
    int p = pb.p;
    for (auto _ : state) {
        // The inputs come from the const problem and stay the same, so every iteration repeats
        // identical work. The root is passed as root_lu with its pivots root_piv, both ready
        // before the loop; postmode_ below is given the root itself instead.
        calclik_(pb.bgvar.data(), pb.yobs.data(), pb.xcov.data(), pb.vsamp.data(),
                 pb.root_lu.data(), &r, &q, &p, &J, &f.loglik, f.gamhat.data(), f.resid.data(),
                 f.gamcov.data(), f.xsxlu.data(), f.siglu.data(), &f.ldxsx, &f.ldsig, &f.qform,
                 f.wvec.data(), f.wdes.data(), f.wdest.data(), f.wsig.data(),
                 pb.root_piv.data(), f.wpiv.data(), f.sigpiv.data(), f.xsxpiv.data());
        benchmark::DoNotOptimize(f.loglik);
    }
}

// One EM iteration of postmode_ (maxit = 1), from the same start every time.
void postmode_iteration(benchmark::State& state, int r, int q, int J) {
    const Problem pb = kavrel_bench::make_problem(r, q, J, 6);
    LikelihoodFrame f(pb);
    int p = pb.p, niter, maxit = 1;
    // With a negative tol the iteration limit ends the run, so each call does the one iteration
    // that maxit allows.
    const double nu = r + 2.0, tol = -1.0;
    Vec bgvar(pb.bgvar), stdroot(pb.root);
    for (auto _ : state) {
        // Both arrays are handed over as writable copies and restored each time, so that no call
        // starts from what the last one left. The copying is inside the timed region, but its size
        // does not depend on J.
        bgvar = pb.bgvar;
        stdroot = pb.root;
        postmode_(bgvar.data(), pb.yobs.data(), pb.xcov.data(), pb.vsamp.data(), stdroot.data(),
                  &nu, &r, &q, &p, &J, &tol, &maxit, f.bgnew.data(), &f.logpost, &f.loglik,
                  &niter, f.gamhat.data(), f.resid.data(), f.gamcov.data(), f.xsxlu.data(),
                  f.siglu.data(), f.wvec.data(), f.wdes.data(), f.wdest.data(), f.wsig.data(),
                  f.wsq.data(), f.esum.data(), f.wevec.data(), f.stdpiv.data(), f.wpiv.data(),
                  f.sigpiv.data(), f.xsxpiv.data());
        benchmark::DoNotOptimize(bgvar.data());
    }
}

// The main analysis's proposal: Wishart(df, I) restricted to W <= I (unit bounds, caps F_df(1)).
void rscwish_restricted(benchmark::State& state, int r, double df, int m) {
    Vec qtab(KAVREL_QTAB_SIZE);
    kavrel_host_qtab(&df, qtab.data());
    double cap;
    const double one = 1.0;
    // The cap is the chi-square probability of a value up to 1 with df degrees of freedom, about
    // 0.199 for df = 3. It shrinks as df grows, and all r entries of pbound share it.
    pchisq_(&one, &df, &cap);
    const Vec cbound(r, 1.0), pbound(r, cap);
    // The cast comes first so that the whole product r * r * m is formed in std::size_t rather
    // than int.
    Vec b0(std::size_t(r) * r * m), wfac(r * r, 0.0), wbinv(r * r), wbtmp(r * r), wbv(r), wrow(r),
        wz(r), wcol(r);
    std::vector<int> nreject(r, 0);
    int seed = -12345, ntry, nrowdraw, nnormal;
    for (auto _ : state) {
        rscwish_(b0.data(), &m, &r, &df, cbound.data(), pbound.data(), qtab.data(), &seed,
                 wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(), wrow.data(), wz.data(),
                 wcol.data(), &ntry, &nrowdraw, &nnormal, nreject.data());
        benchmark::DoNotOptimize(b0.data());
    }
    // Describes the last batch only, because ntry is taken after the loop: m = 1000 matrices from
    // 4000 tries would show 0.25. The seed carries on between batches, so the figure can vary from
    // run length to run length.
    state.counters["acceptance"] = double(m) / ntry;
}

void lfb0(benchmark::State& state, int r, int q, int J, int m) {
    const Problem pb = kavrel_bench::make_problem(r, q, J, 7);
    // The draws and the frame are made before the loop, and the same m must go to make_draws, the
    // frame and run, since it sets the size of the first two.
    const Vec draws = kavrel_bench::make_draws(r, m, 8);
    kavrel_bench::WeightingFrame f(pb, m);
    for (auto _ : state) {
        f.run(draws.data(), m, -10.0);
        benchmark::DoNotOptimize(f.wtsum);
    }
}

// Registers one point of a series: add("calclik_J_r3q2", 10, fn) becomes
// scaling/calclik_J_r3q2/10. The size is only a label here, so the caller must pass the same value
// that fn uses. fn is captured by value because it runs long after add has returned.
template <class Fn>
void add(const std::string& series, int size, Fn fn) {
    benchmark::RegisterBenchmark(("scaling/" + series + "/" + std::to_string(size)).c_str(),
                                 [fn](benchmark::State& s) { fn(s); })
        ->Unit(benchmark::kMicrosecond);
}

// The initialiser runs before main and exists for its side effect of registering the series. The
// lambdas capture the loop variables by value, as those are gone when the benchmarks run.
const bool kRegistered = [] {
    // Steps of ten are evenly spaced on a log scale, so the fitted exponent rests on four equally
    // spread points.
    for (int J : {10, 100, 1000, 10000}) {
        add("calclik_J_r3q2", J, [J](benchmark::State& s) { calclik(s, 3, 2, J); });
        add("postmode_iter_J_r3q2", J, [J](benchmark::State& s) { postmode_iteration(s, 3, 2, J); });
    }
    // Only r varies within these series; q = 1 and J = 100 stay fixed, as their names record.
    for (int r : {2, 3, 5, 10}) {
        add("calclik_r_q1J100", r, [r](benchmark::State& s) { calclik(s, r, 1, 100); });
        add("postmode_iter_r_q1J100", r, [r](benchmark::State& s) { postmode_iteration(s, r, 1, 100); });
        add("lfb0_r_q1J100M100", r, [r](benchmark::State& s) { lfb0(s, r, 1, 100, 100); });
    }
    for (int q : {1, 2, 3})
        add("calclik_q_r3J100", q, [q](benchmark::State& s) { calclik(s, 3, q, 100); });
    for (int J : {10, 100, 1000, 10000})
        add("lfb0_J_r3q2M100", J, [J](benchmark::State& s) { lfb0(s, 3, 2, J, 100); });
    // The output buffer grows with m too: at r = 2 and m = 100000, rscwish_ fills 400000 doubles,
    // about 3.2 MB, so memory traffic can enter the largest sizes.
    for (int m : {100, 1000, 10000, 100000}) {
        add("lfb0_M_r2q1J10", m, [m](benchmark::State& s) { lfb0(s, 2, 1, 10, m); });
        add("rscwish_M_r2df3", m, [m](benchmark::State& s) { rscwish_restricted(s, 2, 3.0, m); });
    }
    // Here df moves with r, from 5 at r = 2 to 7 at r = 4, so the acceptance rate changes along
    // the series as well as the matrix size. The r = 2 point is not the M = 1000 point of
    // rscwish_M_r2df3, which uses df = 3.
    for (int r : {2, 3, 4})
        add("rscwish_r_dfr+3_M1000", r,
            [r](benchmark::State& s) { rscwish_restricted(s, r, r + 3.0, 1000); });
    return true;
}();

}  // namespace
