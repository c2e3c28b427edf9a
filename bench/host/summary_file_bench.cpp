// The summaries step (summarize and summarize_draws: the groups' conditional moments and the
// mixture quantiles of every interval) of kavrel-fit's default run on a dataset of one's own,
// for the large cells of the validation grid. The dataset is the file named by the environment
// variable KAVREL_BENCH_DATASET (skipped without it), its draws and weights made once as the
// default run makes them (10,000 draws, the posterior proposal, one thread). Name:
// analysis/6_summary_of_file.
//
//     KAVREL_BENCH_DATASET=cell.csv build/bench/bench/kavrel_bench --benchmark_filter=summary_of_file
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/summaries.hpp"

namespace {

using namespace kavrel::host;

struct Prepared {
    Dataset raw;
    AnalysisOptions options;
    StandardizedData data;
    Sample sample;
    Weights weights;
};

// The weighted draws of the named file, or null without one.
const Prepared* prepared() {
    static const std::unique_ptr<Prepared> p = []() -> std::unique_ptr<Prepared> {
        const char* path = std::getenv("KAVREL_BENCH_DATASET");
        if (path == nullptr || *path == '\0') return nullptr;
        auto q = std::make_unique<Prepared>();
        q->raw = read_dataset_csv_file(path);
        q->raw.fill_default_names();
        const double nu = q->options.nu.value_or(q->raw.dims.nresp + 1.0);
        q->data = standardize(q->raw, default_prior_scale(q->raw));
        const ModeResult mode = find_mode(q->data, nu, q->options.tol, q->options.maxit, q->options.mode_method);
        Proposal proposal;
        q->sample = draw_centred(q->data, mode, nu, q->options.draws, q->options.pilot_draws, q->options.proposal_df,
                                 q->options.seed, proposal);
        q->weights = weight_draws(q->data, proposal, q->sample, nu);
        return q;
    }();
    return p.get();
}

void summary_of_file(benchmark::State& state) {
    const Prepared* p = prepared();
    if (p == nullptr) {
        state.SkipWithError("set KAVREL_BENCH_DATASET to a dataset file");
        return;
    }
    for (auto _ : state) {
        PosteriorSummary post = summarize(p->data, p->sample, p->weights);
        PosteriorIntervals intervals;
        Prediction prediction;
        PosteriorDraws draws;
        summarize_draws(p->raw, p->data, p->sample, p->weights, p->options, post, intervals, prediction, draws);
        benchmark::DoNotOptimize(intervals.theta.median.data());
    }
}

}  // namespace

BENCHMARK(summary_of_file)->Name("analysis/6_summary_of_file")->Unit(benchmark::kMillisecond);
