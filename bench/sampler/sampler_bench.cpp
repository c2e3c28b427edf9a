// Wishart draws: rscwish_ with no restriction (zero bounds, unit caps), which yields
// Wishart(nu, I) matrices W = T T', against GSL's gsl_ran_wishart with the identity scale.
// One benchmark iteration is a batch of M draws; the table compares the time per draw.
// Names: wishart/<implementation>/r<r>_nu<nu>/<M>. wishart_restricted times the draws of the
// main analysis's restriction W <= I, per accepted matrix.
#include <benchmark/benchmark.h>

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include <string>
#include <vector>

#include "kavrel/host/quantile_table.h"
#include "kavrel/kavrel.h"

namespace {

void wishart_kavrel(benchmark::State& state, int r, double nu, int m) {
    std::vector<double> qtab(KAVREL_QTAB_SIZE);
    kavrel_host_qtab(&nu, qtab.data());
    const std::vector<double> cbound(r, 0.0), pbound(r, 1.0);
    std::vector<double> b0(std::size_t(r) * r * m), wfac(r * r, 0.0), wbinv(r * r), wbtmp(r * r),
        wbv(r), wrow(r), wz(r), wcol(r);
    std::vector<int> nreject(r, 0);
    int seed = -12345, ntry, nrowdraw, nnormal;
    for (auto _ : state) {
        rscwish_(b0.data(), &m, &r, &nu, cbound.data(), pbound.data(), qtab.data(), &seed,
                 wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(), wrow.data(), wz.data(),
                 wcol.data(), &ntry, &nrowdraw, &nnormal, nreject.data());
        benchmark::DoNotOptimize(b0.data());
    }
    state.SetItemsProcessed(state.iterations() * m);
}

void wishart_gsl(benchmark::State& state, int r, double nu, int m) {
    gsl_rng* rng = gsl_rng_alloc(gsl_rng_mt19937);
    gsl_rng_set(rng, 12345);
    gsl_matrix* scale_chol = gsl_matrix_alloc(r, r);
    gsl_matrix_set_identity(scale_chol);
    gsl_matrix* work = gsl_matrix_alloc(r, r);
    std::vector<gsl_matrix*> out(m);
    for (gsl_matrix*& w : out) w = gsl_matrix_alloc(r, r);
    for (auto _ : state) {
        for (gsl_matrix* w : out) gsl_ran_wishart(rng, nu, scale_chol, w, work);
        benchmark::DoNotOptimize(out.back()->data);
    }
    state.SetItemsProcessed(state.iterations() * m);
    for (gsl_matrix* w : out) gsl_matrix_free(w);
    gsl_matrix_free(work);
    gsl_matrix_free(scale_chol);
    gsl_rng_free(rng);
}

// The restriction of the main analysis: bounds 1 and caps F_nu(1) (W <= I), nu = r + 3. One
// iteration is a batch of accepted matrices; the time per item is per accepted matrix.
void wishart_restricted(benchmark::State& state, int r, int m) {
    double nu = r + 3.0;
    std::vector<double> qtab(KAVREL_QTAB_SIZE);
    kavrel_host_qtab(&nu, qtab.data());
    double cap;
    const double one = 1.0;
    pchisq_(&one, &nu, &cap);
    const std::vector<double> cbound(r, 1.0), pbound(r, cap);
    std::vector<double> b0(std::size_t(r) * r * m), wfac(r * r, 0.0), wbinv(r * r), wbtmp(r * r),
        wbv(r), wrow(r), wz(r), wcol(r);
    std::vector<int> nreject(r, 0);
    int seed = -12345, ntry = 0, nrowdraw, nnormal;
    long long attempts = 0;
    for (auto _ : state) {
        rscwish_(b0.data(), &m, &r, &nu, cbound.data(), pbound.data(), qtab.data(), &seed,
                 wfac.data(), wbinv.data(), wbtmp.data(), wbv.data(), wrow.data(), wz.data(),
                 wcol.data(), &ntry, &nrowdraw, &nnormal, nreject.data());
        attempts += ntry;
        benchmark::DoNotOptimize(b0.data());
    }
    state.SetItemsProcessed(state.iterations() * m);
    state.counters["acceptance"] = double(state.iterations()) * m / double(attempts);
}

const bool kRegistered = [] {
    const int accepted_per_batch[] = {1000, 300, 40, 4, 1};
    for (int r = 2; r <= 6; ++r) {
        const int m = accepted_per_batch[r - 2];
        benchmark::RegisterBenchmark(
            ("wishart_restricted/kavrel/r" + std::to_string(r) + "_nu" + std::to_string(r + 3) +
             "/" + std::to_string(m))
                .c_str(),
            [r, m](benchmark::State& s) { wishart_restricted(s, r, m); });
    }
    for (int m : {100, 1000, 10000, 100000}) {
        const std::string suffix = "/r3_nu10/" + std::to_string(m);
        benchmark::RegisterBenchmark(("wishart/kavrel" + suffix).c_str(),
                                     [m](benchmark::State& s) { wishart_kavrel(s, 3, 10.0, m); });
        benchmark::RegisterBenchmark(("wishart/gsl" + suffix).c_str(),
                                     [m](benchmark::State& s) { wishart_gsl(s, 3, 10.0, m); });
    }
    for (int r : {2, 5, 10}) {
        const std::string suffix = "/r" + std::to_string(r) + "_nu" + std::to_string(r + 7) + "/1000";
        benchmark::RegisterBenchmark(("wishart/kavrel" + suffix).c_str(),
                                     [r](benchmark::State& s) { wishart_kavrel(s, r, r + 7.0, 1000); });
        benchmark::RegisterBenchmark(("wishart/gsl" + suffix).c_str(),
                                     [r](benchmark::State& s) { wishart_gsl(s, r, r + 7.0, 1000); });
    }
    return true;
}();

}  // namespace
