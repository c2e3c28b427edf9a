// The posterior intervals' mixture quantiles alone: the median and the 95% interval of a
// mixture of K normal components shaped like a group's conditional posteriors over the kept
// draws (means spread about as much as the components' SDs, weights over an order of
// magnitude). Names: summaries/mixture_quantiles/<K>.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kavrel/host/summaries.hpp"

namespace {

void mixture_quantiles(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 gen(1);
    std::normal_distribution<double> n01;
    std::uniform_real_distribution<double> unit;
    std::vector<double> w(n), mean(n), var(n);
    for (std::size_t i = 0; i < n; ++i) {
        w[i] = std::exp(-2.0 * unit(gen));
        mean[i] = 0.3 * n01(gen);
        const double sd = 0.2 + 0.1 * unit(gen);
        var[i] = sd * sd;
    }
    const std::vector<double> u = {0.5, 0.025, 0.975};
    for (auto _ : state) benchmark::DoNotOptimize(kavrel::host::mixture_normal_quantiles(w, mean, var, u).data());
}

}  // namespace

BENCHMARK(mixture_quantiles)->Name("summaries/mixture_quantiles")->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
