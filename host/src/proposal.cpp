// The restricted Wishart proposal: its settings and the draws.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "kavrel/host/quantile_table.hpp"
#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;

namespace {

constexpr int kSamplerChunk = 2048;  // draws per sampler call and per progress report

}  // namespace

Proposal make_proposal(const Dimensions& dims, double nu, std::optional<int> proposal_df) {
    const int r = dims.nresp;
    const double room = static_cast<double>(dims.ngroup - dims.ncov) + nu;  // J - q + nu
    Proposal prop;
    if (proposal_df) {
        prop.df = *proposal_df;
    } else {
        // The proposal follows the prior: with df = floor(nu) <= nu the ratio of prior to
        // proposal, |W|^((nu - df)/2) exp(tr W / 2), is bounded on 0 < W <= I, so the weights
        // are bounded by a multiple of the likelihood. floor(J - q + nu) - 1 caps it for
        // small datasets, r keeps the Bartlett construction valid.
        const double f = std::max(std::min(std::floor(nu), std::floor(room) - 1.0), double(r));
        prop.df = f >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(f);
    }
    if (prop.df < r)
        throw AnalysisError("the proposal degrees of freedom (" + std::to_string(prop.df) +
                            ") must be at least the number of outcomes (" + std::to_string(r) +
                            ")");
    const double df = prop.df, one = 1.0;
    double cap = 0.0;
    pchisq_(&one, &df, &cap);
    if (!(cap > 0.0)) {
        if (proposal_df)
            throw AnalysisError("the proposal degrees of freedom (" + std::to_string(prop.df) +
                                ") are too large: the chi-square probability of [0, 1] underflows");
        // The user set nu, not the df that follows it: name the value they can change.
        throw AnalysisError("nu = " + str(nu) + " is too large: the proposal degrees of freedom that follow it (" +
                            std::to_string(prop.df) + ") make the chi-square probability of [0, 1] underflow; "
                            "use a smaller nu, or set the proposal degrees of freedom");
    }
    prop.cbound.assign(sz(r), 1.0);
    prop.pbound.assign(sz(r), cap);
    prop.qtab.assign(KAVREL_QTAB_SIZE, 0.0);
    fill_chi_square_quantile_table(df, prop.qtab.data());

    const double twice = 2.0 * static_cast<double>(dims.ngroup - dims.ncov) + 2.0 * nu - r;
    if (df > room)
        prop.warnings.push_back("proposal df " + std::to_string(prop.df) + " > J - q + nu = " +
                                str(room) + ": the importance weights are unbounded");
    if (df >= twice - 3.0)
        prop.warnings.push_back("proposal df " + std::to_string(prop.df) +
                                " >= 2(J - q) + 2 nu - r - 3 = " + str(twice - 3.0) +
                                ": the weighted estimates of A have infinite variance");
    else if (df >= twice - 7.0)
        prop.warnings.push_back("proposal df " + std::to_string(prop.df) +
                                " >= 2(J - q) + 2 nu - r - 7 = " + str(twice - 7.0) +
                                ": the weighted estimates of the posterior SDs of A have "
                                "infinite variance");
    return prop;
}

void clear_saved_normal_deviate() {
    // The polar method returns a pending deviate without drawing a uniform, so its seed
    // variable is left unchanged exactly when one was pending. Otherwise it drew a pair and
    // saved one deviate, which a second call consumes.
    int probe = 12345;
    gasdev_(&probe);
    if (probe != 12345) gasdev_(&probe);
}

Sample draw_proposal(const Proposal& proposal, int nresp, int ndraw, int seed,
                     const ProgressFn& progress) {
    const int r = nresp;
    Sample s;
    s.ndraw = std::max(ndraw, 0);
    s.draws.assign(std::max<std::size_t>(sz(static_cast<long long>(r) * r * s.ndraw), 1), 0.0);
    s.nreject.assign(sz(r), 0);
    // Re-seeding leaves the saved normal deviate alone: clear it, so that the same seed gives
    // the same draws however many analyses ran before in this process.
    clear_saved_normal_deviate();
    // A negative seed re-seeds the generator; -|S| computed without overflow, 0 taken as 1.
    int state = seed == 0 ? -1 : (seed < 0 ? seed : -seed);
    SamplerWorkspace ws(r);
    std::vector<int> nreject(sz(r), 0);
    // Drawing in chunks continues the same random stream as one call would.
    for (int first = 0; first < s.ndraw; first += kSamplerChunk) {
        const int count = std::min(kSamplerChunk, s.ndraw - first);
        std::fill(nreject.begin(), nreject.end(), 0);
        ws.rscwish(s.draws.data() + sz(first) * sz(r) * sz(r), count, proposal, &state,
                   nreject.data());
        s.ntry += ws.ntry;
        s.nrowdraw += ws.nrowdraw;
        s.nnormal += ws.nnormal;
        for (int k = 0; k < r; ++k) s.nreject[sz(k)] += nreject[sz(k)];
        if (progress) progress("sampling", double(first + count) / double(s.ndraw));
    }
    return s;
}

}  // namespace kavrel::host
