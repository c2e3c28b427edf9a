// Uniform, normal, gamma and chi-square deviates, the incomplete gamma function and the
// chi-square quantile: kavrel against the C++ standard library's 64-bit Mersenne twister with
// its distributions, GSL and Boost.Math. One benchmark iteration is one value.
// Names: <operation>/<implementation>[/<parameter>].
#include <benchmark/benchmark.h>

#include <gsl/gsl_randist.h>
#include <gsl/gsl_rng.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include <memory>
#include <random>
#include <vector>

#include "kavrel/host/quantile_table.h"
#include "kavrel/kavrel.h"

namespace {

// Owns one GSL generator for the length of a benchmark function. The constructor allocates and
// seeds it before the timed loop, and the destructor frees it when the function returns. Keep it a
// plain local and pass only the rng pointer: a copied GslRng would hold the same pointer and free
// it a second time.
struct GslRng {
    GslRng() : rng(gsl_rng_alloc(gsl_rng_mt19937)) { gsl_rng_set(rng, 12345); }
    ~GslRng() { gsl_rng_free(rng); }
    gsl_rng* rng;
};

void uniform_kavrel(benchmark::State& state) {
    // The seed lives outside the loop and is passed by address, so whatever state the call writes
    // back carries over to the next iteration.
    int seed = -12345;
    for (auto _ : state) benchmark::DoNotOptimize(ran2_(&seed));
}
void uniform_std(benchmark::State& state) {
    std::mt19937_64 engine(12345);
    std::uniform_real_distribution<double> u;
    for (auto _ : state) benchmark::DoNotOptimize(u(engine));
}
void uniform_gsl(benchmark::State& state) {
    GslRng g;
    // The _pos variant excludes 0 as well as 1, whereas std::uniform_real_distribution above draws
    // from [0, 1) and can return 0.
    for (auto _ : state) benchmark::DoNotOptimize(gsl_rng_uniform_pos(g.rng));
}

void normal_kavrel_polar(benchmark::State& state) {
    int seed = -12345;
    for (auto _ : state) benchmark::DoNotOptimize(gasdev_(&seed));
}
// Box-Muller gives a pair per call; two iterations' worth is counted per call.
void normal_kavrel_box_muller(benchmark::State& state) {
    int seed = -12345;
    double z1, z2;
    for (auto _ : state) {
        rnorm_(&z1, &z2, &seed);
        benchmark::DoNotOptimize(z1);
        benchmark::DoNotOptimize(z2);
    }
    // Items count deviates while the reported time is per call, so 1000 iterations give 2000
    // items.
    state.SetItemsProcessed(2 * state.iterations());
}
void normal_std(benchmark::State& state) {
    std::mt19937_64 engine(12345);
    // The distribution may keep a spare deviate between calls, so it is built once outside the
    // loop; building it anew each time would throw that spare away.
    std::normal_distribution<double> z;
    for (auto _ : state) benchmark::DoNotOptimize(z(engine));
}
void normal_gsl(benchmark::State& state) {
    GslRng g;
    for (auto _ : state) benchmark::DoNotOptimize(gsl_ran_gaussian(g.rng, 1.0));
}

void chisq_kavrel(benchmark::State& state) {
    int seed = -12345;
    const double df = double(state.range(0));
    double chi;
    for (auto _ : state) {
        rchisq_(&chi, &df, &seed);
        // The result comes back through a pointer, so the variable itself is handed to
        // DoNotOptimize to keep the store alive.
        benchmark::DoNotOptimize(chi);
    }
}
void chisq_std(benchmark::State& state) {
    std::mt19937_64 engine(12345);
    std::chi_squared_distribution<double> chi(double(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(chi(engine));
}
void chisq_gsl(benchmark::State& state) {
    GslRng g;
    const double df = double(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(gsl_ran_chisq(g.rng, df));
}

void gamma_kavrel(benchmark::State& state) {
    int seed = -12345;
    // gamdev_ takes its order as an int, so this comparison can only use whole-number shapes; the
    // std and GSL versions convert the same argument to double and use scale 1.
    const int order = int(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(gamdev_(&order, &seed));
}
void gamma_std(benchmark::State& state) {
    std::mt19937_64 engine(12345);
    std::gamma_distribution<double> g(double(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(g(engine));
}
void gamma_gsl(benchmark::State& state) {
    GslRng g;
    const double a = double(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(gsl_ran_gamma(g.rng, a, 1.0));
}

// Arguments cycling over both branches (series and continued fraction) of the incomplete gamma.
std::vector<double> gamma_points(double a) {
    std::vector<double> x;
    // The points run from 0.1a (i = 1) to 3.25a (i = 64); for a = 1.5 that is 0.15 to 4.875. The
    // callers' index mask relies on there being exactly 64 of them.
    for (int i = 1; i <= 64; ++i) x.push_back(a * (0.05 + 0.05 * i));
    return x;
}

void gammp_kavrel(benchmark::State& state) {
    // The argument is a chi-square degrees of freedom, and half of it is the gamma shape: 3 gives
    // a = 1.5 and 10 gives a = 5.
    const double a = double(state.range(0)) / 2;
    const std::vector<double> x = gamma_points(a);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(gammp_(&a, &x[i]));
        // Steps through the points and wraps from 63 to 0 without a division. The mask only works
        // for a table of 64 entries, so change it together with gamma_points.
        i = (i + 1) & 63;
    }
}
void gammp_boost(benchmark::State& state) {
    const double a = double(state.range(0)) / 2;
    const std::vector<double> x = gamma_points(a);
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(boost::math::gamma_p(a, x[i]));
        i = (i + 1) & 63;
    }
}

std::vector<double> probabilities() {
    std::vector<double> p;
    // Midpoints of 64 equal cells, from 1/128 = 0.0078125 to 127/128 = 0.9921875. The ends 0 and 1
    // are left out, since the chi-square quantile is infinite at 1.
    for (int i = 0; i < 64; ++i) p.push_back((i + 0.5) / 64.0);
    return p;
}

void quantile_kavrel(benchmark::State& state) {
    const double df = double(state.range(0));
    std::vector<double> qtab(KAVREL_QTAB_SIZE);
    // The table is built for this df before timing starts, so the loop measures lookups alone. The
    // same df must then go to qchisq_ with it.
    kavrel_host_qtab(&df, qtab.data());
    const std::vector<double> p = probabilities();
    std::size_t i = 0;
    double q;
    for (auto _ : state) {
        qchisq_(&p[i], &df, qtab.data(), &q);
        benchmark::DoNotOptimize(q);
        i = (i + 1) & 63;
    }
}
void quantile_boost(benchmark::State& state) {
    const boost::math::chi_squared dist(double(state.range(0)));
    const std::vector<double> p = probabilities();
    std::size_t i = 0;
    for (auto _ : state) {
        // Found by argument-dependent lookup through dist, which is why it needs no boost::math
        // prefix.
        benchmark::DoNotOptimize(quantile(dist, p[i]));
        i = (i + 1) & 63;
    }
}

}  // namespace

BENCHMARK(uniform_kavrel)->Name("uniform/kavrel");
BENCHMARK(uniform_std)->Name("uniform/std_mt19937_64");
BENCHMARK(uniform_gsl)->Name("uniform/gsl_mt19937");
BENCHMARK(normal_kavrel_polar)->Name("normal/kavrel");
// Timed per pair, so it has an operation name of its own; under "normal" its time for two values
// would be set against times for one.
BENCHMARK(normal_kavrel_box_muller)->Name("normal_pair/kavrel");
BENCHMARK(normal_std)->Name("normal/std_mt19937_64");
BENCHMARK(normal_gsl)->Name("normal/gsl_mt19937");
// Each Arg makes a separate run, is read back as state.range(0), and is appended to the name, as
// in chisq_deviate/kavrel/3.
BENCHMARK(chisq_kavrel)->Name("chisq_deviate/kavrel")->Arg(3)->Arg(10);
BENCHMARK(chisq_std)->Name("chisq_deviate/std_mt19937_64")->Arg(3)->Arg(10);
BENCHMARK(chisq_gsl)->Name("chisq_deviate/gsl_mt19937")->Arg(3)->Arg(10);
BENCHMARK(gamma_kavrel)->Name("gamma_deviate/kavrel")->Arg(3)->Arg(10);
BENCHMARK(gamma_std)->Name("gamma_deviate/std_mt19937_64")->Arg(3)->Arg(10);
BENCHMARK(gamma_gsl)->Name("gamma_deviate/gsl_mt19937")->Arg(3)->Arg(10);
BENCHMARK(gammp_kavrel)->Name("incomplete_gamma/kavrel")->Arg(3)->Arg(10);
BENCHMARK(gammp_boost)->Name("incomplete_gamma/boost")->Arg(3)->Arg(10);
BENCHMARK(quantile_kavrel)->Name("chisq_quantile/kavrel")->Arg(3)->Arg(10);
BENCHMARK(quantile_boost)->Name("chisq_quantile/boost")->Arg(3)->Arg(10);
