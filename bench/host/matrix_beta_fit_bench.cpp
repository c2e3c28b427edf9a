// The matrix Beta fit of a refit (fit_matrix_beta from the scaled moment fit, at most 300
// rounds): 2000 weighted draws of a member with a scale, the weights spread over two orders of
// magnitude like a pilot's tempered weights. Names: host/matrix_beta_fit/<r>.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "matrix_beta.hpp"

namespace {

void matrix_beta_fit(benchmark::State& state) {
    namespace kh = kavrel::host;
    const int r = static_cast<int>(state.range(0)), n = 2000;
    const std::size_t rr = std::size_t(r) * r;
    std::vector<double> scale(rr, 0.0);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < r; ++j) scale[i + j * r] = 0.05 * (i == j ? 1.0 : 0.5);
    kh::MatrixBeta member(r, {30.0, r + 2.0, scale});
    std::vector<double> draws(rr * n), weight(n);
    kh::clear_saved_normal_deviate();
    int seed = -7;
    member.draw(n, &seed, draws.data());
    std::mt19937_64 gen(1);
    std::uniform_real_distribution<double> unit;
    for (double& w : weight) w = std::exp(-4.6 * unit(gen));
    const double a_cap = 120.0;
    const kh::MatrixBetaParams start = kh::matrix_beta_moment_fit(r, draws.data(), weight.data(), n, a_cap, true);
    for (auto _ : state) {
        const kh::MatrixBetaParams fit = kh::fit_matrix_beta(r, draws.data(), weight.data(), n, a_cap, start);
        benchmark::DoNotOptimize(fit.a);
    }
}

}  // namespace

BENCHMARK(matrix_beta_fit)->Name("host/matrix_beta_fit")->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
