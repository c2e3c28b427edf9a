// The memory of the weighting on several threads: beyond what one thread uses, each thread
// costs its own per-group workspace, never an array per draw, so the extra memory does not
// grow with the number of draws.
//
// This binary defines the global operator new and delete itself, keeping the size of each
// block in a header, so that the bytes the host layer holds at any moment, and their peak, are
// known while a window is open.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

#include "kavrel/host/analysis.hpp"
#include "kavrel/host/workspace.hpp"
#include "tools/synthetic_datasets.hpp"

namespace {

std::atomic<long long> live_bytes{0};
std::atomic<long long> peak_bytes{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t n) {
    void* block = std::malloc(n + kHeader);
    if (block == nullptr) throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = n;
    const long long now = live_bytes.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n);
    long long peak = peak_bytes.load();
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(block) + kHeader;
}

void release(void* p) {
    if (p == nullptr) return;
    void* block = static_cast<char*>(p) - kHeader;
    live_bytes.fetch_sub(static_cast<long long>(*static_cast<std::size_t*>(block)));
    std::free(block);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace {

using namespace kavrel::host;

// The peak of the bytes held while body runs, above those held when it starts.
template <class Body>
long long peak_during(Body body) {
    const long long base = live_bytes.load();
    peak_bytes.store(base);
    body();
    return peak_bytes.load() - base;
}

// Three outcomes, a covariate, 40 groups: per-group arrays large enough to see.
Dataset three_outcomes() { return kavrel_test::three_outcomes_with_covariate(40, 0.05); }

struct Prepared {
    StandardizedData data;
    Proposal proposal;
    Sample sample;
    double nu;
};

Prepared prepare(int draws) {
    const Dataset d = three_outcomes();
    Prepared p;
    p.nu = d.dims.nresp + 1.0;
    p.data = standardize(d, default_prior_scale(d));
    p.proposal = make_proposal(d.dims, p.nu, std::nullopt);
    p.sample = draw_proposal(p.proposal, d.dims.nresp, draws, 11);
    return p;
}

// What one chunk's arrays cost: a weighting workspace without per-draw arrays and the model
// workspace of the first pass.
long long chunk_workspace_bytes(const Dimensions& dims) {
    return peak_during([&] {
        WeightingWorkspace weighting(dims, 0);
        ModelWorkspace model(dims);
        (void)weighting;
        (void)model;
    });
}

TEST(WeightingMemory, ExtraThreadsCostAChunkWorkspaceEachWhateverTheNumberOfDraws) {
    const int threads = 8;
    const Prepared few = prepare(1000), many = prepare(8000);
    const long long chunk = chunk_workspace_bytes(few.data.dims);
    // Blocks of the threads themselves and of small vectors per thread (chunk starts, sums).
    const long long per_thread_slack = 4096;

    long long one[2], several[2];
    const Prepared* runs[2] = {&few, &many};
    for (int i = 0; i < 2; ++i) {
        const Prepared& p = *runs[i];
        one[i] = peak_during([&] { (void)weight_draws(p.data, p.proposal, p.sample, p.nu); });
        several[i] = peak_during(
            [&] { (void)weight_draws(p.data, p.proposal, p.sample, p.nu, {}, threads); });
        EXPECT_LE(several[i], one[i] + threads * (2 * chunk + per_thread_slack))
            << "draws " << p.sample.ndraw << ", one thread " << one[i] << " bytes, chunk "
            << chunk << " bytes";
    }
    // Eight times the draws: the growth is the same on eight threads as on one (the per-draw
    // results and the raw log weights), to within a block per thread.
    const long long growth_one = one[1] - one[0], growth_several = several[1] - several[0];
    EXPECT_GT(growth_one, 0);
    EXPECT_LE(growth_several, growth_one + threads * per_thread_slack);
}

// The single-thread weighting holds its per-draw results once: at most the three result arrays
// and the first pass's log weights (4 per draw), one workspace, and the draws' kept results,
// which never exceed the memory cap (all of them, part of them, none).
TEST(WeightingMemory, OneThreadHoldsEachPerDrawArrayOnceAndKeepsResultsWithinTheCap) {
    const Prepared p = prepare(8000);
    const long long chunk = chunk_workspace_bytes(p.data.dims);
    const long long per_draw = static_cast<long long>(sizeof(double)) * p.sample.ndraw;
    const long long all_kept = static_cast<long long>(weighting_record_bytes(p.data.dims)) * p.sample.ndraw;
    for (long long cap : {kDefaultWeightingMemory, all_kept / 4, 0LL}) {
        const long long peak =
            peak_during([&] { (void)weight_draws(p.data, p.proposal, p.sample, p.nu, {}, 1, cap); });
        EXPECT_LE(peak, 4 * per_draw + std::min(cap, all_kept) + 2 * chunk + 65536)
            << "cap " << cap << ", per-draw array " << per_draw;
    }
}

// Several threads keep no more than the cap between them.
TEST(WeightingMemory, ThreadsShareTheCap) {
    const Prepared p = prepare(8000);
    const long long all_kept = static_cast<long long>(weighting_record_bytes(p.data.dims)) * p.sample.ndraw;
    for (long long cap : {all_kept / 3, 0LL}) {
        const long long one = peak_during([&] { (void)weight_draws(p.data, p.proposal, p.sample, p.nu, {}, 1, cap); });
        const long long several =
            peak_during([&] { (void)weight_draws(p.data, p.proposal, p.sample, p.nu, {}, 8, cap); });
        EXPECT_LE(several, one + 8 * (2 * chunk_workspace_bytes(p.data.dims) + 4096)) << "cap " << cap;
    }
}

}  // namespace
