// Weighting the draws on several threads. lfb0_ draws no random numbers and keeps no state
// between calls, so the draws can be split into contiguous chunks, each weighted by its own
// lfb0_ call with its own arrays and the common log-weight offset; the chunks' weight sums and
// normalised moments are then combined in chunk order:
//   S = sum_c S_c,  mean = sum_c (S_c / S) mean_c,
//   E[x x'] = sum_c (S_c / S) (var_c + mean_c mean_c'),  var = E[x x'] - mean mean'.
// The log weights are identical to the single call's; the moments differ only by the rounding
// of the combination, largest where a variance subtracts nearly equal terms (the benchmark
// reports the largest relative difference from the single call, max_rel_diff).
// Names: threaded_weights/<threads>/<M> (threads = 1 is the single lfb0_ call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "support/peers.hpp"

namespace {

using kavrel_bench::Problem;
using kavrel_bench::WeightingFrame;
using Vec = std::vector<double>;

struct Moments {
    double wtsum = 0;
    Vec bgmean, gammean, gamvar, thmean, thvar;
};

// Adds (share of) a chunk's normalised moment: mean or second moment.
void accumulate_mean(Vec& total, const Vec& chunk, double share) {
    for (std::size_t i = 0; i < total.size(); ++i) total[i] += share * chunk[i];
}

// Second moment var + mean mean' of a k-vector mean and k x k var, added with weight share.
void accumulate_second(Vec& total, const double* var, const double* mean, int k, double share) {
    for (int j = 0; j < k; ++j)
        for (int i = 0; i < k; ++i) total[i + std::size_t(j) * k] += share * (var[i + std::size_t(j) * k] + mean[i] * mean[j]);
}

Moments weigh_threaded(const Problem& pb, const Vec& draws, int m, int threads, double offset,
                       std::vector<WeightingFrame>& frames) {
    const int rr = pb.r * pb.r, p = pb.p, r = pb.r, J = pb.J;
    std::vector<std::thread> pool;
    std::vector<int> first(threads + 1);
    for (int t = 0; t <= threads; ++t) first[t] = int((long long)m * t / threads);
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            frames[t].run(draws.data() + std::size_t(first[t]) * rr, first[t + 1] - first[t], offset);
        });
    for (std::thread& th : pool) th.join();

    Moments out;
    for (const WeightingFrame& f : frames) out.wtsum += f.wtsum;
    out.bgmean.assign(rr, 0.0);
    out.gammean.assign(p, 0.0);
    out.thmean.assign(std::size_t(r) * J, 0.0);
    Vec gam2(std::size_t(p) * p, 0.0), th2(std::size_t(rr) * J, 0.0);
    for (const WeightingFrame& f : frames) {
        const double share = f.wtsum / out.wtsum;
        for (int i = 0; i < rr; ++i) out.bgmean[i] += share * f.bgmean[i];
        for (int i = 0; i < p; ++i) out.gammean[i] += share * f.gammean[i];
        accumulate_second(gam2, f.gamvar.data(), f.gammean.data(), p, share);
        for (int j = 0; j < J; ++j) {
            for (int i = 0; i < r; ++i) out.thmean[i + std::size_t(j) * r] += share * f.thmean[i + std::size_t(j) * r];
            Vec slab(std::size_t(rr), 0.0);
            accumulate_second(slab, f.thvar.data() + std::size_t(j) * rr, f.thmean.data() + std::size_t(j) * r, r, share);
            for (int i = 0; i < rr; ++i) th2[std::size_t(j) * rr + i] += slab[i];
        }
    }
    out.gamvar = gam2;
    for (int j = 0; j < p; ++j)
        for (int i = 0; i < p; ++i) out.gamvar[i + std::size_t(j) * p] -= out.gammean[i] * out.gammean[j];
    out.thvar = th2;
    for (int g = 0; g < J; ++g)
        for (int j = 0; j < r; ++j)
            for (int i = 0; i < r; ++i)
                out.thvar[std::size_t(g) * rr + i + std::size_t(j) * r] -=
                    out.thmean[i + std::size_t(g) * r] * out.thmean[j + std::size_t(g) * r];
    return out;
}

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
    const Problem pb = kavrel_bench::make_problem(3, 2, 20, 11);
    const Vec draws = kavrel_bench::make_draws(3, m, 12);
    const double offset = -10.0;

    WeightingFrame single(pb, m);
    single.run(draws.data(), m, offset);

    std::vector<WeightingFrame> frames;
    frames.reserve(threads);
    for (int t = 0; t < threads; ++t) frames.emplace_back(pb, m / threads + 1);
    Moments combined;
    for (auto _ : state) {
        combined = weigh_threaded(pb, draws, m, threads, offset, frames);
        benchmark::DoNotOptimize(combined.wtsum);
    }
    double worst = std::fabs(combined.wtsum - single.wtsum) / single.wtsum;
    worst = std::max(worst, largest_relative_difference(combined.bgmean, single.bgmean));
    worst = std::max(worst, largest_relative_difference(combined.gammean, single.gammean));
    worst = std::max(worst, largest_relative_difference(combined.thmean, single.thmean));
    worst = std::max(worst, largest_relative_difference(combined.gamvar, single.gamvar));
    worst = std::max(worst, largest_relative_difference(combined.thvar, Vec(single.thvar.begin(), single.thvar.begin() + combined.thvar.size())));
    state.counters["max_rel_diff"] = worst;
}

}  // namespace

BENCHMARK(threaded_weights)
    ->Name("threaded_weights")
    ->ArgsProduct({{1, 2, 4, 8}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
