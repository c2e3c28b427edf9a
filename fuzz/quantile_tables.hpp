// Chi-square quantile tables (qtab) for the fuzz targets, built once per degrees of freedom
// with Boost.Math, and the largest quantile a capped draw can return.
#pragma once

#include <boost/math/distributions/chi_squared.hpp>

#include <map>
#include <vector>

namespace kavrel::fuzz {

inline const std::vector<double>& quantile_table(double df) {
    static std::map<double, std::vector<double>> tables;
    auto& table = tables[df];
    if (table.empty()) {
        const boost::math::chi_squared dist(df);
        table.resize(1000);
        for (int j = 1; j <= 999; ++j) table[std::size_t(j - 1)] = quantile(dist, j / 1000.0);
        table[999] = quantile(dist, 0.99999);
    }
    return table;
}

// Above every value qchisq_ returns for a probability below the uniform generator's ceiling.
inline double largest_quantile(double df) {
    return 2.0 * quantile(boost::math::chi_squared(df), 1.0 - 1e-9) + 1.0;
}

// Degrees of freedom with a table: 0.5, 1, 1.5, ..., 64.
inline double table_df(int code) { return 0.5 * (1 + (code & 127)); }

}  // namespace kavrel::fuzz
