// Weighting the draws on several threads with the host layer (kavrel::host::weight_draws with
// threads > 1): lfb0_ draws no random numbers and keeps no state between calls, so the draws are
// split into contiguous chunks, each weighted by its own lfb0_ call with its own arrays, and the
// chunks' weight sums and normalised moments are combined in chunk order. The log weights are
// identical to one thread's; the moments differ only by the rounding of the combination (the
// benchmark reports the largest relative difference from one thread, max_rel_diff).
// Names: threaded_weights/<threads>/<M> (threads = 1 is the single lfb0_ call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "support/peers.hpp"

namespace {

using Vec = std::vector<double>;

double largest_relative_difference(const Vec& a, const Vec& b) {
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double scale = std::max(std::fabs(a[i]), std::fabs(b[i]));
        if (scale > 0) worst = std::max(worst, std::fabs(a[i] - b[i]) / scale);
    }
    return worst;
}

void threaded_weights(benchmark::State& state) {
    const int threads = int(state.range(0)), m = int(state.range(1));
    const kavrel_bench::Problem pb = kavrel_bench::make_problem(3, 2, 20, 11);

    kavrel::host::StandardizedData data;
    data.dims = {pb.r, pb.q, pb.J};
    data.y = pb.yobs, data.v = pb.vsamp, data.x = pb.xcov;
    data.root = pb.root, data.root_lu = pb.root_lu, data.root_piv = pb.root_piv;
    kavrel::host::Proposal proposal;
    proposal.df = pb.r + 4;
    proposal.propinv.assign(static_cast<std::size_t>(pb.r * pb.r), 0.0);  // S = I
    for (int i = 0; i < pb.r; ++i) proposal.propinv[static_cast<std::size_t>(i + i * pb.r)] = 1.0;
    kavrel::host::Sample sample;
    sample.ndraw = m;
    sample.draws = kavrel_bench::make_draws(pb.r, m, 12);
    const double nu = pb.r + 2.0;

    const kavrel::host::Weights single = kavrel::host::weight_draws(data, proposal, sample, nu);
    kavrel::host::Weights combined;
    for (auto _ : state) {
        combined = kavrel::host::weight_draws(data, proposal, sample, nu, {}, threads);
        benchmark::DoNotOptimize(combined.wtsum);
    }
    double worst = std::fabs(combined.wtsum - single.wtsum) / single.wtsum;
    worst = std::max(worst, largest_relative_difference(combined.bgmean, single.bgmean));
    worst = std::max(worst, largest_relative_difference(combined.gammean, single.gammean));
    worst = std::max(worst, largest_relative_difference(combined.thmean, single.thmean));
    worst = std::max(worst, largest_relative_difference(combined.gamvar, single.gamvar));
    worst = std::max(worst, largest_relative_difference(combined.thvar, single.thvar));
    state.counters["max_rel_diff"] = worst;
}

}  // namespace

BENCHMARK(threaded_weights)
    ->Name("threaded_weights")
    ->ArgsProduct({{1, 2, 4, 8}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
