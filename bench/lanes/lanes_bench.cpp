// Names: likelihood/<case>/<path> and group_moments/<case>/<path>, path one_group (the one-group
// loop), baseline, avx2 or avx512 (skipped where the CPU lacks it); cases r8_q2_J100,
// r8_q1_J300, r5_q2_J300 and r4_q1_J100, SPD data with dense designs. Time per call, one draw.
#include <benchmark/benchmark.h>

#include <vector>

#include "linalg/lane_width.hpp"
#include "weighting/draw/draw_kernel.hpp"
#include "weighting/lane_problem.hpp"

namespace {

using kavrel::linalg::LaneIsa;
using namespace kavrel::testing;

// One way of running the kernels. A lanes value of 1 selects the loop over single groups; the
// others go through the lane code built for isa.
struct Path {
    const char* name;
    int lanes;
    LaneIsa isa;
};
// The one_group entry names the baseline set, so its support check asks for the same set as the
// baseline lane path.
const Path kPaths[] = {{"one_group", 1, LaneIsa::baseline},
                       {"baseline", 2, LaneIsa::baseline},
                       {"avx2", 2, LaneIsa::avx2},
                       {"avx512", 2, LaneIsa::avx512}};

// The support check comes before any work, so a CPU without the instruction set never reaches code
// that uses it; the benchmark is still listed, marked as skipped.
void likelihood(benchmark::State& state, LaneCase c, Path path) {
    if (!kavrel::linalg::lane_isa_supported(path.isa)) return state.SkipWithError("not supported by this CPU");
    const LaneData d = make_data(c);
    Outputs o(d);
    for (auto _ : state) {
        // Turns the run-time order into the template argument kR, for example 8 into
        // run_likelihood<8>. This happens inside the loop, so the dispatch is timed too.
        kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
            run_likelihood<kR>(d, o, path.lanes, path.isa);
        });
        benchmark::DoNotOptimize(o.loglik);
    }
}

void group_moments(benchmark::State& state, LaneCase c, Path path) {
    if (!kavrel::linalg::lane_isa_supported(path.isa)) return state.SkipWithError("not supported by this CPU");
    const LaneData d = make_data(c);
    Outputs o(d);
    kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
        // The moments are computed from what a likelihood pass leaves in the scratch arrays, so
        // one pass must come first. It is the one-group baseline pass for every path, which gives
        // all of them the same starting values.
        run_likelihood<kR>(d, o, 1, LaneIsa::baseline);
    });
    const kavrel::weighting::DrawProblem pr = d.problem();
    const kavrel::weighting::DrawScratch s = o.scratch();
    // Room for r + r * r numbers per group: with r = 8 and 100 groups, 72 x 100 = 7200.
    std::vector<double> out(static_cast<std::size_t>(d.groups * (d.r + d.r * d.r)));
    for (auto _ : state) {
        if (path.lanes == 1) {
            kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
                // Group numbers start at 1 and include d.groups.
                for (int j = 1; j <= d.groups; ++j) kavrel::weighting::kernel::group_moments<kR>(pr, j, s);
            });
        } else {
            kavrel::linalg::dispatch_order(d.r, [&]<int kR>(kavrel::linalg::OrderTag<kR>) {
                kavrel::weighting::kernel::every_group_moments<kR>(pr, s, out.data(), path.isa);
            });
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// Registers 4 cases x 4 paths x 2 kernels = 32 benchmarks while the program's statics are
// initialised, before main looks for benchmarks to run. The constant exists only to trigger this.
const bool kRegistered = [] {
    const LaneCase cases[] = {{"r8_q2_J100", 8, 2, 100, kDenseRoot},
                              {"r8_q1_J300", 8, 1, 300, kDenseRoot},
                              {"r5_q2_J300", 5, 2, 300, kDenseRoot},
                              {"r4_q1_J100", 4, 1, 100, kDenseRoot}};
    for (const LaneCase& c : cases)
        for (const Path& p : kPaths) {
            // The case and the path are stored by value with the benchmark, which matters because
            // the local array of cases is gone when it runs.
            benchmark::RegisterBenchmark(("likelihood/" + c.name + "/" + p.name).c_str(), likelihood, c, p);
            benchmark::RegisterBenchmark(("group_moments/" + c.name + "/" + p.name).c_str(), group_moments, c, p);
        }
    return true;
}();

}  // namespace
