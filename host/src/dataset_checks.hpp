// The checks of a dataset's values that the readers and Dataset::validate share: the limits of
// the values the analysis accepts, and the test of one group's sampling covariance restricted
// to the outcomes it reports.
#ifndef KAVREL_HOST_SRC_DATASET_CHECKS_HPP
#define KAVREL_HOST_SRC_DATASET_CHECKS_HPP

#include <string>
#include <vector>

namespace kavrel::host::detail {

// Estimates, covariances and covariates above this magnitude are refused: squares and
// products of the standardized values must stay far from overflow.
inline constexpr double kMaxMagnitude = 1e100;
// Sampling variances below this are refused (their inverses would overflow).
inline constexpr double kMinVariance = 1e-100;
// A group's V_j is nearly singular when an outcome's variance conditional on the others is
// below this fraction of its variance (a squared multiple correlation above 1 - 1e-12).
inline constexpr double kMinConditionalVariance = 1e-12;

// Empty when the value is within the limits; otherwise "<value> exceeds the limit ..." (for
// what = "estimate", "covariance", "covariate") or "variance <value> is below ...".
std::string magnitude_problem(double value, bool is_variance);

// What is wrong with the r x r block v restricted to rows and columns `reported` (0-based),
// or empty: not finite, not symmetric (to a relative 1e-10), a variance not positive, not
// positive definite, or nearly singular. names label the outcomes in the message.
std::string reported_covariance_problem(const double* v, int r, const std::vector<int>& reported,
                                        const std::vector<std::string>& names);

// s with control bytes, DEL and bytes that are not part of valid UTF-8 written as \xNN, for
// echoing user text in messages.
std::string printable(const std::string& s);

// True when s is valid UTF-8 (no overlong forms, no surrogates); *bad receives the offset of
// the first invalid byte otherwise.
bool is_valid_utf8(const std::string& s, std::size_t* bad = nullptr);

}  // namespace kavrel::host::detail

#endif  // KAVREL_HOST_SRC_DATASET_CHECKS_HPP
