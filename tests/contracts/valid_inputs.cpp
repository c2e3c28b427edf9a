/*
 * Generates reproducible matrices and model data from an integer hash, and quantile tables from
 * Boost. noise feeds the matrix builders, model_data combines them with lu_factors into one data
 * set, and likelihood passes that set to calclik_ to obtain the arrays it leaves behind. Salts
 * tell the arrays apart, and matrices are column-major.
 */
#include "contracts/valid_inputs.hpp"

#include <boost/math/distributions/chi_squared.hpp>

#include <cstdint>

#include "contracts/weak_entry_points.hpp"

namespace kavrel::contracts {

double noise(int i, int j, int salt) {
    // A small integer hash mapped to [-1, 1]; exact and identical on every platform.
    std::uint32_t h = std::uint32_t(i) * 73856093u ^ std::uint32_t(j) * 19349663u ^
                      std::uint32_t(salt) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    // The remainder runs from 0 to 20000 in steps worth 0.0001: 0 gives -1, 10000 gives 0 and
    // 20000 gives 1.
    return double(h % 20001u) / 10000.0 - 1.0;
}

std::vector<double> spd_matrix(int n, int salt) {
    std::vector<double> m(std::size_t(n > 0 ? n * n : 0), 0.0);
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            double s = 0.0;
            for (int k = 1; k <= n; ++k) s += noise(i, k, salt) * noise(j, k, salt);
            // The added identity keeps the eigenvalues at 1 or above, up to rounding.
            m[std::size_t(i - 1 + (j - 1) * n)] = s / n + (i == j ? 1.0 : 0.0);
        }
    }
    return m;
}

std::vector<double> general_matrix(int n, int salt) {
    std::vector<double> m(std::size_t(n > 0 ? n * n : 0), 0.0);
    for (int i = 1; i <= n; ++i) {
        for (int j = 1; j <= n; ++j) {
            // For n = 3 a diagonal entry is at least 5 and the other two in its row sum to at most
            // 2 in magnitude, so the matrix is strictly diagonally dominant and cannot be
            // singular.
            m[std::size_t(i - 1 + (j - 1) * n)] = noise(i, j, salt) + (i == j ? 2.0 * n : 0.0);
        }
    }
    return m;
}

LuFactors lu_factors(std::vector<double> a, int n) {
    LuFactors f;
    f.piv.assign(std::size_t(n > 0 ? n : 0), 0);
    double parity = 0.0;
    // a is this function's own copy, so factoring in place leaves the caller's matrix intact.
    ludcmp_(a.data(), &n, &n, f.piv.data(), &parity);
    f.lu = std::move(a);
    return f;
}

std::vector<double> chi_square_table(double df) {
    const boost::math::chi_squared dist(df);
    std::vector<double> table(1000);
    for (int j = 1; j <= 999; ++j) table[std::size_t(j - 1)] = quantile(dist, j / 1000.0);
    // Following the loop's pattern would ask for the quantile at probability 1, which is infinite.
    table[999] = quantile(dist, 0.99999);  // above every quantile of the window it serves
    return table;
}

ModelData model_data(int r, int q, int J) {
    ModelData d;
    d.r = r, d.q = q, d.p = r * q, d.J = J;
    for (int j = 1; j <= J; ++j) {
        for (int i = 1; i <= r; ++i) d.yobs.push_back(2.0 * noise(i, j, 11));
        auto v = spd_matrix(r, 100 + j);
        d.vsamp.insert(d.vsamp.end(), v.begin(), v.end());
        for (int k = 1; k <= q; ++k) d.xcov.push_back(k == 1 ? 1.0 : noise(k, j, 12));
    }
    d.root = spd_matrix(r, 13);
    d.bgvar = spd_matrix(r, 14);
    d.root_lu = lu_factors(d.root, r);
    return d;
}

Likelihood likelihood(const ModelData& d) {
    Likelihood l;
    const int r = d.r, q = d.q, p = d.p, J = d.J;
    const auto rr = std::size_t(r * r), pp = std::size_t(p * p);
    l.resid.resize(std::size_t(r * J));
    l.xsxlu.resize(pp);
    l.siglu.resize(rr * std::size_t(J));
    l.sigpiv.resize(std::size_t(r * J));
    l.xsxpiv.resize(std::size_t(p));
    auto doubles = [](int n) { return std::vector<double>(std::size_t(n > 0 ? n : 0)); };
    // Work space and results that calclik_ needs room for but that are dropped on return.
    auto gamhat = doubles(p), gamcov = doubles(p * p), wvec = doubles(r), wdes = doubles(r * p),
         wdest = doubles(p * r), wsig = doubles(r * r);
    std::vector<int> wpiv(rr > 0 ? std::size_t(r) : 0u);
    double loglik, ldxsx, ldsig, qform;
    calclik_(d.bgvar.data(), d.yobs.data(), d.xcov.data(), d.vsamp.data(), d.root_lu.lu.data(),
             &r, &q, &p, &J, &loglik, gamhat.data(), l.resid.data(), gamcov.data(),
             l.xsxlu.data(), l.siglu.data(), &ldxsx, &ldsig, &qform, wvec.data(), wdes.data(),
             wdest.data(), wsig.data(), d.root_lu.piv.data(), wpiv.data(), l.sigpiv.data(),
             l.xsxpiv.data());
    return l;
}

}  // namespace kavrel::contracts
