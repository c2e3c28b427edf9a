// The main analysis (kavrel-fit's default run on the bundled periodontal dataset: r = 2,
// J = 5, intercept only) broken into its steps, and end to end, at M = 1,000 to 100,000 draws.
// The steps are those of the default run: 3_pilots_and_draws is the posterior proposal's
// pilots, its choice and the final stage's M draws (draw_centred), 4_sampling the final stage's
// M draws alone from the chosen proposal, 6_summary the moments and the intervals.
// Names: analysis/<step>/<M>.
#include <benchmark/benchmark.h>

#include <string>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"
#include "kavrel/host/summaries.hpp"

namespace {

using namespace kavrel::host;

// The file is read and its missing names filled on the first call, then every later call returns
// the same object, so no benchmark may change it. The static inside the function also puts the
// reading off until a benchmark runs, rather than doing it at program start.
const Dataset& dataset() {
    static const Dataset data = [] {
        Dataset d = read_dataset_csv_file(std::string(KAVREL_SOURCE_DIR) + "/data/periodontal.csv");
        d.fill_default_names();
        return d;
    }();
    return data;
}

// Holds what each step hands to the next, so that a benchmark can time one step on inputs made
// beforehand. The weights belong to this sample and this proposal; replacing one of the three
// without the others breaks the set.
struct Prepared {
    AnalysisOptions options;
    double nu = 0;
    StandardizedData data;
    ModeResult mode;
    Proposal proposal;
    Sample sample;
    Weights weights;
};

// Runs the steps in their order of dependence, untimed: the mode needs the standardized data, the
// draws need the mode, and the weights need the proposal from which the draws came.
Prepared prepare(int draws) {
    Prepared p;
    p.options.draws = draws;
    const Dataset& d = dataset();
    // Without an explicit option nu is the number of outcomes plus one, so 3 for r = 2.
    p.nu = p.options.nu.value_or(d.dims.nresp + 1.0);
    p.data = standardize(d, default_prior_scale(d));
    p.mode = find_mode(p.data, p.nu, p.options.tol, p.options.maxit);
    // The last argument is an output: draw_centred stores the chosen proposal there, and
    // weight_draws must be given that one to weight these draws.
    p.sample = draw_centred(p.data, p.mode, p.nu, draws, p.options.pilot_draws, p.options.proposal_df,
                            p.options.seed, p.proposal);
    p.weights = weight_draws(p.data, p.proposal, p.sample, p.nu);
    return p;
}

void standardize_step(benchmark::State& state) {
    const Dataset& d = dataset();
    // The default prior scale is recomputed in each iteration, so its cost is part of this step's
    // time.
    for (auto _ : state) benchmark::DoNotOptimize(standardize(d, default_prior_scale(d)).y.data());
}

void mode_step(benchmark::State& state) {
    // Only the data, nu and the options are used below; 100 draws keep the untimed setup short.
    const Prepared p = prepare(100);
    for (auto _ : state) benchmark::DoNotOptimize(find_mode(p.data, p.nu, p.options.tol, p.options.maxit).loglik);
}

void proposal_step(benchmark::State& state) {
    const int m = int(state.range(0));
    const Prepared p = prepare(100);
    for (auto _ : state) {
        // A new Proposal per iteration makes every call start from the same empty state, and with
        // the same seed.
        Proposal chosen;
        benchmark::DoNotOptimize(draw_centred(p.data, p.mode, p.nu, m, p.options.pilot_draws,
                                              p.options.proposal_df, p.options.seed, chosen).ntry);
    }
}

void sampling_step(benchmark::State& state) {
    const int m = int(state.range(0));
    const Prepared p = prepare(100);
    // Takes the proposal that the setup's pilots settled on, so no pilot is timed here; the seed
    // is fixed at 1.
    for (auto _ : state) benchmark::DoNotOptimize(draw_proposal(p.proposal, p.data.dims.nresp, m, 1).draws.data());
}

void weighting_step(benchmark::State& state) {
    const Prepared p = prepare(int(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(weight_draws(p.data, p.proposal, p.sample, p.nu).wtsum);
}

void summary_step(benchmark::State& state) {
    const Prepared p = prepare(int(state.range(0)));
    for (auto _ : state) {
        // summarize_draws takes this summary as an argument, so summarize has to come first, and
        // both are timed together.
        PosteriorSummary post = summarize(p.data, p.sample, p.weights);
        PosteriorIntervals intervals;
        Prediction prediction;
        PosteriorDraws draws;
        summarize_draws(dataset(), p.data, p.sample, p.weights, p.options, post, intervals, prediction, draws);
        benchmark::DoNotOptimize(intervals.gamma.median.data());
    }
}

void whole_analysis(benchmark::State& state) {
    AnalysisOptions options;
    options.draws = int(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(run_analysis(dataset(), options).posterior.ess);
}

}  // namespace

// This step and the mode search do not depend on M, so they take no argument and their names end
// without a size.
BENCHMARK(standardize_step)->Name("analysis/1_standardize")->Unit(benchmark::kMicrosecond);
BENCHMARK(mode_step)->Name("analysis/2_mode")->Unit(benchmark::kMicrosecond);
BENCHMARK(proposal_step)->Name("analysis/3_pilots_and_draws")->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(sampling_step)->Name("analysis/4_sampling")->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(weighting_step)->Name("analysis/5_weighting")->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(summary_step)->Name("analysis/6_summary")->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(whole_analysis)->Name("analysis/total")->Unit(benchmark::kMillisecond)->Arg(1000)->Arg(10000)->Arg(100000);

namespace {

// The whole main analysis with the weighting on several threads (AnalysisOptions::threads).
void threaded_analysis(benchmark::State& state) {
    AnalysisOptions options;
    // The arguments come in the order of the lists in ArgsProduct: threads first, then draws.
    options.threads = int(state.range(0));
    options.draws = int(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(run_analysis(dataset(), options).posterior.ess);
}

}  // namespace

// The product gives 4 x 2 = 8 runs. Wall-clock time is needed because the default CPU time counts
// the main thread only and would miss the work done by the others.
BENCHMARK(threaded_analysis)
    ->Name("threaded_analysis")
    ->ArgsProduct({{1, 2, 4, 8}, {10000, 100000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
