// The complete analysis of the two-level multivariate normal model: standardization, the
// posterior mode by EM, importance sampling of W = (I + A)^-1 from a restricted Wishart
// proposal, and posterior summaries on the original scale. Only the library's exported entry
// points do numerical work on the model; this file sizes their arrays, checks the inputs and
// assembles the results. docs/analysis.md gives the steps and the arithmetic of the summaries.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <thread>

#include "kavrel/host/quantile_table.hpp"
#include "kavrel/host/workspace.hpp"
#include "kavrel/kavrel.h"

namespace kavrel::host {
namespace {

constexpr double kSymmetryTolerance = 1e-10;
constexpr int kMaxOrder = KAVREL_MAX_STACK_ORDER;
constexpr int kSamplerChunk = 2048;

std::size_t sz(long long n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }

std::string str(double x) {
    std::ostringstream out;
    out.precision(17);
    out << x;
    return out.str();
}

// Plain Cholesky test of a symmetric matrix (column-major, order n): true when every pivot of
// the factorization is positive and finite.
bool is_positive_definite(const double* a, int n) {
    std::vector<double> l(sz(static_cast<long long>(n) * n), 0.0);
    for (int j = 0; j < n; ++j) {
        double d = a[j + j * n];
        for (int k = 0; k < j; ++k) d -= l[j + k * n] * l[j + k * n];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        const double ljj = std::sqrt(d);
        l[j + j * n] = ljj;
        for (int i = j + 1; i < n; ++i) {
            double s = a[i + j * n];
            for (int k = 0; k < j; ++k) s -= l[i + k * n] * l[j + k * n];
            l[i + j * n] = s / ljj;
        }
    }
    return true;
}

// Empty string when the r x r matrix is finite, symmetric and positive definite; otherwise
// what is wrong with it.
std::string matrix_problem(const double* a, int r) {
    for (int i = 0; i < r * r; ++i)
        if (!std::isfinite(a[i])) return "has a value that is not finite";
    for (int c = 0; c < r; ++c)
        for (int i = c + 1; i < r; ++i) {
            const double u = a[i + c * r], w = a[c + i * r];
            if (std::fabs(u - w) > kSymmetryTolerance * std::max(std::fabs(u), std::fabs(w))) {
                std::ostringstream msg;
                msg.precision(17);
                msg << "is not symmetric (entry (" << i + 1 << "," << c + 1 << ") = " << u
                    << " but (" << c + 1 << "," << i + 1 << ") = " << w << ")";
                return msg.str();
            }
        }
    if (!is_positive_definite(a, r)) return "is not positive definite";
    return {};
}

// out = R X R for r x r matrices: first T = R X, then T R, every sum from zero in increasing k.
void sandwich(const double* root, const double* x, int r, double* out, double* tmp) {
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = 0.0;
            for (int k = 0; k < r; ++k) s += root[i + k * r] * x[k + c * r];
            tmp[i + c * r] = s;
        }
    for (int c = 0; c < r; ++c)
        for (int i = 0; i < r; ++i) {
            double s = 0.0;
            for (int k = 0; k < r; ++k) s += tmp[i + k * r] * root[k + c * r];
            out[i + c * r] = s;
        }
}

void check_dimensions(const Dimensions& d) {
    if (d.nresp < 1) throw AnalysisError("the number of outcomes must be at least 1");
    if (d.ncov < 0) throw AnalysisError("the number of covariates must not be negative");
    if (d.ngroup < 1) throw AnalysisError("the number of groups must be at least 1");
    if (d.nresp > kMaxOrder)
        throw AnalysisError("at most " + std::to_string(kMaxOrder) + " outcomes are supported");
    if (static_cast<long long>(d.nresp) * d.ncov > kMaxOrder)
        throw AnalysisError("outcomes x covariates must not exceed " + std::to_string(kMaxOrder));
}

}  // namespace

Dataset Dataset::intercept_only(int nresp, int ngroup, std::vector<double> y,
                                std::vector<double> v) {
    Dataset d;
    d.dims = {nresp, 1, ngroup};
    d.y = std::move(y);
    d.v = std::move(v);
    d.x.assign(sz(ngroup), 1.0);
    d.fill_default_names();
    return d;
}

void Dataset::fill_default_names() {
    if (outcome_names.empty())
        for (int i = 1; i <= dims.nresp; ++i) outcome_names.push_back(std::string("y").append(std::to_string(i)));
    if (covariate_names.empty()) {
        const bool intercept =
            dims.ncov == 1 && std::all_of(x.begin(), x.end(), [](double t) { return t == 1.0; });
        if (intercept)
            covariate_names.push_back("(intercept)");
        else
            for (int k = 1; k <= dims.ncov; ++k) covariate_names.push_back(std::string("x").append(std::to_string(k)));
    }
    if (group_names.empty())
        for (int j = 1; j <= dims.ngroup; ++j) group_names.push_back(std::to_string(j));
}

void Dataset::validate() const {
    check_dimensions(dims);
    const long long r = dims.nresp, q = dims.ncov, J = dims.ngroup;
    if (y.size() != sz(r * J))
        throw AnalysisError("y has " + std::to_string(y.size()) + " values, expected r*J = " +
                            std::to_string(r * J));
    if (v.size() != sz(r * r * J))
        throw AnalysisError("V has " + std::to_string(v.size()) + " values, expected r*r*J = " +
                            std::to_string(r * r * J));
    if (x.size() != sz(q * J))
        throw AnalysisError("X has " + std::to_string(x.size()) + " values, expected q*J = " +
                            std::to_string(q * J));
    for (long long j = 0; j < J; ++j) {
        for (long long i = 0; i < r; ++i)
            if (!std::isfinite(y[sz(i + j * r)]))
                throw AnalysisError("y of group " + std::to_string(j + 1) + ", outcome " +
                                    std::to_string(i + 1) + " is not finite");
        for (long long k = 0; k < q; ++k)
            if (!std::isfinite(x[sz(k + j * q)]))
                throw AnalysisError("covariate " + std::to_string(k + 1) + " of group " +
                                    std::to_string(j + 1) + " is not finite");
        const std::string problem = matrix_problem(v.data() + sz(j * r * r), dims.nresp);
        if (!problem.empty())
            throw AnalysisError("V of group " + std::to_string(j + 1) + " " + problem);
    }
    if (q > 0) {
        // The coefficients are identifiable only if the covariate vectors span q dimensions:
        // X X' must be positive definite (tested after scaling to unit diagonal).
        std::vector<double> g(sz(q * q), 0.0);
        for (long long a = 0; a < q; ++a)
            for (long long b = 0; b < q; ++b) {
                double s = 0.0;
                for (long long j = 0; j < J; ++j) s += x[sz(a + j * q)] * x[sz(b + j * q)];
                g[sz(a + b * q)] = s;
            }
        bool full_rank = true;
        for (long long a = 0; a < q && full_rank; ++a) full_rank = g[sz(a + a * q)] > 0.0;
        if (full_rank) {
            std::vector<double> c(g.size());
            for (long long a = 0; a < q; ++a)
                for (long long b = 0; b < q; ++b)
                    c[sz(a + b * q)] =
                        g[sz(a + b * q)] / std::sqrt(g[sz(a + a * q)] * g[sz(b + b * q)]);
            for (long long a = 0; a < q; ++a) c[sz(a + a * q)] -= 1e-10;  // numerical rank
            full_rank = is_positive_definite(c.data(), dims.ncov);
        }
        if (!full_rank)
            throw AnalysisError("the covariates are linearly dependent across the " +
                                std::to_string(J) + " groups (the coefficients are not "
                                "identifiable); " + std::to_string(q) + " covariates need at "
                                "least as many groups with independent covariate vectors");
    }
}

std::vector<double> default_prior_scale(const Dataset& data) {
    const int r = data.dims.nresp, J = data.dims.ngroup;
    std::vector<double> m(sz(r * r), 0.0);
    for (int j = 0; j < J; ++j)
        for (int i = 0; i < r * r; ++i) m[sz(i)] += data.v[sz(static_cast<long long>(j) * r * r + i)];
    for (double& t : m) t /= static_cast<double>(J);
    return m;
}

StandardizedData standardize(const Dataset& data, const std::vector<double>& prior_scale) {
    const int r = data.dims.nresp, J = data.dims.ngroup;
    if (prior_scale.size() != sz(r * r))
        throw AnalysisError("the prior scale must have r*r = " + std::to_string(r * r) +
                            " values, got " + std::to_string(prior_scale.size()));
    const std::string problem = matrix_problem(prior_scale.data(), r);
    if (!problem.empty()) throw AnalysisError("the prior scale " + problem);
    StandardizedData s;
    s.dims = data.dims;
    s.y = data.y;
    s.v = data.v;
    s.x = data.x;
    if (s.x.empty()) s.x.push_back(0.0);  // q = 0: the library never reads it
    s.root_lu = prior_scale;
    s.root.assign(sz(r * r), 0.0);
    s.root_piv.assign(sz(r), 0);
    std::vector<double> wvec(sz(r)), wmat(sz(r * r));
    standardize_(s.y.data(), s.v.data(), s.root_lu.data(), &r, &J, wvec.data(), wmat.data(),
                 s.root.data(), s.root_piv.data());
    return s;
}

ModeResult find_mode(const StandardizedData& data, double nu, double tol, int maxit) {
    const int r = data.dims.nresp, p = data.dims.ncoef();
    ModelWorkspace ws(data.dims);
    ModeResult mode;

    // Start from A~ = I: A = 0 is a fixed point of the EM update.
    mode.bgvar_std.assign(sz(r * r), 0.0);
    for (int i = 0; i < r; ++i) mode.bgvar_std[sz(i + i * r)] = 1.0;
    ws.postmode(data, mode.bgvar_std.data(), nu, tol, maxit);
    mode.iterations = ws.niter;

    // The driver does not return its final change: one more update from the mode measures it.
    std::vector<double> next = mode.bgvar_std;
    ws.postmode(data, next.data(), nu, tol, 1);
    double change = 0.0;
    bool finite = true;
    for (int i = 0; i < r * r; ++i) {
        const double d = std::fabs(next[sz(i)] - mode.bgvar_std[sz(i)]);
        if (!std::isfinite(d)) {
            finite = false;
            change = d;
        } else if (finite && d > change) {
            change = d;
        }
    }
    mode.final_change = change;
    mode.converged = finite && change <= tol;

    // Likelihood, coefficients and their covariance at the returned mode.
    ws.calclik(data, mode.bgvar_std.data());
    mode.loglik = ws.loglik;
    std::vector<double> ia(sz(r * r));
    for (int i = 0; i < r * r; ++i) ia[sz(i)] = mode.bgvar_std[sz(i)];
    for (int i = 0; i < r; ++i) ia[sz(i + i * r)] += 1.0;
    std::vector<int> piv(sz(r));
    double parity = 0.0;
    ludcmp_(ia.data(), &r, &r, piv.data(), &parity);
    double logdet = 0.0;
    for (int i = 0; i < r; ++i) logdet += std::log(std::fabs(ia[sz(i + i * r)]));
    mode.logpost = mode.loglik - (((nu - r) - 1.0) * logdet) * 0.5;

    mode.gamma.assign(ws.gamhat.begin(), ws.gamhat.begin() + p);
    mode.gamma_cov.assign(ws.gamcov.begin(), ws.gamcov.begin() + static_cast<long long>(p) * p);
    mode.gamma_se.resize(sz(p));
    for (int i = 0; i < p; ++i) mode.gamma_se[sz(i)] = std::sqrt(mode.gamma_cov[sz(i + i * p)]);

    mode.bgvar.assign(sz(r * r), 0.0);
    std::vector<double> tmp(sz(r * r));
    sandwich(data.root.data(), mode.bgvar_std.data(), r, mode.bgvar.data(), tmp.data());
    return mode;
}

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
    if (!(cap > 0.0))
        throw AnalysisError("the proposal degrees of freedom (" + std::to_string(prop.df) +
                            ") are too large: the chi-square probability of [0, 1] underflows");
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

namespace {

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
    std::vector<double> propinv(sz(r * r), 0.0);
    for (int i = 0; i < r; ++i) propinv[sz(i + i * r)] = 1.0;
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

    // Pass 2: the weights with the offset, and the weighted moments of all draws at once.
    if (nthreads == 1) {
        WeightingWorkspace ws(data.dims, M);
        ws.lfb0(data, sample.draws.data(), 0, M, df, propinv.data(), nu, w.offset, &w.wtsum);
        if (progress) progress("weighting", 1.0);

        w.logpost.assign(ws.lpdraw.begin(), ws.lpdraw.begin() + M);
        w.logkernel.assign(ws.lqdraw.begin(), ws.lqdraw.begin() + M);
        w.logweight.assign(ws.lwdraw.begin(), ws.lwdraw.begin() + M);
        w.bgmean.assign(ws.bgmean.begin(), ws.bgmean.begin() + r * r);
        w.gammean.assign(ws.gammean.begin(), ws.gammean.begin() + p);
        w.gamvar.assign(ws.gamvar.begin(), ws.gamvar.begin() + static_cast<long long>(p) * p);
        w.thmean.assign(ws.thmean.begin(), ws.thmean.begin() + static_cast<long long>(r) * J);
        w.thvar.assign(ws.thvar.begin(), ws.thvar.begin() + static_cast<long long>(r) * r * J);
        return w;
    }

    const std::vector<int> start = chunk_starts(M, nthreads);
    std::vector<WeightingWorkspace> chunks;
    chunks.reserve(sz(nthreads));
    for (int t = 0; t < nthreads; ++t) chunks.emplace_back(data.dims, M);
    std::vector<double> chunk_sum(sz(nthreads), 0.0);
    run_on_threads(nthreads, [&](int t) {
        chunks[sz(t)].lfb0(data, sample.draws.data(), start[sz(t)], start[sz(t + 1)] - start[sz(t)],
                           df, propinv.data(), nu, w.offset, &chunk_sum[sz(t)]);
    });
    if (progress) progress("weighting", 1.0);

    w.logpost.resize(sz(M));
    w.logkernel.resize(sz(M));
    w.logweight.resize(sz(M));
    for (int t = 0; t < nthreads; ++t) {
        const WeightingWorkspace& ws = chunks[sz(t)];
        for (int m = start[sz(t)]; m < start[sz(t + 1)]; ++m) {
            w.logpost[sz(m)] = ws.lpdraw[sz(m)];
            w.logkernel[sz(m)] = ws.lqdraw[sz(m)];
            w.logweight[sz(m)] = ws.lwdraw[sz(m)];
        }
    }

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

PosteriorSummary summarize(const StandardizedData& data, const Sample& sample,
                           const Weights& weights) {
    const int r = data.dims.nresp, p = data.dims.ncoef(), J = data.dims.ngroup;
    const int M = sample.ndraw;
    const std::size_t rr = sz(r * r);
    PosteriorSummary s;

    double sumw = 0.0, sumw2 = 0.0;
    for (int m = 0; m < M; ++m) {
        const double w = std::exp(weights.logweight[sz(m)]);
        sumw += w;
        sumw2 += w * w;
    }
    s.ess = (sumw * sumw) / sumw2;

    // A on both scales: means from the weighting routine, SDs from the draws A~_m = W_m^-1 - I.
    s.bgvar_std_mean = weights.bgmean;
    s.bgvar_mean.assign(rr, 0.0);
    std::vector<double> tmp(rr), wcopy(rr), amat(rr), aorig(rr);
    sandwich(data.root.data(), s.bgvar_std_mean.data(), r, s.bgvar_mean.data(), tmp.data());
    std::vector<double> acc_std(rr, 0.0), acc(rr, 0.0);
    std::vector<int> piv(sz(r));
    for (int m = 0; m < M; ++m) {
        const double w = std::exp(weights.logweight[sz(m)]);
        std::copy_n(sample.draws.data() + sz(m) * rr, rr, wcopy.data());
        double logdet = 0.0;
        inverse_(wcopy.data(), &r, &r, amat.data(), piv.data(), &logdet);
        for (int i = 0; i < r; ++i) amat[sz(i + i * r)] -= 1.0;
        sandwich(data.root.data(), amat.data(), r, aorig.data(), tmp.data());
        for (std::size_t i = 0; i < rr; ++i) {
            const double d = amat[i] - s.bgvar_std_mean[i];
            acc_std[i] += w * (d * d);
            const double e = aorig[i] - s.bgvar_mean[i];
            acc[i] += w * (e * e);
        }
    }
    s.bgvar_std_sd.resize(rr);
    s.bgvar_sd.resize(rr);
    for (std::size_t i = 0; i < rr; ++i) {
        s.bgvar_std_sd[i] = std::sqrt(acc_std[i] / sumw);
        s.bgvar_sd[i] = std::sqrt(acc[i] / sumw);
    }

    // gamma: the design is standardized inside the library, so it is on the original scale.
    s.gamma_mean = weights.gammean;
    s.gamma_var = weights.gamvar;
    s.gamma_sd.resize(sz(p));
    for (int i = 0; i < p; ++i) s.gamma_sd[sz(i)] = std::sqrt(s.gamma_var[sz(i + i * p)]);

    // theta_j = R theta~_j, Var theta_j = R C_j R.
    s.theta_mean.assign(sz(static_cast<long long>(r) * J), 0.0);
    s.theta_sd.assign(s.theta_mean.size(), 0.0);
    s.theta_var.assign(sz(static_cast<long long>(r) * r * J), 0.0);
    for (int j = 0; j < J; ++j) {
        const double* t = weights.thmean.data() + sz(j) * sz(r);
        for (int i = 0; i < r; ++i) {
            double sum = 0.0;
            for (int k = 0; k < r; ++k) sum += data.root[sz(i + k * r)] * t[k];
            s.theta_mean[sz(i + j * r)] = sum;
        }
        double* var = s.theta_var.data() + sz(j) * rr;
        sandwich(data.root.data(), weights.thvar.data() + sz(j) * rr, r, var, tmp.data());
        for (int i = 0; i < r; ++i) s.theta_sd[sz(i + j * r)] = std::sqrt(var[i + i * r]);
    }
    return s;
}

std::vector<std::string> ess_warnings(double ess, int ndraw) {
    std::vector<std::string> out;
    if (!(ess >= 0.1 * ndraw) || !(ess >= 100.0)) {
        std::ostringstream msg;
        msg.precision(4);
        msg << "effective sample size " << ess << " of " << ndraw
            << " draws is small: the posterior summaries are unreliable (try more draws or "
               "another --proposal-df)";
        out.push_back(msg.str());
    }
    return out;
}

AnalysisResult run_analysis(const Dataset& data, const AnalysisOptions& options,
                            const ProgressFn& progress) {
    data.validate();
    AnalysisResult res;
    res.dims = data.dims;
    const Dimensions& d = data.dims;
    const int r = d.nresp;

    res.nu = options.nu.value_or(r + 1.0);
    if (!std::isfinite(res.nu)) throw AnalysisError("nu must be a finite number");
    // Near W -> 0 the posterior behaves like |W|^((J - q + nu - r - 1)/2) in each eigenvalue
    // of W: proper only above exponent -1, with a finite mean of A above 0 and a finite
    // variance above 1.
    const double tail = static_cast<double>(d.ngroup - d.ncov) + res.nu - r - 1.0;
    if (!(tail > -2.0))
        throw AnalysisError("the posterior is improper: J - q + nu - r + 1 = " + str(tail + 2.0) +
                            " must be positive (raise nu)");
    if (!(tail > 0.0))
        res.warnings.push_back("J - q + nu - r - 1 = " + str(tail) +
                               " <= 0: the posterior mean of A is infinite");
    else if (!(tail > 2.0))
        res.warnings.push_back("J - q + nu - r - 1 = " + str(tail) +
                               " <= 2: the posterior variance of A is infinite");
    if (std::isnan(options.tol) || options.tol < 0.0)
        throw AnalysisError("the tolerance must be a non-negative number");
    if (options.maxit < 0) throw AnalysisError("the iteration limit must not be negative");
    if (options.draws < 1) throw AnalysisError("the number of draws must be at least 1");

    res.prior_scale = options.prior_scale ? *options.prior_scale : default_prior_scale(data);
    res.data = standardize(data, res.prior_scale);
    res.mode = find_mode(res.data, res.nu, options.tol, options.maxit);
    res.proposal = make_proposal(d, res.nu, options.proposal_df);
    res.warnings.insert(res.warnings.end(), res.proposal.warnings.begin(),
                        res.proposal.warnings.end());
    res.sample = draw_proposal(res.proposal, r, options.draws, options.seed, progress);
    res.weights = weight_draws(res.data, res.proposal, res.sample, res.nu, progress, options.threads);
    res.posterior = summarize(res.data, res.sample, res.weights);
    for (auto& w : ess_warnings(res.posterior.ess, options.draws)) res.warnings.push_back(w);
    if (!res.mode.converged)
        res.warnings.push_back("the EM iteration did not converge in " +
                               std::to_string(res.mode.iterations) + " iterations (last change " +
                               str(res.mode.final_change) + ")");
    return res;
}

}  // namespace kavrel::host
