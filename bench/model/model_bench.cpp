// Throughput of calclik_, estep_ and postmode_ on data drawn from the model, from small
// (r = 2, q = 2, J = 12) to large (r = 20, q = 4, J = 200) problems.
#include <benchmark/benchmark.h>

#include <vector>

#include "kavrel/kavrel.h"
#include "model/fixtures.hpp"

namespace {

using kavrel_test::model::ModelCase;
using kavrel_test::model::ModelWork;
using kavrel_test::model::make_case;

ModelCase bench_case(const benchmark::State& state) {
    return make_case("bench", static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                     static_cast<int>(state.range(2)), 99);
}

void BM_Calclik(benchmark::State& state) {
    const ModelCase c = bench_case(state);
    ModelWork w(c);
    for (auto _ : state) {
        w.calclik(c, c.bgvar.data());
        benchmark::DoNotOptimize(w.loglik);
    }
    state.SetItemsProcessed(state.iterations() * c.J);
}

void BM_Estep(benchmark::State& state) {
    const ModelCase c = bench_case(state);
    ModelWork w(c);
    w.calclik(c, c.bgvar.data());
    for (auto _ : state) {
        w.estep(c, c.bgvar.data());
        benchmark::DoNotOptimize(w.esum.data());
    }
    state.SetItemsProcessed(state.iterations() * c.J);
}

// Twenty EM iterations in the quadratic branch (negative tol: the limit ends the run).
void BM_Postmode20(benchmark::State& state) {
    const ModelCase c = bench_case(state);
    ModelWork w(c);
    std::vector<double> a;
    for (auto _ : state) {
        a = c.bgvar;
        w.postmode(c, a, c.r + 3.0, -1.0, 20);
        benchmark::DoNotOptimize(a.data());
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({2, 2, 12})->Args({5, 3, 50})->Args({20, 4, 200});
}

}  // namespace

BENCHMARK(BM_Calclik)->Apply(sizes);
BENCHMARK(BM_Estep)->Apply(sizes);
BENCHMARK(BM_Postmode20)->Apply(sizes);
