// The weighting step (weight_draws, one thread) and the whole analysis (run_analysis, default
// settings) on two larger sets of the MCMC comparison, r = 3, J = 50, q = 2 and r = 5, J = 30
// (bench/mcmc/data), at M = 1,000 to 100,000 draws. The draws come from the analysis's own
// posterior-centred proposal and are made once per set and M, outside the timing.
// Names: weighting/<set>/<M> and analysis_total/<set>/<M>; the bundled set's are analysis/*.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/dataset_csv.hpp"

namespace {

using namespace kavrel::host;

const char* const kSets[] = {"meta_regression_r3_J50", "five_outcomes_J30"};

const Dataset& dataset(int set) {
    static std::map<int, Dataset> cache;
    auto it = cache.find(set);
    if (it == cache.end()) {
        Dataset d = read_dataset_csv_file(std::string(KAVREL_SOURCE_DIR) + "/bench/mcmc/data/" + kSets[set] + ".csv");
        d.fill_default_names();
        it = cache.emplace(set, std::move(d)).first;
    }
    return it->second;
}

struct Prepared {
    double nu = 0;
    StandardizedData data;
    Proposal proposal;
    Sample sample;
};

const Prepared& prepared(int set, int draws) {
    static std::map<std::pair<int, int>, Prepared> cache;
    auto it = cache.find({set, draws});
    if (it == cache.end()) {
        const Dataset& d = dataset(set);
        const AnalysisOptions options;
        Prepared p;
        p.nu = d.dims.nresp + 1.0;
        p.data = standardize(d, default_prior_scale(d));
        const ModeResult mode = find_mode(p.data, p.nu, options.tol, options.maxit);
        p.sample = draw_centred(p.data, mode, p.nu, draws, options.pilot_draws, options.proposal_df,
                                options.seed, p.proposal);
        it = cache.emplace(std::make_pair(set, draws), std::move(p)).first;
    }
    return it->second;
}

void weighting(benchmark::State& state, int set, int draws) {
    const Prepared& p = prepared(set, draws);
    for (auto _ : state) benchmark::DoNotOptimize(weight_draws(p.data, p.proposal, p.sample, p.nu).wtsum);
}

void analysis_total(benchmark::State& state, int set, int draws) {
    AnalysisOptions options;
    options.draws = draws;
    const Dataset& d = dataset(set);
    for (auto _ : state) benchmark::DoNotOptimize(run_analysis(d, options).posterior.ess);
}

void register_all() {
    for (int set = 0; set < 2; ++set)
        for (int draws : {1000, 10000, 100000}) {
            const std::string suffix = std::string(kSets[set]) + "/" + std::to_string(draws);
            benchmark::RegisterBenchmark(("weighting/" + suffix).c_str(), weighting, set, draws)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("analysis_total/" + suffix).c_str(), analysis_total, set, draws)
                ->Unit(benchmark::kMillisecond);
        }
}

const bool registered = (register_all(), true);

}  // namespace
