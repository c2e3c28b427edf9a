// Splitting a count of items into contiguous ranges, one thread each: the rule the threaded
// weighting and the threaded summaries share (their results depend on where the ranges start).
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

namespace kavrel::host::detail {

// Range t of n items split in k (k >= 1): items start[t] .. start[t + 1] - 1, sizes differing by
// at most one.
inline std::vector<int> range_starts(int n, int k) {
    std::vector<int> start(static_cast<std::size_t>(k) + 1);
    for (int t = 0; t <= k; ++t)
        start[static_cast<std::size_t>(t)] = static_cast<int>(static_cast<long long>(n) * t / k);
    return start;
}

// Runs body(t) for t = 0 .. k - 1, each on its own thread, and waits for all of them.
template <class Body>
void run_on_threads(int k, const Body& body) {
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(k));
    for (int t = 0; t < k; ++t) pool.emplace_back([&body, t] { body(t); });
    for (std::thread& th : pool) th.join();
}

// body(first, last) over n items split into `threads` ranges (range_starts), one thread each;
// the calling thread alone when that is one range. Each range must write its own items only.
template <class Body>
void parallel_ranges(int n, int threads, const Body& body) {
    threads = std::max(1, std::min(threads, n));
    if (threads == 1) {
        body(0, n);
        return;
    }
    const std::vector<int> start = range_starts(n, threads);
    run_on_threads(threads, [&](int t) {
        body(start[static_cast<std::size_t>(t)], start[static_cast<std::size_t>(t) + 1]);
    });
}

}  // namespace kavrel::host::detail
