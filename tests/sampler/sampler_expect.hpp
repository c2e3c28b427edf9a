// Bit-for-bit comparisons of two sampler runs, shared by the sampler's tests and the tests of
// its fast paths.
#ifndef KAVREL_TESTS_SAMPLER_SAMPLER_EXPECT_HPP
#define KAVREL_TESTS_SAMPLER_SAMPLER_EXPECT_HPP

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "rscwish_frame.hpp"

namespace sampler_test {

inline void expect_same_doubles(const std::vector<double>& got, const std::vector<double>& want,
                                const char* what) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(same_bits(got[i], want[i]))
            << what << "[" << i << "]: " << got[i] << " vs " << want[i];
}

// The counters, the generator's state, the draws and the factor of the last accepted matrix.
inline void expect_same_run(const SamplerFrame& got, const SamplerFrame& want) {
    EXPECT_EQ(got.ntry, want.ntry);
    EXPECT_EQ(got.nrowdraw, want.nrowdraw);
    EXPECT_EQ(got.nnormal, want.nnormal);
    EXPECT_EQ(got.nreject, want.nreject);
    EXPECT_EQ(got.seed, want.seed);
    EXPECT_TRUE(same_bits(got.next_uniform, want.next_uniform));
    expect_same_doubles(got.b0draw, want.b0draw, "b0draw");
    expect_same_doubles(got.wfac, want.wfac, "wfac");
}

}  // namespace sampler_test

#endif  // KAVREL_TESTS_SAMPLER_SAMPLER_EXPECT_HPP
