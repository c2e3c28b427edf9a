// Importance weights of the draws and the weighted posterior moments, on one thread or several.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;

namespace {

constexpr int kSamplerChunk = 2048;  // draws per sampler call and per progress report

// The log weight of lfb0_ with a zero offset for draw m, in its operation order: the trace of
// the full product W Psi, the inverse and log-determinant of W, the restricted likelihood at
// A = W^-1 - I, then lq = (((dfprop - r) - 1) L - t) / 2, lp = ((nu - r) - 1) L / 2 + loglik.
struct RawLogWeight {
    RawLogWeight(const StandardizedData& data)
        : r(data.dims.nresp), ws(data.dims), wdraw(sz(r * r)), bgvar(sz(r * r)), piv(sz(r)) {}

    double operator()(const StandardizedData& data, const Sample& sample, int m, double dfprop,
                      const std::vector<double>& propinv, double nu) {
        const std::size_t rr = sz(r * r);
        const double* wm = sample.draws.data() + sz(m) * rr;
        std::copy_n(wm, rr, wdraw.data());
        double t = 0.0;
        for (int i = 0; i < r; ++i) {
            double wpsi = 0.0;
            for (int k = 0; k < r; ++k) wpsi += wm[i + k * r] * propinv[sz(k + i * r)];
            t += wpsi;
        }
        double logdet = 0.0;
        inverse_(wdraw.data(), &r, &r, bgvar.data(), piv.data(), &logdet);
        for (int i = 0; i < r; ++i) bgvar[sz(i + i * r)] = bgvar[sz(i + i * r)] - 1.0;
        ws.calclik(data, bgvar.data());
        const double lq = ((((dfprop - r) - 1.0) * logdet) - t) * 0.5;
        const double lp = (((nu - r) - 1.0) * logdet) * 0.5 + ws.loglik;
        return (lp - lq) + 0.0;
    }

    int r;
    ModelWorkspace ws;
    std::vector<double> wdraw, bgvar;
    std::vector<int> piv;
};

// Chunk t of M draws split in n: draws start[t] .. start[t + 1] - 1.
std::vector<int> chunk_starts(int M, int n) {
    std::vector<int> start(sz(n + 1));
    for (int t = 0; t <= n; ++t) start[sz(t)] = static_cast<int>(static_cast<long long>(M) * t / n);
    return start;
}

// Runs body(t) for t = 0 .. n - 1, each on its own thread.
template <class Body>
void run_on_threads(int n, Body body) {
    std::vector<std::thread> pool;
    pool.reserve(sz(n));
    for (int t = 0; t < n; ++t) pool.emplace_back(body, t);
    for (std::thread& th : pool) th.join();
}

}  // namespace

std::vector<double> raw_log_weights(const StandardizedData& data, const Sample& sample,
                                    double dfprop, const std::vector<double>& propinv,
                                    double nu, const ProgressFn& progress) {
    const int M = sample.ndraw;
    RawLogWeight weight(data);
    std::vector<double> out(sz(M));
    for (int m = 0; m < M; ++m) {
        out[sz(m)] = weight(data, sample, m, dfprop, propinv, nu);
        if (progress && (m + 1) % kSamplerChunk == 0) progress("weighting", 0.5 * double(m + 1) / double(M));
    }
    return out;
}

Weights weight_draws(const StandardizedData& data, const Proposal& proposal,
                     const Sample& sample, double nu, const ProgressFn& progress, int threads) {
    const int r = data.dims.nresp, p = data.dims.ncoef(), J = data.dims.ngroup;
    const int M = sample.ndraw;
    const std::vector<double>& propinv = proposal.propinv;
    const double df = proposal.df;
    const int nthreads = std::max(1, std::min(threads, M));

    // Pass 1: only the largest raw log weight is needed, so the moments are skipped.
    std::vector<double> raw;
    if (nthreads == 1) {
        raw = raw_log_weights(data, sample, df, propinv, nu, progress);
    } else {
        raw.assign(sz(M), 0.0);
        const std::vector<int> start = chunk_starts(M, nthreads);
        run_on_threads(nthreads, [&](int t) {
            RawLogWeight weight(data);
            for (int m = start[sz(t)]; m < start[sz(t + 1)]; ++m)
                raw[sz(m)] = weight(data, sample, m, df, propinv, nu);
        });
        if (progress) progress("weighting", 0.5);
    }
    double top = -std::numeric_limits<double>::infinity();
    for (int m = 0; m < M; ++m)
        if (raw[sz(m)] > top) top = raw[sz(m)];
    Weights w;
    w.offset = std::isfinite(-top) ? -top : 0.0;
    std::vector<double>().swap(raw);  // not needed in pass 2

    // Pass 2: the weights with the offset, and the weighted moments of all draws at once.
    if (nthreads == 1) {
        // The per-draw values go straight into the result, not through a copy.
        WeightingWorkspace ws(data.dims, 0);
        w.logpost.resize(sz(std::max(M, 1)));
        w.logkernel.resize(sz(std::max(M, 1)));
        w.logweight.resize(sz(std::max(M, 1)));
        ws.lfb0_into(data, sample.draws.data(), 0, M, df, propinv.data(), nu, w.offset,
                     w.logpost.data(), w.logkernel.data(), w.logweight.data(), &w.wtsum);
        if (progress) progress("weighting", 1.0);
        w.logpost.resize(sz(M));
        w.logkernel.resize(sz(M));
        w.logweight.resize(sz(M));
        w.bgmean.assign(ws.bgmean.begin(), ws.bgmean.begin() + r * r);
        w.gammean.assign(ws.gammean.begin(), ws.gammean.begin() + p);
        w.gamvar.assign(ws.gamvar.begin(), ws.gamvar.begin() + static_cast<long long>(p) * p);
        w.thmean.assign(ws.thmean.begin(), ws.thmean.begin() + static_cast<long long>(r) * J);
        w.thvar.assign(ws.thvar.begin(), ws.thvar.begin() + static_cast<long long>(r) * r * J);
        return w;
    }

    // Each thread writes its chunk's per-draw values straight into the result, so that its
    // workspace holds only the per-group arrays: the memory beyond one thread's is
    // O(threads x (J r^2 + p^2)), whatever the number of draws.
    const std::vector<int> start = chunk_starts(M, nthreads);
    std::vector<WeightingWorkspace> chunks;
    chunks.reserve(sz(nthreads));
    for (int t = 0; t < nthreads; ++t) chunks.emplace_back(data.dims, 0);
    std::vector<double> chunk_sum(sz(nthreads), 0.0);
    w.logpost.resize(sz(M));
    w.logkernel.resize(sz(M));
    w.logweight.resize(sz(M));
    run_on_threads(nthreads, [&](int t) {
        const int first = start[sz(t)];
        chunks[sz(t)].lfb0_into(data, sample.draws.data(), first, start[sz(t + 1)] - first, df,
                                propinv.data(), nu, w.offset, w.logpost.data() + first,
                                w.logkernel.data() + first, w.logweight.data() + first,
                                &chunk_sum[sz(t)]);
    });
    if (progress) progress("weighting", 1.0);

    // Combination in chunk order. A chunk whose weights all underflowed (S_c = 0, moments
    // 0/0) contributes nothing; with S = 0 every moment is NaN, as with one call.
    w.wtsum = 0.0;
    for (double s : chunk_sum) w.wtsum += s;
    const std::size_t rr = sz(r * r), pp = sz(p * p);
    w.bgmean.assign(rr, 0.0);
    w.gammean.assign(sz(p), 0.0);
    w.thmean.assign(sz(r * J), 0.0);
    std::vector<double> gam2(pp, 0.0), th2(rr * sz(J), 0.0);
    for (int t = 0; t < nthreads; ++t) {
        if (!(chunk_sum[sz(t)] > 0.0)) continue;
        const WeightingWorkspace& ws = chunks[sz(t)];
        const double share = chunk_sum[sz(t)] / w.wtsum;
        for (std::size_t i = 0; i < rr; ++i) w.bgmean[i] += share * ws.bgmean[i];
        for (int i = 0; i < p; ++i) w.gammean[sz(i)] += share * ws.gammean[sz(i)];
        for (int c = 0; c < p; ++c)
            for (int i = 0; i < p; ++i)
                gam2[sz(i + c * p)] += share * (ws.gamvar[sz(i + c * p)] + ws.gammean[sz(i)] * ws.gammean[sz(c)]);
        for (int j = 0; j < J; ++j) {
            const double* mean = ws.thmean.data() + sz(j * r);
            for (int i = 0; i < r; ++i) w.thmean[sz(i + j * r)] += share * mean[i];
            for (int c = 0; c < r; ++c)
                for (int i = 0; i < r; ++i) {
                    const std::size_t e = sz(j) * rr + sz(i + c * r);
                    th2[e] += share * (ws.thvar[e] + mean[i] * mean[c]);
                }
        }
    }
    if (!(w.wtsum > 0.0)) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        std::fill(w.bgmean.begin(), w.bgmean.end(), nan);
        std::fill(w.gammean.begin(), w.gammean.end(), nan);
        std::fill(w.thmean.begin(), w.thmean.end(), nan);
        std::fill(gam2.begin(), gam2.end(), nan);
        std::fill(th2.begin(), th2.end(), nan);
    }
    w.gamvar.resize(pp);
    for (int c = 0; c < p; ++c)
        for (int i = 0; i < p; ++i)
            w.gamvar[sz(i + c * p)] = gam2[sz(i + c * p)] - w.gammean[sz(i)] * w.gammean[sz(c)];
    w.thvar.resize(rr * sz(J));
    for (int j = 0; j < J; ++j)
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i)
                w.thvar[sz(j) * rr + sz(i + c * r)] =
                    th2[sz(j) * rr + sz(i + c * r)] - w.thmean[sz(i + j * r)] * w.thmean[sz(c + j * r)];
    return w;
}

}  // namespace kavrel::host
