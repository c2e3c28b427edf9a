// The CSV reader: a header far over the outcome limit (refused while the header is read, in
// time linear in its columns), and long, metafor and wide files of J groups with r = 2 and
// every third group reporting one outcome only. Names: reader/<case>/<size>.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include "kavrel/host/dataset_csv.hpp"

namespace {

using namespace kavrel::host;

// The header is built before the timing starts. With an argument of 1000 it has 3 + 1000 columns,
// and no data row follows it.
void ReaderHeaderOverTheLimit(benchmark::State& state) {
    std::string text = "group,outcome,estimate";
    for (long long i = 0; i < state.range(0); ++i) text += ",cov:o" + std::to_string(i);
    text += "\n";
    for (auto _ : state) {
        // Reading consumes the stream, so each iteration needs a new one; copying the text into it
        // is part of the measured time.
        std::istringstream in(text);
        try {
            read_dataset_csv(in, "bench.csv");
        } catch (const DatasetFormatError& e) {
            benchmark::DoNotOptimize(e.what());
        }
    }
    // Complexity() fits its growth curve against this number, here the count of cov: columns
    // rather than the length of the text.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(ReaderHeaderOverTheLimit)->Name("reader/header_over_limit")->RangeMultiplier(10)->Range(1000, 1000000)->Complexity();

// Writes one row per group and outcome, each with its own row of the covariance matrix: 0.0075,
// 0.0030 for PD and 0.0030, 0.0077 for AL, so the two rows agree on the covariance.
std::string long_file(long long groups) {
    std::string text = "group,outcome,estimate,cov:PD,cov:AL,x:year\n";
    for (long long j = 0; j < groups; ++j) {
        // The year depends on the group alone and cycles through 1980 to 1996, so both rows of a
        // group carry the same value.
        const std::string g = "g" + std::to_string(j), x = std::to_string(1980 + j % 17);
        text += g + ",PD,0.4,0.0075,0.0030," + x + "\n";
        if (j % 3 != 0) text += g + ",AL,-0.3,0.0030,0.0077," + x + "\n";
    }
    return text;
}

// Writes one row per group. A missing AL leaves its estimate, variance and covariance empty but
// keeps the commas: group 0 becomes g0,0.4,,0.0075,,,1980, still seven fields.
std::string wide_file(long long groups) {
    std::string text = "group,y:PD,y:AL,v:PD,v:AL,cov:PD:AL,x:year\n";
    for (long long j = 0; j < groups; ++j)
        text += "g" + std::to_string(j) + (j % 3 != 0 ? ",0.4,-0.3,0.0075,0.0077,0.0030," : ",0.4,,0.0075,,,") +
                std::to_string(1980 + j % 17) + "\n";
    return text;
}

// Has one variance per row and no covariance column, with the same groups and gaps as the other
// two layouts.
std::string metafor_file(long long groups) {
    std::string text = "study,outcome,yi,vi,x:year\n";
    for (long long j = 0; j < groups; ++j) {
        const std::string g = "g" + std::to_string(j), x = std::to_string(1980 + j % 17);
        text += g + ",PD,0.4,0.0075," + x + "\n";
        if (j % 3 != 0) text += g + ",AL,-0.3,0.0077," + x + "\n";
    }
    return text;
}

// The generator is a template argument, so each layout gives a separate function that BENCHMARK
// can register.
template <std::string (*make)(long long)>
void ReaderFile(benchmark::State& state) {
    const std::string text = make(state.range(0));
    for (auto _ : state) {
        std::istringstream in(text);
        benchmark::DoNotOptimize(read_dataset_csv(in, "bench.csv").y.data());
    }
    // Total bytes over all iterations, from which the library reports a throughput comparable
    // between layouts of different length.
    state.SetBytesProcessed(static_cast<long long>(state.iterations()) * static_cast<long long>(text.size()));
}
BENCHMARK(ReaderFile<long_file>)->Name("reader/long")->RangeMultiplier(10)->Range(100, 100000);
BENCHMARK(ReaderFile<wide_file>)->Name("reader/wide")->RangeMultiplier(10)->Range(100, 100000);
BENCHMARK(ReaderFile<metafor_file>)->Name("reader/metafor")->RangeMultiplier(10)->Range(100, 100000);

}  // namespace
