// The dataset of the analysis: its checks, default names, the default prior scale and the
// standardization by the prior scale.
#include "kavrel/host/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kavrel/kavrel.h"
#include "matrix_support.hpp"

namespace kavrel::host {

using detail::sz;
using detail::str;
using detail::is_positive_definite;
using detail::matrix_problem;
using detail::sandwich;

namespace {

constexpr int kMaxOrder = KAVREL_MAX_STACK_ORDER;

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

}  // namespace kavrel::host
