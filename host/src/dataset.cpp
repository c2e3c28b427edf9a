// The dataset of the analysis: its checks, default names, the default prior scale and the
// standardization by the prior scale.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "dataset_checks.hpp"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::is_positive_definite;
using detail::matrix_problem;

namespace {

constexpr int kMaxOrder = KAVREL_MAX_STACK_ORDER;
// log2 of the factor between the filler variance of an unreported outcome and the spread of
// its reported values (see unreported_variances).
constexpr int kUnreportedFactorLog2 = 26;

// Throws on the first limit broken. It runs before any size test in validate, which multiplies
// these counts.
void check_dimensions(const Dimensions& d) {
    if (d.nresp < 1) throw AnalysisError("the number of outcomes must be at least 1");
    if (d.ncov < 0) throw AnalysisError("the number of covariates must not be negative");
    if (d.ngroup < 1) throw AnalysisError("the number of groups must be at least 1");
    if (d.nresp > kMaxOrder)
        throw AnalysisError("at most " + std::to_string(kMaxOrder) + " outcomes are supported");
    // The product is formed in 64 bits, since a large ncov times nresp could overflow int and slip
    // under the limit. With ncov = 0 the product is 0 and passes.
    if (static_cast<long long>(d.nresp) * d.ncov > kMaxOrder)
        throw AnalysisError("outcomes x covariates must not exceed " + std::to_string(kMaxOrder));
}

}  // namespace

// Declared ahead because fill_unreported calls it and the definition comes further down.
std::vector<double> unreported_variances(const Dataset& data);

// Puts numbers in the unreported cells of y and v: the outcome's mean over the groups that report
// it, zero covariances, and a very large variance. Which cells are unreported is asked of data, so
// the values written to y and v do not alter the marks.
void fill_unreported(const Dataset& data, std::vector<double>& y, std::vector<double>& v) {
    const long long r = data.dims.nresp, J = data.dims.ngroup;
    const std::vector<double> filler = unreported_variances(data);
    for (long long i = 0; i < r; ++i) {
        double sum = 0.0;
        long long n = 0;
        for (long long j = 0; j < J; ++j)
            if (!data.is_unreported(static_cast<int>(i), static_cast<int>(j))) sum += y[sz(i + j * r)], ++n;
        // n = 0 means that no group reports the outcome; its cells then get 0 instead of 0/0.
        const double mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
        for (long long j = 0; j < J; ++j) {
            if (!data.is_unreported(static_cast<int>(i), static_cast<int>(j))) continue;
            y[sz(i + j * r)] = mean;
            double* block = v.data() + sz(j * r * r);
            // Clears row i and column i of the group's r x r block. The diagonal is cleared too,
            // when k equals i, so the filler variance has to be written after this loop.
            for (long long k = 0; k < r; ++k) block[sz(i + k * r)] = block[sz(k + i * r)] = 0.0;
            block[sz(i + i * r)] = filler[sz(i)];
        }
    }
}

// Builds a dataset whose only covariate is the constant 1. The lengths of y and v are not tested
// here; validate does that. A NaN in y already counts as unreported, without a mask.
Dataset Dataset::intercept_only(int nresp, int ngroup, std::vector<double> y,
                                std::vector<double> v) {
    Dataset d;
    d.dims = {nresp, 1, ngroup};
    d.y = std::move(y);
    d.v = std::move(v);
    d.x.assign(sz(ngroup), 1.0);
    // Has to come after dims and x are set: the names are counted from dims, and the column of
    // ones is what yields the name "(intercept)".
    d.fill_default_names();
    return d;
}

// A cell is unreported if its mask entry is set or its y is NaN, so an empty mask is allowed.
// Cells are stored group by group: with 2 outcomes, i = 1 and j = 3 give position 1 + 3*2 = 7. A
// position past the end of both arrays counts as reported.
bool Dataset::is_unreported(int i, int j) const {
    const std::size_t at = sz(i + static_cast<long long>(j) * dims.nresp);
    if (at < unreported.size() && unreported[at]) return true;
    return at < y.size() && std::isnan(y[at]);
}

// Rescans all r*J cells on each call, so it follows later changes to y or the mask.
long long Dataset::unreported_count() const {
    long long n = 0;
    for (int j = 0; j < dims.ngroup; ++j)
        for (int i = 0; i < dims.nresp; ++i) n += is_unreported(i, j) ? 1 : 0;
    return n;
}

// Brings the two marks into agreement: a NaN in y sets the mask entry, and a set mask entry makes
// y NaN. Running it again changes nothing more.
void Dataset::mark_unreported() {
    const std::size_t n = y.size();
    // A mask of another length keeps its leading entries; added ones are 0, that is, reported.
    if (unreported.size() != n) unreported.resize(n, 0);
    bool any = false;
    for (std::size_t k = 0; k < n; ++k) {
        if (std::isnan(y[k])) unreported[k] = 1;
        if (unreported[k]) y[k] = std::nan(""), any = true;
    }
    // With nothing marked the mask goes back to empty, the form that stands for a fully reported
    // dataset.
    if (!any) {
        unreported.clear();
        return;
    }
    // The row and column of an unreported outcome in V_j hold no data: make them 0.
    const long long r = dims.nresp;
    // The block positions below hold only if the sizes match dims. If they do not, V is left alone
    // and validate reports the mismatch.
    if (r < 1 || n != sz(r * dims.ngroup) || v.size() != sz(r * r * dims.ngroup)) return;
    for (long long j = 0; j < dims.ngroup; ++j)
        for (long long i = 0; i < r; ++i)
            if (unreported[sz(i + j * r)])
                for (long long k = 0; k < r; ++k)
                    v[sz(j * r * r + i + k * r)] = v[sz(j * r * r + k + i * r)] = 0.0;
}

// Fills just the lists that are empty; a list with some names is kept as it is, even if it is too
// short. The defaults are y1, y2, ... for outcomes, x1, x2, ... for covariates and 1, 2, ... for
// groups.
void Dataset::fill_default_names() {
    if (outcome_names.empty())
        for (int i = 1; i <= dims.nresp; ++i) outcome_names.push_back(std::string("y").append(std::to_string(i)));
    if (covariate_names.empty()) {
        // A single covariate equal to exactly 1 in all groups is taken as the intercept. Since x
        // is read here, it must be filled before the names are.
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

namespace {

// Takes a 0-based index and prints it 1-based. The name is added if it differs from the number:
// group 3 named "3" gives group 3, while one named "north" gives group 3 ("north"). The name goes
// through printable, so control bytes cannot disturb the message.
std::string group_label(const Dataset& d, long long j) {
    std::string s = "group " + std::to_string(j + 1);
    if (sz(j) < d.group_names.size() && d.group_names[sz(j)] != std::to_string(j + 1))
        s += " (\"" + detail::printable(d.group_names[sz(j)]) + "\")";
    return s;
}

std::string outcome_label(const Dataset& d, long long i) {
    std::string s = "outcome " + std::to_string(i + 1);
    if (sz(i) < d.outcome_names.size() && d.outcome_names[sz(i)] != std::to_string(i + 1))
        s += " (\"" + detail::printable(d.outcome_names[sz(i)]) + "\")";
    return s;
}

// One label per outcome, reported or not, because reported_covariance_problem looks names up by
// outcome index and not by position among the reported ones.
std::vector<std::string> outcome_labels(const Dataset& d) {
    std::vector<std::string> names;
    for (int i = 0; i < d.dims.nresp; ++i) names.push_back(outcome_label(d, i));
    return names;
}

// The reported outcomes of group j (0-based indices).
std::vector<int> reported_outcomes(const Dataset& d, int j) {
    std::vector<int> idx;
    for (int i = 0; i < d.dims.nresp; ++i)
        if (!d.is_unreported(i, j)) idx.push_back(i);
    return idx;
}

// Identifiability of the coefficients: the covariate vectors must span q dimensions, i.e.
// X X' positive definite. Every column is first divided by its largest magnitude (so that the
// Gram matrix cannot overflow), then the Gram matrix is scaled to unit diagonal.
bool covariates_full_rank(const Dataset& d) {
    const long long q = d.dims.ncov, J = d.dims.ngroup;
    std::vector<double> scale(sz(q), 0.0);
    for (long long a = 0; a < q; ++a)
        for (long long j = 0; j < J; ++j)
            scale[sz(a)] = std::max(scale[sz(a)], std::fabs(d.x[sz(a + j * q)]));
    // An all-zero covariate can never be identified, and it would make the divisor below zero.
    for (double t : scale)
        if (!(t > 0.0)) return false;
    std::vector<double> g(sz(q * q), 0.0);
    for (long long a = 0; a < q; ++a)
        for (long long b = 0; b < q; ++b) {
            // Both factors are at most 1 in magnitude after the scaling, so the sum stays within
            // J.
            double s = 0.0;
            for (long long j = 0; j < J; ++j)
                s += (d.x[sz(a + j * q)] / scale[sz(a)]) * (d.x[sz(b + j * q)] / scale[sz(b)]);
            g[sz(a + b * q)] = s;
        }
    for (long long a = 0; a < q; ++a)
        if (!(g[sz(a + a * q)] > 0.0)) return false;
    std::vector<double> c(g.size());
    for (long long a = 0; a < q; ++a)
        for (long long b = 0; b < q; ++b)
            c[sz(a + b * q)] = g[sz(a + b * q)] / std::sqrt(g[sz(a + a * q)] * g[sz(b + b * q)]);
    // Lowering the unit diagonal by 1e-10 asks for a smallest eigenvalue above 1e-10, not just
    // above 0. Two covariates with scaled product c have smallest eigenvalue 1 - |c|, so c = 1 -
    // 1e-11 is refused. With fewer groups than covariates that eigenvalue is 0 apart from
    // rounding, and the test fails as well.
    for (long long a = 0; a < q; ++a) c[sz(a + a * q)] -= 1e-10;  // numerical rank
    return is_positive_definite(c.data(), d.dims.ncov);
}

}  // namespace

// Throws AnalysisError at the first problem and changes nothing. The order matters: dimensions,
// then array sizes, then values, since each stage indexes or computes on what the one before has
// established.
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
    if (!unreported.empty() && unreported.size() != sz(r * J))
        throw AnalysisError("the mask of unreported outcomes has " +
                            std::to_string(unreported.size()) + " entries, expected r*J = " +
                            std::to_string(r * J));
    const std::vector<std::string> names = outcome_labels(*this);
    // Counts the groups that report each outcome, for the test after the loop.
    std::vector<long long> reported_by(sz(r), 0);
    for (long long j = 0; j < J; ++j) {
        const std::vector<int> idx = reported_outcomes(*this, static_cast<int>(j));
        if (idx.empty())
            throw AnalysisError(group_label(*this, j) + " reports no outcome (every estimate is missing)");
        for (int i : idx) {
            ++reported_by[sz(i)];
            const double t = y[sz(i + j * r)];
            // A NaN counts as unreported and so is not in idx; what this catches is an infinity.
            if (!std::isfinite(t))
                throw AnalysisError("y of group " + std::to_string(j + 1) + ", outcome " +
                                    std::to_string(i + 1) + " is not finite");
            const std::string problem = detail::magnitude_problem(t, false);
            if (!problem.empty())
                throw AnalysisError("the estimate of " + group_label(*this, j) + ", " +
                                    outcome_label(*this, i) + ": " + problem);
        }
        // Covariates have no missing mark, so a NaN here is an error, unlike in y.
        for (long long k = 0; k < q; ++k) {
            const double t = x[sz(k + j * q)];
            if (!std::isfinite(t))
                throw AnalysisError("covariate " + std::to_string(k + 1) + " of group " +
                                    std::to_string(j + 1) + " is not finite");
            const std::string problem = detail::magnitude_problem(t, false);
            if (!problem.empty())
                throw AnalysisError("covariate " + std::to_string(k + 1) + " of " +
                                    group_label(*this, j) + ": " + problem);
        }
        // Tests the rows and columns of the reported outcomes alone, so the zeros that
        // mark_unreported writes into V are not taken for zero variances.
        const std::string problem =
            detail::reported_covariance_problem(v.data() + sz(j * r * r), dims.nresp, idx, names);
        if (!problem.empty())
            throw AnalysisError("V of " + group_label(*this, j) + " " + problem);
    }
    // An outcome that no group reports would leave a zero on the diagonal of default_prior_scale.
    for (long long i = 0; i < r; ++i)
        if (reported_by[sz(i)] == 0)
            throw AnalysisError("no group reports " + outcome_label(*this, i));
    // Comes last because the scaling in the rank test relies on finite covariates. Without
    // covariates there is nothing to identify.
    if (q > 0 && !covariates_full_rank(*this))
        throw AnalysisError("the covariates are linearly dependent across the " +
                            std::to_string(J) + " groups (the coefficients are not "
                            "identifiable); " + std::to_string(q) + " covariates need at "
                            "least as many groups with independent covariate vectors");
}

// Returns the mean of the V_j, entry by entry. It expects a dataset that satisfies validate, as it
// indexes V by dims and divides by J.
std::vector<double> default_prior_scale(const Dataset& data) {
    const int r = data.dims.nresp, J = data.dims.ngroup;
    std::vector<double> m(sz(r * r), 0.0);
    if (data.unreported_count() == 0) {
        for (int j = 0; j < J; ++j)
            for (int i = 0; i < r * r; ++i) m[sz(i)] += data.v[sz(static_cast<long long>(j) * r * r + i)];
        for (double& t : m) t /= static_cast<double>(J);
        return m;
    }
    // Means over the groups that report both outcomes of an entry.
    std::vector<long long> n(sz(r * r), 0);
    for (int j = 0; j < J; ++j)
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i)
                if (!data.is_unreported(i, j) && !data.is_unreported(c, j)) {
                    m[sz(i + c * r)] += data.v[sz(static_cast<long long>(j) * r * r + i + c * r)];
                    ++n[sz(i + c * r)];
                }
    // An entry whose two outcomes are never reported together has n = 0 and keeps the value 0.
    for (std::size_t k = 0; k < m.size(); ++k)
        if (n[k] > 0) m[k] /= static_cast<double>(n[k]);
    // Entries averaged over different sets of groups need not form a positive definite matrix.
    // With unit variances and correlations 0.9, 0.9 and -0.9, each from other groups, the
    // determinant is 1 - 1.458 - 2.43 = -2.888. The mean variances are then kept and the
    // covariances dropped.
    if (!is_positive_definite(m.data(), r))
        for (int c = 0; c < r; ++c)
            for (int i = 0; i < r; ++i)
                if (i != c) m[sz(i + c * r)] = 0.0;
    return m;
}

// Gives one filler variance per outcome, computed from reported cells alone. fill_unreported and
// unreported_loglik_offset both call it, and they agree as long as they are given the same data.
std::vector<double> unreported_variances(const Dataset& data) {
    const int r = data.dims.nresp, J = data.dims.ngroup;
    std::vector<double> filler(sz(r), 0.0);
    for (int i = 0; i < r; ++i) {
        double largest = 0.0, sum = 0.0, sumsq = 0.0;
        long long n = 0;
        for (int j = 0; j < J; ++j)
            if (!data.is_unreported(i, j)) {
                const double t = data.y[sz(i + static_cast<long long>(j) * r)];
                largest = std::max(largest, data.v[sz(static_cast<long long>(j) * r * r + i + i * r)]);
                sum += t;
                ++n;
            }
        const double mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
        for (int j = 0; j < J; ++j)
            if (!data.is_unreported(i, j)) {
                const double e = data.y[sz(i + static_cast<long long>(j) * r)] - mean;
                sumsq += e * e;
            }
        // Largest reported variance plus the mean squared deviation of the reported values. Values
        // 1 and 3 with variances 2 and 1 give 2 + 1 = 3.
        const double spread = largest + (n > 0 ? sumsq / static_cast<double>(n) : 0.0);
        // Rounds the spread up to the next power of two and multiplies by 2^26. For a spread of 3,
        // ilogb is 1 and the filler is 2^28; the filler is thus more than 2^26 and at most 2^27
        // times the spread. A zero spread, where ilogb has no usable exponent, gives 2^26.
        filler[sz(i)] = spread > 0.0 ? std::ldexp(1.0, std::ilogb(spread) + 1 + kUnreportedFactorLog2)
                                     : std::ldexp(1.0, kUnreportedFactorLog2);
    }
    return filler;
}

// Sums half the log of the filler variance over the unreported cells, the amount such a variance
// takes off a normal log density. A filler of 2^28 adds 14 ln 2, about 9.704. The data must be the
// same as given to standardize for the fillers to match.
double unreported_loglik_offset(const Dataset& data) {
    if (data.unreported_count() == 0) return 0.0;
    const std::vector<double> filler = unreported_variances(data);
    double offset = 0.0;
    for (int j = 0; j < data.dims.ngroup; ++j)
        for (int i = 0; i < data.dims.nresp; ++i)
            if (data.is_unreported(i, j)) offset += 0.5 * std::log(filler[sz(i)]);
    return offset;
}

StandardizedData standardize(const Dataset& data, const std::vector<double>& prior_scale) {
    const int r = data.dims.nresp, J = data.dims.ngroup;
    // Must precede matrix_problem, which gets a bare pointer and r and has no length to check.
    if (prior_scale.size() != sz(r * r))
        throw AnalysisError("the prior scale must have r*r = " + std::to_string(r * r) +
                            " values, got " + std::to_string(prior_scale.size()));
    const std::string problem = matrix_problem(prior_scale.data(), r);
    if (!problem.empty()) throw AnalysisError("the prior scale " + problem);
    StandardizedData s;
    // The library works on these copies, so the caller's data keep their values and their NaN
    // marks.
    s.dims = data.dims;
    s.y = data.y;
    s.v = data.v;
    s.x = data.x;
    // Has to happen before standardize_, which receives no mask and would meet the NaN cells as
    // numbers.
    if (data.unreported_count() > 0) fill_unreported(data, s.y, s.v);
    if (s.x.empty()) s.x.push_back(0.0);  // q = 0: the library never reads it
    // The prior scale goes in through root_lu; root and root_piv are sized beforehand because the
    // routine gets only their pointers.
    s.root_lu = prior_scale;
    s.root.assign(sz(r * r), 0.0);
    s.root_piv.assign(sz(r), 0);
    std::vector<double> wvec(sz(r)), wmat(sz(r * r));
    standardize_(s.y.data(), s.v.data(), s.root_lu.data(), &r, &J, wvec.data(), wmat.data(),
                 s.root.data(), s.root_piv.data());
    return s;
}

}  // namespace kavrel::host
