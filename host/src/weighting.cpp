// Importance weights of the draws and the weighted posterior moments, on one thread or several.
//
// One pass where memory allows: the first pass over the draws computes every draw's log weight
// parts and, for the draws whose records fit in the memory cap, the draw's conditional moments
// (A~_m, gamma's mean and covariance, theta^_j and C_j of every group) as well. Once the largest
// log weight fixes the offset, the second pass only exponentiates and adds the kept records;
// the draws beyond the cap are recomputed there. The per-draw arithmetic is the structured one
// (structured_draw.hpp) by default; with WeightingArithmetic::library it is lfb0_'s own
// (weighting/draw/draw_terms.hpp, linked from the library's objects), and then every weight,
// sum and moment is bit for bit that of the two calls of lfb0_ it replaces. The sums and their
// order are lfb0_'s either way.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "matrix_support.hpp"
#include "parallel.hpp"
#include "structured_draw.hpp"
#include "weighting/draw/draw_terms.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;

namespace {

constexpr int kSamplerChunk = 2048;  // draws per progress report
// Largest table of the groups' standardized designs (r x p x J) a weigher keeps.
constexpr std::size_t kDesignTableBytes = std::size_t{16} << 20;

// What the first pass keeps of a draw. The by-products of its likelihood, A~_m (r x r), gamhat
// (p) and Gamma (p x p), go to the result (Weights::draw_*), where the summaries read them; the
// group terms theta^_j (r) and C_j (r x r) of every group go to the draw's record, laid out as
// weighting::every_group_moments writes them.
struct DrawLayout {
    explicit DrawLayout(const Dimensions& d)
        : r(sz(d.nresp)), p(sz(d.ncoef())), groups(sz(d.ngroup)) {}
    std::size_t head() const { return r * r + p + p * p; }
    std::size_t theta(std::size_t j) const { return j * (r + r * r); }
    std::size_t cov(std::size_t j) const { return theta(j) + r; }
    std::size_t record() const { return theta(groups); }
    std::size_t r, p, groups;
};

// Where draw m's kept values go; a null record means its group terms are not kept, null heads
// that nothing is.
struct DrawSlots {
    double* a = nullptr;       // r x r
    double* gamhat = nullptr;  // p
    double* gamcov = nullptr;  // p x p
    double* record = nullptr;  // DrawLayout::record() values
};

// One thread's view of the weighting: the library's per-draw arithmetic over its own scratch
// and sums (a weighting workspace without per-draw arrays) and its own copy of R's factors.
class DrawWeigher {
public:
    // host_density: a host-weighted proposal's log density (Proposal::host_log_density), added
    // to the library's log kernel, or null; it must outlive the weigher.
    DrawWeigher(const StandardizedData& data, double dfprop, const double* propinv, double nu,
                const std::function<double(const double*, int)>* host_density = nullptr)
        : host_density_(host_density != nullptr && *host_density ? host_density : nullptr),
          ws_(data.dims, 0), layout_(data.dims), root_lu_(data.root), root_piv_(detail::ints(data.dims.nresp)) {
        // R factored as lfb0_ factors it.
        double parity = 0.0;
        int r = data.dims.nresp;
        if (r > 0) ludcmp_(root_lu_.data(), &r, &r, root_piv_.data(), &parity);
        problem_ = detail::likelihood_problem(data);
        problem_.root_lu = root_lu_.data();
        problem_.root_piv = root_piv_.data();
        problem_.dfprop = dfprop;
        problem_.propinv = propinv;
        problem_.nu = nu;
        if (data.weighting_arithmetic == WeightingArithmetic::structured &&
            detail::StructuredDraw::applies(problem_))
            structured_.emplace(problem_, data.root.data());
        // The groups' standardized designs do not depend on the draw: built once, not per draw,
        // unless the table would be large (then the likelihood rebuilds them, as lfb0_ does).
        if (!structured_ &&
            sz(r) * sz(problem_.p) * sz(problem_.groups) * sizeof(double) <= kDesignTableBytes)
            designs_.resize(sz(r) * sz(problem_.p) * sz(problem_.groups));
        for (int j = 0; j < problem_.groups && !designs_.empty(); ++j)
            weighting::standardized_design(problem_, j + 1, designs_.data() + sz(j) * sz(r) * sz(problem_.p));
        problem_.designs = designs_.empty() ? nullptr : designs_.data();
        scratch_ = {ws_.gamhat.data(), ws_.gamcov.data(), ws_.resid.data(), ws_.wdraw.data(),
                    ws_.wshr.data(),   ws_.bgvar.data(),  ws_.xsxlu.data(), ws_.siglu.data(),
                    ws_.wvec.data(),   ws_.wthv.data(),   ws_.wdes.data(),  ws_.wdest.data(),
                    ws_.wsig.data(),   ws_.thhat.data(),  ws_.wpiv.data(),  ws_.sigpiv.data(),
                    ws_.xsxpiv.data()};
        sums_ = {ws_.gammean.data(), ws_.gamvar.data(), ws_.gamouter.data(), ws_.thmean.data(),
                 ws_.thvar.data(),   ws_.thouter.data(), ws_.bgmean.data()};
    }

    DrawWeigher(DrawWeigher&&) = default;  // the arrays move with their buffers
    DrawWeigher(const DrawWeigher&) = delete;

    // The log weight parts of draw w, and what its slots ask to be kept.
    void first_pass(const double* w, double* lp, double* lq, const DrawSlots& keep) {
        log_weight(w, lp, lq);
        if (host_density_ != nullptr) *lq = *lq + (*host_density_)(w, problem_.r);
        if (keep.a == nullptr) return;
        copy(keep.a, draw_a(), layout_.r * layout_.r);
        copy(keep.gamhat, draw_gamhat(), layout_.p);
        copy(keep.gamcov, draw_gamcov(), layout_.p * layout_.p);
        if (keep.record == nullptr) return;
        if (structured_) structured_->every_group_moments(keep.record);
        else weighting::every_group_moments(problem_, scratch_, keep.record);
    }

    void clear() {
        weighting::clear_sums(problem_, sums_);
        wtsum = 0.0;
    }

    // Adds a draw with log weight lw from what was kept of it, or recomputed from w.
    void add(double lw, const double* w, const DrawSlots& kept) {
        const double weight = std::exp(lw);
        wtsum = wtsum + weight;
        if (kept.record != nullptr) {
            weighting::add_draw(problem_, sums_, weight, kept.a, kept.gamhat, kept.gamcov);
            for (std::size_t j = 0; j < layout_.groups && layout_.r > 0; ++j)
                weighting::add_group(problem_, sums_, static_cast<Index>(j + 1), weight,
                                     kept.record + layout_.theta(j), kept.record + layout_.cov(j));
            return;
        }
        double lp = 0.0, lq = 0.0;
        log_weight(w, &lp, &lq);
        weighting::add_draw(problem_, sums_, weight, draw_a(), draw_gamhat(), draw_gamcov());
        if (structured_) structured_->add_groups(sums_, weight);
        else weighting::draw_groups(problem_, scratch_, sums_, weight);
    }

    void finish() { weighting::finish_sums(problem_, sums_, wtsum); }

    // wtsum and the moments (normalised by finish) into w, each array at its own size.
    void take_moments(Weights& w) const {
        const std::size_t rr = layout_.r * layout_.r, pp = layout_.p * layout_.p;
        const auto take = [](const std::vector<double>& from, std::size_t n, std::vector<double>& to) {
            to.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
        };
        w.wtsum = wtsum;
        take(ws_.bgmean, rr, w.bgmean);
        take(ws_.gammean, layout_.p, w.gammean);
        take(ws_.gamvar, pp, w.gamvar);
        take(ws_.thmean, layout_.r * layout_.groups, w.thmean);
        take(ws_.thvar, rr * layout_.groups, w.thvar);
    }

    double wtsum = 0.0;

private:
    void log_weight(const double* w, double* lp, double* lq) {
        if (structured_) structured_->log_weight(w, lp, lq);
        else weighting::draw_log_weight(problem_, w, scratch_, lp, lq);
    }
    // A~, gamhat and Gamma of the last log_weight.
    const double* draw_a() const { return structured_ ? structured_->a() : scratch_.bgvar; }
    const double* draw_gamhat() const { return structured_ ? structured_->gamhat() : scratch_.gamhat; }
    const double* draw_gamcov() const { return structured_ ? structured_->gamcov() : scratch_.gamcov; }

    static void copy(double* to, const double* from, std::size_t n) {
        if (n > 0) std::memcpy(to, from, n * sizeof(double));
    }

    const std::function<double(const double*, int)>* host_density_;
    WeightingWorkspace ws_;
    DrawLayout layout_;
    std::vector<double> root_lu_;
    std::vector<int> root_piv_;
    std::vector<double> designs_;  // X~_j, r x p x J (library arithmetic)
    std::optional<detail::StructuredDraw> structured_;  // the structured arithmetic, when chosen
    weighting::DrawProblem problem_;
    weighting::DrawScratch scratch_{};
    weighting::MomentSums sums_{};
};

// The largest of the values that compare greater (NaNs skipped); -inf when there is none.
double largest(const std::vector<double>& lp, const std::vector<double>& lq, int M) {
    double top = -std::numeric_limits<double>::infinity();
    for (int m = 0; m < M; ++m) {
        const double raw = (lp[sz(m)] - lq[sz(m)]) + 0.0;
        if (raw > top) top = raw;
    }
    return top;
}

}  // namespace

std::size_t weighting_record_bytes(const Dimensions& dims) {
    const DrawLayout layout(dims);
    return (layout.head() + layout.record()) * sizeof(double);
}

namespace {

// The arrays the weighting reads must have the sizes its dimensions promise: a proposal or a
// sample built by hand with an empty inverse scale would otherwise be read out of bounds.
void check_weighting_arrays(const Dimensions& dims, const Sample& sample,
                            const std::vector<double>& propinv) {
    const std::size_t rr = sz(dims.nresp) * sz(dims.nresp);
    if (propinv.size() != rr)
        throw AnalysisError("the proposal's inverse scale has " + std::to_string(propinv.size()) +
                            " values, expected r*r = " + std::to_string(rr));
    if (sample.ndraw < 0 || sample.draws.size() < rr * sz(sample.ndraw))
        throw AnalysisError("the sample holds " + std::to_string(sample.draws.size()) +
                            " values for " + std::to_string(sample.ndraw) + " draws of r*r = " +
                            std::to_string(rr));
}

}  // namespace

namespace {

// The raw log weights (lp - lq) + 0 of the draws with the library kernel (dfprop, propinv) and
// an optional host density added to its lq.
std::vector<double> raw_log_weights_of(const StandardizedData& data, const Sample& sample,
                                       double dfprop, const std::vector<double>& propinv,
                                       const std::function<double(const double*, int)>* host_density,
                                       double nu, const ProgressFn& progress) {
    const int M = sample.ndraw;
    const std::size_t rr = sz(data.dims.nresp) * sz(data.dims.nresp);
    DrawWeigher weigher(data, dfprop, propinv.data(), nu, host_density);
    std::vector<double> out(sz(M));
    for (int m = 0; m < M; ++m) {
        double lp = 0.0, lq = 0.0;
        weigher.first_pass(sample.draws.data() + sz(m) * rr, &lp, &lq, DrawSlots{});
        out[sz(m)] = (lp - lq) + 0.0;
        if (progress && (m + 1) % kSamplerChunk == 0) progress("weighting", 0.5 * double(m + 1) / double(M));
    }
    return out;
}

}  // namespace

std::vector<double> raw_log_weights(const StandardizedData& data, const Sample& sample,
                                    double dfprop, const std::vector<double>& propinv,
                                    double nu, const ProgressFn& progress) {
    check_weighting_arrays(data.dims, sample, propinv);
    return raw_log_weights_of(data, sample, dfprop, propinv, nullptr, nu, progress);
}

namespace {

// What the library's per-draw arithmetic is given for proposal: its own df and propinv, or for
// a host-weighted proposal the flat kernel, dfprop = r + 1 and propinv = 0, whose log kernel
// ((r + 1 - r - 1) log|W| - tr(0)) / 2 is exactly 0 wherever log|W| is finite.
struct LibraryKernel {
    LibraryKernel(const Dimensions& dims, const Proposal& proposal)
        : host(static_cast<bool>(proposal.host_log_density)),
          df(host ? double(dims.nresp) + 1.0 : double(proposal.df)),
          flat(host ? sz(dims.nresp) * sz(dims.nresp) : 0, 0.0),
          propinv(host ? flat : proposal.propinv) {}
    bool host;
    double df;
    std::vector<double> flat;
    const std::vector<double>& propinv;
};

}  // namespace

std::vector<double> raw_log_weights(const StandardizedData& data, const Sample& sample,
                                    const Proposal& proposal, double nu, const ProgressFn& progress) {
    check_weighting_arrays(data.dims, sample, proposal.propinv);
    const LibraryKernel kernel(data.dims, proposal);
    return raw_log_weights_of(data, sample, kernel.df, kernel.propinv, &proposal.host_log_density, nu,
                              progress);
}

long long default_weighting_memory(int processes) {
    // Read once: the physical memory does not change while the program runs.
    static const long long physical = [] {
        const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
        return pages > 0 && page > 0 && pages <= std::numeric_limits<long long>::max() / page
                   ? static_cast<long long>(pages) * page
                   : 0LL;
    }();
    const long long share = physical / 8 / std::max(1, processes);
    return std::clamp(share, kDefaultWeightingMemory, kLargestDefaultWeightingMemory);
}

Weights weight_draws(const StandardizedData& data, const Proposal& proposal,
                     const Sample& sample, double nu, const ProgressFn& progress, int threads,
                     long long memory_bytes) {
    check_weighting_arrays(data.dims, sample, proposal.propinv);
    const int M = sample.ndraw;
    const std::size_t rr = sz(data.dims.nresp) * sz(data.dims.nresp);
    const LibraryKernel kernel(data.dims, proposal);
    const double df = kernel.df;
    const double* propinv = kernel.propinv.data();
    const int nthreads = std::max(1, std::min(threads, M));
    const std::vector<int> start = detail::range_starts(M, nthreads);
    const double* draws = sample.draws.data();

    // Within the cap: first the likelihood's by-products of every draw (or nothing at all),
    // then the group terms of as many draws as fit, shared out among the chunks in proportion
    // to their draws; each chunk keeps its first ones.
    const DrawLayout layout(data.dims);
    const long long head_bytes = static_cast<long long>(layout.head() * sizeof(double)) * M;
    const long long record_bytes = static_cast<long long>(layout.record() * sizeof(double));
    const bool keep_heads = memory_bytes > 0 && head_bytes <= memory_bytes;
    const long long fit = !keep_heads ? 0 : record_bytes > 0 ? (memory_bytes - head_bytes) / record_bytes : M;
    const long long kept_total = std::min<long long>(fit, M);
    std::vector<long long> kept(sz(nthreads)), kept_start(sz(nthreads) + 1, 0);
    for (int t = 0; t < nthreads; ++t) {
        const long long n = start[sz(t + 1)] - start[sz(t)];
        kept[sz(t)] = M > 0 ? kept_total * n / M : 0;
        kept_start[sz(t + 1)] = kept_start[sz(t)] + kept[sz(t)];
    }
    // Every kept value is written in the first pass before it is read: no need to clear them.
    auto store = std::make_unique_for_overwrite<double[]>(sz(kept_start[sz(nthreads)]) * layout.record());
    Weights w;
    if (keep_heads) {
        w.draw_bgvar_std.resize(sz(M) * rr);
        w.draw_gamhat.resize(sz(M) * layout.p);
        w.draw_gamcov.resize(sz(M) * layout.p * layout.p);
    }
    const auto slots = [&](int t, int m) {
        DrawSlots s;
        if (!keep_heads) return s;
        s.a = w.draw_bgvar_std.data() + sz(m) * rr;
        s.gamhat = w.draw_gamhat.data() + sz(m) * layout.p;
        s.gamcov = w.draw_gamcov.data() + sz(m) * layout.p * layout.p;
        const long long k = m - start[sz(t)];
        if (k < kept[sz(t)]) s.record = store.get() + sz(kept_start[sz(t)] + k) * layout.record();
        return s;
    };
    w.logpost.resize(sz(M));
    w.logkernel.resize(sz(M));
    w.logweight.resize(sz(M));
    std::vector<DrawWeigher> weighers;
    weighers.reserve(sz(nthreads));
    for (int t = 0; t < nthreads; ++t) weighers.emplace_back(data, df, propinv, nu, &proposal.host_log_density);

    // Pass 1: the log weight parts of every draw, the records of the kept ones.
    const auto first_pass = [&](int t, bool report) {
        for (int m = start[sz(t)]; m < start[sz(t + 1)]; ++m) {
            weighers[sz(t)].first_pass(draws + sz(m) * rr, &w.logpost[sz(m)], &w.logkernel[sz(m)], slots(t, m));
            if (report && progress && (m + 1) % kSamplerChunk == 0)
                progress("weighting", 0.5 * double(m + 1) / double(M));
        }
    };
    if (nthreads == 1) first_pass(0, true);
    else detail::run_on_threads(nthreads, [&](int t) { first_pass(t, false); });
    if (progress) progress("weighting", 0.5);
    const double top = largest(w.logpost, w.logkernel, M);
    w.offset = std::isfinite(-top) ? -top : 0.0;

    // Pass 2: the weights with the offset and the weighted moments, in draw order.
    const auto second_pass = [&](int t, bool report) {
        DrawWeigher& weigher = weighers[sz(t)];
        weigher.clear();
        for (int m = start[sz(t)]; m < start[sz(t + 1)]; ++m) {
            const double lw = (w.logpost[sz(m)] - w.logkernel[sz(m)]) + w.offset;
            w.logweight[sz(m)] = lw;
            weigher.add(lw, draws + sz(m) * rr, slots(t, m));
            if (report && progress && (m + 1) % kSamplerChunk == 0)
                progress("weighting", 0.5 + 0.5 * double(m + 1) / double(M));
        }
        weigher.finish();
    };
    if (nthreads == 1) {
        second_pass(0, true);
        store.reset();
        if (progress) progress("weighting", 1.0);
        weighers[0].take_moments(w);
        return w;
    }
    detail::run_on_threads(nthreads, [&](int t) { second_pass(t, false); });
    store.reset();
    if (progress) progress("weighting", 1.0);
    std::vector<Weights> chunks(sz(nthreads));
    for (int t = 0; t < nthreads; ++t) weighers[sz(t)].take_moments(chunks[sz(t)]);
    combine_chunk_moments(data.dims, chunks, w);
    return w;
}

void combine_chunk_moments(const Dimensions& dims, const std::vector<Weights>& chunks, Weights& w) {
    const int r = dims.nresp, p = dims.ncoef(), J = dims.ngroup;
    const std::size_t rr = sz(r) * sz(r), pp = sz(p) * sz(p);
    // A chunk whose weights all underflowed (S_c = 0, moments 0/0) contributes nothing; with
    // S = 0 every moment is NaN, as with one call.
    w.wtsum = 0.0;
    for (const Weights& c : chunks) w.wtsum += c.wtsum;
    w.bgmean.assign(rr, 0.0);
    w.gammean.assign(sz(p), 0.0);
    w.thmean.assign(sz(r * J), 0.0);
    std::vector<double> gam2(pp, 0.0), th2(rr * sz(J), 0.0);
    for (const Weights& ws : chunks) {
        if (!(ws.wtsum > 0.0)) continue;
        const double share = ws.wtsum / w.wtsum;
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
}

}  // namespace kavrel::host
