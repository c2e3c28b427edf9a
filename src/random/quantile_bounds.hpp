// The bracket the chi-square quantile search starts from, and bounds of the search's result
// for the many probabilities of one df and table that a sampler draws.
#pragma once

#include <cmath>
#include <limits>

namespace kavrel::random {

// Probabilities from 0.001 to 0.999 (in single precision) bracket between neighbouring table
// entries; below, between a floor and the first entry.
inline constexpr double kQuantileUpperThreshold = static_cast<double>(0.999f);
inline constexpr double kQuantileLowerThreshold = static_cast<double>(0.001f);
inline constexpr double kQuantileBracketFloor = static_cast<double>(3.0e-7f);
inline constexpr double kQuantileTableScale = 1000.0;
inline constexpr int kQuantileLastTableInterval = 998;  // entries 998 and 999: the last read
static_assert(kQuantileUpperThreshold == 0.9990000128746033);
static_assert(kQuantileLowerThreshold == 0.0010000000474974513);
static_assert(kQuantileBracketFloor == 3.000000106112566e-07);

// The bracket [lo, hi] that chi_square_quantile bisects for prob when the table gives it:
// [3e-7, qtab[0]] below probability 0.001, the neighbouring entries up to 0.999; false (lo, hi
// untouched) for a NaN probability, one above 1, and from 0.999 on, where the bracket comes
// from a search. The quantile returned is then the midpoint of two numbers of the bracket, or
// of a sub-bracket, so it lies between lo and hi whenever lo + hi is finite.
inline bool quantile_table_bracket(double prob, const double* qtab, double& lo, double& hi) {
    const double p = prob;
    if (!(p <= 1.0) || p > kQuantileUpperThreshold) return false;
    if (p < kQuantileLowerThreshold) {
        lo = kQuantileBracketFloor;
        hi = qtab[0];
        return true;
    }
    const int k = static_cast<int>(kQuantileTableScale * p);  // 1..999
    // k = 999, [0.999, 0.9990000128746033]: would need entry 1000; the upward search brackets
    // these few probabilities without it.
    if (k > kQuantileLastTableInterval) return false;
    lo = qtab[k - 1];
    hi = qtab[k];
    return true;
}

// Bounds [lo, hi] of quantile(prob), the library's chi-square quantile of one df and table
// (chi_square_quantile), for the many probabilities a caller draws, narrower than the table
// bracket where the probabilities are small: below 0.001 every quantile shares the one wide
// bracket [3e-7, qtab[0]], and the table's first intervals are wide in x as well. The search's
// result is a non-decreasing function of the probability among the probabilities that start
// from the same bracket (below), so the quantiles at the grid probabilities j pmax / kCells
// (j = 0..kCells) either side of prob bound it wherever they share its bracket; the grid
// quantiles are formed by quantile on first use and kept. pmax should be the largest
// probability the caller will ask about. Elsewhere (probabilities above pmax, negative or NaN,
// brackets that are not finite with lo < hi, and every probability when pmax exceeds 0.008,
// where too few are small to repay the grid) the bounds are quantile_table_bracket's; the
// return value is always its.
//
// Why the result is monotone: bisection from one bracket lo < hi takes the same midpoints for
// two probabilities p1 < p2 until the first comparison F(mid) < p that differs, where p2 moves
// lo up to mid and p1 moves hi down to it; every later midpoint of p2 then lies in [mid, hi]
// and every later one of p1 in [lo, mid] (a rounded midpoint stays between its ends), so
// result(p1) <= result(p2). The comparisons are those of F(mid) < p alone (a NaN F compares
// false for both), the stop depends on lo, hi and mid only, and the library's result is that
// bisection's bit for bit.
template <class Quantile>
class QuantileBounds {
public:
    static constexpr int kCells = 128;
    // With larger caps few probabilities fall below 0.001 or in the table's first intervals,
    // and forming the grid's quantiles costs more than the rows they settle save (measured on
    // the restricted draws, W <= I).
    static constexpr double kLargestWorthwhileCap = 0.008;

    // qtab must stay unchanged while the object is used; quantile(p) is the search's result.
    QuantileBounds(const double* qtab, double pmax, Quantile quantile)
        : qtab_(qtab), quantile_(quantile), top_(pmax), step_(pmax / kCells),
          usable_(top_ > 0.0 && step_ > 0.0 && top_ <= kLargestWorthwhileCap) {}

    bool bracket(double prob, double& lo, double& hi) {
        if (!quantile_table_bracket(prob, qtab_, lo, hi)) return false;
        if (!(usable_ && prob >= 0.0 && prob <= top_ && lo < hi && std::isfinite(lo) &&
              std::isfinite(hi)))
            return true;
        // The cell j with j step <= prob <= (j + 1) step, as the rounded grid probabilities say.
        int j = static_cast<int>(prob / step_);
        if (j > kCells - 1) j = kCells - 1;
        if (j > 0 && step_ * j > prob) --j;
        if (j < kCells - 1 && step_ * (j + 1) < prob) ++j;
        const double p_below = step_ * j, p_above = step_ * (j + 1);
        if (!(p_below <= prob && prob <= p_above)) return true;
        // A grid probability bounds prob's result where its search starts from the same bracket.
        const auto same_bracket = [&](double pg) {
            double gl, gh;
            return quantile_table_bracket(pg, qtab_, gl, gh) && gl == lo && gh == hi;
        };
        const bool lower = same_bracket(p_below), upper = same_bracket(p_above);
        if (lower) lo = grid_value(j);
        if (upper) hi = grid_value(j + 1);
        return true;
    }

private:
    double grid_value(int j) {
        if (!formed_) {
            for (double& q : grid_) q = std::numeric_limits<double>::quiet_NaN();
            formed_ = true;
        }
        if (grid_[j] != grid_[j]) grid_[j] = quantile_(step_ * j);
        return grid_[j];
    }

    const double* qtab_;
    Quantile quantile_;
    double top_, step_;
    bool usable_;
    bool formed_ = false;
    double grid_[kCells + 1];  // NaN until formed
};

}  // namespace kavrel::random
